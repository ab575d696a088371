// The main port's host setting in the real binary: where it listens, what it logs, and the
// values that end start-up.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/raw_http.hpp"
#include "support/service_process.hpp"
#include "support/stats_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kUnreachableUpstream = "https://127.0.0.1:1";

TEST(listenHost, theMainPortListensOnThatAddressAloneAndUnsetOnEveryOne) {
    const bool v6 = canBindIpv6Loopback();
    struct Case {
        std::optional<std::string> setting;  // none: unset
        std::vector<std::string> reachable;
        std::vector<std::string> unreachable;
    };
    const Case cases[] = {
        {std::nullopt, {"127.0.0.1", "127.0.0.2", "::1"}, {}},
        {"", {"127.0.0.1", "127.0.0.2", "::1"}, {}},
        {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "::1"}},
        {"localhost", {"127.0.0.1"}, {"127.0.0.2", "::1"}},
        {"[::1]", {"::1"}, {"127.0.0.1", "127.0.0.2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? "\"" + *c.setting + "\"" : "unset");
        if (!v6 && c.setting == "[::1]") continue;
        std::map<std::string, std::string> env;
        if (c.setting) env["QUORBEX_LISTEN_HOST"] = *c.setting;
        statsService service(QSTATS_BINARY, kUnreachableUpstream, {}, env);
        const int port = service.port();
        for (const auto& address : c.reachable) {
            if (!v6 && address == "::1") continue;
            EXPECT_TRUE(canConnectAt(address, port)) << address;
        }
        for (const auto& address : c.unreachable) {
            if (!v6 && address == "::1") continue;
            EXPECT_FALSE(canConnectAt(address, port)) << address;
        }
        if (canConnect(port)) {
            auto reply = exchange(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200);
        }
        // The port is the setting's, 0 here; an unset host leaves the line as it always was.
        EXPECT_THAT(logMessages(service.log()),
                    ElementsAre("api listening on " + c.setting.value_or("") + ":0"));
    }
}

TEST(listenHost, aBadValueEndsStartUpWithALineNamingTheVariable) {
    struct Case {
        std::string value;
        std::string message;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", R"(port in host (the port is a setting of its own): "127.0.0.1:8080")"},
        {"::1", R"(too many colons in address (an IPv6 address goes in brackets): "::1")"},
        {"[::1", R"(missing ']' in address: "[::1")"},
        {"[localhost]", R"(not an IPv6 address in brackets: "[localhost]")"},
        {"local host", R"(invalid host in address: "local host")"},
        {"[::1%lo]", "lookup ::1%lo: Name or service not known"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const int port = freePort();
        tempDir dir;
        serviceProcess process(QSTATS_BINARY,
                               {{"QUORBEX_API_KEY", kServiceKey},
                                {"QUORBEX_API_URL", kUnreachableUpstream},
                                {"SSL_CERT_FILE", testUpstream::caFile().string()},
                                {"PORT", std::to_string(port)},
                                {"QUORBEX_LISTEN_HOST", c.value}},
                               dir.path());
        EXPECT_EQ(process.waitExit(10s), 1);
        EXPECT_THAT(logMessages(process.stderrText()),
                    ElementsAre("QUORBEX_LISTEN_HOST: " + c.message));
        EXPECT_FALSE(canConnect(port));
    }
}

// As with a port that cannot be had: the listening line first, then the listener's error,
// which names the address.
TEST(listenHost, anAddressThatIsNotThisMachinesIsAServerErrorAfterTheListeningLine) {
    tempDir dir;
    serviceProcess process(QSTATS_BINARY,
                           {{"QUORBEX_API_KEY", kServiceKey},
                            {"QUORBEX_API_URL", kUnreachableUpstream},
                            {"SSL_CERT_FILE", testUpstream::caFile().string()},
                            {"PORT", "9000"},
                            // TEST-NET-1: documentation only, on no machine.
                            {"QUORBEX_LISTEN_HOST", "192.0.2.1"}},
                           dir.path());
    EXPECT_EQ(process.waitExit(10s), 1);
    EXPECT_THAT(
        logMessages(process.stderrText()),
        ElementsAre(
            "api listening on 192.0.2.1:9000",
            "server error: listen tcp 192.0.2.1:9000: bind: Cannot assign requested address"));
}

TEST(listenHost, theSettingsBeforeItAreCheckedFirst) {
    tempDir dir;
    serviceProcess process(QSTATS_BINARY, {{"QUORBEX_LISTEN_HOST", "nonsense:1"}}, dir.path());
    EXPECT_EQ(process.waitExit(10s), 1);
    EXPECT_THAT(logMessages(process.stderrText()), ElementsAre("QUORBEX_API_KEY is required"));
}

}  // namespace
}  // namespace qstats::testing
