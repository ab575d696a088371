// Replicas of the real binary sharing one snapshot through a real redis-server: one exchange
// per lifetime between them, a back-off for all, Redis gone and back, poisoned values and a
// wrong password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "stats/stats_json.hpp"
#include "support/raw_http.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"
#include "support/silent_name_server.hpp"
#include "support/stats_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kGet = "GET /api/stats HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kSnapshotKey = "quorbex-stats:snapshot";
const std::string kBackOffKey = "quorbex-stats:backoff";

// A replica of the service on the shared Redis (at `redisUrl`), with metrics on a port of
// their own.
struct replica {
    replica(const testUpstream& upstream, const std::string& redisUrl)
        : metricsPort(freePort()),
          service(QSTATS_BINARY, upstream.url(), childLimits{},
                  {{"QUORBEX_REDIS_URL", redisUrl},
                   {"QUORBEX_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}}) {}

    // The step's count by how it ended, from a scrape.
    double calls(const std::string& step, const std::string& outcome) const {
        return scrapeSample(metricsPort, "quorbex_stats_snapshot_sharing_calls_total{step=\"" +
                                             step + "\",outcome=\"" + outcome + "\"}");
    }
    std::size_t linesWith(const std::string& text) const {
        std::size_t n = 0;
        for (const std::string& line : logMessages(service.log()))
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }

    int metricsPort;
    statsService service;
};

class sharedSnapshotReplicas : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& r : replicas) {
            EXPECT_TRUE(r->service.running()) << "a replica died: " << r->service.log();
            EXPECT_THAT(r->service.log(), Not(HasSubstr(kRedisPassword)));
        }
    }
    replica& start(const std::string& url = "") {
        replicas.push_back(std::make_unique<replica>(upstream, url.empty() ? redis.url() : url));
        return *replicas.back();
    }
    // One request to `r` on a connection of its own; its reply must be the upstream's snapshot.
    void expectSnapshot(const replica& r) {
        auto reply = exchange(r.service.port(), kGet);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200) << reply->body;
        EXPECT_EQ(reply->body, stats::statsJson(sampleStats()) + "\n");
    }

    redisServer redis;
    testUpstream upstream{testUpstreamOptions{.threads = 2, .recordRequests = false}};
    std::vector<std::unique_ptr<replica>> replicas;
};

TEST_F(sharedSnapshotReplicas, threeReplicasUnderLoadMakeOneExchangePerLifetimeBetweenThem) {
    for (int i = 0; i < 3; ++i) start();
    expectSnapshot(*replicas[0]);
    ASSERT_EQ(upstream.requestCount(), 1u);

    // Two clients on each replica for a lifetime and a second: the snapshot of the first
    // exchange, then that of the one exchange made when it ran out. Alone, each replica would
    // have made two.
    const auto until = std::chrono::steady_clock::now() + 11s;
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (const auto& r : replicas) {
        for (int c = 0; c < 2; ++c) {
            clients.emplace_back([&, port = r->service.port()] {
                rawConnection conn(port, 5s);
                while (std::chrono::steady_clock::now() < until) {
                    auto reply = conn.send(kGet) ? conn.readReply() : std::nullopt;
                    if (!reply || reply->status != 200) {
                        ++failed;
                        return;
                    }
                    ++answered;
                    std::this_thread::sleep_for(1ms);
                }
            });
        }
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(answered.load(), 1000);
    EXPECT_EQ(upstream.requestCount(), 2u);
    // The other two replicas took each snapshot from Redis: on their first look, while they
    // waited for the turn, or on the second look that asks for it (a replica slower than the
    // holder's whole exchange finds the snapshot there).
    double taken = 0;
    for (const auto& r : replicas)
        taken +=
            r->calls("read", "hit") + r->calls("wait", "snapshot") + r->calls("lock", "snapshot");
    EXPECT_GE(taken, 4);
    for (const auto& r : replicas)
        EXPECT_EQ(r->linesWith("snapshot sharing"), 0u) << r->service.log();
}

TEST_F(sharedSnapshotReplicas, redisStoppedAndStartedAgainStopsSharingThenResumesIt) {
    replica& a = start();
    replica& b = start();
    expectSnapshot(a);
    expectSnapshot(b);
    ASSERT_EQ(upstream.requestCount(), 1u);

    // Each replica finds Redis gone at its next refresh and makes its own exchange.
    redis.stop();
    auto askUntil = [&](const std::string& line) {
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline &&
               (a.linesWith(line) == 0 || b.linesWith(line) == 0)) {
            expectSnapshot(a);
            expectSnapshot(b);
            std::this_thread::sleep_for(100ms);
        }
    };
    askUntil("snapshot sharing stopped");
    EXPECT_EQ(upstream.requestCount(), 3u);
    for (const replica* r : {&a, &b}) {
        EXPECT_EQ(r->linesWith("snapshot sharing stopped: redis 127.0.0.1:" +
                               std::to_string(redis.port()) + ": connect: Connection refused"),
                  1u)
            << r->service.log();
        EXPECT_EQ(scrapeSample(r->metricsPort, "quorbex_stats_snapshot_sharing_up"), 0);
    }

    // Back (and empty): one exchange again between the two at the next refresh.
    redis.start();
    askUntil("snapshot sharing resumed");
    EXPECT_EQ(upstream.requestCount(), 4u);
    for (const replica* r : {&a, &b}) {
        EXPECT_EQ(r->linesWith("snapshot sharing stopped"), 1u) << r->service.log();
        EXPECT_EQ(r->linesWith("snapshot sharing resumed"), 1u) << r->service.log();
        EXPECT_EQ(scrapeSample(r->metricsPort, "quorbex_stats_snapshot_sharing_up"), 1);
    }
    EXPECT_EQ(redis.command({"GET", kSnapshotKey}), stats::statsJson(sampleStats()));
}

TEST_F(sharedSnapshotReplicas, aBackOffOneReplicaWasAskedForHoldsTheOthersBackToo) {
    upstream.setDefaultReply(
        statusReply("HTTP/1.1 429 Too Many Requests", {{"Retry-After", "60"}}));
    for (int i = 0; i < 3; ++i) start();
    for (const auto& r : replicas) {
        auto reply = exchange(r->service.port(), kGet);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 500);
        EXPECT_EQ(reply->body, "{\"error\":\"bad status: 429 Too Many Requests\"}\n");
        auto left = reply->header("Retry-After");
        ASSERT_TRUE(left);
        EXPECT_GE(std::stoi(*left), 58);
        EXPECT_LE(std::stoi(*left), 60);
    }
    // One exchange for the three; the others took its back-off from Redis.
    EXPECT_EQ(upstream.requestCount(), 1u);
    EXPECT_EQ(replicas[1]->calls("read", "back_off"), 1);
    EXPECT_EQ(replicas[2]->calls("read", "back_off"), 1);
    EXPECT_EQ(
        scrapeSample(replicas[2]->metricsPort, "quorbex_stats_upstream_exchanges_withheld_total"),
        1);
    int pttl = std::stoi(redis.command({"PTTL", "quorbex-stats:backoff"}));
    EXPECT_GT(pttl, 55000);
    EXPECT_LE(pttl, 60000);
}

TEST_F(sharedSnapshotReplicas, aPoisonedValueIsNeverServedAndTheNextSnapshotReplacesIt) {
    const std::string good = stats::statsJson(sampleStats());
    struct testCase {
        std::string name;
        std::vector<std::vector<std::string>> plant;
    };
    const testCase cases[] = {
        {"junk", {{"SET", kSnapshotKey, "<html>gateway</html>", "PX", "9000"}}},
        {"success false",
         {{"SET", kSnapshotKey, R"({"success":false,"staff_total":7})", "PX", "9000"}}},
        {"huge", {{"SET", kSnapshotKey, good + std::string(2 << 20, ' '), "PX", "9000"}}},
        {"a list", {{"RPUSH", kSnapshotKey, good}, {"PEXPIRE", kSnapshotKey, "9000"}}},
        {"no lifetime", {{"SET", kSnapshotKey, good}}},
        // A back-off that no upstream reply could have begun: no exchange would be made.
        {"a back-off of another status",
         {{"SET", kBackOffKey, "bad status: 500 Internal Server Error", "PX", "9000"}}},
        {"a back-off past the cap",
         {{"SET", kBackOffKey, "bad status: 429 Too Many Requests", "PX", "86400000"}}},
        {"a back-off of two lines",
         {{"SET", kBackOffKey, "bad status: 429 Too Many\r\nRequests", "PX", "9000"}}},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        redis.command({"FLUSHALL"});
        for (const auto& command : c.plant) redis.command(command);
        std::size_t before = upstream.requestCount();
        replica& r = start();
        expectSnapshot(r);
        EXPECT_EQ(upstream.requestCount(), before + 1);
        EXPECT_EQ(r.calls("read", "invalid"), 1);
        // A range, so that a failure does not print megabytes.
        EXPECT_EQ(redis.command({"GETRANGE", kSnapshotKey, "0", "1023"}), good);
    }

    // What any replica could have stored is taken as it is, however it differs from what this
    // upstream sends.
    redis.command({"FLUSHALL"});
    redis.command({"SET", kSnapshotKey, R"({"success":true,"staff_total":999})", "PX", "9000"});
    std::size_t before = upstream.requestCount();
    replica& r = start();
    auto reply = exchange(r.service.port(), kGet);
    ASSERT_TRUE(reply);
    stats::PunishmentStats theirs;
    theirs.Success = true;
    theirs.StaffTotal = 999;
    EXPECT_EQ(reply->body, stats::statsJson(theirs) + "\n");
    EXPECT_EQ(upstream.requestCount(), before);
}

TEST_F(sharedSnapshotReplicas, aWrongPasswordFallsBackWithALineThatHoldsNoPassword) {
    const std::string wrong = "not-the-redis-password";
    replica& r = start(redis.url(wrong));
    expectSnapshot(r);
    EXPECT_EQ(upstream.requestCount(), 1u);
    ASSERT_TRUE(r.service.process().waitForOutput(5s, [](const std::string& log) {
        return log.find("sharing stopped") != std::string::npos;
    }));
    auto lines = logMessages(r.service.log());
    EXPECT_THAT(lines, Contains("snapshot sharing stopped: redis 127.0.0.1:" +
                                std::to_string(redis.port()) +
                                ": AUTH: WRONGPASS invalid username-password pair or user is "
                                "disabled.; this replica exchanges with the upstream on its own, "
                                "and tries redis again on a later refresh"));
    EXPECT_THAT(r.service.log(), Not(HasSubstr(wrong)));
    EXPECT_EQ(r.calls("read", "refused"), 1);
    auto scrape = exchange(r.metricsPort, "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
    ASSERT_TRUE(scrape);
    EXPECT_THAT(scrape->body, Not(HasSubstr(wrong)));
}

// A Redis named by a host whose name server never answers costs a refresh its connect
// timeout (250 ms), where the resolver's own timeouts held it 10 s before its exchange.
TEST(sharedSnapshotSetting, aRedisNameThatNeverResolvesHoldsARefreshUpOnlyForTheConnectTimeout) {
    silentNameServer silent;
    if (!silent.available()) GTEST_SKIP() << silent.why();
    testUpstream upstream;
    childLimits limits;
    limits.resolvConf = silent.resolvConf();
    statsService service(
        QSTATS_BINARY, upstream.url(), limits,
        {{"QUORBEX_REDIS_URL", std::string("redis://:") + kRedisPassword + "@redis.silent.test"}});
    const auto start = std::chrono::steady_clock::now();
    auto reply = exchange(service.port(), kGet);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reply) << service.log();
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_LT(took, 5s);
    EXPECT_EQ(upstream.requestCount(), 1u);
    ASSERT_TRUE(service.process().waitForOutput(5s, [](const std::string& log) {
        return log.find("sharing stopped") != std::string::npos;
    }));
    EXPECT_THAT(logMessages(service.log()),
                Contains("snapshot sharing stopped: redis redis.silent.test:6379: lookup "
                         "redis.silent.test: no answer within 250 ms; this replica exchanges with "
                         "the upstream on its own, and tries redis again on a later refresh"));
    EXPECT_THAT(service.log(), Not(HasSubstr(kRedisPassword)));
}

TEST(sharedSnapshotSetting, aMalformedUrlEndsStartUpWithoutShowingIt) {
    for (std::string url :
         {"redis://:hunter2@", "http://:hunter2@redis:6379", "redis://:hunter2@redis:6379/x"}) {
        SCOPED_TRACE(url);
        tempDir dir;
        serviceProcess process(
            QSTATS_BINARY, {{"QUORBEX_API_KEY", "k"}, {"PORT", "0"}, {"QUORBEX_REDIS_URL", url}},
            dir.path());
        EXPECT_EQ(process.waitExit(10s), 1);
        auto lines = logMessages(process.stderrText());
        ASSERT_EQ(lines.size(), 1u) << process.stderrText();
        EXPECT_THAT(lines[0], StartsWith("QUORBEX_REDIS_URL: "));
        EXPECT_THAT(lines[0], Not(HasSubstr("hunter2")));
    }
}

}  // namespace
}  // namespace qstats::testing
