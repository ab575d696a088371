// The upstream's URLs: the base URL the service is given, and where a redirect may lead.
#include "stats/upstream_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <cstdint>
#include <optional>
#include <span>

#include "base/ascii.hpp"
#include "base/quote.hpp"
#include "base/redact.hpp"

namespace qstats::stats {

namespace {

// Where an https URL leads: its host and effective port.
struct origin {
    std::string host;  // as the URL has it: compared without regard to case
    std::uint16_t port = 0;
};

std::optional<origin> httpsOrigin(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->scheme_id() != boost::urls::scheme::https || !parsed->has_authority())
        return std::nullopt;
    origin o;
    o.host = parsed->encoded_host();
    o.port = parsed->has_port() && !parsed->port().empty() ? parsed->port_number() : 443;
    if (o.host.empty() || o.port == 0) return std::nullopt;
    return o;
}

// `url` as an error text may show it: quoted, without its user information.
std::string shown(std::string_view url) {
    const std::string setting(url);
    return base::quoted(base::redactUserinfo(url, std::span(&setting, 1)));
}

}  // namespace

base::fallible<std::string> parseApiUrl(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return base::fail("not a valid URL: " + shown(url));
    if (parsed->scheme_id() != boost::urls::scheme::https || !parsed->has_authority())
        return base::fail("not an https:// URL: " + shown(url));
    // The URL is not shown here: user information may hold a password.
    if (parsed->has_userinfo()) return base::fail("user information is not allowed in the URL");
    if (parsed->encoded_host().empty()) return base::fail("no host in URL: " + shown(url));
    if (parsed->has_port()) {
        std::string_view port = parsed->port();
        // port_number() is 0 for a port that does not fit in 16 bits, as for port 0.
        if (port.empty() || parsed->port_number() == 0)
            return base::fail("bad port in URL: " + shown(url));
    }
    if (parsed->has_query()) return base::fail("query not allowed in URL: " + shown(url));
    if (parsed->has_fragment()) return base::fail("fragment not allowed in URL: " + shown(url));

    std::string base(url);
    while (base.ends_with('/')) base.pop_back();
    return base;
}

bool sameHttpsOrigin(std::string_view a, std::string_view b) {
    const std::optional<origin> from = httpsOrigin(a);
    const std::optional<origin> to = httpsOrigin(b);
    return from && to && base::equalsNoCase(from->host, to->host) && from->port == to->port;
}

}  // namespace qstats::stats
