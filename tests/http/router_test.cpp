// The router: which handler answers, and its own 301 and 404 replies.
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace qstats::http {
namespace {

// Calls the router directly with hand-built requests and reads the result back from the
// ReplyWriter, so no connection or parsing is involved. Each test handler marks its reply with an
// X-Handler field; route() copies that mark, the status, the Location and the body into one value.
// A reply without the mark therefore came from the router itself, which is how the 301 and 404
// cases are told from handled ones.
struct Outcome {
    std::string handler;  // which handler ran, or "" for the router's own reply
    int status;
    std::string location;
    std::string body;
};

Outcome route(const Router& router, std::string method, std::string path, std::string query = "",
              bool hasQuery = false) {
    ReplyWriter w;
    // The target is given the bare path even when there is a query, so these tests reach the query
    // only through `query` and `hasQuery`.
    Request r{.method = method, .target = path, .path = path, .query = query, .hasQuery = hasQuery};
    router.serve(w, r);
    std::string location;
    std::string handler;
    for (const auto& [name, value] : w.headers()) {
        if (name == "Location") location = value;
        if (name == "X-Handler") handler = value;
    }
    return {handler, w.status(), location, w.body()};
}

Router twoRoutes() {
    Router router;
    router.handle("/health", [](ReplyWriter& w, const Request&) {
        w.setHeader("X-Handler", "health");
        w.write("h");
    });
    router.handle("/api/stats", [](ReplyWriter& w, const Request& r) {
        w.setHeader("X-Handler", "stats");
        // Echoing the method lets the test see that the handler was given the request's own
        // method, unchanged.
        w.write(r.method);
    });
    return router;
}

TEST(router, everyMethodReachesTheRouteOfItsPath) {
    Router router = twoRoutes();
    // X-ANY is no registered method, so it shows that routing does not depend on a known list. The
    // path's %73 is an escaped "s", matched to /api/stats without a redirect.
    for (std::string method : {"GET", "HEAD", "POST", "OPTIONS", "PATCH", "X-ANY"}) {
        auto o = route(router, method, "/api/%73tats", "a=1", true);
        EXPECT_EQ(o.handler, "stats");
        EXPECT_EQ(o.body, method);
    }
}

TEST(router, unknownAndUncleanPaths) {
    Router router = twoRoutes();
    struct Case {
        std::string method, path, query;
        bool hasQuery;
        int status;
        std::string location, body;
    };
    // The unclean path is dealt with before any route is looked up: //x has no route, yet gets a
    // 301 to /x and not a 404. /health/ is already clean, so it is looked up as it stands and
    // fails. The //x row also has hasQuery set with nothing after the "?", and its Location
    // carries no "?". Only the GET redirects have a body; POST and HEAD get the Location alone.
    const Case cases[] = {
        {"GET", "/nope", "", false, 404, "", "404 page not found\n"},
        {"GET", "/health/", "", false, 404, "", "404 page not found\n"},
        {"GET", "//health", "", false, 301, "/health",
         "<a href=\"/health\">Moved Permanently</a>.\n\n"},
        {"GET", "/api//stats", "x=1", true, 301, "/api/stats?x=1",
         "<a href=\"/api/stats?x=1\">Moved Permanently</a>.\n\n"},
        {"GET", "//x", "", true, 301, "/x", "<a href=\"/x\">Moved Permanently</a>.\n\n"},
        {"POST", "/./health", "", false, 301, "/health", ""},
        // What a URI path cannot hold is encoded, so that no client reads another host or a
        // fragment into the Location; the query goes as it came.
        {"GET", "//\\evil.example", "", false, 301, "/%5Cevil.example",
         "<a href=\"/%5Cevil.example\">Moved Permanently</a>.\n\n"},
        {"GET", "//health#x", "q=#\\", true, 301, "/health%23x?q=#\\",
         "<a href=\"/health%23x?q=#\\\">Moved Permanently</a>.\n\n"},
        {"HEAD", "/a/../health", "", false, 301, "/health", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto o = route(router, c.method, c.path, c.query, c.hasQuery);
        // Holds for //health too: the handler must not run for the unclean spelling, only for the
        // request that follows the redirect.
        EXPECT_EQ(o.handler, "");
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.location, c.location);
        EXPECT_EQ(o.body, c.body);
    }
}

}  // namespace
}  // namespace qstats::http
