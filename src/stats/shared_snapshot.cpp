// Snapshots shared between the service's replicas through a Redis: one exchange for the fleet.
#include "stats/shared_snapshot.hpp"

#include <array>
#include <random>
#include <thread>

namespace qstats::stats {

namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

// Gives the turn back only if it is still this replica's: one that outlived its lifetime may
// be another's by now.
constexpr std::string_view kReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end "
    "return 0";

long long wholeMillis(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string millis(std::chrono::nanoseconds d) {
    return std::to_string(wholeMillis(d));
}

std::string randomToken() {
    std::random_device seed;
    std::uint64_t bits = (std::uint64_t(seed()) << 32) | seed();
    static constexpr std::array<char, 17> kHex{"0123456789abcdef"};
    std::string token;
    for (int i = 0; i < 16; ++i, bits >>= 4) token.push_back(kHex[bits & 0xf]);
    return token;
}

bool wrongType(const redisValue& v) {
    return v.isError() && v.text.starts_with("WRONGTYPE");
}

}  // namespace

sharedRead readSharedValue(const redisValue& value, const redisValue& pttl,
                           std::chrono::nanoseconds lifetime) {
    sharedRead r;
    if (pttl.type != redisValue::kind::integer) {
        r.what = sharedRead::found::invalid;
        return r;
    }
    // -2: no such key; 0: its lifetime is running out right now.
    if (pttl.integer == -2 || pttl.integer == 0) return r;
    r.what = sharedRead::found::invalid;
    // Compared in milliseconds: a lifetime someone set to years would overflow nanoseconds.
    if (pttl.integer < 0 || pttl.integer > wholeMillis(lifetime)) return r;
    if (value.type != redisValue::kind::string || value.text.size() > kMaxSharedValueBytes)
        return r;
    base::fallible<PunishmentStats> record = readStatsJson(value.text);
    if (!record || !record->Success) return r;
    r.what = sharedRead::found::snapshot;
    r.snapshot = sharedSnapshot{*record, lifetime - std::chrono::milliseconds(pttl.integer)};
    return r;
}

redisShare::redisShare(redisEndpoint endpoint, std::chrono::nanoseconds cacheTTL,
                       shareSettings settings)
    : client_(endpoint, settings.timeouts),
      where_(describeEndpoint(endpoint)),
      cacheTTL_(cacheTTL),
      settings_(std::move(settings)),
      snapshotKey_(settings_.keyPrefix + "snapshot"),
      lockKey_(settings_.keyPrefix + "lock"),
      tokenPrefix_(randomToken()) {}

void redisShare::note(shareStep step, shareOutcome outcome) {
    if (settings_.onStep) settings_.onStep(step, outcome);
}

void redisShare::trouble(shareStep step, const redisFailure& failure) {
    note(step,
         failure.kind == redisTrouble::refused ? shareOutcome::refused : shareOutcome::unavailable);
    reached_ = false;
    heldToken_.clear();
    retryAt_ = steadyClock::now() + settings_.retryPause;
    if (sharing_.exchange(false, std::memory_order_relaxed))
        settings_.log("snapshot sharing stopped: redis " + where_ + ": " + failure.message +
                      "; this replica exchanges with the upstream on its own, and tries redis "
                      "again on a later refresh");
}

void redisShare::settle() {
    if (!sharing_.exchange(true, std::memory_order_relaxed))
        settings_.log("snapshot sharing resumed: redis " + where_);
}

std::optional<redisFailure> redisShare::refusal(std::span<const redisArgs> commands,
                                                const std::vector<redisValue>& replies) {
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const redisValue& r = replies[i];
        if (r.isError() && !wrongType(r))
            return redisFailure{redisTrouble::refused, commands[i].front() + ": " + r.text};
        // An EXEC's replies are those of the commands queued after MULTI, in order.
        for (std::size_t j = 0; j < r.elements.size() && j + 1 < commands.size(); ++j) {
            const redisValue& e = r.elements[j];
            if (e.isError() && !wrongType(e))
                return redisFailure{redisTrouble::refused, commands[j + 1].front() + ": " + e.text};
        }
    }
    return std::nullopt;
}

std::optional<std::vector<redisValue>> redisShare::call(shareStep step,
                                                        std::span<const redisArgs> commands,
                                                        bool retryStale) {
    auto replies = client_.run(commands, retryStale);
    if (!replies) {
        trouble(step, replies.error());
        return std::nullopt;
    }
    if (auto refused = refusal(commands, *replies)) {
        trouble(step, *refused);
        return std::nullopt;
    }
    if (commands.front().front() != "MULTI") return std::move(*replies);
    const redisValue& exec = replies->back();
    if (exec.type != redisValue::kind::array || exec.elements.size() != commands.size() - 2) {
        trouble(step, redisFailure{redisTrouble::refused, "EXEC: no transaction"});
        return std::nullopt;
    }
    return std::move(replies->back().elements);
}

std::optional<sharedRead> redisShare::read() {
    const std::array<redisArgs, 4> commands{{
        {"MULTI"},
        {"GETRANGE", snapshotKey_, "0", std::to_string(kMaxSharedValueBytes)},
        {"PTTL", snapshotKey_},
        {"EXEC"},
    }};
    // The first call of a refresh, on a connection that may have sat idle for a lifetime.
    auto found = call(shareStep::read, commands, /*retryStale=*/true);
    if (!found) return std::nullopt;
    sharedRead r = readSharedValue((*found)[0], (*found)[1], cacheTTL_);
    note(shareStep::read, r.what == sharedRead::found::snapshot ? shareOutcome::hit
                          : r.what == sharedRead::found::none   ? shareOutcome::miss
                                                                : shareOutcome::invalid);
    return r;
}

std::optional<redisShare::turn> redisShare::takeLock() {
    std::string token = tokenPrefix_ + ":" + std::to_string(++turns_);
    // The snapshot is read in the same transaction: a replica that read no snapshot a moment
    // ago may ask for the turn just after its holder stored one and gave it back. Asked
    // apart, 8 replicas refreshing at once made 7 exchanges a minute instead of 6.
    const std::array<redisArgs, 5> commands{{
        {"MULTI"},
        {"SET", lockKey_, token, "NX", "PX", millis(settings_.lockLifetime)},
        {"GETRANGE", snapshotKey_, "0", std::to_string(kMaxSharedValueBytes)},
        {"PTTL", snapshotKey_},
        {"EXEC"},
    }};
    auto found = call(shareStep::lock, commands);
    if (!found) return std::nullopt;
    turn t;
    t.won = (*found)[0].type == redisValue::kind::status;  // +OK; nil when the key is there
    sharedRead r = readSharedValue((*found)[1], (*found)[2], cacheTTL_);
    if (r.what == sharedRead::found::snapshot) {
        note(shareStep::lock, shareOutcome::snapshot);
        t.snapshot = r.snapshot;
        if (t.won && !release(token)) return std::nullopt;
        return t;
    }
    note(shareStep::lock, t.won ? shareOutcome::won : shareOutcome::lost);
    if (t.won) heldToken_ = std::move(token);
    return t;
}

bool redisShare::release(const std::string& token) {
    const std::array<redisArgs, 1> commands{
        {{"EVAL", std::string(kReleaseScript), "1", lockKey_, token}}};
    if (!call(shareStep::release, commands)) return false;
    note(shareStep::release, shareOutcome::ok);
    return true;
}

std::optional<redisShare::waited> redisShare::awaitHolder(steadyClock::time_point deadline) {
    const std::array<redisArgs, 5> commands{{
        {"MULTI"},
        {"GETRANGE", snapshotKey_, "0", std::to_string(kMaxSharedValueBytes)},
        {"PTTL", snapshotKey_},
        {"PTTL", lockKey_},
        {"EXEC"},
    }};
    for (;;) {
        if (steadyClock::now() >= deadline) {
            note(shareStep::wait, shareOutcome::timeout);
            return waited{};
        }
        std::this_thread::sleep_for(settings_.pollInterval);
        auto found = call(shareStep::wait, commands);
        if (!found) return std::nullopt;
        sharedRead r = readSharedValue((*found)[0], (*found)[1], cacheTTL_);
        if (r.what == sharedRead::found::snapshot) {
            note(shareStep::wait, shareOutcome::snapshot);
            return waited{waitEnd::snapshot, r.snapshot};
        }
        const redisValue& lock = (*found)[2];
        if (lock.type == redisValue::kind::integer && lock.integer == -2) {
            note(shareStep::wait, shareOutcome::released);
            return waited{waitEnd::released, {}};
        }
        // A turn without a lifetime (or a longer one than replicas take) was not taken by a
        // replica and would never be given back: waiting for it would stall every refresh.
        if (lock.type != redisValue::kind::integer || lock.integer == -1 ||
            lock.integer > wholeMillis(settings_.lockLifetime)) {
            note(shareStep::wait, shareOutcome::invalid);
            return waited{};
        }
    }
}

std::optional<sharedSnapshot> redisShare::beforeExchange() {
    reached_ = false;
    heldToken_.clear();
    if (cacheTTL_ <= 0ns) return std::nullopt;
    if (!sharing() && steadyClock::now() < retryAt_) return std::nullopt;
    reached_ = true;

    std::optional<sharedRead> first = read();
    if (!first) return std::nullopt;
    if (first->what == sharedRead::found::snapshot) {
        settle();
        return first->snapshot;
    }
    // Bounded as a whole: a turn given back without a snapshot may be taken by another
    // replica, and waited for again, but not past the bound.
    const auto deadline = steadyClock::now() + settings_.lockLifetime;
    for (;;) {
        std::optional<turn> t = takeLock();
        if (!t) return std::nullopt;
        if (t->snapshot) {
            settle();
            return t->snapshot;
        }
        if (t->won) return std::nullopt;  // this replica's exchange; afterExchange settles
        std::optional<waited> w = awaitHolder(deadline);
        if (!w) return std::nullopt;
        if (w->end == waitEnd::snapshot) {
            settle();
            return w->snapshot;
        }
        if (w->end == waitEnd::gaveUp) return std::nullopt;
    }
}

void redisShare::afterExchange(const PunishmentStats* fetched,
                               std::chrono::nanoseconds lifetimeLeft) {
    if (!reached_) return;
    reached_ = false;
    std::vector<redisArgs> commands;
    std::vector<shareStep> steps;
    auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(lifetimeLeft);
    if (fetched && lifetime >= 1ms) {
        commands.push_back({"SET", snapshotKey_, statsJson(*fetched), "PX", millis(lifetime)});
        steps.push_back(shareStep::write);
    }
    if (!heldToken_.empty()) {
        commands.push_back({"EVAL", std::string(kReleaseScript), "1", lockKey_, heldToken_});
        steps.push_back(shareStep::release);
        heldToken_.clear();
    }
    if (commands.empty()) {
        settle();
        return;
    }
    auto replies = client_.run(commands);
    if (!replies) {
        trouble(steps.front(), replies.error());
        return;
    }
    // Each step is told how it ended; the first refusal is the trouble that stops sharing.
    std::optional<std::size_t> firstRefused;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if ((*replies)[i].isError() && !firstRefused) {
            firstRefused = i;
            continue;
        }
        note(steps[i], (*replies)[i].isError() ? shareOutcome::refused : shareOutcome::ok);
    }
    if (firstRefused) {
        const std::size_t i = *firstRefused;
        trouble(steps[i], redisFailure{redisTrouble::refused,
                                       commands[i].front() + ": " + (*replies)[i].text});
        return;
    }
    settle();
}

}  // namespace qstats::stats
