#!/usr/bin/env bash
# Fetches the npm packages of tests/grafana/npm-packages.lock from registry.npmjs.org into
# NPM_DIR/node_modules (default build/npm), each by its exact version, and checks each
# tarball's SHA-512 against the lock before unpacking it. Debian's nodejs comes without npm,
# and these two packages have no dependencies, so curl, openssl and tar do the whole job.
# Idempotent: a package already unpacked at its version is left as it is.
#
# A download that fails (no network, a proxy or a TLS-inspecting middlebox that curl cannot
# get through) is said in one line, and the script stops there with status 0: `make test`
# runs everything else and reports the dashboard's type check as skipped. In CI (CI set, as
# CI services set it and .ci/run does; CI=false or 0 counts as unset) the same failure is an
# error, since a check that CI skips is a check nobody runs. A tarball whose hash or content
# is not the lock's is an error everywhere.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lock=$root/tests/grafana/npm-packages.lock
dest=${NPM_DIR:-$root/build/npm}/node_modules
registry=https://registry.npmjs.org

# The version in an unpacked package's package.json (its first "version" field, the
# package's own in both), or nothing.
unpacked_version() {
  [[ -f $1/package.json ]] || return 0
  sed -n 's/^[[:space:]]*"version":[[:space:]]*"\([^"]*\)".*/\1/p' "$1/package.json" | head -n 1
}

in_ci() { [[ -n ${CI:-} && $CI != false && $CI != 0 ]]; }

mkdir -p "$dest"
while read -r name version integrity; do
  [[ -z $name || $name == \#* ]] && continue
  target=$dest/$name
  [[ $(unpacked_version "$target") == "$version" ]] && continue
  # The tarball of @scope/pkg is @scope/pkg/-/pkg-VERSION.tgz.
  url="$registry/$name/-/${name##*/}-$version.tgz"
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  echo "npm-fetch: $name $version" >&2
  # Bounded, so that a network that drops packets fails in about a minute instead of curl's
  # five minutes a connection.
  if ! error=$(curl -sSfL --retry 3 --connect-timeout 15 --speed-limit 1024 --speed-time 30 \
    -o "$scratch/package.tgz" "$url" 2>&1); then
    if in_ci; then
      echo "npm-fetch: cannot fetch $url: $error" >&2
      exit 1
    fi
    echo "npm-fetch: cannot fetch $url: $error; the dashboard's type check will be" \
      "skipped (with CI=true this is an error)" >&2
    exit 0
  fi
  got="sha512-$(openssl dgst -sha512 -binary "$scratch/package.tgz" | base64 -w 0)"
  if [[ $got != "$integrity" ]]; then
    echo "npm-fetch: $url has integrity $got, the lock says $integrity; not unpacked" >&2
    exit 1
  fi
  mkdir "$scratch/package"
  tar -xzf "$scratch/package.tgz" -C "$scratch/package" --strip-components=1 --no-same-owner
  if [[ $(unpacked_version "$scratch/package") != "$version" ]]; then
    echo "npm-fetch: $url does not hold $name $version" >&2
    exit 1
  fi
  rm -rf "$target"
  mkdir -p "$(dirname "$target")"
  mv "$scratch/package" "$target"
  rm -rf "$scratch"
  trap - EXIT
done <"$lock"
