// Addresses to listen on: the forms of the setting, and binding them.
#include "http/listen_address.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qstats::http {
namespace {

using ::testing::HasSubstr;

// Runs each text through parseListenAddress and checks either the host and port it yields or a
// part of the error message. Brackets are dropped from an IPv6 host while a zone such as %eth0
// stays, and an empty host is accepted. An IPv6 address without brackets is refused.
TEST(parseListenAddress, theThreeFormsAndWhatIsRefused) {
    struct Case {
        std::string text;
        std::string host;  // when it parses
        // Zero is free to mark failure because ":0" is itself refused, so no row that parses can
        // expect it.
        int port;          // 0: it fails, with `error` in the message
        std::string error;
    };
    const Case cases[] = {
        {"127.0.0.1:9464", "127.0.0.1", 9464, ""},
        {":9464", "", 9464, ""},
        {"[::1]:1", "::1", 1, ""},
        {"[::]:65535", "::", 65535, ""},
        {"[fe80::1%eth0]:9464", "fe80::1%eth0", 9464, ""},
        {"metrics.local:9464", "metrics.local", 9464, ""},
        {"", "", 0, "missing port in address: \"\""},
        {"9464", "", 0, "missing port in address: \"9464\""},
        {"host:", "", 0, "missing port in address: \"host:\""},
        {"[::1]", "", 0, "missing port in address"},
        {"[::1]9464", "", 0, "missing port in address"},
        {"[::1:9464", "", 0, "missing ']' in address"},
        {"::1:9464", "", 0, "too many colons in address"},
        {"[host]:9464", "", 0, "not an IPv6 address in brackets"},
        {"[1.2.3.4]:9464", "", 0, "not an IPv6 address in brackets"},
        {"a b:9464", "", 0, "invalid host in address"},
        {":0", "", 0, "invalid port in address: \":0\""},
        {":65536", "", 0, "invalid port in address"},
        {":-1", "", 0, "invalid port in address"},
        {":+1", "", 0, "invalid port in address"},
        {": 1", "", 0, "invalid port in address"},
        {":9464 ", "", 0, "invalid port in address"},
        {":https", "", 0, "invalid port in address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseListenAddress(c.text);
        if (c.port == 0) {
            // Stops the test before error() is asked of a result that has none.
            ASSERT_FALSE(parsed);
            EXPECT_THAT(parsed.error().message, HasSubstr(c.error));
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
    }
}

// The main port's host setting: the host forms of the address above, without a port, each
// given in the numeric form that every I/O thread's socket binds.
TEST(lookupListenHost, takesTheHostFormsAndGivesTheAddressInNumericForm) {
    struct Case {
        std::string text;
        std::string host;   // when it is taken
        std::string error;  // when not: in the message
    };
    const Case cases[] = {
        {"", "", ""},
        {"127.0.0.1", "127.0.0.1", ""},
        {"0.0.0.0", "0.0.0.0", ""},
        {"localhost", "127.0.0.1", ""},
        {"[::1]", "::1", ""},
        {"[::]", "::", ""},
        {"[0:0::1]", "::1", ""},
        {"127.0.0.1:8080", "",
         R"(port in host (the port is a setting of its own): "127.0.0.1:8080")"},
        {"localhost:", "", "port in host"},
        {"[::1]:8080", "", "port in host"},
        {"[::1]x", "", R"(invalid host in address: "[::1]x")"},
        {"::1", "", "too many colons in address (an IPv6 address goes in brackets)"},
        {"[::1", "", R"(missing ']' in address: "[::1")"},
        {"[127.0.0.1]", "", "not an IPv6 address in brackets"},
        {"[localhost]", "", "not an IPv6 address in brackets"},
        {"a b", "", R"(invalid host in address: "a b")"},
        {"host\n", "", R"(invalid host in address: "host\n")"},
        // A zone belongs to a link-local address only; the resolver refuses it on loopback.
        {"[::1%lo]", "", "lookup ::1%lo: Name or service not known"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto host = lookupListenHost(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(host) << *host;
            EXPECT_THAT(host.error().message, HasSubstr(c.error));
            continue;
        }
        ASSERT_TRUE(host) << host.error().message;
        EXPECT_EQ(*host, c.host);
    }
}

// Returns the port in host byte order, or -1 if the socket cannot be queried. The storage type has
// room for an address of either family.
int localPort(int fd) {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return -1;
    // The family decides which structure to read; whatever is not AF_INET is taken as IPv6.
    return addr.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
}

// A port the kernel picked a moment ago, free to bind.
std::uint16_t freePort() {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    auto port = static_cast<std::uint16_t>(localPort(probe));
    ::close(probe);
    return port;
}

TEST(listenAt, bindsTheAddressAndNamesItWhenItCannot) {
    const std::uint16_t port = freePort();
    auto bound = listenAt({"", port});
    ASSERT_TRUE(bound) << bound.error().message;
    EXPECT_EQ(bound->name(), ":" + std::to_string(port));
    EXPECT_EQ(bound->port(), port);
    auto again = listenAt({"127.0.0.1", port});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message,
              "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use");
    auto named = listenAt({"", port}, {.name = ":http"});
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message, "listen tcp :http: bind: Address already in use");

    int fd = bound->release();
    EXPECT_EQ(localPort(fd), port);
    ::close(fd);
}

// The I/O threads' sockets: the first takes a port (the system's pick for 0) and the others
// join it; a port held by a socket that allows no sharing cannot be joined, and one that
// is shared cannot be taken without joining.
TEST(listenAt, socketsThatReuseThePortJoinTheFirstOnly) {
    auto first = listenAt({"", 0}, {.sharing = portSharing::opens, .name = ":0"});
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_NE(first->port(), 0);
    EXPECT_EQ(first->name(), ":0");
    for (int i = 0; i < 3; ++i) {
        auto joined = listenAt({"", first->port()}, {.sharing = portSharing::joins, .name = ":0"});
        ASSERT_TRUE(joined) << joined.error().message;
        EXPECT_EQ(joined->port(), first->port());
    }
    auto taken = listenAt({"", first->port()}, {});
    ASSERT_FALSE(taken);
    EXPECT_THAT(taken.error().message, HasSubstr(": bind: Address already in use"));

    // A socket that shares nothing, as the metrics port's, cannot be joined.
    auto alone = listenAt({"", 0});
    ASSERT_TRUE(alone) << alone.error().message;
    auto intruder = listenAt({"", alone->port()}, {.sharing = portSharing::joins, .name = {}});
    ASSERT_FALSE(intruder);
    EXPECT_THAT(intruder.error().message, HasSubstr(": bind: Address already in use"));

    // Held by somebody else's socket, which set no SO_REUSEPORT.
    int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(other, 1), 0);
    const int held = localPort(other);
    auto joined = listenAt({"", static_cast<std::uint16_t>(held)},
                           {.sharing = portSharing::joins, .name = {}});
    ::close(other);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message,
              "listen tcp :" + std::to_string(held) + ": bind: Address already in use");
}

}  // namespace
}  // namespace qstats::http
