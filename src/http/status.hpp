// HTTP status codes: the reason phrase of each, for our replies and for the upstream's.
#pragma once

#include <string>
#include <string_view>

namespace qstats::http {

// The reason phrase that RFC 9110 gives `code` ("OK", "Not Found"; the IANA registry's
// names), or an empty text for a code that has none. Any thread.
std::string_view reasonPhrase(int code);

// Appends the status as a status line has it after the protocol version: the code, a
// blank and its reason phrase ("404 Not Found"; "299 " for a code without one). Any thread.
void appendStatus(std::string& out, int code);

}  // namespace qstats::http
