// A raw HTTP/1.x client for tests: sends exact bytes, reads replies byte for byte.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qstats::testing {

struct rawReply {
    std::string statusLine;  // without CR LF
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order
    std::string body;
    // The value of the first header of that name (case-insensitive), if any.
    std::optional<std::string> header(const std::string& name) const;
};

// One whole reply at the start of `bytes`: the head, and a body of Content-Length bytes (none
// for a reply to HEAD: pass `headRequest`). Nothing while the bytes hold less than that.
std::optional<rawReply> parseReply(std::string_view bytes, bool headRequest = false);

// A blocking TCP socket connected to 127.0.0.1:port, with a receive buffer of
// `receiveBuffer` bytes when that is not 0; -1 when it cannot be had.
int tryConnectLoopback(int port, int receiveBuffer = 0);
// The same, but throws std::runtime_error when it cannot.
int connectLoopback(int port, int receiveBuffer = 0);
// A TCP socket listening on 127.0.0.1 at a port the kernel picks (close-on-exec, blocking),
// with `backlog`; its port goes to `port`. Throws std::runtime_error when it cannot be had.
int listenLoopback(int backlog, int& port);

// One TCP connection to 127.0.0.1:port, with a receive buffer of `receiveBuffer` bytes when
// that is not 0. Every read and every send is bounded by `timeout`.
class rawConnection {
public:
    explicit rawConnection(int port, std::chrono::milliseconds timeout = std::chrono::seconds(15),
                           int receiveBuffer = 0);
    ~rawConnection();
    rawConnection(const rawConnection&) = delete;
    rawConnection& operator=(const rawConnection&) = delete;

    bool send(const std::string& bytes);
    // Ends this side's sending (a half-close): the peer reads end of stream after what was sent.
    void shutdownSend();
    // Resets the connection (SO_LINGER 0, then close): the peer sees a TCP RST, not an end of
    // stream. Nothing can be sent or read after it.
    void reset();
    // Reads one reply. A reply to HEAD has no body whatever its Content-Length: pass
    // `headRequest`. Nothing when the connection closed or timed out first.
    std::optional<rawReply> readReply(bool headRequest = false);
    // Reads until the peer closes (or the timeout); everything that arrived.
    std::string readToClose();
    // True when the peer has closed its side (reads return end of stream) within `limit`.
    bool closedByPeer(std::chrono::milliseconds limit);

private:
    bool fill();
    int fd_ = -1;
    std::string pending_;
    std::chrono::milliseconds timeout_;
};

// Opens `count` connections and sends `request` on each, reading nothing; the connections,
// fewer when a send failed (the caller checks how many).
std::vector<std::unique_ptr<rawConnection>> sendOnNewConnections(int port, int count,
                                                                 const std::string& request);

// Sends `request` on a new connection and reads one reply.
std::optional<rawReply> exchange(int port, const std::string& request, bool headRequest = false);

}  // namespace qstats::testing
