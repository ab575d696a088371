#!/usr/bin/env bash
# A minimal Debian 12 in a folder, as a user's fresh machine has it: made with debootstrap,
# entered with chroot. The checks that must not be fooled by what this machine has installed
# run in one.
#
#   debian-chroot.sh create DIR        makes DIR a fresh `debootstrap --variant=minbase bookworm`
#   debian-chroot.sh run DIR CMD...    runs CMD inside DIR as root, with /proc, /sys, /dev and
#                                      the host's name resolution; returns CMD's exit status
#   debian-chroot.sh remove DIR        unmounts whatever is left and deletes DIR
#
# Needs root, debootstrap (installed here when missing) and the Debian mirror. The chroot
# shares the host's network: a server started inside listens on the host's loopback.
set -euo pipefail

mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

usage() {
    echo "usage: debian-chroot.sh create|run|remove DIR [CMD...]" >&2
    exit 2
}

[[ $# -ge 2 ]] || usage
verb=$1
dir=$2
shift 2
[[ $(id -u) -eq 0 ]] || { echo "debian-chroot.sh: needs root (debootstrap, mount, chroot)" >&2; exit 1; }

mounted() {
    findmnt -rn -o TARGET | grep -Fx "$(realpath -m "$1")" >/dev/null
}

unmount_all() {
    local target
    for target in dev/pts dev sys proc; do
        if mounted "$dir/$target"; then umount -l "$dir/$target" || true; fi
    done
}

case "$verb" in
    create)
        [[ ! -e $dir ]] || { echo "debian-chroot.sh: $dir exists already" >&2; exit 1; }
        if ! command -v debootstrap >/dev/null; then
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
        fi
        mkdir -p "$dir"
        debootstrap --variant=minbase bookworm "$dir" "$mirror" >"$dir.debootstrap.log" 2>&1 || {
            tail -n 20 "$dir.debootstrap.log" >&2
            exit 1
        }
        rm -f "$dir.debootstrap.log"
        # Install scripts may try to start their daemons; nothing inside wants that.
        printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
        chmod 0755 "$dir/usr/sbin/policy-rc.d"
        # The authorities this machine's administrator added (a network that reaches the
        # internet only through a TLS-inspecting proxy has one) belong to the network, not
        # to what is installed: a fresh machine on it has them too. Debian's ca-certificates,
        # once installed inside, adds them to the bundle as it does on any machine.
        if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
            mkdir -p "$dir/usr/local/share/ca-certificates"
            cp -L /usr/local/share/ca-certificates/*.crt "$dir/usr/local/share/ca-certificates/"
        fi
        ;;
    run)
        [[ $# -ge 1 ]] || usage
        [[ -d $dir/usr ]] || { echo "debian-chroot.sh: $dir is no chroot (create it first)" >&2; exit 1; }
        trap unmount_all EXIT
        mounted "$dir/proc" || mount -t proc proc "$dir/proc"
        mounted "$dir/sys" || mount -t sysfs sysfs "$dir/sys"
        mounted "$dir/dev" || mount --bind /dev "$dir/dev"
        mounted "$dir/dev/pts" || mount --bind /dev/pts "$dir/dev/pts"
        cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
        # A clean environment, as a login on the fresh machine would have it.
        env -i HOME=/root TERM="${TERM:-dumb}" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            LANG=C.UTF-8 ${CI:+CI=$CI} chroot "$dir" "$@"
        ;;
    remove)
        unmount_all
        rm -rf --one-file-system "$dir"
        ;;
    *)
        usage
        ;;
esac
