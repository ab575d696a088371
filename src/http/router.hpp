// The process-wide router: exact paths, for every method.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/reply.hpp"
#include "http/traffic.hpp"

namespace qstats::http {

// What a handler may look at of a request. Views into the connection's buffers, valid
// while the handler runs.
struct Request {
    std::string_view method;
    std::string_view target;
    std::string_view path;  // as sent, still percent-encoded
    std::string_view query;
    bool hasQuery = false;
    unsigned version = 11;
};

using Handler = std::function<void(ReplyWriter&, const Request&)>;

// Maps exact paths to handlers. Routes are registered before serving starts and never
// change afterwards, so serve() may run on any number of threads at once.
class Router {
public:
    // Registers `handler` for the literal path `path` (no escapes, already clean); at most
    // 254 routes.
    void handle(std::string path, Handler handler);

    // Answers a path not in clean form with a 301 to its clean form (with the bytes a URI
    // path cannot hold percent-encoded, and the query as sent), a path with a route by its
    // handler, anything else with the plain-text 404. Returns which of them it was.
    answerId serve(ReplyWriter& w, const Request& r) const;

    // The registered paths, in the order of registration: route i is answerId i.
    std::vector<std::string> routePaths() const;

    // Tells `observer` of the traffic that this router serves from now on; null (the default)
    // tells nobody. `observer` must outlive the serving. Set before serving starts.
    void setObserver(trafficObserver* observer) { observer_ = observer; }
    trafficObserver* observer() const { return observer_; }

private:
    struct route {
        std::string path;
        Handler handler;
    };
    std::vector<route> routes_;
    trafficObserver* observer_ = nullptr;
};

// The process-wide router that start-up fills.
Router& defaultRouter();

}  // namespace qstats::http
