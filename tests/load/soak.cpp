// A long run of mixed traffic over a flapping upstream: memory settles, descriptors return.
// Not a ctest test (it runs for minutes): `make soak`, QSTATS_SOAK_SECONDS (default 300).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>
#include <thread>

#include "support/raw_http.hpp"
#include "support/stats_service.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;

const std::string kGetStats = "GET /api/stats HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kGetHealth = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
constexpr int kClients = 8;
constexpr long kMaxRequestsPerClient = 50'000'000;  // a bound besides the clock
// What the resident size may still move in the second half: allocator noise, not a leak.
constexpr long kSettledKiB = 1024;

std::chrono::seconds soakDuration() {
    const char* text = std::getenv("QSTATS_SOAK_SECONDS");
    long seconds = text ? std::atol(text) : 300;
    return std::chrono::seconds(std::clamp(seconds, 10L, 3600L));
}

// Failure of every kind in turn for the first 5 s of every 15 s, success otherwise. A success
// is cached for 10 s; failures are not, so while it fails each statistics request makes an
// exchange (one at a time).
class flappingResponder {
public:
    scriptedReply operator()(const recordedRequest& request) const {
        const auto phase = (std::chrono::steady_clock::now() - start_) % 15s;
        const std::size_t n = request.number;
        if (phase >= 5s) {
            stats::PunishmentStats stats = sampleStats();
            stats.StaffTotal = static_cast<std::int64_t>(n);
            return statsReply(stats);
        }
        switch (n % 4) {
            case 0:
                return statusReply("HTTP/1.1 503 Service Unavailable");
            case 1: {
                scriptedReply cut = statsReply();
                cut.body = {{cut.body.front().bytes.substr(0, 20)}};
                cut.declaredLength = 200;
                cut.ending = bodyEnding::reset;
                return cut;
            }
            case 2: {
                scriptedReply slow = statusReply("HTTP/1.1 502 Bad Gateway");
                slow.headDelay = 300ms;
                return slow;
            }
            default: {
                scriptedReply refused;
                refused.body = {{R"({"success":false})"}};
                return refused;
            }
        }
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// What each of the process's descriptors refers to, for a report when counts differ.
std::multiset<std::string> fdTargets(pid_t pid) {
    std::multiset<std::string> out;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        out.insert(std::filesystem::read_symlink(entry.path(), ec).string());
    }
    return out;
}

std::string difference(const std::multiset<std::string>& a, const std::multiset<std::string>& b) {
    std::vector<std::string> only;
    std::ranges::set_difference(a, b, std::back_inserter(only));
    std::string text;
    for (const auto& t : only) text += " " + t;
    return text;
}

struct soakSample {
    double at;  // seconds since the traffic started
    long rssKiB;
    long fds;
};

TEST(soak, mixedTrafficOverAFlappingUpstream) {
    const auto duration = soakDuration();
    testUpstream upstream({.threads = 2, .recordRequests = false});
    upstream.setResponder(flappingResponder());
    statsService service(QSTATS_BINARY, upstream.url());
    // The first exchange sets up the client's lasting parts (libcurl keeps a socket pair
    // for its whole life); the count after it is the one to come back to.
    ASSERT_TRUE(exchange(service.port(), kGetStats));
    const long fdsAtStart = openFdCount(service.pid()).value_or(-1);
    const auto targetsAtStart = fdTargets(service.pid());

    std::atomic<bool> stop{false};
    std::atomic<long> health{0}, stats{0}, statsFailed{0}, broken{0};
    std::vector<std::thread> clients;
    for (int id = 0; id < kClients; ++id) {
        clients.emplace_back([&, id] {
            std::unique_ptr<rawConnection> c;
            for (long i = 0; i < kMaxRequestsPerClient && !stop; ++i) {
                // Half the clients keep a connection for 100 requests, half open one each.
                if (!c || (id % 2 == 0 ? i % 100 == 0 : true))
                    c = std::make_unique<rawConnection>(service.port(), 15s);
                const bool wantStats = (i + id) % 3 == 0;
                auto r =
                    c->send(wantStats ? kGetStats : kGetHealth) ? c->readReply() : std::nullopt;
                if (!r || (wantStats ? r->status != 200 && r->status != 500 : r->status != 200)) {
                    ++broken;
                    c.reset();
                    continue;
                }
                ++(wantStats ? (r->status == 200 ? stats : statsFailed) : health);
                std::this_thread::sleep_for(1ms);
            }
        });
    }

    std::vector<soakSample> samples;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < duration && service.running()) {
        std::this_thread::sleep_for(1s);
        std::chrono::duration<double> at = std::chrono::steady_clock::now() - start;
        samples.push_back({at.count(), residentKiB(service.pid()).value_or(-1),
                           openFdCount(service.pid()).value_or(-1)});
    }
    stop = true;
    for (auto& t : clients) t.join();
    ASSERT_TRUE(service.running()) << service.log();

    // Every client connection is closed now; the service's side goes soon after.
    long fdsAtEnd = -1;
    for (int i = 0; i < 100; ++i) {
        fdsAtEnd = openFdCount(service.pid()).value_or(-1);
        if (fdsAtEnd <= fdsAtStart) break;
        std::this_thread::sleep_for(50ms);
    }

    ASSERT_GE(samples.size(), 4u);
    const soakSample& half = samples[samples.size() / 2];
    long maxFirstHalf = 0, maxSecondHalf = 0, maxFds = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        (i < samples.size() / 2 ? maxFirstHalf : maxSecondHalf) =
            std::max(i < samples.size() / 2 ? maxFirstHalf : maxSecondHalf, samples[i].rssKiB);
        maxFds = std::max(maxFds, samples[i].fds);
    }
    std::printf(
        "[ figure   ] %.0f s: %ld health, %ld stats 200, %ld stats 500, %ld broken; "
        "%zu upstream exchanges\n",
        samples.back().at, health.load(), stats.load(), statsFailed.load(), broken.load(),
        upstream.requestCount());
    std::printf(
        "[ figure   ] RSS KiB: first sample %ld, at half time %ld, last %ld; "
        "peak first half %ld, second half %ld\n",
        samples.front().rssKiB, half.rssKiB, samples.back().rssKiB, maxFirstHalf, maxSecondHalf);
    std::printf("[ figure   ] descriptors: %ld at start, at most %ld during, %ld at the end\n",
                fdsAtStart, maxFds, fdsAtEnd);

    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(health.load(), 0);
    EXPECT_GT(stats.load(), 0);
    EXPECT_GT(statsFailed.load(), 0);
    EXPECT_LE(maxSecondHalf, std::max(half.rssKiB, maxFirstHalf) + kSettledKiB)
        << "resident memory still grows in the second half";
    const auto targetsAtEnd = fdTargets(service.pid());
    EXPECT_EQ(fdsAtEnd, fdsAtStart) << "gained:" << difference(targetsAtEnd, targetsAtStart)
                                    << "; lost:" << difference(targetsAtStart, targetsAtEnd);
}

}  // namespace
}  // namespace qstats::testing
