// The HTTP/1.x protocol of one connection without its socket: bytes in, reply bytes out.
#include "httpd/session.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cassert>
#include <cstdint>

#include "http/path.hpp"
#include "http/status.hpp"

namespace qstats::httpd {

using http::appendStatus;
using http::parseRequestTarget;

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

std::unique_ptr<requestState> requestPool::take() {
    std::unique_ptr<requestState> state;
    if (spare_.empty()) {
        state = std::make_unique<requestState>();
    } else {
        state = std::move(spare_.back());
        spare_.pop_back();
    }
    state->parser.emplace(state->target);
    state->bodyRead = 0;
    return state;
}

void requestPool::give(std::unique_ptr<requestState> state) noexcept {
    if (spare_.size() >= kSpare) return;
    state->parser.reset();
    // A long target's buffer is not worth keeping for the next request.
    if (state->target.capacity() > 1024) std::string().swap(state->target);
    spare_.push_back(std::move(state));
}

sessionCore::~sessionCore() {
    endRequest();
}

sessionCore::action sessionCore::next(wireReply& out, std::string_view date) {
    for (;;) {
        switch (state_) {
            case phase::header:
            case phase::body:
                return action::read;
            case phase::answer: {
                auto split = parseRequestTarget(request_->parser->target());
                if (!split) {
                    refuse(400);
                    continue;
                }
                requestView request{
                    .method = request_->parser->methodString(),
                    .target = request_->parser->target(),
                    .path = split->path,
                    .query = split->query,
                    .hasQuery = split->hasQuery,
                    .version = request_->parser->version(),
                };
                // On the stack: a reply answered at once costs no allocation of its own.
                replyWriter w;
                answer_ = shared_.router.serve(w, request);
                if ((parked_ = w.takeWaiting())) {
                    state_ = phase::parked;
                    return action::park;
                }
                answer(out, date, w);
                return action::write;
            }
            case phase::parked: {
                replyWriter w;
                parked_->writeReply(w);
                parked_.reset();
                answer(out, date, w);
                return action::write;
            }
            case phase::refuse: {
                // Its body is its status ("400 Bad Request").
                std::string message;
                appendStatus(message, refuseStatus_);
                replyWriter w;
                replyError(w, refuseStatus_, message);
                w.serialize(
                    out,
                    wireOptions{
                        .version = 11, .headRequest = false, .keepAlive = false, .date = date});
                state_ = phase::linger;
                return action::write;
            }
            case phase::close:
                return action::close;
            case phase::linger:
                return action::linger;
        }
    }
}

void sessionCore::answer(wireReply& out, std::string_view date, replyWriter& w) {
    // A client that asked for 100-continue may never send the body it announced.
    bool done = request_->parser->is_done();
    // An HTTP/1.0 peer that sends "Transfer-Encoding" may frame the body otherwise than the
    // field says; what follows on the connection cannot be trusted.
    bool keepAlive = request_->parser->keep_alive() && !(request_->parser->expects() && !done) &&
                     !(request_->parser->version() < 11 && request_->parser->transferEncoding());
    w.serialize(out, wireOptions{.version = request_->parser->version(),
                                 .headRequest = request_->parser->method() == bhttp::verb::head,
                                 .keepAlive = keepAlive,
                                 .date = date});
    if (shared_.observer) shared_.observer->answered(answer_, w.replyStatus());
    if (!keepAlive) {
        // Unread input would turn the close into a reset that can destroy the reply.
        state_ = done ? phase::close : phase::linger;
        return;
    }
    if (done) {
        endRequest();
        state_ = phase::header;
    } else {
        auto left = request_->parser->content_length_remaining();
        // Not worth reading to keep the connection.
        state_ = left && *left > shared_.limits.discard ? phase::linger : phase::body;
    }
    // Bytes of a pipelined next request (or of this one's body) may be waiting already.
    if (stash_) parseStash();
}

void sessionCore::feed(std::string_view bytes) {
    if (stash_) {
        stash_->append(bytes);
        return parseStash();
    }
    std::size_t used = consume(bytes);
    if (used < bytes.size() &&
        (state_ == phase::header || state_ == phase::body || state_ == phase::answer))
        stash_ = std::make_unique<std::string>(bytes.substr(used));
}

void sessionCore::endOfInput() {
    bool partial = stash_ || (request_ && request_->parser->got_some());
    stash_.reset();
    // A request cut short in its header block gets its 400 (as any malformed one); one cut
    // short in its body has been answered already.
    if (state_ == phase::header && partial)
        refuse(400);
    else
        state_ = phase::close;
}

void sessionCore::parseStash() {
    std::size_t used = consume(*stash_);
    bool keep = state_ == phase::header || state_ == phase::body || state_ == phase::answer;
    if (!keep || used == stash_->size()) {
        stash_.reset();  // an idle connection keeps no buffer
        return;
    }
    stash_->erase(0, used);
}

std::size_t sessionCore::consume(std::string_view bytes) {
    std::size_t used = 0;
    while (used < bytes.size() && (state_ == phase::header || state_ == phase::body)) {
        std::string_view rest = bytes.substr(used);
        phase before = state_;
        std::size_t n = state_ == phase::header ? consumeHeader(rest) : consumeBody(rest);
        if (n == 0 && state_ == before) break;  // needs more bytes
        used += n;
    }
    return used;
}

std::size_t sessionCore::consumeHeader(std::string_view bytes) {
    if (!request_) newRequest();
    boost::beast::error_code ec;
    std::size_t n =
        request_->parser->put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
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
    if (request_->parser->is_header_done()) state_ = phase::answer;
    return n;
}

std::size_t sessionCore::consumeBody(std::string_view bytes) {
    boost::beast::error_code ec;
    std::size_t n =
        request_->parser->put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    request_->bodyRead += n;
    if (ec == bhttp::error::need_more) {
        // The rest is an unfinished chunk-size line, chunk extension or trailer section,
        // which the parser takes only whole: it counts as read, so that it cannot grow past
        // the limit while it waits to be kept. Past the limit the peer is still sending:
        // drain before closing.
        if (request_->bodyRead + (bytes.size() - n) > shared_.limits.discard)
            state_ = phase::linger;
        return n;
    }
    if (ec) {
        state_ = phase::close;
        return 0;
    }
    if (request_->parser->is_done()) {
        endRequest();
        state_ = phase::header;
    } else if (request_->bodyRead > shared_.limits.discard) {
        state_ = phase::linger;
    }
    return n;
}

void sessionCore::refuse(int status) {
    refuseStatus_ = status;
    state_ = phase::refuse;
}

void sessionCore::newRequest() {
    if (shared_.pool) {
        request_ = shared_.pool->take();
    } else {
        request_ = std::make_unique<requestState>();
        request_->parser.emplace(request_->target);
    }
    request_->parser->header_limit(static_cast<std::uint32_t>(shared_.limits.header));
}

void sessionCore::endRequest() {
    if (shared_.pool && request_) shared_.pool->give(std::move(request_));
    request_.reset();
}

}  // namespace qstats::httpd
