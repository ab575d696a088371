#!/usr/bin/env bash
# Load benchmark: the service against nginx and against the floor (bench/epoll_floor.cpp, a
# minimal edge-triggered epoll responder) serving the same reply bytes, on the same CPUs.
#
# Starts the sample upstream, the service, a second one with its metrics listener on, nginx
# (from a scratch prefix, as this user, on loopback) and the floor (one thread per server
# CPU), and, when BASELINE names another build of the service's binary (the build before a
# change, say), that one too; pins the servers to the same K CPUs (half the machine, at
# least 1), loads them with wrk from the other CPUs in turn over ROUNDS rounds, and prints
# the tables (medians of the rounds: the service against nginx, against the floor, against
# the baseline, and with metrics against without), then the narrow rows (the service against
# the floor and the baseline on 1, 2 and 4 I/O threads), the instruction row, the refresh,
# catch-up and system-call rows, the memory figures (with the bytes per idle connection on a fresh start
# and after a run of 1,024 connections) and the micro-benchmarks.
# On a shared machine throughput drifts by the second, so the runs are short and paired: the
# service's run of a row comes right between the nginx run and the run with metrics (in turn
# before and after them), and a row's ratio is the median of its rounds' ratios.
# The narrow rows start a fresh service, floor and baseline for each thread count of
# THREAD_COUNTS ("1 2 4"; none above K), pinned to that many of the server CPUs. The
# instruction row counts each server's user-space instructions per request under callgrind.
# Bounded: about 65 + ROUNDS * 20 * SECONDS + ROUNDS * 12 * SECONDS per thread count + 90 +
# REFRESH_ROUNDS * REFRESH_SECONDS +
# CATCHUP_ROUNDS * 2 + 32 * (SYSCALL_SECONDS + 2) + BURST_ROUNDS * 30 seconds;
# everything started is stopped on exit.
# The refresh row runs /api/stats and /health at 1,024 connections each at once, for longer
# than a snapshot lives: REFRESH_ROUNDS (5) rounds of REFRESH_SECONDS (12) seconds. The
# catch-up row times, CATCHUP_ROUNDS (5) times, the answers to CATCHUP_WAITING (1,000)
# requests that waited for an exchange, from the upstream's answer on. The system-call row
# counts each server's system calls per request with the kernel's syscall tracepoints
# (perf stat -e 'syscalls:sys_enter_*') over a short run (SYSCALL_SECONDS, 3) at 64 and
# 1,024 connections, for /api/stats and /health.
# Usage: scripts/bench.sh   (BUILD_DIR, SECONDS_PER_RUN, ROUNDS, IDLE_CONNECTIONS,
# REFRESH_SECONDS, REFRESH_ROUNDS, CATCHUP_WAITING, CATCHUP_ROUNDS, SYSCALL_SECONDS,
# BURST_ROUNDS, THREAD_COUNTS, INSTRUCTION_SECONDS and BASELINE override the defaults;
# PARTS="load threads instructions refresh catchup syscalls burst memory micro" picks what runs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
seconds=${SECONDS_PER_RUN:-2}
rounds=${ROUNDS:-9}
idle=${IDLE_CONNECTIONS:-10000}
refresh_seconds=${REFRESH_SECONDS:-12}
refresh_rounds=${REFRESH_ROUNDS:-5}
catchup_waiting=${CATCHUP_WAITING:-1000}
catchup_rounds=${CATCHUP_ROUNDS:-5}
syscall_seconds=${SYSCALL_SECONDS:-3}
parts=" ${PARTS:-load threads instructions refresh catchup syscalls burst memory micro} "
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ -n ${KEEP_WORK:-} ]]; then echo "bench: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# 10,000 idle connections need the descriptors, in this shell and in what it starts.
ulimit -n "$(ulimit -Hn)"
for tool in wrk nginx curl taskset perf valgrind callgrind_control; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (bash scripts/deps.sh bench)" >&2; exit 1; }
done

bench_name=bench
# shellcheck source=scripts/bench-lib.sh
source "$root/scripts/bench-lib.sh"

rss_kib() {  # pids...: the sum of their resident sets (VmRSS)
  local total=0 pid v
  for pid in "$@"; do v=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"); total=$(( total + v )); done
  echo "$total"
}
anon_kib() {  # pids...: the private part of it, without the shared libraries' pages
  local total=0 pid v
  for pid in "$@"; do v=$(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status"); total=$(( total + v )); done
  echo "$total"
}

# The sample upstream, on the client CPUs: it answers one exchange every 10 s.
taskset -c "$client_cpus" "$build/tests/test-upstream" --port 0 --ca-file "$work/ca.pem" \
  --port-file "$work/upstream.port" --counts-file "$work/upstream.counts" >/dev/null 2>&1 &
upstream_pid=$!
pids+=("$upstream_pid")
for _ in $(seq 100); do [[ -s "$work/upstream.port" ]] && break; sleep 0.1; done
[[ -s "$work/upstream.port" ]] || { echo "bench: the sample upstream did not start" >&2; exit 1; }

# Starts BINARY pinned to CPUS (one I/O thread on each) against the sample upstream, on PORT,
# its standard error into LOG, with the further NAME=value settings given; its process id in
# started_pid. A command in the array `wrapper` (valgrind, say) runs it.
wrapper=()
start_service() {  # cpus binary port log [NAME=value...]
  local pin=$1 binary=$2 port=$3 log=$4
  shift 4
  (cd "$work" && exec env -i PATH="$PATH" QUORBEX_API_KEY=bench-key \
     QUORBEX_API_URL="https://127.0.0.1:$(cat "$work/upstream.port")" SSL_CERT_FILE="$work/ca.pem" \
     PORT="$port" "$@" taskset -c "$pin" "${wrapper[@]}" "$binary" 2>"$log") &
  started_pid=$!
}

service_port=$(free_port)
start_service "$server_cpus" "$build/quorbex-stats" "$service_port" "$work/service.log"
service_pid=$started_pid
pids+=("$service_pid")
wait_http "$service_port" /health
service_start_rss=$(rss_kib "$service_pid")
service_start_anon=$(anon_kib "$service_pid")

# The same service with its metrics listener on, loaded in the same rounds as the one without.
metered_port=$(free_port)
metrics_port=$(free_port)
start_service "$server_cpus" "$build/quorbex-stats" "$metered_port" "$work/metered.log" \
  QUORBEX_METRICS_ADDR="127.0.0.1:$metrics_port"
metered_pid=$started_pid
pids+=("$metered_pid")
wait_http "$metered_port" /health
wait_http "$metrics_port" /metrics

# nginx's files: the bodies captured from the running service, served as static files.
mkdir -p "$work/html/api" "$work/nginx/logs"
curl -sf "http://127.0.0.1:$service_port/api/stats" >"$work/html/api/stats"
curl -sf "http://127.0.0.1:$service_port/health" >"$work/html/health"
nginx_port=$(free_port)
# Run as root, nginx would hand its workers to "nobody", who cannot read the scratch folder.
user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<EOF
$user_line
worker_processes $k;
worker_rlimit_nofile $(ulimit -Hn);
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections $(( idle + 2048 )); }
http {
    access_log off;
    server_tokens off;
    etag off;
    if_modified_since off;
    max_ranges 0;
    keepalive_requests 100000000;
    keepalive_timeout 300s;
    open_file_cache max=16 inactive=600s;
    open_file_cache_valid 600s;
    default_type application/json;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port reuseport backlog=4096;
        root $work/html;
        location = /api/stats { add_header Access-Control-Allow-Origin "*"; }
        location = /health { }
    }
}
EOF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' \
  2>>"$work/nginx/logs/stderr" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_http "$nginx_port" /health
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid" || true); }

# The floor: the service's reply bytes, captured once, sent by the least a responder can do.
curl -si "http://127.0.0.1:$service_port/api/stats" >"$work/floor.stats"
curl -si "http://127.0.0.1:$service_port/health" >"$work/floor.health"
# Starts the floor pinned to CPUS (one thread on each), on PORT; its process id in started_pid.
start_floor() {  # cpus port
  taskset -c "$1" "${wrapper[@]}" "$build/bench/epoll-floor" "$2" "$work/floor.stats" \
    "$work/floor.health" 2>>"$work/floor.log" &
  started_pid=$!
}
floor_port=$(free_port)
start_floor "$server_cpus" "$floor_port"
floor_pid=$started_pid
pids+=("$floor_pid")
wait_http "$floor_port" /health

# The baseline: another build of the service, measured in the same rounds.
contenders="metered service nginx floor"
if [[ -n ${BASELINE:-} ]]; then
  baseline_port=$(free_port)
  start_service "$server_cpus" "$BASELINE" "$baseline_port" "$work/baseline.log"
  baseline_pid=$started_pid
  pids+=("$baseline_pid")
  wait_http "$baseline_port" /health
  baseline_start_rss=$(rss_kib "$baseline_pid")
  baseline_start_anon=$(anon_kib "$baseline_pid")
  contenders="$contenders baseline"
fi
# shellcheck disable=SC2046
nginx_start_rss=$(rss_kib $(nginx_pids))
# shellcheck disable=SC2046
nginx_start_anon=$(anon_kib $(nginx_pids))

echo "machine: $(nproc) CPUs, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
echo "servers on CPUs $server_cpus ($k I/O threads / workers); wrk on CPUs $client_cpus ($client_threads threads)"
for path in /api/stats /health; do
  s=$(curl -si "http://127.0.0.1:$service_port$path" | wc -c)
  g=$(curl -si "http://127.0.0.1:$nginx_port$path" | wc -c)
  echo "reply to GET $path: service $s bytes, nginx $g bytes"
done
echo "nginx's reply to GET /api/stats:"
curl -si "http://127.0.0.1:$nginx_port/api/stats" | sed 's/^/    /'

# One wrk run: prints "requests/s p50_us p99_us cpu_us_per_request". The last is the CPU
# time (user and system) the server's processes spent per request answered: on a machine
# whose CPUs are shared with other guests it is steadier than requests per second, which
# also move with the client and with what the host takes away.
cpu_ticks() {  # pids...: their CPU time so far, in clock ticks
  local total=0 pid
  for pid in "$@"; do total=$(( total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0) )); done
  echo "$total"
}
hz=$(getconf CLK_TCK)
to_us() { awk '{ v=$1; u=v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
  f = (u=="us") ? 1 : (u=="ms") ? 1000 : (u=="s") ? 1000000 : (u=="m") ? 60000000 : 1;
  printf "%.0f\n", v*f }'; }
load() {  # port path connections seconds server_pids...
  local port=$1 path=$2 conns=$3 secs=$4; shift 4
  local threads=$(( client_threads < conns ? client_threads : conns )) out before after
  before=$(cpu_ticks "$@")
  out=$(timeout $(( secs + 30 )) taskset -c "$client_cpus" wrk -t "$threads" -c "$conns" -d "${secs}s" \
        --latency "http://127.0.0.1:$port$path")
  after=$(cpu_ticks "$@")
  local rps p50 p99 total cpu
  rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")
  total=$(awk '/ requests in / {print $1}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out" | to_us)
  p99=$(awk '$1=="99%" {print $2}' <<<"$out" | to_us)
  cpu=$(awk -v t="$(( after - before ))" -v n="${total:-0}" -v hz="$hz" \
        'BEGIN {printf "%.2f", n ? t * 1e6 / hz / n : 0}')
  echo "${rps:-0} ${p50:-0} ${p99:-0} $cpu"
}
rows=("/api/stats 64" "/api/stats 1024" "/health 64" "/health 1024")
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
ms() { awk -v v="$1" 'BEGIN {printf "%.2fms", v / 1000}'; }

if [[ $parts == *" load "* ]]; then
# Warm-up: caches, the snapshot, the allocators.
load "$metered_port" /api/stats 64 2 "$metered_pid" >/dev/null
load "$service_port" /api/stats 64 2 "$service_pid" >/dev/null
# shellcheck disable=SC2046
load "$nginx_port" /api/stats 64 2 $(nginx_pids) >/dev/null

for ((round = 1; round <= rounds; round++)); do
  for i in "${!rows[@]}"; do
    read -r path conns <<<"${rows[$i]}"
    # The service without metrics runs between the two it is compared with, and the order
    # turns round every other round, so that neither comparison favours the run that comes
    # first or last.
    if (( round % 2 )); then order=$contenders; else order=$(tr ' ' '\n' <<<"$contenders" | tac | xargs); fi
    for who in $order; do
      case $who in
        metered)
          # A scrape in each run, as Prometheus would make one now and then.
          ( sleep 1; curl -sf -o /dev/null "http://127.0.0.1:$metrics_port/metrics" ) &
          load "$metered_port" "$path" "$conns" "$seconds" "$metered_pid" >>"$work/metered.$i"
          wait $! ;;
        service) load "$service_port" "$path" "$conns" "$seconds" "$service_pid" >>"$work/service.$i" ;;
        # shellcheck disable=SC2046
        nginx) load "$nginx_port" "$path" "$conns" "$seconds" $(nginx_pids) >>"$work/nginx.$i" ;;
        floor) load "$floor_port" "$path" "$conns" "$seconds" "$floor_pid" >>"$work/floor.$i" ;;
        baseline) load "$baseline_port" "$path" "$conns" "$seconds" "$baseline_pid" >>"$work/baseline.$i" ;;
      esac
    done
  done
done

# A table of two servers measured in the same rounds: the medians of each one's columns, and
# the medians of the rounds' ratios left/right (requests per second, p99 latency, CPU).
paired_table() {  # left right left_title right_title
  local left=$1 right=$2
  printf '%-11s %5s | %9s %7s %7s %7s | %9s %7s %7s %7s | %6s %6s %6s\n' path conns \
    "$3 req/s" p50 p99 CPU/req "$4 req/s" p50 p99 CPU/req ratio p99 CPU
  for i in "${!rows[@]}"; do
    read -r path conns <<<"${rows[$i]}"
    col() { awk -v c="$2" '{print $c}' "$work/$1.$i" | median; }
    ratios() { paste "$work/$left.$i" "$work/$right.$i" | awk -v c="$1" '{printf "%.4f\n", $(c+4) ? $c/$(c+4) : 0}'; }
    printf '%-11s %5s | %9.0f %5.0fus %5.0fus %5.1fus | %9.0f %5.0fus %5.0fus %5.1fus | %5.2fx %5.2fx %5.2fx\n' \
      "$path" "$conns" "$(col "$left" 1)" "$(col "$left" 2)" "$(col "$left" 3)" "$(col "$left" 4)" \
      "$(col "$right" 1)" "$(col "$right" 2)" "$(col "$right" 3)" "$(col "$right" 4)" \
      "$(ratios 1 | median)" "$(ratios 3 | median)" "$(ratios 4 | median)"
  done
  echo "$3/$4 requests per second in each round, to judge the noise:"
  for i in "${!rows[@]}"; do
    printf '  %-16s %s\n' "${rows[$i]}" \
      "$(paste "$work/$left.$i" "$work/$right.$i" | awk '{printf "%.2f ", $5 ? $1/$5 : 0}')"
  done
}

echo
paired_table service nginx svc ngx
echo "(medians of $rounds rounds of ${seconds}s each; in each round the nginx run is next to the"
echo " service run. CPU/req: the server's CPU time per request. The ratios are"
echo " service/nginx, the median of the rounds' ratios: for requests per second higher is better,"
echo " for p99 latency and CPU per request lower is better)"
echo
echo "the service against the floor (bench/epoll_floor.cpp: one recv and one send per request of the"
echo "same reply bytes, one thread per server CPU), in the same rounds:"
paired_table service floor svc flr
if [[ -n ${BASELINE:-} ]]; then
  echo
  echo "the service against the baseline ($BASELINE), in the same rounds:"
  paired_table service baseline svc base
fi
echo
echo "the service with metrics on (QUORBEX_METRICS_ADDR set, one scrape per run) against without,"
echo "in the same rounds (each run with metrics next to the one without):"
paired_table metered service on off
echo "what the metered service counted (its main port, all runs):"
curl -sf "http://127.0.0.1:$metrics_port/metrics" | grep '^quorbex_stats_http_requests_total' | sed 's/^/    /'

fi

if [[ $parts == *" threads "* ]]; then
# The narrow rows: on one CPU or two, as most deployments run, the server's own CPU time is
# what limits it, not the client. For each count T of THREAD_COUNTS that K allows, a fresh
# service, floor and (with BASELINE) baseline on the first T server CPUs, so T I/O threads
# or threads each, loaded in the same rounds from the client CPUs, the service's run between
# the other two in an order that turns round every other round.
read -r -a server_list <<<"${server_cpus//,/ }"
# "median (lowest-highest)" of the rounds' ratios left/right of column COL of load's lines.
spread() {  # left_file right_file col
  paste "$1" "$2" | awk -v c="$3" '{printf "%.4f\n", $(c+4) ? $c/$(c+4) : 0}' | sort -n |
    awk '{a[NR]=$1} END {m = (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2
                         printf "%.2fx (%.2f-%.2f)", m, a[1], a[NR]}'
}
echo
echo "narrow rows: the service against the floor${BASELINE:+ and the baseline} on T I/O threads (T CPUs),"
echo "a fresh start of each per T, $rounds rounds of ${seconds}s:"
printf '%7s %-11s %5s | %9s %9s %19s | %7s %7s %19s' threads path conns "svc req/s" "flr req/s" \
  "req/s svc/flr" "svc CPU" "flr CPU" "CPU svc/flr"
[[ -n ${BASELINE:-} ]] && printf ' | %10s %19s %19s' "base req/s" "req/s svc/base" "CPU svc/base"
printf '\n'
declare -A narrow_port narrow_pid
for t in ${THREAD_COUNTS:-1 2 4}; do
  (( t <= k )) || continue
  pin=$(join "${server_list[@]:0:t}")
  contenders_t="service floor${BASELINE:+ baseline}"
  for who in $contenders_t; do
    narrow_port[$who]=$(free_port)
    case $who in
      service) start_service "$pin" "$build/quorbex-stats" "${narrow_port[$who]}" "$work/narrow.log" ;;
      floor) start_floor "$pin" "${narrow_port[$who]}" ;;
      baseline) start_service "$pin" "$BASELINE" "${narrow_port[$who]}" "$work/narrow.log" ;;
    esac
    narrow_pid[$who]=$started_pid
    pids+=("$started_pid")
    wait_http "${narrow_port[$who]}" /health
    load "${narrow_port[$who]}" /api/stats 64 2 "${narrow_pid[$who]}" >/dev/null  # warm-up
  done
  for ((round = 1; round <= rounds; round++)); do
    if (( round % 2 )); then order="floor service${BASELINE:+ baseline}"; else order="${BASELINE:+baseline }service floor"; fi
    for i in "${!rows[@]}"; do
      read -r path conns <<<"${rows[$i]}"
      for who in $order; do
        load "${narrow_port[$who]}" "$path" "$conns" "$seconds" "${narrow_pid[$who]}" >>"$work/t$t.$who.$i"
      done
    done
  done
  for i in "${!rows[@]}"; do
    read -r path conns <<<"${rows[$i]}"
    f=$work/t$t
    col() { awk -v c="$2" '{print $c}' "$1" | median; }
    printf '%7d %-11s %5s | %9.0f %9.0f %19s | %5.1fus %5.1fus %19s' "$t" "$path" "$conns" \
      "$(col "$f.service.$i" 1)" "$(col "$f.floor.$i" 1)" "$(spread "$f.service.$i" "$f.floor.$i" 1)" \
      "$(col "$f.service.$i" 4)" "$(col "$f.floor.$i" 4)" "$(spread "$f.service.$i" "$f.floor.$i" 4)"
    [[ -n ${BASELINE:-} ]] && printf ' | %10.0f %19s %19s' "$(col "$f.baseline.$i" 1)" \
      "$(spread "$f.service.$i" "$f.baseline.$i" 1)" "$(spread "$f.service.$i" "$f.baseline.$i" 4)"
    printf '\n'
  done
  for who in $contenders_t; do
    kill "${narrow_pid[$who]}" 2>/dev/null || true
    wait "${narrow_pid[$who]}" 2>/dev/null || true
  done
done
echo "(ratios: the median of the rounds' ratios, their lowest and highest in brackets; for"
echo " requests per second higher is better, for CPU time per request lower is better)"

fi

if [[ $parts == *" instructions "* ]]; then
# The instruction row: each server's user-space instructions per request on one CPU, counted
# by callgrind, which, unlike time, does not move with what else the host runs. A fresh
# server under callgrind, counting from a warm-up on, its counts zeroed, then
# INSTRUCTION_SECONDS (3) of wrk at 64 connections, and the counts dumped: their total over
# the requests wrk counted. The kernel's part (most of a request) is not counted, and the
# requests come about 50 times slower than uncounted.
instructions() {  # who path: prints the instructions per request
  local port pid dump out
  port=$(free_port)
  dump=$work/callgrind.$1
  wrapper=(valgrind --tool=callgrind --instr-atstart=no "--callgrind-out-file=$dump")
  case $1 in
    service) start_service "${cpus[0]}" "$build/quorbex-stats" "$port" "$work/callgrind.log" ;;
    floor) start_floor "${cpus[0]}" "$port" ;;
    baseline) start_service "${cpus[0]}" "$BASELINE" "$port" "$work/callgrind.log" ;;
  esac
  wrapper=()
  pid=$started_pid
  for _ in $(seq 300); do curl -sf -o /dev/null "http://127.0.0.1:$port$2" && break; sleep 0.1; done
  callgrind_control -i on "$pid" >/dev/null 2>&1
  timeout 60 taskset -c "$client_cpus" wrk -t 2 -c 64 -d 2s "http://127.0.0.1:$port$2" >/dev/null
  callgrind_control -z "$pid" >/dev/null 2>&1
  out=$(timeout 60 taskset -c "$client_cpus" wrk -t 2 -c 64 -d "${INSTRUCTION_SECONDS:-3}s" \
        "http://127.0.0.1:$port$2")
  callgrind_control -d "$pid" >/dev/null 2>&1
  for _ in $(seq 100); do compgen -G "$dump.*" >/dev/null && break; sleep 0.1; done
  kill "$pid"; wait "$pid" 2>/dev/null || true
  awk -v n="$(awk '/ requests in / {print $1}' <<<"$out")" '$1 == "summary:" || $1 == "totals:" {t = $2}
      END {printf "%.0f", n ? t / n : 0}' "$dump".*
  rm -f "$dump".*
}
echo
echo "instruction row: user-space instructions per request on one CPU, 64 connections (callgrind):"
for path in /api/stats /health; do
  line=""
  for who in service floor ${BASELINE:+baseline}; do line="$line $who $(instructions "$who" "$path")"; done
  printf 'instructions %-10s%s\n' "$path" "$line"
done

fi

if [[ $parts == *" refresh "* ]]; then
# The refresh row: what a refresh costs the requests that wait for it. /api/stats at 1,024
# connections for longer than a snapshot lives (so that the run holds a refresh or more) and,
# at the same time, /health at 1,024 connections for as long, each wrk on half of the client
# CPUs: whatever else the machine does then falls on both, and the ratio of their tails is
# what the refresh adds. The upstream's records tell how many refreshes the run held and
# over how many connections they went.
cat >"$work/tail.lua" <<'LUA'
done = function(summary, latency, requests)
  io.write(string.format("tail %d %d %d %d\n", summary.requests, latency:percentile(99),
                         latency:percentile(99.9), latency.max))
end
LUA
read -r -a client_list <<<"${client_cpus//,/ }"
half=$(( ${#client_list[@]} / 2 > 0 ? ${#client_list[@]} / 2 : 1 ))
stats_cpus=$(join "${client_list[@]:0:half}")
health_cpus=$(join "${client_list[@]:${#client_list[@]} - half}")
load_tail() {  # cpus path seconds: prints "requests p99_us p999_us max_us"
  timeout $(( $3 + 30 )) taskset -c "$1" wrk -t "$half" -c 1024 -d "${3}s" -s "$work/tail.lua" \
    "http://127.0.0.1:$service_port$2" | awk '$1=="tail" {print $2, $3, $4, $5}'
}
upstream_counts() {  # prints "requests connections" and then the connection of each request
  rm -f "$work/upstream.counts"
  kill -USR1 "$upstream_pid"
  for _ in $(seq 100); do [[ -s "$work/upstream.counts" ]] && break; sleep 0.05; done
  awk '$1=="requests" {r=$2} $1=="connections" {c=$2} $1=="request-connections" {$1=""; l=$0}
       END {print r, c, l}' "$work/upstream.counts"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b ? a / b : 0}'; }
echo
echo "refresh row: /api/stats (wrk on CPUs $stats_cpus) and /health (CPUs $health_cpus) at once,"
echo "1024 connections each, ${refresh_seconds}s per round"
printf '%5s | %9s %8s %8s %8s | %9s %8s %8s %8s | %6s %6s | %9s %5s %6s\n' round \
  "stats r/s" p99 p99.9 max "hlth r/s" p99 p99.9 max p99 p99.9 refreshes conns opened
for ((round = 1; round <= refresh_rounds; round++)); do
  read -r req0 conn0 _ <<<"$(upstream_counts)"
  load_tail "$stats_cpus" /api/stats "$refresh_seconds" >"$work/tail.stats" &
  stats_wrk=$!
  load_tail "$health_cpus" /health "$refresh_seconds" >"$work/tail.health" &
  health_wrk=$!
  wait "$stats_wrk" "$health_wrk"
  read -r req1 conn1 list <<<"$(upstream_counts)"
  read -r sn s99 s999 smax <"$work/tail.stats"
  read -r hn h99 h999 hmax <"$work/tail.health"
  # The connections that the run's requests (numbers req0+1 to req1) came on.
  used=$(awk -v from="$req0" -v to="$req1" '{for (i = from + 1; i <= to; i++) seen[$i] = 1}
         END {n = 0; for (c in seen) n++; print n}' <<<"$list")
  echo "$(ratio "$s99" "$h99") $(ratio "$s999" "$h999")" >>"$work/refresh.ratios"
  printf '%5d | %9d %8s %8s %8s | %9d %8s %8s %8s | %5sx %5sx | %9d %5d %6d\n' "$round" \
    "$(( sn / refresh_seconds ))" "$(ms "$s99")" "$(ms "$s999")" "$(ms "$smax")" \
    "$(( hn / refresh_seconds ))" "$(ms "$h99")" "$(ms "$h999")" "$(ms "$hmax")" \
    "$(ratio "$s99" "$h99")" "$(ratio "$s999" "$h999")" "$(( req1 - req0 ))" "$used" \
    "$(( conn1 - conn0 ))"
done
printf 'refresh row, medians of the rounds: p99 ratio %sx, p99.9 ratio %sx\n' \
  "$(awk '{print $1}' "$work/refresh.ratios" | median)" \
  "$(awk '{print $2}' "$work/refresh.ratios" | median)"
echo "(ratios: /api/stats over /health, lower is better, 1 when a refresh costs nothing;"
echo " refreshes: upstream exchanges during the round; conns: the upstream connections they"
echo " went over; opened: upstream connections opened during the round)"

fi

if [[ $parts == *" catchup "* ]]; then
# The catch-up row: a new service (empty cache) on the server CPUs per round, its upstream
# holding the answer back while the requests wait; then the time until the last is answered.
echo
echo "catch-up row: $catchup_waiting requests waiting for one exchange, $catchup_rounds rounds"
timeout 300 "$build/bench/catch-up" "$build/quorbex-stats" "$k" "$catchup_waiting" "$catchup_rounds" |
  sed 's/^/catch-up /'

fi

if [[ $parts == *" syscalls "* ]]; then
# The system-call row: the kernel's syscall tracepoints counted by perf stat over a short wrk
# run, divided by the requests wrk counted. Unlike strace it does not slow the calls down, so
# a server finds as many events ready per wait as it would untraced.
syscalls() {  # port path connections pids...: prints "total name per-request..."
  local port=$1 path=$2 conns=$3; shift 3
  local out threads=$(( client_threads < conns ? client_threads : conns ))
  perf stat -x, -o "$work/perf.out" -e 'syscalls:sys_enter_*' -p "$(join "$@")" \
    -- sleep $(( syscall_seconds + 1 )) 2>/dev/null &
  local counter=$!
  sleep 0.5
  out=$(timeout $(( syscall_seconds + 30 )) taskset -c "$client_cpus" wrk -t "$threads" -c "$conns" \
        -d "${syscall_seconds}s" "http://127.0.0.1:$port$path")
  wait "$counter" 2>/dev/null || true
  awk -F, -v n="$(awk '/ requests in / {print $1}' <<<"$out")" '
    $1 ~ /^[0-9]+$/ && $1 > 0 {
      name = $3; sub(/^syscalls:sys_enter_/, "", name)
      total += $1
      if ($1 / n >= 0.005) line = line sprintf(" %s %.2f", name, $1 / n)
    }
    END {printf "%.2f%s\n", n ? total / n : 0, line}' "$work/perf.out"
}
echo
echo "system calls per request (perf stat -e 'syscalls:sys_enter_*' over ${syscall_seconds}s of wrk; the"
echo "calls made at least once per 200 requests; the counting starts 0.5 s before wrk and ends"
echo "0.5 s after it, when the servers are idle):"
for path in /api/stats /health; do
  for conns in 64 1024; do
    for who in ${contenders/metered /}; do
      case $who in
        service) p=$service_port; ps=$service_pid ;;
        nginx) p=$nginx_port; ps=$(nginx_pids) ;;
        floor) p=$floor_port; ps=$floor_pid ;;
        baseline) p=$baseline_port; ps=$baseline_pid ;;
      esac
      # shellcheck disable=SC2086
      printf 'syscalls %-10s %-8s %5d: total %s\n' "$path" "$who" "$conns" "$(syscalls "$p" "$path" "$conns" $ps)"
    done
  done
done

fi

if [[ $parts == *" burst "* ]]; then
# The burst row: 1,024 new connections at once on a freshly started server (BURST_ROUNDS
# fresh starts each), wrk's p99 and slowest reply over 3 s of /health: how fast a server
# takes up a queue of new connections, on one CPU (one I/O thread takes the whole queue) and
# on the K server CPUs. The floor starts afresh too, as the least a server can do.
burst() {  # cpus who: prints "p99_us max_us"
  local port out pid
  port=$(free_port)
  case $2 in
    service) start_service "$1" "$build/quorbex-stats" "$port" /dev/null ;;
    baseline) start_service "$1" "$BASELINE" "$port" /dev/null ;;
    floor) start_floor "$1" "$port" ;;
  esac
  pid=$started_pid
  wait_http "$port" /health
  out=$(timeout 40 taskset -c "$client_cpus" wrk -t "$client_threads" -c 1024 -d 3s --latency \
        "http://127.0.0.1:$port/health")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$(awk '$1=="99%" {print $2}' <<<"$out" | to_us) $(awk '$1=="Latency" {print $4}' <<<"$out" | to_us)"
}
echo
echo "burst row: 1024 new connections at once on a fresh server, /health for 3 s, ${BURST_ROUNDS:-5} starts each"
for t in $(printf '%s\n' 1 "$k" | sort -un); do
  read -r -a server_list <<<"${server_cpus//,/ }"
  for who in service floor ${BASELINE:+baseline}; do
    line=""
    for ((round = 1; round <= ${BURST_ROUNDS:-5}; round++)); do
      read -r p99 max <<<"$(burst "$(join "${server_list[@]:0:t}")" "$who")"
      line="$line $(ms "$p99")/$(ms "$max")"
    done
    printf 'burst %d thread(s) %-8s p99/max:%s\n' "$t" "$who" "$line"
  done
done

fi

if [[ $parts == *" memory "* ]]; then
# Memory: resident sets after start (VmRSS counts the pages of shared libraries that the
# process touched; the anonymous part is its own), then with many idle keep-alive
# connections held open.
held_growth() {  # port pids...: KiB before, KiB while held
  local port=$1; shift
  local before after
  before=$(rss_kib "$@")
  mkfifo "$work/hold.$port"
  timeout 120 "$build/bench/idle-clients" "$port" "$idle" 60 <"$work/hold.$port" >"$work/held.$port" &
  local client=$!
  exec 9>"$work/hold.$port"
  for _ in $(seq 600); do [[ -s "$work/held.$port" ]] && break; kill -0 "$client" 2>/dev/null || break; sleep 0.1; done
  sleep 0.5
  after=$(rss_kib "$@")
  exec 9>&-
  wait "$client" || { echo "bench: idle-clients failed on port $port" >&2; return 1; }
  echo "$before $after"
}
read -r sb sa <<<"$(held_growth "$service_port" "$service_pid")"
# shellcheck disable=SC2046
read -r nb na <<<"$(held_growth "$nginx_port" $(nginx_pids))"
memory_rows="service nginx"
if [[ -n ${BASELINE:-} ]]; then
  read -r bb ba <<<"$(held_growth "$baseline_port" "$baseline_pid")"
  memory_rows="$memory_rows baseline"
fi
echo
printf 'memory        %14s %20s %14s %14s %18s\n' "RSS at start" "(anonymous part)" "RSS loaded" \
  "RSS +${idle} idle" "growth per idle conn"
for who in $memory_rows; do
  case $who in
    service) st=$service_start_rss an=$service_start_anon b=$sb a=$sa ;;
    nginx) st=$nginx_start_rss an=$nginx_start_anon b=$nb a=$na ;;
    baseline) st=$baseline_start_rss an=$baseline_start_anon b=$bb a=$ba ;;
  esac
  printf 'memory %-8s %10d KiB %16d KiB %10d KiB %10d KiB %14s KiB\n' "$who" "$st" "$an" "$b" "$a" \
    "$(awk -v a="$a" -v b="$b" -v n="$idle" 'BEGIN {printf "%.2f", (a-b)/n}')"
done

# What an idle connection costs in the two conditions a server meets: freshly started, when
# each connection object is memory touched for the first time, and after a run of 1,024
# connections, whose freed objects the allocator hands out again. A fresh start for each.
idle_bytes() {  # binary warm: prints the resident bytes per idle connection
  local port pid before after
  port=$(free_port)
  start_service "$server_cpus" "$1" "$port" /dev/null
  pid=$started_pid
  wait_http "$port" /health
  [[ $2 == warm ]] && load "$port" /health 1024 2 "$pid" >/dev/null
  read -r before after <<<"$(held_growth "$port" "$pid")"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  awk -v a="$after" -v b="$before" -v n="$idle" 'BEGIN {printf "%.0f", (a - b) * 1024 / n}'
}
echo
echo "resident bytes per idle connection ($idle held), a fresh start for each figure:"
for who in service ${BASELINE:+baseline}; do
  bin=$build/quorbex-stats
  [[ $who == baseline ]] && bin=$BASELINE
  printf 'idle bytes %-8s fresh %4s, after a 1024-connection run %4s\n' "$who" \
    "$(idle_bytes "$bin" fresh)" "$(idle_bytes "$bin" warm)"
done

fi

if [[ $parts == *" micro "* ]]; then
echo
echo "micro-benchmarks (one CPU of the server set):"
timeout 120 taskset -c "${cpus[0]}" "$build/bench/micro_bench" --benchmark_min_time=0.2 2>/dev/null | \
  grep -E '^[a-zA-Z]+' | grep -v '^Run on\|^Load\|^CPU\|^Benchmark'
fi
