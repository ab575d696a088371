// Fuzz target for request-target splitting, the clean form of a path and route matching.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "http/path.hpp"

namespace {

using namespace qstats::http;

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "path_fuzz: %s\n", what);
    std::abort();
}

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

void checkTarget(std::string_view target) {
    auto split = parseRequestTarget(target);
    if (!split) return;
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
    (void)redirectBody(text);
    return 0;
}
