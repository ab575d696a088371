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
# Extra groups, asked for by name: `deps.sh bench`, `deps.sh docs`, `deps.sh browser`.
for group in "$@"; do
  case "$group" in
    bench) packages+=(wrk nginx-light strace) ;;
    # Headless Chromium for the widget's browser tests (a download of about 110 MB with
    # chromium-common, more on a machine without GTK).
    browser) packages+=(chromium) ;;
    docs) packages+=(libboost1.81-doc libcurl4-doc) ;;
    *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
