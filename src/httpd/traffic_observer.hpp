// What the HTTP server's connections report of the traffic they serve, for whoever counts it.
#pragma once

#include "httpd/router.hpp"

namespace qstats::httpd {

// Told of the connections and requests of one listener (see listenAndServe). Each call comes from
// the I/O thread where it happened, and a connection's accept, requests and close all come from the
// same one; the calls are on the request path, so an implementation must not block or take a lock
// that every thread shares.
class trafficObserver {
public:
    virtual ~trafficObserver() = default;
    // A connection was accepted.
    virtual void connectionAccepted() = 0;
    // An accept failed (a temporary failure that is retried counts as well).
    virtual void acceptFailed() = 0;
    // An accepted connection is done; a close that drains the peer's input may go on briefly.
    virtual void connectionClosed() = 0;
    // A request that the router routed has its reply, about to be sent, with `status`.
    // Requests that never reached the router (malformed ones, answered 400 or 431) are not told.
    virtual void answered(answerId answer, int status) = 0;
};

}  // namespace qstats::httpd
