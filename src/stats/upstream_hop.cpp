// One request's reply on the upstream client's handle, read from what libcurl hands over.
#include "stats/upstream_hop.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/quote.hpp"

namespace qstats::stats {

namespace {

constexpr std::string_view kContentLength = "content-length:";
constexpr std::string_view kRetryAfter = "retry-after:";
constexpr std::string_view kDate = "date:";
constexpr std::string_view kTransferEncoding = "transfer-encoding:";
constexpr std::string_view kBlanks = " \t";

// The redirect codes that name a new location; other 3xx replies are answers in their own
// right (304 above all) and go to the sink like any status.
bool isRedirect(int code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The status line as an error text shows it: up to its first line break.
std::string_view firstLine(std::string_view line) {
    return line.substr(0, line.find_first_of("\r\n"));
}

// A field without the line end that libcurl leaves on it; a CR within it stays.
std::string_view withoutLineEnd(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool isDecimal(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Calls `take` with each item of a comma-separated field value ("a, b"), without the blanks
// around it, empty ones included, until it returns false; false then.
template <class Take>
bool eachItem(std::string_view value, Take take) {
    for (std::size_t start = 0; start <= value.size();) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        const std::string_view item = trimmed(value.substr(start, comma - start));
        start = comma + 1;
        if (!take(item)) return false;
    }
    return true;
}

}  // namespace

bool upstreamHop::takeHeaderLine(std::string_view line) {
    if (refusal_ || abandoned_) return false;
    if (headDone_) return true;  // a trailer
    if (atStatusLine_) return takeStatusLine(line);
    if (line == "\r\n" || line == "\n") return takeHeadEnd();
    return takeField(line);
}

bool upstreamHop::takeStatusLine(std::string_view line) {
    atStatusLine_ = false;
    hasLocation_ = false;
    contentLength_.reset();
    retryAfter_ = {};
    date_ = {};
    chunked_ = false;
    status_ = http::parseStatusLine(line);
    // libcurl frames by the first three digits alone, so to it "100x" is an interim reply and
    // the next head's fields frame the body; here a head without a code is final, and its
    // end would leave those fields unread as trailers. A final "200x" both read as one head.
    if (!status_ || (status_->code == 0 && status_->text.starts_with('1'))) {
        refusal_ = "malformed status line " + base::quoted(firstLine(line));
        return false;
    }
    return true;
}

bool upstreamHop::takeField(std::string_view line) {
    if (base::startsWithNoCase(line, "location:")) hasLocation_ = true;
    keepRetryField(line);
    if (base::startsWithNoCase(line, kContentLength) &&
        !takeContentLength(trimmed(withoutLineEnd(line.substr(kContentLength.size())))))
        return false;
    if (base::startsWithNoCase(line, kTransferEncoding) &&
        !takeTransferCodings(trimmed(withoutLineEnd(line.substr(kTransferEncoding.size())))))
        return false;
    // RFC 9112 6.3: a reply framed both ways ends where one reader says and another does not.
    // That section has the coding win and says such a message ought to be handled as an
    // error, as the server side handles a request framed so; libcurl 7.88 takes the coding.
    if (chunked_ && contentLength_) {
        refusal_ = "both Transfer-Encoding and Content-Length";
        return false;
    }
    return true;
}

// RFC 9112 section 6.3: a reply whose Content-Length fields, or the list that one of them
// holds ("5, 7"), give more than one value, or anything but a decimal number, has no end that
// can be trusted; the bytes after it could be taken for the next reply. The same value given
// twice ("7, 7", or two fields of 7) is the one length, which that section allows taking.
// libcurl 7.88 would take the first number of the last field and keep the connection.
bool upstreamHop::takeContentLength(std::string_view value) {
    return eachItem(value, [&](std::string_view item) {
        if (!isDecimal(item)) {
            refusal_ = "invalid Content-Length " + base::quoted(value);
            return false;
        }
        if (contentLength_ && *contentLength_ != item) {
            refusal_ = "conflicting Content-Length values " + base::quoted(*contentLength_) +
                       " and " + base::quoted(item);
            return false;
        }
        contentLength_ = std::string(item);
        return true;
    });
}

// RFC 9112 6.1 and 7: chunked is the one transfer coding a client must know, and a sender
// must not apply it twice; a coding the client does not know leaves the body unreadable.
// libcurl 7.88 decodes "chunked, chunked" once and skips what it does not know ("identity"),
// so another reader would find the body's end elsewhere. Empty items are no coding.
bool upstreamHop::takeTransferCodings(std::string_view value) {
    return eachItem(value, [&](std::string_view item) {
        if (item.empty()) return true;
        if (!base::equalsNoCase(item, "chunked")) {
            refusal_ = "unsupported transfer coding " + base::quoted(item);
            return false;
        }
        if (chunked_) {
            refusal_ = "Transfer-Encoding applies chunked more than once";
            return false;
        }
        chunked_ = true;
        return true;
    });
}

// Retry-After and Date, for the sink of a final head; bounded, since the upstream may send
// either field any number of times.
void upstreamHop::keepRetryField(std::string_view line) {
    if (base::startsWithNoCase(line, kRetryAfter))
        retryAfter_.add(trimmed(withoutLineEnd(line.substr(kRetryAfter.size()))));
    if (base::startsWithNoCase(line, kDate))
        date_.add(trimmed(withoutLineEnd(line.substr(kDate.size()))));
}

void upstreamHop::keptField::add(std::string_view more) {
    if (tooLong) return;
    const std::size_t joined = value.empty() ? more.size() : value.size() + 2 + more.size();
    if (joined > kMaxRetryFieldBytes) {
        tooLong = true;
        value = std::string();
        return;
    }
    if (!value.empty()) value.append(", ");
    value.append(more);
}

// The blank line that ends a header block.
bool upstreamHop::takeHeadEnd() {
    atStatusLine_ = true;
    const int code = status_->code;
    if (code / 100 == 1 && code != 101) return true;  // interim: the real one follows
    headDone_ = true;
    if (chunked_) chunks_.emplace();
    if (isRedirect(code) && hasLocation_) {
        // Its body is read and dropped: libcurl names the target only once the transfer
        // is done, and the connection stays fit for the next hop.
        redirect_ = true;
        return true;
    }
    sink_.onRetryFields(retryFields{retryAfter_.taken(), date_.taken()});
    const bool wantsBody = sink_.onHead(code, status_->text);
    if (code == 101) {
        // libcurl ends the header at a 101 that it did not ask for and hands over what
        // follows as body. Whatever the sink says, there is none, and the connection that
        // switched goes with the transfer.
        stopped_ = true;
        return false;
    }
    stopped_ = !wantsBody;
    headDelivered_ = wantsBody;
    return true;
}

bool upstreamHop::takeBody(std::string_view bytes) {
    if (refusal_ || abandoned_) return false;
    if (!chunks_) {
        pass(bytes);
        return true;
    }
    while (!bytes.empty() && !chunks_->ended()) {
        const std::string_view data = chunks_->take(bytes);
        if (chunks_->failure()) {
            refusal_ = *chunks_->failure();
            return false;
        }
        pass(data);
    }
    // libcurl hands over the whole read in which the body ended.
    if (!bytes.empty()) overran_ = true;
    return true;
}

void upstreamHop::pass(std::string_view data) {
    if (data.empty() || redirect_ || stopped_ || !headDelivered_) return;
    if (!sink_.onBody(data)) stopped_ = true;
}

}  // namespace qstats::stats
