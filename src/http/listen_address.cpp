// An address to listen on, given as HOST:PORT, and the opener of its listening socket.
#include "http/listen_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/errno_text.hpp"
#include "base/number.hpp"
#include "base/quote.hpp"

namespace qstats::http {

namespace {

base::failure badAddress(std::string_view problem, std::string_view text) {
    return base::fail(std::string(problem) + ": " + base::quoted(text));
}

base::fallible<std::uint16_t> parsePortNumber(std::string_view port, std::string_view text) {
    if (port.empty()) return badAddress("missing port in address", text);
    auto value = base::parseNumber<unsigned>(port);
    if (!value || *value == 0 || *value > 65535) return badAddress("invalid port in address", text);
    return static_cast<std::uint16_t>(*value);
}

std::string displayName(const listenAddress& address) {
    std::string port = std::to_string(address.port);
    if (address.host.find(':') != std::string::npos) return "[" + address.host + "]:" + port;
    return address.host + ":" + port;
}

// Owns a descriptor until it is handed on.
struct fdGuard {
    int fd;
    ~fdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

// Sets a socket option that is on or off; false, with errno set, when that fails.
bool setFlag(int fd, int level, int option, bool on) {
    const int value = on ? 1 : 0;
    return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// The socket address for `address`: the wildcard, or the host looked up.
base::fallible<sockaddr_storage> resolve(const listenAddress& address, std::string_view prefix) {
    sockaddr_storage storage{};
    if (address.host.empty()) {
        auto& any = reinterpret_cast<sockaddr_in6&>(storage);
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        any.sin6_port = htons(address.port);
        return storage;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int status = ::getaddrinfo(address.host.c_str(), nullptr, &hints, &found);
    if (status != 0 || !found)
        return base::fail(std::string(prefix) + "lookup " + address.host + ": " +
                          (status != 0 ? ::gai_strerror(status) : "no address"));
    const addrinfo* chosen = found;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            chosen = a;
            break;
        }
    }
    std::memcpy(&storage, chosen->ai_addr, chosen->ai_addrlen);
    ::freeaddrinfo(found);
    if (storage.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(storage).sin_port = htons(address.port);
    else
        reinterpret_cast<sockaddr_in6&>(storage).sin6_port = htons(address.port);
    return storage;
}

}  // namespace

base::fallible<listenAddress> parseListenAddress(std::string_view text) {
    listenAddress address;
    std::string_view port;
    if (text.starts_with('[')) {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return badAddress("missing ']' in address", text);
        std::string_view rest = text.substr(close + 1);
        if (!rest.starts_with(':')) return badAddress("missing port in address", text);
        address.host = std::string(text.substr(1, close - 1));
        // A zone ("%eth0") may follow the address itself.
        std::string bare = address.host.substr(0, address.host.find('%'));
        in6_addr ignored;
        if (::inet_pton(AF_INET6, bare.c_str(), &ignored) != 1)
            return badAddress("not an IPv6 address in brackets", text);
        port = rest.substr(1);
    } else {
        std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return badAddress("missing port in address", text);
        address.host = std::string(text.substr(0, colon));
        if (address.host.find(':') != std::string::npos)
            return badAddress("too many colons in address (an IPv6 address goes in brackets)",
                              text);
        if (address.host.find_first_of(std::string_view(" \t\r\n\0[]", 7)) != std::string::npos)
            return badAddress("invalid host in address", text);
        port = text.substr(colon + 1);
    }
    auto number = parsePortNumber(port, text);
    if (!number) return number.error();
    address.port = *number;
    return address;
}

boundListener::boundListener(boundListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      v6_(other.v6_),
      port_(other.port_),
      name_(std::move(other.name_)) {}

boundListener::~boundListener() {
    if (fd_ >= 0) ::close(fd_);
}

int boundListener::release() {
    return std::exchange(fd_, -1);
}

base::fallible<boundListener> listenAt(const listenAddress& address, listenOptions options) {
    std::string name = options.name.empty() ? displayName(address) : std::string(options.name);
    std::string prefix = "listen tcp " + name + ": ";
    auto resolved = resolve(address, prefix);
    if (!resolved) return resolved.error();
    sockaddr_storage& storage = *resolved;

    fdGuard socket{::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0 && errno == EAFNOSUPPORT && address.host.empty()) {
        // No IPv6 on this system: every local IPv4 address instead.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons(address.port);
        storage = {};
        std::memcpy(&storage, &any, sizeof any);
        socket.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (socket.fd < 0) return base::fail(prefix + "socket: " + base::errnoText(errno));

    if (!setFlag(socket.fd, SOL_SOCKET, SO_REUSEADDR, true) ||
        (storage.ss_family == AF_INET6 && address.host.empty() &&
         !setFlag(socket.fd, IPPROTO_IPV6, IPV6_V6ONLY, false)) ||
        (options.sharing == portSharing::joins &&
         !setFlag(socket.fd, SOL_SOCKET, SO_REUSEPORT, true)))
        return base::fail(prefix + "setsockopt: " + base::errnoText(errno));
    socklen_t length = storage.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::bind(socket.fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0)
        return base::fail(prefix + "bind: " + base::errnoText(errno));
    if (options.sharing == portSharing::opens &&
        !setFlag(socket.fd, SOL_SOCKET, SO_REUSEPORT, true))
        return base::fail(prefix + "setsockopt SO_REUSEPORT: " + base::errnoText(errno));
    if (::listen(socket.fd, SOMAXCONN) != 0)
        return base::fail(prefix + "listen: " + base::errnoText(errno));
    // The port that the system picked when asked for port 0.
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return base::fail(prefix + "getsockname: " + base::errnoText(errno));
    bool v6 = local.ss_family == AF_INET6;
    std::uint16_t port = ntohs(v6 ? reinterpret_cast<const sockaddr_in6&>(local).sin6_port
                                  : reinterpret_cast<const sockaddr_in&>(local).sin_port);
    return boundListener(std::exchange(socket.fd, -1), v6, port, std::move(name));
}

}  // namespace qstats::http
