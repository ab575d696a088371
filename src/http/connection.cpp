// One client connection's socket side: waits, reads, sends and parks for its sessionCore.
#include "http/connection.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "http/readiness.hpp"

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

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// One send of `bytes`, retried if a signal cuts it short; what send() returns.
ssize_t sendSome(int fd, std::string_view bytes) {
    ssize_t n;
    do n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
}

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

// The descriptor, its sessionCore, its place in the thread's readinessSet, and nothing
// else: this is what an idle connection costs, 0.13 KiB of resident memory in make bench's
// memory row. A coroutine per connection was measured at
// 1.7 KiB per idle connection (its frame and co_spawn's, 1 KiB together, and their
// type-erased executors), so completion handlers own the connection; and an Asio socket
// with its pending wait at 0.36 to 0.41 KiB, its reactor's entry included.
class connection final : public readinessEntry {
public:
    connection(int fd, readinessSet& set, const routeTable& router, trafficObserver* observer)
        : fd_(fd), set_(set), session_(router, {}, observer) {}
    ~connection() override {
        if (fd_ >= 0) ::close(fd_);  // which takes it out of the set as well
        if (trafficObserver* observer = session_.observer()) observer->connectionClosed();
    }

    // Drives the session until it has to wait for the socket or a parked reply; the
    // readinessSet, a posted turn, or the parked reply then owns the connection. Dropping
    // it closes the socket.
    static void run(std::unique_ptr<connection> self);
    // Goes on with the connection of `reply`, which has come back. On its I/O thread.
    static void resumed(std::unique_ptr<parkedReply> reply);

private:
    enum class waitFor : std::uint8_t { nothing, input, output };
    // What the socket did not take at once of a reply, and how much of it has gone since.
    struct unsentRest {
        std::string bytes;
        std::size_t sent = 0;
    };

    bool notify(std::uint32_t events) override;
    void wake() override;

    static void turn(std::unique_ptr<connection>& self);
    static bool read(std::unique_ptr<connection>& self);
    std::optional<std::size_t> sendNow(std::string_view bytes);
    static bool send(std::unique_ptr<connection>& self, std::string& out);
    static bool sendRest(std::unique_ptr<connection>& self);
    static void wait(std::unique_ptr<connection>& self, waitFor what);
    static void park(std::unique_ptr<connection>& self);
    void parkedPeerChanged(std::uint32_t events, bool inputJustEnded);
    void endParked();
    static void linger(std::unique_ptr<connection>& self);

    int fd_;
    // Edge-triggered events come once per arrival, so these say whether the socket may
    // have input or room since the last read that took all there was (or the last send that
    // found no room). A new connection's first request is often there already.
    bool readable_ = true;
    bool writable_ = true;
    bool inputEnded_ = false;  // the peer closed or reset: reading no longer waits
    waitFor waiting_ = waitFor::nothing;
    readinessSet& set_;
    sessionCore session_;
    std::unique_ptr<unsentRest> unsent_;  // only while a reply waits for the socket
    // While parked: the reply it waits for, which owns the connection meanwhile. A pointer of
    // its own costs every connection 16 bytes (its 136 become 144: malloc's 144-byte chunk
    // becomes 160; 10,000 idle connections on a fresh process grew it by 169 to 172 bytes
    // each before, 186 after), which the session's one for the handed-over reply could have
    // saved by keeping it while parked, at the price of a connection that owns the reply
    // that owns it.
    parkedReply* parked_ = nullptr;
};

void connection::run(std::unique_ptr<connection> self) {
    try {
        turn(self);
    } catch (...) {
        reportThrown();
    }
    if (!self) return;  // a wait, a posted turn or a parked reply holds it
    if (self->fd_ >= 0) ::shutdown(self->fd_, SHUT_WR);
}

bool connection::notify(std::uint32_t events) {
    const bool endedBefore = inputEnded_;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    // No edge follows the end of input: a read that finds the rest short must not wait.
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) inputEnded_ = true;
    if (parked_) {
        parkedPeerChanged(events, inputEnded_ && !endedBefore);  // may end the connection
        return false;
    }
    return waiting_ == waitFor::input ? readable_ : waiting_ == waitFor::output && writable_;
}

// Tells the parked reply of a client that has gone: it was reset, or its connection failed
// (EPOLLHUP with EPOLLERR: the service never shuts its own side while parked, so a hang-up
// is the peer's reset), or it ended its sending side (EPOLLRDHUP alone). Untold, a parked
// request whose client has left waits for its turn all the same, and takes it. Ends the
// connection, `this` included, when the reply can be withdrawn.
void connection::parkedPeerChanged(std::uint32_t events, bool inputJustEnded) {
    if (events & (EPOLLHUP | EPOLLERR)) {
        if (parked_->withdraw()) endParked();
        return;
    }
    if (inputJustEnded) parked_->inputEnded();
}

// Ends a parked connection whose reply was withdrawn: nothing else holds either now.
void connection::endParked() {
    std::unique_ptr<parkedReply> reply(std::exchange(parked_, nullptr));
    std::unique_ptr<connection> self(reply->connection_.release());  // this one
}

void connection::wake() {
    waiting_ = waitFor::nothing;
    run(std::unique_ptr<connection>(this));
}

// Leaves `self` set when the connection is over, empty when something else took it.
void connection::turn(std::unique_ptr<connection>& self) {
    // Pipelined requests are answered in one go up to this many, then the thread's other
    // connections get their turn.
    constexpr int kStepsPerTurn = 64;
    for (int steps = 0; steps < kStepsPerTurn; ++steps) {
        if (self->unsent_) {
            if (!sendRest(self)) return;
            continue;
        }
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
                return linger(self);
            case sessionCore::action::close:
                return;
        }
    }
    auto executor = self->set_.executor();
    asio::post(executor, [self = std::move(self)]() mutable { run(std::move(self)); });
}

// Waits in the thread's set for `what`; the set owns the connection meanwhile.
void connection::wait(std::unique_ptr<connection>& self, waitFor what) {
    connection& c = *self;
    c.waiting_ = what;
    c.set_.hold(std::move(self));
}

// Feeds the session what the socket has, or waits until it has something (the set then
// owns the connection). False when the turn ends: the wait took `self`, or reading failed.
bool connection::read(std::unique_ptr<connection>& self) {
    connection& c = *self;
    if (!c.readable_) {
        wait(self, waitFor::input);
        return false;
    }
    char* in = buffers().in.get();
    ssize_t n;
    do n = ::recv(c.fd_, in, kReadChunk, 0);
    while (n < 0 && errno == EINTR);
    if (n == 0) {
        c.session_.endOfInput();
        return true;
    }
    if (n < 0) {
        if (!wouldBlock(errno)) return false;
        if (!c.inputEnded_) c.readable_ = false;  // the session asks again, and then it waits
        return true;
    }
    // A full chunk may leave more behind, for which no edge comes: read again first.
    if (static_cast<std::size_t>(n) < kReadChunk && !c.inputEnded_) c.readable_ = false;
    c.session_.feed(std::string_view(in, static_cast<std::size_t>(n)));
    return true;
}

// Sends what the socket takes at once of `bytes` (nothing while it has no room), and marks
// it full if that was not all; how much it took, or nothing when sending failed.
std::optional<std::size_t> connection::sendNow(std::string_view bytes) {
    std::size_t n = 0;
    if (writable_) {
        ssize_t sent = sendSome(fd_, bytes);
        if (sent < 0 && !wouldBlock(errno)) return std::nullopt;
        n = sent < 0 ? 0 : static_cast<std::size_t>(sent);
    }
    if (n < bytes.size()) writable_ = false;
    return n;
}

// Sends `out`, or keeps what the socket does not take at once and waits for room (the set
// then owns the connection). False when the turn ends: the wait took `self`, or sending
// failed.
bool connection::send(std::unique_ptr<connection>& self, std::string& out) {
    connection& c = *self;
    std::optional<std::size_t> n = c.sendNow(out);
    if (n && *n < out.size()) c.unsent_ = std::make_unique<unsentRest>(unsentRest{out.substr(*n)});
    if (out.capacity() > kReadChunk) std::string().swap(out);
    if (!n) return false;
    if (!c.unsent_) return true;
    wait(self, waitFor::output);
    return false;
}

// Sends on from the unsent rest of a reply once the socket has room. False when the turn
// ends: the wait took `self`, or sending failed.
bool connection::sendRest(std::unique_ptr<connection>& self) {
    connection& c = *self;
    unsentRest& rest = *c.unsent_;
    std::optional<std::size_t> n = c.sendNow(std::string_view(rest.bytes).substr(rest.sent));
    if (!n) return false;
    rest.sent += *n;
    if (rest.sent == rest.bytes.size()) {
        c.unsent_.reset();
        return true;
    }
    wait(self, waitFor::output);
    return false;
}

// Hands the socket back to Asio for the rare lingering close: out of the set first, since
// the set's events name this connection, which goes now.
void connection::linger(std::unique_ptr<connection>& self) {
    connection& c = *self;
    if (!c.set_.remove(c.fd_)) return;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    bool v4 = ::getsockname(c.fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
              local.ss_family == AF_INET;
    connectionSocket socket(c.set_.executor());
    beast::error_code ec;
    socket.assign(v4 ? tcp::v4() : tcp::v6(), c.fd_, ec);
    if (ec) return;
    c.fd_ = -1;
    std::make_shared<lingeringClose>(std::move(socket))->start();
    self.reset();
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
// The socket stays in the thread's readiness set meanwhile, so that the reply hears of a
// client that leaves (notify).
void connection::park(std::unique_ptr<connection>& self) {
    connection& c = *self;
    std::unique_ptr<parkedReply> reply = c.session_.takeParked();
    reply->lot_ = &asio::use_service<parkingLot>(c.set_.executor().context());
    c.parked_ = reply.get();
    reply->connection_.reset(self.release());
    reply.release()->wait();
    // An end of input that came before the park had its one edge then. The reply is still
    // parked: coming back takes a turn of this thread.
    if (c.inputEnded_) c.parked_->inputEnded();
}

void connection::resumed(std::unique_ptr<parkedReply> reply) {
    std::unique_ptr<connection> self(reply->connection_.release());
    self->parked_ = nullptr;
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

void serveConnection(connectionSocket socket, const routeTable& router, trafficObserver* observer) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    // Reads and sends are tried at once and waited for only when the socket is not ready:
    // one system call for each in the common case, and no buffer held while waiting.
    socket.non_blocking(true, ec);
    readinessSet& set = asio::use_service<readinessSet>(socket.get_executor().context());
    // Out of Asio's reactor (one epoll_ctl) and into the thread's set (one more), for good:
    // left in both, every request would wake Asio's epoll set for nothing.
    int fd = socket.release(ec);
    // Made even when that failed: its end is what tells the observer that the accepted
    // connection is done.
    auto self = std::make_unique<connection>(ec ? -1 : fd, set, router, observer);
    if (ec) return;  // the socket, still open, closes it
    if (auto added = set.add(fd, *self); !added)
        return base::logLine("http: connection failed: " + added.error().message);
    connection::run(std::move(self));
}

}  // namespace qstats::http
