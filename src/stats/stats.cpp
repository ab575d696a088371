// The statistics source: the service state, its one cache entry and the cached read.
#include "stats/stats.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/redact.hpp"
#include "http/retry_after.hpp"

namespace qstats::stats {

namespace {

// Feeds the upstream reply into a statsReader, or notes a status other than 200 and, for the
// two that may say when to ask again, the fields that say it.
class statsSink final : public responseSink {
public:
    void onRetryFields(const retryFields& fields) override { retry = fields; }
    bool onHead(int status, std::string_view statusText) override {
        responded = true;
        if (status == 200) return true;
        badStatus = "bad status: " + std::string(statusText);
        asksToWait = status == 429 || status == 503;
        return false;  // the body of a failed reply is of no use: don't wait for it
    }
    bool onBody(std::string_view chunk) override {
        return reader.feed(chunk) == statsReader::readProgress::needMore;
    }

    statsReader reader;
    std::optional<std::string> badStatus;
    bool responded = false;   // a response header came: a failure after it is the body's
    bool asksToWait = false;  // a 429 or 503, whose Retry-After is a back-off
    retryFields retry;
};

// What a refresh that threw tells its caller. Memory may have run out, and the text is made
// with memory: when it cannot be, a text short enough to need none (it fits the string's own
// buffer), so that the refresh thread never throws, which would end the process.
base::failure refreshFailure(const std::exception& e) noexcept {
    try {
        return base::fail(std::string("statistics refresh failed: ") + e.what());
    } catch (...) {
        return base::fail("out of memory");
    }
}

// A copy of `outcome` for one more caller, made as refreshFailure makes a text: a failure's
// text is copied with memory.
base::fallible<snapshotPtr> copyOutcome(const base::fallible<snapshotPtr>& outcome) noexcept {
    try {
        return outcome;
    } catch (...) {
        return base::fail("out of memory");
    }
}

snapshotPtr makeSnapshot(const PunishmentStats& record, monoClock::time_point fetchedAt) {
    std::string body;
    body.reserve(192);
    appendStatsJson(body, record);
    body.push_back('\n');
    // make_shared puts the count, the record and the string in one block (the body's bytes
    // have their own), freed when the last holder lets go.
    return std::make_shared<const snapshot>(snapshot{record, std::move(body), fetchedAt});
}

}  // namespace

server::server(std::string apiKey, std::chrono::nanoseconds cacheTTL, serverOptions options)
    : apiKey(std::move(apiKey)),
      client(kUpstreamTimeout),
      cacheTTL(cacheTTL),
      statsUrl(options.apiUrl + std::string(kStatsPath)),
      now(std::move(options.now)),
      wallNow(std::move(options.wallNow)),
      onExchange(std::move(options.onExchange)),
      share(std::move(options.share)),
      refresher([this] { serveWaiters(); }) {}

server::~server() {
    {
        std::lock_guard lock(waitMu);
        stopping = true;
    }
    waitCv.notify_one();
    refresher.join();
}

std::unique_ptr<server> newServer(std::string apiKey, std::chrono::nanoseconds cacheTTL,
                                  serverOptions options) {
    return std::make_unique<server>(std::move(apiKey), cacheTTL, std::move(options));
}

bool server::isFresh(const snapshotPtr& stats, monoClock::time_point fetchedAt) const {
    return stats && now() - fetchedAt < cacheTTL;
}

const snapshotPtr* server::tryFreshStats(freshCopy& mine) {
    if (isFresh(mine.stats, mine.fetchedAt)) return &mine.stats;
    // Nothing replaces the entry before a back-off ends: while the thread's copy of one is in
    // force there is no snapshot to be had, and no need to touch the lock that every I/O
    // thread shares.
    if (inForce(mine.backOff)) return nullptr;

    std::shared_lock lock(cacheMu, std::try_to_lock);
    if (lock.owns_lock() && isFresh(cache.stats, cache.fetchedAt)) {
        mine = freshCopy{cache.stats, cache.fetchedAt, nullptr};
        return &mine.stats;
    }
    // A stale snapshot, or a back-off that has ended, need not stay alive for this thread.
    mine = freshCopy{};
    if (lock.owns_lock() && inForce(cache.backOff)) mine.backOff = cache.backOff;
    return nullptr;
}

std::optional<std::chrono::seconds> server::tryBackOff(const freshCopy& mine) {
    if (!mine.backOff) return std::nullopt;
    std::optional<std::chrono::seconds> left = backOffLeft(*mine.backOff);
    if (left) withheld.fetch_add(1, std::memory_order_relaxed);
    return left;
}

std::optional<std::chrono::seconds> server::backOffLeft(const backOff& b) const {
    const std::chrono::nanoseconds left = b.until - now();
    if (left <= std::chrono::nanoseconds(0)) return std::nullopt;
    return std::chrono::ceil<std::chrono::seconds>(left);
}

std::chrono::seconds server::freshFor(const snapshot& s) const {
    const std::chrono::nanoseconds left = cacheTTL - (now() - s.fetchedAt);
    return std::max(std::chrono::floor<std::chrono::seconds>(left), std::chrono::seconds(0));
}

base::fallible<snapshotPtr> server::getStats() {
    // The fast path copies only what it reads: the reference and the time.
    snapshotPtr stats;
    monoClock::time_point fetchedAt;
    {
        std::shared_lock lock(cacheMu);
        stats = cache.stats;
        fetchedAt = cache.fetchedAt;
    }
    if (isFresh(stats, fetchedAt)) return stats;

    // Waits on this thread for what the refresh thread hands over.
    class blockingWaiter final : public statsWaiter {
    public:
        base::fallible<snapshotPtr> wait() {
            std::unique_lock lock(mu_);
            ready_.wait(lock, [this] { return told_; });
            return std::move(outcome());
        }

    private:
        void outcomeReady() override {
            // Told under the lock: the waiting thread cannot return, and destroy this,
            // before the notification is done.
            std::lock_guard lock(mu_);
            told_ = true;
            ready_.notify_one();
        }
        std::mutex mu_;
        std::condition_variable ready_;
        bool told_ = false;
    };
    blockingWaiter waiter;
    awaitStats(waiter);
    return waiter.wait();
}

void server::awaitStats(statsWaiter& waiter) {
    waiting.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(waitMu);
        waiter.queued_ = true;
        waiter.waived_ = false;
        queue.push_back(waiter);
    }
    waitCv.notify_one();
}

bool server::withdraw(statsWaiter& waiter) {
    {
        std::lock_guard lock(waitMu);
        // The race with the refresh thread is decided here: it takes waiters off the queue
        // under this lock before it tells them, so a waiter still queued is one it will
        // never touch once taken off.
        if (!waiter.queued_) return false;
        queue.erase(queue.iterator_to(waiter));
        waiter.queued_ = false;
        if (queue.empty()) passOn.reset();
    }
    waiting.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void server::waiveExchange(statsWaiter& waiter) {
    std::lock_guard lock(waitMu);
    if (waiter.queued_) waiter.waived_ = true;
}

void server::tell(waiterList& told, const refreshed& r) {
    // Taken off the list before it is told: a waiter is not touched once told.
    while (!told.empty()) {
        statsWaiter& w = told.front();
        told.pop_front();
        w.outcome_ = copyOutcome(r.outcome);
        w.backOff_ = r.backOff;
        waiting.fetch_sub(1, std::memory_order_relaxed);
        w.outcomeReady();
    }
}

void server::serveWaiters() {
    std::unique_lock lock(waitMu);
    waiterList told;
    std::uint64_t taken = 0;
    auto take = [&](statsWaiter& w) {
        queue.erase(queue.iterator_to(w));
        w.queued_ = false;
        told.push_back(w);
        ++taken;
        if (queue.empty()) passOn.reset();
    };
    for (;;) {
        waitCv.wait(lock, [this] { return !queue.empty() || stopping; });
        if (queue.empty()) return;  // stopping, and nobody left waiting
        if (passOn && queue.front().waived_) {
            // Their turn has come and goes to the next caller: clients that left while their
            // requests waited cost no exchange. Each used to take its turn: with the upstream
            // hanging, 1,000 that closed made one exchange of 10 s after another (7 in the
            // first minute) in front of the client that came after them.
            refreshed passed;
            passed.outcome = copyOutcome(*passOn);
            while (!queue.empty() && queue.front().waived_) take(queue.front());
            lock.unlock();
            tell(told, passed);
            lock.lock();
            continue;
        }
        // The first waiting caller's refresh; the others wait on.
        taken = 0;
        take(queue.front());
        lock.unlock();

        refreshed r;
        try {
            r = refresh();
        } catch (const std::exception& e) {
            // Memory running out while the outcome was stored or shared: the entry is as
            // refresh left it, and this caller gets the failure.
            r = refreshed{};
            r.outcome = refreshFailure(e);
        }

        lock.lock();
        // Everyone waiting now, those who came during the exchange included.
        if (r.shared) {
            while (!queue.empty()) take(queue.front());
        }
        if (!queue.empty()) passOn = copyOutcome(r.outcome);
        lock.unlock();
        // Each of them would have made an exchange of its own, but the one that made it.
        if (r.backOff) withheld.fetch_add(taken - (r.exchanged ? 1 : 0), std::memory_order_relaxed);
        // Told outside the lock, so that new callers can join meanwhile.
        tell(told, r);
        lock.lock();
    }
}

server::refreshed server::refresh() {
    std::unique_lock lock(cacheMu);
    // Another caller's refresh may have filled the entry while this one waited.
    refreshed r;
    if (isFresh(cache.stats, cache.fetchedAt)) {
        r.outcome = cache.stats;
        r.shared = true;
        return r;
    }
    if (inForce(cache.backOff)) {
        r.outcome = cache.backOff->error;
        r.backOff = cache.backOff;
        r.shared = true;
        return r;
    }
    std::optional<std::chrono::seconds> retryAfter;
    try {
        // Another replica's snapshot or back-off, when the replicas share them, stands for
        // this replica's own exchange.
        if (share && takeShared(r)) return r;
        r.exchanged = true;
        r.outcome = fetchStats(retryAfter);
    } catch (const std::exception& e) {
        // Memory running out, say: this caller's exchange failed, and the thread goes on
        // serving the others. The entry is left as it was.
        r.outcome = refreshFailure(e);
        try {
            if (share) share->afterExchange(nullptr, {}, nullptr);
        } catch (...) {
            // The shared turn, if this replica held it, ends with its lifetime in Redis.
        }
        return r;
    }
    // The upstream may echo the key (in a reason phrase, a redirect target, a number it
    // cannot read): an error text goes to every client, so it never carries the key.
    if (!r.outcome) r.outcome = base::fail(base::redactSecret(r.outcome.error().message, apiKey));
    // The lifetime, and a back-off, count from the end of the exchange.
    const monoClock::time_point at = r.outcome ? (*r.outcome)->fetchedAt : now();
    if (r.outcome) {
        store(cachedStats{*r.outcome, at, std::nullopt, nullptr});
    } else if (retryAfter) {
        storeBackOff(r.outcome.error(), at + *retryAfter);
        r.backOff = cache.backOff;
    } else {
        store(cachedStats{nullptr, at, r.outcome.error(), nullptr});
    }
    r.shared = isFresh(cache.stats, cache.fetchedAt) || inForce(r.backOff);
    if (share) tellShared(r, at);
    return r;
}

bool server::takeShared(refreshed& r) {
    sharedFound found = share->beforeExchange();
    if (found.snapshot) {
        snapshotPtr taken = makeSnapshot(found.snapshot->record, now() - found.snapshot->age);
        store(cachedStats{taken, taken->fetchedAt, std::nullopt, nullptr});
        r.outcome = std::move(taken);
        r.shared = isFresh(cache.stats, cache.fetchedAt);
        return true;
    }
    if (found.backOff) {
        // Its failure goes to every client, as an exchange's would: never with the key.
        storeBackOff(base::fail(base::redactSecret(found.backOff->error.message, apiKey)),
                     now() + found.backOff->left);
        r.outcome = cache.backOff->error;
        r.backOff = cache.backOff;
        r.shared = inForce(r.backOff);
        return true;
    }
    return false;
}

void server::tellShared(const refreshed& r, monoClock::time_point at) {
    std::optional<sharedBackOff> began;
    if (r.backOff) began = sharedBackOff{r.backOff->error, r.backOff->until - now()};
    share->afterExchange(r.outcome ? &(*r.outcome)->record : nullptr, cacheTTL - (now() - at),
                         began ? &*began : nullptr);
}

void server::storeBackOff(base::failure error, monoClock::time_point until) {
    auto b = std::make_shared<const backOff>(backOff{until, error});
    store(cachedStats{nullptr, now(), std::move(error), std::move(b)});
}

void server::store(cachedStats entry) {
    cache = std::move(entry);
    snapshotFetchedAt.store(cache.stats ? cache.fetchedAt.time_since_epoch().count() : kNoSnapshot,
                            std::memory_order_relaxed);
}

std::optional<std::chrono::nanoseconds> server::snapshotAge() const {
    std::int64_t fetchedAt = snapshotFetchedAt.load(std::memory_order_relaxed);
    if (fetchedAt == kNoSnapshot) return std::nullopt;
    return now() - monoClock::time_point(monoClock::duration(fetchedAt));
}

std::int64_t server::requestsWaiting() const {
    return waiting.load(std::memory_order_relaxed);
}

std::uint64_t server::exchangesWithheld() const {
    return withheld.load(std::memory_order_relaxed);
}

base::fallible<snapshotPtr> server::fetchStats(std::optional<std::chrono::seconds>& retryAfter) {
    monoClock::time_point start = now();
    exchangeOutcome outcome = exchangeOutcome::ok;
    base::fallible<snapshotPtr> fetched = exchange(outcome, retryAfter);
    if (onExchange) onExchange(outcome, now() - start);
    return fetched;
}

base::fallible<snapshotPtr> server::exchange(exchangeOutcome& outcome,
                                             std::optional<std::chrono::seconds>& retryAfter) {
    statsSink sink;
    base::fallible<void> exchanged = client.get(statsUrl, apiKey, sink);
    if (!exchanged) {
        // A reply that the client refused for its head (a malformed status line, Content-Length
        // values that disagree) never reached the sink, and counts as transport: where such a
        // reply ends is unknown, so what came is no answer the upstream can be said to have
        // given, its status included, and its connection is closed as after a broken one.
        // badStatus stays for a well-formed reply other than 200 (101 among them), body for a
        // 200 whose body failed.
        outcome = sink.responded ? exchangeOutcome::body : exchangeOutcome::transport;
        return exchanged.error();
    }
    if (sink.badStatus) {
        outcome = exchangeOutcome::badStatus;
        // An HTTP-date in it is read once, here; the wait is timed on the monotonic clock.
        if (sink.asksToWait)
            retryAfter = http::retryAfterDelay(sink.retry.retryAfter, sink.retry.date,
                                               std::chrono::floor<std::chrono::seconds>(wallNow()),
                                               kMaxBackOff);
        return base::fail(*sink.badStatus);
    }

    base::fallible<PunishmentStats> read = sink.reader.finish();
    if (!read) {
        outcome = exchangeOutcome::body;
        return read.error();
    }
    if (!read->Success) {
        outcome = exchangeOutcome::reportedFailure;
        return base::fail("quorbex api reported failure");
    }
    return makeSnapshot(*read, now());
}

}  // namespace qstats::stats
