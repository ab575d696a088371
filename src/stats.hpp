// The statistics source: the service state, its one cache entry and the cached read.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/rwlock.hpp"
#include "stats_json.hpp"
#include "upstream.hpp"

namespace qstats {

// One snapshot as the service serves it: the record and its reply body (the record's JSON
// form and a line feed), written once when fetchStats made it rather than for each of the
// many requests it answers. Never changed once made, so it is shared by reference.
struct snapshot {
    PunishmentStats record;
    std::string body;
};
using snapshotPtr = std::shared_ptr<const snapshot>;
using monoClock = std::chrono::steady_clock;

// The path of the statistics resource below the upstream base URL.
inline constexpr std::string_view kStatsPath = "/v2/punishmentstats";
// The limit on each whole upstream exchange.
inline constexpr std::chrono::nanoseconds kUpstreamTimeout = std::chrono::seconds(10);

// The cache entry; always replaced whole. After any refresh exactly one of `stats` and
// `fetchError` is set.
struct cachedStats {
    snapshotPtr stats;
    monoClock::time_point fetchedAt{};
    std::optional<base::failure> fetchError;
};

// How one upstream exchange ended.
enum class exchangeOutcome {
    ok,               // a snapshot
    badStatus,        // a response other than 200
    transport,        // no response: connect, TLS, the time limit, a refused redirect
    body,             // a 200 whose body failed: empty, cut short, not JSON, a wrong type
    reportedFailure,  // a well-formed body whose "success" is not true
};

// Told of every upstream exchange when it has ended: how, and how long it took whole (on the
// server's clock). Called on the thread that made the exchange, with cacheMu held.
using exchangeObserver = std::function<void(exchangeOutcome, std::chrono::nanoseconds)>;

struct serverOptions {
    // Base URL of the upstream API, already checked by parseApiUrl.
    std::string apiUrl = std::string(kDefaultApiUrl);
    // The monotonic clock that ages snapshots; tests move it instead of sleeping.
    std::function<monoClock::time_point()> now = [] { return monoClock::now(); };
    // Told of each exchange, when set.
    exchangeObserver onExchange;
};

// Held by a caller while it waits for a refresh's outcome; see server::awaitOutcome.
using waitingTicket = std::shared_ptr<void>;

// The service state. getStats may be called from any number of threads at once.
class server {
public:
    server(std::string apiKey, std::chrono::nanoseconds cacheTTL, serverOptions options);
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // The current snapshot: the cached one while it is younger than cacheTTL, else a
    // new one from the upstream. At most one upstream exchange runs at a time; callers
    // that find the entry stale wait for it, and a waiting refresh keeps later fresh
    // reads out. Errors are the upstream exchange's, unchanged but for the key, which is
    // masked as "***" wherever the upstream echoed it; none is cached.
    base::fallible<snapshotPtr> getStats();

    // The cached snapshot if it is fresh and can be had without waiting for the lock;
    // otherwise nullptr (the caller then goes the slow way, through getStats). Never blocks.
    // What it points to is the calling thread's own copy of the reference, kept while the
    // snapshot stays fresh: it is valid until this thread calls again, and reading through
    // it takes neither the lock nor a count on the snapshot, which every I/O thread would
    // otherwise contend for on every request.
    const snapshotPtr* tryFreshStats();

    // Counts the caller among those waiting for a refresh's outcome until the ticket (and
    // every copy of it) is gone. A caller that found no fresh snapshot takes one before it
    // waits in any way (for a thread, the lock or the upstream) and drops it once it has
    // its outcome. Any thread; one atomic count, never on the fresh path.
    waitingTicket awaitOutcome();
    // How many tickets are held now. Any thread; no lock.
    std::int64_t requestsWaiting() const;
    // How old the cached snapshot is, or nothing while the entry holds none (before the
    // first refresh, and after a failed one). Any thread; no lock.
    std::optional<std::chrono::nanoseconds> snapshotAge() const;

private:
    // One upstream exchange, without caching. Called by getStats with cacheMu held
    // exclusively. Errors: the client's, "bad status: <status text>", the JSON reader's,
    // or "quorbex api reported failure". Tells options.onExchange how it ended.
    base::fallible<snapshotPtr> fetchStats();
    base::fallible<snapshotPtr> exchange(exchangeOutcome& outcome);
    void store(cachedStats entry);  // with cacheMu held exclusively

    bool isFresh(const snapshotPtr& stats, monoClock::time_point fetchedAt) const;

    const std::uint64_t instance;  // tells this server's thread copies from another's
    const std::string apiKey;
    upstreamClient client;
    const std::chrono::nanoseconds cacheTTL;
    base::rwLock cacheMu;
    cachedStats cache;  // guarded by cacheMu

    const std::string statsUrl;
    const std::function<monoClock::time_point()> now;
    const exchangeObserver onExchange;

    // Copies for readers that must not take cacheMu: when the cached snapshot was fetched
    // (kNoSnapshot while there is none), and the number of waiting callers.
    static constexpr std::int64_t kNoSnapshot = INT64_MIN;
    std::atomic<std::int64_t> snapshotFetchedAt{kNoSnapshot};
    std::atomic<std::int64_t> waiting{0};
};

// Builds the service state with an empty cache. Does not contact the upstream; cannot fail.
std::unique_ptr<server> newServer(std::string apiKey, std::chrono::nanoseconds cacheTTL,
                                  serverOptions options = {});

}  // namespace qstats
