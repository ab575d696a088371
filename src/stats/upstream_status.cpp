// The status line of an upstream response: its code and the status text callers report.
#include "stats/upstream_status.hpp"

#include "base/ascii.hpp"
#include "http/status.hpp"

namespace qstats::stats {

namespace {

constexpr std::string_view kVersionPrefix = "HTTP/";

std::string_view withoutLineEnd(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

std::optional<upstreamStatus> parseStatusLine(std::string_view line) {
    line = withoutLineEnd(line);
    if (!line.starts_with(kVersionPrefix)) return std::nullopt;
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::string_view version = line.substr(kVersionPrefix.size(), blank - kVersionPrefix.size());
    std::string_view rest = line.substr(blank + 1);
    if (version.empty() || rest.size() < 3 || !base::isDigit(rest[0]) || !base::isDigit(rest[1]) ||
        !base::isDigit(rest[2])) {
        return std::nullopt;
    }

    upstreamStatus status;
    // libcurl takes the first three digits whatever follows them; a code is three digits
    // and then a blank or the end.
    if (rest.size() == 3 || rest[3] == ' ')
        status.code = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    if (version[0] == '0' || version[0] == '1' || status.code == 0) {
        status.text = std::string(rest);
    } else {
        // libcurl writes "HTTP/2 200 " itself: the protocol sends the code alone.
        status.text =
            std::string(rest.substr(0, 3)) + ' ' + std::string(http::reasonPhrase(status.code));
    }
    return status;
}

}  // namespace qstats::stats
