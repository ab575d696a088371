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

std::string randomToken() {
    std::random_device seed;
    std::uint64_t bits = (std::uint64_t(seed()) << 32) | seed();
    static constexpr std::array<char, 17> kHex{"0123456789abcdef"};
    std::string token;
    for (int i = 0; i < 16; ++i, bits >>= 4) token.push_back(kHex[bits & 0xf]);
    return token;
}

// An error reply that is Redis's refusal, not the value's fault. WRONGTYPE says only that
// another client made a key something other than a string: a shared key read so is invalid
// (readShared judges it), and a turn so changed is no longer this replica's to give back.
bool refuses(const redisValue& v) {
    return v.isError() && !v.text.starts_with("WRONGTYPE");
}

// What a look found, as the outcome of a step that takes what it found.
shareOutcome takenAs(const sharedRead& r) {
    return r.what == sharedRead::found::snapshot ? shareOutcome::snapshot : shareOutcome::backOff;
}

sharedFound foundOf(const sharedRead& r) {
    sharedFound f;
    if (r.what == sharedRead::found::snapshot) f.snapshot = r.snapshot;
    if (r.what == sharedRead::found::backOff) f.backOff = r.backOff;
    return f;
}

bool taken(const sharedRead& r) {
    return r.what == sharedRead::found::snapshot || r.what == sharedRead::found::backOff;
}

}  // namespace

redisShare::redisShare(redisEndpoint endpoint, std::chrono::nanoseconds cacheTTL,
                       shareSettings settings)
    : client_(endpoint, settings.timeouts),
      where_(describeEndpoint(endpoint)),
      cacheTTL_(cacheTTL),
      settings_(std::move(settings)),
      snapshotKey_(settings_.keyPrefix + "snapshot"),
      backOffKey_(settings_.keyPrefix + "backoff"),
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

std::optional<redisShare::refusedReply> redisShare::refusal(
    std::span<const redisArgs> commands, const std::vector<redisValue>& replies) {
    auto of = [&](std::size_t command, const redisValue& reply) {
        return refusedReply{command, redisFailure{redisTrouble::refused,
                                                  commands[command].front() + ": " + reply.text}};
    };
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const redisValue& r = replies[i];
        if (refuses(r)) return of(i, r);
        // An EXEC's replies are those of the commands queued after MULTI, in order.
        for (std::size_t j = 0; j < r.elements.size() && j + 1 < commands.size(); ++j)
            if (refuses(r.elements[j])) return of(j + 1, r.elements[j]);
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
        trouble(step, refused->failure);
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

void redisShare::appendReads(std::vector<redisArgs>& commands) const {
    const std::string last = std::to_string(kMaxSharedValueBytes);
    commands.push_back({"GETRANGE", snapshotKey_, "0", last});
    commands.push_back({"PTTL", snapshotKey_});
    commands.push_back({"GETRANGE", backOffKey_, "0", last});
    commands.push_back({"PTTL", backOffKey_});
}

sharedRead redisShare::look(const redisValue* replies) const {
    return readShared(replies, cacheTTL_, settings_.maxBackOff);
}

std::optional<sharedRead> redisShare::read() {
    std::vector<redisArgs> commands = {{"MULTI"}};
    appendReads(commands);
    commands.push_back({"EXEC"});
    // The first call of a refresh, on a connection that may have sat idle for a lifetime.
    auto found = call(shareStep::read, commands, /*retryStale=*/true);
    if (!found) return std::nullopt;
    sharedRead r = look(found->data());
    switch (r.what) {
        case sharedRead::found::snapshot:
            note(shareStep::read, shareOutcome::hit);
            break;
        case sharedRead::found::backOff:
            note(shareStep::read, shareOutcome::backOff);
            break;
        case sharedRead::found::none:
            note(shareStep::read, shareOutcome::miss);
            break;
        case sharedRead::found::invalid:
            note(shareStep::read, shareOutcome::invalid);
            break;
    }
    return r;
}

std::optional<redisShare::turn> redisShare::takeLock() {
    std::string token = tokenPrefix_ + ":" + std::to_string(++turns_);
    // The keys are read in the same transaction: a replica that found nothing a moment ago
    // may ask for the turn just after its holder stored its outcome and gave it back. Asked
    // apart, 8 replicas refreshing at once made 7 exchanges a minute instead of 6.
    std::vector<redisArgs> commands = {
        {"MULTI"},
        {"SET", lockKey_, token, "NX", "PX", std::to_string(wholeMillis(settings_.lockLifetime))}};
    appendReads(commands);
    commands.push_back({"EXEC"});
    auto found = call(shareStep::lock, commands);
    if (!found) return std::nullopt;
    turn t;
    t.won = (*found)[0].type == redisValue::kind::status;  // +OK; nil when the key is there
    sharedRead r = look(found->data() + 1);
    if (taken(r)) {
        note(shareStep::lock, takenAs(r));
        t.found = foundOf(r);
        if (t.won && !release(token)) return std::nullopt;
        return t;
    }
    note(shareStep::lock, t.won ? shareOutcome::won : shareOutcome::lost);
    if (t.won) heldToken_ = std::move(token);
    return t;
}

redisArgs redisShare::releaseCommand(const std::string& token) const {
    return {"EVAL", std::string(kReleaseScript), "1", lockKey_, token};
}

bool redisShare::release(const std::string& token) {
    const std::array<redisArgs, 1> commands{releaseCommand(token)};
    if (!call(shareStep::release, commands)) return false;
    note(shareStep::release, shareOutcome::ok);
    return true;
}

std::optional<redisShare::waited> redisShare::awaitHolder(steadyClock::time_point deadline) {
    std::vector<redisArgs> commands = {{"MULTI"}};
    appendReads(commands);
    commands.push_back({"PTTL", lockKey_});
    commands.push_back({"EXEC"});
    for (;;) {
        if (steadyClock::now() >= deadline) {
            note(shareStep::wait, shareOutcome::timeout);
            return waited{};
        }
        std::this_thread::sleep_for(settings_.pollInterval);
        auto found = call(shareStep::wait, commands);
        if (!found) return std::nullopt;
        sharedRead r = look(found->data());
        if (taken(r)) {
            note(shareStep::wait, takenAs(r));
            return waited{false, foundOf(r)};
        }
        const redisValue& lock = (*found)[4];
        if (lock.type == redisValue::kind::integer && lock.integer == -2) {
            note(shareStep::wait, shareOutcome::released);
            return waited{true, {}};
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

sharedFound redisShare::beforeExchange() {
    reached_ = false;
    heldToken_.clear();
    if (cacheTTL_ <= 0ns) return {};
    if (!sharing() && steadyClock::now() < retryAt_) return {};
    reached_ = true;

    std::optional<sharedRead> first = read();
    if (!first) return {};
    if (taken(*first)) {
        settle();
        return foundOf(*first);
    }
    // Bounded as a whole: a turn given back without an outcome may be taken by another
    // replica, and waited for again, but not past the bound.
    const auto deadline = steadyClock::now() + settings_.lockLifetime;
    for (;;) {
        std::optional<turn> t = takeLock();
        if (!t) return {};
        if (t->found.snapshot || t->found.backOff) {
            settle();
            return t->found;
        }
        if (t->won) return {};  // this replica's exchange; afterExchange settles
        std::optional<waited> w = awaitHolder(deadline);
        if (!w) return {};
        if (w->found.snapshot || w->found.backOff) {
            settle();
            return w->found;
        }
        if (!w->released) return {};
    }
}

void redisShare::afterExchange(const PunishmentStats* fetched,
                               std::chrono::nanoseconds lifetimeLeft,
                               const sharedBackOff* backOff) {
    if (!reached_) return;
    reached_ = false;
    std::vector<redisArgs> commands;
    std::vector<shareStep> steps;
    if (fetched && lifetimeLeft >= 1ms) {
        commands.push_back({"SET", snapshotKey_, statsJson(*fetched), "PX",
                            std::to_string(wholeMillis(lifetimeLeft))});
        steps.push_back(shareStep::write);
    }
    if (backOff && backOff->left >= 1ms && settings_.maxBackOff > 0ns) {
        std::chrono::nanoseconds left = std::min(backOff->left, settings_.maxBackOff);
        commands.push_back(
            {"SET", backOffKey_, backOff->error.message, "PX", std::to_string(wholeMillis(left))});
        steps.push_back(shareStep::write);
    }
    if (!heldToken_.empty()) {
        commands.push_back(releaseCommand(heldToken_));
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
    std::optional<refusedReply> first = refusal(commands, *replies);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (first && first->command == i) continue;
        note(steps[i], refuses((*replies)[i]) ? shareOutcome::refused : shareOutcome::ok);
    }
    if (first) {
        trouble(steps[first->command], first->failure);
        return;
    }
    settle();
}

}  // namespace qstats::stats
