#!/usr/bin/env bash
# Installs, with apt, the Debian packages this project needs that the machine lacks.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev openssl
  googletest libgtest-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format-14
  curl tzdata netbase
  nodejs
)
# Extra groups, asked for by name: `deps.sh tests`, `deps.sh bench`, `deps.sh docs`,
# `deps.sh browser`, `deps.sh deb`, `deps.sh tidy`.
npm_packages=0
for group in "$@"; do
  case "$group" in
    # Prometheus's server and promtool, which the metrics tests run against the service,
    # and Unicode's character table, against which a test checks the generated table of
    # printable characters (skipped without it). Besides, from npm, TypeScript and Grafana's
    # dashboard types, against which a test checks the Grafana dashboard.
    tests) packages+=(prometheus unicode-data); npm_packages=1 ;;
    bench) packages+=(wrk nginx-light strace) ;;
    # Headless Chromium for the widget's browser tests (a download of about 110 MB with
    # chromium-common, more on a machine without GTK).
    browser) packages+=(chromium) ;;
    docs) packages+=(libboost1.81-doc libcurl4-doc) ;;
    # The Debian package: dpkg-shlibdeps (dpkg-dev) computes its dependencies; its check
    # runs lintian and systemd-analyze and makes a fresh chroot with debootstrap.
    deb) packages+=(dpkg-dev lintian systemd debootstrap) ;;
    # The naming rule's checker, for `make tidy`.
    tidy) packages+=(clang-tidy-14) ;;
    *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# The npm packages (scripts/npm-fetch.sh, which needs curl and openssl) once apt is done.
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
