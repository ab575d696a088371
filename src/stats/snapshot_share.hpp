// What a refresh asks of the snapshots that the service's replicas share, when they share them.
#pragma once

#include <chrono>
#include <optional>

#include "base/result.hpp"
#include "stats/stats_json.hpp"

namespace qstats::stats {

// A snapshot that another replica fetched, as the store holds it: its record and its age.
struct sharedSnapshot {
    PunishmentStats record;  // Success is true
    std::chrono::nanoseconds age{0};
};

// A back-off that another replica's exchange brought (a 429 or 503 whose Retry-After asked
// for a wait): its failure, and how long it has left.
struct sharedBackOff {
    base::failure error;
    std::chrono::nanoseconds left{0};
};

// What another replica left for a refresh: a fresh snapshot, a back-off in force, or neither
// (and this replica makes the exchange).
struct sharedFound {
    std::optional<sharedSnapshot> snapshot;
    std::optional<sharedBackOff> backOff;
};

// The store the replicas share, as a refresh sees it: first asked for what another replica
// left, then told what this replica's own exchange brought. The server makes both calls on
// its refresh thread, with cacheMu held, one refresh after another, so an implementation
// needs no lock of its own for them.
class snapshotShare {
public:
    virtual ~snapshotShare() = default;

    // Before an exchange: a snapshot still fresh (age below the cache lifetime), or a back-off
    // still in force, that another replica stored, possibly after waiting for the exchange
    // another replica is making; or neither, and this replica makes the exchange itself.
    // Never fails: trouble with the store is the store's to report, and means nothing is
    // shared. May block, within a bound the implementation states.
    virtual sharedFound beforeExchange() = 0;
    // After the exchange that beforeExchange left to this replica (once per such call, also
    // when the exchange failed): its snapshot with how much of its lifetime is left, or
    // nullptr after a failure, and the back-off that failure began, if it began one. Never
    // fails.
    virtual void afterExchange(const PunishmentStats* fetched,
                               std::chrono::nanoseconds lifetimeLeft,
                               const sharedBackOff* backOff) = 0;
};

}  // namespace qstats::stats
