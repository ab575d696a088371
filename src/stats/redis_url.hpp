// The setting that names the Redis through which replicas share their snapshots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qstats::stats {

// Where a Redis is and how to log in to it.
struct redisEndpoint {
    std::string host;  // a name or an address, IPv6 without brackets
    std::uint16_t port = 6379;
    std::string user;      // empty: Redis's default user (AUTH with the password alone)
    std::string password;  // empty: no AUTH
    int database = 0;      // SELECTed after login when not 0
};

// Reads "redis://[[user]:password@]host[:port][/db]": the user and the password
// percent-decoded, the port 6379 and the database 0 when left out. Fails with a text that
// says what is wrong without quoting any part of the value, which may hold the password: not a
// URL of that form, TLS asked for (rediss://, which the client cannot speak), no host, a bad port,
// a database that is no number, a query or a fragment. Pure; any thread.
base::fallible<redisEndpoint> parseRedisUrl(std::string_view url);

// "host:port" ("[address]:port" for IPv6) and "/db" when the database is not 0: how log lines
// name the Redis. Never the user or the password. Pure; any thread.
std::string describeEndpoint(const redisEndpoint& endpoint);

}  // namespace qstats::stats
