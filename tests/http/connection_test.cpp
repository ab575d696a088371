// A connection's socket side over loopback TCP: waits for room and for input, the peer's
// half-close, pipelining past one read and one turn, and the connections a stopping thread
// leaves. A missed wake-up shows here as a read that times out.
#include "http/connection.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "http/readiness.hpp"
#include "support/raw_http.hpp"

namespace qstats::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::rawConnection;

// How long a client waits for each read before the test calls the wake-up missed.
constexpr auto kReadTimeout = 5s;
// The most that the connection reads at once (connection.cpp's kReadChunk).
constexpr std::size_t kConnectionReadSize = 64 << 10;
// A reply body many times what the small socket buffers below hold.
constexpr std::size_t kBigBody = 1 << 20;

// The big body: bytes that differ from their neighbours, so that a rest sent from the
// wrong place or twice does not read as the same body.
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

// One I/O thread serving on a loopback port, as the listener runs one: an io_context with
// its readinessSet, run by a thread of its own. Each accepted connection is handed to
// serveConnection on that thread; the router answers "/echo?X" with X and "/big" with
// bigBody().
class ioThread {
public:
    ioThread() {
        router_.handle("/echo", [](replyWriter& w, const requestView& r) { w.write(r.query); });
        router_.handle("/big", [](replyWriter& w, const requestView&) { w.write(bigBody()); });
        asio::use_service<readinessSet>(*context_);
        acceptor_.emplace(context_->get_executor(),
                          tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port_ = acceptor_->local_endpoint().port();
        thread_ = std::thread([this] { context_->run(); });
    }
    ioThread(const ioThread&) = delete;
    ioThread& operator=(const ioThread&) = delete;
    ~ioThread() { stop(); }

    int port() const { return port_; }
    // How many served connections have ended.
    int closed() const { return observer_.closed.load(); }

    // Accepts the next connection on the thread, with a send and a receive buffer of that
    // many bytes when not 0, and returns its descriptor, to be looked at from outside until
    // serve() serves it.
    int accept(int sendBuffer = 0, int receiveBuffer = 0) {
        return onThread([this, sendBuffer, receiveBuffer] {
            accepted_.emplace(acceptor_->accept());
            if (sendBuffer) accepted_->set_option(asio::socket_base::send_buffer_size(sendBuffer));
            if (receiveBuffer)
                accepted_->set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
            return accepted_->native_handle();
        });
    }
    // Serves the connection accepted last, as the listener's accept loop does.
    void serve() {
        onThread([this] {
            serveConnection(std::move(*accepted_), router_, &observer_);
            accepted_.reset();
            return 0;
        });
    }
    void acceptAndServe(int sendBuffer = 0) {
        accept(sendBuffer);
        serve();
    }

    // The connections that wait in the thread's set, for input or for room.
    std::size_t waiting() {
        return onThread(
            [this] { return asio::use_service<readinessSet>(*context_).heldForTest(); });
    }

    // Stops the thread and ends its io_context, as the end of serving does.
    void stop() {
        if (!thread_.joinable()) return;
        context_->stop();
        thread_.join();
        accepted_.reset();
        acceptor_.reset();
        work_.reset();
        context_.reset();
    }

private:
    // Runs `f` on the thread and returns what it returned; throws when the thread does not
    // get to it in time.
    template <class F>
    std::invoke_result_t<F&> onThread(F f) {
        std::packaged_task<std::invoke_result_t<F&>()> task(std::move(f));
        auto result = task.get_future();
        asio::post(*context_, std::move(task));
        if (result.wait_for(kReadTimeout) != std::future_status::ready)
            throw std::runtime_error("the I/O thread did not run a posted call");
        return result.get();
    }

    closeCounter observer_;
    routeTable router_;
    std::unique_ptr<asio::io_context> context_ = std::make_unique<asio::io_context>(1);
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        context_->get_executor()};
    std::optional<connectionAcceptor> acceptor_;
    std::optional<connectionSocket> accepted_;  // between accept() and serve()
    int port_ = 0;
    std::thread thread_;
};

std::string get(const std::string& target, std::size_t filler = 0) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: test\r\n";
    if (filler) request += "X-Filler: " + std::string(filler, 'f') + "\r\n";
    return request + "\r\n";
}

// Reads `n` replies and returns their bodies; fewer when a read timed out.
std::vector<std::string> readBodies(rawConnection& c, std::size_t n) {
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < n; ++i) {
        auto reply = c.readReply();
        if (!reply) break;
        EXPECT_EQ(reply->status, 200);
        bodies.push_back(std::move(reply->body));
    }
    return bodies;
}

// Waits, up to the read timeout, until `fd` holds at least `bytes` unread bytes.
bool awaitUnread(int fd, std::size_t bytes) {
    for (auto waited = 0ms; waited < kReadTimeout; waited += 2ms) {
        int unread = 0;
        if (::ioctl(fd, FIONREAD, &unread) != 0) return false;
        if (static_cast<std::size_t>(unread) >= bytes) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// Small buffers on both sides: a reply of 1 MiB goes out a few KiB at a time, each part
// after the connection waited for room.
constexpr int kSmallBuffer = 4096;

TEST(connection, sendsAReplyLargerThanTheSocketTakesAsRoomComes) {
    ioThread io;
    rawConnection client(io.port(), kReadTimeout, kSmallBuffer);
    io.acceptAndServe(kSmallBuffer);
    ASSERT_TRUE(client.send(get("/big") + get("/echo?after")));
    // A peer slow to read: the socket fills and the connection has to wait for room.
    std::this_thread::sleep_for(50ms);
    std::vector<std::string> bodies = readBodies(client, 2);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0].size(), kBigBody);
    EXPECT_TRUE(bodies[0] == bigBody()) << "the big body arrived changed";
    EXPECT_EQ(bodies[1], "after");
    // The connection is kept, and reads again.
    ASSERT_TRUE(client.send(get("/echo?again")));
    EXPECT_EQ(readBodies(client, 1), std::vector<std::string>{"again"});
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
        ioThread io;
        rawConnection client(io.port(), kReadTimeout, c.buffer);
        io.acceptAndServe(c.buffer);
        ASSERT_TRUE(client.send(c.requests));
        client.shutdownSend();
        std::vector<std::string> bodies = readBodies(client, c.bodies.size());
        EXPECT_EQ(bodies.size(), c.bodies.size());
        EXPECT_TRUE(bodies == c.bodies) << "the replies arrived changed";
        EXPECT_TRUE(client.closedByPeer(kReadTimeout));
    }
}

// Pipelined requests are answered in order, all of them: beyond the 64 a connection answers
// in one turn before the thread's others get theirs, and beyond what one read takes, where
// the rest is in the socket and no new readiness comes for it.
TEST(connection, answersPipelinedRequestsInOrderBeyondOneTurnAndOneRead) {
    struct pipelineCase {
        const char* name;
        int count;
        std::size_t filler;  // bytes of a header field that pads each request
    };
    const pipelineCase cases[] = {
        {"200 requests in one read", 200, 0},
        {"300 requests of 1 KiB, several reads", 300, 1000},
    };
    for (const pipelineCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string requests;
        std::vector<std::string> expected;
        for (int i = 0; i < c.count; ++i) {
            requests += get("/echo?" + std::to_string(i), c.filler);
            expected.push_back(std::to_string(i));
        }
        ioThread io;
        rawConnection client(io.port(), kReadTimeout);
        // Room for all of it, so that it is there before the connection's first read.
        const int fd = io.accept(0, 1 << 20);
        std::thread writer([&] { EXPECT_TRUE(client.send(requests)); });
        EXPECT_TRUE(awaitUnread(fd, std::min(requests.size(), kConnectionReadSize + 1)));
        io.serve();
        std::vector<std::string> bodies = readBodies(client, expected.size());
        writer.join();
        EXPECT_EQ(bodies.size(), expected.size());
        EXPECT_EQ(bodies, expected);
    }
}

// Connections waiting when the thread stops (idle, halfway through a request, and with a
// reply that waits for room) are deleted with the thread's io_context: their sockets close
// and each counts as closed.
TEST(connection, theConnectionsOpenWhenTheThreadStopsAreClosed) {
    ioThread io;
    rawConnection idle(io.port(), kReadTimeout);
    io.acceptAndServe();
    ASSERT_TRUE(idle.send(get("/echo?1")));
    EXPECT_EQ(readBodies(idle, 1), std::vector<std::string>{"1"});
    rawConnection halfway(io.port(), kReadTimeout);
    io.acceptAndServe();
    ASSERT_TRUE(halfway.send("GET /echo?2 HTTP/1.1\r\nHost: te"));
    rawConnection unread(io.port(), kReadTimeout, kSmallBuffer);
    io.acceptAndServe(kSmallBuffer);
    ASSERT_TRUE(unread.send(get("/big")));

    std::size_t waiting = 0;
    for (auto waited = 0ms; waited < kReadTimeout && waiting < 3; waited += 2ms) {
        waiting = io.waiting();
        if (waiting < 3) std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(waiting, 3u);
    EXPECT_EQ(io.closed(), 0);

    io.stop();
    EXPECT_EQ(io.closed(), 3);
    EXPECT_TRUE(idle.closedByPeer(kReadTimeout));
    EXPECT_TRUE(halfway.closedByPeer(kReadTimeout));
    EXPECT_TRUE(unread.closedByPeer(kReadTimeout));
}

}  // namespace
}  // namespace qstats::http
