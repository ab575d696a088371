// A raw HTTP/1.x client for tests: sends exact bytes, reads replies byte for byte.
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

namespace qstats::testing {

std::optional<std::string> RawReply::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (::strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return std::nullopt;
}

int connectLoopback(int port, int receiveBuffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

RawConnection::RawConnection(int port, std::chrono::milliseconds timeout)
    : fd_(connectLoopback(port)), timeout_(timeout) {
    // A send that a peer never drains fails after the timeout too, rather than hanging.
    timeval limit{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
                  .tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool RawConnection::fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::optional<RawReply> RawConnection::readReply(bool headRequest) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);

    RawReply reply;
    std::size_t lineEnd = head.find("\r\n");
    reply.statusLine = head.substr(0, lineEnd);
    if (reply.statusLine.size() >= 12) reply.status = std::stoi(reply.statusLine.substr(9, 3));
    while (lineEnd != std::string::npos) {
        std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        reply.headers.emplace_back(line.substr(0, colon), value);
    }
    if (headRequest) return reply;
    if (auto coding = reply.header("Transfer-Encoding");
        coding && ::strcasecmp(coding->c_str(), "chunked") == 0) {
        if (!readChunkedBody(reply.body)) return std::nullopt;
        return reply;
    }
    std::size_t length = 0;
    if (auto cl = reply.header("Content-Length")) length = std::stoul(*cl);
    while (pending_.size() < length)
        if (!fill()) return std::nullopt;
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return reply;
}

std::optional<std::size_t> RawConnection::readLine(std::string& line) {
    std::size_t end;
    while ((end = pending_.find("\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
    line = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    return end;
}

bool RawConnection::readChunkedBody(std::string& body) {
    std::string line;
    for (;;) {
        if (!readLine(line)) return false;
        std::size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) break;
        while (pending_.size() < size + 2)
            if (!fill()) return false;
        body.append(pending_, 0, size);
        pending_.erase(0, size + 2);
    }
    // Trailer fields, if any, up to the blank line.
    do {
        if (!readLine(line)) return false;
    } while (!line.empty());
    return true;
}

std::string RawConnection::readToClose() {
    while (fill()) {
    }
    std::string all = std::move(pending_);
    pending_.clear();
    return all;
}

bool RawConnection::closedByPeer(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return true;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

std::vector<std::unique_ptr<RawConnection>> sendOnNewConnections(int port, int count,
                                                                 const std::string& request) {
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < count; ++i) {
        connections.push_back(std::make_unique<RawConnection>(port));
        if (!connections.back()->send(request)) {
            connections.pop_back();
            break;
        }
    }
    return connections;
}

std::optional<RawReply> exchange(int port, const std::string& request, bool headRequest) {
    RawConnection c(port);
    if (!c.send(request)) return std::nullopt;
    return c.readReply(headRequest);
}

}  // namespace qstats::testing
