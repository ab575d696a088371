// Request targets and paths: splitting a target, the clean form of a path, route matching.
#include "http/path.hpp"

#include <boost/algorithm/hex.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <iterator>

#include "base/ascii.hpp"

namespace qstats::http {

namespace {

namespace grammar = boost::urls::grammar;

// RFC 3986's pchar (unreserved, sub-delims, ':' and '@') and the '/' between segments.
constexpr auto kPathChars = boost::urls::pchars + '/';

constexpr std::string_view kHttpScheme = "http://";
constexpr std::string_view kHttpsScheme = "https://";

// True when text[i] starts "%XY" with two hex digits.
bool isEscapeAt(std::string_view text, std::size_t i) {
    return text.size() - i >= 3 && text[i] == '%' && grammar::hexdig_chars(text[i + 1]) &&
           grammar::hexdig_chars(text[i + 2]);
}

bool escapesValid(std::string_view path) {
    for (std::size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 3)) {
        if (!isEscapeAt(path, i)) return false;
    }
    return true;
}

bool isDotSegment(std::string_view segment) {
    return segment == "." || segment == "..";
}

// Splits "path?query" (or the empty text) at its first '?'.
requestTarget splitQuery(std::string_view pathAndQuery) {
    std::size_t q = pathAndQuery.find('?');
    if (q == std::string_view::npos) {
        return requestTarget{.path = pathAndQuery, .query = {}, .hasQuery = false};
    }
    return requestTarget{
        .path = pathAndQuery.substr(0, q), .query = pathAndQuery.substr(q + 1), .hasQuery = true};
}

// The part of an absolute-form target after "scheme://".
base::fallible<requestTarget> splitAbsolute(std::string_view target, std::size_t schemeLength) {
    std::string_view rest = target.substr(schemeLength);
    std::size_t authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    if (authority.empty()) return base::fail("request target: no host in absolute form");
    // Userinfo in an http(s) URI is deprecated and a known way to disguise the host.
    if (authority.find('@') != std::string_view::npos) {
        return base::fail("request target: userinfo in absolute form");
    }
    requestTarget split = splitQuery(rest.substr(authority.size()));
    // An empty path stands for "/". The scheme's "//" holds one, so the path can still be a
    // view into the target and the caller needs no other storage.
    if (split.path.empty()) split.path = target.substr(schemeLength - 1, 1);
    return split;
}

base::fallible<requestTarget> splitByForm(std::string_view target) {
    if (!target.empty() && target.front() == '/') return splitQuery(target);
    if (base::startsWithNoCase(target, kHttpScheme))
        return splitAbsolute(target, kHttpScheme.size());
    if (base::startsWithNoCase(target, kHttpsScheme))
        return splitAbsolute(target, kHttpsScheme.size());
    return base::fail("request target: unsupported form");
}

}  // namespace

base::fallible<requestTarget> parseRequestTarget(std::string_view target) {
    base::fallible<requestTarget> split = splitByForm(target);
    if (split && !escapesValid(split->path)) {
        return base::fail("request target: malformed percent-escape in path");
    }
    return split;
}

bool isCleanPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    std::size_t start = 1;
    while (true) {
        std::size_t end = path.find('/', start);
        std::string_view segment = path.substr(start, end - start);
        // Only the last segment may be empty: that is the one trailing slash.
        if (end == std::string_view::npos) return !isDotSegment(segment);
        if (segment.empty() || isDotSegment(segment)) return false;
        start = end + 1;
    }
}

std::string cleanPath(std::string_view path) {
    if (isCleanPath(path)) return std::string(path);

    // `out` is always empty or "/seg/.../seg", so ".." cuts back to its last '/'.
    std::string out;
    out.reserve(path.size() + 2);
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (segment == "..") {
            std::size_t slash = out.rfind('/');
            out.resize(slash == std::string::npos ? 0 : slash);
        } else if (!segment.empty() && segment != ".") {
            out.push_back('/');
            out.append(segment);
        }
        start = end + 1;
    }
    if (out.empty()) return "/";
    if (path.back() == '/') out.push_back('/');
    return out;
}

bool pathMatches(std::string_view rawPath, std::string_view route) {
    // The route holds no escape, so the same text matches; this is nearly every request, and
    // one comparison of the whole text costs a fifth of decoding it byte by byte.
    if (rawPath == route) return true;
    std::size_t i = 0;
    std::size_t j = 0;
    while (true) {
        // One segment: decode the raw side byte by byte against the route's literal text.
        while (i < rawPath.size() && rawPath[i] != '/') {
            char c = rawPath[i];
            if (c == '%') {
                if (!isEscapeAt(rawPath, i)) return false;
                c = static_cast<char>(grammar::hexdig_value(rawPath[i + 1]) * 16 +
                                      grammar::hexdig_value(rawPath[i + 2]));
                i += 3;
            } else {
                ++i;
            }
            // A decoded '/' meets the route's separator here and fails, as it must.
            if (j == route.size() || route[j] == '/' || route[j] != c) return false;
            ++j;
        }
        if (i == rawPath.size()) return j == route.size();
        if (j == route.size() || route[j] != '/') return false;
        ++i;
        ++j;
    }
}

std::string encodePathForUri(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (kPathChars(c) || isEscapeAt(path, i)) {
            out.push_back(c);
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        out.push_back('%');
        boost::algorithm::hex(&byte, &byte + 1, std::back_inserter(out));
    }
    return out;
}
}  // namespace qstats::http
