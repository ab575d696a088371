// What a value in the shared store must be to be taken: the reading of the shared keys.
#pragma once

#include <chrono>
#include <cstddef>

#include "stats/redis_client.hpp"
#include "stats/snapshot_share.hpp"

namespace qstats::stats {

// The largest value read from a shared key. The JSON form of a record is at most 219 bytes,
// a back-off's failure is its status text behind "bad status: "; a larger value is no value
// a replica stored, and is refused unread.
inline constexpr std::size_t kMaxSharedValueBytes = 1024;

// A duration in whole milliseconds (cut short), as PX sets a lifetime and PTTL gives it.
inline long long wholeMillis(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// What a look at a shared key found.
struct sharedRead {
    enum class found { none, snapshot, backOff, invalid };
    found what = found::none;
    sharedSnapshot snapshot;  // when what is snapshot
    sharedBackOff backOff;    // when what is backOff
};

// What the replies to GETRANGE key 0 kMaxSharedValueBytes and PTTL key, read in one
// transaction, say of the snapshot key for a cache lifetime of `lifetime`: none when there is
// no such key (or its lifetime has just run out); invalid for what no replica stores: a value
// that is not of the string type, longer than kMaxSharedValueBytes, refused by the upstream
// reply's reader (statsReader: readStatsJson) or whose "success" is not true, or a lifetime
// that is unset or longer than `lifetime`; else the snapshot with its age, `lifetime` less
// what is left of it. Pure; any thread.
sharedRead readSharedValue(const redisValue& value, const redisValue& pttl,
                           std::chrono::nanoseconds lifetime);

// The same for the back-off key, whose lifetime is what is left of the back-off: none, or
// invalid for what no replica stores: not a string, longer than kMaxSharedValueBytes, not the
// failure of a 429 or 503 reply ("bad status: " and a status text of one line, without NUL,
// that parseStatusLine reads, unchanged, as one of those two codes), or a lifetime unset or
// longer than `maxBackOff` (all of them when that is 0); else the back-off. Pure; any thread.
sharedRead readSharedBackOff(const redisValue& value, const redisValue& pttl,
                             std::chrono::nanoseconds maxBackOff);

// Both keys, as one transaction read them: a fresh snapshot, else a back-off in force, else
// invalid when either key held what no replica stores, else none.
sharedRead readShared(const redisValue* replies, std::chrono::nanoseconds lifetime,
                      std::chrono::nanoseconds maxBackOff);

}  // namespace qstats::stats
