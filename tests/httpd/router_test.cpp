// The router: which handler answers, and its own 301 and 404 replies.
#include "httpd/router.hpp"

#include <gtest/gtest.h>

#include "support/raw_http.hpp"

namespace qstats::httpd {
namespace {

// What a test can compare after one request. The fields are read back from the serialized reply,
// and a header the reply lacks becomes "", the same value as an empty one.
struct routeOutcome {
    std::string handler;  // which handler ran, or "" for the router's own reply
    int status = 0;
    std::string location;
    std::string body;
};

// Runs one request through serve, serialize and the reply parser, so that tests compare what the
// wire carries. The path doubles as the target, which therefore carries no query even when
// hasQuery is set.
routeOutcome route(threadRouter& router, std::string method, std::string path,
                   std::string query = "", bool hasQuery = false) {
    replyWriter w;
    requestView r{
        .method = method, .target = path, .path = path, .query = query, .hasQuery = hasQuery};
    router.serve(w, r);
    // What the handler made of the reply, as it goes on the wire.
    wireReply out;
    // The options stay at their defaults even for HEAD, so serialize does not drop the body. A
    // HEAD reply without a body in these tests is thus the router's own doing.
    w.serialize(out, {});
    const std::string wire = out.head + std::string(out.body);
    auto reply = testing::parseReply(wire);
    if (!reply) {
        // ADD_FAILURE does not stop the test. The empty outcome has status 0, and returning here
        // keeps the missing reply from being dereferenced below.
        ADD_FAILURE() << "not one whole reply: " << wire;
        return {};
    }
    return {reply->header("X-Handler").value_or(""), reply->status,
            reply->header("Location").value_or(""), reply->body};
}

// Each handler marks its reply with X-Handler, so a reply without that header came from the router
// itself. The stats handler also echoes the method it was given.
routeTable twoRoutes() {
    routeTable router;
    router.handle("/health", [](replyWriter& w, const requestView&) {
        w.setHeader("X-Handler", "health");
        w.write("h");
    });
    router.handle("/api/stats", [](replyWriter& w, const requestView& r) {
        w.setHeader("X-Handler", "stats");
        w.write(r.method);
    });
    return router;
}

TEST(router, everyMethodReachesTheRouteOfItsPath) {
    const routeTable table = twoRoutes();
    threadRouter router(table);
    for (std::string method : {"GET", "HEAD", "POST", "OPTIONS", "PATCH", "X-ANY"}) {
        // %73 is an encoded "s", so the route is found only if the path is decoded before the
        // lookup.
        auto o = route(router, method, "/api/%73tats", "a=1", true);
        EXPECT_EQ(o.handler, "stats");
        EXPECT_EQ(o.body, method);
    }
}

TEST(router, unknownAndUncleanPaths) {
    const routeTable table = twoRoutes();
    threadRouter router(table);
    struct testCase {
        std::string method, path, query;
        bool hasQuery;
        int status = 0;
        std::string location, body;
    };
    // Cleaning comes before the lookup: "//x" gets a 301 to "/x" although no such route exists,
    // while "/health/" counts as clean and gets a 404. An empty query adds no "?" even with
    // hasQuery set, and the 301 for POST or HEAD has no body.
    const testCase cases[] = {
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
        EXPECT_EQ(o.handler, "");
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.location, c.location);
        EXPECT_EQ(o.body, c.body);
    }
}

// A route of each thread's own: every threadRouter made from the table makes its handler
// once, and what one thread's handler keeps is not another's; a shared route is the table's
// one handler for every thread.
TEST(router, eachThreadRouterMakesAndKeepsItsOwnHandler) {
    int made = 0, sharedCalls = 0;
    routeTable table;
    table.handle("/shared", [&sharedCalls](replyWriter& w, const requestView&) {
        w.write("shared " + std::to_string(++sharedCalls));
    });
    // The outer lambda is the factory and the inner one the handler. The instance number is fixed
    // when the handler is made, while calls grows inside it, so "1:2" is the second call to the
    // first handler made.
    table.handleEachThread("/own", [&made] {
        return [instance = ++made, calls = 0](replyWriter& w, const requestView&) mutable {
            w.write(std::to_string(instance) + ":" + std::to_string(++calls));
        };
    });
    EXPECT_EQ(table.routePaths(), (std::vector<std::string>{"/shared", "/own"}));
    EXPECT_EQ(made, 0) << "a table makes no handler of its own";
    // Constructing a router runs the factory, before any request. Declarators are initialized in
    // order, so first holds instance 1 and second instance 2.
    threadRouter first(table), second(table);
    EXPECT_EQ(made, 2);

    // The calls alternate between the routers on purpose: first goes on to "1:3" after second has
    // answered "2:1", whereas the shared count runs on from 1 to 2 across both.
    EXPECT_EQ(route(first, "GET", "/own").body, "1:1");
    EXPECT_EQ(route(first, "GET", "/own").body, "1:2");
    EXPECT_EQ(route(second, "GET", "/own").body, "2:1");
    EXPECT_EQ(route(first, "GET", "/own").body, "1:3");
    EXPECT_EQ(route(first, "GET", "/shared").body, "shared 1");
    EXPECT_EQ(route(second, "GET", "/shared").body, "shared 2");
    EXPECT_EQ(made, 2) << "handlers are made once, not per request";
}

// Text that is already escaped gets escaped again, so "&amp;" becomes "&amp;amp;". The ampersands
// that escaping adds are left alone: "<" gives "&lt;", not "&amp;lt;".
TEST(htmlEscape, escapesTheFiveMarkupCharacters) {
    struct testCase {
        std::string_view text;
        std::string_view escaped;
    };
    const testCase cases[] = {
        {"", ""},
        {"/api/stats?x=1", "/api/stats?x=1"},
        {"&", "&amp;"},
        {"&amp;", "&amp;amp;"},
        {"<>", "&lt;&gt;"},
        {"\"'", "&#34;&#39;"},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(htmlEscape(c.text), c.escaped);
    }
}

// The location stands inside a double-quoted href, where a raw quote would end the attribute
// early.
TEST(redirectBody, linksToTheEscapedLocation) {
    EXPECT_EQ(redirectBody("/health"), "<a href=\"/health\">Moved Permanently</a>.\n\n");
    EXPECT_EQ(redirectBody("/a?x=\"1\"&y='<'"),
              "<a href=\"/a?x=&#34;1&#34;&amp;y=&#39;&lt;&#39;\">Moved Permanently</a>.\n\n");
}

}  // namespace
}  // namespace qstats::httpd
