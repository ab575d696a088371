// The setting that names the Redis through which replicas share their snapshots.
#include "stats/redis_url.hpp"

#include <boost/url/parse.hpp>

#include "base/number.hpp"
#include "http/listen_address.hpp"

namespace qstats::stats {

namespace {

constexpr std::string_view kForm = "redis://[[user]:password@]host[:port][/db]";

}  // namespace

base::fallible<redisEndpoint> parseRedisUrl(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (parsed && parsed->scheme() == "rediss")
        return base::fail("rediss:// (TLS) is not supported; use redis:// on a trusted network");
    if (!parsed || parsed->scheme() != "redis" || !parsed->has_authority())
        return base::fail("not a URL of the form " + std::string(kForm));
    if (parsed->has_query() || parsed->has_fragment())
        return base::fail("a query or fragment is not allowed in the URL");

    redisEndpoint endpoint;
    endpoint.host = parsed->host_address();
    // A percent-encoded NUL or line feed would end or split the name the resolver is given.
    if (endpoint.host.empty()) return base::fail("no host in the URL");
    for (char c : endpoint.host)
        if (static_cast<unsigned char>(c) < 0x20) return base::fail("bad host in the URL");
    if (parsed->has_port()) {
        // port_number() is 0 for a port that does not fit in 16 bits, as for port 0.
        if (parsed->port().empty() || parsed->port_number() == 0)
            return base::fail("bad port in the URL (1 to 65535)");
        endpoint.port = parsed->port_number();
    }
    if (parsed->has_userinfo()) {
        endpoint.user = parsed->user();
        endpoint.password = parsed->password();
        if (!endpoint.user.empty() && endpoint.password.empty())
            return base::fail("a user without a password in the URL");
    }
    std::string_view path = parsed->encoded_path();
    if (!path.empty() && path != "/") {
        auto database = base::parseNumber<int>(path.substr(1));
        if (!database || *database < 0)
            return base::fail("the database in the URL must be a number, as in /0");
        endpoint.database = *database;
    }
    return endpoint;
}

std::string describeEndpoint(const redisEndpoint& endpoint) {
    std::string text = http::addressName(endpoint.host, std::to_string(endpoint.port));
    if (endpoint.database != 0) text += "/" + std::to_string(endpoint.database);
    return text;
}

}  // namespace qstats::stats
