// catch-up: how long the service takes to answer the statistics requests that waited for a
// refresh, from the moment the upstream answers.
//
//   catch-up BINARY SERVER_CPUS WAITING ROUNDS [BUSY]
//
// Each round starts BINARY (so with an empty cache) on the first SERVER_CPUS of the CPUs this
// program may use, against a test upstream that holds its answer back; opens WAITING
// connections, each with one GET /api/stats; once the exchange has begun and the requests
// have had half a second to arrive, lets the upstream answer and times every reply, by the
// kernel's receive time stamp, until the last has come whole. With BUSY, that many more
// connections send GET /health back to back meanwhile (from 4 threads), so that the I/O
// threads have other work when the waiting requests come back. The client side runs on the
// other CPUs. Prints one line per round ("round N: first F ms, last L ms (M KiB held per
// waiting request)", M being the service's resident memory growth while the requests waited,
// divided by their number) and then the median of the last replies' times ("median of R
// rounds, W waiting: last reply L"). Exits 1 if a round fails (a reply missing after 10 s, a
// status other than 200, more than one exchange).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/number.hpp"
#include "base/open_files.hpp"
#include "support/raw_http.hpp"
#include "support/service_process.hpp"
#include "support/stats_service.hpp"
#include "support/test_upstream.hpp"

namespace {

using namespace qstats::testing;
using clockType = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kGet = "GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// CLOCK_REALTIME, the clock of the kernel's receive time stamps.
std::chrono::nanoseconds realNow() {
    timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

double msSince(std::chrono::nanoseconds start, std::chrono::nanoseconds t) {
    return std::chrono::duration<double, std::milli>(t - start).count();
}

// Reads what `fd` has into `got`; returns the time the kernel received the last of it (or
// nothing when the connection closed).
std::optional<std::chrono::nanoseconds> receive(int fd, std::string& got) {
    char buffer[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec io{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n <= 0) return std::nullopt;
    got.append(buffer, static_cast<std::size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec t;
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
        }
    }
    return realNow();  // no stamp: when this program read it
}

// Keeps `connections` connections sending GET /health, one request at a time each, from
// `threads` threads, until it goes. Counts the replies.
class busyClients {
public:
    busyClients(int port, int connections, int threads) {
        // Connected here, so that the connections are there once this returns.
        std::vector<std::vector<int>> shares(static_cast<std::size_t>(threads));
        for (int i = 0; i < connections; ++i) {
            int fd = connectLoopback(port);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            shares[static_cast<std::size_t>(i % threads)].push_back(fd);
        }
        for (auto& share : shares)
            threads_.emplace_back([this, share](std::stop_token stop) { run(stop, share); });
    }
    long replies() const { return replies_.load(); }

private:
    void run(std::stop_token stop, const std::vector<int>& fds) {
        static const std::string get = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::vector<pollfd> polled;
        std::vector<std::string> got(fds.size());
        for (int fd : fds) {
            ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
            polled.push_back(pollfd{fd, POLLIN, 0});
        }
        char buffer[4096];
        while (!stop.stop_requested()) {
            if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < polled.size(); ++i) {
                if (!(polled[i].revents & POLLIN)) continue;
                ssize_t n = ::recv(polled[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) continue;
                got[i].append(buffer, static_cast<std::size_t>(n));
                if (!parseReply(got[i])) continue;
                got[i].clear();
                ++replies_;
                ::send(polled[i].fd, get.data(), get.size(), MSG_NOSIGNAL);
            }
        }
        for (int fd : fds) ::close(fd);
    }

    std::atomic<long> replies_{0};
    std::vector<std::jthread> threads_;  // last: they stop and join first
};

struct roundTimes {
    double first = 0;
    double last = 0;
    double heldKiB = 0;  // resident memory per waiting request, its connection included
};

// One round; throws std::runtime_error when it fails.
roundTimes runRound(const std::string& binary, const cpu_set_t& serverCpus,
                    const cpu_set_t& clientCpus, unsigned serverCount, int waiting, int busy) {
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

    std::optional<busyClients> load;
    if (busy > 0) load.emplace(service.port(), busy, 4);
    const long before = residentKiB(service.pid()).value_or(0);
    std::vector<int> fds;
    for (int i = 0; i < waiting; ++i) {
        int fd = connectLoopback(service.port());
        fds.push_back(fd);
        // Replies are timed by when the kernel received them, not by when this loop gets
        // round to them.
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        if (::send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL) != ssize_t(kGet.size()))
            throw std::runtime_error("send failed");
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    if (!upstream.waitForRequests(1, 10s)) throw std::runtime_error("no exchange began");
    std::this_thread::sleep_for(500ms);
    roundTimes times;
    times.heldKiB = double(residentKiB(service.pid()).value_or(0) - before) / waiting;

    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
    std::vector<std::string> got(fds.size());
    std::vector<bool> done(fds.size(), false);
    std::size_t left = fds.size();
    std::chrono::nanoseconds first = std::chrono::nanoseconds::max(), last{0};
    const auto start = realNow();
    held.open();
    const auto deadline = clockType::now() + 10s;
    while (left > 0 && clockType::now() < deadline) {
        if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (done[i] || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto at = receive(polled[i].fd, got[i]);
            if (!at) throw std::runtime_error("a connection closed before its reply");
            auto reply = parseReply(got[i]);
            if (!reply) continue;
            if (reply->status != 200) throw std::runtime_error(reply->statusLine);
            first = std::min(first, *at);
            last = std::max(last, *at);
            done[i] = true;
            polled[i].events = 0;
            --left;
        }
    }
    times.first = msSince(start, first);
    times.last = msSince(start, last);
    for (int fd : fds) ::close(fd);
    if (left > 0) throw std::runtime_error(std::to_string(left) + " replies missing");
    if (upstream.requestCount() != 1) throw std::runtime_error("more than one exchange");
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: catch-up BINARY SERVER_CPUS WAITING ROUNDS [BUSY]\n");
        return 2;
    }
    // The service starts in a directory of its own.
    const std::string binary = std::filesystem::absolute(argv[1]).string();
    const int serverCount = qstats::base::parseNumber<int>(argv[2]).value_or(-1),
              waiting = qstats::base::parseNumber<int>(argv[3]).value_or(-1),
              rounds = qstats::base::parseNumber<int>(argv[4]).value_or(-1);
    const int busy = argc > 5 ? qstats::base::parseNumber<int>(argv[5]).value_or(-1) : 0;
    if (serverCount <= 0 || waiting <= 0 || rounds <= 0 || busy < 0) {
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
        (void)qstats::base::raiseOpenFileLimit();
        for (int r = 1; r <= rounds; ++r) {
            roundTimes t = runRound(binary, serverCpus, clientCpus,
                                    static_cast<unsigned>(serverCount), waiting, busy);
            std::printf(
                "round %d: first %.2f ms, last %.2f ms (%.2f KiB held per waiting request)\n", r,
                t.first, t.last, t.heldKiB);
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
    std::printf("median of %d rounds, %d waiting: last reply %.2f ms\n", rounds, waiting, median);
    return 0;
}
