#!/usr/bin/env bash
# Runs the service against the bundled sample upstream (a local HTTPS server with a test
# certificate authority made on the spot), so that it answers real requests without a key
# or the internet, and serves the widget's example page from a second port: another origin,
# as a web site would be. Ctrl-C stops all three.
#
# PORT (default 8080) is the service's port, WIDGET_PORT (default 8081) the page's. Both are
# checked before anything starts; the "Try" lines are printed once the service answers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ports.sh"
build=${BUILD_DIR:-$root/build/release}
port=${PORT:-8080}
widget_port=${WIDGET_PORT:-8081}

fail() {
    echo "demo: $*" >&2
    exit 1
}
for setting in PORT WIDGET_PORT; do
    value=${!setting:-}
    [[ -z $value ]] && continue
    [[ $value =~ ^[0-9]{1,5}$ ]] && ((10#$value >= 1 && 10#$value <= 65535)) ||
        fail "$setting=$value is no port number (1 to 65535)"
done
port=$((10#$port)) widget_port=$((10#$widget_port))
[[ $port != "$widget_port" ]] ||
    fail "PORT and WIDGET_PORT are both $port; the service and the widget's page need one each"
# One line for each port that something else listens on, naming the variable that moves it.
taken=false
check_port() {
    local setting=$1 value=$2 what=$3
    port_taken "$value" || return 0
    echo "demo: port $value ($what) is taken; set $setting to a free one," \
        "for example $setting=$((value < 65000 ? value + 10 : 18080)) make demo" >&2
    taken=true
}
check_port PORT "$port" "the service's port"
check_port WIDGET_PORT "$widget_port" "the widget page's port"
$taken && exit 1

work=$(mktemp -d)
cleanup() {
    kill $(jobs -p) 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to 10 s for the file that the program `pid` writes its port to once it listens;
# false at once when the program has ended (its own line on standard error says why).
wait_port_file() {
    local file=$1 pid=$2
    for _ in $(seq 100); do
        [[ -s $file ]] && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

"$build/tests/test-upstream" --port 0 --ca-file "$work/ca.pem" --port-file "$work/upstream.port" &
wait_port_file "$work/upstream.port" $! || fail "the sample upstream did not start"
upstream="https://127.0.0.1:$(cat "$work/upstream.port")"

# The example page as shipped, pointed at this service's port.
mkdir "$work/widget"
cp "$root"/contrib/widget/* "$work/widget/"
sed -i "s|http://localhost:8080/api/stats|http://localhost:$port/api/stats|" "$work/widget/index.html"
"$build/tests/static-site" --root "$work/widget" --port "$widget_port" --port-file "$work/widget.port" >/dev/null &
wait_port_file "$work/widget.port" $! || fail "the widget's page could not be served on port $widget_port"

# The working directory is the scratch folder, so a .env of the checkout stays out of it.
(cd "$work" && exec env QUORBEX_API_KEY=demo-key QUORBEX_API_URL="$upstream" \
    SSL_CERT_FILE="$work/ca.pem" PORT="$port" "$build/quorbex-stats") &
service=$!
# The service logs its listening line before it binds, so the banner waits for a connection.
answering=false
for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then answering=true; break; fi
    kill -0 "$service" 2>/dev/null || fail "the service did not start (its lines above say why)"
    sleep 0.1
done
$answering || fail "the service did not answer on port $port within 10 s"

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
wait -n
