// The statistics snapshot and its JSON form: written for clients, read (streaming) from upstream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qstats::stats {

// One snapshot of the upstream's punishment statistics. Read-only once filled.
// NOLINTBEGIN(readability-identifier-naming): the record that crosses the JSON boundary, the
// one exception to our naming rule: it and its fields are UpperCamelCase
struct PunishmentStats {
    bool Success = false;
    std::int64_t WatchdogLastMinute = 0;
    std::int64_t WatchdogRollingDaily = 0;
    std::int64_t WatchdogTotal = 0;
    std::int64_t StaffRollingDaily = 0;
    std::int64_t StaffTotal = 0;

    friend bool operator==(const PunishmentStats&, const PunishmentStats&) = default;
};
// NOLINTEND(readability-identifier-naming)

// Appends the snapshot's JSON form to `out`: one object with the six keys in field order,
// no white space, counts as plain decimal integers. Cannot fail.
void appendStatsJson(std::string& out, const PunishmentStats& stats);
std::string statsJson(const PunishmentStats& stats);

// Reads one JSON value from a body that arrives in chunks, into a fresh record.
//
// Feed the chunks in order; once feed() returns something other than needMore the
// reader wants no more bytes (whatever follows the value is never examined). Then call
// finish(), also when the body ended early, to get the record or the reader's error:
// "EOF" (empty or white-space body), "unexpected EOF" (the body ends inside the value),
// a syntax message naming the offending character and what was expected, or the first
// type error met (the whole value is still read and checked for well-formedness first).
// One reader serves one body; not thread-safe.
class statsReader {
public:
    enum class readProgress { needMore, complete, failed };

    statsReader();
    ~statsReader();
    statsReader(const statsReader&) = delete;
    statsReader& operator=(const statsReader&) = delete;

    readProgress feed(std::string_view chunk);
    base::fallible<PunishmentStats> finish();

private:
    struct readerState;
    std::unique_ptr<readerState> impl_;
};

// Reads a whole body in one piece: feed() then finish().
base::fallible<PunishmentStats> readStatsJson(std::string_view body);

}  // namespace qstats::stats
