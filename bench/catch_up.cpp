// catch-up: how long the service takes to answer the statistics requests that waited for a
// refresh, from the moment the upstream answers.
//
//   catch-up BINARY SERVER_CPUS WAITING ROUNDS
//
// Each round starts BINARY (so with an empty cache) on the first SERVER_CPUS of the CPUs this
// program may use, against a test upstream that holds its answer back; opens WAITING
// connections, each with one GET /api/stats; once the exchange has begun and the requests
// have had half a second to arrive, lets the upstream answer and times every reply until
// the last has come whole. The client side runs on the other CPUs. Prints one line per
// round ("round N: first F ms, last L ms") and then the median of the last replies' times.
// Exits 1 if a round fails (a reply missing after 10 s, a status other than 200, more than
// one exchange).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/raw_http.hpp"
#include "support/stats_service.hpp"
#include "support/test_upstream.hpp"

namespace {

using namespace qstats::testing;
using clockType = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kGet = "GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

int number(const char* text) {
    int value = -1;
    std::string_view s(text);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size() ? value : -1;
}

double msSince(clockType::time_point start, clockType::time_point t) {
    return std::chrono::duration<double, std::milli>(t - start).count();
}

struct roundTimes {
    double first = 0;
    double last = 0;
};

// One round; throws std::runtime_error when it fails.
roundTimes runRound(const std::string& binary, const cpu_set_t& serverCpus,
                    const cpu_set_t& clientCpus, unsigned serverCount, int waiting) {
    // The upstream's threads and the client loop run on the client CPUs; the service takes
    // its CPUs from those of the thread that starts it.
    ::sched_setaffinity(0, sizeof clientCpus, &clientCpus);
    testUpstream upstream;
    replyGate held;
    upstream.setResponder(held.responder(statsReply()));

    ::sched_setaffinity(0, sizeof serverCpus, &serverCpus);
    statsService service(binary, upstream.url(),
                         childLimits{.openFiles = std::nullopt, .cpus = serverCount});
    ::sched_setaffinity(0, sizeof clientCpus, &clientCpus);

    std::vector<int> fds;
    for (int i = 0; i < waiting; ++i) {
        int fd = connectLoopback(service.port());
        fds.push_back(fd);
        if (::send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL) != ssize_t(kGet.size()))
            throw std::runtime_error("send failed");
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    if (!upstream.waitForRequests(1, 10s)) throw std::runtime_error("no exchange began");
    std::this_thread::sleep_for(500ms);

    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
    std::vector<std::string> got(fds.size());
    std::vector<bool> done(fds.size(), false);
    std::size_t left = fds.size();
    roundTimes times;
    const auto start = clockType::now();
    held.open();
    const auto deadline = start + 10s;
    char buffer[4096];
    while (left > 0 && clockType::now() < deadline) {
        if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
        const auto now = clockType::now();
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (done[i] || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(polled[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0) throw std::runtime_error("a connection closed before its reply");
            got[i].append(buffer, static_cast<std::size_t>(n));
            auto reply = parseReply(got[i]);
            if (!reply) continue;
            if (reply->status != 200) throw std::runtime_error(reply->statusLine);
            if (left == fds.size()) times.first = msSince(start, now);
            done[i] = true;
            polled[i].events = 0;
            --left;
            if (left == 0) times.last = msSince(start, now);
        }
    }
    for (int fd : fds) ::close(fd);
    if (left > 0) throw std::runtime_error(std::to_string(left) + " replies missing");
    if (upstream.requestCount() != 1) throw std::runtime_error("more than one exchange");
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: catch-up BINARY SERVER_CPUS WAITING ROUNDS\n");
        return 2;
    }
    // The service starts in a directory of its own.
    const std::string binary = std::filesystem::absolute(argv[1]).string();
    const int serverCount = number(argv[2]), waiting = number(argv[3]), rounds = number(argv[4]);
    if (serverCount <= 0 || waiting <= 0 || rounds <= 0) {
        std::fprintf(stderr, "catch-up: bad arguments\n");
        return 2;
    }
    cpu_set_t allowed, serverCpus, clientCpus;
    CPU_ZERO(&serverCpus);
    CPU_ZERO(&clientCpus);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, seen++ < serverCount ? &serverCpus : &clientCpus);
    }
    if (CPU_COUNT(&clientCpus) == 0) clientCpus = serverCpus;

    std::vector<double> lasts;
    try {
        raiseOpenFileLimit();
        for (int r = 1; r <= rounds; ++r) {
            roundTimes t = runRound(binary, serverCpus, clientCpus,
                                    static_cast<unsigned>(serverCount), waiting);
            std::printf("round %d: first %.2f ms, last %.2f ms\n", r, t.first, t.last);
            std::fflush(stdout);
            lasts.push_back(t.last);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "catch-up: %s\n", e.what());
        return 1;
    }
    std::sort(lasts.begin(), lasts.end());
    std::size_t n = lasts.size();
    double median = n % 2 ? lasts[n / 2] : (lasts[n / 2 - 1] + lasts[n / 2]) / 2;
    std::printf("catch-up of %d waiting requests, median of %d rounds: last reply %.2f ms\n",
                waiting, rounds, median);
    return 0;
}
