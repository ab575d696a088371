// One client connection: reads requests, routes them, writes the replies in order.
#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <optional>

#include "http/path.hpp"
#include "http/request_parser.hpp"

namespace qstats::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 4 << 20;

// Runs `job` on the blocking pool and resumes the calling coroutine on its own executor.
template <class Job>
asio::awaitable<void> runBlocking(asio::thread_pool::executor_type pool, Job& job) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [pool, &job](auto handler) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool, [&job, handler = std::move(handler), work = std::move(work)]() mutable {
                job();
                auto ex = work.get_executor();
                asio::dispatch(ex, std::move(handler));
            });
        },
        asio::use_awaitable);
}

bool isParseError(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

// Closes after a reply while the peer may still be sending (a refused or unread request).
// Closing a socket with unread input makes the kernel send a reset, which can destroy the
// reply before the peer reads it; so stop sending, drain for a short while, then close.
asio::awaitable<void> lingeringClose(tcp::socket& socket) {
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(socket.get_executor(), kLingerTime);
    timer.async_wait([&socket](beast::error_code ec) {
        beast::error_code ignored;
        if (!ec) socket.cancel(ignored);
    });
    char scratch[4096];
    for (std::size_t drained = 0; drained < kLingerBytes;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), useTuple);
        if (ec) break;
        drained += n;
    }
    timer.cancel();
}

// Answers a request that never reaches the router; the connection closes after it.
asio::awaitable<void> refuse(tcp::socket& socket, int status, std::string_view message) {
    ReplyWriter w;
    replyError(w, status, message);
    std::string out;
    serializeReply(out, w, wireOptions{.version = 11, .headRequest = false, .keepAlive = false});
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), useTuple);
    if (!ec) co_await lingeringClose(socket);
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router,
                                      asio::thread_pool::executor_type blocking) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    // The buffer outlives each request, so the bytes of a pipelined next request stay.
    beast::flat_buffer buffer(kHeaderLimit + 64 * 1024);
    std::string out;
    std::string target;
    std::optional<requestParser> parser;

    for (;;) {
        parser.emplace(target, kDiscardLimit);
        parser->header_limit(kHeaderLimit);

        auto [readError, readBytes] =
            co_await bhttp::async_read_header(socket, buffer, *parser, useTuple);
        if (readError == bhttp::error::end_of_stream) break;
        if (readError == bhttp::error::header_limit || readError == bhttp::error::buffer_overflow) {
            co_await refuse(socket, 431, "431 Request Header Fields Too Large");
            break;
        }
        if (readError && isParseError(readError)) {
            co_await refuse(socket, 400, "400 Bad Request");
            break;
        }
        if (readError) break;

        auto split = parseRequestTarget(parser->target());
        if (!split) {
            co_await refuse(socket, 400, "400 Bad Request");
            break;
        }
        Request request{
            .method = parser->methodString(),
            .target = parser->target(),
            .path = split->path,
            .query = split->query,
            .hasQuery = split->hasQuery,
            .version = parser->version(),
        };

        ReplyWriter w;
        router.serve(w, request);
        if (w.hasOffload()) {
            auto job = [&w] { w.runOffload(); };
            co_await runBlocking(blocking, job);
        }

        // A client that asked for 100-continue may never send the body it announced.
        bool keepAlive = parser->keep_alive() && !(parser->expects() && !parser->is_done());
        out.clear();
        serializeReply(out, w,
                       wireOptions{.version = parser->version(),
                                   .headRequest = parser->method() == bhttp::verb::head,
                                   .keepAlive = keepAlive});
        auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(out), useTuple);
        if (writeError) break;
        if (!keepAlive) {
            if (!parser->is_done()) co_await lingeringClose(socket);
            break;
        }

        if (!parser->is_done()) {
            auto left = parser->content_length_remaining();
            if (left && *left > kDiscardLimit) {
                // Not worth reading to keep the connection.
                co_await lingeringClose(socket);
                break;
            }
            auto [bodyError, bodyBytes] = co_await bhttp::async_read(socket, buffer, *parser, useTuple);
            if (bodyError == bhttp::error::body_limit) co_await lingeringClose(socket);
            if (bodyError) break;
        }
    }
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace qstats::http
