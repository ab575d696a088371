// A blocking client of one Redis connection, over hiredis, with a deadline on each round trip.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "stats/host_lookup.hpp"
#include "stats/redis_url.hpp"

struct redisContext;

namespace qstats::stats {

// One reply, as Redis sent it.
struct redisValue {
    enum class kind { string, status, error, integer, nil, array };
    kind type = kind::nil;
    std::string text;  // string, status, error (an error's never holds the password)
    long long integer = 0;
    std::vector<redisValue> elements;  // array

    bool isError() const { return type == kind::error; }
};

// Why a call got no replies: Redis could not be reached or did not answer in time
// (unavailable), or it answered the login with an error (refused).
enum class redisTrouble { unavailable, refused };
struct redisFailure {
    redisTrouble kind = redisTrouble::unavailable;
    std::string message;  // names the call that failed; never holds the password
};
template <class T>
using redisResult = boost::system::result<T, redisFailure>;

// One command and its arguments, as Redis reads them (binary-safe).
using redisArgs = std::vector<std::string>;

struct redisTimeouts {
    // How long the host's lookup and the TCP connect to one of its addresses may take
    // together.
    std::chrono::milliseconds connect{250};
    // How long one round trip may take: the commands sent, their replies read whole.
    std::chrono::milliseconds command{250};
};

// One connection to one Redis, made when first needed and kept between calls. Not
// thread-safe: one thread (the statistics source's refresh thread) makes every call.
class redisClient {
public:
    // The most that one round trip reads, its replies together; more fails the call
    // (unavailable) and closes the connection, as does an array of more than 64 elements.
    // What this service stores is a few hundred bytes.
    static constexpr std::size_t kMaxReplyBytes = 64 * 1024;

    redisClient(redisEndpoint endpoint, redisTimeouts timeouts);
    ~redisClient();
    redisClient(const redisClient&) = delete;
    redisClient& operator=(const redisClient&) = delete;

    // Sends `commands` in one write and reads one reply for each, in order, within one command
    // timeout. Without an open connection it connects first (the host looked up and its addresses
    // tried in turn, IPv4 first, within the connect timeout), then logs in (AUTH with the
    // endpoint's user and password) and SELECTs its database, in one more round trip. An error
    // reply to one of `commands` is a reply, not a failure. Fails as unavailable when the
    // connect, a write or a read fails, the time runs out, or a reply is malformed or too large;
    // as refused when AUTH or SELECT is answered with an error. After a failure the connection is
    // closed and the next call connects anew. With `retryStale`, a kept connection that the
    // server had closed (a restart, an idle timeout: the first reply is an end of stream or a
    // reset) is replaced once and the commands sent again; one that times out is not. Only for
    // commands that may run twice.
    redisResult<std::vector<redisValue>> run(std::span<const redisArgs> commands,
                                             bool retryStale = false);

    bool connected() const { return context_ != nullptr; }
    // Closes the connection, if one is open.
    void disconnect();

private:
    redisResult<void> connect();
    // One round trip on the open connection. `closedUnanswered` tells, after a failure,
    // whether the server had closed the connection before any reply came.
    redisResult<std::vector<redisValue>> roundTrip(std::span<const redisArgs> commands,
                                                   bool& closedUnanswered);
    redisFailure failed(redisTrouble kind, std::string message);

    const redisEndpoint endpoint_;
    const redisTimeouts timeouts_;
    hostLookup lookup_;
    redisContext* context_ = nullptr;
    bool arrayTooLarge_ = false;  // the connection's reader refused an array's count
};

}  // namespace qstats::stats
