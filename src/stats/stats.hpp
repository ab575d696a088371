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

#include <boost/intrusive/list.hpp>

#include "base/result.hpp"
#include "base/rwlock.hpp"
#include "stats/snapshot_share.hpp"
#include "stats/stats_json.hpp"
#include "stats/upstream.hpp"

namespace qstats::stats {

using monoClock = std::chrono::steady_clock;

// One snapshot as the service serves it: the record, its reply body (the record's JSON form
// and a line feed), written once when fetchStats made it rather than for each of the many
// requests it answers, and when the exchange that brought it ended, on the server's clock,
// which its age counts from. Never changed once made, so it is shared by reference.
struct snapshot {
    PunishmentStats record;
    std::string body;
    monoClock::time_point fetchedAt{};
};
using snapshotPtr = std::shared_ptr<const snapshot>;

// The path of the statistics resource below the upstream base URL.
inline constexpr std::string_view kStatsPath = "/v2/punishmentstats";
// The limit on each whole upstream exchange.
inline constexpr std::chrono::nanoseconds kUpstreamTimeout = std::chrono::seconds(10);
// The longest wait that a Retry-After is honoured for: a wrong or hostile value silences the
// service for 5 minutes at most. A longer wait that the upstream means costs one exchange every
// 5 minutes, which it answers with its 429 again, where honouring a day would let one
// mistaken reply (a proxy's, a clock set wrong) keep every reader out for that day.
inline constexpr std::chrono::seconds kMaxBackOff = std::chrono::minutes(5);

// A back-off: the upstream answered 429 or 503 with a Retry-After that asks for a wait. Until
// `until` (on the server's monotonic clock) no exchange is made, and every caller gets `error`,
// the failure of that reply. Never changed once made, so it is shared by reference.
struct backOff {
    monoClock::time_point until;
    base::failure error;
};
using backOffPtr = std::shared_ptr<const backOff>;

// The cache entry; always replaced whole. After any refresh exactly one of `stats` and
// `fetchError` is set; `backOff` only with `fetchError`, when its reply asked for a wait.
struct cachedStats {
    snapshotPtr stats;
    monoClock::time_point fetchedAt{};
    std::optional<base::failure> fetchError;
    backOffPtr backOff;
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
    // The monotonic clock that ages snapshots and times back-offs; tests move it instead of
    // sleeping.
    std::function<monoClock::time_point()> now = [] { return monoClock::now(); };
    // The wall clock, read once when a reply asks for a wait until a date and carries no Date
    // of its own to read it against.
    std::function<std::chrono::system_clock::time_point()> wallNow = [] {
        return std::chrono::system_clock::now();
    };
    // Told of each exchange, when set.
    exchangeObserver onExchange;
    // The snapshots that the replicas share, when set: asked before each exchange, told after
    // it. Unset, nothing else is asked.
    std::shared_ptr<snapshotShare> share;
};

// A caller that waits for the outcome of a refresh without blocking a thread: it hands
// itself to server::awaitStats and is told once the outcome is there, unless it takes itself
// back first (server::withdraw). Not thread-safe: the server hands the outcome over once, and
// the waiter reads it after that.
class statsWaiter {
public:
    statsWaiter(const statsWaiter&) = delete;
    statsWaiter& operator=(const statsWaiter&) = delete;

protected:
    statsWaiter() = default;
    ~statsWaiter() = default;

    // What getStats would have returned to this caller; set before outcomeReady().
    base::fallible<snapshotPtr>& outcome() { return outcome_; }
    // The back-off whose failure outcome() is, when it is one (server::backOffLeft tells how
    // long it lasts); set with it.
    const backOffPtr& backOff() const { return backOff_; }

private:
    friend class server;

    // Called once, when outcome() is set: on the server's refresh thread. Must return at
    // once, without calling into the server; the server does not touch the waiter again,
    // so it may be gone as soon as the call hands it over (to the thread that waits).
    virtual void outcomeReady() = 0;

    base::fallible<snapshotPtr> outcome_{base::failure{}};
    backOffPtr backOff_;
    // Guarded by the server's waitMu while the waiter is queued: on the queue, withdraw()
    // can still take it back; once taken off (its exchange runs, or its outcome is on the
    // way) it is told.
    bool queued_ = false;
    bool waived_ = false;  // wants no exchange of its own (server::waiveExchange)
    // Its place in the server's queue (Boost.Intrusive's, checked in debug builds to be off
    // the queue when the waiter goes).
    boost::intrusive::list_member_hook<> queueHook_;
};

// The calling thread's copy of a fresh snapshot's reference, for server::tryFreshStats: an
// I/O thread keeps one (in its copy of the statistics route) and passes it on every call.
// The cache entry is replaced only once it is stale (under the lock, by the clock both use),
// so while the copy is fresh it is the cached snapshot. The same holds for a back-off: no
// exchange is made, so nothing replaces the entry, before it ends. Used by one thread; not
// thread-safe.
struct freshCopy {
    snapshotPtr stats;
    monoClock::time_point fetchedAt{};
    backOffPtr backOff;  // the back-off in force when the entry was read, if any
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
    // masked as "***" wherever the upstream echoed it; none is cached, but for one case: a
    // 429 or 503 whose Retry-After asks for a wait (at most kMaxBackOff) is a back-off, and
    // until it ends every caller gets its failure without an exchange. Blocks while it
    // waits: awaitStats is the form that does not.
    base::fallible<snapshotPtr> getStats();

    // getStats without blocking the calling thread: `waiter` joins the callers waiting for
    // a refresh and is given the outcome that getStats would return, on the server's
    // refresh thread (never within this call). Callers wait in the order they came: the
    // first makes the exchange; if it succeeds, everyone waiting then gets its snapshot
    // (while the snapshot is fresh); if it fails, only the first gets the error, and the
    // next waiting caller makes the next exchange; a back-off's failure goes to everyone
    // waiting, as a snapshot does. An exchange runs to its end whatever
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
    // After tryFreshStats gave nothing, with the same `mine`: the whole seconds, rounded up,
    // that the back-off in force has left (its failure is mine.backOff->error), or nothing
    // when none is in force, and the caller goes the slow way. Counts the exchange that the
    // back-off saves. Never blocks, takes no lock (tryFreshStats keeps the back-off in `mine`).
    std::optional<std::chrono::seconds> tryBackOff(const freshCopy& mine);
    // How many whole seconds, rounded up, `b` has left; nothing once it has ended. Any thread.
    std::optional<std::chrono::seconds> backOffLeft(const backOff& b) const;
    // How many whole seconds, rounded down, `s` stays fresh from now: 0 when less than one
    // is left, or none. Any thread; no lock.
    std::chrono::seconds freshFor(const snapshot& s) const;

    // How many callers wait for a refresh's outcome now: those of awaitStats (and of
    // getStats, which waits through it), from the call until they are told or withdrawn.
    // Any thread; no lock.
    std::int64_t requestsWaiting() const;
    // How old the cached snapshot is, or nothing while the entry holds none (before the
    // first refresh, and after a failed one). Any thread; no lock.
    std::optional<std::chrono::nanoseconds> snapshotAge() const;
    // How many exchanges back-offs have saved: callers answered with a back-off's failure
    // instead of an exchange. Any thread; no lock.
    std::uint64_t exchangesWithheld() const;

private:
    using waiterList = boost::intrusive::list<
        statsWaiter,
        boost::intrusive::member_hook<statsWaiter, boost::intrusive::list_member_hook<>,
                                      &statsWaiter::queueHook_>>;

    // The refresh thread: takes the callers waiting, in order, and hands them outcomes.
    void serveWaiters();
    // What a refresh hands to the first waiting caller, and perhaps to the others.
    struct refreshed {
        base::fallible<snapshotPtr> outcome{base::failure{}};
        backOffPtr backOff;      // when `outcome` is the failure of a back-off in force
        bool shared = false;     // it may go to every caller waiting: a snapshot that is still
                                 // fresh once stored (a lifetime of zero or less makes every
                                 // caller refresh), or a back-off's failure
        bool exchanged = false;  // an exchange was made for it
    };

    // Without waitMu: gives each waiter of `told` (taken off the queue) `r`'s outcome and
    // back-off, and tells it.
    void tell(waiterList& told, const refreshed& r);
    // For the first waiting caller, with cacheMu held exclusively: the cached snapshot if
    // it is fresh by now, the failure of a back-off in force, else a new exchange, whose
    // outcome replaces the entry.
    refreshed refresh();
    // Within refresh, when the replicas share: what another replica left (asked of `share`)
    // in the entry and in `r`, as this replica's own exchange would put it; false when there
    // is nothing, and this replica makes the exchange. tellShared tells `share` what the
    // exchange that ended at `at` brought: `r`'s snapshot, or the back-off it began.
    bool takeShared(refreshed& r);
    void tellShared(const refreshed& r, monoClock::time_point at);

    // One upstream exchange, without caching. Called by refresh with cacheMu held
    // exclusively. Errors: the client's, "bad status: <status text>", the JSON reader's,
    // or "quorbex api reported failure". A 429 or 503 whose Retry-After asks for a wait sets
    // `retryAfter` to it, capped at kMaxBackOff. Tells options.onExchange how it ended.
    base::fallible<snapshotPtr> fetchStats(std::optional<std::chrono::seconds>& retryAfter);
    base::fallible<snapshotPtr> exchange(exchangeOutcome& outcome,
                                         std::optional<std::chrono::seconds>& retryAfter);
    // With cacheMu held exclusively. The entry becomes `entry`; storeBackOff makes it the
    // failure `error` of a back-off until `until`: where refresh puts what an exchange asked
    // for, and where a back-off that another source tells of would go.
    void store(cachedStats entry);
    void storeBackOff(base::failure error, monoClock::time_point until);

    bool isFresh(const snapshotPtr& stats, monoClock::time_point fetchedAt) const;
    bool inForce(const backOffPtr& b) const { return b && now() < b->until; }

    const std::string apiKey;
    upstreamClient client;
    const std::chrono::nanoseconds cacheTTL;
    base::rwLock cacheMu;
    cachedStats cache;  // guarded by cacheMu

    const std::string statsUrl;
    const std::function<monoClock::time_point()> now;
    const std::function<std::chrono::system_clock::time_point()> wallNow;
    const exchangeObserver onExchange;
    const std::shared_ptr<snapshotShare> share;

    // Copies for readers that must not take cacheMu: when the cached snapshot was fetched
    // (kNoSnapshot while there is none), and the number of waiting callers.
    static constexpr std::int64_t kNoSnapshot = INT64_MIN;
    std::atomic<std::int64_t> snapshotFetchedAt{kNoSnapshot};
    std::atomic<std::int64_t> waiting{0};
    std::atomic<std::uint64_t> withheld{0};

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

// Builds the service state with an empty cache, and starts its refresh thread. Does not
// contact the upstream. Throws std::system_error when the system makes no thread (a task
// limit), as std::thread does.
std::unique_ptr<server> newServer(std::string apiKey, std::chrono::nanoseconds cacheTTL,
                                  serverOptions options = {});

}  // namespace qstats::stats
