// The status line of an upstream response: its code and the status text callers report.
#include "upstream_status.hpp"

namespace qstats {

namespace {

// Splits a raw status line into a numeric code and a display text, working on views and copying
// only the text it returns. The line end goes first; then the version prefix, the blank and three
// digits are checked in turn, and a failed check gives nullopt. HTTP/0.x and 1.x lines keep their
// own wording, while later versions take a phrase from the table by way of reasonPhrase(). The
// only shared data is constant, so calls need no order.
constexpr std::string_view kVersionPrefix = "HTTP/";

struct reason {
    int code;
    std::string_view phrase;
};

// The IANA registry of status codes, with the phrases RFC 9110 gives them.
constexpr reason kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Takes off at most one LF and then at most one CR; in "\r\n" the CR is last only once the LF has
// gone.
std::string_view withoutLineEnd(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

std::optional<statusLine> parseStatusLine(std::string_view line) {
    line = withoutLineEnd(line);
    if (!line.starts_with(kVersionPrefix)) return std::nullopt;
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    // The prefix holds no blank, so this length cannot wrap below zero. In "HTTP/1.1 503 Service
    // Unavailable" the blank is at 8, which gives the version "1.1".
    std::string_view version = line.substr(kVersionPrefix.size(), blank - kVersionPrefix.size());
    std::string_view rest = line.substr(blank + 1);
    // The size test stands before the digit tests so that a short rest such as "20" is not read
    // past its end.
    if (version.empty() || rest.size() < 3 || !isDigit(rest[0]) || !isDigit(rest[1]) ||
        !isDigit(rest[2])) {
        return std::nullopt;
    }

    statusLine status;
    // libcurl takes the first three digits whatever follows them; a code is three digits
    // and then a blank or the end.
    if (rest.size() == 3 || rest[3] == ' ')
        status.code = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    // A code of 0 has no phrase to add, so its text stays as received: "HTTP/2 200x" gives "200x",
    // while "HTTP/2 404 " gives "404 Not Found".
    if (version[0] == '0' || version[0] == '1' || status.code == 0) {
        status.text = std::string(rest);
    } else {
        // libcurl writes "HTTP/2 200 " itself: the protocol sends the code alone.
        status.text = std::string(rest.substr(0, 3)) + ' ' + std::string(reasonPhrase(status.code));
    }
    return status;
}

// An unlisted code such as 299 gives an empty phrase, so its HTTP/2 text is "299 " with the blank.
// The view points at a string literal and stays valid.
std::string_view reasonPhrase(int code) {
    for (const auto& [c, phrase] : kReasonPhrases)
        if (c == code) return phrase;
    return "";
}

}  // namespace qstats
