// The status line of an upstream response: its code and the status text callers report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qstats::stats {

struct upstreamStatus {
    // The three-digit code; 0 when the digits run into anything but a blank or the line
    // end ("200x OK", "200OK", "200\tOK", "200: OK"), which is no status code at all.
    int code = 0;
    // What follows the protocol version: code, blank, reason phrase.
    std::string text;
};

// Reads a status line as libcurl hands it to a header callback, line end included or not:
// "HTTP/1.1 503 Service Unavailable\r\n", or "HTTP/2 200 \r\n" for the protocols that carry
// no reason phrase. For HTTP/1.x the text is the rest of the line after the version and
// one blank, byte for byte, with only the CR LF taken off; for HTTP/2 and later it is the
// code, a blank and http::reasonPhrase(code). Nothing when the line is not a status line (no
// "HTTP/" version, or no three digits after it). Any thread.
std::optional<upstreamStatus> parseStatusLine(std::string_view line);

}  // namespace qstats::stats
