// The listening side of the HTTP server: the socket(s), the accept loops, the I/O threads.
#include "http/listener.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/cpu_limit.hpp"
#include "base/log.hpp"
#include "base/open_files.hpp"
#include "http/connection.hpp"
#include "http/listen_address.hpp"
#include "http/port.hpp"
#include "http/readiness.hpp"

namespace qstats::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kFirstAcceptPause = 5ms;
constexpr auto kLastAcceptPause = 1s;

// Accept failures that pass by themselves: out of descriptors or memory, or a peer that
// gave up before we got to it.
bool isTemporary(const boost::system::error_code& ec) {
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case EAGAIN:
        case EINTR:
            return ec.category() == boost::system::system_category();
        default:
            return false;
    }
}

std::string pauseText(std::chrono::milliseconds pause) {
    return pause >= 1s ? std::to_string(pause.count() / 1000) + "s"
                       : std::to_string(pause.count()) + "ms";
}

// An acceptor on `context` for a socket that listenAt opened, whose descriptor it takes
// over (closing it when Asio cannot have it).
base::fallible<connectionAcceptor> adopt(asio::io_context& context, boundListener socket) {
    connectionAcceptor acceptor(context.get_executor());
    boost::system::error_code ec;
    bool v6 = socket.v6();
    int fd = socket.release();
    acceptor.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return base::fail("listen tcp " + socket.name() + ": " + ec.message());
    }
    return acceptor;
}

// Accepts connections on one I/O thread's listening socket and starts serving each. A
// temporary failure is logged and retried after a pause that doubles up to a second; any
// other ends the loop through `onFatal`. Lives, with its acceptor, as long as serving goes
// on; its handlers run on the acceptor's executor, one at a time.
class acceptLoop {
public:
    acceptLoop(connectionAcceptor& acceptor, const routeTable& router, trafficObserver* observer,
               std::function<void(base::failure)> onFatal)
        : acceptor_(acceptor),
          router_(router),
          observer_(observer),
          onFatal_(std::move(onFatal)),
          timer_(acceptor.get_executor()) {}
    acceptLoop(const acceptLoop&) = delete;
    acceptLoop& operator=(const acceptLoop&) = delete;

    void accept() {
        acceptor_.async_accept(
            [this](const boost::system::error_code& ec, connectionSocket socket) {
                accepted(ec, std::move(socket));
            });
    }

private:
    void accepted(const boost::system::error_code& ec, connectionSocket socket) {
        if (observer_) {
            if (ec)
                observer_->acceptFailed();
            else
                observer_->connectionAccepted();
        }
        if (!ec) {
            pause_ = 0ms;
            serveConnection(std::move(socket), router_, observer_);
            return accept();
        }
        if (isTemporary(ec)) return retryLater(ec);
        boost::system::error_code ignored;
        onFatal_(base::fail("accept tcp " +
                            acceptor_.local_endpoint(ignored).address().to_string() + ": " +
                            ec.message()));
    }

    void retryLater(const boost::system::error_code& ec) {
        pause_ = pause_ == 0ms ? kFirstAcceptPause
                               : std::min<std::chrono::milliseconds>(2 * pause_, kLastAcceptPause);
        base::logLine("http: Accept error: " + ec.message() + "; retrying in " + pauseText(pause_));
        timer_.expires_after(pause_);
        timer_.async_wait([this](const boost::system::error_code&) { accept(); });
    }

    connectionAcceptor& acceptor_;
    const routeTable& router_;
    trafficObserver* observer_;
    std::function<void(base::failure)> onFatal_;
    connectionTimer timer_;
    std::chrono::milliseconds pause_{0};
};

// What one I/O thread opens before its first connection: Asio's epoll set, eventfd and
// timerfd, the readiness set's epoll set and the listening socket. Counted in /proc/self/fd
// of the service started with 1, 2, 4, 8 and 15 CPUs in its mask: 10, 15, 25, 45 and 80
// descriptors, 5 a thread beside the process's own 5 (the standard streams, the upstream
// client's wake-up socket pair). Count again when what a thread holds changes.
constexpr unsigned kDescriptorsPerThread = 5;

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

base::fallible<void> serveOn(std::string_view port, const routeTable& router,
                             trafficObserver* observer, std::vector<extraListener>& extra) {
    auto number = resolvePort(port);
    if (!number) return base::fail("listen tcp: " + number.error().message);

    const base::threadPlan plan = ioThreadPlan();
    const unsigned threads = plan.count;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<connectionAcceptor> acceptors;
    const std::string name = ":" + std::string(port);
    std::uint16_t firstPort = 0;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        // Made here, where failing to make its epoll set ends serving with the error, not
        // at the first accept.
        asio::use_service<readinessSet>(*contexts.back());
        // The first socket binds a port nobody holds (with port 0 one that the system picks);
        // the others join it.
        const bool first = acceptors.empty();
        auto socket =
            listenAt({"", first ? *number : firstPort},
                     {.sharing = first ? portSharing::opens : portSharing::joins, .name = name});
        if (!socket) return socket.error();
        if (first) firstPort = socket->port();
        auto acceptor = adopt(*contexts.back(), std::move(*socket));
        if (!acceptor) return acceptor.error();
        acceptors.push_back(std::move(*acceptor));
    }
    // Few connections come to these (a scrape now and then): one thread accepts them all.
    for (extraListener& e : extra) {
        auto acceptor = adopt(*contexts.front(), std::move(e.socket));
        if (!acceptor) return acceptor.error();
        acceptors.push_back(std::move(*acceptor));
    }

    std::promise<base::failure> fatalError;
    std::once_flag failed;
    auto onFatal = [&](base::failure e) {
        std::call_once(failed, [&] { fatalError.set_value(std::move(e)); });
    };

    // Declared after the acceptors and before the threads: the threads stop first, then the
    // loops go, then their sockets.
    std::vector<std::unique_ptr<acceptLoop>> loops;
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < extra.size(); ++i) {
        loops.push_back(std::make_unique<acceptLoop>(acceptors[threads + i], *extra[i].router,
                                                     extra[i].observer, onFatal));
        loops.back()->accept();
    }
    for (unsigned i = 0; i < threads; ++i) {
        loops.push_back(std::make_unique<acceptLoop>(acceptors[i], router, observer, onFatal));
        loops.back()->accept();
        const int cpu = plan.cpus.empty() ? -1 : plan.cpus[i];
        workers.emplace_back([&context = *contexts[i], cpu] {
            // A thread the system will not pin runs where the scheduler puts it.
            if (cpu >= 0) (void)base::pinThisThread(cpu);
            context.run();
        });
    }

    base::failure error = fatalError.get_future().get();
    for (auto& context : contexts) context->stop();
    for (auto& worker : workers) worker.join();
    return error;
}

}  // namespace

base::fallible<void> listenAndServe(std::string_view port, const routeTable& router,
                                    trafficObserver* observer, std::vector<extraListener> extra) {
    // Asio reports a few set-up failures only by throwing: an event loop cannot be made
    // when the process is out of file descriptors, for one.
    try {
        return serveOn(port, router, observer, extra);
    } catch (const std::exception& e) {
        return base::fail(std::string("listen tcp :") + std::string(port) + ": " + e.what());
    }
}

}  // namespace qstats::http
