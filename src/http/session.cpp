// The HTTP/1.x protocol of one connection without its socket: bytes in, reply bytes out.
#include "http/session.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/path.hpp"
#include "http/status.hpp"

namespace qstats::http {

namespace bhttp = boost::beast::http;

sessionCore::sessionCore(const routeTable& router) : router_(router) {}

sessionCore::~sessionCore() = default;

sessionCore::action sessionCore::next(std::string& out) {
    for (;;) {
        switch (state_) {
            case phase::header:
            case phase::body:
                return action::read;
            case phase::answer: {
                auto split = parseRequestTarget(request_->parser.target());
                if (!split) {
                    refuse(400);
                    continue;
                }
                requestView request{
                    .method = request_->parser.methodString(),
                    .target = request_->parser.target(),
                    .path = split->path,
                    .query = split->query,
                    .hasQuery = split->hasQuery,
                    .version = request_->parser.version(),
                };
                // On the stack: a reply answered at once costs no allocation of its own.
                replyWriter w;
                router_.serve(w, request);
                if (w.hasOffload()) {
                    pending_ = std::make_unique<replyWriter>(std::move(w));
                    state_ = phase::offloaded;
                    return action::offload;
                }
                answer(out, w);
                return action::write;
            }
            case phase::offloaded:
                answer(out, *pending_);
                pending_.reset();
                return action::write;
            case phase::refuse: {
                // Its body is its status ("400 Bad Request").
                std::string message;
                appendStatus(message, refuseStatus_);
                replyWriter w;
                replyError(w, refuseStatus_, message);
                serializeReply(
                    out, w, wireOptions{.version = 11, .headRequest = false, .keepAlive = false});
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

void sessionCore::answer(std::string& out, replyWriter& w) {
    // A client that asked for 100-continue may never send the body it announced.
    bool done = request_->parser.is_done();
    bool keepAlive = request_->parser.keep_alive() && !(request_->parser.expects() && !done);
    serializeReply(out, w,
                   wireOptions{.version = request_->parser.version(),
                               .headRequest = request_->parser.method() == bhttp::verb::head,
                               .keepAlive = keepAlive});
    if (!keepAlive) {
        // Unread input would turn the close into a reset that can destroy the reply.
        state_ = done ? phase::close : phase::linger;
        return;
    }
    if (done) {
        request_.reset();
        state_ = phase::header;
    } else {
        auto left = request_->parser.content_length_remaining();
        // Not worth reading to keep the connection.
        state_ = left && *left > kDiscardLimit ? phase::linger : phase::body;
    }
    // Bytes of a pipelined next request (or of this one's body) may be waiting already.
    if (!stash_.empty()) parseStash();
}

void sessionCore::feed(std::string_view bytes) {
    if (!stash_.empty()) {
        stash_.append(bytes);
        return parseStash();
    }
    std::size_t used = consume(bytes);
    if (used < bytes.size() &&
        (state_ == phase::header || state_ == phase::body || state_ == phase::answer))
        stash_.assign(bytes.substr(used));
}

void sessionCore::endOfInput() {
    bool partial = !stash_.empty() || (request_ && request_->parser.got_some());
    std::string().swap(stash_);
    // A request cut short in its header block gets its 400 (as any malformed one); one cut
    // short in its body has been answered already.
    if (state_ == phase::header && partial)
        refuse(400);
    else
        state_ = phase::close;
}

void sessionCore::runOffload() {
    pending_->runOffload();
}

void sessionCore::parseStash() {
    std::size_t used = consume(stash_);
    bool keep = state_ == phase::header || state_ == phase::body || state_ == phase::answer;
    if (!keep || used == stash_.size()) {
        std::string().swap(stash_);  // frees it: an idle connection keeps no buffer
        return;
    }
    stash_.erase(0, used);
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
    std::size_t n = request_->parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    if (ec == bhttp::error::need_more) return n;
    if (ec == bhttp::error::header_limit) {
        refuse(431);
        return 0;
    }
    if (ec) {
        refuse(400);
        return 0;
    }
    if (request_->parser.is_header_done()) state_ = phase::answer;
    return n;
}

std::size_t sessionCore::consumeBody(std::string_view bytes) {
    boost::beast::error_code ec;
    std::size_t n = request_->parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    if (ec == bhttp::error::need_more) return n;
    if (ec) {
        // Past the discard limit the peer is still sending: drain before closing.
        state_ = ec == bhttp::error::body_limit ? phase::linger : phase::close;
        return 0;
    }
    if (request_->parser.is_done()) {
        request_.reset();
        state_ = phase::header;
    }
    return n;
}

void sessionCore::refuse(int status) {
    refuseStatus_ = status;
    state_ = phase::refuse;
}

void sessionCore::newRequest() {
    request_ = std::make_unique<inProgress>();
    request_->parser.header_limit(kHeaderLimit);
}

}  // namespace qstats::http
