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
class FixedHead {
public:
    FixedHead(int status,
              std::initializer_list<std::pair<std::string_view, std::string_view>> headers);
    int status() const { return status_; }
    std::string_view text() const { return text_; }

private:
    int status_;
    std::string text_;
};

// Collects one reply: a status, a header map and a body written whole. Setting a header
// replaces all its earlier values; headers set after the first body write are not sent.
// The first write() sends status 200 unless writeHeader() sent another before.
// One writer serves one request on one thread at a time; not thread-safe.
class ReplyWriter {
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
    void offload(std::function<void(ReplyWriter&)> job) { offloaded_ = std::move(job); }

    // Makes the reply `head` with the body `body`, in place of everything set or written
    // before or after (status(), headers() and body() do not show it). Nothing is copied:
    // `head` must outlive the writer, and `body` stay valid until the reply has been
    // serialised; the writer keeps `owner` (if any), which may be what keeps it.
    void writeFixed(const FixedHead& head, std::string_view body,
                    std::shared_ptr<const void> owner = nullptr);

    // For the connection.
    int status() const { return status_; }
    // The status the reply goes out with: the fixed head's, else status(), 200 when unset.
    int replyStatus() const;
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    const std::string& body() const { return body_; }
    bool hasOffload() const { return static_cast<bool>(offloaded_); }
    void runOffload();
    const FixedHead* fixedHead() const { return fixedHead_; }
    std::string_view fixedBody() const { return fixedBody_; }

private:
    int status_ = 0;
    bool headerSent_ = false;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    std::function<void(ReplyWriter&)> offloaded_;
    const FixedHead* fixedHead_ = nullptr;
    std::string_view fixedBody_;
    std::shared_ptr<const void> fixedOwner_;
};

// The plain-text error reply: drops any Content-Length, sets "Content-Type" to
// "text/plain; charset=utf-8" and "X-Content-Type-Options" to "nosniff", sends `status`
// and writes `message` followed by a line feed.
void replyError(ReplyWriter& w, int status, std::string_view message);

struct wireOptions {
    unsigned version = 11;  // of the request: 10 or 11
    bool headRequest = false;
    bool keepAlive = true;
};

// Appends the reply as HTTP/1.x bytes: status line, the handler's headers, "Date",
// "Content-Length", "Connection" when the framing needs it, then the body (not for HEAD).
void serializeReply(std::string& out, const ReplyWriter& w, const wireOptions& options);

// The reason phrase that goes with a status code ("OK", "Not Found"); empty if unknown.
std::string_view reasonPhrase(int status);

}  // namespace qstats::http
