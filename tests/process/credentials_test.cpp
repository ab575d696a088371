// Credentials that reach the service (a proxy's from the environment, a redirect's from the
// upstream, the upstream URL's) never show in a reply or a log line; the rest of each
// error text does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/raw_http.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "credentials-test-key";
const std::string kGetStats = "GET /api/stats HTTP/1.1\r\nHost: a\r\n\r\n";

// The service with `extra` added to its environment (no no_proxy: proxies apply).
struct proxiedService {
    proxiedService(const std::string& apiUrl, const std::map<std::string, std::string>& extra) {
        std::map<std::string, std::string> env = {
            {"TZ", "UTC"},
            {"QUORBEX_API_KEY", kKey},
            {"QUORBEX_API_URL", apiUrl},
            {"SSL_CERT_FILE", testUpstream::caFile().string()},
            {"PORT", std::to_string(port)}};
        for (const auto& [name, value] : extra) env[name] = value;
        process = std::make_unique<serviceProcess>(QSTATS_BINARY, env, dir.path());
    }
    tempDir dir;
    int port = freePort();
    std::unique_ptr<serviceProcess> process;
};

void expectNoSecret(const std::string& text) {
    EXPECT_THAT(text, Not(HasSubstr("s3cret")));
    EXPECT_THAT(text, Not(HasSubstr("cret-pw")));
    EXPECT_THAT(text, Not(HasSubstr(kKey)));
}

// Proxy settings that libcurl cannot use, and quotes in its error text as they stand.
TEST(credentials, aProxyPasswordNeverReachesAReplyOrTheLog) {
    const std::pair<std::string, std::string> proxies[] = {
        {"https_proxy", "http://user:s3cret-pw@127.0.0.1:99999"},   // port out of range
        {"https_proxy", "http://user:s3cret-pw@127.0.0.1:3128 "},   // a trailing blank
        {"https_proxy", "foo://user:s3cret-pw@127.0.0.1:3128"},     // an unknown scheme
        {"https_proxy", "user:s3cret-pw@127.0.0.1:99999"},          // no scheme
        {"https_proxy", "http://user:s3 cret-pw@127.0.0.1:99999"},  // a blank in the password
        {"HTTPS_PROXY", "http://user:s3/cret-pw@127.0.0.1:99999"},  // a slash in it
        {"ALL_PROXY", "http://user:s3cret-pw@127.0.0.1:-1"},
    };
    for (const auto& [name, value] : proxies) {
        SCOPED_TRACE(name + "=" + value);
        proxiedService service("https://127.0.0.1:1", {{name, value}});
        ASSERT_TRUE(service.process->waitListening(service.port, 10s))
            << service.process->stderrText();
        auto r = exchange(service.port, kGetStats);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        expectNoSecret(r->body);
        EXPECT_THAT(r->body, HasSubstr("***@127.0.0.1:")) << r->body;
        expectNoSecret(service.process->stderrText());
    }
}

// The upstream names user information in its redirects: the one refused and the one
// followed, which a later failure names as the URL of its exchange.
TEST(credentials, userInformationInARedirectIsNotShown) {
    testUpstream upstream;
    proxiedService service(upstream.url(), {{"no_proxy", "*"}});
    ASSERT_TRUE(service.process->waitListening(service.port, 10s)) << service.process->stderrText();
    const std::string withUser =
        "https://user:s3cret-pw@127.0.0.1:" + std::to_string(upstream.port()) + "/next";
    upstream.enqueue(statusReply("HTTP/1.1 302 Found",
                                 {{"Location", "https://user:s3cret-pw@elsewhere.example/x"}}));
    upstream.enqueue(statusReply("HTTP/1.1 302 Found", {{"Location", withUser}}));
    upstream.enqueue(statusReply("HTTP/1.1 302 Found", {{"Location", "https://other.example/"}}));
    const std::string bodies[] = {
        "{\"error\":\"Get \\\"" + upstream.url() +
            "/v2/punishmentstats\\\": redirect to \\\"https://***@elsewhere.example/x\\\" "
            "refused: not the same https host and port\"}\n",
        "{\"error\":\"Get \\\"https://***@127.0.0.1:" + std::to_string(upstream.port()) +
            "/next\\\": redirect to \\\"https://other.example/\\\" refused: not the same https "
            "host and port\"}\n",
    };
    for (const auto& body : bodies) {
        auto r = exchange(service.port, kGetStats);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, body);
    }
    expectNoSecret(service.process->stderrText());
}

TEST(credentials, anUpstreamUrlWithAPasswordIsRefusedWithoutShowingIt) {
    proxiedService service("http://user:s3cret-pw@api.example", {});
    EXPECT_EQ(service.process->waitExit(10s), 1);
    std::string log = service.process->stderrText();
    EXPECT_THAT(log, HasSubstr("QUORBEX_API_URL: not an https:// URL: \"http://***@api.example\""));
    expectNoSecret(log);
}

}  // namespace
}  // namespace qstats::testing
