#!/usr/bin/env bash
# Runs the service against the bundled sample upstream (a local HTTPS server with a test
# certificate authority made on the spot), so that it answers real requests without a key
# or the internet, and serves the widget's example page from a second port: another origin,
# as a web site would be. Ctrl-C stops all three.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
port=${PORT:-8080}
widget_port=${WIDGET_PORT:-8081}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM

"$build/tests/test-upstream" --port 0 --ca-file "$work/ca.pem" --port-file "$work/upstream.port" &
for _ in $(seq 100); do [[ -s "$work/upstream.port" ]] && break; sleep 0.1; done
[[ -s "$work/upstream.port" ]] || { echo "demo: the sample upstream did not start" >&2; exit 1; }
upstream="https://127.0.0.1:$(cat "$work/upstream.port")"

# The example page as shipped, pointed at this service's port.
mkdir "$work/widget"
cp "$root"/contrib/widget/* "$work/widget/"
sed -i "s|http://localhost:8080/api/stats|http://localhost:$port/api/stats|" "$work/widget/index.html"
"$build/tests/static-site" --root "$work/widget" --port "$widget_port" --port-file "$work/widget.port" >/dev/null &
for _ in $(seq 100); do [[ -s "$work/widget.port" ]] && break; sleep 0.1; done
[[ -s "$work/widget.port" ]] || { echo "demo: the widget's page could not be served on port $widget_port" >&2; exit 1; }

cat <<EOT

The service listens on port $port, fed by the sample upstream at $upstream.
Try, from another terminal:

    curl -i http://localhost:$port/api/stats
    curl -i http://localhost:$port/health
    curl -i -X OPTIONS -H 'Origin: https://example.org' http://localhost:$port/api/stats

and open the widget's example page, served from another origin, in a browser:

    http://127.0.0.1:$widget_port/

Ctrl-C stops the demo.

EOT
# The working directory is the scratch folder, so a .env of the checkout stays out of it.
cd "$work"
env QUORBEX_API_KEY=demo-key QUORBEX_API_URL="$upstream" SSL_CERT_FILE="$work/ca.pem" PORT="$port" \
  "$build/quorbex-stats" &
wait -n
