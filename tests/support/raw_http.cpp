// A raw HTTP/1.x client for tests: sends exact bytes, reads replies byte for byte.
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "base/ascii.hpp"

namespace qstats::testing {

// Opens loopback sockets and cuts HTTP replies out of the bytes that arrive on them. A connection
// keeps unread bytes in pending_: fill() and closedByPeer() append to it, readReply() takes one
// reply off its front and leaves the rest for the next call, and readToClose() takes all of it.
// parseReply() does the same cutting on bytes the caller already holds. Body length comes from
// Content-Length alone, so a reply without that header gets an empty body and whatever follows its
// head stays unread.
std::optional<std::string> rawReply::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (base::equalsNoCase(n, name)) return v;
    return std::nullopt;
}

// The caller owns the descriptor it gets and must close it; after a failed connect it is closed
// here.
int tryConnectLoopback(int port, int receiveBuffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // Set before connect, because TCP settles its window scale in the handshake and the size of
    // the buffer goes into it.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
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

int connectLoopback(int port, int receiveBuffer) {
    int fd = tryConnectLoopback(port, receiveBuffer);
    if (fd < 0)
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
    return fd;
}

int listenLoopback(int backlog, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    // The calls run in this order and stop at the first failure. The port in addr is still 0,
    // which lets bind pick a free one, and getsockname then overwrites addr with the port picked.
    // On failure the caller's `port` is left untouched.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no socket listening on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// When the connect throws there is no object yet, so the destructor has nothing to close. The
// timeout is split for the socket option, 1500 ms into 1 s and 500000 us; reads apply it through
// poll in fill() instead.
rawConnection::rawConnection(int port, std::chrono::milliseconds timeout, int receiveBuffer)
    : fd_(connectLoopback(port, receiveBuffer)), timeout_(timeout) {
    // A send that a peer never drains fails after the timeout too, rather than hanging.
    timeval limit{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
                  .tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

rawConnection::~rawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

// False can come after part of the bytes has already gone out.
bool rawConnection::send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // The kernel may take fewer bytes than offered, so the loop goes on from `off`.
        // MSG_NOSIGNAL makes a write to a closed connection return an error; without it SIGPIPE
        // could end the test process.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

void rawConnection::shutdownSend() {
    ::shutdown(fd_, SHUT_WR);
}

void rawConnection::reset() {
    if (fd_ < 0) return;
    linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    // Keeps the destructor, or a second reset(), from closing a descriptor number that may belong
    // to another socket by then.
    fd_ = -1;
}

// Adds the bytes of one recv to pending_. The timeout starts anew with each call, so it bounds one
// wait and not a whole reply. False stands for a timeout, an error and end of stream alike.
bool rawConnection::fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
}

namespace {

// The status line and header fields of a reply head, without its blank line.
rawReply parseHead(std::string_view head) {
    rawReply reply;
    std::size_t lineEnd = head.find("\r\n");
    reply.statusLine = std::string(head.substr(0, lineEnd));
    // In "HTTP/1.1 200 OK" the code begins at index 9, after eight characters of version and a
    // space, so 12 characters are the least that hold it. A shorter line leaves the status 0.
    if (reply.statusLine.size() >= 12) reply.status = std::stoi(reply.statusLine.substr(9, 3));
    while (lineEnd != std::string_view::npos) {
        std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        // On the last line lineEnd is npos; the length is then far too large, substr cuts it to
        // what is left, and the loop ends.
        std::string_view line = head.substr(start, lineEnd - start);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        // An empty or all-space value gives npos here, and min turns that into removing the whole
        // value, since remove_prefix must not go past the end.
        value.remove_prefix(std::min(value.size(), value.find_first_not_of(' ')));
        reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return reply;
}

// Text that does not start with a number makes stoul throw.
std::size_t contentLength(const rawReply& reply) {
    auto length = reply.header("Content-Length");
    return length ? std::stoul(*length) : 0;
}

}  // namespace

std::optional<rawReply> parseReply(std::string_view bytes, bool headRequest) {
    std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    rawReply reply = parseHead(bytes.substr(0, end));
    if (headRequest) return reply;
    std::string_view rest = bytes.substr(end + 4);
    std::size_t length = contentLength(reply);
    // With Content-Length 10 and 7 bytes after the head this gives nothing, and the caller can try
    // again with more bytes. Bytes beyond the length are ignored.
    if (rest.size() < length) return std::nullopt;
    reply.body = std::string(rest.substr(0, length));
    return reply;
}

std::optional<rawReply> rawConnection::readReply(bool headRequest) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
    rawReply reply = parseHead(std::string_view(pending_).substr(0, end));
    // From here the head is no longer in pending_, so if the body falls short, a later call cannot
    // read this reply again.
    pending_.erase(0, end + 4);
    // A Content-Length here describes a body that is not sent; waiting for it would run into the
    // timeout.
    if (headRequest) return reply;
    std::size_t length = contentLength(reply);
    while (pending_.size() < length)
        if (!fill()) return std::nullopt;
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return reply;
}

std::string rawConnection::readToClose() {
    while (fill()) {
    }
    std::string all = std::move(pending_);
    // A moved-from string has unspecified content, so it is emptied before any further use.
    pending_.clear();
    return all;
}

bool rawConnection::closedByPeer(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // End of stream (0) and an error such as a reset (-1) both count as closed. Data that
        // arrives before that is kept for the next read.
        if (n <= 0) return true;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

std::vector<std::unique_ptr<rawConnection>> sendOnNewConnections(int port, int count,
                                                                 const std::string& request) {
    std::vector<std::unique_ptr<rawConnection>> connections;
    for (int i = 0; i < count; ++i) {
        connections.push_back(std::make_unique<rawConnection>(port));
        if (!connections.back()->send(request)) {
            // Drops the connection whose send failed, so that every one returned has sent the
            // whole request. A failed connect throws instead, which closes the earlier ones.
            connections.pop_back();
            break;
        }
    }
    return connections;
}

// The connection closes on return, so bytes after the first reply are lost.
std::optional<rawReply> exchange(int port, const std::string& request, bool headRequest) {
    rawConnection c(port);
    if (!c.send(request)) return std::nullopt;
    return c.readReply(headRequest);
}

}  // namespace qstats::testing
