// The HTTP/1.x protocol of one connection without its socket: bytes in, reply bytes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "http/request_parser.hpp"
#include "httpd/reply.hpp"
#include "httpd/router.hpp"
#include "httpd/traffic_observer.hpp"

namespace qstats::httpd {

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

// What one request needs from its first byte to its last: the parser and its copy of the
// target. Made for the request and given up after it, so that an idle connection does not
// carry it (its 184 bytes would more than double an idle connection's 136).
struct requestState {
    std::string target;  // the parser's copy of the request target; its capacity is kept
    std::optional<http::requestParser> parser;
    std::size_t bodyRead = 0;  // bytes of the body taken by the parser, framing included
};

// The request states that one I/O thread's sessions have given up, for the next request to
// take instead of allocating one: a busy connection otherwise pays a malloc and a free per
// request. Keeps at most kSpare. Used by one thread; not thread-safe.
class requestPool {
public:
    static constexpr std::size_t kSpare = 64;

    // Room for kSpare from the start, so that giving one back never allocates: a session gives
    // its state back when its connection goes, memory running out included.
    requestPool() { spare_.reserve(kSpare); }

    // A state with a parser made afresh (Beast's parser cannot be reset), its target empty.
    std::unique_ptr<requestState> take();
    void give(std::unique_ptr<requestState> state) noexcept;
    std::size_t spareForTest() const { return spare_.size(); }

private:
    std::vector<std::unique_ptr<requestState>> spare_;
};

// What the sessions of one listening socket's connections have in common, held once for all
// of them (by their thread's buffers): the routes, the limits, the observer of the traffic (if
// any, told of each routed answer) and the pool that request states come from (if any; else
// they are allocated). It and what it names must outlive the sessions, whose last act gives
// the request state back. Eight bytes of each session instead of forty: an idle connection
// holds its session.
struct sessionShared {
    threadRouter& router;
    sessionLimits limits{};
    trafficObserver* observer = nullptr;
    requestPool* pool = nullptr;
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
        park,    // start the parked reply's wait (parked()), and once it has been resumed ask
                 // next() again
        close,   // stop sending and close now
        linger,  // stop sending, drain the peer's input for a short while, then close
    };

    // `shared` must outlive the session.
    explicit sessionCore(const sessionShared& shared) : shared_(shared) {}
    sessionCore(const sessionCore&) = delete;
    sessionCore& operator=(const sessionCore&) = delete;
    ~sessionCore();

    // What to do now. For `write`, the reply is appended to `out`, which the caller owns (so
    // that a thread can reuse one buffer for all its connections), stamped with `date`.
    action next(wireReply& out, std::string_view date);

    // Bytes the peer sent; call only after next() said `read`. The bytes are not kept
    // beyond this call: what is needed later is copied.
    void feed(std::string_view bytes);
    // The peer closed its side; call only after next() said `read`.
    void endOfInput();

    // The reply the handler parked, after next() said `park` and until the next call of
    // next(), which writes it: the caller starts its wait, and asks next() only once it has
    // been resumed. Null at any other time.
    waitingReply* parked() const { return state_ == phase::parked ? parked_.get() : nullptr; }

    trafficObserver* observer() const { return shared_.observer; }
    // The bytes received and kept for later parsing.
    std::size_t stashedForTest() const { return stash_ ? stash_->size() : 0; }

private:
    // One byte, like answer_ beside it: the two share the padding before refuseStatus_.
    enum class phase : std::uint8_t { header, answer, parked, body, refuse, close, linger };

    // Parses from `bytes` as far as the state allows; returns how much was used.
    std::size_t consume(std::string_view bytes);
    std::size_t consumeHeader(std::string_view bytes);
    std::size_t consumeBody(std::string_view bytes);
    void parseStash();
    void refuse(int status);
    void answer(wireReply& out, std::string_view date, replyWriter& w);
    void newRequest();
    void endRequest();  // gives the request's state back

    const sessionShared& shared_;
    phase state_ = phase::header;
    answerId answer_ = kNotFoundAnswer;  // of the request being answered
    int refuseStatus_ = 0;
    // Received, not yet parsed; null while there is none (and so while idle), never empty. A
    // pointer rather than the string itself: 24 bytes less for each idle connection, one
    // allocation more for the rare request cut between two reads.
    std::unique_ptr<std::string> stash_;
    std::unique_ptr<requestState> request_;
    std::unique_ptr<waitingReply> parked_;  // only while a reply waits
};

}  // namespace qstats::httpd
