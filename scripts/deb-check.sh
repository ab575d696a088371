#!/usr/bin/env bash
# Checks the Debian package that `make deb` built, as `make deb-check` and CI run it:
#
#   deb-check.sh [PACKAGE.deb]     default: the one package in build/deb/
#
# 0. the operating guide's Depends line is the package's;
# 1. lintian reports no error and no warning (overrides carry their reasons in the package);
# 2. systemd-analyze verify accepts the unit as the package installs it, in a root made of
#    the package's files and the few units of this machine that it refers to;
# 3. in a fresh Debian 12 chroot (scripts/debian-chroot.sh): apt installs it with its
#    dependencies and nothing else, the installed service answers /api/stats against the
#    test upstream, it installs over itself keeping changed settings, and it removes and
#    purges cleanly (scripts/deb-check-inside.sh).
#
# Needs root, lintian, systemd-analyze (systemd), debootstrap, the Debian mirror and the
# release build's tests/test-upstream (BUILD_DIR moves the build). The chroot is removed at
# the end, also when a check fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}

if [[ $# -ge 1 ]]; then
    deb=$1
else
    debs=("$root"/build/deb/quorbex-stats_*.deb)
    [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] ||
        { echo "deb-check: not one package in build/deb/ (make deb builds it)" >&2; exit 1; }
    deb=${debs[0]}
fi
[[ $(id -u) -eq 0 ]] || { echo "deb-check: needs root (the chroot)" >&2; exit 1; }
for tool in lintian systemd-analyze debootstrap; do
    command -v "$tool" >/dev/null || { echo "deb-check: $tool is missing (scripts/deps.sh deb)" >&2; exit 1; }
done
[[ -x $build/tests/test-upstream ]] || { echo "deb-check: no $build/tests/test-upstream" >&2; exit 1; }

work=$(mktemp -d /tmp/deb-check.XXXXXX)
chroot_dir=$work/chroot
cleanup() {
    # Whatever still runs inside the chroot (only what this check started can) goes first.
    local proc pid
    for proc in /proc/[0-9]*; do
        [[ $(readlink "$proc/root" 2>/dev/null) == "$chroot_dir" ]] || continue
        pid=${proc#/proc/}
        kill -9 "$pid" 2>/dev/null || true
    done
    if [[ -d $chroot_dir ]]; then bash "$root/scripts/debian-chroot.sh" remove "$chroot_dir"; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

timed() {
    local name=$1 start=$SECONDS
    shift
    "$@"
    echo "deb-check: $name took $((SECONDS - start)) s"
}

echo "deb-check: $(basename "$deb"), $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"
echo "deb-check: Depends: $(dpkg-deb -f "$deb" Depends)"

# --- the guide ----------------------------------------------------------------------------
# docs/operating.md gives the Depends line for whoever installs the package without building
# it; it must be the package's own, so that a change of what the programs load shows there.
check_guide() {
    local guide=$root/docs/operating.md lines
    lines=$(grep '^    Depends: ' "$guide" | sed 's/^    Depends: //') || true
    [[ $(grep -c . <<<"$lines") -eq 1 ]] ||
        { echo "FAIL: not one '    Depends: ' line in $guide: $lines" >&2; return 1; }
    [[ $lines == "$(dpkg-deb -f "$deb" Depends)" ]] ||
        { echo "FAIL: $guide gives Depends: $lines; the package: $(dpkg-deb -f "$deb" Depends)" >&2; return 1; }
    echo "ok: the operating guide's Depends line is the package's"
}
check_guide

# --- lintian ------------------------------------------------------------------------------
# Informational tags are shown, and overridden ones with their reasons; an error or a warning
# fails. lintian's own --fail-on would count the shown overrides as what they override.
run_lintian() {
    local output
    output=$(lintian --fail-on none --display-info --show-overrides "$deb" 2>&1) ||
        { echo "FAIL: lintian: $output" >&2; return 1; }
    echo "$output"
    ! grep -q '^[EW]: ' <<<"$output" || { echo "FAIL: lintian reports errors or warnings" >&2; return 1; }
    echo "ok: lintian reports no error and no warning"
}
timed lintian run_lintian

# --- the unit -----------------------------------------------------------------------------
verify_unit() {
    local unit_root=$work/unit-root output
    dpkg-deb -x "$deb" "$unit_root"
    # What the unit needs of a system beyond the package: the shell of its ExecStartPre= and
    # the targets it and its default dependencies name, as this machine's systemd has them.
    mkdir -p "$unit_root/bin" "$unit_root/usr/lib/systemd/system"
    cp /bin/sh "$unit_root/bin/sh"
    local target
    for target in sysinit.target basic.target shutdown.target network-online.target multi-user.target; do
        cp /lib/systemd/system/$target "$unit_root/usr/lib/systemd/system/"
    done
    # verify exits 0 on a setting it cannot parse and ignores, so any line it writes fails.
    output=$(systemd-analyze verify --root="$unit_root" /lib/systemd/system/quorbex-stats.service 2>&1) ||
        { echo "FAIL: systemd-analyze verify: $output" >&2; return 1; }
    [[ -z $output ]] || { echo "FAIL: systemd-analyze verify: $output" >&2; return 1; }
    echo "ok: systemd-analyze verify accepts /lib/systemd/system/quorbex-stats.service"
}
timed "systemd-analyze verify" verify_unit

# --- the fresh machine --------------------------------------------------------------------
timed "the chroot's creation" bash "$root/scripts/debian-chroot.sh" create "$chroot_dir"
inside=$chroot_dir/tmp/deb-check
mkdir -m 0755 "$inside"
# Readable by apt's unprivileged download user, which apt switches to for local packages too.
install -m 0644 "$deb" "$inside/"
install -m 0755 "$build/tests/test-upstream" "$root/scripts/deb-check-inside.sh" "$inside/"
timed "the checks in the chroot" bash "$root/scripts/debian-chroot.sh" run "$chroot_dir" \
    bash /tmp/deb-check/deb-check-inside.sh /tmp/deb-check
echo "deb-check: all checks passed"
