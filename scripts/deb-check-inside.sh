#!/usr/bin/env bash
# The half of scripts/deb-check.sh that runs inside the fresh Debian chroot, as root:
#
#   deb-check-inside.sh DIR     DIR holds quorbex-stats_*.deb and the test-upstream program
#
# Installs the package with apt as a user would, runs the installed service against the
# local test upstream, installs the package over itself with changed settings, removes and
# purges it, and checks after each step what that step must have done. The first failed
# check ends it with "FAIL: ..." and exit status 1. It stops what it started.
set -euo pipefail

dir=$1
debs=("$dir"/quorbex-stats_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "FAIL: not one package in $dir" >&2; exit 1; }
deb=${debs[0]}
package=quorbex-stats
env_file=/etc/quorbex-stats/env
unit=/lib/systemd/system/quorbex-stats.service
wants_link=/etc/systemd/system/multi-user.target.wants/quorbex-stats.service
export DEBIAN_FRONTEND=noninteractive

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
ok() { echo "ok: $*"; }
indent() { sed 's/^/    /'; }

pids=()
stop_started() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    pids=()
}
trap stop_started EXIT

installed() { dpkg-query -W -f='${Package}\n' | sort; }

# A maintainer script that writes to standard error where no systemd runs (this chroot) is a
# fault: `step NAME COMMAND...` runs a dpkg step and fails on any line it writes there.
step() {
    local name=$1 errors
    shift
    errors=$("$@" 2>&1 >/dev/null </dev/null) || fail "$name: exit status $?: $errors"
    [[ -z $errors ]] || fail "$name wrote to standard error: $errors"
}

# --- install with apt -------------------------------------------------------------------

apt-get update -qq
before=$(installed)
# What the package may pull in: everything reachable from its Depends through Depends and
# Pre-Depends, and through Recommends too, which apt installs by default.
mapfile -t direct < <(dpkg-deb -f "$deb" Depends | tr ',|' '\n' | sed 's/(.*)//; s/[[:space:]]//g' | grep .)
closure() { apt-cache depends --recurse --no-suggests --no-conflicts --no-breaks --no-replaces \
    --no-enhances "$@" "${direct[@]}" | grep -v '^[[:space:]<]' | sort -u; }
depends_closure=$(closure --no-recommends)
recommends_closure=$(closure)

# apt runs dpkg on a pseudo-terminal and passes what the maintainer scripts write on to its
# standard output, so this sees apt's own complaints only; the postinst of a first
# installation is checked on its own after the purge below.
errors=$(apt-get install -y -q "$deb" 2>&1 >/dev/null) || fail "apt-get install: $errors"
# apt's own notice on a machine without apt-utils (ca-certificates asks debconf) is the
# only line expected there.
errors=$(grep -vx 'debconf: delaying package configuration, since apt-utils is not installed' \
    <<<"$errors" || true)
[[ -z $errors ]] || fail "apt-get install wrote to standard error: $errors"
pulled=$(comm -13 <(echo "$before") <(installed) | grep -vx "$package" || true)
for p in "${direct[@]}"; do
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == "install ok installed" ]] ||
        fail "the package's dependency $p is not installed"
done
outside=$(comm -23 <(echo "$pulled") <(echo "$recommends_closure"))
[[ -z $outside ]] || fail "apt installed what no dependency asks for: $outside"
build=$(grep -E -- '-dev$|^(gcc|g\+\+|cpp|clang|llvm|binutils|cmake|make|ninja-build)(-[0-9.]+)?$' \
    <<<"$pulled" || true)
[[ -z $build ]] || fail "apt installed build tools: $build"
ok "apt-get install pulled $(wc -w <<<"$pulled") packages, none outside the dependencies:"
echo "    Depends: $(dpkg-deb -f "$deb" Depends)"
echo "    pulled, by Depends:    $(comm -12 <(echo "$pulled") <(echo "$depends_closure") | xargs)"
echo "    pulled, by Recommends: $(comm -23 <(echo "$pulled") <(echo "$depends_closure") | xargs)"

[[ -x /usr/bin/quorbex-stats && -x /usr/bin/quorbex-stats-healthcheck ]] ||
    fail "the programs are not in /usr/bin"
[[ $(stat -c '%a %U:%G' "$env_file") == "640 root:root" ]] ||
    fail "$env_file is $(stat -c '%a %U:%G' "$env_file"), not 640 root:root"
dpkg-query -W -f='${Conffiles}\n' "$package" | grep -q "^ $env_file " ||
    fail "$env_file is no conffile"
[[ $(readlink "$wants_link") == "$unit" ]] || fail "the unit is not enabled ($wants_link)"
ok "programs in /usr/bin, $env_file a 0640 root:root conffile, the unit enabled"

# --- the unit's refusal without a key ---------------------------------------------------

# Runs a command with the settings as systemd's EnvironmentFile= gives them (the file is
# KEY=value lines and comments, which the shell reads alike), in an empty directory of its
# own as the unit's RuntimeDirectory=.
with_settings() {
    local run
    run=$(mktemp -d)
    chmod 0755 "$run"
    # shellcheck source=/dev/null
    (set -a && . "$env_file" && set +a && cd "$run" && exec "$@")
}
# ExecStartPre's shell command, with systemd's "$$" made "$" as systemd does.
pre=$(sed -n "s/^ExecStartPre=\/bin\/sh -c '\(.*\)'\$/\1/p" "$unit" | sed 's/\$\$/$/g')
[[ -n $pre ]] || fail "no ExecStartPre=/bin/sh -c '...' in $unit"
status=0
said=$(with_settings sh -c "$pre" 2>&1) || status=$?
[[ $status -ne 0 ]] || fail "ExecStartPre succeeded without a key: $said"
{ grep -q ' QUORBEX_API_KEY is required$' <<<"$said" && grep -qF "$env_file" <<<"$said"; } ||
    fail "ExecStartPre without a key said: $said"
ok "without a key the unit's ExecStartPre fails, saying:"
indent <<<"$said"

# --- the installed service against the test upstream -------------------------------------

"$dir/test-upstream" --port 0 --ca-file "$dir/ca.pem" --port-file "$dir/upstream.port" \
    >"$dir/upstream.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s $dir/upstream.port ]] && break; sleep 0.1; done
[[ -s $dir/upstream.port ]] || fail "the test upstream did not start: $(cat "$dir/upstream.log")"

# The settings an administrator would write; the port is set below.
sed -i 's/^QUORBEX_API_KEY=$/QUORBEX_API_KEY=deb-check-key/' "$env_file"
grep -qx 'QUORBEX_API_KEY=deb-check-key' "$env_file" || fail "no empty QUORBEX_API_KEY= line in $env_file"
printf 'QUORBEX_API_URL=https://127.0.0.1:%s\nSSL_CERT_FILE=%s\nPORT=\n' \
    "$(cat "$dir/upstream.port")" "$dir/ca.pem" >>"$env_file"
said=$(with_settings sh -c "$pre" 2>&1) || fail "ExecStartPre failed with a key: $said"
[[ -z $said ]] || fail "ExecStartPre with a key said: $said"

# The loopback is the host's, shared with whatever else runs there: a port from below the
# ephemeral range, another one if the service cannot have it.
service=
for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 12000))
    sed -i "s/^PORT=.*/PORT=$port/" "$env_file"
    # As an unprivileged user, as under the unit's DynamicUser=.
    with_settings setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/quorbex-stats \
        2>"$dir/service.log" &
    service=$!
    for _ in $(seq 50); do
        kill -0 "$service" 2>/dev/null || break
        PORT=$port quorbex-stats-healthcheck 2>/dev/null && break
        sleep 0.1
    done
    kill -0 "$service" 2>/dev/null && break
    wait "$service" || true
    service=
    grep -q 'Address already in use' "$dir/service.log" || fail "the service ended: $(cat "$dir/service.log")"
done
[[ -n $service ]] || fail "no free port in five tries"
pids+=("$service")
PORT=$port quorbex-stats-healthcheck || fail "the health probe failed: $(cat "$dir/service.log")"

exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /api/stats HTTP/1.0\r\nHost: localhost\r\n\r\n' >&3
reply=$(timeout 15 cat <&3 | tr -d '\r') || true
exec 3<&-
head -n 1 <<<"$reply" | grep -qx 'HTTP/1.0 200 OK' || fail "/api/stats answered: $reply"
grep -qix 'Content-Type: application/json' <<<"$reply" || fail "/api/stats is no JSON: $reply"
figures='"watchdog_lastMinute":[0-9]+,"watchdog_rollingDaily":[0-9]+,"watchdog_total":[0-9]+'
figures+=',"staff_rollingDaily":[0-9]+,"staff_total":[0-9]+'
tail -n 1 <<<"$reply" | grep -Eqx "\\{\"success\":true,$figures\\}" ||
    fail "/api/stats answered: $reply"
ok "the installed service, run with $env_file, answers /api/stats: $(tail -n 1 <<<"$reply")"
stop_started

# --- the same version over itself, with changed settings --------------------------------

settings=$(md5sum "$env_file")
step "dpkg -i over itself" dpkg -i "$deb"
[[ $(md5sum "$env_file") == "$settings" ]] || fail "reinstalling changed $env_file"
leftover=$(find /etc/quorbex-stats -name 'env.*')
[[ -z $leftover ]] || fail "reinstalling left $leftover"
[[ $(readlink "$wants_link") == "$unit" ]] || fail "reinstalling disabled the unit"
ok "reinstalled over itself: the changed $env_file is kept, the unit still enabled"

# --- remove, then purge -----------------------------------------------------------------

mapfile -t files < <(dpkg -L "$package")
step "dpkg --remove" dpkg --remove "$package"
[[ ! -e /usr/bin/quorbex-stats ]] || fail "removing left /usr/bin/quorbex-stats"
[[ $(md5sum "$env_file") == "$settings" ]] || fail "removing changed $env_file"
ok "removed: the programs are gone, the settings kept"

step "dpkg --purge" dpkg --purge "$package"
for f in "${files[@]}"; do
    [[ -e $f || -L $f ]] || continue
    # A directory that other packages share stays, such as /usr/bin, and so does one that
    # holds something else (what of this package's would be in it is checked on its own);
    # /lib is the link to usr/lib on a merged /usr.
    if [[ -d $f ]]; then
        dpkg-query -S "$f" >/dev/null 2>&1 && continue
        [[ -n $(ls -A "$f") ]] && continue
    fi
    fail "purging left $f"
done
# What the maintainer scripts made (the links that enable the unit, their record) and any
# copy of the settings: nothing anywhere may keep the package's name.
leftover=$(find / -xdev -path "$dir" -prune -o -name '*quorbex*' -print)
[[ -z $leftover ]] || fail "purging left $leftover"
! dpkg-query -W "$package" >/dev/null 2>&1 || fail "dpkg still knows $package after the purge"
ok "purged: none of the package's ${#files[@]} paths is left but shared directories, nothing named after it"

# A first installation once more, now that the dependencies are in place, for what its
# postinst writes (apt, above, does not tell it apart).
step "dpkg -i after the purge" dpkg -i "$deb"
[[ $(readlink "$wants_link") == "$unit" ]] || fail "installing after the purge left the unit disabled"
ok "installed anew after the purge: nothing on standard error, the unit enabled again"
