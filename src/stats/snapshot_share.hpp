// What a refresh asks of the snapshots that the service's replicas share, when they share them.
#pragma once

#include <chrono>
#include <optional>

#include "stats/stats_json.hpp"

namespace qstats::stats {

// A snapshot that another replica fetched, as the store holds it: its record and its age.
struct sharedSnapshot {
    PunishmentStats record;  // Success is true
    std::chrono::nanoseconds age{0};
};

// The store the replicas share, as a refresh sees it: first asked for a fresh snapshot that
// another replica fetched, then told what this replica's own exchange brought. The server
// makes both calls on its refresh thread, with cacheMu held, one refresh after another, so
// an implementation needs no lock of its own for them.
class snapshotShare {
public:
    virtual ~snapshotShare() = default;

    // Before an exchange: a snapshot still fresh (age below the cache lifetime) that another
    // replica stored, possibly after waiting for the exchange another replica is making; or
    // nothing, and this replica makes the exchange itself. Never fails: trouble with the
    // store is the store's to report, and means nothing is shared. May block, within a bound
    // the implementation states.
    virtual std::optional<sharedSnapshot> beforeExchange() = 0;
    // After the exchange that beforeExchange left to this replica (once per such call, also
    // when the exchange failed): its snapshot, or nullptr after a failure, with how much of
    // its lifetime is left. Never fails.
    virtual void afterExchange(const PunishmentStats* fetched,
                               std::chrono::nanoseconds lifetimeLeft) = 0;
};

}  // namespace qstats::stats
