// The listening side of the HTTP server: the sockets, the I/O threads, the descriptor budget.
#include "httpd/listener.hpp"

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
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

// `f` on a system thread of its own; fails with the text of what the system refused.
template <class F>
base::fallible<std::thread> startThread(F f) {
    using made = base::fallible<std::thread>;
    // In place: a std::thread could be made from a failure, which is no conversion then.
    try {
        return made(boost::system::in_place_value, std::move(f));
    } catch (const std::system_error& e) {
        return made(boost::system::in_place_error,
                    base::fail("pthread_create: " + e.code().message()));
    } catch (const std::exception& e) {
        return made(boost::system::in_place_error,
                    base::fail(e.what()));  // no memory for its state
    }
}

// One I/O thread, the buffers its connections share and the acceptors it runs, in the order
// they go: acceptors first, then the thread (with the connections it owns), then the buffers.
struct threadParts {
    std::unique_ptr<threadBuffers> buffers;
    std::unique_ptr<ioThread> thread;
    std::vector<std::unique_ptr<acceptor>> acceptors;
};

// Serving from its start to its end, in three steps: the system threads of the I/O threads
// first, each waiting for its loop (the one step a task limit makes fail: TasksMax=, a
// container's pids limit, ulimit -u), then what each serves, then the loops, until the first
// failure that ends serving. Made and used by listenAndServe's thread; the loops' threads
// only run their loops and report that failure.
class servingThreads {
public:
    servingThreads() = default;
    servingThreads(const servingThreads&) = delete;
    servingThreads& operator=(const servingThreads&) = delete;
    // Threads still waiting for their loop are let go without it, and joined.
    ~servingThreads();

    // Starts a system thread for each I/O thread of `plan`. One that the system will not make
    // ends the plan there: serving goes on with those made, which is logged. Fails with the
    // text of the failed creation when not even the first can be made.
    base::fallible<void> start(const base::threadPlan& plan);
    // Makes each started thread's loop, buffers, listening socket on `address` (the first
    // binds it, the others join it) and acceptor, and the acceptors of `extra` on the first.
    // Fails with the text of the failed call.
    base::fallible<void> open(const http::listenAddress& address, std::string_view name,
                              const routeTable& router, trafficObserver* observer,
                              std::vector<extraListener> extra);
    // Runs the loops until the first failure that ends serving, then stops them and shuts
    // them down; returns that failure.
    base::failure run();

private:
    // One I/O thread's loop, buffers, listening socket on `address` and acceptor; the port
    // it bound.
    base::fallible<std::uint16_t> openThread(threadParts& t, const http::listenAddress& address,
                                             http::portSharing sharing, std::string_view name,
                                             const routeTable& router, trafficObserver* observer);
    void runLoop(std::size_t i, int cpu, std::shared_future<bool> go);
    void fail(base::failure e) {
        std::call_once(failed_, [&] { fatal_.set_value(std::move(e)); });
    }
    // For the acceptors: the first failure that is not temporary ends serving.
    std::function<void(base::failure)> onFatal() {
        return [this](base::failure e) { fail(std::move(e)); };
    }
    void letGo(bool run);

    std::vector<threadParts> parts_;
    std::vector<std::thread> runners_;
    std::promise<bool> go_;  // true: run the loops; false: serving ends before it began
    bool letGo_ = false;
    std::promise<base::failure> fatal_;
    std::once_flag failed_;
};

servingThreads::~servingThreads() {
    if (!letGo_) letGo(false);
    for (std::thread& runner : runners_) {
        if (runner.joinable()) runner.join();
    }
}

void servingThreads::letGo(bool run) {
    letGo_ = true;
    go_.set_value(run);
}

base::fallible<void> servingThreads::start(const base::threadPlan& plan) {
    std::shared_future<bool> go = go_.get_future().share();
    runners_.reserve(plan.count);
    for (unsigned i = 0; i < plan.count; ++i) {
        const int cpu = plan.cpus.empty() ? -1 : plan.cpus[i];
        auto runner = startThread([this, i, cpu, go] { runLoop(i, cpu, go); });
        if (!runner) {
            if (i == 0) return base::fail("I/O thread: " + runner.error().message);
            base::logLine("http: " + std::to_string(i) + " of " + std::to_string(plan.count) +
                          " I/O threads started: " + runner.error().message);
            break;
        }
        runners_.push_back(std::move(*runner));
    }
    parts_.resize(runners_.size());
    return {};
}

void servingThreads::runLoop(std::size_t i, int cpu, std::shared_future<bool> go) {
    if (!go.get()) return;
    // A thread the system will not pin runs where the scheduler puts it.
    if (cpu >= 0) (void)base::pinThisThread(cpu);
    if (auto ran = parts_[i].thread->runUntilStopped(); !ran) fail(ran.error());
}

base::fallible<void> servingThreads::open(const http::listenAddress& address, std::string_view name,
                                          const routeTable& router, trafficObserver* observer,
                                          std::vector<extraListener> extra) {
    // The first socket binds a port nobody holds (with port 0 one that the system picks); the
    // others join it.
    http::listenAddress next = address;
    for (threadParts& t : parts_) {
        const bool first = &t == &parts_.front();
        auto port = openThread(t, next, first ? http::portSharing::opens : http::portSharing::joins,
                               name, router, observer);
        if (!port) return port.error();
        next.port = *port;
    }
    // Few connections come to these (a scrape now and then): one thread accepts them all.
    threadParts& first = parts_.front();
    for (extraListener& e : extra) {
        first.acceptors.push_back(std::make_unique<acceptor>(*first.buffers, std::move(e.socket),
                                                             *e.router, e.observer, onFatal()));
    }
    for (threadParts& t : parts_) {
        for (auto& a : t.acceptors) {
            if (auto started = a->start(); !started) return started.error();
        }
    }
    return {};
}

base::fallible<std::uint16_t> servingThreads::openThread(
    threadParts& t, const http::listenAddress& address, http::portSharing sharing,
    std::string_view name, const routeTable& router, trafficObserver* observer) {
    auto made = ioThread::create();
    if (!made) return base::fail("listen tcp " + std::string(name) + ": " + made.error().message);
    t.thread = std::move(*made);
    t.buffers = std::make_unique<threadBuffers>(*t.thread);
    auto socket = http::listenAt(address, {.sharing = sharing, .name = name});
    if (!socket) return socket.error();
    const std::uint16_t port = socket->port();
    t.acceptors.push_back(
        std::make_unique<acceptor>(*t.buffers, std::move(*socket), router, observer, onFatal()));
    return port;
}

base::failure servingThreads::run() {
    letGo(true);
    base::failure error = fatal_.get_future().get();
    for (threadParts& t : parts_) t.thread->stop();
    for (std::thread& runner : runners_) runner.join();
    for (threadParts& t : parts_) {
        t.acceptors.clear();
        // Requests whose wait could not be called off (their exchange runs) refer to their
        // connection and so to its thread and buffers: they stay, for the moment the process
        // has left.
        if (t.thread->shutDown() > 0) {
            (void)t.thread.release();
            (void)t.buffers.release();
        }
    }
    return error;
}

}  // namespace

base::fallible<void> listenAndServe(std::string_view host, std::string_view port,
                                    const routeTable& router, trafficObserver* observer,
                                    std::vector<extraListener> extra) {
    auto number = http::resolvePort(port);
    if (!number) return base::fail("listen tcp: " + number.error().message);
    const http::listenAddress address{std::string(host), *number};

    servingThreads threads;
    if (auto started = threads.start(ioThreadPlan()); !started) return started.error();
    if (auto opened = threads.open(address, http::addressName(host, port), router, observer,
                                   std::move(extra));
        !opened)
        return opened.error();
    return threads.run();
}

}  // namespace qstats::httpd
