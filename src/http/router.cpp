// The process-wide router: exact paths, for every method.
#include "http/router.hpp"

#include "http/path.hpp"

namespace qstats::http {

namespace {

void redirectToClean(ReplyWriter& w, const Request& r) {
    // Encoded, so that a client reads the Location as this path on this host.
    std::string location = encodePathForUri(cleanPath(r.path));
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

void Router::handle(std::string path, Handler handler) {
    routes_.push_back(route{std::move(path), std::move(handler)});
}

void Router::serve(ReplyWriter& w, const Request& r) const {
    if (!isCleanPath(r.path)) return redirectToClean(w, r);
    for (const auto& route : routes_) {
        if (pathMatches(r.path, route.path)) return route.handler(w, r);
    }
    replyError(w, 404, "404 page not found");
}

Router& defaultRouter() {
    static Router router;
    return router;
}

}  // namespace qstats::http
