// A parked connection over loopback TCP: what its reply hears of a client that leaves.
#include "http/connection.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/readiness.hpp"
#include "support/raw_http.hpp"

namespace qstats::http {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What the parked reply heard, kept outside it since the connection deletes it.
struct parkRecord {
    int waits = 0;
    int withdraws = 0;
    int inputEnds = 0;
    int writes = 0;
    int deletes = 0;
    bool withdrawAnswer = true;  // what withdraw() says
    class probeReply* parked = nullptr;
};

class probeReply final : public parkedReply {
public:
    explicit probeReply(parkRecord& r) : r_(r) {}
    ~probeReply() override { ++r_.deletes; }
    // What it waits for is there. Only while it waits and was not withdrawn.
    void comeBack() {
        r_.parked = nullptr;
        resume();
    }

private:
    void wait() override {
        ++r_.waits;
        r_.parked = this;
    }
    void writeReply(replyWriter& w) override {
        ++r_.writes;
        w.write("late\n");
    }
    bool withdraw() override {
        ++r_.withdraws;
        if (r_.withdrawAnswer) r_.parked = nullptr;
        return r_.withdrawAnswer;
    }
    void inputEnded() override { ++r_.inputEnds; }
    parkRecord& r_;
};

class closeCounter final : public trafficObserver {
public:
    int closed = 0;

private:
    void connectionAccepted() override {}
    void acceptFailed() override {}
    void connectionClosed() override { ++closed; }
    void answered(answerId, int) override {}
};

// One I/O thread's io_context, run by the test, serving "/wait" (which parks a probeReply)
// on a loopback port; the test's client is a blocking socket.
class parkedConnection : public ::testing::Test {
protected:
    parkedConnection() {
        asio::use_service<readinessSet>(context);
        router.handle("/wait", [this](replyWriter& w, const requestView&) {
            w.park(std::make_unique<probeReply>(record));
        });
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        acceptor.listen();
    }
    ~parkedConnection() override {
        if (client >= 0) ::close(client);
    }
    // A new client connection (the one before is closed), served once accepted; each test
    // makes its own.
    void connect() {
        if (client >= 0) ::close(client);
        acceptor.async_accept([this](const boost::system::error_code& ec, connectionSocket s) {
            if (!ec) serveConnection(std::move(s), router, &observer);
        });
        client = testing::connectLoopback(acceptor.local_endpoint().port());
    }

    // Runs the io_context until `done` holds, at most `limit`; whether it held.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 2s) {
        for (auto deadline = std::chrono::steady_clock::now() + limit; !done();) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            context.restart();
            context.run_for(5ms);
        }
        return true;
    }
    void send(std::string_view bytes) {
        ASSERT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void reset() {
        linger abort{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(client);
        client = -1;
    }
    // What the client has been sent by now, without waiting.
    std::string received() {
        std::string all;
        char buf[4096];
        for (ssize_t n; (n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            all.append(buf, static_cast<std::size_t>(n));
        return all;
    }

    parkRecord record;
    closeCounter observer;
    routeTable router;
    asio::io_context context{1};
    connectionAcceptor acceptor{context.get_executor()};
    int client = -1;
};

const std::string kWait = "GET /wait HTTP/1.1\r\nHost: a\r\n\r\n";

TEST_F(parkedConnection, aResetClientsReplyIsWithdrawnAndTheConnectionEndsWithIt) {
    connect();
    send(kWait);
    ASSERT_TRUE(runUntil([&] { return record.waits == 1; }));
    reset();
    ASSERT_TRUE(runUntil([&] { return observer.closed == 1; }));
    EXPECT_EQ(record.withdraws, 1);
    EXPECT_EQ(record.deletes, 1);
    EXPECT_EQ(record.writes, 0);
}

TEST_F(parkedConnection, aReplyTooLateToWithdrawComesBackAndTheConnectionEndsAfterIt) {
    record.withdrawAnswer = false;
    connect();
    send(kWait);
    ASSERT_TRUE(runUntil([&] { return record.waits == 1; }));
    reset();
    ASSERT_TRUE(runUntil([&] { return record.withdraws == 1; }));
    context.restart();
    context.run_for(50ms);
    // Still parked: the reply owns the connection until it is back.
    EXPECT_EQ(observer.closed, 0);
    EXPECT_EQ(record.deletes, 0);
    record.parked->comeBack();
    ASSERT_TRUE(runUntil([&] { return observer.closed == 1; }));
    EXPECT_EQ(record.writes, 1);
    EXPECT_EQ(record.deletes, 1);
    EXPECT_EQ(record.withdraws, 1);
}

TEST_F(parkedConnection, anEndOfInputIsToldOnceAndTheReplyStillReachesTheClient) {
    struct testCase {
        const char* name;
        bool withTheRequest;  // the end of input comes with the request
        bool moreInput;       // a request follows while it waits, before the end
    };
    // On a connection that has answered a request already, and waits for the next: the end
    // that comes with a request is told to the connection before it parks, with no edge
    // after it.
    const testCase cases[] = {
        {"half-close while parked", false, false},
        {"half-close with the request", true, false},
        {"a pipelined request, then the half-close", false, true},
    };
    const std::string kNone = "GET /none HTTP/1.1\r\nHost: a\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record = parkRecord{};
        observer.closed = 0;
        connect();
        send(kNone);
        std::string got;
        ASSERT_TRUE(runUntil([&] { return (got += received()).find("404") != std::string::npos; }));
        send(kWait);
        if (c.withTheRequest) ::shutdown(client, SHUT_WR);
        ASSERT_TRUE(runUntil([&] { return record.waits == 1; }));
        if (c.moreInput) {
            send(kNone);
            context.restart();
            context.run_for(50ms);
            // More input is no end of it.
            EXPECT_EQ(record.inputEnds, 0);
        }
        if (!c.withTheRequest) ::shutdown(client, SHUT_WR);
        ASSERT_TRUE(runUntil([&] { return record.inputEnds >= 1; }));
        context.restart();
        context.run_for(50ms);
        EXPECT_EQ(record.inputEnds, 1);
        EXPECT_EQ(record.withdraws, 0);
        EXPECT_EQ(observer.closed, 0);
        ASSERT_TRUE(record.parked);
        record.parked->comeBack();
        ASSERT_TRUE(runUntil([&] { return observer.closed == 1; }));
        got = received();
        EXPECT_NE(got.find("\r\n\r\nlate\n"), std::string::npos) << got;
        // The pipelined request is answered after it (the router's 404).
        EXPECT_EQ(got.find("404 Not Found") != std::string::npos, c.moreInput) << got;
    }
}

}  // namespace
}  // namespace qstats::http
