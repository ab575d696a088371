#!/usr/bin/env bash
# scripts/npm-fetch.sh when the registry cannot be reached, as behind a proxy that will not
# pass: a proxy setting that names a closed loopback port stands for it, so nothing leaves
# this machine. Outside CI one line says the dashboard's type check will be skipped and the
# status is 0; with CI set the status is 1; nothing is unpacked either way.
#
#   npm_fetch_test.sh NPM_FETCH_SCRIPT
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL ($1): $2"; failed=1; }

# CI value (empty: unset), the exit status, whether the skip is said.
for row in ":0:yes" "false:0:yes" "0:0:yes" "true:1:no" "1:1:no"; do
    IFS=: read -r ci expected skip <<<"$row"
    dir=$work/npm-${ci:-unset}
    status=0
    said=$(env -i PATH="$PATH" ${ci:+CI=$ci} https_proxy=http://127.0.0.1:1 NPM_DIR="$dir" \
        bash "$script" 2>&1) || status=$?
    case=CI=${ci:-unset}
    [[ $status == "$expected" ]] || fail "$case" "exit status $status, not $expected: $said"
    grep -q '^npm-fetch: cannot fetch https://registry.npmjs.org/' <<<"$said" ||
        fail "$case" "no line naming the failed fetch: $said"
    if [[ $skip == yes ]]; then
        grep -q "the dashboard's type check will be skipped" <<<"$said" || fail "$case" "no skip said: $said"
    else
        ! grep -q 'skipped' <<<"$said" || fail "$case" "a skip said where it fails: $said"
    fi
    [[ -z $(ls -A "$dir/node_modules" 2>/dev/null) ]] || fail "$case" "something was unpacked"
done
((failed == 0)) && echo "ok: a failed fetch is a skip outside CI and an error in CI"
exit "$failed"
