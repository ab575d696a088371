// One client connection's socket side: waits, reads, sends and parks for its sessionCore.
#include "http/connection.hpp"

#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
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

constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 4 << 20;
// The most one read takes from the socket.
constexpr std::size_t kReadChunk = 64 << 10;

// Closes after a reply while the peer may still be sending (a refused or unread request).
// Closing a socket with unread input makes the kernel send a reset, which can destroy the
// reply before the peer reads it; so stop sending, drain for a short while, then close.
// Rare, so it may hold a buffer of its own. Shared by its read and its timer, so that
// whichever handler runs last still finds it.
class lingeringClose : public std::enable_shared_from_this<lingeringClose> {
public:
    explicit lingeringClose(connectionSocket socket)
        : socket_(std::move(socket)), timer_(socket_.get_executor(), kLingerTime) {}

    void start() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
            beast::error_code ignored;
            if (!ec) self->socket_.cancel(ignored);  // the drain ends with operation_aborted
        });
        drain();
    }

private:
    void drain() {
        socket_.async_read_some(
            asio::buffer(scratch_),
            [self = shared_from_this()](const beast::error_code& ec, std::size_t n) {
                self->drained_ += n;
                if (!ec && self->drained_ < kLingerBytes) return self->drain();
                self->timer_.cancel();
                beast::error_code ignored;
                self->socket_.close(ignored);
            });
    }

    connectionSocket socket_;
    connectionTimer timer_;
    std::size_t drained_ = 0;
    char scratch_[4096];
};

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
        base::logLine(std::string("http: connection failed: ") + e.what());
    } catch (...) {
        base::logLine("http: connection failed");
    }
}

}  // namespace

// The socket, its sessionCore, and nothing else: this is what an idle connection costs, with
// the pending wait and the reactor's entry for the socket, about 0.4 KiB in all. A coroutine
// per connection was measured at 1.7 KiB per idle connection (its frame and co_spawn's, 1 KiB
// together, and their type-erased executors), so completion handlers own the connection.
class connection {
public:
    connection(connectionSocket socket, const routeTable& router)
        : socket_(std::move(socket)), session_(router) {}
    ~connection() {
        if (trafficObserver* observer = session_.router().observer()) observer->connectionClosed();
    }

    // Drives the session until it has to wait for the socket or a parked reply; the
    // pending operation's handler, or the parked reply, then owns the connection. Dropping
    // it closes the socket.
    static void run(std::unique_ptr<connection> self);
    // Goes on with the connection of `reply`, which has come back. On its I/O thread.
    static void resumed(std::unique_ptr<parkedReply> reply);

private:
    static void turn(std::unique_ptr<connection>& self);
    static bool read(std::unique_ptr<connection>& self);
    static bool send(std::unique_ptr<connection>& self, std::string& out);
    static void sendRest(std::unique_ptr<connection>& self, std::string_view rest);
    static void park(std::unique_ptr<connection>& self);

    connectionSocket socket_;
    sessionCore session_;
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
        switch (self->session_.next(out)) {
            case sessionCore::action::read:
                if (!read(self)) return;
                break;
            case sessionCore::action::write:
                if (!send(self, out)) return;
                break;
            case sessionCore::action::park:
                return park(self);
            case sessionCore::action::linger:
                std::make_shared<lingeringClose>(std::move(self->socket_))->start();
                return;
            case sessionCore::action::close:
                return;
        }
    }
    auto executor = self->socket_.get_executor();
    asio::post(executor, [self = std::move(self)]() mutable { run(std::move(self)); });
}

// Feeds the session what the socket has, or waits until it has something (the wait then
// owns the connection). False when the turn ends: the wait took `self`, or reading failed.
bool connection::read(std::unique_ptr<connection>& self) {
    connection& c = *self;
    if (c.waitFirst_) {
        // Allocated at its own size: Asio's per-thread recycling would hand this small
        // operation a cached block of any larger one (an accept's, 240 bytes), and an idle
        // connection would hold that.
        auto handler = [self = std::move(self)](beast::error_code ec) mutable {
            if (ec) return;
            self->waitFirst_ = false;
            run(std::move(self));
        };
        c.socket_.async_wait(tcp::socket::wait_read,
                             asio::bind_allocator(exactAllocator<void>(), std::move(handler)));
        return false;
    }
    char* in = buffers().in.get();
    beast::error_code ec;
    std::size_t n = c.socket_.read_some(asio::buffer(in, kReadChunk), ec);
    c.waitFirst_ = true;
    if (wouldBlock(ec)) return true;  // the session asks again, and then it waits
    if (ec == asio::error::eof) {
        c.session_.endOfInput();
        return true;
    }
    if (ec) return false;
    c.session_.feed(std::string_view(in, n));
    return true;
}

// Sends `out`, or what the socket does not take at once later (that send then owns the
// connection). False when the turn ends: the send took `self`, or sending failed.
bool connection::send(std::unique_ptr<connection>& self, std::string& out) {
    beast::error_code ec;
    std::size_t n = self->socket_.write_some(asio::buffer(out), ec);
    if (wouldBlock(ec))
        n = 0;
    else if (ec)
        return false;
    if (n < out.size()) {
        sendRest(self, std::string_view(out).substr(n));
        return false;
    }
    if (out.capacity() > kReadChunk) std::string().swap(out);
    return true;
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

// Replies parked on the connections of one io_context (one I/O thread) that have come
// back, and the wake-up that takes them up: the first to come back posts it, and those that
// follow before it runs ride along, so a refresh that ends for many requests costs each
// thread one hand-over, however many of its requests it answers. An Asio service, so each
// io_context finds its own without a connection carrying a pointer to it.
class parkingLot final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit parkingLot(asio::execution_context& context)
        : service(context), executor_(static_cast<asio::io_context&>(context).get_executor()) {}

    // Takes `reply` back to this lot's thread. Any thread.
    void handBack(parkedReply& reply) {
        parkedReply* head = back_.load(std::memory_order_relaxed);
        do {
            reply.next_ = head;
        } while (!back_.compare_exchange_weak(head, &reply, std::memory_order_release,
                                              std::memory_order_relaxed));
        if (head == nullptr) asio::post(executor_, [this] { wake(); });
    }

private:
    // Resumes every connection whose reply is back, oldest first. On the lot's thread.
    void wake() {
        parkedReply* newestFirst = back_.exchange(nullptr, std::memory_order_acquire);
        parkedReply* oldestFirst = nullptr;
        while (newestFirst) {
            parkedReply* next = newestFirst->next_;
            newestFirst->next_ = oldestFirst;
            oldestFirst = newestFirst;
            newestFirst = next;
        }
        while (oldestFirst) {
            parkedReply* reply = oldestFirst;
            oldestFirst = reply->next_;
            connection::resumed(std::unique_ptr<parkedReply>(reply));
        }
    }
    // Replies still parked belong to what they wait for; none is taken back after this.
    void shutdown() override {}

    asio::io_context::executor_type executor_;
    std::atomic<parkedReply*> back_{nullptr};  // handed back, newest first
};

asio::execution_context::id parkingLot::id;

// Hands the connection, with its parked reply, to what the reply waits for.
void connection::park(std::unique_ptr<connection>& self) {
    std::unique_ptr<parkedReply> reply = self->session_.takeParked();
    reply->lot_ = &asio::use_service<parkingLot>(self->socket_.get_executor().context());
    reply->connection_.reset(self.release());
    reply.release()->wait();
}

void connection::resumed(std::unique_ptr<parkedReply> reply) {
    std::unique_ptr<connection> self(reply->connection_.release());
    self->session_.resume(std::move(reply));
    run(std::move(self));
}

parkedReply::~parkedReply() = default;

void parkedReply::resume() {
    lot_->handBack(*this);
}

void parkedReply::connectionDeleter::operator()(connection* c) const {
    delete c;
}

void serveConnection(connectionSocket socket, const routeTable& router) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Reads and sends are tried at once and waited for only when the socket is not ready:
    // one system call for each in the common case, and no buffer held while waiting.
    socket.non_blocking(true, ignored);
    connection::run(std::make_unique<connection>(std::move(socket), router));
}

}  // namespace qstats::http
