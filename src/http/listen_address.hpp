// An address to listen on, given as HOST:PORT or as a host alone, and the opener of its
// listening socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qstats::http {

// What parseListenAddress makes of a setting.
struct listenAddress {
    std::string host;  // an IP address or a host name; empty: every local address
    std::uint16_t port = 0;
};

// Reads "HOST:PORT", "[IPV6]:PORT" or ":PORT" (every local address). HOST is an IPv4
// address, a host name, or (in brackets only) an IPv6 address; PORT is a number from 1 to
// 65535 (0 is refused: nobody would know where it listens). Fails with a text that says what
// is wrong and quotes the setting. Does not look the host up. Pure; any thread.
base::fallible<listenAddress> parseListenAddress(std::string_view text);

// Reads a host given alone, as the main port's host setting is: HOST of parseListenAddress
// ("127.0.0.1", "localhost", "[::1]"), without a port; empty gives empty, every local address.
// Then looks a name up once, as listenAt would (its first IPv4 address, else its first), and
// gives the address in numeric form ("127.0.0.1", "::1", "fe80::1%eth0"), so that sockets
// opened one after another bind the one address whatever a later lookup would say. Fails
// with a text that says what is wrong and quotes the setting, as parseListenAddress does
// (`port in host (the port is a setting of its own): "127.0.0.1:8080"`), or with the
// resolver's (`lookup NAME: Name or service not known`). Start-up only (it may block on the
// lookup).
base::fallible<std::string> lookupListenHost(std::string_view text);

// An address as messages show it: "127.0.0.1:8080", "[::1]:8080", ":8080" (no host), with
// `port` as given.
std::string addressName(std::string_view host, std::string_view port);

// A listening TCP socket, opened by listenAt, for listenAndServe to serve; non-blocking, so
// that an accept says when its queue is empty. Owns its descriptor (closing it when it goes)
// until released.
class boundListener {
public:
    boundListener(int fd, bool v6, std::uint16_t port, std::string name)
        : fd_(fd), v6_(v6), port_(port), name_(std::move(name)) {}
    boundListener(boundListener&& other) noexcept;
    boundListener& operator=(boundListener&&) = delete;
    ~boundListener();

    bool v6() const { return v6_; }
    // The port it is bound to: the one asked for, or the system's pick for port 0.
    std::uint16_t port() const { return port_; }
    // The address as messages show it: "127.0.0.1:9464", "[::1]:9464", ":9464".
    const std::string& name() const { return name_; }
    // Hands the descriptor over; the caller closes it from then on.
    int release();

private:
    int fd_;
    bool v6_;
    std::uint16_t port_;
    std::string name_;
};

// Whether a listening socket shares its port (SO_REUSEPORT), as the I/O threads' sockets do.
enum class portSharing {
    // Nobody may join it, nor bind the port while it is held: the metrics port.
    none,
    // Binds a port that nobody holds, another copy of this service included, and then lets
    // the sockets opened with `joins` bind it too (SO_REUSEPORT after the bind): the first
    // I/O thread's socket.
    opens,
    // Joins a port that an `opens` socket of this process holds (SO_REUSEPORT before the
    // bind): the other I/O threads' sockets.
    joins,
};

// How listenAt opens its socket.
struct listenOptions {
    portSharing sharing = portSharing::none;
    // The address as error texts and name() show it; empty: as `address` reads. The main
    // port is named as its setting was given (":http", ":0").
    std::string_view name;
};

// Opens, binds and listens on `address`: its host looked up (a name that resolves to
// several addresses takes its first IPv4 one, else its first), or with an empty host a
// dual-stack IPv6 socket on every local address (IPv4 alone where the system has no IPv6).
// The one opener of listening sockets, for the main port and the metrics port alike.
// Fails with a text that names the address and the failed call, e.g.
// `listen tcp 127.0.0.1:9464: bind: Address already in use`. Start-up only (it may block
// on the host lookup).
base::fallible<boundListener> listenAt(const listenAddress& address, listenOptions options = {});

}  // namespace qstats::http
