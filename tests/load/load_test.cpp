// The real binary under load: many connections at once, clients that never read, and a
// process out of file descriptors.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <thread>

#include "base/cpu_limit.hpp"
#include "base/open_files.hpp"
#include "support/raw_http.hpp"
#include "support/stats_service.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;

const std::string kGetStats = "GET /api/stats HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kGetHealth = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kHealthBody = R"({"status":"ok"})";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented builds are several times slower and heavier; the behaviour is the same.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A client that sends requests and never reads: a small receive window, requests pipelined
// until the service stops taking them (it is blocked writing replies nobody reads).
class nonReader {
public:
    explicit nonReader(int port) {
        fd_ = connectLoopback(port, 4096);  // a small receive window
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~nonReader() { ::close(fd_); }
    nonReader(const nonReader&) = delete;
    nonReader& operator=(const nonReader&) = delete;

    // Sends pipelined requests until the kernel takes no more for a while (or the bounds
    // run out); the bytes sent.
    std::size_t flood(std::chrono::milliseconds limit, std::size_t maxBytes) {
        std::string batch;
        for (int i = 0; i < 64; ++i) batch += kGetHealth;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::size_t sent = 0;
        int refusals = 0;
        while (sent < maxBytes && refusals < 20 && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = ::send(fd_, batch.data(), batch.size(), MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                refusals = 0;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                ++refusals;
                std::this_thread::sleep_for(10ms);
            } else {
                break;  // the service closed it: nothing holds up anybody then either
            }
        }
        return sent;
    }

private:
    int fd_ = -1;
};

TEST(load, tenThousandConcurrentConnectionsAreAllAnswered) {
    const int kConnections = kSanitized ? 3000 : 10000;
    // Both ends of every connection are on this machine; the service inherits the limit.
    ASSERT_GE(base::raiseOpenFileLimit().value_or(0), rlim_t(kConnections + 500))
        << "open-file limit too low";
    testUpstream upstream;
    statsService service(QSTATS_BINARY, upstream.url());

    std::vector<std::unique_ptr<rawConnection>> clients;
    clients.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<rawConnection>(service.port(), 20s));
        ASSERT_TRUE(clients.back()->send(i % 2 ? kGetStats : kGetHealth)) << "client " << i;
    }
    // Every connection is open now, each with its request in; only then are replies read.
    const std::string statsBodyLine = statsBody(sampleStats()) + "\n";
    int answered = 0;
    for (int i = 0; i < kConnections; ++i) {
        auto r = clients[i]->readReply();
        ASSERT_TRUE(r) << "no reply on connection " << i;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, i % 2 ? statsBodyLine : kHealthBody);
        ++answered;
    }
    std::printf("[ figure   ] %d of %d concurrent connections answered\n", answered, kConnections);
    EXPECT_EQ(upstream.requestCount(), 1u) << "the statistics requests shared one exchange";
    EXPECT_TRUE(service.running()) << service.log();
}

TEST(load, clientsThatNeverReadDoNotHoldUpOthers) {
    testUpstream upstream;
    // Two I/O threads, as on a small machine: more stuck clients than threads.
    statsService service(QSTATS_BINARY, upstream.url(), {.openFiles = std::nullopt, .cpus = 2});
    constexpr int kStuck = 16;
    std::vector<std::unique_ptr<nonReader>> stuck;
    std::size_t flooded = 0;
    for (int i = 0; i < kStuck; ++i) {
        stuck.push_back(std::make_unique<nonReader>(service.port()));
        flooded += stuck.back()->flood(3s, 64 << 20);
    }
    std::printf("[ figure   ] %d clients sent %zu KiB of requests and read nothing\n", kStuck,
                flooded >> 10);

    for (int i = 0; i < 50; ++i) {
        rawConnection c(service.port(), 5s);
        for (const std::string* request : {&kGetHealth, &kGetStats}) {
            ASSERT_TRUE(c.send(*request));
            auto r = c.readReply();
            ASSERT_TRUE(r) << "client " << i << " was held up";
            EXPECT_EQ(r->status, 200);
        }
    }
    EXPECT_TRUE(service.running()) << service.log();
}

// With two CPUs, and with every CPU that the test may use: on a machine of many CPUs the I/O
// threads would take all 64 descriptors before the first client, were their number not
// planned on the limit.
TEST(load, outOfFileDescriptorsTheServiceRetriesAndRecovers) {
    const auto everyCpu = static_cast<unsigned>(base::affinityCpus().size());
    for (unsigned cpus : {2u, everyCpu}) {
        SCOPED_TRACE(std::to_string(cpus) + " CPUs");
        testUpstream upstream;
        statsService service(QSTATS_BINARY, upstream.url(), {.openFiles = 64, .cpus = cpus});
        const long atStart = openFdCount(service.pid()).value_or(-1);
        std::printf("[ figure   ] %u CPUs, 64 descriptors: %ld open at start, %ld threads\n", cpus,
                    atStart, threadCount(service.pid()).value_or(-1));

        std::vector<std::unique_ptr<rawConnection>> held;
        for (int i = 0; i < 100; ++i) {
            // The kernel completes the connection even while the service cannot accept it.
            held.push_back(std::make_unique<rawConnection>(service.port(), 300ms));
            ASSERT_TRUE(held.back()->send(kGetHealth));
        }
        const std::regex retry("http: Accept error: Too many open files; retrying in [0-9]+m?s");
        service.process().waitForOutput(
            10s, [&retry](const std::string& log) { return std::regex_search(log, retry); });
        EXPECT_THAT(service.log(), ContainsRegex("Accept error: Too many open files; retrying in"));
        // The connections accepted before the limit was reached are served all the same. Which
        // ones those are is up to the kernel and the scheduler: each I/O thread has its own
        // listening socket, and one thread may take every free descriptor before another wakes.
        int served = 0;
        for (auto& c : held) {
            if (auto r = c->readReply(); r && r->status == 200) ++served;
            if (served > 0) break;
        }
        EXPECT_GT(served, 0);
        std::printf("[ figure   ] descriptors: about %ld with 100 connections held\n",
                    openFdCount(service.pid()).value_or(-1));
        EXPECT_TRUE(service.running());

        held.clear();
        // It accepts again by itself once descriptors are free (its pause is at most 1 s).
        auto r = exchange(service.port(), kGetHealth);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        r = exchange(service.port(), kGetStats);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(service.running()) << service.log();
    }
}

TEST(load, softOpenFileLimitIsRaisedToTheHardOne) {
    testUpstream upstream;
    statsService service(QSTATS_BINARY, upstream.url(), {.openFiles = 4096, .openFilesSoft = 64});
    rlimit limit{};
    ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, rlim_t{4096});
    EXPECT_EQ(limit.rlim_max, rlim_t{4096});
    auto r = exchange(service.port(), kGetHealth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace qstats::testing
