// The statistics source: the service state, its one cache entry and the cached read.
#include "stats/stats.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/redact.hpp"

namespace qstats::stats {

namespace {

// Feeds the upstream reply into a statsReader, or notes a status other than 200.
class statsSink final : public responseSink {
public:
    bool onHead(int status, std::string_view statusText) override {
        responded = true;
        if (status == 200) return true;
        badStatus = "bad status: " + std::string(statusText);
        return false;  // the body of a failed reply is of no use: don't wait for it
    }
    bool onBody(std::string_view chunk) override {
        return reader.feed(chunk) == statsReader::readProgress::needMore;
    }

    statsReader reader;
    std::optional<std::string> badStatus;
    bool responded = false;  // a response header came: a failure after it is the body's
};

}  // namespace

server::server(std::string apiKey, std::chrono::nanoseconds cacheTTL, serverOptions options)
    : apiKey(std::move(apiKey)),
      client(kUpstreamTimeout),
      cacheTTL(cacheTTL),
      statsUrl(options.apiUrl + std::string(kStatsPath)),
      now(std::move(options.now)),
      onExchange(std::move(options.onExchange)),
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

    std::shared_lock lock(cacheMu, std::try_to_lock);
    if (lock.owns_lock() && isFresh(cache.stats, cache.fetchedAt)) {
        mine = freshCopy{cache.stats, cache.fetchedAt};
        return &mine.stats;
    }
    mine = freshCopy{};  // a stale snapshot need not stay alive for this thread
    return nullptr;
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
        queue.pushBack(waiter);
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
        waiterList::remove(waiter);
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

void server::tell(waiterList& told, const base::fallible<snapshotPtr>& outcome) {
    // Taken off the list before it is told: a waiter is not touched once told.
    while (statsWaiter* w = told.popFront()) {
        w->outcome_ = outcome;
        waiting.fetch_sub(1, std::memory_order_relaxed);
        w->outcomeReady();
    }
}

void server::serveWaiters() {
    std::unique_lock lock(waitMu);
    waiterList told;
    auto take = [&](statsWaiter& w) {
        waiterList::remove(w);
        w.queued_ = false;
        told.pushBack(w);
        if (queue.empty()) passOn.reset();
    };
    for (;;) {
        waitCv.wait(lock, [this] { return !queue.empty() || stopping; });
        if (queue.empty()) return;  // stopping, and nobody left waiting
        if (passOn && queue.front()->waived_) {
            // Their turn has come and goes to the next caller: clients that left while their
            // requests waited cost no exchange. Each used to take its turn: with the upstream
            // hanging, 1,000 that closed made one exchange of 10 s after another (7 in the
            // first minute) in front of the client that came after them.
            base::fallible<snapshotPtr> outcome = *passOn;
            while (!queue.empty() && queue.front()->waived_) take(*queue.front());
            lock.unlock();
            tell(told, outcome);
            lock.lock();
            continue;
        }
        // The first waiting caller's refresh; the others wait on.
        take(*queue.front());
        lock.unlock();

        bool shared = false;
        base::fallible<snapshotPtr> outcome = refresh(shared);

        lock.lock();
        // Everyone waiting now, those who came during the exchange included.
        if (shared) {
            while (!queue.empty()) take(*queue.front());
        }
        if (!queue.empty()) passOn = outcome;
        lock.unlock();
        // Told outside the lock, so that new callers can join meanwhile.
        tell(told, outcome);
        lock.lock();
    }
}

base::fallible<snapshotPtr> server::refresh(bool& shared) {
    std::unique_lock lock(cacheMu);
    // Another caller's refresh may have filled the entry while this one waited.
    if (isFresh(cache.stats, cache.fetchedAt)) {
        shared = true;
        return cache.stats;
    }
    base::fallible<snapshotPtr> fetched = base::failure{};
    try {
        fetched = fetchStats();
    } catch (const std::exception& e) {
        // Memory running out, say: this caller's exchange failed, and the thread goes on
        // serving the others. The entry is left as it was.
        return base::fail(std::string("statistics refresh failed: ") + e.what());
    }
    // The upstream may echo the key (in a reason phrase, a redirect target, a number it
    // cannot read): an error text goes to every client, so it never carries the key.
    if (!fetched) fetched = base::fail(base::redactSecret(fetched.error().message, apiKey));
    if (fetched) {
        store(cachedStats{*fetched, now(), std::nullopt});
    } else {
        store(cachedStats{nullptr, now(), fetched.error()});
    }
    shared = isFresh(cache.stats, cache.fetchedAt);
    return fetched;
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

base::fallible<snapshotPtr> server::fetchStats() {
    monoClock::time_point start = now();
    exchangeOutcome outcome = exchangeOutcome::ok;
    base::fallible<snapshotPtr> fetched = exchange(outcome);
    if (onExchange) onExchange(outcome, now() - start);
    return fetched;
}

base::fallible<snapshotPtr> server::exchange(exchangeOutcome& outcome) {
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
    std::string body;
    body.reserve(192);
    appendStatsJson(body, *read);
    body.push_back('\n');
    // make_shared puts the count, the record and the string in one block (the body's bytes
    // have their own), freed when the last holder lets go.
    return std::make_shared<const snapshot>(snapshot{*read, std::move(body)});
}

}  // namespace qstats::stats
