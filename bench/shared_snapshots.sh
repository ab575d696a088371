#!/usr/bin/env bash
# What sharing snapshots through Redis saves the upstream, and what it costs a refresh.
#
# Starts the sample upstream, a redis-server of its own (loopback, a password read from a
# file in a scratch directory, nothing saved) and REPLICAS (8) copies of the service on the
# same CPUs, loads each with wrk (one thread, 8 keep-alive connections), first without sharing
# and then with QUORBEX_REDIS_URL set, and prints the upstream exchanges (the sample
# upstream's own count) of RUN_SECONDS (60) seconds of each run, per minute. Then runs
# shared-refresh (bench/shared_refresh.cpp): a refresh served from Redis against one made with
# the upstream, on loopback. Bounded: about 2 * (RUN_SECONDS + 15) + 30 seconds; everything
# started is stopped on exit.
# Usage: bench/shared_snapshots.sh   (BUILD_DIR, REPLICAS, RUN_SECONDS and REFRESHES override the
# defaults; bash scripts/deps.sh tests bench installs redis-server and wrk)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
replicas=${REPLICAS:-8}
seconds=${RUN_SECONDS:-60}
refreshes=${REFRESHES:-2000}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
for tool in wrk redis-server curl taskset python3; do
  command -v "$tool" >/dev/null || { echo "shared_snapshots: $tool is missing (bash scripts/deps.sh tests bench)" >&2; exit 1; }
done

bench_name=shared_snapshots
# shellcheck source=scripts/bench-lib.sh
source "$root/scripts/bench-lib.sh"

taskset -c "$server_cpus" "$build/tests/test-upstream" --port 0 --ca-file "$work/ca.pem" \
  --port-file "$work/upstream.port" --counts-file "$work/upstream.counts" >/dev/null 2>&1 &
upstream_pid=$!
pids+=("$upstream_pid")
for _ in $(seq 100); do [[ -s $work/upstream.port ]] && break; sleep 0.1; done
exchanges() {  # the sample upstream's count of requests so far
  rm -f "$work/upstream.counts"
  kill -USR1 "$upstream_pid"
  for _ in $(seq 50); do [[ -s $work/upstream.counts ]] && break; sleep 0.1; done
  awk '/^requests / {print $2}' "$work/upstream.counts"
}

password=$(python3 -c 'import secrets; print(secrets.token_hex(16))')
redis_port=$(free_port)
printf 'bind 127.0.0.1\nport %s\nrequirepass "%s"\nsave ""\nappendonly no\ndir %s\nlogfile ""\n' \
  "$redis_port" "$password" "$work" >"$work/redis.conf"
taskset -c "$server_cpus" redis-server "$work/redis.conf" >"$work/redis.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do
  [[ $(REDISCLI_AUTH=$password redis-cli -p "$redis_port" ping 2>/dev/null) == PONG ]] && break
  sleep 0.1
done

# One run: REPLICAS copies with the extra settings given, loaded at once; the exchanges it
# cost, per minute.
run() {  # [NAME=value...]
  local ports=() run_pids=() i port before after
  for (( i = 0; i < replicas; i++ )); do
    port=$(free_port)
    (cd "$work" && exec env -i PATH="$PATH" QUORBEX_API_KEY=bench-key \
       QUORBEX_API_URL="https://127.0.0.1:$(cat "$work/upstream.port")" \
       SSL_CERT_FILE="$work/ca.pem" PORT="$port" "$@" \
       taskset -c "$server_cpus" "$build/quorbex-stats" 2>"$work/replica-$i.log") &
    run_pids+=("$!")
    pids+=("$!")
    ports+=("$port")
  done
  for port in "${ports[@]}"; do wait_http "$port" /health; done
  local wrks=()
  for port in "${ports[@]}"; do
    taskset -c "$client_cpus" wrk -t1 -c8 -d"$(( seconds + 10 ))s" \
      "http://127.0.0.1:$port/api/stats" >"$work/wrk-$port.txt" 2>&1 &
    wrks+=("$!")
  done
  # Counted from 5 s into the load, so that the window holds neither the first exchanges
  # nor the end of the load: each replica's refreshes fall at the same points of it.
  sleep 5
  before=$(exchanges)
  sleep "$seconds"
  after=$(exchanges)
  wait "${wrks[@]}"
  kill "${run_pids[@]}" 2>/dev/null || true
  local requests=0
  for port in "${ports[@]}"; do
    requests=$(( requests + $(awk '/requests in/ {print $1}' "$work/wrk-$port.txt") ))
  done
  python3 -c "print(f'{($after - $before) * 60 / $seconds:.1f} exchanges a minute ({$requests} requests answered in {$seconds + 10} s)')"
}

echo "$replicas replicas under load for ${seconds} s against one upstream:"
echo "  without sharing: $(run)"
echo "  through redis:   $(run QUORBEX_REDIS_URL="redis://:$password@127.0.0.1:$redis_port")"
echo
echo "What a refresh costs (shared-refresh $refreshes):"
taskset -c "$server_cpus" "$build/bench/shared-refresh" "$refreshes" | sed 's/^/  /'
