// The HTTP/1.x protocol of one connection without its socket: bytes in, reply bytes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/reply.hpp"
#include "http/request_parser.hpp"
#include "http/router.hpp"
#include "http/traffic_observer.hpp"

namespace qstats::http {

// The largest request header block; a larger one gets 431 and the connection closes.
inline constexpr std::size_t kHeaderLimit = 1 << 20;
// How much of a request body that nobody reads is discarded after the reply to keep the
// connection, counted as sent (chunk-size lines, chunk extensions and trailers included);
// past this the connection closes instead.
inline constexpr std::size_t kDiscardLimit = 256 << 10;

// What a session reads of one request at most: its header block, and the body it discards.
// These also bound what it keeps: a parser takes a header line, a chunk-size line or a
// trailer section only whole, so the session holds the unfinished rest, never more than
// the bound allows.
struct sessionLimits {
    std::size_t header = kHeaderLimit;
    std::size_t discard = kDiscardLimit;
};

// Drives one connection: the caller feeds what it reads, asks next() what to do, and does
// it (read, send, park, close). Requests are answered one at a time and in
// order; the bytes of a pipelined next request wait inside the session until the reply
// before has been sent. Fails only by telling the caller to close: a malformed request is
// answered 400 (so is one whose body length cannot be known, or that folds a header line),
// an oversized header block 431, and either is followed by `linger`; a body past the
// discard limit ends the connection after the reply.
//
// An idle session holds no heap memory: what a read brings is parsed where it lies, and
// only an incomplete remainder is copied, to be freed once it is used up. That remainder
// stays within the larger of the two limits plus the read that brought it.
// One session per connection, used by one thread at a time; not thread-safe.
class sessionCore {
public:
    enum class action {
        read,    // read from the peer, then feed() what came or endOfInput()
        write,   // send the bytes next() appended to `out`, then ask next() again
        park,    // take the parked reply (takeParked), and once it is back, resume() and
                 // ask next() again
        close,   // stop sending and close now
        linger,  // stop sending, drain the peer's input for a short while, then close
    };

    // Tells `observer` (if any, which must outlive the session) of each routed answer.
    explicit sessionCore(const routeTable& router, sessionLimits limits = {},
                         trafficObserver* observer = nullptr);
    sessionCore(const sessionCore&) = delete;
    sessionCore& operator=(const sessionCore&) = delete;
    ~sessionCore();

    // What to do now. For `write`, the reply bytes are appended to `out`, which the caller
    // owns (so that a thread can reuse one buffer for all its connections).
    action next(std::string& out);

    // Bytes the peer sent; call only after next() said `read`. The bytes are not kept
    // beyond this call: what is needed later is copied.
    void feed(std::string_view bytes);
    // The peer closed its side; call only after next() said `read`.
    void endOfInput();

    // The reply the handler parked; call once after next() said `park`. Until resume()
    // gives it back, the session is waiting for it and must not be asked for anything.
    std::unique_ptr<parkedReply> takeParked();
    // Gives the parked reply back, to be written and sent by the next call of next().
    void resume(std::unique_ptr<parkedReply> reply);

    const routeTable& router() const { return router_; }
    trafficObserver* observer() const { return observer_; }
    // The bytes received and kept for later parsing.
    std::size_t stashedForTest() const { return stash_.size(); }

private:
    // One byte, like answer_ beside it: the two share the padding before refuseStatus_.
    enum class phase : std::uint8_t { header, answer, parked, body, refuse, close, linger };

    // Parses from `bytes` as far as the state allows; returns how much was used.
    std::size_t consume(std::string_view bytes);
    std::size_t consumeHeader(std::string_view bytes);
    std::size_t consumeBody(std::string_view bytes);
    void parseStash();
    void refuse(int status);
    void answer(std::string& out, replyWriter& w);
    void newRequest();

    // What one request needs from its first byte to its last. Allocated for the request
    // and freed after it, so that an idle connection does not carry it.
    struct inProgress {
        std::string target;  // the parser's copy of the request target
        requestParser parser{target};
        std::size_t bodyRead = 0;  // bytes of the body taken by the parser, framing included
    };

    const routeTable& router_;
    trafficObserver* observer_;
    sessionLimits limits_;
    phase state_ = phase::header;
    answerId answer_ = kNotFoundAnswer;  // of the request being answered
    int refuseStatus_ = 0;
    std::string stash_;  // received, not yet parsed; empty (and freed) while idle
    std::unique_ptr<inProgress> request_;
    std::unique_ptr<parkedReply> parked_;  // only while a parked reply is handed over
};

}  // namespace qstats::http
