// The statistics source: the service state, its one cache entry and the cached read.
#include "stats.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "base/redact.hpp"

namespace qstats {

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

std::atomic<std::uint64_t> nextInstance{1};

// A thread's copy of a fresh snapshot's reference. The cache entry is replaced only once
// it is stale (under the lock, by the clock both use), so while the copy is fresh it is
// the cached snapshot.
struct threadCopy {
    std::uint64_t instance = 0;
    snapshotPtr stats;
    monoClock::time_point fetchedAt{};
};

thread_local threadCopy threadSnapshot;

}  // namespace

server::server(std::string apiKey, std::chrono::nanoseconds cacheTTL, serverOptions options)
    : instance(nextInstance.fetch_add(1, std::memory_order_relaxed)),
      apiKey(std::move(apiKey)),
      client(kUpstreamTimeout),
      cacheTTL(cacheTTL),
      statsUrl(options.apiUrl + std::string(kStatsPath)),
      now(std::move(options.now)),
      onExchange(std::move(options.onExchange)) {}

std::unique_ptr<server> newServer(std::string apiKey, std::chrono::nanoseconds cacheTTL,
                                  serverOptions options) {
    return std::make_unique<server>(std::move(apiKey), cacheTTL, std::move(options));
}

bool server::isFresh(const snapshotPtr& stats, monoClock::time_point fetchedAt) const {
    return stats && now() - fetchedAt < cacheTTL;
}

const snapshotPtr* server::tryFreshStats() {
    threadCopy& mine = threadSnapshot;
    if (mine.instance == instance && isFresh(mine.stats, mine.fetchedAt)) return &mine.stats;

    std::shared_lock lock(cacheMu, std::try_to_lock);
    if (lock.owns_lock() && isFresh(cache.stats, cache.fetchedAt)) {
        mine = threadCopy{instance, cache.stats, cache.fetchedAt};
        return &mine.stats;
    }
    mine = threadCopy{};  // a stale snapshot need not stay alive for this thread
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

    std::unique_lock lock(cacheMu);
    // Another caller may have refreshed the entry while this one waited.
    if (isFresh(cache.stats, cache.fetchedAt)) return cache.stats;

    base::fallible<snapshotPtr> fetched = fetchStats();
    // The upstream may echo the key (in a reason phrase, a redirect target, a number it
    // cannot read): an error text goes to every client, so it never carries the key.
    if (!fetched) fetched = base::fail(base::redactSecret(fetched.error().message, apiKey));
    if (fetched) {
        store(cachedStats{*fetched, now(), std::nullopt});
    } else {
        store(cachedStats{nullptr, now(), fetched.error()});
    }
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

waitingTicket server::awaitOutcome() {
    waiting.fetch_add(1, std::memory_order_relaxed);
    // The deleter runs when the last copy goes, though the pointer it holds is null.
    return waitingTicket(nullptr,
                         [this](void*) { waiting.fetch_sub(1, std::memory_order_relaxed); });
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

}  // namespace qstats
