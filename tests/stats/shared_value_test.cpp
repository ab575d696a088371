// What a shared value must be to be taken: a snapshot the upstream could have sent, a back-off
// it could have asked for, each within its lifetime.
#include "stats/shared_value.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_upstream.hpp"

namespace qstats::stats {
namespace {

using namespace std::chrono_literals;
using qstats::testing::sampleStats;

// Checks how raw Redis replies are judged, with no server involved: the tests build redisValue
// objects by hand and pass them to the reading functions. readSharedValue and readSharedBackOff
// each take a value with its remaining lifetime and sort the pair into found, absent or invalid.
// readShared takes both pairs at once and decides which result counts. The two limits here are the
// longest lifetimes a snapshot and a back-off may have.
constexpr auto kTTL = std::chrono::seconds(10);
constexpr auto kMaxBackOff = std::chrono::seconds(60);

// A string reply, the kind GET gives; the integer field is left at 0.
redisValue text(std::string t) {
    return redisValue{redisValue::kind::string, std::move(t), 0, {}};
}
// An integer reply, used here for lifetimes in milliseconds.
redisValue integer(long long n) {
    return redisValue{redisValue::kind::integer, "", n, {}};
}

// A value and a lifetime as Redis gave them, and what they are taken for.
struct valueCase {
    std::string name;
    redisValue value;
    // As PTTL answers: milliseconds left, -1 for a key without an expiry, -2 for no key.
    redisValue pttl;
    sharedRead::found what;
};

TEST(sharedValue, onlyWhatTheUpstreamCouldHaveSentWithinALifetimeIsASnapshot) {
    // The same JSON a replica stores, so a case built on it can fail only by what the case
    // changes.
    const std::string good = statsJson(sampleStats());
    // An absent key and an empty value both have the text ""; the lifetime of -2 tells them apart.
    // 10001 is one millisecond over kTTL and already refused, as no replica would have set it. The
    // overlong value is good JSON padded with spaces to one byte over kMaxSharedValueBytes, so its
    // length alone is at fault.
    const valueCase cases[] = {
        {"a snapshot", text(good), integer(4000), sharedRead::found::snapshot},
        {"no key", text(""), integer(-2), sharedRead::found::none},
        {"its lifetime running out", text(good), integer(0), sharedRead::found::none},
        {"no lifetime", text(good), integer(-1), sharedRead::found::invalid},
        {"a lifetime longer than any replica sets", text(good), integer(10001),
         sharedRead::found::invalid},
        {"a lifetime of ages", text(good), integer(9223372036854775807LL),
         sharedRead::found::invalid},
        {"junk", text("<html>oops</html>"), integer(4000), sharedRead::found::invalid},
        {"empty", text(""), integer(4000), sharedRead::found::invalid},
        {"success false", text(R"({"success":false,"staff_total":1})"), integer(4000),
         sharedRead::found::invalid},
        {"success missing", text(R"({"staff_total":1})"), integer(4000),
         sharedRead::found::invalid},
        {"null", text("null"), integer(4000), sharedRead::found::invalid},
        {"a count in quotes", text(R"({"success":true,"staff_total":"1"})"), integer(4000),
         sharedRead::found::invalid},
        {"cut short", text(good.substr(0, 20)), integer(4000), sharedRead::found::invalid},
        {"longer than any snapshot",
         text(good + std::string(kMaxSharedValueBytes + 1 - good.size(), ' ')), integer(4000),
         sharedRead::found::invalid},
        {"not a string",
         redisValue{redisValue::kind::error, "WRONGTYPE Operation against a key", 0, {}},
         integer(4000), sharedRead::found::invalid},
        {"no integer lifetime", text(good), text("4000"), sharedRead::found::invalid},
        // As the upstream's own reply: what follows the value is not looked at.
        {"bytes after the value", text(good + "\n#"), integer(4000), sharedRead::found::snapshot},
    };
    for (const valueCase& c : cases) {
        SCOPED_TRACE(c.name);
        // kTTL serves twice: as the upper limit for the lifetime and as the base from which the
        // age is worked out.
        sharedRead r = readSharedValue(c.value, c.pttl, kTTL);
        EXPECT_EQ(r.what, c.what);
        if (r.what == sharedRead::found::snapshot) {
            EXPECT_EQ(r.snapshot.record, sampleStats());
            // 10 s of lifetime less the 4000 ms left.
            EXPECT_EQ(r.snapshot.age, 6s);
        }
    }
}

TEST(sharedValue, onlyTheFailureOfA429Or503WithinTheCapIsABackOff) {
    // 30 s left, well within the cap of 60 s, so the cases using it turn on their text alone.
    const redisValue inForce = integer(30000);
    // The text has to be a bad status of 429 or 503 followed by a reason on one line. 4290 shows
    // that the code must end after three digits, and 60001 is one millisecond over the cap. The
    // case with a NUL gives its length of 24, since the string would otherwise end at the NUL and
    // lose the part under test.
    const valueCase cases[] = {
        {"a 429", text("bad status: 429 Too Many Requests"), inForce, sharedRead::found::backOff},
        {"a 503", text("bad status: 503 Service Unavailable"), inForce, sharedRead::found::backOff},
        {"a reason phrase of the upstream's own", text("bad status: 429 slow down, please"),
         inForce, sharedRead::found::backOff},
        {"no key", text(""), integer(-2), sharedRead::found::none},
        {"no lifetime", text("bad status: 429 Too Many Requests"), integer(-1),
         sharedRead::found::invalid},
        {"longer than the cap", text("bad status: 429 Too Many Requests"), integer(60001),
         sharedRead::found::invalid},
        {"a lifetime of ages", text("bad status: 429 Too Many Requests"),
         integer(9223372036854775807LL), sharedRead::found::invalid},
        {"another status", text("bad status: 500 Internal Server Error"), inForce,
         sharedRead::found::invalid},
        {"another failure", text("quorbex api reported failure"), inForce,
         sharedRead::found::invalid},
        {"no status text", text("bad status: "), inForce, sharedRead::found::invalid},
        {"a code that runs on", text("bad status: 4290 Too Many"), inForce,
         sharedRead::found::invalid},
        {"a line end in it", text("bad status: 429 Too Many\r\nX: y"), inForce,
         sharedRead::found::invalid},
        {"a NUL in it", text(std::string("bad status: 429 Too\0Many", 24)), inForce,
         sharedRead::found::invalid},
        {"a trailing line end", text("bad status: 429 Too Many Requests\r\n"), inForce,
         sharedRead::found::invalid},
        {"longer than any", text("bad status: 429 " + std::string(kMaxSharedValueBytes, 'x')),
         inForce, sharedRead::found::invalid},
        {"not a string", redisValue{redisValue::kind::error, "WRONGTYPE", 0, {}}, inForce,
         sharedRead::found::invalid},
    };
    for (const valueCase& c : cases) {
        SCOPED_TRACE(c.name);
        sharedRead r = readSharedBackOff(c.value, c.pttl, kMaxBackOff);
        EXPECT_EQ(r.what, c.what);
        if (r.what == sharedRead::found::backOff) {
            // The stored text is handed on unchanged as the error message, which is why line ends
            // and NULs in it are refused.
            EXPECT_EQ(r.backOff.error.message, c.value.text);
            // The 30000 ms of inForce, with nothing taken off.
            EXPECT_EQ(r.backOff.left, 30s);
        }
    }
    // Without a cap, no back-off is taken at all.
    EXPECT_EQ(readSharedBackOff(text("bad status: 429 Too Many Requests"), inForce, 0s).what,
              sharedRead::found::invalid);
}

// Covers what wins when both keys hold something. A usable back-off counts even beside a broken
// snapshot, and invalid is reported only when neither key gave anything usable.
TEST(sharedValue, aFreshSnapshotComesFirstThenABackOffThenWhatWasRefused) {
    const redisValue snapshot = text(statsJson(sampleStats()));
    const redisValue backOff = text("bad status: 429 Too Many Requests");
    const redisValue junk = text("junk");
    const redisValue none = text("");
    const redisValue alive = integer(4000);
    const redisValue gone = integer(-2);
    struct testCase {
        std::string name;
        // In the order readShared expects: the snapshot, its lifetime, the back-off, its lifetime.
        std::array<redisValue, 4> replies;
        sharedRead::found what;
    };
    const testCase cases[] = {
        {"both", {snapshot, alive, backOff, alive}, sharedRead::found::snapshot},
        {"a back-off beside junk", {junk, alive, backOff, alive}, sharedRead::found::backOff},
        {"junk alone", {junk, alive, none, gone}, sharedRead::found::invalid},
        {"a refused back-off alone", {none, gone, junk, alive}, sharedRead::found::invalid},
        {"neither", {none, gone, none, gone}, sharedRead::found::none},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Passes a bare pointer with no length, so the array must hold all four replies.
        EXPECT_EQ(readShared(c.replies.data(), kTTL, kMaxBackOff).what, c.what);
    }
}

}  // namespace
}  // namespace qstats::stats
