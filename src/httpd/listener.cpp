// The listening side of the HTTP server: the sockets, the I/O threads, the descriptor budget.
#include "httpd/listener.hpp"

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/cpu_limit.hpp"
#include "base/log.hpp"
#include "base/open_files.hpp"
#include "http/port.hpp"
#include "httpd/acceptor.hpp"
#include "httpd/io_thread.hpp"

namespace qstats::httpd {

namespace {

// What one I/O thread opens before its first connection: its epoll set, its eventfd and its
// listening socket. Counted in /proc/PID/fd of the service started with 1, 2, 4 and 8 CPUs
// in its mask: 10, 13, 19 and 31 descriptors, 3 a thread beside the 7 the process holds
// without them (the standard streams, the upstream client's). Asio's reactor beside the
// readiness set took 5 a thread. Count again when what a thread holds changes.
constexpr unsigned kDescriptorsPerThread = 3;

// How many I/O threads, and where: one per CPU that the process may run on, no more than
// its cgroup's CPU quota allows, and no more than take a small share of the open-file limit
// (base::planThreads), so that start-up leaves descriptors to clients on a host of many CPUs.
//
// A CFS quota (a Kubernetes CPU limit, `docker run --cpus`) leaves every CPU of the node in
// the mask, so the mask alone would start one thread per CPU of the node and have them
// throttled together. Pinned, each thread keeps its CPU's caches and its listener's
// connections stay on it. The trade-off, measured with /health at 1,024 connections on 7
// CPUs of a shared machine (5 s runs, pinned and unpinned interleaved): in 2 rounds of 6
// pinned did better (p99 4.8 and 13.8 ms against 10.8 and 31.8 ms), in the other 4, with
// other processes busy on those CPUs, a pinned thread could not move off its CPU (p99.9
// 68-342 ms against 31-50 ms).
base::threadPlan ioThreadPlan() {
    std::optional<base::descriptorBudget> descriptors;
    if (std::optional<rlim_t> limit = base::openFileLimit()) {
        descriptors = base::descriptorBudget{*limit, kDescriptorsPerThread};
    }
    return base::planThreads(base::affinityCpus(), base::cgroupCpuQuota("/"), descriptors);
}

// One I/O thread, the buffers its connections share and the acceptors it runs, in the order
// they go: acceptors first, then the thread (with the connections it owns), then the buffers.
struct threadParts {
    std::unique_ptr<threadBuffers> buffers;
    std::unique_ptr<ioThread> thread;
    std::vector<std::unique_ptr<acceptor>> acceptors;
};

}  // namespace

base::fallible<void> listenAndServe(std::string_view host, std::string_view port,
                                    const routeTable& router, trafficObserver* observer,
                                    std::vector<extraListener> extra) {
    auto number = http::resolvePort(port);
    if (!number) return base::fail("listen tcp: " + number.error().message);
    const std::string name = http::addressName(host, port);

    std::promise<base::failure> fatalError;
    std::once_flag failed;
    auto onFatal = [&](base::failure e) {
        std::call_once(failed, [&] { fatalError.set_value(std::move(e)); });
    };

    const base::threadPlan plan = ioThreadPlan();
    std::vector<threadParts> threads(plan.count);
    std::uint16_t firstPort = 0;
    for (unsigned i = 0; i < plan.count; ++i) {
        auto made = ioThread::create();
        if (!made) return base::fail("listen tcp " + name + ": " + made.error().message);
        threads[i].thread = std::move(*made);
        threads[i].buffers = std::make_unique<threadBuffers>(*threads[i].thread);
        // The first socket binds a port nobody holds (with port 0 one that the system picks);
        // the others join it.
        const bool first = i == 0;
        auto socket = http::listenAt(
            {std::string(host), first ? *number : firstPort},
            {.sharing = first ? http::portSharing::opens : http::portSharing::joins, .name = name});
        if (!socket) return socket.error();
        if (first) firstPort = socket->port();
        threads[i].acceptors.push_back(std::make_unique<acceptor>(
            *threads[i].buffers, std::move(*socket), router, observer, onFatal));
    }
    // Few connections come to these (a scrape now and then): one thread accepts them all.
    for (extraListener& e : extra) {
        threads.front().acceptors.push_back(std::make_unique<acceptor>(
            *threads.front().buffers, std::move(e.socket), *e.router, e.observer, onFatal));
    }
    for (threadParts& t : threads) {
        for (auto& a : t.acceptors) {
            if (auto started = a->start(); !started) return started.error();
        }
    }

    std::vector<std::thread> workers;
    for (unsigned i = 0; i < plan.count; ++i) {
        const int cpu = plan.cpus.empty() ? -1 : plan.cpus[i];
        workers.emplace_back([&thread = *threads[i].thread, cpu, &onFatal] {
            // A thread the system will not pin runs where the scheduler puts it.
            if (cpu >= 0) (void)base::pinThisThread(cpu);
            if (auto ran = thread.runUntilStopped(); !ran) onFatal(ran.error());
        });
    }

    base::failure error = fatalError.get_future().get();
    for (threadParts& t : threads) t.thread->stop();
    for (std::thread& worker : workers) worker.join();
    for (threadParts& t : threads) {
        t.acceptors.clear();
        // Requests whose wait could not be called off (their exchange runs) refer to their
        // connection and so to its thread: both stay, for the moment the process has left.
        if (t.thread->shutDown() > 0) {
            (void)t.thread.release();
            (void)t.buffers.release();
        }
    }
    return error;
}

}  // namespace qstats::httpd
