// Request targets and paths: splitting a target, the clean form of a path, route matching.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qstats::http {

// A request target split into its path and query. Both are views into the target text that
// parseRequestTarget was given, so they live exactly as long as that text; the path is still
// percent-encoded.
struct requestTarget {
    std::string_view path;
    std::string_view query;
    bool hasQuery = false;  // the target held a '?', even when nothing follows it
};

// Splits a request target as it arrives on the request line.
//
// Accepted forms:
//   origin-form    "/p?q"                 path up to the first '?', query after it
//   absolute-form  "http://host[:port]/p?q" and "https://..."  (scheme in any case); the host
//                  is not looked at beyond being present and holding no userinfo ('@'). An
//                  empty path there stands for "/".
// A target "/x?" gives hasQuery = true with an empty query; the router then leaves the '?'
// out of a redirect's Location, so "//x?" is sent to "/x" and not to "/x?".
// A '#' is kept as part of the path or query: the client strips fragments, so one that
// reaches the server is just a character.
//
// Fails for every other form ("*", authority-form "host:443", a path without its leading
// '/', an empty target) and for a '%' in the path that is not followed by two hex digits.
// The query is passed through unchecked. Pure; any thread.
base::fallible<requestTarget> parseRequestTarget(std::string_view target);

// True when `path` is already in clean form, i.e. cleanPath(path) == path: it starts with
// '/', holds no empty segment but a final one (one trailing slash), and no "." or ".."
// segment. Never allocates; the router calls it on every request before anything else.
bool isCleanPath(std::string_view path);

// The clean form of a (still percent-encoded) path:
//   - an empty path counts as "/", a missing leading slash is added;
//   - runs of slashes collapse to one;
//   - "." segments are dropped; ".." drops itself and the segment before it (at the root,
//     just itself);
//   - a trailing slash stays when `path` ended in one and the result is not "/".
// Only literal "." and ".." count: "%2e" and "%2E%2E" are ordinary segment text, which keeps
// this a plain rewrite of the text. An encoded dot segment is harmless: pathMatches decodes
// it to "." or "..", no route holds one, so such a request can only reach the 404.
// Allocates the result; call isCleanPath first on the hot path. Pure; any thread.
std::string cleanPath(std::string_view path);

// True when the raw path names `route`: both are split at each literal '/', and the
// segments must be equal one by one, case-sensitively, after the percent-escapes inside each
// raw segment are decoded. So "/api/%73tats" matches "/api/stats", while "/api%2Fstats"
// (one segment "api/stats") and "/health/" (a third, empty segment) do not. `route` is taken
// literally, without escapes. A malformed escape in `rawPath` makes the match fail. Never
// allocates. Pure; any thread.
bool pathMatches(std::string_view rawPath, std::string_view route);

// `path` with every byte that RFC 3986 does not allow in a path written as "%XX" (upper
// case hex): all but the unreserved and sub-delims characters, ':', '@', '/' and the
// escapes already there (a '%' that starts no escape becomes "%25"). So a raw '\', which a
// browser reads as '/', and a raw '#', which starts a fragment, cannot change what a
// redirect to the path names: "/\evil.example" becomes "/%5Cevil.example". The result
// decodes to the same bytes as `path`, segment by segment. Pure; any thread.
std::string encodePathForUri(std::string_view path);
}  // namespace qstats::http
