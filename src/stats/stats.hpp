// The statistics source: the service state, its one cache entry and the cached read.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/intrusive_list.hpp"
#include "base/result.hpp"
#include "base/rwlock.hpp"
#include "stats/stats_json.hpp"
#include "stats/upstream.hpp"

namespace qstats::stats {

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
    transport,        // no response: connect, TLS, the time limit, a refused redirect, a
                      // reply refused for its head (a malformed status line, Content-Length
                      // values that disagree)
    body,             // a 200 whose body failed: empty, cut short, not JSON, a wrong type
    reportedFailure,  // a well-formed body whose "success" is not true
};

// Told of every upstream exchange when it has ended: how, and how long it took whole (on the
// server's clock). Called on the server's refresh thread, with cacheMu held.
using exchangeObserver = std::function<void(exchangeOutcome, std::chrono::nanoseconds)>;

struct serverOptions {
    // Base URL of the upstream API, already checked by parseApiUrl.
    std::string apiUrl = std::string(kDefaultApiUrl);
    // The monotonic clock that ages snapshots; tests move it instead of sleeping.
    std::function<monoClock::time_point()> now = [] { return monoClock::now(); };
    // Told of each exchange, when set.
    exchangeObserver onExchange;
};

// A caller that waits for the outcome of a refresh without blocking a thread: it hands
// itself to server::awaitStats and is told once the outcome is there, unless it takes itself
// back first (server::withdraw). Not thread-safe: the server hands the outcome over once, and
// the waiter reads it after that.
class statsWaiter : private base::listHook<> {
public:
    statsWaiter(const statsWaiter&) = delete;
    statsWaiter& operator=(const statsWaiter&) = delete;

protected:
    statsWaiter() = default;
    ~statsWaiter() = default;

    // What getStats would have returned to this caller; set before outcomeReady().
    base::fallible<snapshotPtr>& outcome() { return outcome_; }

private:
    friend class server;
    friend class base::intrusiveList<statsWaiter>;

    // Called once, when outcome() is set: on the server's refresh thread. Must return at
    // once, without calling into the server; the server does not touch the waiter again,
    // so it may be gone as soon as the call hands it over (to the thread that waits).
    virtual void outcomeReady() = 0;

    base::fallible<snapshotPtr> outcome_{base::failure{}};
    // Guarded by the server's waitMu while the waiter is queued: on the queue, withdraw()
    // can still take it back; once taken off (its exchange runs, or its outcome is on the
    // way) it is told.
    bool queued_ = false;
    bool waived_ = false;  // wants no exchange of its own (server::waiveExchange)
};

// The calling thread's copy of a fresh snapshot's reference, for server::tryFreshStats: an
// I/O thread keeps one (in its copy of the statistics route) and passes it on every call.
// The cache entry is replaced only once it is stale (under the lock, by the clock both use),
// so while the copy is fresh it is the cached snapshot. Used by one thread; not thread-safe.
struct freshCopy {
    snapshotPtr stats;
    monoClock::time_point fetchedAt{};
};

// The service state. getStats and awaitStats may be called from any number of threads at
// once. The upstream exchanges run on a thread of the server's own, one after another.
class server {
public:
    server(std::string apiKey, std::chrono::nanoseconds cacheTTL, serverOptions options);
    server(const server&) = delete;
    server& operator=(const server&) = delete;
    // Waits for the callers still waiting to be answered (the exchanges they need
    // included), then for its thread. Call when nobody else uses the server any more.
    ~server();

    // The current snapshot: the cached one while it is younger than cacheTTL, else a
    // new one from the upstream. At most one upstream exchange runs at a time; callers
    // that find the entry stale wait for it, and a waiting refresh keeps later fresh
    // reads out. Errors are the upstream exchange's, unchanged but for the key, which is
    // masked as "***" wherever the upstream echoed it; none is cached. Blocks while it
    // waits: awaitStats is the form that does not.
    base::fallible<snapshotPtr> getStats();

    // getStats without blocking the calling thread: `waiter` joins the callers waiting for
    // a refresh and is given the outcome that getStats would return, on the server's
    // refresh thread (never within this call). Callers wait in the order they came: the
    // first makes the exchange; if it succeeds, everyone waiting then gets its snapshot
    // (while the snapshot is fresh); if it fails, only the first gets the error, and the
    // next waiting caller makes the next exchange. An exchange runs to its end whatever
    // happens to the caller it is for. `waiter` must stay alive until it is told or
    // withdrawn. Any thread; takes a mutex of its own (waitMu) for a moment, never cacheMu.
    void awaitStats(statsWaiter& waiter);
    // Takes `waiter` back out of the queue while its turn has not come: true then, and the
    // server never tells it nor touches it again, so it may go at once. False once the
    // server has taken it up (its exchange runs, or its outcome is on the way): it is then
    // told as usual, or has been. Any thread; takes waitMu.
    bool withdraw(statsWaiter& waiter);
    // Says that `waiter` wants no exchange of its own (its client has stopped sending, and
    // may have gone). It still gets the snapshot of an exchange made for a caller before it;
    // when its turn comes right after an exchange, it gets that exchange's outcome (the
    // failure that went to the caller before it) and the next caller takes the turn. Only
    // when no exchange came before its turn (nobody waited before it) does it make one, as
    // any caller would: a script that sends its request and closes its side at once still
    // gets an answer. No effect once the server has taken it up. Any thread; takes waitMu.
    void waiveExchange(statsWaiter& waiter);

    // The cached snapshot if it is fresh and can be had without waiting for the lock;
    // otherwise nullptr (the caller then goes the slow way: awaitStats or getStats). Never
    // blocks. What it points to is `mine`, the calling thread's own copy of the reference,
    // kept while the snapshot stays fresh (and emptied once it is not): it is valid until
    // `mine` is passed again, and reading through it takes neither the lock nor a count on
    // the snapshot, which every I/O thread would otherwise contend for on every request.
    // `mine` is used with this server only.
    const snapshotPtr* tryFreshStats(freshCopy& mine);

    // How many callers wait for a refresh's outcome now: those of awaitStats (and of
    // getStats, which waits through it), from the call until they are told or withdrawn.
    // Any thread; no lock.
    std::int64_t requestsWaiting() const;
    // How old the cached snapshot is, or nothing while the entry holds none (before the
    // first refresh, and after a failed one). Any thread; no lock.
    std::optional<std::chrono::nanoseconds> snapshotAge() const;

private:
    using waiterList = base::intrusiveList<statsWaiter>;

    // The refresh thread: takes the callers waiting, in order, and hands them outcomes.
    void serveWaiters();
    // Without waitMu: gives each waiter of `told` (taken off the queue) `outcome`, and tells it.
    void tell(waiterList& told, const base::fallible<snapshotPtr>& outcome);
    // For the first waiting caller, with cacheMu held exclusively: the cached snapshot if
    // it is fresh by now, else a new exchange, whose outcome replaces the entry. `shared`
    // says whether the outcome may go to the other waiting callers too: a snapshot that is
    // still fresh once stored (a lifetime of zero or less makes every caller refresh).
    base::fallible<snapshotPtr> refresh(bool& shared);

    // One upstream exchange, without caching. Called by refresh with cacheMu held
    // exclusively. Errors: the client's, "bad status: <status text>", the JSON reader's,
    // or "quorbex api reported failure". Tells options.onExchange how it ended.
    base::fallible<snapshotPtr> fetchStats();
    base::fallible<snapshotPtr> exchange(exchangeOutcome& outcome);
    void store(cachedStats entry);  // with cacheMu held exclusively

    bool isFresh(const snapshotPtr& stats, monoClock::time_point fetchedAt) const;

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

    // The callers waiting for a refresh, oldest first, and the refresh thread's state.
    std::mutex waitMu;
    std::condition_variable waitCv;
    waiterList queue;  // guarded by waitMu, as are the two below
    // The outcome of the exchange that ended last, kept while callers that came before it
    // ended still wait: what a waiver gets when its turn comes (waiveExchange). A caller that
    // finds nobody waiting before it has no exchange before its turn: gone once the queue is
    // empty.
    std::optional<base::fallible<snapshotPtr>> passOn;
    bool stopping = false;
    std::thread refresher;  // last: it starts once everything above is made
};

// Builds the service state with an empty cache. Does not contact the upstream; cannot fail.
std::unique_ptr<server> newServer(std::string apiKey, std::chrono::nanoseconds cacheTTL,
                                  serverOptions options = {});

}  // namespace qstats::stats
