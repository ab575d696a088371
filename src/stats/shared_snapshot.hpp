// Snapshots shared between the service's replicas through a Redis: one exchange for the fleet.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "stats/redis_client.hpp"
#include "stats/redis_url.hpp"
#include "stats/shared_value.hpp"
#include "stats/snapshot_share.hpp"
#include "stats/stats.hpp"

namespace qstats::stats {

// The calls a refresh makes to the shared store, for the metrics.
enum class shareStep {
    read,     // is a fresh snapshot, or a back-off, there?
    lock,     // the fleet's turn to exchange
    wait,     // for the replica that holds the turn
    write,    // this replica's snapshot or back-off, for the others
    release,  // the turn, given back after this replica's exchange
};
// How many steps there are, for tables indexed by one (the metrics' counts): a step added
// after `release` must move this on, or a count for it is written past the table's end.
inline constexpr std::size_t kShareSteps = static_cast<std::size_t>(shareStep::release) + 1;
// How one ended. read: hit (a snapshot), backOff, miss or invalid; lock: won, lost, or
// snapshot or backOff (one was stored just before: taken, and the turn given back if it was
// had); wait: snapshot or backOff (the holder's came), released (the holder let go without
// either: this replica asks for the turn again), timeout (the bound passed: it exchanges
// alone) or invalid (a turn that no replica takes: without a lifetime, or a longer one); write
// and release: ok. Any step: unavailable (no connection, no reply in time) or refused (an
// error reply: a wrong password, memory full).
enum class shareOutcome {
    hit,
    miss,
    invalid,
    won,
    lost,
    snapshot,
    backOff,
    released,
    timeout,
    ok,
    unavailable,
    refused,
};
// How many outcomes there are, as kShareSteps is for steps: one added after `refused` must
// move this on.
inline constexpr std::size_t kShareOutcomes = static_cast<std::size_t>(shareOutcome::refused) + 1;
// Told of each step when it has ended; on the refresh thread.
using shareObserver = std::function<void(shareStep, shareOutcome)>;

struct shareSettings {
    redisTimeouts timeouts;
    // How long the turn to exchange is held at most: the exchange's own limit, with a second
    // for the calls around it. A replica that died holding it holds it no longer.
    std::chrono::nanoseconds lockLifetime = kUpstreamTimeout + std::chrono::seconds(1);
    // The longest back-off taken from Redis or stored there: the server's own cap on one.
    // 0: back-offs are neither stored nor taken.
    std::chrono::nanoseconds maxBackOff{0};
    // How often a replica that waits for another's exchange looks for its outcome.
    std::chrono::milliseconds pollInterval{10};
    // After trouble with Redis, refreshes go without it this long before it is tried again.
    std::chrono::nanoseconds retryPause = std::chrono::seconds(1);
    // The keys are this and "snapshot", "backoff", "lock".
    std::string keyPrefix = "quorbex-stats:";
    // Where the lines that say sharing stopped and resumed go.
    std::function<void(std::string_view)> log = [](std::string_view line) { base::logLine(line); };
    shareObserver onStep;
};

// The snapshot store of a Redis that every replica names. Before a refresh's exchange it
// takes a fresh snapshot, or a back-off in force, that another replica stored; otherwise it
// asks for the fleet's turn to exchange (SET NX with a lifetime, in one transaction with a
// second look), and without the turn waits for the outcome of the replica that holds it, up
// to settings.lockLifetime; after the exchange it stores the snapshot with the lifetime it
// has left, or the back-off with what it has left (SET PX), so that Redis's expiry, not the
// replicas' clocks, times them, and gives the turn back. Other failures are not stored.
// Whatever Redis answers is checked before it is used (shared_value.hpp).
//
// When Redis cannot be reached, does not answer in time or refuses a call, the refresh goes
// on without it at once (within one connect and one command timeout), exactly as without
// sharing, and so do the refreshes of the next settings.retryPause; then Redis is tried
// again. One line is logged when sharing stops, naming the cause, and one when it resumes;
// neither ever holds the password. beforeExchange and afterExchange: the refresh thread
// (snapshotShare); sharing(): any thread.
class redisShare final : public snapshotShare {
public:
    redisShare(redisEndpoint endpoint, std::chrono::nanoseconds cacheTTL, shareSettings settings);

    sharedFound beforeExchange() override;
    void afterExchange(const PunishmentStats* fetched, std::chrono::nanoseconds lifetimeLeft,
                       const sharedBackOff* backOff) override;

    // False from trouble with Redis until a refresh has dealt with it without trouble again.
    bool sharing() const { return sharing_.load(std::memory_order_relaxed); }

private:
    // What the fleet's turn, asked for in one transaction, came with: taken by this replica
    // or not, and what another replica had stored by then (the turn, if taken, is given back
    // at once).
    struct turn {
        bool won = false;
        sharedFound found;
    };
    // How a wait for the turn's holder ended: with what it stored, with the turn given back
    // without either (released), or given up (the bound, or a turn no replica takes).
    struct waited {
        bool released = false;
        sharedFound found;
    };

    std::optional<sharedRead> read();
    std::optional<turn> takeLock();          // nothing after trouble
    bool release(const std::string& token);  // false after trouble
    // The command that gives the turn back if it is still `token`'s.
    redisArgs releaseCommand(const std::string& token) const;
    std::optional<waited> awaitHolder(std::chrono::steady_clock::time_point deadline);
    // The replies to `commands`, sent in one round trip (for a MULTI ... EXEC, the replies of
    // the commands between them); nothing after trouble, which is reported as `step`'s.
    std::optional<std::vector<redisValue>> call(shareStep step, std::span<const redisArgs> commands,
                                                bool retryStale = false);
    // An error reply that stops sharing: the index in `commands` of the command it answered,
    // and the failure it is, naming that command.
    struct refusedReply {
        std::size_t command = 0;
        redisFailure failure;
    };
    // The first error reply among the `replies` to `commands` (those of an EXEC included);
    // WRONGTYPE is the value's fault, not Redis's.
    static std::optional<refusedReply> refusal(std::span<const redisArgs> commands,
                                               const std::vector<redisValue>& replies);
    // The commands that read both keys, for a transaction: GETRANGE and PTTL of each.
    void appendReads(std::vector<redisArgs>& commands) const;
    sharedRead look(const redisValue* replies) const;

    void note(shareStep step, shareOutcome outcome);
    void trouble(shareStep step, const redisFailure& failure);
    void settle();

    redisClient client_;
    const std::string where_;
    const std::chrono::nanoseconds cacheTTL_;
    const shareSettings settings_;
    const std::string snapshotKey_;
    const std::string backOffKey_;
    const std::string lockKey_;
    const std::string tokenPrefix_;  // this replica's, random; a counter follows it

    std::atomic<bool> sharing_{true};
    std::chrono::steady_clock::time_point retryAt_{};
    // This refresh's: whether Redis was dealt with (not skipped, no trouble), and the turn.
    bool reached_ = false;
    std::string heldToken_;  // empty unless this replica holds the turn
    std::uint64_t turns_ = 0;
};

}  // namespace qstats::stats
