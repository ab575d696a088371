// The reply writer handed to request handlers, and the bytes it becomes on the wire.
#include "http/reply.hpp"

#include <strings.h>

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ostream>  // boost/core string_view needs it declared

#include "http/date.hpp"

namespace qstats::http {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    // The sizes are compared first, so strncasecmp stays inside both views, which need not end in
    // a null byte. "content-length" matches "Content-Length".
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

}  // namespace

// Formats what follows the HTTP version, which serializeReply puts in front for each request. No
// blank line ends the text, because appendFraming still adds its own fields; a "Date" or
// "Content-Length" passed here would therefore go out twice.
FixedHead::FixedHead(int status,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> headers)
    : status_(status) {
    char number[24];
    auto end = std::to_chars(number, number + sizeof number, status).ptr;
    text_.append(number, end);
    text_.push_back(' ');
    text_.append(reasonPhrase(status));
    text_.append("\r\n");
    for (const auto& [name, value] : headers) appendHeader(text_, name, value);
}

void ReplyWriter::writeFixed(const FixedHead& head, std::string_view body,
                             std::shared_ptr<const void> owner) {
    fixedHead_ = &head;
    fixedBody_ = body;
    fixedOwner_ = std::move(owner);
    // Makes later header and status calls do nothing. A later write() still appends to body_, but
    // serializeReply does not read it once fixedHead_ is set.
    headerSent_ = true;
}

void ReplyWriter::setHeader(std::string_view name, std::string_view value) {
    if (headerSent_) return;
    removeHeader(name);
    headers_.emplace_back(std::string(name), std::string(value));
}

void ReplyWriter::removeHeader(std::string_view name) {
    if (headerSent_) return;
    std::erase_if(headers_, [&](const auto& h) { return sameName(h.first, name); });
}

void ReplyWriter::writeHeader(int status) {
    if (headerSent_) return;
    status_ = status;
    headerSent_ = true;
}

void ReplyWriter::write(std::string_view bytes) {
    // Fixes the status and headers at the first write; after writeHeader(404) this is skipped and
    // the 404 stays.
    if (!headerSent_) writeHeader(200);
    body_.append(bytes);
}

int ReplyWriter::replyStatus() const {
    // Asked first because writeFixed leaves status_ as it was, possibly 0.
    if (fixedHead_) return fixedHead_->status();
    // A handler that wrote nothing still answers 200 with an empty body.
    return status_ == 0 ? 200 : status_;
}

void ReplyWriter::runOffload() {
    // The job is moved out and the member cleared before the call, so an offloaded_ set while the
    // job runs is not wiped afterwards.
    auto job = std::move(offloaded_);
    offloaded_ = nullptr;
    job(*this);
}

void replyError(ReplyWriter& w, int status, std::string_view message) {
    // The header changes must come before writeHeader, which freezes them. If the header was
    // already sent, the old status and headers stay and only the message is appended.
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

std::string_view reasonPhrase(int status) {
    auto phrase =
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    // Beast's placeholder for a code it does not know becomes an empty phrase, so status 299 goes
    // out as "299 " and the line end.
    return phrase == "<unknown-status>" ? std::string_view() : std::string_view(phrase);
}

namespace {

// From "Date" on, the part that every reply shares.
void appendFraming(std::string& out, std::string_view body, const wireOptions& options) {
    char number[24];
    appendHeader(out, "Date", httpDate());
    auto end = std::to_chars(number, number + sizeof number, body.size()).ptr;
    appendHeader(out, "Content-Length", std::string_view(number, end - number));
    // HTTP/1.1 keeps a connection open by default and HTTP/1.0 closes it, so the field is sent
    // only to depart from that default.
    if (!options.keepAlive && options.version >= 11) appendHeader(out, "Connection", "close");
    if (options.keepAlive && options.version < 11) appendHeader(out, "Connection", "keep-alive");
    out.append("\r\n");
    // A HEAD reply still carries the Content-Length of the body left out here.
    if (!options.headRequest) out.append(body);
}

}  // namespace

void serializeReply(std::string& out, const ReplyWriter& w, const wireOptions& options) {
    if (const FixedHead* head = w.fixedHead()) {
        out.append(options.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
        out.append(head->text());
        return appendFraming(out, w.fixedBody(), options);
    }
    int status = w.replyStatus();
    char number[24];

    out.append(options.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    auto end = std::to_chars(number, number + sizeof number, status).ptr;
    out.append(number, end);
    out.push_back(' ');
    out.append(reasonPhrase(status));
    out.append("\r\n");

    // A handler's "Content-Length: 5" with an 8-byte body goes out as 8, since appendFraming
    // counts the body itself.
    for (const auto& [name, value] : w.headers()) {
        if (sameName(name, "Content-Length") || sameName(name, "Connection") ||
            sameName(name, "Date"))
            continue;  // framing is the connection's business
        appendHeader(out, name, value);
    }
    appendFraming(out, w.body(), options);
}

}  // namespace qstats::http
