// The process-wide router: exact paths, for every method.
#include "http/router.hpp"

#include <cassert>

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
    // Route ids end where the router's own two answers begin.
    assert(routes_.size() < kRedirectAnswer);
    routes_.push_back(route{std::move(path), std::move(handler)});
}

answerId Router::serve(ReplyWriter& w, const Request& r) const {
    if (!isCleanPath(r.path)) {
        redirectToClean(w, r);
        return kRedirectAnswer;
    }
    for (std::size_t i = 0; i < routes_.size(); ++i) {
        if (pathMatches(r.path, routes_[i].path)) {
            routes_[i].handler(w, r);
            return static_cast<answerId>(i);
        }
    }
    replyError(w, 404, "404 page not found");
    return kNotFoundAnswer;
}

std::vector<std::string> Router::routePaths() const {
    std::vector<std::string> paths;
    for (const auto& route : routes_) paths.push_back(route.path);
    return paths;
}

Router& defaultRouter() {
    static Router router;
    return router;
}

}  // namespace qstats::http
