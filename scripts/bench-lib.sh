# What the benchmark scripts (scripts/bench.sh, bench/shared_snapshots.sh) share: the split of
# the CPUs they may use, a free loopback port, and waiting for a server to answer. Sourced;
# `bench_name` names the script in its error lines.

# The servers get the first half of the CPUs this script may use, the load generator the rest.
read -r -a cpus <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
n=${#cpus[@]}
k=$(( n / 2 > 0 ? n / 2 : 1 ))
join() { local IFS=,; echo "$*"; }
server_cpus=$(join "${cpus[@]:0:k}")
if (( n > k )); then client_cpus=$(join "${cpus[@]:k}"); else client_cpus=$server_cpus; fi
client_threads=$(( n > k ? n - k : 1 ))

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_http() {  # port path: up to 10 s
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$1$2" && return 0; sleep 0.1; done
  echo "${bench_name:-bench}: nothing answers on port $1" >&2; return 1
}
