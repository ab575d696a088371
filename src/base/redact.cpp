// Error texts without the user information (passwords, tokens) of the URLs they name, or
// a secret that a peer echoed into them.
#include "base/redact.hpp"

#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace qstats::base {

namespace {

constexpr std::string_view kMask = "***";

// RFC 3986's userinfo: unreserved, sub-delims, ':' and the '%' of its escapes.
constexpr auto kUserinfoChars =
    boost::urls::unreserved_chars + boost::urls::sub_delim_chars + ':' + '%';

// Resumes after the inserted text, so the loop ends even when `with` contains `what`, as with a
// secret of "*". `what` must not be empty: it would match at every position and the text would
// grow without end. Both callers check this first.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

}  // namespace

std::string_view looseUserinfo(std::string_view url) {
    std::size_t scheme = url.find("://");
    std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t at = url.rfind('@');
    if (at == std::string_view::npos || at <= start) return {};
    return url.substr(start, at - start);
}

std::string redactUserinfo(std::string_view text, std::span<const std::string> settings) {
    std::string out(text);
    for (const std::string& setting : settings) {
        std::string_view userinfo = looseUserinfo(setting);
        if (userinfo.empty()) continue;
        replaceAll(out, std::string(userinfo) + "@", std::string(kMask) + "@");
    }
    // Runs after the settings pass, because this scan stops at the first '@': going first, it
    // would turn "u:p@ss@host" into "***@ss@host", and the setting's "u:p@ss" would no longer be
    // found. Text already masked is matched again and stays "***", since '*' is a userinfo
    // character.
    for (std::size_t scheme = out.find("://"); scheme != std::string::npos;
         scheme = out.find("://", scheme + 3)) {
        std::size_t start = scheme + 3;
        std::size_t end = start;
        while (end < out.size() && kUserinfoChars(out[end])) ++end;
        if (end > start && end < out.size() && out[end] == '@')
            out.replace(start, end - start, kMask);
    }
    return out;
}

std::string redactSecret(std::string_view text, std::string_view secret) {
    std::string out(text);
    if (secret.find_first_not_of(" \t") != std::string_view::npos) replaceAll(out, secret, kMask);
    return out;
}

}  // namespace qstats::base
