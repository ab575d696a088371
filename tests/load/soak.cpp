// A long run of mixed traffic over a flapping upstream: memory settles, descriptors return.
// Not a ctest test (it runs for minutes): `make soak`, QSTATS_SOAK_SECONDS (default 300).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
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

std::multiset<std::string> without(const std::multiset<std::string>& a,
                                   const std::multiset<std::string>& b) {
    std::multiset<std::string> only;
    std::ranges::set_difference(a, b, std::inserter(only, only.end()));
    return only;
}

std::string listed(const std::multiset<std::string>& targets) {
    std::string text;
    for (const auto& t : targets) text += " " + t;
    return text;
}

// The descriptors of the service: the upstream connections it holds (to `upstreamPort`), the
// connections of its clients that it has not closed yet (on `servicePort`), and the rest, by
// what /proc/PID/net/tcp and tcp6 say of its sockets.
struct serviceDescriptors {
    std::multiset<std::string> upstream;
    std::multiset<std::string> clients;
    std::multiset<std::string> others;
};

serviceDescriptors descriptorsOf(pid_t pid, int servicePort, int upstreamPort) {
    std::map<std::string, tcpSocket> sockets;
    for (tcpSocket& socket : tcpSockets(pid))
        sockets.emplace("socket:[" + socket.inode + "]", std::move(socket));
    serviceDescriptors d;
    for (const std::string& target : fdTargets(pid)) {
        auto socket = sockets.find(target);
        if (socket != sockets.end() && socket->second.remotePort == upstreamPort) {
            d.upstream.insert(target);
        } else if (socket != sockets.end() && socket->second.localPort == servicePort &&
                   !socket->second.listening) {
            d.clients.insert(target);
        } else {
            d.others.insert(target);
        }
    }
    return d;
}

// The descriptors once the service has closed every client connection (the client's close
// reaches it a moment later), or as they are after 5 s.
serviceDescriptors settledDescriptors(pid_t pid, int servicePort, int upstreamPort) {
    serviceDescriptors d;
    for (int i = 0; i < 100; ++i) {
        d = descriptorsOf(pid, servicePort, upstreamPort);
        if (d.clients.empty()) break;
        std::this_thread::sleep_for(50ms);
    }
    return d;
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
    // The first exchange sets up the client's lasting parts; the descriptors after it are the
    // ones to come back to, but for the upstream connection that the client keeps between
    // exchanges. There is one after an exchange that kept it and none after one that cost it,
    // as the first one here does (the flapping upstream resets it), and it is the only
    // descriptor that may come or go.
    ASSERT_TRUE(exchange(service.port(), kGetStats));
    const serviceDescriptors atStart =
        settledDescriptors(service.pid(), service.port(), upstream.port());
    ASSERT_TRUE(atStart.clients.empty()) << "client connections:" << listed(atStart.clients);
    const long fdsAtStart = static_cast<long>(atStart.upstream.size() + atStart.others.size());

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
    const serviceDescriptors atEnd =
        settledDescriptors(service.pid(), service.port(), upstream.port());
    const long fdsAtEnd = static_cast<long>(atEnd.upstream.size() + atEnd.others.size());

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
    std::printf(
        "[ figure   ] descriptors: %ld at start (%zu to the upstream), at most %ld during, %ld "
        "at the end (%zu to the upstream)\n",
        fdsAtStart, atStart.upstream.size(), maxFds, fdsAtEnd, atEnd.upstream.size());

    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(health.load(), 0);
    EXPECT_GT(stats.load(), 0);
    EXPECT_GT(statsFailed.load(), 0);
    EXPECT_LE(maxSecondHalf, std::max(half.rssKiB, maxFirstHalf) + kSettledKiB)
        << "resident memory still grows in the second half";
    EXPECT_TRUE(atEnd.clients.empty()) << "client connections:" << listed(atEnd.clients);
    EXPECT_EQ(atEnd.others, atStart.others)
        << "gained:" << listed(without(atEnd.others, atStart.others))
        << "; lost:" << listed(without(atStart.others, atEnd.others));
    EXPECT_LE(atEnd.upstream.size(), 1u) << "upstream connections:" << listed(atEnd.upstream);
}

}  // namespace
}  // namespace qstats::testing
