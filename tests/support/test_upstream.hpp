// The local TLS test upstream: a scenario-driven HTTPS server on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stats/stats_json.hpp"

#include "support/test_ca.hpp"

namespace qstats::testing {

// Long enough to outlast any test; the server's destructor cuts it short.
inline constexpr std::chrono::milliseconds kForever = std::chrono::hours(1);

// A piece of a reply body, sent after waiting `delay`: `bytes` written `repeat` times in a
// row. The server never holds more than a few repetitions in memory, so a piece can stand
// for a body far larger than the test process should allocate. An empty piece only waits.
struct bodyPiece {
    std::string bytes;
    std::chrono::milliseconds delay{0};
    std::size_t repeat = 1;
};

// How the reply says where its body ends.
enum class bodyFraming {
    contentLength,   // Content-Length: declaredLength, or the pieces' total
    chunked,         // Transfer-Encoding: chunked, one chunk per piece (a long repeated
                     // piece goes as several chunks); the last chunk goes out with the
                     // last piece, in the same write
    closeDelimited,  // no length: the body ends when the connection closes
    byHeaders,       // no framing header of the server's own: the reply's headers say what they
                     // say (two Content-Length fields, say); the connection stays open after it
};

// What happens after the last body piece.
enum class bodyEnding {
    complete,       // the body ends as framed; then keep-alive, or close if !keepAlive
    stall,          // nothing more is sent (no last chunk either) for stallFor, then close
    close,          // a clean close (TLS close_notify, then FIN) where the body should go on
    reset,          // an abrupt close: TCP RST (SO_LINGER 0), no TLS close_notify
    closeWhenIdle,  // the body ends as framed and the connection is not said to close;
                    // stallFor later it closes cleanly all the same, as a server's keep-alive
                    // timeout does (a request that came meanwhile goes unanswered)
};

// One scripted reply. The server writes the status line, the headers given here, the
// framing header (and "Connection: close" when the connection ends after this reply),
// then the body pieces, then the bytes `after`.
struct scriptedReply {
    std::vector<std::string> interim;  // status lines of 1xx replies sent first
    std::string statusLine = "HTTP/1.1 200 OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<bodyPiece> body;
    bodyFraming framing = bodyFraming::contentLength;
    std::optional<std::size_t> declaredLength;  // Content-Length other than the pieces' total
    std::chrono::milliseconds headDelay{0};     // wait before the status line
    bodyEnding ending = bodyEnding::complete;
    std::chrono::milliseconds stallFor = kForever;
    bool keepAlive = true;
    // Bytes of no reply that follow this one on its connection where its body ends as framed
    // (ending complete or closeWhenIdle): each element in a TLS record of its own, written
    // after the reply; with afterInLastRecord the first rides in the reply's last write (the
    // head's when the body is empty, the last chunk's when chunked), so that it shares the
    // record that ends the reply.
    std::vector<std::string> after;
    bool afterInLastRecord = false;
};

// One request as received.
struct recordedRequest {
    std::string method;
    std::string target;
    // In order, names as sent, values without surrounding blanks and tabs.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string head;            // the bytes of the request head, up to the blank line
    std::size_t connection = 0;  // which accepted connection it came on, from 1
    std::size_t number = 0;      // its position among all requests, from 1

    // Every value of the header `name` (compared without regard to case).
    std::vector<std::string> values(std::string_view name) const;
};

// Which certificate the server presents.
enum class certKind {
    trusted,      // for localhost and 127.0.0.1, signed by trustedTestCa()
    untrustedCa,  // for localhost and 127.0.0.1, signed by untrustedTestCa()
    wrongHost,    // for wrong-host.test only, signed by trustedTestCa()
};

struct testUpstreamOptions {
    certKind cert = certKind::trusted;
    unsigned threads = 1;
    std::uint16_t port = 0;       // 0: the kernel picks one
    bool stallHandshake = false;  // accept TCP connections, never answer the TLS handshake
    bool recordRequests = true;   // off for long runs: requests are then only counted
    // When set, presented instead of `cert`'s; read only while the server is made.
    const testCert* certificate = nullptr;
};

// Picks the reply to a request that found the queue empty. Runs on a server thread; with
// several threads, possibly on several at once.
using responderFn = std::function<scriptedReply(const recordedRequest& request)>;

// An HTTPS/1.1 server on 127.0.0.1 for tests, the demo and the benchmarks. It listens from
// construction (throws std::runtime_error if it cannot) and serves on its own threads until
// destroyed; the destructor drops every connection, stalled ones included. Each request gets
// the next queued reply, or the default one when the queue is empty (200 with sampleStats()
// unless set otherwise). Every member may be called from any thread.
class testUpstream {
public:
    explicit testUpstream(testUpstreamOptions options = {});
    ~testUpstream();
    testUpstream(const testUpstream&) = delete;
    testUpstream& operator=(const testUpstream&) = delete;

    int port() const;
    std::string url() const;           // https://127.0.0.1:<port>
    std::string localhostUrl() const;  // https://localhost:<port>
    // The trusted CA's certificate file, for SSL_CERT_FILE.
    static const std::filesystem::path& caFile();

    void enqueue(scriptedReply reply);
    void setDefaultReply(scriptedReply reply);
    void setResponder(responderFn responder);

    std::size_t requestCount() const;
    std::size_t connectionCount() const;  // TCP connections accepted
    std::vector<recordedRequest> requests() const;
    // Waits up to `limit` until at least `count` requests have arrived; false if they did not.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit) const;
    // Waits up to `limit` until the server has closed at least `count` connections.
    bool waitForClosed(std::size_t count, std::chrono::milliseconds limit) const;
    // Waits up to `limit` until the server is done writing at least `count` replies: each
    // written whole, the bytes after it included (on loopback they are then in the client's
    // socket buffer), or cut short (the connection failed, or the reply's ending was not to
    // complete it).
    bool waitForRepliesWritten(std::size_t count, std::chrono::milliseconds limit) const;

private:
    struct serverState;
    std::unique_ptr<serverState> impl_;
};

// Holds an upstream's replies back until it opens, at the latest when it goes (so that no
// server thread waits for it past a test). Any thread.
class replyGate {
public:
    replyGate();
    ~replyGate();
    replyGate(const replyGate&) = delete;
    replyGate& operator=(const replyGate&) = delete;

    void open();
    // For testUpstream::setResponder: gives every request `reply`, once the gate is open.
    // It may outlive the gate.
    responderFn responder(scriptedReply reply) const;

private:
    struct state;
    std::shared_ptr<state> state_;
};

// Believable figures for a reply.
stats::PunishmentStats sampleStats();
// The upstream's JSON body for `stats`: one object with its six keys.
std::string statsBody(const stats::PunishmentStats& stats);
// A 200 reply with a JSON body holding `stats`.
scriptedReply statsReply(const stats::PunishmentStats& stats = sampleStats());
// A reply with the given status line and no body, e.g. a redirect with a Location.
scriptedReply statusReply(std::string statusLine,
                          std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace qstats::testing
