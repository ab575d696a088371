// A connection's socket side over loopback TCP, on a real ioThread: waits for room and for
// input, the peer's half-close and reset, pipelining past one read and one turn, a waiting
// request's hand-back from another thread, and what a thread that shuts down leaves. Every
// read is bounded, so a missed wake-up shows as a failed read, not as a hung test.
#include "httpd/connection.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/listen_address.hpp"
#include "httpd/acceptor.hpp"
#include "httpd/io_thread.hpp"
#include "support/raw_http.hpp"

namespace qstats::httpd {
namespace {

using namespace std::chrono_literals;

// How long a client waits for each read before the test calls the wake-up missed.
constexpr auto kReadTimeout = 5s;
// A reply body many times what the small socket buffers below hold.
constexpr std::size_t kBigBody = 1 << 20;
// Small buffers: a reply of 1 MiB goes out a few KiB at a time, each part after the
// connection waited for room.
constexpr int kSmallBuffer = 4096;

// Bytes that differ from their neighbours, so that a rest sent from the wrong place or twice
// does not read as the same body.
const std::string& bigBody() {
    static const std::string body = [] {
        std::string b(kBigBody, '\0');
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
        return b;
    }();
    return body;
}

struct closeCounter final : trafficObserver {
    void connectionAccepted() override {}
    void acceptFailed() override {}
    void connectionClosed() override { ++closed; }
    void answered(answerId, int) override {}
    std::atomic<int> closed{0};
};

// A waiting reply that the test resumes (from its own thread) and that says what happened
// to it.
struct heldReply;
struct heldLog {
    std::mutex mu;
    std::vector<heldReply*> held;  // waiting, in the order they began
    std::atomic<int> finished{0};  // clientFinished() calls
    std::atomic<int> abandoned{0};
    std::atomic<int> destroyed{0};
    bool mayAbandon = true;  // what abandon() answers
};
struct heldReply final : waitingReply {
    explicit heldReply(heldLog& log) : log_(log) {}
    ~heldReply() override { ++log_.destroyed; }
    void wait(resumer r) override {
        resumer_ = std::move(r);
        std::lock_guard lock(log_.mu);
        log_.held.push_back(this);
    }
    void writeReply(replyWriter& w) override { w.write("resumed"); }
    void clientFinished() override { ++log_.finished; }
    bool abandon() override {
        ++log_.abandoned;
        if (!log_.mayAbandon) return false;
        std::lock_guard lock(log_.mu);
        std::erase(log_.held, this);
        return true;
    }
    heldLog& log_;
    resumer resumer_;
};

// Runs `f` on the thread that runs the loop, through the hand-back queue.
struct call final : queuedTurn {
    std::function<void()> f;
    void runTurn() noexcept override { f(); }
};

// One I/O thread serving a loopback port as the listener runs one: an acceptor on its
// listening socket, the loop on a thread of its own. The routes: "/echo?X" answers X,
// "/big" bigBody(), "/held" waits in a heldReply; each request's query is recorded on the
// thread in the order served.
class servedThread {
public:
    // With the accepted sockets' send and receive buffers of that many bytes when not 0.
    explicit servedThread(int sendBuffer = 0, int receiveBuffer = 0) {
        routeTable& router = routes_;
        router.handle("/echo", [this](replyWriter& w, const requestView& r) {
            served_.emplace_back(r.query);
            w.write(r.query);
        });
        router.handle("/big", [](replyWriter& w, const requestView&) { w.write(bigBody()); });
        router.handle("/held", [this](replyWriter& w, const requestView&) {
            w.park(std::make_unique<heldReply>(held));
        });
        auto made = ioThread::create();
        if (!made) throw std::runtime_error(made.error().message);
        thread_ = std::move(*made);
        buffers_ = std::make_unique<threadBuffers>(*thread_);
        auto socket = http::listenAt({"127.0.0.1", 0});
        if (!socket) throw std::runtime_error(socket.error().message);
        port_ = socket->port();
        // Accepted sockets take their buffer sizes from the listening one.
        if (sendBuffer || receiveBuffer) {
            int fd = socket->release();
            if (sendBuffer) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
            if (receiveBuffer)
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
            socket.emplace(fd, false, port_, "127.0.0.1:0");
        }
        acceptor_ = std::make_unique<acceptor>(*buffers_, std::move(*socket), router, &observer_,
                                               [](base::failure) {});
        if (auto started = acceptor_->start(); !started)
            throw std::runtime_error(started.error().message);
        runner_ = std::thread([this] { EXPECT_TRUE(thread_->runUntilStopped()); });
    }
    servedThread(const servedThread&) = delete;
    servedThread& operator=(const servedThread&) = delete;
    ~servedThread() {
        stop();
        // What shutDown() kept goes with the thread's object, here.
        for (heldReply* r : held.held) r->resumer_ = resumer();
    }

    int port() const { return port_; }
    int closed() const { return observer_.closed.load(); }

    // Runs `f` on the loop's thread and waits for it; throws when the thread does not get
    // to it in time (a hand-back that did not wake the thread).
    template <class F>
    auto onThread(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        call c;
        c.f = [&task] { task(); };
        thread_->handBack(c);
        if (result.wait_for(kReadTimeout) != std::future_status::ready)
            throw std::runtime_error("the I/O thread did not take up a hand-back");
        return result.get();
    }
    // Blocks the loop's thread until the returned promise is set, so that what clients send
    // meanwhile is all there when it wakes.
    std::promise<void> hold() {
        std::promise<void> release;
        auto released = std::make_shared<std::shared_future<void>>(release.get_future().share());
        held_.f = [released] { released->wait_for(kReadTimeout); };
        thread_->handBack(held_);
        return release;
    }

    std::size_t owned() {
        return onThread([this] { return thread_->ownedForTest(); });
    }
    std::vector<std::string> served() {
        return onThread([this] { return served_; });
    }
    // Stops the loop and shuts the thread down, as the end of serving does; how many
    // connections it could not release.
    std::size_t stop() {
        if (!runner_.joinable()) return kept_;
        thread_->stop();
        runner_.join();
        acceptor_.reset();
        kept_ = thread_->shutDown();
        return kept_;
    }

    heldLog held;

private:
    closeCounter observer_;
    routeTable routes_;
    std::unique_ptr<threadBuffers> buffers_;
    std::unique_ptr<ioThread> thread_;
    std::unique_ptr<acceptor> acceptor_;
    std::vector<std::string> served_;  // on the thread
    call held_;
    int port_ = 0;
    std::size_t kept_ = 0;
    std::thread runner_;
};

// Waits, up to the read timeout, for `done`.
bool eventually(const std::function<bool()>& done) {
    for (auto waited = 0ms; waited < kReadTimeout; waited += 2ms) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// A client socket whose every read and send is bounded by kReadTimeout.
class client {
public:
    explicit client(int port, int receiveBuffer = 0)
        : fd_(testing::connectLoopback(port, receiveBuffer)) {
        timeval limit{.tv_sec = std::chrono::seconds(kReadTimeout).count(), .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    client(const client&) = delete;
    client& operator=(const client&) = delete;
    ~client() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool send(const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
    // True once everything sent has reached the peer's socket (none of it unsent or
    // unacknowledged), within kReadTimeout.
    bool delivered() {
        return eventually([this] {
            int queued = 0;
            return ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued == 0;
        });
    }
    // Closes with a reset (SO_LINGER of 0), as a client that crashed.
    void reset() {
        linger abort{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(std::exchange(fd_, -1));
    }
    // The next reply; nothing when a read timed out or the connection closed first.
    std::optional<testing::rawReply> next() {
        for (;;) {
            if (auto reply = testing::parseReply(pending_)) {
                pending_.erase(0, pending_.find("\r\n\r\n") + 4 + reply->body.size());
                return reply;
            }
            if (!fill()) return std::nullopt;
        }
    }
    // The bodies of the next `n` replies, each 200; fewer when one did not come.
    std::vector<std::string> bodies(std::size_t n) {
        std::vector<std::string> out;
        while (out.size() < n) {
            auto reply = next();
            if (!reply) break;
            EXPECT_EQ(reply->status, 200);
            out.push_back(std::move(reply->body));
        }
        return out;
    }
    // True when the peer closes (end of stream, or a reset) within kReadTimeout, whatever
    // comes before.
    bool closedByPeer() {
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
            if (n < 0) return false;  // the timeout
        }
    }

private:
    bool fill() {
        char buf[64 << 10];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string pending_;
};

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

TEST(connection, sendsAReplyLargerThanTheSocketTakesAsRoomComes) {
    servedThread io(kSmallBuffer, kSmallBuffer);
    client c(io.port(), kSmallBuffer);
    ASSERT_TRUE(c.send(get("/big") + get("/echo?after")));
    std::vector<std::string> bodies = c.bodies(2);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0].size(), kBigBody);
    EXPECT_TRUE(bodies[0] == bigBody()) << "the big body arrived changed";
    EXPECT_EQ(bodies[1], "after");
    // The connection is kept, and reads again.
    ASSERT_TRUE(c.send(get("/echo?again")));
    EXPECT_EQ(c.bodies(1), std::vector<std::string>{"again"});
}

TEST(connection, answersWhatCameBeforeThePeersHalfCloseThenCloses) {
    struct halfCloseCase {
        const char* name;
        std::string requests;
        std::vector<std::string> bodies;
        int buffer;  // both sides' socket buffers; 0: the system's
    };
    const halfCloseCase cases[] = {
        {"one small reply", get("/echo?1"), {"1"}, 0},
        {"a reply that waits for room, then one more",
         get("/big") + get("/echo?2"),
         {bigBody(), "2"},
         kSmallBuffer},
    };
    for (const halfCloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        servedThread io(c.buffer, c.buffer);
        client peer(io.port(), c.buffer);
        ASSERT_TRUE(peer.send(c.requests));
        peer.shutdownSend();
        std::vector<std::string> bodies = peer.bodies(c.bodies.size());
        EXPECT_EQ(bodies.size(), c.bodies.size());
        EXPECT_TRUE(bodies == c.bodies) << "the replies arrived changed";
        EXPECT_TRUE(peer.closedByPeer());
        EXPECT_TRUE(eventually([&] { return io.closed() == 1; }));
    }
}

// Pipelined requests that are all there when the thread wakes: the first read fills the
// thread's buffer (64 KiB) and leaves more in the socket, for which no new edge comes; all
// are answered, in order. And a second connection waiting meanwhile is answered after the
// first's turn of 64 steps, long before the first's last reply.
TEST(connection, answersPipelinedRequestsBeyondOneReadAndGivesOthersTheirTurn) {
    // Of about 40 bytes: 240 KiB, within the socket's buffer, and more than the reads that
    // the events of the accept alone would bring.
    constexpr int kCount = 6000;
    std::string requests;
    std::vector<std::string> expected;
    for (int i = 0; i < kCount; ++i) {
        requests += get("/echo?" + std::to_string(i));
        expected.push_back(std::to_string(i));
    }
    ASSERT_GT(requests.size(), 3 * threadBuffers::kReadChunk);
    servedThread io(0, 2 << 20);
    std::promise<void> release = io.hold();
    client busy(io.port(), 4 << 20);
    ASSERT_TRUE(busy.send(requests));
    client other(io.port());
    ASSERT_TRUE(other.send(get("/echo?other")));
    ASSERT_TRUE(busy.delivered() && other.delivered());
    release.set_value();

    std::vector<std::string> bodies = busy.bodies(expected.size());
    EXPECT_EQ(bodies.size(), expected.size());
    EXPECT_TRUE(bodies == expected) << "replies missing or out of order";
    EXPECT_EQ(other.bodies(1), std::vector<std::string>{"other"});
    std::vector<std::string> served = io.served();
    auto at = std::find(served.begin(), served.end(), "other") - served.begin();
    EXPECT_LT(at, 200) << "one connection kept the thread for " << at << " requests";
}

// A waiting request is resumed from another thread, through the hand-back queue, and its
// reply sent; so are many at once, each woken connection answered once.
TEST(connection, aWaitingRequestIsAnsweredWhenResumedFromAnotherThread) {
    constexpr int kWaiting = 50;
    servedThread io;
    std::vector<std::unique_ptr<client>> clients;
    for (int i = 0; i < kWaiting; ++i) {
        clients.push_back(std::make_unique<client>(io.port()));
        ASSERT_TRUE(clients.back()->send(get("/held") + get("/echo?next")));
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(io.held.mu);
        return io.held.held.size() == kWaiting;
    }));
    std::vector<heldReply*> held;
    {
        std::lock_guard lock(io.held.mu);
        held.swap(io.held.held);
    }
    std::thread([&] {
        for (heldReply* r : held) r->resumer_.resume();
    }).join();
    for (auto& c : clients) EXPECT_EQ(c->bodies(2), (std::vector<std::string>{"resumed", "next"}));
    EXPECT_EQ(io.held.destroyed.load(), kWaiting);
    EXPECT_EQ(io.held.abandoned.load(), 0);
}

// Waits until `n` requests wait in `io`'s heldReply and takes them out of its list.
std::vector<heldReply*> takeHeld(servedThread& io, std::size_t n) {
    std::vector<heldReply*> held;
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(io.held.mu);
        return io.held.held.size() == n;
    }));
    std::lock_guard lock(io.held.mu);
    held.swap(io.held.held);
    return held;
}

// A peer that resets while its request waits: the wait is called off and the connection
// ends at once, the waiting reply with it; when it is too late to call it off, the
// connection ends once the reply has been resumed, without writing it.
TEST(connection, aWaitingRequestWhosePeerResetsEndsWhereItWaits) {
    for (bool mayAbandon : {true, false}) {
        SCOPED_TRACE(mayAbandon ? "called off" : "too late to call off");
        servedThread io;
        io.held.mayAbandon = mayAbandon;
        client peer(io.port());
        ASSERT_TRUE(peer.send(get("/held")));
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(io.held.mu);
            return io.held.held.size() == 1;
        }));
        heldReply* waiting = io.held.held.front();
        peer.reset();
        ASSERT_TRUE(eventually([&] { return io.held.abandoned.load() == 1; }));
        if (mayAbandon) {
            EXPECT_TRUE(eventually([&] { return io.closed() == 1; }));
            EXPECT_EQ(io.held.destroyed.load(), 1);
            continue;
        }
        io.onThread([] { return 0; });
        EXPECT_EQ(io.closed(), 0) << "the connection went while its reply could still come back";
        EXPECT_EQ(io.held.destroyed.load(), 0);
        takeHeld(io, 1);
        waiting->resumer_.resume();
        EXPECT_TRUE(eventually([&] { return io.closed() == 1; }));
        EXPECT_EQ(io.held.destroyed.load(), 1);
        EXPECT_EQ(io.held.abandoned.load(), 1);
    }
}

// A peer that ends its sending side is told to the waiting reply once, whether the end
// comes while the request waits or with the request itself (no edge follows it then); input
// that is not the end is not; the reply and what was pipelined behind it still reach the
// peer, and the connection then closes.
TEST(connection, aWaitingRequestHearsOnceOfItsPeersEndOfInputAndStillGetsItsReply) {
    struct endCase {
        const char* name;
        bool withTheRequest;  // the end of input comes with the request
        bool moreInput;       // a request follows while it waits, before the end
    };
    const endCase cases[] = {
        {"half-close while it waits", false, false},
        {"half-close with the request", true, false},
        {"a pipelined request, then the half-close", false, true},
    };
    for (const endCase& c : cases) {
        SCOPED_TRACE(c.name);
        servedThread io;
        client peer(io.port());
        // A connection that has answered a request already, and waits for the next.
        ASSERT_TRUE(peer.send(get("/echo?first")));
        ASSERT_EQ(peer.bodies(1), std::vector<std::string>{"first"});
        ASSERT_TRUE(peer.send(get("/held")));
        if (c.withTheRequest) peer.shutdownSend();
        std::vector<heldReply*> held = takeHeld(io, 1);
        ASSERT_EQ(held.size(), 1u);
        if (c.moreInput) {
            ASSERT_TRUE(peer.send(get("/echo?behind")));
            // Once the bytes are in the service's socket their event is queued; a hand-back
            // runs after the events of its wake-up.
            ASSERT_TRUE(peer.delivered());
            io.onThread([] { return 0; });
            EXPECT_EQ(io.held.finished.load(), 0) << "more input was taken for its end";
        }
        if (!c.withTheRequest) peer.shutdownSend();
        ASSERT_TRUE(eventually([&] { return io.held.finished.load() >= 1; }));
        io.onThread([] { return 0; });
        EXPECT_EQ(io.held.finished.load(), 1);
        EXPECT_EQ(io.held.abandoned.load(), 0);
        EXPECT_EQ(io.closed(), 0);
        held.front()->resumer_.resume();
        std::vector<std::string> expected = {"resumed"};
        if (c.moreInput) expected.push_back("behind");
        EXPECT_EQ(peer.bodies(expected.size()), expected);
        EXPECT_TRUE(peer.closedByPeer());
        EXPECT_TRUE(eventually([&] { return io.closed() == 1; }));
    }
}

// The connections a thread holds when it shuts down (idle, halfway through a request, with a
// reply that waits for room, with a request whose wait is called off) are deleted, their
// sockets closed and each counted as closed; one whose wait cannot be called off is kept,
// and goes with the thread's object.
TEST(connection, theConnectionsOpenWhenTheThreadShutsDownAreClosedUnlessStillReferredTo) {
    for (bool mayAbandon : {true, false}) {
        SCOPED_TRACE(mayAbandon ? "the wait is called off" : "the wait goes on");
        servedThread io(kSmallBuffer, kSmallBuffer);
        io.held.mayAbandon = mayAbandon;
        client idle(io.port());
        ASSERT_TRUE(idle.send(get("/echo?1")));
        EXPECT_EQ(idle.bodies(1), std::vector<std::string>{"1"});
        client halfway(io.port());
        ASSERT_TRUE(halfway.send("GET /echo?2 HTTP/1.1\r\nHost: te"));
        client unread(io.port(), kSmallBuffer);
        ASSERT_TRUE(unread.send(get("/big")));
        client waiting(io.port());
        ASSERT_TRUE(waiting.send(get("/held")));
        ASSERT_TRUE(eventually([&] {
            std::size_t held;
            {
                std::lock_guard lock(io.held.mu);
                held = io.held.held.size();
            }
            return held == 1 && io.owned() == 4;
        }));
        EXPECT_EQ(io.closed(), 0);

        EXPECT_EQ(io.stop(), mayAbandon ? 0u : 1u);
        EXPECT_EQ(io.closed(), mayAbandon ? 4 : 3);
        EXPECT_TRUE(idle.closedByPeer());
        EXPECT_TRUE(halfway.closedByPeer());
        EXPECT_TRUE(unread.closedByPeer());
        EXPECT_EQ(io.held.destroyed.load(), mayAbandon ? 1 : 0);
    }
}

// A refused request with more input behind it: the 400 goes out whole, the connection stops
// sending, drains what the peer sends, and closes once the peer ends its side, with no
// reset to destroy the reply.
TEST(connection, aRefusedRequestLingersAndItsReplyArrivesWhole) {
    servedThread io;
    client peer(io.port());
    ASSERT_TRUE(peer.send("BAD REQUEST LINE\r\n\r\n" + std::string(100 << 10, 'x')));
    auto refused = peer.next();
    ASSERT_TRUE(refused) << "the reply was lost";
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->header("Connection"), "close");
    ASSERT_TRUE(peer.send(std::string(10 << 10, 'y')));
    peer.shutdownSend();
    EXPECT_TRUE(peer.closedByPeer());
    EXPECT_TRUE(eventually([&] { return io.closed() == 1; }));
}

}  // namespace
}  // namespace qstats::httpd
