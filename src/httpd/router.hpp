// The router: exact paths, for every method, and its own 301 and 404 replies.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <cstdint>

#include "httpd/reply.hpp"

namespace qstats::httpd {

// Which answer a router gave a request: a registered route, by its place in the order of
// registration (0, 1, ...), or one of the router's own two answers below.
using answerId = std::uint8_t;
inline constexpr answerId kRedirectAnswer = 254;  // the 301 to the clean form of the path
inline constexpr answerId kNotFoundAnswer = 255;  // the 404

// What a handler may look at of a request. Views into the connection's buffers, valid
// while the handler runs.
struct requestView {
    std::string_view method;
    std::string_view target;
    std::string_view path;  // as sent, still percent-encoded
    std::string_view query;
    bool hasQuery = false;
    unsigned version = 11;
};

using handlerFn = std::function<void(replyWriter&, const requestView&)>;

// Maps exact paths to handlers. Routes are registered before serving starts and never
// change afterwards. Each I/O thread serves a copy of its own (the listener makes them as
// the threads start), so that what a handler's function object holds is that thread's: the
// statistics route keeps its thread's reference to the fresh snapshot there. serve() on
// one table is not for two threads at once when a handler keeps such state.
class routeTable {
public:
    // Registers `handler` for the literal path `path` (no escapes, already clean); at most
    // 254 routes.
    void handle(std::string path, handlerFn handler);

    // Answers a path not in clean form with a 301 to its clean form (with the bytes a URI
    // path cannot hold percent-encoded, and the query as sent), a path with a route by its
    // handler, anything else with the plain-text 404. Returns which of them it was.
    answerId serve(replyWriter& w, const requestView& r) const;

    // The registered paths, in the order of registration: route i is answerId i.
    std::vector<std::string> routePaths() const;

private:
    struct routeEntry {
        std::string path;
        handlerFn handler;
    };
    std::vector<routeEntry> routes_;
};

// `text` with & < > " ' written as &amp; &lt; &gt; &#34; &#39;. Pure; any thread.
std::string htmlEscape(std::string_view text);

// The body of a 301 answer to GET: a link to `location` (escaped here), "Moved Permanently",
// and two line feeds. Pure; any thread.
std::string redirectBody(std::string_view location);

// The process-wide table that start-up fills, which the I/O threads copy.
routeTable& defaultRouter();

}  // namespace qstats::httpd
