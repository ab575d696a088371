// The status line of an HTTP/1.x response: its code and the status text callers report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qstats::http {

struct statusLine {
    // The three-digit code; 0 when the digits run into anything but a blank or the line
    // end ("200x OK", "200OK", "200\tOK", "200: OK"), which is no status code at all.
    int code = 0;
    // What follows the protocol version and its blank: code, blank, reason phrase.
    std::string text;
};

// Reads an HTTP/1.0 or HTTP/1.1 status line as libcurl hands it to a header callback (the
// upstream client's, the health probe's), line end included or not, such as
// "HTTP/1.1 503 Service Unavailable\r\n". The text is the rest of the line after the version
// and one blank, byte for byte, with only the CR LF taken off. Nothing when the line is not
// such a status line: no "HTTP/1.0 " or "HTTP/1.1 " at its start (RFC 9112 2.3 makes a
// version "HTTP/" DIGIT "." DIGIT, and a request sent as HTTP/1.1 is answered in a 1.x
// version), or no three digits after it. Any thread.
std::optional<statusLine> parseStatusLine(std::string_view line);

}  // namespace qstats::http
