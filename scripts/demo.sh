#!/usr/bin/env bash
# Runs the service against the bundled sample upstream (a local HTTPS server with a test
# certificate authority made on the spot), so that it answers real requests without a key
# or the internet. Ctrl-C stops both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
port=${PORT:-8080}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM

"$build/tests/test-upstream" --port 0 --ca-file "$work/ca.pem" --port-file "$work/upstream.port" &
for _ in $(seq 100); do [[ -s "$work/upstream.port" ]] && break; sleep 0.1; done
[[ -s "$work/upstream.port" ]] || { echo "demo: the sample upstream did not start" >&2; exit 1; }
upstream="https://127.0.0.1:$(cat "$work/upstream.port")"

cat <<EOT

The service listens on port $port, fed by the sample upstream at $upstream.
Try, from another terminal:

    curl -i http://localhost:$port/api/stats
    curl -i http://localhost:$port/health
    curl -i -X OPTIONS -H 'Origin: https://example.org' http://localhost:$port/api/stats

Ctrl-C stops the demo.

EOT
# The working directory is the scratch folder, so a .env of the checkout stays out of it.
cd "$work"
env QUORBEX_API_KEY=demo-key QUORBEX_API_URL="$upstream" SSL_CERT_FILE="$work/ca.pem" PORT="$port" \
  "$build/quorbex-stats" &
wait -n
