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
// Makes the handler of a route that one I/O thread serves with a state of that thread's own
// (the statistics route keeps the thread's copy of the fresh snapshot): called once for each
// threadRouter, at start-up.
using handlerFactory = std::function<handlerFn()>;

// The routes as start-up registers them: exact paths, each with one handler that every I/O
// thread calls, or with a factory of each thread's own handler. Registered before serving
// starts and never changed afterwards; each I/O thread serves it through its threadRouter.
class routeTable {
public:
    // Registers `handler` for the literal path `path` (no escapes, already clean): every I/O
    // thread calls this one function, at once, so what it keeps must be safe to share. At most
    // 254 routes in all.
    void handle(std::string path, handlerFn handler);
    // Registers a handler of each thread's own for `path`: each threadRouter made from this
    // table calls `make` once and alone calls what it made.
    void handleEachThread(std::string path, handlerFactory make);

    // The registered paths, in the order of registration: route i is answerId i.
    std::vector<std::string> routePaths() const;

private:
    friend class threadRouter;
    struct routeEntry {
        std::string path;
        handlerFn shared;     // for handle()
        handlerFactory make;  // for handleEachThread()
    };
    std::vector<routeEntry> routes_;
};

// The routes of one table as one I/O thread serves them: the table's shared handlers, and
// the thread's own ones, made from the table's factories when this is made. serve() is not
// const: a handler of the thread's own may change its state. Used by one thread; not
// thread-safe.
class threadRouter {
public:
    // `table` must outlive this, and not change.
    explicit threadRouter(const routeTable& table);
    threadRouter(const threadRouter&) = delete;
    threadRouter& operator=(const threadRouter&) = delete;

    // Answers a path not in clean form with a 301 to its clean form (with the bytes a URI
    // path cannot hold percent-encoded, and the query as sent), a path with a route by its
    // handler, anything else with the plain-text 404. Returns which of them it was.
    answerId serve(replyWriter& w, const requestView& r);

private:
    const routeTable& table_;
    std::vector<handlerFn> own_;  // by route: the thread's own handler, empty for a shared one
};

// `text` with & < > " ' written as &amp; &lt; &gt; &#34; &#39;. Pure; any thread.
std::string htmlEscape(std::string_view text);

// The body of a 301 answer to GET: a link to `location` (escaped here), "Moved Permanently",
// and two line feeds. Pure; any thread.
std::string redirectBody(std::string_view location);

// The process-wide table that start-up fills, which the I/O threads serve.
routeTable& defaultRouter();

}  // namespace qstats::httpd
