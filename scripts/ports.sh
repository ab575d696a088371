# Sourced by the scripts that start servers on fixed ports (demo.sh, fresh-check.sh).

# port_taken PORT: true when a TCP socket of this network namespace listens on PORT, on any
# address, IPv4 or IPv6. The service binds its port on every address, which then fails.
# Read from /proc/net (state 0A is LISTEN), so that it needs no tool beyond awk and sees the
# sockets of every user.
port_taken() {
    local hex
    hex=$(printf '%04X' "$1")
    cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
        awk -v port="$hex" '$4 == "0A" && substr($2, length($2) - 3) == port { found = 1 }
                            END { exit !found }'
}
