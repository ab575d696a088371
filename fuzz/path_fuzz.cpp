// Fuzz target for request-target splitting, the clean form of a path and route matching.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/path.hpp"
#include "httpd/router.hpp"
#include "require.hpp"

namespace {

using namespace qstats::http;
using namespace qstats::httpd;

using qstats::fuzzing::require;

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool viewsInto(std::string_view part, std::string_view whole) {
    std::less_equal<const char*> le;
    return le(whole.data(), part.data()) &&
           le(part.data() + part.size(), whole.data() + whole.size());
}

void checkCleanPath(std::string_view path) {
    std::string clean = cleanPath(path);
    require(!clean.empty() && clean.front() == '/', "clean path does not start with /");
    require(clean.find("//") == std::string::npos, "clean path holds //");
    require(clean.find("/./") == std::string::npos, "clean path holds /./");
    require(clean.find("/../") == std::string::npos, "clean path holds /../");
    require(!endsWith(clean, "/.") && !endsWith(clean, "/.."), "clean path ends in a dot segment");
    require(cleanPath(clean) == clean, "cleanPath is not idempotent");
    require(isCleanPath(clean), "isCleanPath rejects a clean path");
    require(isCleanPath(path) == (clean == path), "isCleanPath disagrees with cleanPath");
    // Without escapes, decoding changes nothing, so a path must name itself as a route.
    if (clean.find('%') == std::string::npos) {
        require(pathMatches(clean, clean), "clean path does not match itself");
    }
}

// A router as the service has it: which handler ran, if any.
threadRouter& testRouter() {
    static const routeTable table = [] {
        routeTable r;
        r.handle("/health", [](replyWriter& w, const requestView&) { w.write("health"); });
        r.handle("/api/stats", [](replyWriter& w, const requestView&) { w.write("stats"); });
        return r;
    }();
    static threadRouter router(table);
    return router;
}

// What the router made of a request: the reply's wire form, its status and its body.
struct servedReply {
    std::string wire;
    int status = 0;
    std::string body;

    // Whether the head holds the line "name: value" (a value may hold a line break here).
    bool hasHeader(std::string_view name, std::string_view value) const {
        return wire.find("\r\n" + std::string(name) + ": " + std::string(value) + "\r\n") !=
               std::string::npos;
    }
};

servedReply serve(const requestTarget& split, std::string_view method) {
    requestView request{method, "", split.path, split.query, split.hasQuery, 11};
    replyWriter w;
    testRouter().serve(w, request);
    servedReply served;
    wireReply out;
    w.serialize(out, {});
    served.wire = out.head + std::string(out.body);
    // "HTTP/1.1 NNN reason" first; the body after the first blank line is the handler's
    // whenever the path names a route, which no line break can.
    served.status = std::atoi(served.wire.c_str() + 9);
    const std::size_t end = served.wire.find("\r\n\r\n");
    require(end != std::string::npos, "reply without a blank line");
    served.body = served.wire.substr(end + 4);
    return served;
}

// True when `path` holds only what RFC 3986 allows in a path: pchar, '/' and escapes. Written
// apart from encodePathForUri, so that a shared mistake cannot hide.
bool isUriPath(std::string_view path) {
    constexpr std::string_view kAllowed =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/";
    constexpr std::string_view kHex = "0123456789abcdefABCDEF";
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (kAllowed.find(path[i]) != std::string_view::npos) continue;
        if (path[i] != '%' || path.size() - i < 3 || kHex.find(path[i + 1]) == kHex.npos ||
            kHex.find(path[i + 2]) == kHex.npos)
            return false;
        i += 2;
    }
    return true;
}

// An unclean path is sent, with its query, to its clean form written as a URI path, which
// then needs no second redirect; a clean one reaches the route it matches, or the 404.
void checkRouting(const requestTarget& split) {
    const servedReply served = serve(split, "GET");
    if (!isCleanPath(split.path)) {
        require(served.status == 301, "unclean path not redirected");
        const std::string clean = cleanPath(split.path);
        const std::string encoded = encodePathForUri(clean);
        require(isUriPath(encoded), "redirect path holds what a URI path cannot");
        require(isCleanPath(encoded), "encoding made the clean path unclean");
        // Without escapes of its own, the clean form is what the encoded path decodes to.
        if (clean.find('%') == std::string::npos)
            require(pathMatches(encoded, clean), "encoded path does not decode to the clean form");
        const std::string expected =
            split.query.empty() ? encoded : encoded + "?" + std::string(split.query);
        require(served.hasHeader("Location", expected), "redirect not to the clean form");
        auto again = parseRequestTarget(expected);
        require(again.has_value(), "redirect target does not parse");
        require(serve(*again, "GET").status != 301, "redirect leads to another redirect");
        return;
    }
    const bool health = pathMatches(split.path, "/health");
    const bool stats = pathMatches(split.path, "/api/stats");
    require(!(health && stats), "a path matches two routes");
    if (health || stats) {
        require(served.status == 200 && served.body == (health ? "health" : "stats"),
                "route not taken");
    } else {
        require(served.status == 404, "a path without a route is not the 404");
    }
}

void checkTarget(std::string_view target) {
    auto split = parseRequestTarget(target);
    if (!split) return;
    checkRouting(*split);
    require(viewsInto(split->path, target), "path is not a view into the target");
    require(!split->path.empty() && split->path.front() == '/', "path does not start with /");
    if (split->hasQuery) require(viewsInto(split->query, target), "query is not in the target");
    require(split->hasQuery || split->query.empty(), "query without '?'");
    checkCleanPath(split->path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // libFuzzer's buffer has exactly `size` bytes, so any read past the view's end is caught
    // by the address sanitizer; a std::string copy would hide one behind its terminator.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkCleanPath(text);
    checkTarget(text);
    (void)pathMatches(text, "/api/stats");
    (void)htmlEscape(text);
    require(isUriPath(encodePathForUri(text)), "encoded text holds what a URI path cannot");
    (void)redirectBody(text);
    return 0;
}
