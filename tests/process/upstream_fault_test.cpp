// The real binary against an upstream that misbehaves: cut bodies, huge bodies, trickles,
// certificates that do not name it, a TLS handshake that never completes, and no descriptor
// left for the exchange.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include "upstream_checks.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep freed memory aside (AddressSanitizer's quarantine holds up
// to 256 MiB), so resident size says nothing about the service's own use there.
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

TEST(upstreamFault, aBodyCutShortFailsThatRequestAndTheNextOneTriesAgain) {
    testUpstream upstream;
    statsService service(QSTATS_BINARY, upstream.url());
    const std::string body = statsBody(sampleStats());
    const std::string half = body.substr(0, body.size() / 2);
    struct testCase {
        const char* name;
        bodyFraming framing;
        bodyEnding ending;
        const char* cause;  // the part of the error message that names what happened
    };
    const testCase cases[] = {
        {"reset, length", bodyFraming::contentLength, bodyEnding::reset,
         "Connection reset by peer"},
        {"reset, chunked", bodyFraming::chunked, bodyEnding::reset, "Connection reset by peer"},
        {"close, length", bodyFraming::contentLength, bodyEnding::close, "bytes remaining to read"},
        {"close, chunked", bodyFraming::chunked, bodyEnding::close,
         "outstanding read data remaining"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scriptedReply cut;
        cut.framing = c.framing;
        cut.declaredLength = body.size();
        cut.body = {{half}, {"", 50ms}};
        cut.ending = c.ending;
        upstream.enqueue(cut);
        auto r = exchange(service.port(), kGetStats);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_THAT(r->body, StartsWith("{\"error\":\""));
        EXPECT_THAT(r->body, HasSubstr(c.cause));
    }
    // Nothing of a cut body was kept: the next exchange is a new one, and it succeeds.
    auto r = exchange(service.port(), kGetStats);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, servedBody(sampleStats()));
    EXPECT_EQ(upstream.requestCount(), std::size(cases) + 1);
    expectStillServing(service);
}

// A 200 reply of about 100 MB whose counts come after a long stretch that the reader must
// skip. The service reads it as it streams, so its resident memory barely moves.
TEST(upstreamFault, aHundredMegabyteBodyIsReadInBoundedMemory) {
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the service reads about 7 MB/s, short of 100 MB in its 10 s;
    // 20 MB leaves room for a busy two-core machine.
    constexpr std::size_t kBodyBytes = 20'000'000;
#elif defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer 100 MB took 6.9 s of the 10 s on a two-core CI machine, and
    // 57 MB was all it read in 10 s with that machine's cores shared twice over.
    constexpr std::size_t kBodyBytes = 40'000'000;
#else
    constexpr std::size_t kBodyBytes = 100'000'000;
#endif
    constexpr long kMaxGrowthKiB = 16 * 1024;
    const stats::PunishmentStats counts{true, 11, 22, 33, 44, 55};
    const std::string record = statsBody(counts);  // {"success":true,...}
    const std::string rest = record.substr(1);     // "success":true,...}
    struct testCase {
        const char* name;
        std::vector<bodyPiece> body;
    };
    const testCase cases[] = {
        {"an unknown array of numbers first",
         {{"{\"padding\":["}, {"0,", 0ms, kBodyBytes / 2}, {"0]," + rest}}},
        {"white space first", {{"{"}, {" \t\r\n", 0ms, kBodyBytes / 4}, {rest}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testUpstream upstream;
        // A fresh service each time: the first success is cached for 10 s.
        statsService service(QSTATS_BINARY, upstream.url());
        // A failed exchange first, so that the TLS and HTTP machinery is warm when measured.
        upstream.enqueue(statusReply("HTTP/1.1 503 Service Unavailable"));
        auto warm = exchange(service.port(), kGetStats);
        ASSERT_TRUE(warm);
        ASSERT_EQ(warm->status, 500);

        scriptedReply huge;
        huge.framing = bodyFraming::chunked;
        huge.body = c.body;
        upstream.enqueue(huge);
        const long before = residentKiB(service.pid()).value_or(0);
        auto r = exchange(service.port(), kGetStats);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->body, servedBody(counts));
        // The peak since start-up bounds the peak of this exchange from above.
        const long growth = peakResidentKiB(service.pid()).value_or(kMaxGrowthKiB) - before;
        std::printf("[ figure   ] %s: peak RSS growth %ld KiB\n", c.name, growth);
        if (kResidentSizeMeaningful) {
            EXPECT_LT(growth, kMaxGrowthKiB);
        }
        expectStillServing(service);
    }
}

TEST(upstreamFault, aBodyTrickledAByteAtATimeWithinTheLimitIsRead) {
    testUpstream upstream;
    statsService service(QSTATS_BINARY, upstream.url());
    const stats::PunishmentStats counts{true, 1, 2, 3, 4, 5};
    scriptedReply trickle;
    trickle.framing = bodyFraming::chunked;
    for (char c : statsBody(counts)) trickle.body.push_back({std::string(1, c), 15ms});
    upstream.enqueue(trickle);
    auto r = exchange(service.port(), kGetStats);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, servedBody(counts));
    expectStillServing(service);
}

// A certificate names its host in a subjectAltName: a DNS name for a URL that names a host, an
// IP address for one that names an address. A subject's common name is never taken for
// either, so a certificate that names the host only there is refused in the handshake, before
// the request (and the key in it) goes out. A fresh upstream and service for each case: the
// certificate belongs to the server, and a success would be cached.
TEST(upstreamFault, aCertificateThatNamesTheHostOnlyInItsCommonNameGetsNoRequest) {
    struct testCase {
        const char* name;
        bool byAddress;  // the URL names 127.0.0.1; otherwise localhost
        std::string commonName;
        std::vector<std::string> dnsNames, ipAddresses;  // the subjectAltName; none when empty
        const char* cause;                               // nullptr: the certificate is accepted
    };
    const char* kNoAltName = "SSL certificate problem: no subjectAltName names a host";
    const char* kNoMatch = "SSL: no alternative certificate subject name matches target host name";
    const testCase cases[] = {
        {"address in the CN alone", true, "127.0.0.1", {}, {}, kNoAltName},
        {"name in the CN alone", false, "localhost", {}, {}, kNoAltName},
        {"address in the CN, name in altName", true, "127.0.0.1", {"localhost"}, {}, kNoMatch},
        {"name in the CN, other in altName", false, "localhost", {"other.test"}, {}, kNoMatch},
        {"address in altName", true, "other.test", {}, {"127.0.0.1"}, nullptr},
        {"name in altName", false, "other.test", {"localhost"}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testCert cert = trustedTestCa().issueNamed(c.commonName, c.dnsNames, c.ipAddresses);
        testUpstream upstream({.certificate = &cert});
        const std::string base = c.byAddress ? upstream.url() : upstream.localhostUrl();
        statsService service(QSTATS_BINARY, base);
        auto r = exchange(service.port(), kGetStats);
        ASSERT_TRUE(r);
        if (!c.cause) {
            EXPECT_EQ(r->status, 200) << r->body;
            EXPECT_EQ(r->body, servedBody(sampleStats()));
            continue;
        }
        EXPECT_EQ(r->status, 500);
        EXPECT_THAT(r->body, StartsWith("{\"error\":\"Get \\\"" + base +
                                        "/v2/punishmentstats\\\": " + c.cause));
        EXPECT_EQ(upstream.requestCount(), 0u) << "the request went out, and the key with it";
        expectStillServing(service);
    }
}

// Out of descriptors, an exchange cannot open its socket while the upstream is up: the error
// says so, instead of sending the reader to the network. Connections held open, each answered
// once, take every descriptor that the service may have; the first that stays unanswered
// waits in the listening socket's queue.
TEST(upstreamFault, outOfDescriptorsTheExchangeErrorNamesTheCause) {
    testUpstream upstream;
    statsService service(QSTATS_BINARY, upstream.url(), {.openFiles = 256});
    std::vector<std::unique_ptr<rawConnection>> held;
    for (bool answered = true; answered && held.size() < 400;) {
        held.push_back(std::make_unique<rawConnection>(service.port(), 300ms));
        answered = held.back()->send(kGetHealth) && held.back()->readReply().has_value();
    }
    auto outOfDescriptors = [](const std::string& log) {
        return log.find("Accept error: Too many open files") != std::string::npos;
    };
    ASSERT_TRUE(service.process().waitForOutput(10s, outOfDescriptors))
        << "the service never ran out of descriptors, with " << held.size() << " connections";
    ASSERT_GE(held.size(), 2u);
    rawConnection& first = *held.front();
    ASSERT_TRUE(first.send(kGetStats));
    auto r = first.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_THAT(r->body, StartsWith("{\"error\":\"Get \\\"" + upstream.url()));
    EXPECT_THAT(r->body, HasSubstr("(socket: Too many open files)"));
    EXPECT_EQ(upstream.connectionCount(), 0u);

    // Once they are gone, the exchange goes through (the service accepts again within 1 s).
    held.clear();
    r = exchange(service.port(), kGetStats);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    expectStillServing(service);
}

// The one test here that waits out the service's 10 s limit on an exchange.
TEST(upstreamFault, aHandshakeThatNeverCompletesFailsAtTheLimitWhileHealthAnswers) {
    testUpstream upstream({.stallHandshake = true});
    statsService service(QSTATS_BINARY, upstream.url());
    auto stats =
        std::async(std::launch::async, [&] { return exchange(service.port(), kGetStats); });
    int healthAnswers = 0;
    while (stats.wait_for(200ms) != std::future_status::ready && healthAnswers < 100) {
        auto health = exchange(service.port(), kGetHealth);
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
        ++healthAnswers;
    }
    auto r = stats.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    const std::string url = upstream.url() + "/v2/punishmentstats";
    EXPECT_THAT(r->body, StartsWith("{\"error\":\"Get \\\"" + url + "\\\": "));
    // libcurl's text for the timeout: the transfer's check, or the handshake's if it saw the
    // deadline first (a busy machine).
    EXPECT_THAT(r->body, AnyOf(HasSubstr("timed out after"), HasSubstr("SSL connection timeout")));
    // /health kept answering the whole time (a 200 ms pace over about 10 s).
    EXPECT_GE(healthAnswers, 20);
    EXPECT_EQ(upstream.connectionCount(), 1u);
    expectStillServing(service);
}

}  // namespace
}  // namespace qstats::testing
