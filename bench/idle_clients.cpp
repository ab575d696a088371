// idle-clients: holds many idle keep-alive connections open, for measuring a server's memory.
//
//   idle-clients PORT COUNT HOLD_SECONDS [TARGET]
//
// Opens COUNT connections to 127.0.0.1:PORT, sends one GET of TARGET (default /health) on
// each and reads its reply, then prints "held COUNT" and keeps them idle until standard
// input closes or HOLD_SECONDS pass. Exits 1 if a connection or its reply fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kBatch = 200;  // connections in flight at once, well below a listen backlog

int number(const char* text) {
    int value = -1;
    std::string_view s(text);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size() ? value : -1;
}

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads one reply: the header block, then as many body bytes as Content-Length says.
bool readReply(int fd) {
    std::string got;
    char buf[4096];
    for (int reads = 0; reads < 1000; ++reads) {
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto at = got.find("Content-Length: ");
            std::size_t length = 0;
            if (at != std::string::npos && at < end)
                std::from_chars(got.data() + at + 16, got.data() + end, length);
            if (got.size() >= end + 4 + length) return got.starts_with("HTTP/1.1 200");
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: idle-clients PORT COUNT HOLD_SECONDS [TARGET]\n");
        return 2;
    }
    int port = number(argv[1]), count = number(argv[2]), hold = number(argv[3]);
    if (port <= 0 || count < 0 || hold < 0) {
        std::fprintf(stderr, "idle-clients: bad arguments\n");
        return 2;
    }
    std::string request = "GET " + std::string(argc > 4 ? argv[4] : "/health") +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(count));
    for (int start = 0; start < count; start += kBatch) {
        int end = std::min(count, start + kBatch);
        for (int i = start; i < end; ++i) {
            int fd = connectTo(port);
            if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(request.size())) {
                std::fprintf(stderr, "idle-clients: connection %d: %s\n", i, std::strerror(errno));
                return 1;
            }
            fds.push_back(fd);
        }
        for (int i = start; i < end; ++i) {
            if (!readReply(fds[static_cast<std::size_t>(i)])) {
                std::fprintf(stderr, "idle-clients: no reply on connection %d\n", i);
                return 1;
            }
        }
    }
    std::printf("held %d\n", count);
    std::fflush(stdout);

    // Until standard input closes (or is readable) or the time is up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(hold);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd in{0, POLLIN, 0};
        if (::poll(&in, 1, 200) > 0) break;
    }
    for (int fd : fds) ::close(fd);
    return 0;
}
