// The reply writer handed to request handlers, and the bytes it becomes on the wire.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qstats::http {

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

class connection;
class parkingLot;
class replyWriter;
class sessionCore;
struct wireOptions;

// A reply that waits for something that happens elsewhere (a refresh of the statistics, on
// another thread). A handler makes one, hands it to replyWriter::park and returns. The
// connection then parks on its own I/O thread: it reads and sends nothing meanwhile, and
// holds only this reply and what it kept of the request. It calls wait(), on that thread;
// whatever the reply waits for calls resume() once, from any thread; back on its I/O
// thread the connection has writeReply() write the reply, and sends it. Replies that come
// back to one I/O thread before it gets to them are taken up together, with one wake-up.
// Meanwhile the socket stays in its thread's readiness set, and the reply hears, on that
// thread, of a client that resets (withdraw) or ends its sending side (inputEnded).
class parkedReply {
public:
    parkedReply() = default;
    parkedReply(const parkedReply&) = delete;
    parkedReply& operator=(const parkedReply&) = delete;
    virtual ~parkedReply();

protected:
    // Hands the reply back to its connection's I/O thread. Call exactly once, after wait()
    // has begun (within it too), from any thread; it must be the last thing the caller
    // does with the reply, which belongs to its connection again from then on.
    void resume();

private:
    friend class connection;
    friend class parkingLot;
    friend class sessionCore;

    // Called once, on the connection's I/O thread, once the connection has parked: from
    // here until resume(), the reply and its connection belong to what it waits for.
    // Must not throw.
    virtual void wait() = 0;
    // Writes the reply; called once, on the connection's I/O thread, after resume().
    virtual void writeReply(replyWriter& w) = 0;
    // Called on the connection's I/O thread while the connection is parked (from the end of
    // wait() until the reply is back on that thread), when the client's connection has been
    // reset or has failed: true when the reply was taken back from what it waits for, which
    // then never resumes it; the connection ends, the reply with it. False when that is too
    // late (resume() has been called, or will be): the reply comes back as usual, and the
    // connection ends when it sends it. Must not throw. The default cannot take it back.
    virtual bool withdraw() { return false; }
    // Called likewise, once, when the client has ended its sending side (an end of stream,
    // which a half-close and a close both send): the client may still read, so the reply
    // still comes back, but it should cost what it waits for no more than it must. Must not
    // throw. The default does nothing.
    virtual void inputEnded() {}

    struct connectionDeleter {
        void operator()(connection* c) const;
    };
    parkingLot* lot_ = nullptr;
    std::unique_ptr<connection, connectionDeleter> connection_;  // while parked
    parkedReply* next_ = nullptr;                                // among those handed back
};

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

    // Parks the request until `reply` is resumed (see parkedReply), which then writes the
    // reply in place of everything written here. The handler returns at once after this.
    void park(std::unique_ptr<parkedReply> reply) { parked_ = std::move(reply); }

    // Makes the reply `head` with the body `body`, in place of everything set or written
    // before or after. Nothing is copied: `head` must outlive the writer, and `body` stay
    // valid until the reply has been serialised; the writer keeps `owner` (if any), which
    // may be what keeps it.
    void writeFixed(const fixedHead& head, std::string_view body,
                    std::shared_ptr<const void> owner = nullptr);

private:
    // What the handler made of the reply is read by the session, which takes a parked
    // reply, and by the serialiser; a handler sees only what it writes.
    friend class sessionCore;
    friend void serializeReply(std::string& out, const replyWriter& w, const wireOptions& options);

    // The status the reply goes out with: the fixed head's, else the one written, 200 when
    // none was.
    int replyStatus() const;

    int status_ = 0;
    bool headerSent_ = false;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    std::unique_ptr<parkedReply> parked_;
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
};

// Appends the reply as HTTP/1.x bytes: status line, the handler's headers, "Date",
// "Content-Length", "Connection" when the framing needs it, then the body (not for HEAD).
void serializeReply(std::string& out, const replyWriter& w, const wireOptions& options);

}  // namespace qstats::http
