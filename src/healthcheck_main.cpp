// The service's liveness probe, a second entry point: asks the service on this host for
// /health and exits 0 when it answers 200, 1 otherwise (saying why on standard error). It
// is for images without an HTTP client (the service reads no arguments, so it cannot be
// its own probe), installed beside the service as quorbex-stats-healthcheck.
//
// It reads PORT as the service does (the environment, then .env in the working directory;
// 8080 when empty), resolves it with the service's own resolver (a decimal port or a service
// name), and tries 127.0.0.1, then ::1: the service listens on every local address, and
// either loopback family may be missing in a container. The whole probe is bounded by
// kBudget, so a service that accepts but never answers counts as unhealthy instead of
// hanging until the container runtime gives up. It takes no arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "front/envfile.hpp"
#include "front/settings.hpp"
#include "http/port.hpp"

namespace {

using steadyClock = std::chrono::steady_clock;

constexpr auto kBudget = std::chrono::seconds(3);
constexpr std::string_view kRequest =
    "GET /health HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n";
// A status line longer than this is not from our service.
constexpr std::size_t kMaxStatusLine = 256;

int unhealthy(const std::string& why) {
    std::fprintf(stderr, "healthcheck: %s\n", why.c_str());
    return 1;
}

std::string errnoText(int err) {
    return std::strerror(err);
}

// Waits until `fd` is ready for `events` or the deadline passes. False on timeout.
bool waitFor(int fd, short events, steadyClock::time_point deadline) {
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

class socketFd {
public:
    explicit socketFd(int fd) : fd_(fd) {}
    ~socketFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    socketFd(const socketFd&) = delete;
    socketFd& operator=(const socketFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Connects to `address` within the deadline; the connected socket's descriptor or -1,
// with the cause in `why`.
int connectTo(const sockaddr* address, socklen_t size, steadyClock::time_point deadline,
              std::string& why) {
    int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = "socket: " + errnoText(errno);
        return -1;
    }
    if (::connect(fd, address, size) == 0) return fd;
    if (errno != EINPROGRESS) {
        why = "connect: " + errnoText(errno);
        ::close(fd);
        return -1;
    }
    int err = ETIMEDOUT;
    if (waitFor(fd, POLLOUT, deadline)) {
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err == 0) return fd;
    why = "connect: " + errnoText(err);
    ::close(fd);
    return -1;
}

// The first connection that succeeds, IPv4 loopback first; -1 with the last cause.
int connectLoopback(std::uint16_t port, steadyClock::time_point deadline, std::string& why) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = connectTo(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, deadline, why);
    if (fd >= 0) return fd;
    std::string v4Why = why;

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    fd = connectTo(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, deadline, why);
    if (fd < 0) why = "127.0.0.1: " + v4Why + "; [::1]: " + why;
    return fd;
}

bool sendAll(int fd, std::string_view bytes, steadyClock::time_point deadline) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (!waitFor(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Reads up to the end of the status line. Nothing, with the cause in `why`, when the peer
// closed, failed or took too long first, or sent a longer line than any status line of ours.
std::optional<std::string> readStatusLine(int fd, steadyClock::time_point deadline,
                                          std::string& why) {
    std::string line;
    char buffer[512];
    while (line.size() <= kMaxStatusLine) {
        if (!waitFor(fd, POLLIN, deadline)) {
            why = "no answer within " + std::to_string(kBudget.count()) + "s";
            return std::nullopt;
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            why = "recv: " + errnoText(errno);
            return std::nullopt;
        }
        if (n == 0) {
            why = "connection closed before a status line";
            return std::nullopt;
        }
        line.append(buffer, static_cast<std::size_t>(n));
        if (auto end = line.find("\r\n"); end != std::string::npos) return line.substr(0, end);
    }
    why = "status line longer than " + std::to_string(kMaxStatusLine) + " bytes";
    return std::nullopt;
}

// "HTTP/1.0 200 OK", "HTTP/1.1 200" and the like.
bool isStatus200(std::string_view line) {
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9')
        return false;
    if (line.substr(8, 4) != " 200") return false;
    return line.size() == 12 || line[12] == ' ';
}

}  // namespace

int main() {
    // As in the service: a missing or malformed .env changes nothing.
    (void)qstats::front::applyEnvFile();
    const std::string port = qstats::front::portSetting();
    qstats::base::fallible<std::uint16_t> number = qstats::http::resolvePort(port);
    if (!number) return unhealthy("PORT: " + number.error().message);

    auto deadline = steadyClock::now() + kBudget;
    std::string why;
    socketFd fd(connectLoopback(*number, deadline, why));
    if (fd.get() < 0) return unhealthy(why);
    if (!sendAll(fd.get(), kRequest, deadline)) return unhealthy("the request could not be sent");
    std::optional<std::string> status = readStatusLine(fd.get(), deadline, why);
    if (!status) return unhealthy(why);
    if (!isStatus200(*status)) return unhealthy("answered: " + *status);
    return 0;
}
