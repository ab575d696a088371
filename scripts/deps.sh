#!/usr/bin/env bash
# Installs, with apt, the Debian packages this project needs that the machine lacks.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

# The groups, asked for by name (`deps.sh run demo`; none at all means build):
#   build    the service's and its health probe's build (OpenSSL's headers too: the upstream
#            client asks libcurl's TLS layer about bytes a reply left; hiredis, linked in, for
#            the snapshots that replicas share through Redis): what the container's build
#            stage needs
#   run      build, and what `make run` and `make install` need besides: the trusted roots
#            the service checks the upstream's certificate against, the service table for a
#            PORT that names a service
#   demo     run, and curl for the commands that the demo suggests
#   tests    run, and what `make test` builds and runs against: GoogleTest and GoogleMock,
#            Google Benchmark (the release tree compiles the micro-benchmarks too), Node.js
#            (the redirect tests resolve URLs with it), Prometheus's server and promtool,
#            Unicode's character table and Python (the generated table of printable characters
#            is checked against what its generator makes of it; skipped without either), the
#            time zones of the logger's tests, and the Redis server that the tests of the
#            shared snapshots start on loopback (its package's own service stays stopped)
#   bench    build, and the load generator, nginx, perf (its syscall counts) and valgrind (its
#            instruction counts) of `make bench`
#   fuzz     build, and clang-14 with its sanitizer and libFuzzer runtimes
#   format   clang-format-14
#   browser  headless Chromium for the widget's browser tests (a download of about 110 MB with
#            chromium-common, more on a machine without GTK)
#   docs     the Boost and libcurl reference pages
#   deb      run, and what `make deb` and its check need: dpkg-shlibdeps (dpkg-dev) computes the
#            package's dependencies; the check runs lintian and systemd-analyze and makes a fresh
#            chroot with debootstrap
#   tidy     the tests' build (the naming rule reads the release tree's compile database), and
#            clang-tidy-14
# The tests group also fetches, from npm, TypeScript and Grafana's dashboard types (by exact
# version, their hashes checked: scripts/npm-fetch.sh, which needs curl and openssl), against
# which a test checks the Grafana dashboard; a fetch that fails skips that test outside CI
# and stops this script in CI.
build=(g++ make cmake ninja-build libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libhiredis-dev)
run=("${build[@]}" ca-certificates netbase)
tests=("${run[@]}" libgtest-dev libgmock-dev libbenchmark-dev nodejs prometheus unicode-data
  python3 tzdata curl openssl redis-server)
packages=()
npm_packages=0
[[ $# -gt 0 ]] || set -- build
for group in "$@"; do
  case "$group" in
    build) packages+=("${build[@]}") ;;
    run) packages+=("${run[@]}") ;;
    demo) packages+=("${run[@]}" curl) ;;
    tests) packages+=("${tests[@]}"); npm_packages=1 ;;
    bench) packages+=("${build[@]}" libbenchmark-dev wrk nginx-light linux-perf valgrind) ;;
    fuzz) packages+=("${build[@]}" clang-14 libclang-rt-14-dev) ;;
    format) packages+=(clang-format-14) ;;
    browser) packages+=(chromium) ;;
    docs) packages+=(libboost1.81-doc libcurl4-doc) ;;
    deb) packages+=("${run[@]}" dpkg-dev lintian systemd debootstrap) ;;
    tidy) packages+=("${tests[@]}" clang-tidy-14) ;;
    *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# The npm packages once apt is done.
fetch_npm() { if (( npm_packages )); then bash "$(dirname "$0")/npm-fetch.sh"; fi; }
if [[ ${#missing[@]} -eq 0 ]]; then fetch_npm; exit 0; fi

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive

# Install scripts start their package's daemon where they can (prometheus's does, on port
# 9090; nginx's on port 80), which nothing here wants: the tests and the benchmark start
# their own servers. A policy-rc.d that refuses (exit 101) keeps every service stopped while
# apt-get runs; one that was there before is set aside and put back afterwards.
policy=/usr/sbin/policy-rc.d
kept=$policy.deps-sh-kept
restore_policy() {
  if [[ -e $kept ]]; then "${sudo[@]}" mv -f "$kept" "$policy"; else "${sudo[@]}" rm -f "$policy"; fi
}
# A kept one already there is from a run that was cut short: the file in place is ours then.
if [[ -e $policy && ! -e $kept ]]; then "${sudo[@]}" mv -f "$policy" "$kept"; fi
trap restore_policy EXIT
trap 'exit 1' INT TERM
printf '#!/bin/sh\n# scripts/deps.sh is installing packages: no service starts meanwhile.\nexit 101\n' |
  "${sudo[@]}" tee "$policy" >/dev/null
"${sudo[@]}" chmod 0755 "$policy"

"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fetch_npm
