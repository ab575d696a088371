// The listening side of the HTTP server: the socket(s), the accept loops, the I/O threads.
#include "http/listener.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cpu_limit.hpp"
#include "base/log.hpp"
#include "http/connection.hpp"

namespace qstats::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Threads that run offloaded handler work (a statistics request waiting for the lock or
// the upstream). They mostly wait, so a few are plenty: the lock lets one refresh run at
// a time and the rest of the queue waits behind it anyway.
constexpr unsigned kBlockingThreads = 4;
constexpr auto kFirstAcceptPause = 5ms;
constexpr auto kLastAcceptPause = 1s;

using reusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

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

std::string errnoText(const boost::system::error_code& ec) {
    return ec.message();
}

// Opens a listening socket on every local address: a dual-stack IPv6 socket where the
// system has IPv6, else an IPv4 one. The first socket binds without SO_REUSEPORT, so a
// port that anybody holds already (another copy of this service included) fails as in
// use; it then allows reuse, and the sockets of the other I/O threads join it.
Result<connectionAcceptor> openListener(asio::io_context& context, std::uint16_t port,
                                        std::string_view portText, bool first) {
    std::string prefix = "listen tcp :" + std::string(portText) + ": ";
    connectionAcceptor acceptor(context.get_executor());
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
    acceptor.open(tcp::v6(), ec);
    if (ec == asio::error::address_family_not_supported) {
        endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
        acceptor.open(tcp::v4(), ec);
    } else if (!ec) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (ec) return fail(prefix + "socket: " + errnoText(ec));
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!first) acceptor.set_option(reusePort(true), ec);
    if (ec) return fail(prefix + "setsockopt: " + errnoText(ec));
    acceptor.bind(endpoint, ec);
    if (ec) return fail(prefix + "bind: " + errnoText(ec));
    if (first) acceptor.set_option(reusePort(true), ec);
    if (ec) return fail(prefix + "setsockopt SO_REUSEPORT: " + errnoText(ec));
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(prefix + "listen: " + errnoText(ec));
    return acceptor;
}

asio::awaitable<void> acceptLoop(connectionAcceptor& acceptor, const Router& router,
                                 asio::thread_pool::executor_type blocking,
                                 std::function<void(Error)> onFatal) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    std::chrono::milliseconds pause{0};
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (trafficObserver* observer = router.observer()) {
            if (ec)
                observer->acceptFailed();
            else
                observer->connectionAccepted();
        }
        if (!ec) {
            pause = 0ms;
            serveConnection(std::move(socket), router, blocking);
            continue;
        }
        if (isTemporary(ec)) {
            pause = pause == 0ms ? kFirstAcceptPause
                                 : std::min<std::chrono::milliseconds>(2 * pause, kLastAcceptPause);
            logLine("http: Accept error: " + errnoText(ec) + "; retrying in " + pauseText(pause));
            timer.expires_after(pause);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        onFatal(Error{"accept tcp " + acceptor.local_endpoint(ec).address().to_string() + ": " +
                      errnoText(ec)});
        co_return;
    }
}

}  // namespace

Result<std::uint16_t> resolvePort(std::string_view port) {
    std::string address = ":" + std::string(port);
    if (port.find(':') != std::string_view::npos)
        return fail("listen tcp: address " + address + ": too many colons in address");
    if (!port.empty() &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        unsigned long value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || value > 65535)
            return fail("listen tcp: address " + address + ": invalid port");
        return static_cast<std::uint16_t>(value);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service(port);
    if (service.find('\0') != std::string::npos ||
        ::getaddrinfo(nullptr, service.c_str(), &hints, &found) != 0 || !found)
        return fail("listen tcp: lookup tcp/" + service + ": unknown port");
    std::uint16_t number = 0;
    if (found->ai_family == AF_INET6)
        number = ntohs(reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_port);
    else
        number = ntohs(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_port);
    ::freeaddrinfo(found);
    return number;
}

namespace {

// A CFS quota (a Kubernetes CPU limit, `docker run --cpus`) leaves every CPU of the node in
// the mask, so the mask alone would start one thread per CPU of the node and have them
// throttled together. Pinned, each thread keeps its CPU's caches and its listener's
// connections stay on it. The trade-off, measured with /health at 1,024 connections on 7
// CPUs of a shared machine (5 s runs, pinned and unpinned interleaved): in 2 rounds of 6
// pinned did better (p99 4.8 and 13.8 ms against 10.8 and 31.8 ms), in the other 4, with
// other processes busy on those CPUs, a pinned thread could not move off its CPU (p99.9
// 68-342 ms against 31-50 ms).
base::threadPlan ioThreadPlan() {
    return base::planThreads(base::affinityCpus(), base::cgroupCpuQuota("/"));
}

}  // namespace

unsigned ioThreadCount() {
    return ioThreadPlan().count;
}

namespace {
Result<void> serveOn(std::string_view port, const Router& router,
                     std::vector<extraListener>& extra);
}  // namespace

Result<void> listenAndServe(std::string_view port, const Router& router,
                            std::vector<extraListener> extra) {
    // Asio reports a few set-up failures only by throwing: an event loop cannot be made
    // when the process is out of file descriptors, for one.
    try {
        return serveOn(port, router, extra);
    } catch (const std::exception& e) {
        return fail(std::string("listen tcp :") + std::string(port) + ": " + e.what());
    }
}

namespace {

Result<void> serveOn(std::string_view port, const Router& router,
                     std::vector<extraListener>& extra) {
    auto number = resolvePort(port);
    if (!number) return fail(number.error());

    const base::threadPlan plan = ioThreadPlan();
    const unsigned threads = plan.count;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<connectionAcceptor> acceptors;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        // With port 0 the first socket gets a port from the system; the others join it.
        std::uint16_t bindPort =
            acceptors.empty() ? *number : acceptors.front().local_endpoint().port();
        auto acceptor = openListener(*contexts.back(), bindPort, port, acceptors.empty());
        if (!acceptor) return fail(acceptor.error());
        acceptors.push_back(std::move(*acceptor));
    }
    // Few connections come to these (a scrape now and then): one thread accepts them all.
    std::vector<connectionAcceptor> extraAcceptors;
    for (extraListener& e : extra) {
        connectionAcceptor acceptor(contexts.front()->get_executor());
        boost::system::error_code ec;
        int fd = e.socket.release();
        acceptor.assign(e.socket.v6() ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return fail("listen tcp " + e.socket.name() + ": " + errnoText(ec));
        }
        extraAcceptors.push_back(std::move(acceptor));
    }

    asio::thread_pool blocking(kBlockingThreads);
    std::promise<Error> failure;
    std::once_flag failed;
    auto onFatal = [&](Error e) {
        std::call_once(failed, [&] { failure.set_value(std::move(e)); });
    };

    for (std::size_t i = 0; i < extra.size(); ++i)
        asio::co_spawn(
            *contexts.front(),
            acceptLoop(extraAcceptors[i], *extra[i].router, blocking.get_executor(), onFatal),
            asio::detached);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) {
        asio::co_spawn(*contexts[i],
                       acceptLoop(acceptors[i], router, blocking.get_executor(), onFatal),
                       asio::detached);
        const int cpu = plan.cpus.empty() ? -1 : plan.cpus[i];
        workers.emplace_back([&context = *contexts[i], cpu] {
            // A thread the system will not pin runs where the scheduler puts it.
            if (cpu >= 0) (void)base::pinThisThread(cpu);
            context.run();
        });
    }

    Error error = failure.get_future().get();
    for (auto& context : contexts) context->stop();
    for (auto& worker : workers) worker.join();
    blocking.stop();
    blocking.join();
    return fail(std::move(error));
}

}  // namespace

}  // namespace qstats::http
