// A host name lookup that its caller waits for no longer than it can afford.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace qstats::stats {

// The addresses of one host, looked up by the system's resolver on a thread of its own, so
// that a caller can stop waiting: the resolver's own limits (5 s a try, two tries, for each
// address family) are far beyond what a refresh may spend, and with a name server that did
// not answer, a plain getaddrinfo held each refresh 10 to 20 s. A lookup that outlives a wait
// goes on, and a later wait takes its answer if it came in the meantime and is not older than
// kReuseFor; otherwise a wait starts a new lookup. Numeric addresses are never looked up. Not
// thread-safe: one thread (the refresh thread) makes every call.
class hostLookup {
public:
    // How long a lookup's answer may wait for the next caller to take it.
    static constexpr std::chrono::seconds kReuseFor{60};

    explicit hostLookup(std::string host);
    // A lookup still running is left to its thread, which ends with it.
    ~hostLookup();
    hostLookup(const hostLookup&) = delete;
    hostLookup& operator=(const hostLookup&) = delete;

    // The host's addresses in numeric form ("127.0.0.1", "::1"), IPv4 first (as hiredis
    // orders them), within `limit`. Fails with "lookup HOST: <the resolver's text>", or
    // "lookup HOST: no answer within N ms" when the lookup runs on, or "lookup HOST: no thread
    // for it: ..." when none could be started.
    base::fallible<std::vector<std::string>> addresses(std::chrono::milliseconds limit);

private:
    struct request;

    const std::string host_;
    const bool numeric_;
    std::shared_ptr<request> running_;
};

}  // namespace qstats::stats
