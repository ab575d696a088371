// The HTTP/1.x protocol of one connection without its socket: bytes in, reply bytes out.
#include "http/session.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>

#include "http/path.hpp"

namespace qstats::http {

namespace bhttp = boost::beast::http;

namespace {

// True when a line of `header` starts with a blank: an obsolete folded continuation of the
// line before. Beast joins such lines; a proxy in front may read them otherwise (a folded
// "Transfer-Encoding" it takes as empty, say), so the request is refused instead.
bool hasFoldedLine(std::string_view header) {
    for (std::size_t i = header.find('\n'); i != std::string_view::npos && i + 1 < header.size();
         i = header.find('\n', i + 1)) {
        if (header[i + 1] == ' ' || header[i + 1] == '\t') return true;
    }
    return false;
}

}  // namespace

Session::Session(const Router& router, sessionLimits limits) : router_(router), limits_(limits) {}

Session::~Session() = default;

Session::Step Session::next(std::string& out) {
    for (;;) {
        switch (state_) {
            case State::header:
            case State::body:
                return Step::read;
            case State::answer: {
                auto split = parseRequestTarget(request_->parser.target());
                if (!split) {
                    refuse(400);
                    continue;
                }
                Request request{
                    .method = request_->parser.methodString(),
                    .target = request_->parser.target(),
                    .path = split->path,
                    .query = split->query,
                    .hasQuery = split->hasQuery,
                    .version = request_->parser.version(),
                };
                // On the stack: a reply answered at once costs no allocation of its own.
                ReplyWriter w;
                answer_ = router_.serve(w, request);
                if (w.hasOffload()) {
                    pending_ = std::make_unique<ReplyWriter>(std::move(w));
                    state_ = State::offloaded;
                    return Step::offload;
                }
                answer(out, w);
                return Step::write;
            }
            case State::offloaded:
                answer(out, *pending_);
                pending_.reset();
                return Step::write;
            case State::refuse: {
                ReplyWriter w;
                replyError(w, refuseStatus_,
                           refuseStatus_ == 431 ? "431 Request Header Fields Too Large"
                                                : "400 Bad Request");
                serializeReply(
                    out, w, wireOptions{.version = 11, .headRequest = false, .keepAlive = false});
                state_ = State::linger;
                return Step::write;
            }
            case State::close:
                return Step::close;
            case State::linger:
                return Step::linger;
        }
    }
}

void Session::answer(std::string& out, ReplyWriter& w) {
    // A client that asked for 100-continue may never send the body it announced.
    bool done = request_->parser.is_done();
    // An HTTP/1.0 peer that sends "Transfer-Encoding" may frame the body otherwise than the
    // field says; what follows on the connection cannot be trusted.
    bool keepAlive = request_->parser.keep_alive() && !(request_->parser.expects() && !done) &&
                     !(request_->parser.version() < 11 && request_->parser.transferEncoding());
    serializeReply(out, w,
                   wireOptions{.version = request_->parser.version(),
                               .headRequest = request_->parser.method() == bhttp::verb::head,
                               .keepAlive = keepAlive});
    if (trafficObserver* observer = router_.observer())
        observer->answered(answer_, w.replyStatus());
    if (!keepAlive) {
        // Unread input would turn the close into a reset that can destroy the reply.
        state_ = done ? State::close : State::linger;
        return;
    }
    if (done) {
        request_.reset();
        state_ = State::header;
    } else {
        auto left = request_->parser.content_length_remaining();
        // Not worth reading to keep the connection.
        state_ = left && *left > limits_.discard ? State::linger : State::body;
    }
    // Bytes of a pipelined next request (or of this one's body) may be waiting already.
    if (!stash_.empty()) parseStash();
}

void Session::feed(std::string_view bytes) {
    if (!stash_.empty()) {
        stash_.append(bytes);
        return parseStash();
    }
    std::size_t used = consume(bytes);
    if (used < bytes.size() &&
        (state_ == State::header || state_ == State::body || state_ == State::answer))
        stash_.assign(bytes.substr(used));
}

void Session::endOfInput() {
    bool partial = !stash_.empty() || (request_ && request_->parser.got_some());
    std::string().swap(stash_);
    // A request cut short in its header block gets its 400 (as any malformed one); one cut
    // short in its body has been answered already.
    if (state_ == State::header && partial)
        refuse(400);
    else
        state_ = State::close;
}

void Session::runOffload() {
    pending_->runOffload();
}

void Session::parseStash() {
    std::size_t used = consume(stash_);
    bool keep = state_ == State::header || state_ == State::body || state_ == State::answer;
    if (!keep || used == stash_.size()) {
        std::string().swap(stash_);  // frees it: an idle connection keeps no buffer
        return;
    }
    stash_.erase(0, used);
}

std::size_t Session::consume(std::string_view bytes) {
    std::size_t used = 0;
    while (used < bytes.size() && (state_ == State::header || state_ == State::body)) {
        std::string_view rest = bytes.substr(used);
        State before = state_;
        std::size_t n = state_ == State::header ? consumeHeader(rest) : consumeBody(rest);
        if (n == 0 && state_ == before) break;  // needs more bytes
        used += n;
    }
    return used;
}

std::size_t Session::consumeHeader(std::string_view bytes) {
    if (!request_) newRequest();
    boost::beast::error_code ec;
    std::size_t n = request_->parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    // The parser takes a field only once the next line has begun, so a fold is never split
    // between two calls.
    if (hasFoldedLine(bytes.substr(0, n))) {
        refuse(400);
        return 0;
    }
    if (ec == bhttp::error::need_more) return n;
    if (ec == bhttp::error::header_limit) {
        refuse(431);
        return 0;
    }
    if (ec) {
        refuse(400);
        return 0;
    }
    if (request_->parser.is_header_done()) state_ = State::answer;
    return n;
}

std::size_t Session::consumeBody(std::string_view bytes) {
    boost::beast::error_code ec;
    std::size_t n = request_->parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    request_->bodyRead += n;
    if (ec == bhttp::error::need_more) {
        // The rest is an unfinished chunk-size line, chunk extension or trailer section,
        // which the parser takes only whole: it counts as read, so that it cannot grow past
        // the limit while it waits to be kept. Past the limit the peer is still sending:
        // drain before closing.
        if (request_->bodyRead + (bytes.size() - n) > limits_.discard) state_ = State::linger;
        return n;
    }
    if (ec) {
        state_ = State::close;
        return 0;
    }
    if (request_->parser.is_done()) {
        request_.reset();
        state_ = State::header;
    } else if (request_->bodyRead > limits_.discard) {
        state_ = State::linger;
    }
    return n;
}

void Session::refuse(int status) {
    refuseStatus_ = status;
    state_ = State::refuse;
}

void Session::newRequest() {
    request_ = std::make_unique<request>();
    request_->parser.header_limit(static_cast<std::uint32_t>(limits_.header));
}

}  // namespace qstats::http
