// Error texts without the user information (passwords, tokens) of the URLs they name.
#include "base/redact.hpp"

namespace qstats {

namespace {

constexpr std::string_view kMask = "***";

// RFC 3986's userinfo: unreserved, pct-encoded, sub-delims and ':'.
bool isUserinfoChar(char c) {
    constexpr std::string_view kOthers = "-._~%!$&'()*+,;=:";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kOthers.find(c) != std::string_view::npos;
}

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
    for (std::size_t scheme = out.find("://"); scheme != std::string::npos;
         scheme = out.find("://", scheme + 3)) {
        std::size_t start = scheme + 3;
        std::size_t end = start;
        while (end < out.size() && isUserinfoChar(out[end])) ++end;
        if (end > start && end < out.size() && out[end] == '@')
            out.replace(start, end - start, kMask);
    }
    return out;
}

}  // namespace qstats
