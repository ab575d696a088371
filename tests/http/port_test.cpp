// The port setting as a number: decimal ports, service names, and what is no port.
#include "http/port.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include <string>

namespace qstats::http {
namespace {

TEST(resolvePort, decimalPortsAndServiceNames) {
    struct testCase {
        std::string port;
        int number;  // -1: refused with `error`
        std::string error;
    };
    const testCase cases[] = {
        {"8080", 8080, ""},
        {"0", 0, ""},
        {"000443", 443, ""},
        {"65535", 65535, ""},
        {"65536", -1, "address :65536: invalid port"},
        {"99999999999999999999999", -1, "address :99999999999999999999999: invalid port"},
        {"127.0.0.1:80", -1, "address :127.0.0.1:80: too many colons in address"},
        {"-1", -1, "lookup tcp/-1: unknown port"},
        {"no-such-service-word", -1, "lookup tcp/no-such-service-word: unknown port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        auto got = resolvePort(c.port);
        if (c.number < 0) {
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(got.error().message, c.error);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, c.number);
        }
    }
    // A name the system's service table knows, where it has one.
    if (const servent* entry = ::getservbyname("http-alt", "tcp")) {
        auto got = resolvePort("http-alt");
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, ntohs(static_cast<std::uint16_t>(entry->s_port)));
    }
}

}  // namespace
}  // namespace qstats::http
