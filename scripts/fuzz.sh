#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, starting from the committed
# seed corpus (copied to a scratch folder, so the seeds stay as committed).
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS_PER_TARGET
set -euo pipefail
build=${1:?build dir}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

status=0
for target in "$build"/fuzz/*_fuzz; do
  [[ -x "$target" ]] || continue
  name=$(basename "$target" _fuzz)
  corpus="$scratch/$name"
  mkdir -p "$corpus"
  [[ -d "$root/fuzz/corpus/$name" ]] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$scratch/$name-" "$corpus" 2>"$scratch/$name.log"; then
    echo "fuzz: $name FAILED; its log:" >&2
    tail -n 60 "$scratch/$name.log" >&2
    mkdir -p "$build/artifacts"
    cp "$scratch/$name"-* "$build/artifacts/" 2>/dev/null || true
    status=1
  else
    grep -E "^stat::number_of_executed_units|Done [0-9]+ runs" "$scratch/$name.log" | tail -n 1
  fi
done
exit $status
