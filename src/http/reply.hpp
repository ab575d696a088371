// The reply writer handed to request handlers, and the bytes it becomes on the wire.
#pragma once

#include <functional>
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

class sessionCore;
struct wireOptions;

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

    // Asks the connection to run `job` off the I/O thread, where it may block (waiting for
    // a lock or the upstream), and to send the reply once it has returned. The handler
    // returns at once after calling this; `job` then completes the reply.
    void offload(std::function<void(replyWriter&)> job) { offloaded_ = std::move(job); }

    // Makes the reply `head` with the body `body`, in place of everything set or written
    // before or after. Nothing is copied: `head` must outlive the writer, and `body` stay
    // valid until the reply has been serialised; the writer keeps `owner` (if any), which
    // may be what keeps it.
    void writeFixed(const fixedHead& head, std::string_view body,
                    std::shared_ptr<const void> owner = nullptr);

private:
    // What the handler made of the reply is read by the session, which runs the offloaded
    // job, and by the serialiser; a handler sees only what it writes.
    friend class sessionCore;
    friend void serializeReply(std::string& out, const replyWriter& w, const wireOptions& options);

    bool hasOffload() const { return static_cast<bool>(offloaded_); }
    void runOffload();
    // The status the reply goes out with: the fixed head's, else the one written, 200 when
    // none was.
    int replyStatus() const;

    int status_ = 0;
    bool headerSent_ = false;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    std::function<void(replyWriter&)> offloaded_;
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
