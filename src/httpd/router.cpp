// The router: exact paths, for every method, and its own 301 and 404 replies.
#include "httpd/router.hpp"

#include <cassert>

#include "http/path.hpp"

namespace qstats::httpd {

using http::cleanPath;
using http::encodePathForUri;
using http::isCleanPath;
using http::pathMatches;

namespace {

// Works from the path as sent. The Location carries no scheme or host, and the query goes in
// unencoded. Headers are set before writeHeader() because later ones are not sent.
void redirectToClean(replyWriter& w, const requestView& r) {
    // Encoded, so that a client reads the Location as this path on this host.
    std::string location = encodePathForUri(cleanPath(r.path));
    // With hasQuery set but an empty query, the '?' is dropped too.
    if (r.hasQuery && !r.query.empty()) {
        location.push_back('?');
        location.append(r.query);
    }
    w.setHeader("Location", location);
    bool get = r.method == "GET";
    // HEAD announces the type GET would get, but no body; other methods get only the status and
    // Location.
    if (get || r.method == "HEAD") w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(301);
    if (get) w.write(redirectBody(location));
}

}  // namespace

void routeTable::handle(std::string path, handlerFn handler) {
    // Route ids end where the router's own two answers begin.
    assert(routes_.size() < kRedirectAnswer);
    // The null factory marks the route as shared: threadRouter tests it to decide whose handler
    // runs.
    routes_.push_back(routeEntry{std::move(path), std::move(handler), nullptr});
}

void routeTable::handleEachThread(std::string path, handlerFactory make) {
    assert(routes_.size() < kRedirectAnswer);
    routes_.push_back(routeEntry{std::move(path), nullptr, std::move(make)});
}

threadRouter::threadRouter(const routeTable& table) : table_(table) {
    own_.reserve(table.routes_.size());
    // One slot is pushed for each route, empty for shared ones, so own_[i] and routes_[i] stay the
    // same route.
    for (const auto& route : table.routes_) own_.push_back(route.make ? route.make() : nullptr);
}

// The clean check comes first, so an unclean path is redirected even when no route has its clean
// form; the follow-up request then gets the 404.
answerId threadRouter::serve(replyWriter& w, const requestView& r) {
    if (!isCleanPath(r.path)) {
        redirectToClean(w, r);
        return kRedirectAnswer;
    }
    const auto& routes = table_.routes_;
    // The first match wins: of two routes with the same path, the later never runs.
    for (std::size_t i = 0; i < routes.size(); ++i) {
        if (pathMatches(r.path, routes[i].path)) {
            (own_[i] ? own_[i] : routes[i].shared)(w, r);
            return static_cast<answerId>(i);
        }
    }
    replyError(w, 404, "404 page not found");
    return kNotFoundAnswer;
}

std::vector<std::string> routeTable::routePaths() const {
    std::vector<std::string> paths;
    for (const auto& route : routes_) paths.push_back(route.path);
    return paths;
}

// Reads each input character once, so an ampersand it writes is not escaped again: a<b&c becomes
// a&lt;b&amp;c.
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out.append("&amp;");
                break;
            case '<':
                out.append("&lt;");
                break;
            case '>':
                out.append("&gt;");
                break;
            case '"':
                out.append("&#34;");
                break;
            case '\'':
                out.append("&#39;");
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string redirectBody(std::string_view location) {
    std::string body = "<a href=\"";
    // Escaping the quotes keeps the location inside the href attribute.
    body.append(htmlEscape(location));
    body.append("\">Moved Permanently</a>.\n\n");
    return body;
}

// Built on the first call, once even if threads race to it; the table itself has no lock.
routeTable& defaultRouter() {
    static routeTable router;
    return router;
}

}  // namespace qstats::httpd
