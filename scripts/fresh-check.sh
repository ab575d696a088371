#!/usr/bin/env bash
# The two commands a newcomer runs, on a fresh Debian 12 where nothing this machine has
# installed can help: a minbase chroot (scripts/debian-chroot.sh) holding a clone of a
# committed revision, with only make installed by hand. There `make demo` must answer
# /api/stats, then `make test` must pass. Prints the time and the download size of each.
#
#   fresh-check.sh [REVISION]       REVISION: what to clone, HEAD by default (the commit,
#                                   never the working tree)
#
# JOBS (default: the CPUs this may use) goes to both commands. The chroot is made under
# FRESH_CHECK_DIR (default /var/tmp) and removed at the end, also on failure. Needs root and
# the Debian mirror. The demo listens on two free ports of the host's loopback, which the
# chroot shares, and is stopped with everything it started before the tests run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ports.sh"
chroot_sh=$root/scripts/debian-chroot.sh
jobs=${JOBS:-$(nproc)}
# Installing and building on two CPUs takes minutes; this bounds the wait for the first answer.
demo_limit=${FRESH_CHECK_DEMO_SECONDS:-2400}
revision=$(git -C "$root" rev-parse --verify "${1:-HEAD}^{commit}")
[[ $(id -u) -eq 0 ]] || { echo "fresh-check: needs root (debootstrap, mount, chroot)" >&2; exit 1; }

work=$(mktemp -d "${FRESH_CHECK_DIR:-/var/tmp}/fresh-check.XXXXXX")
dir=$work/debian
checkout=/root/quorbex-stats
demo_pid=
results=()

say() { echo "fresh-check: $*"; }

# The processes whose root is the chroot: what the demo started, whoever became its parent.
chroot_pids() {
    local real p
    real=$(realpath -m "$dir")
    for p in /proc/[0-9]*; do
        [[ $(readlink "$p/root" 2>/dev/null) == "$real" ]] && echo "${p#/proc/}"
    done
    return 0
}

# Waits up to 10 s for the processes inside the chroot to end; those still there are killed,
# by their ids, and reported as left behind by `what`.
nothing_left_by() {
    local what=$1 left
    for _ in $(seq 50); do
        left=$(chroot_pids)
        [[ -z $left ]] && return 0
        sleep 0.2
    done
    say "left running in the chroot by $what: $(echo $left)" >&2
    kill -KILL $left 2>/dev/null || true
    return 1
}

# Stops the demo's process group (make, demo.sh, the three servers) and checks that nothing
# of it is left.
stop_demo() {
    [[ -n $demo_pid ]] || return 0
    kill -TERM -- "-$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
    demo_pid=
    nothing_left_by "make demo"
}

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    stop_demo || status=1
    [[ -d $dir/proc ]] && { nothing_left_by "the check" || status=1; }
    "$chroot_sh" remove "$dir" || status=1
    if findmnt -rn -o TARGET | grep -F "$work" >&2; then
        say "mounts left under $work (listed above); not deleting it" >&2
        exit 1
    fi
    rm -rf --one-file-system "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# What apt has downloaded into the chroot so far, and how many packages it has installed.
download_bytes() {
    find "$dir/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -printf '%s\n' |
        awk '{ s += $1 } END { print s + 0 }'
}
installed_count() { grep -c '^Status: install ok installed' "$dir/var/lib/dpkg/status"; }
megabytes() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }
# The last "[done/total]" of ninja's output in a log: how many build steps it ran.
build_steps() { grep -o '^\[[0-9]*/[0-9]*\]' "$1" | tail -n 1 | tr -d '[]' | cut -d/ -f2; }

# One command's figures, kept for the summary: name, seconds, and the growth of the
# downloads and of the installed packages since `mark` was called.
mark() { mark_time=$SECONDS mark_bytes=$(download_bytes) mark_count=$(installed_count); }
record() {
    local name=$1 outcome=$2 extra=${3:-}
    results+=("$(printf '%-10s %-26s %5d s  %9s  %4d packages%s' "$name" "$outcome" \
        $((SECONDS - mark_time)) "$(megabytes $(($(download_bytes) - mark_bytes)))" \
        $(($(installed_count) - mark_count)) "$extra")")
}
summary() {
    local line
    for line in "${results[@]}"; do say "$line"; done
}

# A port of the host's loopback that nothing listens on, below the range the kernel picks
# ports from (ip_local_port_range): the demo binds it only once it is built, minutes later,
# and a test on this machine that listens on port 0 could have been given it meanwhile.
free_port() {
    local low port
    read -r low _ </proc/sys/net/ipv4/ip_local_port_range
    ((low > 12000)) || low=32768
    for _ in $(seq 100); do
        port=$((10000 + RANDOM % (low - 10000)))
        port_taken "$port" || { echo "$port"; return 0; }
    done
    return 1
}

# True when GET /api/stats on the port answers 200 with a snapshot that reports success.
answers_stats() {
    local reply
    reply=$(timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" &&
        printf "GET /api/stats HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" >&3 &&
        cat <&3' _ "$1" 2>/dev/null) || return 1
    [[ $reply == "HTTP/1.1 200 "* && $reply == *'{"success":true,'* ]]
}

say "revision $(git -C "$root" log -1 --format='%h %s' "$revision")"
SECONDS=0
"$chroot_sh" create "$dir"
# What is committed, and only that: a clone has no build tree and no untracked file.
git clone --quiet --no-checkout "$root" "$dir$checkout"
git -C "$dir$checkout" checkout --quiet --detach "$revision"
mark_time=0 mark_bytes=0 mark_count=0
"$chroot_sh" run "$dir" sh -c 'apt-get update -qq && apt-get install -y -qq make >/dev/null'
record "set-up" "debootstrap, clone, make"

demo_port=$(free_port)
widget_port=$(free_port)
while [[ $widget_port == "$demo_port" ]]; do widget_port=$(free_port); done
say "make demo, PORT=$demo_port WIDGET_PORT=$widget_port, JOBS=$jobs"
mark
# A process group of its own, so that stopping it reaches every process it started.
setsid "$chroot_sh" run "$dir" env PORT="$demo_port" WIDGET_PORT="$widget_port" \
    make -C "$checkout" demo JOBS="$jobs" >"$work/demo.log" 2>&1 &
demo_pid=$!
answered=false
while ((SECONDS - mark_time < demo_limit)); do
    if answers_stats "$demo_port"; then answered=true; break; fi
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 1
done
if ! $answered; then
    cat "$work/demo.log"
    say "make demo did not answer /api/stats on port $demo_port within ${demo_limit} s" >&2
    record "make demo" "FAILED"
    summary
    exit 1
fi
record "make demo" "answered /api/stats" ", $(build_steps "$work/demo.log") build steps"
stop_demo
say "make demo's output, without dpkg's progress lines:"
grep -Ev '^(Selecting|Preparing to unpack|Unpacking|Setting up|Processing triggers|\(Reading database)' \
    "$work/demo.log" | sed 's/^/  | /'

say "make test, JOBS=$jobs"
mark
if "$chroot_sh" run "$dir" make -C "$checkout" test JOBS="$jobs" 2>&1 | tee "$work/test.log" &&
    nothing_left_by "make test"; then
    record "make test" "passed" ", $(build_steps "$work/test.log") build steps"
else
    record "make test" "FAILED"
    summary
    exit 1
fi
summary
