// A host name lookup that its caller waits for no longer than it can afford.
#include "stats/host_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace qstats::stats {

namespace {

using steadyClock = std::chrono::steady_clock;

bool isNumeric(const std::string& host) {
    in6_addr address;
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

timespec toTimespec(std::chrono::nanoseconds d) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((d - seconds).count())};
}

}  // namespace

// One getaddrinfo_a request and what it points to: the resolver's thread reads the name and
// the hints and writes the answer here until gai_error says it is done.
struct hostLookup::request {
    std::string name;
    addrinfo hints{};
    gaicb block{};
    gaicb* list[1] = {&block};
    steadyClock::time_point startedAt;
    request* nextAbandoned = nullptr;

    bool running() const { return ::gai_error(const_cast<gaicb*>(&block)) == EAI_INPROGRESS; }
    // Only once it is done.
    ~request() {
        if (block.ar_result) ::freeaddrinfo(block.ar_result);
    }
};

namespace {
std::mutex abandonedMu;
}  // namespace

hostLookup::request* hostLookup::abandoned_ = nullptr;

hostLookup::hostLookup(std::string host) : host_(std::move(host)), numeric_(isNumeric(host_)) {}

hostLookup::~hostLookup() {
    if (!running_ || !running_->running()) return;
    if (::gai_cancel(&running_->block) != EAI_NOTCANCELED) return;
    std::lock_guard lock(abandonedMu);
    running_->nextAbandoned = abandoned_;
    abandoned_ = running_.release();
}

base::fallible<std::vector<std::string>> hostLookup::addresses(std::chrono::milliseconds limit) {
    if (numeric_) return std::vector<std::string>{host_};
    const auto now = steadyClock::now();
    const auto deadline = now + limit;
    // A lookup that a wait gave up on is taken up again while it runs, and its answer when
    // it has come since, unless that answer is a failure or old; then a new one starts.
    if (running_ && !running_->running() &&
        (::gai_error(&running_->block) != 0 || now - running_->startedAt > kReuseFor))
        running_.reset();
    if (!running_) {
        auto r = std::make_unique<request>();
        r->name = host_;
        r->hints.ai_family = AF_UNSPEC;
        r->hints.ai_socktype = SOCK_STREAM;
        r->block.ar_name = r->name.c_str();
        r->block.ar_request = &r->hints;
        r->startedAt = now;
        if (int started = ::getaddrinfo_a(GAI_NOWAIT, r->list, 1, nullptr); started != 0)
            return base::fail("lookup " + host_ + ": " + ::gai_strerror(started));
        running_ = std::move(r);
    }
    while (running_->running()) {
        const auto left = deadline - steadyClock::now();
        if (left <= std::chrono::nanoseconds(0))
            return base::fail("lookup " + host_ + ": no answer within " +
                              std::to_string(limit.count()) + " ms");
        const timespec wait = toTimespec(left);
        // Returns when the lookup is done, the time is up, or a signal came: the loop tells.
        ::gai_suspend(running_->list, 1, &wait);
    }

    const std::unique_ptr<request> done = std::move(running_);
    if (int status = ::gai_error(&done->block); status != 0)
        return base::fail("lookup " + host_ + ": " + ::gai_strerror(status));
    std::vector<std::string> found;
    for (int family : {AF_INET, AF_INET6}) {
        for (const addrinfo* a = done->block.ar_result; a; a = a->ai_next) {
            char text[NI_MAXHOST];
            // Numeric, with an IPv6 address's zone ("fe80::1%eth0") where it has one.
            if (a->ai_family == family &&
                ::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0,
                              NI_NUMERICHOST) == 0)
                found.emplace_back(text);
        }
    }
    if (found.empty()) return base::fail("lookup " + host_ + ": no address");
    return found;
}

}  // namespace qstats::stats
