// One client connection's socket side: waits, reads, sends and offloads for its Session.
#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace qstats::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 4 << 20;
// The most one read takes from the socket.
constexpr std::size_t kReadChunk = 64 << 10;

// Closes after a reply while the peer may still be sending (a refused or unread request).
// Closing a socket with unread input makes the kernel send a reset, which can destroy the
// reply before the peer reads it; so stop sending, drain for a short while, then close.
asio::awaitable<void> lingeringClose(connectionSocket socket) {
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
    socket.close(ignored);
}

// One input and one output buffer per I/O thread, shared by all of its connections: a
// read is parsed before the next one can land, and a reply is sent (or its unsent rest
// copied) before the next one is formatted. So an idle connection holds no buffer at all.
struct threadBuffers {
    std::unique_ptr<char[]> in = std::make_unique_for_overwrite<char[]>(kReadChunk);
    std::string out;
};

threadBuffers& buffers() {
    thread_local threadBuffers b;
    return b;
}

bool wouldBlock(const beast::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Plain operator new and delete. Asio replaces std::allocator with its recycling one, so
// this has to be a type of its own.
template <class T>
struct exactAllocator {
    using value_type = T;
    exactAllocator() = default;
    template <class U>
    exactAllocator(const exactAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) { ::operator delete(p); }
    template <class U>
    bool operator==(const exactAllocator<U>&) const {
        return true;
    }
};

// Logs what a connection threw (memory running out, say); that connection ends, no other.
void reportThrown() {
    try {
        throw;
    } catch (const std::exception& e) {
        logLine(std::string("http: connection failed: ") + e.what());
    } catch (...) {
        logLine("http: connection failed");
    }
}

// The socket, its Session, and nothing else: this is what an idle connection costs, with
// the pending wait and the reactor's entry for the socket, about 0.4 KiB in all. A coroutine
// per connection was measured at 1.7 KiB per idle connection (its frame and co_spawn's, 1 KiB
// together, and their type-erased executors), so completion handlers own the connection.
class connection {
public:
    connection(connectionSocket socket, const Router& router,
               asio::thread_pool::executor_type blocking)
        : socket_(std::move(socket)), session_(router), blocking_(blocking) {}
    ~connection() {
        if (trafficObserver* observer = session_.router().observer()) observer->connectionClosed();
    }

    // Drives the session until it has to wait for the socket or the pool; the pending
    // operation's handler then owns the connection. Dropping it closes the socket.
    static void run(std::unique_ptr<connection> self);

private:
    static void turn(std::unique_ptr<connection>& self);
    static void sendRest(std::unique_ptr<connection>& self, std::string_view rest);
    static void offload(std::unique_ptr<connection>& self);

    connectionSocket socket_;
    Session session_;
    asio::thread_pool::executor_type blocking_;
    bool waitFirst_ = false;  // a new connection's first request is often there already
    std::unique_ptr<std::string> unsent_;  // only while a reply waits for the socket
};

void connection::run(std::unique_ptr<connection> self) {
    try {
        turn(self);
    } catch (...) {
        reportThrown();
    }
    if (!self) return;  // a pending operation holds it
    beast::error_code ignored;
    self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
    self->socket_.close(ignored);
}

// Leaves `self` set when the connection is over, empty when an operation took it.
void connection::turn(std::unique_ptr<connection>& self) {
    // Pipelined requests are answered in one go up to this many, then the thread's other
    // connections get their turn.
    constexpr int kStepsPerTurn = 64;
    for (int steps = 0; steps < kStepsPerTurn; ++steps) {
        std::string& out = buffers().out;
        out.clear();
        Session::Step step = self->session_.next(out);
        if (step == Session::Step::read) {
            connection& c = *self;
            if (c.waitFirst_) {
                // Allocated at its own size: Asio's per-thread recycling would hand this
                // small operation a cached block of any larger one (an accept's, 240 bytes),
                // and an idle connection would hold that.
                auto handler = [self = std::move(self)](beast::error_code ec) mutable {
                    if (ec) return;
                    self->waitFirst_ = false;
                    run(std::move(self));
                };
                c.socket_.async_wait(
                    tcp::socket::wait_read,
                    asio::bind_allocator(exactAllocator<void>(), std::move(handler)));
                return;
            }
            char* in = buffers().in.get();
            beast::error_code ec;
            std::size_t n = c.socket_.read_some(asio::buffer(in, kReadChunk), ec);
            c.waitFirst_ = true;
            if (wouldBlock(ec)) continue;
            if (ec == asio::error::eof) {
                c.session_.endOfInput();
            } else if (ec) {
                return;
            } else {
                c.session_.feed(std::string_view(in, n));
            }
        } else if (step == Session::Step::write) {
            beast::error_code ec;
            std::size_t n = self->socket_.write_some(asio::buffer(out), ec);
            if (wouldBlock(ec))
                n = 0;
            else if (ec)
                return;
            if (n < out.size()) return sendRest(self, std::string_view(out).substr(n));
            if (out.capacity() > kReadChunk) std::string().swap(out);
        } else if (step == Session::Step::offload) {
            return offload(self);
        } else if (step == Session::Step::linger) {
            // Rare, so the drain may take a coroutine and its buffer.
            asio::co_spawn(self->socket_.get_executor(), lingeringClose(std::move(self->socket_)),
                           asio::detached);
            return;
        } else {
            return;
        }
    }
    auto executor = self->socket_.get_executor();
    asio::post(executor, [self = std::move(self)]() mutable { run(std::move(self)); });
}

// Sends what the socket did not take at once, from a copy that this connection owns.
void connection::sendRest(std::unique_ptr<connection>& self, std::string_view rest) {
    connection& c = *self;
    c.unsent_ = std::make_unique<std::string>(rest);
    if (buffers().out.capacity() > kReadChunk) std::string().swap(buffers().out);
    asio::async_write(c.socket_, asio::buffer(*c.unsent_),
                      [self = std::move(self)](beast::error_code ec, std::size_t) mutable {
                          self->unsent_.reset();
                          if (!ec) return run(std::move(self));
                      });
}

// Runs the session's offloaded work on the pool, then continues on the connection's own
// executor (the socket is only ever touched there).
void connection::offload(std::unique_ptr<connection>& self) {
    connection& c = *self;
    asio::post(c.blocking_, [self = std::move(self)]() mutable {
        try {
            self->session_.runOffload();
        } catch (...) {
            reportThrown();
            // Closing is the socket's executor's business: the handler drops it there.
            auto executor = self->socket_.get_executor();
            return asio::dispatch(executor, [self = std::move(self)]() mutable {
                beast::error_code ignored;
                self->socket_.close(ignored);
            });
        }
        auto executor = self->socket_.get_executor();
        asio::dispatch(executor, [self = std::move(self)]() mutable { run(std::move(self)); });
    });
}

}  // namespace

void serveConnection(connectionSocket socket, const Router& router,
                     asio::thread_pool::executor_type blocking) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Reads and sends are tried at once and waited for only when the socket is not ready:
    // one system call for each in the common case, and no buffer held while waiting.
    socket.non_blocking(true, ignored);
    connection::run(std::make_unique<connection>(std::move(socket), router, blocking));
}

}  // namespace qstats::http
