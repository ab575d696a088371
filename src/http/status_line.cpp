// The status line of an HTTP/1.x response: its code and the status text callers report.
#include "http/status_line.hpp"

#include "base/ascii.hpp"

namespace qstats::http {

namespace {

constexpr std::string_view kVersions[] = {"HTTP/1.1 ", "HTTP/1.0 "};

std::string_view withoutLineEnd(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

std::optional<statusLine> parseStatusLine(std::string_view line) {
    line = withoutLineEnd(line);
    // libcurl reads "HTTP/x.y 200" as a 200 of HTTP/1.0, and "HTTP/2 200" as HTTP/2 on any
    // connection; only these two versions answer the request it sent.
    const bool http1 = line.starts_with(kVersions[0]) || line.starts_with(kVersions[1]);
    if (!http1) return std::nullopt;
    const std::string_view rest = line.substr(kVersions[0].size());
    if (rest.size() < 3 || !base::isDigit(rest[0]) || !base::isDigit(rest[1]) ||
        !base::isDigit(rest[2])) {
        return std::nullopt;
    }

    statusLine status;
    // libcurl takes the first three digits whatever follows them; a code is three digits
    // and then a blank or the end.
    if (rest.size() == 3 || rest[3] == ' ')
        status.code = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    status.text = std::string(rest);
    return status;
}

}  // namespace qstats::http
