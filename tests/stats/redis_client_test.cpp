// The Redis client against a real redis-server: replies, login, and each way a call fails.
#include "stats/redis_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.hpp"
#include "support/redis_server.hpp"

namespace qstats::stats {
namespace {

using namespace std::chrono_literals;
using namespace qstats::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// The password defaults to the test server's own, so a caller passes one only to have the login
// refused.
redisEndpoint endpointOf(const redisServer& redis, std::string password = kRedisPassword) {
    redisEndpoint e;
    e.host = "127.0.0.1";
    e.port = static_cast<std::uint16_t>(redis.port());
    e.password = std::move(password);
    return e;
}

// Passed as std::span(&kPing, 1), a batch of one command that needs no vector.
const redisArgs kPing{"PING"};

TEST(redisClient, sendsCommandsInOneRoundTripAndTakesErrorRepliesAsReplies) {
    redisServer redis;
    redisClient client(endpointOf(redis), {});
    // The order matters: INCR gets its error reply because k already holds text, and LRANGE reads
    // the list that RPUSH made. The length given with "a\0b" keeps the bytes from the NUL on, so
    // the test also shows that arguments and replies are not cut there.
    const std::vector<redisArgs> commands = {
        {"SET", "k", std::string("a\0b", 3)},
        {"GET", "k"},
        {"GET", "none"},
        {"INCR", "k"},  // not a number: an error reply
        {"RPUSH", "l", "x", "y"},
        {"LRANGE", "l", "0", "-1"},
    };
    auto replies = client.run(commands);
    ASSERT_TRUE(replies) << replies.error().message;
    // Has to be an ASSERT, as the lines below index the replies by the position of their command.
    ASSERT_EQ(replies->size(), commands.size());
    EXPECT_EQ((*replies)[0].type, redisValue::kind::status);
    EXPECT_EQ((*replies)[1].text, std::string("a\0b", 3));
    EXPECT_EQ((*replies)[2].type, redisValue::kind::nil);
    EXPECT_TRUE((*replies)[3].isError());
    EXPECT_EQ((*replies)[4].integer, 2);
    ASSERT_EQ((*replies)[5].elements.size(), 2u);
    EXPECT_EQ((*replies)[5].elements[1].text, "y");
    // An error reply in the middle of a batch neither fails the call nor costs the connection.
    EXPECT_TRUE(client.connected());
}

TEST(redisClient, selectsTheDatabaseOfTheEndpoint) {
    redisServer redis;
    redisEndpoint e = endpointOf(redis);
    e.database = 2;
    redisClient client(e, {});
    const std::vector<redisArgs> set = {{"SET", "in-two", "yes"}};
    ASSERT_TRUE(client.run(set));
    // The helper's own connection reads a different database, where the key must be missing; the
    // script below switches to database 2 and reads it within one command.
    EXPECT_EQ(redis.command({"GET", "in-two"}), "(nil)");
    EXPECT_EQ(
        redis.command({"EVAL", "redis.call('select', 2) return redis.call('get', 'in-two')", "0"}),
        "yes");
}

TEST(redisClient, eachFailureSaysWhyWithoutThePasswordAndTheNextCallConnectsAnew) {
    redisServer redis;
    // A password that Redis refuses, and one that it would quote if it quoted any.
    redisClient wrong(endpointOf(redis, "not-the-password"), {});
    auto refused = wrong.run(std::span(&kPing, 1));
    ASSERT_FALSE(refused);
    // A login that Redis turns down is told apart from a server that cannot be reached, which is
    // reported as unavailable further down.
    EXPECT_EQ(refused.error().kind, redisTrouble::refused);
    EXPECT_THAT(refused.error().message, HasSubstr("AUTH: WRONGPASS"));
    EXPECT_THAT(refused.error().message, Not(HasSubstr("not-the-password")));
    EXPECT_FALSE(wrong.connected());

    redisClient client(endpointOf(redis), {});
    ASSERT_TRUE(client.run(std::span(&kPing, 1)));
    redis.stop();
    // This call still holds the connection that the stop broke. Its failure drops that connection,
    // so the next call has to connect and meets a closed port.
    auto down = client.run(std::span(&kPing, 1));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, redisTrouble::unavailable);
    auto refusedConnect = client.run(std::span(&kPing, 1));
    ASSERT_FALSE(refusedConnect);
    EXPECT_THAT(refusedConnect.error().message, HasSubstr("connect: Connection refused"));

    // The client keeps the endpoint it was built with, so the server has to come back on the same
    // port for this call to succeed.
    redis.start();
    auto again = client.run(std::span(&kPing, 1));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->front().text, "PONG");
}

TEST(redisClient, aServerThatDoesNotAnswerFailsTheCallWithinItsTimeout) {
    redisServer redis;
    redisClient client(endpointOf(redis), {.connect = 200ms, .command = 200ms});
    // Leaves an open connection behind for the first round of the loop.
    ASSERT_TRUE(client.run(std::span(&kPing, 1)));
    redis.pause();
    // The flag only labels the trace. The order comes from the client: the first timeout drops the
    // open connection, so the second round has to make a new one.
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "on the open connection" : "on a new one");
        auto start = std::chrono::steady_clock::now();
        auto r = client.run(std::span(&kPing, 1));
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, redisTrouble::unavailable);
        // The kernel accepts the connection of a stopped server; the login gets no reply.
        EXPECT_THAT(r.error().message, HasSubstr("no reply within 200 ms"));
        // Far above the 200 ms limit, to leave room for a slow machine while still catching a call
        // that hangs.
        EXPECT_LT(took, 2s);
    }
    redis.resume();
}

TEST(redisClient, aReplyLargerThanTheBoundFailsTheCall) {
    redisServer redis;
    redisClient client(endpointOf(redis), {});
    // One byte over the bound in the value alone. Storing it succeeds because the bound applies to
    // replies, and the reply to SET is short.
    const std::vector<redisArgs> fill = {
        {"SET", "big", std::string(redisClient::kMaxReplyBytes + 1, 'x')}};
    ASSERT_TRUE(client.run(fill));
    const std::vector<redisArgs> get = {{"GET", "big"}};
    auto r = client.run(get);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr("replies over 65536 bytes"));
}

// A peer on loopback that answers the first bytes of each connection with `reply`, then
// holds the connection until it goes.
class scriptedPeer {
public:
    // The listener and its port are set before the thread starts, because serve uses the listener
    // at once and the test asks for the port right after construction.
    explicit scriptedPeer(std::string reply) : reply_(std::move(reply)) {
        listener_ = listenLoopback(4, port_);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listener down makes the blocked accept4 fail, which ends the loop in serve.
    ~scriptedPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        // Joined before the close, so that serve cannot call accept4 on a descriptor number that
        // has been closed and perhaps given out again.
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

private:
    // Takes one connection at a time and waits for its first bytes, whatever they are, so a client
    // that connects must send something or close before the next is served. Each connection gets
    // the reply once at most.
    void serve() {
        for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            char request[4096];
            if (::read(fd, request, sizeof request) > 0)
                (void)::write(fd, reply_.data(), reply_.size());
            // Kept open so that the client's error comes from the reply it read and not from a
            // closed connection.
            held_.push_back(fd);
        }
        for (int fd : held_) ::close(fd);
    }

    std::string reply_;
    int listener_ = -1;
    int port_ = 0;
    // Touched by the serving thread alone, so it needs no lock.
    std::vector<int> held_;
    std::thread thread_;
};

// hiredis allocates an array's slots when it reads the count: a count beyond any reply this
// client asks for fails the call at once, before anything is allocated for it.
TEST(redisClient, anArrayLongerThanAnyCallNeedsFailsTheCallBeforeItIsMade) {
    // The longest array that is still accepted, sent in full: the count and then 64 integers.
    std::string sixtyFour = "*64\r\n";
    for (int i = 0; i < 64; ++i) sixtyFour += ":1\r\n";
    struct testCase {
        std::string reply;
        std::string error;  // empty: the call succeeds
    };
    // The refused rows send counts without the elements. A client that waited for those would run
    // into its 200 ms timeout and report another message, so the exact text proves that the count
    // alone was enough. The last row shows that nested arrays are checked too.
    const testCase cases[] = {
        {sixtyFour, ""},
        {"*65\r\n", "read: an array of more than 64 elements"},
        {"*2147483647\r\n", "read: an array of more than 64 elements"},
        {"*1\r\n*2147483647\r\n", "read: an array of more than 64 elements"},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 20));
        scriptedPeer peer(c.reply);
        redisEndpoint e;
        e.host = "127.0.0.1";
        // No password or database is set, so the ping is the first thing sent and gets the peer's
        // only reply.
        e.port = peer.port();
        redisClient client(e, {.connect = 200ms, .command = 200ms});
        const auto start = std::chrono::steady_clock::now();
        auto r = client.run(std::span(&kPing, 1));
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            ASSERT_EQ(r->size(), 1u);
            EXPECT_EQ((*r)[0].elements.size(), 64u);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, redisTrouble::unavailable);
        EXPECT_EQ(r.error().message, c.error);
        // The rest of a refused reply could still arrive, so the connection must not serve another
        // call.
        EXPECT_FALSE(client.connected());
        EXPECT_LT(took, 1s);
    }
}

TEST(redisClient, aConnectionClosedWhileIdleIsReplacedOnceWhenTheCallMayRunTwice) {
    redisServer redis;
    redisClient client(endpointOf(redis), {});
    ASSERT_TRUE(client.run(std::span(&kPing, 1)));
    // A restart between two calls, as after an idle timeout or a failover.
    redis.stop();
    redis.start();
    // The client still holds the connection from before the restart; with retryStale it replaces
    // it and sends the ping again within this call.
    auto retried = client.run(std::span(&kPing, 1), /*retryStale=*/true);
    ASSERT_TRUE(retried) << retried.error().message;

    redis.stop();
    redis.start();
    // Without the flag the stale connection fails the call, since a command might otherwise run
    // twice. That failure drops the connection, so the same ping succeeds on the next line.
    EXPECT_FALSE(client.run(std::span(&kPing, 1)));
    EXPECT_TRUE(client.run(std::span(&kPing, 1)));
}

}  // namespace
}  // namespace qstats::stats
