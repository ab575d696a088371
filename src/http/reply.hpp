// The reply writer handed to request handlers, and the bytes it becomes on the wire.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qstats::http {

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

    // For the connection.
    int status() const { return status_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    const std::string& body() const { return body_; }
    bool hasOffload() const { return static_cast<bool>(offloaded_); }
    void runOffload();

private:
    int status_ = 0;
    bool headerSent_ = false;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    std::function<void(ReplyWriter&)> offloaded_;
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
