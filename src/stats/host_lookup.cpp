// A host name lookup that its caller waits for no longer than it can afford.
#include "stats/host_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace qstats::stats {

namespace {

using steadyClock = std::chrono::steady_clock;

bool isNumeric(const std::string& host) {
    in6_addr address;
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// The numeric forms of what getaddrinfo found, IPv4 first; an IPv6 address keeps its zone
// ("fe80::1%eth0").
std::vector<std::string> numericAddresses(const addrinfo* found) {
    std::vector<std::string> addresses;
    for (int family : {AF_INET, AF_INET6}) {
        for (const addrinfo* a = found; a; a = a->ai_next) {
            char text[NI_MAXHOST];
            if (a->ai_family == family &&
                ::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0,
                              NI_NUMERICHOST) == 0)
                addresses.emplace_back(text);
        }
    }
    return addresses;
}

}  // namespace

// One lookup, shared by the thread that makes it and the lookup that waits for it: either
// may be the last to let go. getaddrinfo_a would save the thread, but glibc starts its
// resolver's threads past the sanitizers' view, and ThreadSanitizer's allocator crashed in
// the first one.
struct hostLookup::request {
    steadyClock::time_point startedAt;
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;  // guarded by mu, as are the two below
    int status = 0;         // getaddrinfo's
    std::vector<std::string> addresses;
};

hostLookup::hostLookup(std::string host) : host_(std::move(host)), numeric_(isNumeric(host_)) {}

hostLookup::~hostLookup() = default;

base::fallible<std::vector<std::string>> hostLookup::addresses(std::chrono::milliseconds limit) {
    if (numeric_) return std::vector<std::string>{host_};
    const auto now = steadyClock::now();
    const auto deadline = now + limit;
    if (running_) {
        // A lookup that a wait gave up on is taken up again while it runs, and its answer when
        // it has come since, unless that answer is a failure or old; then a new one starts.
        std::lock_guard lock(running_->mu);
        if (running_->finished && (running_->status != 0 || now - running_->startedAt > kReuseFor))
            running_.reset();
    }
    if (!running_) {
        auto r = std::make_shared<request>();
        r->startedAt = now;
        try {
            std::thread([r, host = host_] {
                addrinfo hints{};
                hints.ai_family = AF_UNSPEC;
                hints.ai_socktype = SOCK_STREAM;
                addrinfo* found = nullptr;
                const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
                std::vector<std::string> addresses;
                if (status == 0) addresses = numericAddresses(found);
                if (found) ::freeaddrinfo(found);
                std::lock_guard lock(r->mu);
                r->status = status;
                r->addresses = std::move(addresses);
                r->finished = true;
                r->done.notify_all();
            }).detach();
        } catch (const std::system_error& e) {
            return base::fail("lookup " + host_ + ": no thread for it: " + e.what());
        }
        running_ = std::move(r);
    }

    std::unique_lock lock(running_->mu);
    if (!running_->done.wait_until(lock, deadline, [&] { return running_->finished; }))
        return base::fail("lookup " + host_ + ": no answer within " +
                          std::to_string(limit.count()) + " ms");
    const int status = running_->status;
    std::vector<std::string> found = std::move(running_->addresses);
    lock.unlock();
    running_.reset();
    if (status != 0) return base::fail("lookup " + host_ + ": " + ::gai_strerror(status));
    if (found.empty()) return base::fail("lookup " + host_ + ": no address");
    return found;
}

}  // namespace qstats::stats
