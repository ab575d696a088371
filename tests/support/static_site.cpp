// A static web site on 127.0.0.1: the widget's pages for the browser tests and the demo.
#include "support/static_site.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace qstats::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Serves files over HTTP on loopback from one background thread that runs an Asio io_context. The
// constructor opens the listening socket in the caller's thread, then hands over to an accept loop
// that starts a session coroutine for each connection. A session reads a request, has answer()
// build the reply and writes it, until an error or the end of keep-alive. answer() finds the file
// through siteFile() and loads it afresh. With this completion token the awaited calls return
// their error code as a value, so a broken connection ends its session without an exception.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Refusing a leading '.' rules out "." and "..", and '%' is not in the set, so nothing has to be
// decoded. "app-1.min.js" passes; "a%2fb" and the empty segment in "/a//b" do not.
bool plainSegment(std::string_view segment) {
    if (segment.empty() || segment.front() == '.') return false;
    for (char c : segment) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

http::response<http::string_body> answer(const std::filesystem::path& root,
                                         const http::request<http::string_body>& request) {
    http::response<http::string_body> reply;
    reply.version(11);
    // 11 is how Beast writes HTTP/1.1. It is set before keep_alive(), which chooses the Connection
    // field by the version.
    reply.keep_alive(request.keep_alive());
    reply.set(http::field::cache_control, "no-store");
    reply.set("X-Content-Type-Options", "nosniff");
    const bool head = request.method() == http::verb::head;
    if (request.method() != http::verb::get && !head) {
        reply.result(http::status::method_not_allowed);
        reply.set(http::field::allow, "GET, HEAD");
        reply.set(http::field::content_type, "text/plain; charset=utf-8");
        reply.body() = "405 method not allowed\n";
    } else if (auto file = siteFile(root, request.target()); !file) {
        reply.result(http::status::not_found);
        reply.set(http::field::content_type, "text/plain; charset=utf-8");
        reply.body() = "404 page not found\n";
    } else if (auto bytes = readFile(*file); !bytes) {
        // siteFile() found the file, but it could not be opened now; the client gets the same 404
        // as for an unknown path.
        reply.result(http::status::not_found);
        reply.set(http::field::content_type, "text/plain; charset=utf-8");
        reply.body() = "404 page not found\n";
    } else {
        reply.result(http::status::ok);
        reply.set(http::field::content_type, siteContentType(*file));
        reply.body() = std::move(*bytes);
    }
    // Content-Length is taken from the body as it stands, so this has to run after the body is
    // filled and before a HEAD reply is emptied.
    reply.prepare_payload();
    // HEAD gets the length that GET would, and no body.
    if (head) reply.body().clear();
    return reply;
}

}  // namespace

std::optional<std::filesystem::path> siteFile(const std::filesystem::path& root,
                                              std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    if (!path.starts_with('/')) return std::nullopt;
    std::filesystem::path file = root;
    path.remove_prefix(1);
    // For "/a/b/?x=1" the path is now "a/b/": a and b are appended, and the slash at the end adds
    // index.html, giving root/a/b/index.html. "/a" gives just root/a, which the check for a
    // regular file refuses if it is a directory.
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view segment = path.substr(0, slash);
        if (!plainSegment(segment)) return std::nullopt;
        file /= std::string(segment);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (slash != std::string_view::npos && path.empty()) file /= "index.html";
    }
    // The target "/" has no segments, so the loop has left the file equal to the root.
    if (file == root) file /= "index.html";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

std::string_view siteContentType(const std::filesystem::path& file) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
    };
    // Only the last extension counts, and its case matters: "app.min.js" gives ".js", while
    // "A.PNG" falls through to the default.
    const std::string extension = file.extension().string();
    for (auto [ext, type] : kTypes)
        if (extension == ext) return type;
    return "application/octet-stream";
}

// root and port are set before the thread starts and only read afterwards, so they need no lock.
// io is declared before the acceptor built on it, and so is destroyed after it.
struct staticSite::siteState {
    std::filesystem::path root;
    int port = 0;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    asio::awaitable<void> session(tcp::socket socket) {
        // Kept across requests, because a read may already take in the first bytes of the next
        // one.
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            auto [readError, n] = co_await http::async_read(socket, buffer, request, kNoThrow);
            if (readError) co_return;
            auto reply = answer(root, request);
            auto [writeError, m] = co_await http::async_write(socket, reply, kNoThrow);
            if (writeError || !reply.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) continue;
            // Detached, so the loop can accept again while this session waits. All sessions share
            // the one thread that runs io.
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

staticSite::staticSite(std::filesystem::path root, std::uint16_t port)
    : impl_(std::make_unique<siteState>()) {
    siteState& s = *impl_;
    s.root = std::move(root);
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    // Asio's throwing forms put a header's path and a function's signature into what(), which
    // the demo would show to someone whose port is taken; the error_code forms leave the text
    // to us: the address and the failed call, as the service's own listener words it.
    boost::system::error_code ec;
    // The calls below share one ec, so each has to be checked before the next overwrites it.
    auto check = [&](const char* call) {
        if (ec)
            throw std::runtime_error("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + call +
                                     ": " + ec.message());
    };
    s.acceptor.open(endpoint.protocol(), ec);
    check("socket");
    // Has to come before bind to have an effect: it lets a new site take a fixed port while old
    // connections on it linger in TIME_WAIT.
    s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    check("setsockopt SO_REUSEADDR");
    s.acceptor.bind(endpoint, ec);
    check("bind");
    s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    check("listen");
    // With port 0 the kernel chose the number at bind, so it is read back here.
    s.port = s.acceptor.local_endpoint(ec).port();
    check("getsockname");
    // Queued before the thread starts: run() returns at once when it finds no work.
    asio::co_spawn(s.io, s.acceptLoop(), asio::detached);
    s.thread = std::thread([&s] { s.io.run(); });
}

staticSite::~staticSite() {
    // stop() makes run() return without waiting for open sessions. The join has to follow before
    // impl_ goes, as the thread still uses it.
    impl_->io.stop();
    impl_->thread.join();
}

int staticSite::port() const {
    return impl_->port;
}

std::string staticSite::url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

}  // namespace qstats::testing
