// The reply writer handed to request handlers, and the bytes it becomes on the wire.
#include "httpd/reply.hpp"

#include <charconv>
#include <ostream>  // boost/core string_view needs it declared

#include "base/ascii.hpp"
#include "http/status.hpp"

namespace qstats::httpd {

using http::appendStatus;

namespace {

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

}  // namespace

fixedHead::fixedHead(int status,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> headers)
    : status_(status) {
    appendStatus(text_, status);
    text_.append("\r\n");
    for (const auto& [name, value] : headers) appendHeader(text_, name, value);
}

int replyWriter::replyStatus() const {
    if (fixedHead_) return fixedHead_->status();
    // A handler that wrote nothing still answers 200 with an empty body.
    return status_ == 0 ? 200 : status_;
}

void replyWriter::writeFixed(const fixedHead& head, std::string_view body,
                             std::shared_ptr<const void> owner) {
    fixedHead_ = &head;
    fixedBody_ = body;
    fixedOwner_ = std::move(owner);
    headerSent_ = true;
}

void replyWriter::park(std::unique_ptr<waitingReply> reply) {
    waiting_ = std::move(reply);
}

std::unique_ptr<waitingReply> replyWriter::takeWaiting() {
    return std::move(waiting_);
}

void replyWriter::setHeader(std::string_view name, std::string_view value) {
    if (headerSent_) return;
    removeHeader(name);
    headers_.emplace_back(std::string(name), std::string(value));
}

void replyWriter::removeHeader(std::string_view name) {
    if (headerSent_) return;
    std::erase_if(headers_, [&](const auto& h) { return base::equalsNoCase(h.first, name); });
}

void replyWriter::writeHeader(int status) {
    if (headerSent_) return;
    status_ = status;
    headerSent_ = true;
}

void replyWriter::write(std::string_view bytes) {
    if (!headerSent_) writeHeader(200);
    body_.append(bytes);
}

void replyError(replyWriter& w, int status, std::string_view message) {
    w.removeHeader("Content-Length");
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    std::string body;
    body.reserve(message.size() + 1);
    body.append(message);
    body.push_back('\n');
    w.write(body);
}

namespace {

// From "Date" on, the part that every reply shares; the body only when it is not `fixed`.
void appendFraming(std::string& out, std::string_view body, const wireOptions& options,
                   bool fixed) {
    char number[24];
    appendHeader(out, "Date", options.date);
    auto end = std::to_chars(number, number + sizeof number, body.size()).ptr;
    appendHeader(out, "Content-Length", std::string_view(number, end - number));
    if (!options.keepAlive && options.version >= 11) appendHeader(out, "Connection", "close");
    if (options.keepAlive && options.version < 11) appendHeader(out, "Connection", "keep-alive");
    out.append("\r\n");
    if (!options.headRequest && !fixed) out.append(body);
}

}  // namespace

std::string_view wholeReplies::wire(const fixedHead& head, std::string_view body,
                                    const wireOptions& options) {
    const bool http11 = options.version >= 11;
    entry* slot = nullptr;
    for (entry& e : entries_) {
        if (e.head != &head || e.http11 != http11 || e.keepAlive != options.keepAlive) continue;
        // Views, not memcmp: an empty Date or body may have no storage at all, and memcmp of
        // a null pointer, even for no bytes, is undefined (glibc's vector form then loads
        // from address 0 under an empty mask, which took 60 ns here).
        const char* bytes = e.bytes.data();
        if (std::string_view(bytes + e.dateAt, e.dateSize) == options.date &&
            std::string_view(bytes + e.bodyAt, e.bytes.size() - e.bodyAt) == body)
            return e.bytes;
        slot = &e;  // stale: the second or the body has changed
        break;
    }
    if (!slot) {
        slot = &entries_[nextFree_];
        nextFree_ = (nextFree_ + 1) % kEntries;
    }
    slot->head = &head;
    slot->http11 = http11;
    slot->keepAlive = options.keepAlive;
    slot->bytes.clear();
    slot->bytes.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    slot->bytes.append(head.text());
    slot->dateAt = slot->bytes.size() + std::string_view("Date: ").size();
    slot->dateSize = options.date.size();
    appendFraming(slot->bytes, body, options, false);
    slot->bodyAt = slot->bytes.size() - body.size();
    return slot->bytes;
}

void replyWriter::serialize(wireReply& out, const wireOptions& options) {
    if (fixedHead_ && !options.headRequest && fixedBody_.size() <= wholeReplies::kBodyLimit) {
        // The bytes are the cache's now: the body's owner need not come along.
        out.body = out.recent.wire(*fixedHead_, fixedBody_, options);
        return;
    }
    out.head.append(options.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    if (fixedHead_) {
        out.head.append(fixedHead_->text());
        appendFraming(out.head, fixedBody_, options, true);
        if (options.headRequest) return;
        out.body = fixedBody_;
        out.owner = std::move(fixedOwner_);
        return;
    }
    appendStatus(out.head, replyStatus());
    out.head.append("\r\n");

    for (const auto& [name, value] : headers_) {
        if (base::equalsNoCase(name, "Content-Length") || base::equalsNoCase(name, "Connection") ||
            base::equalsNoCase(name, "Date"))
            continue;  // framing is the connection's business
        appendHeader(out.head, name, value);
    }
    appendFraming(out.head, body_, options, false);
}

}  // namespace qstats::httpd
