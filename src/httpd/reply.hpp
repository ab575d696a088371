// The reply writer handed to request handlers, and the bytes it becomes on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpd/waiting.hpp"

namespace qstats::httpd {

// The status and header fields of a reply that is sent again and again, formatted once
// (as "200 OK\r\nName: value\r\n..."). Immutable once made; any thread may read it.
class fixedHead {
public:
    fixedHead(int status,
              std::initializer_list<std::pair<std::string_view, std::string_view>> headers);
    int status() const { return status_; }
    std::string_view text() const { return text_; }

private:
    int status_;
    std::string text_;
};

class waitingReply;
struct wireOptions;
struct wireReply;

// Collects one reply: a status, a header map and a body written whole. Setting a header
// replaces all its earlier values; headers set after the first body write are not sent.
// The first write() sends status 200 unless writeHeader() sent another before.
// One writer serves one request on one thread at a time; not thread-safe.
class replyWriter {
public:
    void setHeader(std::string_view name, std::string_view value);
    void removeHeader(std::string_view name);
    // Sends the status; later calls are ignored, as is a call after the first write.
    void writeHeader(int status);
    // Appends to the body. Cannot fail: the connection sends the reply once the handler
    // is done, and a failed send ends the connection.
    void write(std::string_view bytes);

    // Parks the request until `reply` is resumed (see waitingReply), which then writes the
    // reply in place of everything written here. The handler returns at once after this.
    void park(std::unique_ptr<waitingReply> reply);

    // Makes the reply `head` with the body `body`, in place of everything set or written
    // before or after. Nothing is copied: `head` must outlive the writer, and `body` stay
    // valid until the reply has been serialised; the writer keeps `owner` (if any), which
    // may be what keeps it.
    void writeFixed(const fixedHead& head, std::string_view body,
                    std::shared_ptr<const void> owner = nullptr);

    // For the session, once the handler is done: the parked reply (null when none), and the
    // status the reply goes out with (the fixed head's, else the one written, 200 when none
    // was).
    std::unique_ptr<waitingReply> takeWaiting();
    int replyStatus() const;

    // Appends the reply to `out` as HTTP/1.x bytes: status line, the handler's headers,
    // "Date", "Content-Length", "Connection" when the framing needs it, then the body (not
    // for HEAD). A fixed reply with a small body becomes out.body whole, from out.recent; a
    // larger fixed body is not copied: it becomes out.body, and its owner goes with it.
    void serialize(wireReply& out, const wireOptions& options);

private:
    int status_ = 0;
    bool headerSent_ = false;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    std::unique_ptr<waitingReply> waiting_;
    const fixedHead* fixedHead_ = nullptr;
    std::string_view fixedBody_;
    std::shared_ptr<const void> fixedOwner_;
};

// The plain-text error reply: drops any Content-Length, sets "Content-Type" to
// "text/plain; charset=utf-8" and "X-Content-Type-Options" to "nosniff", sends `status`
// and writes `message` followed by a line feed.
void replyError(replyWriter& w, int status, std::string_view message);

struct wireOptions {
    unsigned version = 11;  // of the request: 10 or 11
    bool headRequest = false;
    bool keepAlive = true;
    std::string_view date;  // the "Date" value, read once per wake-up of the I/O thread
};

// The whole wire form (status line, header fields, Date, Content-Length, body) of the last
// few fixed replies made with it, kept for the next request that gets the same bytes:
// within one second every /health reply is the same, and so is every /api/stats reply for
// one snapshot. An entry is taken again only when its fixed head, version and keep-alive are
// the request's and its Date text and body bytes equal the ones given, compared byte by
// byte: a new second or a new snapshot makes a new entry, and no lifetime of the body
// matters (a new snapshot's body may lie where the last one's did). Bodies up to kBodyLimit
// only, not for HEAD. Used by one thread; not thread-safe.
class wholeReplies {
public:
    static constexpr std::size_t kBodyLimit = 2048;
    static constexpr std::size_t kEntries = 4;

    // The reply's bytes, kept or made now; valid until the next call.
    std::string_view wire(const fixedHead& head, std::string_view body, const wireOptions& options);

private:
    struct entry {
        const fixedHead* head = nullptr;
        bool http11 = false;
        bool keepAlive = false;
        std::size_t dateAt = 0;
        std::size_t dateSize = 0;
        std::size_t bodyAt = 0;
        std::string bytes;
    };
    std::array<entry, kEntries> entries_;
    std::size_t nextFree_ = 0;  // the entry a reply of another head or form replaces
};

// A reply as the socket takes it: `head` (status line, header fields, and any body that a
// handler wrote), then `body`, a prebuilt body sent where it lies, which `owner` (when set)
// keeps valid, or a whole fixed reply from `recent`. Each I/O thread has one, reused for each
// reply: a reply is sent, or its unsent rest copied, before the next one is made.
struct wireReply {
    std::string head;
    std::string_view body;
    std::shared_ptr<const void> owner;
    wholeReplies recent;  // kept across replies

    std::size_t size() const { return head.size() + body.size(); }
    // Empties the reply; `recent` stays.
    void clear() {
        head.clear();
        body = {};
        owner.reset();
    }
};

}  // namespace qstats::httpd
