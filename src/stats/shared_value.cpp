// What a value in the shared store must be to be taken: the reading of the shared keys.
#include "stats/shared_value.hpp"

#include <optional>
#include <string>

#include "http/status_line.hpp"

namespace qstats::stats {

namespace {

constexpr std::string_view kBadStatus = "bad status: ";

// What a key's lifetime and the form of its value say before the value is read, if they
// decide: none (no key, or its lifetime running out right now) or invalid (a lifetime no
// replica sets: none at all, or more than `longest`; a value that is not a string of at most
// kMaxSharedValueBytes); nothing when the value is to be read.
std::optional<sharedRead> screened(const redisValue& value, const redisValue& pttl,
                                   std::chrono::nanoseconds longest) {
    sharedRead r;
    r.what = sharedRead::found::invalid;
    if (pttl.type != redisValue::kind::integer) return r;
    if (pttl.integer == -2 || pttl.integer == 0) return sharedRead{};
    // Compared in milliseconds: a lifetime someone set to years would overflow nanoseconds.
    if (pttl.integer < 0 || pttl.integer > wholeMillis(longest)) return r;
    if (value.type != redisValue::kind::string || value.text.size() > kMaxSharedValueBytes)
        return r;
    return std::nullopt;
}

}  // namespace

sharedRead readSharedValue(const redisValue& value, const redisValue& pttl,
                           std::chrono::nanoseconds lifetime) {
    if (auto decided = screened(value, pttl, lifetime)) return *decided;
    sharedRead r;
    r.what = sharedRead::found::invalid;
    base::fallible<PunishmentStats> record = readStatsJson(value.text);
    if (!record || !record->Success) return r;
    r.what = sharedRead::found::snapshot;
    r.snapshot = sharedSnapshot{*record, lifetime - std::chrono::milliseconds(pttl.integer)};
    return r;
}

sharedRead readSharedBackOff(const redisValue& value, const redisValue& pttl,
                             std::chrono::nanoseconds maxBackOff) {
    if (auto decided = screened(value, pttl, maxBackOff)) return *decided;
    sharedRead r;
    r.what = sharedRead::found::invalid;
    if (!value.text.starts_with(kBadStatus)) return r;
    // The status text as the upstream's status line would have given it, to the byte: one
    // header line (libcurl splits them at each line feed and refuses a NUL), which the status
    // line's reader gives back unchanged.
    std::string_view text = std::string_view(value.text).substr(kBadStatus.size());
    if (text.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) return r;
    std::optional<http::statusLine> status = http::parseStatusLine("HTTP/1.1 " + std::string(text));
    if (!status || (status->code != 429 && status->code != 503) || status->text != text) return r;
    r.what = sharedRead::found::backOff;
    r.backOff = sharedBackOff{base::fail(value.text), std::chrono::milliseconds(pttl.integer)};
    return r;
}

sharedRead readShared(const redisValue* replies, std::chrono::nanoseconds lifetime,
                      std::chrono::nanoseconds maxBackOff) {
    sharedRead snapshot = readSharedValue(replies[0], replies[1], lifetime);
    if (snapshot.what == sharedRead::found::snapshot) return snapshot;
    sharedRead backOff = readSharedBackOff(replies[2], replies[3], maxBackOff);
    if (backOff.what == sharedRead::found::backOff) return backOff;
    if (snapshot.what == sharedRead::found::invalid) return snapshot;
    return backOff;  // none, or invalid
}

}  // namespace qstats::stats
