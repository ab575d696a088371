// The process-wide router: exact paths, for every method.
#include "http/router.hpp"

#include "http/path.hpp"

namespace qstats::http {

namespace {

void redirectToClean(replyWriter& w, const requestView& r) {
    std::string location = cleanPath(r.path);
    if (r.hasQuery && !r.query.empty()) {
        location.push_back('?');
        location.append(r.query);
    }
    w.setHeader("Location", location);
    bool get = r.method == "GET";
    if (get || r.method == "HEAD") w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(301);
    if (get) w.write(redirectBody(location));
}

}  // namespace

void routeTable::handle(std::string path, handlerFn handler) {
    routes_.push_back(route{std::move(path), std::move(handler)});
}

void routeTable::serve(replyWriter& w, const requestView& r) const {
    if (!isCleanPath(r.path)) return redirectToClean(w, r);
    for (const auto& route : routes_) {
        if (pathMatches(r.path, route.path)) return route.handler(w, r);
    }
    replyError(w, 404, "404 page not found");
}

routeTable& defaultRouter() {
    static routeTable router;
    return router;
}

}  // namespace qstats::http
