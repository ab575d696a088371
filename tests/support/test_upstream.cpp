// The local TLS test upstream: a scenario-driven HTTPS server on 127.0.0.1.
#include "support/test_upstream.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/ascii.hpp"

#include "support/test_ca.hpp"

namespace qstats::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using tlsStream = ssl::stream<tcp::socket>;
using namespace std::chrono_literals;

namespace {

// Runs an HTTPS server on threads of its own and answers from a script. The constructor listens
// and starts acceptLoop(), which gives each connection a session() coroutine on its own strand. A
// session reads a request head, gets a reply from answer() and writes it with sendReply(),
// repeating while the connection stays open. Queued replies are used before the responder is
// asked. The mutex `mu` guards the queue, responder, records and counters, and `changed` wakes the
// waiting test methods. A replyGate can hold replies back until the test opens it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Caps the session's read buffer: if no blank line turns up within this many bytes, the read fails
// and the connection ends.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
// How long a clean close waits for the peer's close_notify before dropping the socket.
constexpr auto kCloseNotifyWait = 200ms;
// How much of a repeated body piece goes out in one write.
constexpr std::size_t kRepeatBlock = 64 * 1024;

// Strips spaces and tabs at both ends; a string of nothing else gives an empty one.
std::string trimmed(std::string_view s) {
    std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return "";
    return std::string(s.substr(first, s.find_last_not_of(" \t") - first + 1));
}

// Splits a request head ("GET / HTTP/1.1\r\nName: value\r\n...\r\n\r\n").
recordedRequest parseRequestHead(std::string head) {
    recordedRequest r;
    std::size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = std::string_view(head).substr(0, lineEnd);
    std::size_t sp1 = requestLine.find(' ');
    // Without a first space the search starts at npos and finds nothing, so the whole line becomes
    // the method and the target stays empty.
    std::size_t sp2 = requestLine.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
    r.method = std::string(requestLine.substr(0, sp1));
    if (sp1 != std::string_view::npos)
        r.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    // Each pass begins after the previous line's CRLF. The blank line that ends the head is
    // skipped as empty, and then lineEnd + 2 equals the head's size, which stops the loop.
    while (lineEnd != std::string::npos && lineEnd + 2 < head.size()) {
        std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string_view line = std::string_view(head).substr(start, lineEnd - start);
        std::size_t colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos) continue;
        r.headers.emplace_back(std::string(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    // The string moves last because the views above point into it.
    r.head = std::move(head);
    return r;
}

// Chunk sizes are written in hex without a prefix: 65536 becomes "10000".
std::string hex(std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
}

std::string replyHead(const scriptedReply& reply, bool closing) {
    std::string head;
    // Each interim line is a complete response head of its own, so it gets its own blank line
    // before the final status.
    for (const auto& line : reply.interim) head += line + "\r\n\r\n";
    head += reply.statusLine + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.framing == bodyFraming::contentLength) {
        // Repetitions count in full: a piece of 3 bytes repeated 1000 times adds 3000. A
        // declaredLength replaces the sum, which lets a reply promise more or less than it sends.
        std::size_t total = 0;
        for (const auto& piece : reply.body) total += piece.bytes.size() * piece.repeat;
        head += "Content-Length: " + std::to_string(reply.declaredLength.value_or(total)) + "\r\n";
    } else if (reply.framing == bodyFraming::chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    }
    if (closing) head += "Connection: close\r\n";
    return head + "\r\n";
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
    if (d <= 0ms) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(kNoThrow);
}

// The view is not copied, so its bytes must stay alive until the write completes. False means the
// connection is no longer usable for this reply.
asio::awaitable<bool> writeAll(tlsStream& stream, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kNoThrow);
    co_return !ec;
}

// Sends close_notify and gives the peer a moment to answer it; a peer that keeps quiet
// would otherwise hold the shutdown forever.
asio::awaitable<void> closeCleanly(tlsStream& stream) {
    // The timer uses the coroutine's executor, the connection's strand, so its handler does not
    // run at the same time as the shutdown.
    asio::steady_timer watchdog(co_await asio::this_coro::executor, kCloseNotifyWait);
    watchdog.async_wait([&stream](boost::system::error_code ec) {
        // A cancelled wait arrives with an error and leaves the socket alone. On expiry, closing
        // the socket makes the pending shutdown finish.
        if (!ec) stream.lowest_layer().close(ec);
    });
    co_await stream.async_shutdown(kNoThrow);
    watchdog.cancel();
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
}

void resetConnection(tlsStream& stream) {
    boost::system::error_code ignored;
    // Lingering for zero seconds turns the close into a TCP reset that discards unsent data; no
    // close_notify is sent either.
    stream.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    stream.lowest_layer().close(ignored);
}

// Calls its function once: when told to, or else when it goes.
struct callOnce {
    std::function<void()> call;
    // The function is taken out before it runs, so the destructor finds nothing left to call. It
    // must not be invoked a second time.
    void operator()() { std::exchange(call, nullptr)(); }
    ~callOnce() {
        if (call) call();
    }
};

// Writes `reply`, calling `done` once the reply is out whole, the bytes after it included
// (before any wait for a close), or once it never will be; true when the connection stays
// open for another request.
asio::awaitable<bool> sendReply(tlsStream& stream, const scriptedReply& reply,
                                std::function<void()> done) {
    // Early returns below, such as a failed write, still report the reply through this object's
    // destructor.
    callOnce written{std::move(done)};
    // True when the body is finished as its framing demands; stall, close and reset break off
    // without the final chunk or stray bytes.
    const bool framedEnd =
        reply.ending == bodyEnding::complete || reply.ending == bodyEnding::closeWhenIdle;
    // Decides whether the head announces "Connection: close". An otherwise persistent
    // closeWhenIdle reply leaves this false, so the peer is not told of the close that follows.
    const bool closing =
        !reply.keepAlive || reply.framing == bodyFraming::closeDelimited || !framedEnd;
    const bool chunked = reply.framing == bodyFraming::chunked;
    // True as well for a body with no pieces, and for one whose pieces only wait.
    const bool emptyBody =
        std::ranges::all_of(reply.body, [](const bodyPiece& piece) { return piece.bytes.empty(); });
    // The stray bytes, if any, that go with the reply's last write rather than after it.
    std::string withLast;
    std::size_t afterSent = 0;
    if (framedEnd && reply.afterInLastRecord && !reply.after.empty()) {
        withLast = reply.after.front();
        afterSent = 1;
    }
    // The last chunk rides with the last piece's last block, as servers that write a whole
    // reply at once send it; an empty body sends it alone.
    bool lastChunkSent = false;
    co_await sleepFor(reply.headDelay);
    std::string head = replyHead(reply, closing);
    // With no body and no chunk framing the head is the last write, so the stray bytes join it
    // here.
    if (emptyBody && !chunked) head += std::exchange(withLast, {});
    if (!co_await writeAll(stream, head)) co_return false;
    for (std::size_t p = 0; p < reply.body.size(); ++p) {
        const bodyPiece& piece = reply.body[p];
        co_await sleepFor(piece.delay);
        if (piece.bytes.empty()) continue;
        // Up to kRepeatBlock bytes of whole repetitions at a time.
        const std::size_t perBlock = std::max<std::size_t>(1, kRepeatBlock / piece.bytes.size());
        std::string block;
        for (std::size_t left = piece.repeat; left > 0;) {
            const std::size_t now = std::min(left, perBlock);
            // The block is rebuilt only when its size changes. For 50000 repetitions of 3 bytes
            // the writes hold 21845, 21845 and 6310 repetitions, so the second reuses the first's
            // block.
            if (block.size() != now * piece.bytes.size()) {
                block.clear();
                for (std::size_t i = 0; i < now; ++i) block += piece.bytes;
            }
            left -= now;
            // Stays false throughout when the final piece has no bytes, since that piece never
            // reaches this loop; the switch below then sends what is still owed.
            const bool lastWrite = framedEnd && left == 0 && p + 1 == reply.body.size();
            std::string_view bytes = block;
            std::string framed;
            if (chunked) {
                // A chunk is its size in hex, CRLF, the data and CRLF: "abc" becomes
                // "3\r\nabc\r\n".
                framed = hex(block.size()) + "\r\n" + block + "\r\n";
                if (lastWrite) {
                    framed += "0\r\n\r\n";
                    lastChunkSent = true;
                }
            }
            if (lastWrite && !withLast.empty()) {
                // Unchunked data has not been copied yet, so the block goes in before the stray
                // bytes are appended.
                if (!chunked) framed = block;
                framed += std::exchange(withLast, {});
            }
            // A plain block is sent straight from `block`, without a copy.
            if (!framed.empty()) bytes = framed;
            if (!co_await writeAll(stream, bytes)) co_return false;
        }
    }
    switch (reply.ending) {
        case bodyEnding::complete:
        case bodyEnding::closeWhenIdle:
            // Reached when no data write carried the last chunk: an empty body, or a final piece
            // that only waits.
            if (chunked && !lastChunkSent) {
                const std::string lastChunk = "0\r\n\r\n" + std::exchange(withLast, {});
                if (!co_await writeAll(stream, lastChunk)) co_return false;
            }
            // A last piece that only waits leaves the first stray bytes a record of their own.
            if (!withLast.empty() && !co_await writeAll(stream, withLast)) co_return false;
            // Starts at 1 when the first stray entry was assigned to the last write, so it is not
            // sent twice.
            for (std::size_t i = afterSent; i < reply.after.size(); ++i) {
                if (!co_await writeAll(stream, reply.after[i])) co_return false;
            }
            // Reported before any wait or close, so a test can see the reply as written while the
            // connection is still open.
            written();
            if (reply.ending == bodyEnding::closeWhenIdle) {
                co_await sleepFor(reply.stallFor);
                co_await closeCleanly(stream);
                co_return false;
            }
            if (closing) co_await closeCleanly(stream);
            co_return !closing;
        case bodyEnding::stall:
            // The socket stays open and silent for this long. The reply counts as done with only
            // afterwards, when `written` is destroyed.
            co_await sleepFor(reply.stallFor);
            co_return false;
        case bodyEnding::close:
            co_await closeCleanly(stream);
            co_return false;
        case bodyEnding::reset:
            resetConnection(stream);
            co_return false;
    }
    co_return false;
}

// Issues a new leaf with its own key on each call.
testCert certFor(certKind kind) {
    switch (kind) {
        case certKind::trusted:
            return trustedTestCa().issue({"localhost"}, {"127.0.0.1"});
        case certKind::untrustedCa:
            return untrustedTestCa().issue({"localhost"}, {"127.0.0.1"});
        case certKind::wrongHost:
            // The trusted CA signs this one, so the chain verifies and only the host name fails to
            // match.
            return trustedTestCa().issue({"wrong-host.test"}, {});
    }
    throw std::logic_error("unknown certificate kind");
}

}  // namespace

// Matches names without regard to case and returns repeated headers in the order they arrived; no
// match gives an empty list.
std::vector<std::string> recordedRequest::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (base::equalsNoCase(n, name)) out.push_back(v);
    return out;
}

struct testUpstream::serverState {
    explicit serverState(testUpstreamOptions o) : options(o) {}

    // Everything the coroutines refer to is declared before `io`, whose destruction
    // destroys the coroutines still suspended in it.
    testUpstreamOptions options;
    ssl::context tls{ssl::context::tls_server};

    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::deque<scriptedReply> queue;
    responderFn responder;
    std::vector<recordedRequest> records;
    std::size_t requests = 0;
    std::size_t connections = 0;
    std::size_t closed = 0;
    std::size_t written = 0;  // replies done with: written whole or cut short
    int port = 0;

    asio::io_context io;
    tcp::acceptor acceptor{asio::make_strand(io)};
    std::vector<std::thread> threads;

    // Counts and records the request, then picks its reply.
    scriptedReply answer(recordedRequest request) {
        std::unique_lock lock(mu);
        // Numbers start at 1 and run across all connections. The count goes up even when recording
        // is turned off.
        request.number = ++requests;
        if (options.recordRequests) records.push_back(request);
        changed.notify_all();
        if (!queue.empty()) {
            scriptedReply next = std::move(queue.front());
            queue.pop_front();
            return next;
        }
        // The responder is copied and called without the lock because it may block, as a
        // replyGate's does. Holding `mu` there would also stop the test from enqueueing replies or
        // reading the counters.
        responderFn pick = responder;
        lock.unlock();
        return pick(request);
    }

    void noteWritten() {
        std::lock_guard lock(mu);
        ++written;
        changed.notify_all();
    }

    // Counts a connection as closed when it goes out of scope: declared before the socket,
    // it counts once the socket has been closed.
    struct closeCounter {
        serverState& server;
        ~closeCounter() {
            std::lock_guard lock(server.mu);
            ++server.closed;
            server.changed.notify_all();
        }
    };

    asio::awaitable<void> session(tcp::socket accepted) {
        std::size_t connection;
        {
            std::lock_guard lock(mu);
            connection = ++connections;
        }
        closeCounter counter{*this};
        // Moved into a local declared after `counter`, since a parameter would outlive the locals
        // and be closed only after the count.
        tcp::socket socket = std::move(accepted);
        boost::system::error_code ignored;
        // Turns off Nagle's algorithm, so small writes are not held back to be merged with later
        // ones.
        socket.set_option(tcp::no_delay(true), ignored);
        if (options.stallHandshake) {
            // The TCP connection is accepted and counted, but the client's TLS greeting gets no
            // answer.
            co_await sleepFor(kForever);
            co_return;
        }
        tlsStream stream(std::move(socket), tls);
        // A client that rejects the certificate may end things here: the connection has been
        // counted, but no request has.
        if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow); ec)
            co_return;
        // Kept across requests, because a read may bring in bytes beyond the blank line; those
        // stay as the start of the next head.
        std::string pending;
        for (;;) {
            auto [ec, n] = co_await asio::async_read_until(
                stream, asio::dynamic_buffer(pending, kMaxRequestHead), "\r\n\r\n", kNoThrow);
            if (ec) co_return;
            recordedRequest request = parseRequestHead(pending.substr(0, n));
            pending.erase(0, n);
            request.connection = connection;
            scriptedReply reply = answer(std::move(request));
            // `reply` lives in this coroutine's frame, which keeps it valid while sendReply() uses
            // it by reference across its waits.
            if (!co_await sendReply(stream, reply, [this] { noteWritten(); })) co_return;
        }
    }

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            // Every connection gets a strand of its own, so its handlers do not overlap even when
            // several threads run `io`.
            auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kNoThrow);
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) {
                co_await sleepFor(10ms);  // out of descriptors, say: let it pass
                continue;
            }
            // Taken beforehand because argument evaluation order is unspecified, and the socket
            // could be moved from before its executor is read.
            auto executor = socket.get_executor();
            asio::co_spawn(executor, session(std::move(socket)), asio::detached);
        }
    }
};

testUpstream::testUpstream(testUpstreamOptions options)
    : impl_(std::make_unique<serverState>(options)) {
    serverState& s = *impl_;
    // Until a test sets something else, requests beyond the queue get the default statistics. This
    // is set before the threads start, so it needs no lock.
    s.responder = [](const recordedRequest&) { return statsReply(); };

    testCert cert = options.certificate ? *options.certificate : certFor(options.cert);
    // The certificate has been copied, so the caller's pointer is dropped rather than kept past
    // the constructor.
    s.options.certificate = nullptr;
    s.tls.use_certificate_chain(asio::buffer(cert.certPem));
    s.tls.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);

    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
    s.acceptor.open(endpoint.protocol());
    // Lets a fixed port be bound again while old connections on it linger in TIME_WAIT.
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(endpoint);
    s.acceptor.listen();
    // Reads back the actual port, which matters when port 0 left the choice to the kernel. The
    // socket is listening by now, so clients may connect as soon as the constructor returns.
    s.port = s.acceptor.local_endpoint().port();
    // Spawned before the threads start, since run() returns at once when it has no work; the
    // pending accept then keeps it going.
    asio::co_spawn(s.acceptor.get_executor(), s.acceptLoop(), asio::detached);
    // A thread count of 0 still gives one thread.
    for (unsigned i = 0; i < std::max(1u, options.threads); ++i)
        s.threads.emplace_back([&s] { s.io.run(); });
}

testUpstream::~testUpstream() {
    // Stopping does not interrupt a handler that is already running, so a responder blocked on a
    // closed replyGate must be released first or the join waits for it. Suspended coroutines are
    // destroyed later, together with `io`.
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
}

int testUpstream::port() const {
    return impl_->port;
}

std::string testUpstream::url() const {
    return "https://127.0.0.1:" + std::to_string(port());
}

std::string testUpstream::localhostUrl() const {
    return "https://localhost:" + std::to_string(port());
}

const std::filesystem::path& testUpstream::caFile() {
    return trustedTestCaFile();
}

// Each queued reply answers one request, first in first out, whichever connection asks.
void testUpstream::enqueue(scriptedReply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->queue.push_back(std::move(reply));
}

void testUpstream::setDefaultReply(scriptedReply reply) {
    // The lambda returns a copy of the stored reply, so it can serve any number of requests.
    setResponder([reply = std::move(reply)](const recordedRequest&) { return reply; });
}

// Affects requests that have not picked a reply yet; one already being answered keeps its own copy
// of the old responder.
void testUpstream::setResponder(responderFn responder) {
    std::lock_guard lock(impl_->mu);
    impl_->responder = std::move(responder);
}

std::size_t testUpstream::requestCount() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

std::size_t testUpstream::connectionCount() const {
    std::lock_guard lock(impl_->mu);
    return impl_->connections;
}

// Returns a copy taken under the lock, so later requests do not change it.
std::vector<recordedRequest> testUpstream::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->records;
}

bool testUpstream::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mu);
    // The count is a total since construction, not since this call, so it returns true at once if
    // already reached and false when the limit passes first.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests >= count; });
}

bool testUpstream::waitForClosed(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->closed >= count; });
}

// Replies cut short count too, so true does not prove that the peer was sent them whole.
bool testUpstream::waitForRepliesWritten(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->written >= count; });
}

stats::PunishmentStats sampleStats() {
    // The figures all differ, so two fields swapped by mistake would show in a comparison.
    return stats::PunishmentStats{true, 4, 1873, 284512, 96, 40217};
}

std::string statsBody(const stats::PunishmentStats& s) {
    return std::string("{\"success\":") + (s.Success ? "true" : "false") +
           ",\"watchdog_lastMinute\":" + std::to_string(s.WatchdogLastMinute) +
           ",\"watchdog_rollingDaily\":" + std::to_string(s.WatchdogRollingDaily) +
           ",\"watchdog_total\":" + std::to_string(s.WatchdogTotal) +
           ",\"staff_rollingDaily\":" + std::to_string(s.StaffRollingDaily) +
           ",\"staff_total\":" + std::to_string(s.StaffTotal) + "}";
}

scriptedReply statsReply(const stats::PunishmentStats& stats) {
    scriptedReply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = {{statsBody(stats)}};
    return reply;
}

// Held by shared_ptr from the gate and from each responder it makes, so a responder stays valid
// after the gate is gone.
struct replyGate::state {
    std::mutex mu;
    std::condition_variable opened;
    bool open = false;
};

replyGate::replyGate() : state_(std::make_shared<state>()) {}

replyGate::~replyGate() {
    // Releases responders still waiting, which would otherwise block their server threads for
    // good.
    open();
}

void replyGate::open() {
    {
        // Changing the flag under the mutex prevents a missed wake-up between a waiter's check and
        // its sleep. Nothing sets it back, so an opened gate stays open.
        std::lock_guard lock(state_->mu);
        state_->open = true;
    }
    state_->opened.notify_all();
}

responderFn replyGate::responder(scriptedReply reply) const {
    return [s = state_, reply = std::move(reply)](const recordedRequest&) {
        std::unique_lock lock(s->mu);
        // Blocks the server thread that runs it. The request has been counted by then, so a test
        // can wait for it with waitForRequests() and then open the gate.
        s->opened.wait(lock, [&] { return s->open; });
        return reply;
    };
}

scriptedReply statusReply(std::string statusLine,
                          std::vector<std::pair<std::string, std::string>> headers) {
    scriptedReply reply;
    reply.statusLine = std::move(statusLine);
    reply.headers = std::move(headers);
    return reply;
}

}  // namespace qstats::testing
