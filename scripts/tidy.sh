#!/usr/bin/env bash
# The naming rule of .clang-tidy over every source file of src/ and the headers they include:
# one clang-tidy-14 per job (JOBS, every CPU by default), with the compile database of the
# release configuration (configured here; nothing is built). Prints each finding, and fails
# when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
cmake --preset default >/dev/null
# run-clang-tidy colours its output and names every file it starts; both are left out, as
# are clang's counts of the warnings that it suppressed in Boost and the standard library.
if ! run-clang-tidy-14 -p build/release -quiet -j "$jobs" "^$PWD/src/" 2>&1 |
  sed -E -e $'s/\x1b\\[[0-9;]*m//g' -e '/^clang-tidy-14 /d' -e '/^[0-9]+ warnings? generated\.$/d'; then
  echo "tidy: clang-tidy found what is above (the rule is in .clang-tidy)" >&2
  exit 1
fi
