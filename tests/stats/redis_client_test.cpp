// The Redis client against a real redis-server: replies, login, and each way a call fails.
#include "stats/redis_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/redis_server.hpp"

namespace qstats::stats {
namespace {

using namespace std::chrono_literals;
using namespace qstats::testing;
using ::testing::HasSubstr;
using ::testing::Not;

redisEndpoint endpointOf(const redisServer& redis, std::string password = kRedisPassword) {
    redisEndpoint e;
    e.host = "127.0.0.1";
    e.port = static_cast<std::uint16_t>(redis.port());
    e.password = std::move(password);
    return e;
}

const redisArgs kPing{"PING"};

TEST(redisClient, sendsCommandsInOneRoundTripAndTakesErrorRepliesAsReplies) {
    redisServer redis;
    redisClient client(endpointOf(redis), {});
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
    ASSERT_EQ(replies->size(), commands.size());
    EXPECT_EQ((*replies)[0].type, redisValue::kind::status);
    EXPECT_EQ((*replies)[1].text, std::string("a\0b", 3));
    EXPECT_EQ((*replies)[2].type, redisValue::kind::nil);
    EXPECT_TRUE((*replies)[3].isError());
    EXPECT_EQ((*replies)[4].integer, 2);
    ASSERT_EQ((*replies)[5].elements.size(), 2u);
    EXPECT_EQ((*replies)[5].elements[1].text, "y");
    EXPECT_TRUE(client.connected());
}

TEST(redisClient, selectsTheDatabaseOfTheEndpoint) {
    redisServer redis;
    redisEndpoint e = endpointOf(redis);
    e.database = 2;
    redisClient client(e, {});
    const std::vector<redisArgs> set = {{"SET", "in-two", "yes"}};
    ASSERT_TRUE(client.run(set));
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
    EXPECT_EQ(refused.error().kind, redisTrouble::refused);
    EXPECT_THAT(refused.error().message, HasSubstr("AUTH: WRONGPASS"));
    EXPECT_THAT(refused.error().message, Not(HasSubstr("not-the-password")));
    EXPECT_FALSE(wrong.connected());

    redisClient client(endpointOf(redis), {});
    ASSERT_TRUE(client.run(std::span(&kPing, 1)));
    redis.stop();
    auto down = client.run(std::span(&kPing, 1));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, redisTrouble::unavailable);
    auto refusedConnect = client.run(std::span(&kPing, 1));
    ASSERT_FALSE(refusedConnect);
    EXPECT_THAT(refusedConnect.error().message, HasSubstr("connect: Connection refused"));

    redis.start();
    auto again = client.run(std::span(&kPing, 1));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->front().text, "PONG");
}

TEST(redisClient, aServerThatDoesNotAnswerFailsTheCallWithinItsTimeout) {
    redisServer redis;
    redisClient client(endpointOf(redis), {.connect = 200ms, .command = 200ms});
    ASSERT_TRUE(client.run(std::span(&kPing, 1)));
    redis.pause();
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "on the open connection" : "on a new one");
        auto start = std::chrono::steady_clock::now();
        auto r = client.run(std::span(&kPing, 1));
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, redisTrouble::unavailable);
        // The kernel accepts the connection of a stopped server; the login gets no reply.
        EXPECT_THAT(r.error().message, HasSubstr("no reply within 200 ms"));
        EXPECT_LT(took, 2s);
    }
    redis.resume();
}

TEST(redisClient, aReplyLargerThanTheBoundFailsTheCall) {
    redisServer redis;
    redisClient client(endpointOf(redis), {});
    const std::vector<redisArgs> fill = {
        {"SET", "big", std::string(redisClient::kMaxReplyBytes + 1, 'x')}};
    ASSERT_TRUE(client.run(fill));
    const std::vector<redisArgs> get = {{"GET", "big"}};
    auto r = client.run(get);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr("replies over 65536 bytes"));
}

TEST(redisClient, aConnectionClosedWhileIdleIsReplacedOnceWhenTheCallMayRunTwice) {
    redisServer redis;
    redisClient client(endpointOf(redis), {});
    ASSERT_TRUE(client.run(std::span(&kPing, 1)));
    // A restart between two calls, as after an idle timeout or a failover.
    redis.stop();
    redis.start();
    auto retried = client.run(std::span(&kPing, 1), /*retryStale=*/true);
    ASSERT_TRUE(retried) << retried.error().message;

    redis.stop();
    redis.start();
    EXPECT_FALSE(client.run(std::span(&kPing, 1)));
    EXPECT_TRUE(client.run(std::span(&kPing, 1)));
}

}  // namespace
}  // namespace qstats::stats
