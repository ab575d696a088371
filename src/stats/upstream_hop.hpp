// One request's reply on the upstream client's handle, read from what libcurl hands over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/status_line.hpp"
#include "stats/chunked_body.hpp"
#include "stats/upstream.hpp"

namespace qstats::stats {

// The reply to one request (a redirect's included), read from the header lines and body
// pieces that libcurl's callbacks hand over, and passed on to the sink: the final head once,
// then its body, and nothing before that head or after the sink said stop. Interim 1xx replies
// are skipped, except 101: never asked for, it ends the reply as a final status that is not
// 200, after which the connection speaks another protocol, so no byte of what follows is a
// body. A redirect with a Location is no answer of the sink's: its body is dropped. A body
// that Transfer-Encoding says is chunked comes as it travelled (libcurl's own decoding is
// off) and is read by a chunkedBody, strictly, whether the sink wants it or not. Not
// thread-safe: one transfer's callbacks use it, on the thread of upstreamClient::get().
class upstreamHop {
public:
    explicit upstreamHop(responseSink& sink) : sink_(sink) {}

    // One header line as libcurl's header callback has it, line end included: a status line,
    // a field, the blank line that ends a block, or a trailer. False when the transfer must
    // end here, and its connection with it: the reply was refused (refusal() says why) or it
    // was a 101.
    bool takeHeaderLine(std::string_view line);
    // A piece of the body as it travelled; its data reaches the sink only while the sink wants
    // the final head's body. False when the body's chunked framing is refused (refusal() says
    // why): the transfer must end here, and its connection with it.
    bool takeBody(std::string_view bytes);

    // The final header has ended (a redirect's included); later lines are trailers.
    bool headDone() const { return headDone_; }
    // onHead was called and wanted the body.
    bool headDelivered() const { return headDelivered_; }
    // The sink has its answer (it said stop, or the head was a 101); what follows is dropped.
    bool stopped() const { return stopped_; }
    // A redirect to follow; its body is not the sink's.
    bool redirect() const { return redirect_; }
    // Bytes came after the end of a chunked body: they answer no request, so the connection
    // they came on must not carry another.
    bool overran() const { return overran_; }
    // Why the reply is refused: a malformed status line, a Content-Length that gives no one
    // length, a Transfer-Encoding other than chunked once, or one beside a Content-Length
    // (all before the sink has seen a head), or chunked framing out of place (once the sink
    // may have had the head).
    const std::optional<std::string>& refusal() const { return refusal_; }

    // Something the hop or the sink threw inside a libcurl callback (out of memory, above
    // all), where nothing may unwind through libcurl's frames: the transfer ends at the next
    // line or piece, and its connection with it. `why` is a text of static storage, so that
    // saying it allocates nothing.
    void abandon(const char* why) noexcept { abandoned_ = why; }
    // What abandon() was told, or nothing.
    const char* abandoned() const { return abandoned_; }

private:
    bool takeStatusLine(std::string_view line);
    bool takeField(std::string_view line);
    bool takeContentLength(std::string_view value);
    bool takeTransferCodings(std::string_view value);
    bool takeHeadEnd();
    void pass(std::string_view data);
    void keepRetryField(std::string_view line);

    // A retry field's value, as the block's fields give it.
    struct keptField {
        std::string value;
        bool tooLong = false;
        void add(std::string_view more);
        std::string taken() { return tooLong ? std::string() : std::move(value); }
    };

    responseSink& sink_;
    bool atStatusLine_ = true;  // the next header line starts a response (final or interim)
    std::optional<http::statusLine> status_;
    bool hasLocation_ = false;
    std::optional<std::string> contentLength_;  // the one value this block's fields give
    keptField retryAfter_;                      // this block's Retry-After and Date
    keptField date_;
    bool chunked_ = false;               // this block's Transfer-Encoding said chunked
    std::optional<chunkedBody> chunks_;  // the final head's chunked body
    bool overran_ = false;
    bool headDone_ = false;
    bool headDelivered_ = false;
    bool stopped_ = false;
    bool redirect_ = false;
    std::optional<std::string> refusal_;
    const char* abandoned_ = nullptr;
};

}  // namespace qstats::stats
