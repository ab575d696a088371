// Fuzz target for the reading of HTTP-dates and of the Retry-After field: the wait is never
// negative nor past the cap, and a date read is the one that the service's own Date writer
// gives back for it.
//
// Input: the Retry-After value, a line feed, the Date value (the rest).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/date.hpp"
#include "http/retry_after.hpp"
#include "require.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qstats::http;

using qstats::fuzzing::require;

// 2026-12-24 10:25:55 UTC.
constexpr std::chrono::sys_seconds kArrival{1798107955s};
constexpr auto kCap = 300s;

void checkDate(std::string_view text) {
    const std::optional<std::chrono::sys_seconds> when = parseHttpDate(text, kArrival);
    if (!when) return;
    const std::time_t t = when->time_since_epoch().count();
    // formatDate writes an IMF-fixdate with its own code: reading it back gives the moment.
    const std::string written = formatDate(t);
    const auto again = parseHttpDate(written, kArrival);
    require(again && *again == *when, "a written date does not read back");
    // An IMF-fixdate is read as written, but for a leap second, which is the next minute's.
    if (text.size() > 3 && text[3] == ',' && text.substr(23, 2) != "60")
        require(written == text, "an IMF-fixdate reads as another moment");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    const std::string_view value = input.substr(0, split);
    const std::string_view date =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    const std::optional<std::chrono::seconds> wait = retryAfterDelay(value, date, kArrival, kCap);
    require(!wait || (*wait > 0s && *wait <= kCap), "a wait out of bounds");
    checkDate(value);
    checkDate(date);
    return 0;
}
