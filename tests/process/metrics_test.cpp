// The metrics listener of the real binary: its setting, exact counts, and Prometheus's checker.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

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

const std::string kStatsGet = "GET /api/stats HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kScrape = "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n";

// One scrape: the value of each sample line, by its series as written ("name{labels}").
using samples = std::map<std::string, double>;

// Comment lines and empty lines are skipped. The split is at the last blank, since label values
// may hold blanks: `x{code="200"} 5` gives the key `x{code="200"}` and the value 5. It relies on
// lines without a timestamp, and stod throws when the last part is not a number.
samples parseScrape(const std::string& text) {
    samples found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::size_t blank = line.rfind(' ');
        found[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return found;
}

samples scrape(int metricsPort) {
    auto reply = exchange(metricsPort, kScrape);
    // A function that returns a value cannot use ASSERT, so the failure is recorded and an empty
    // map returned. Callers that index it then read zeros, but the test has already failed.
    if (!reply || reply->status != 200) {
        ADD_FAILURE() << "no scrape from port " << metricsPort;
        return {};
    }
    return parseScrape(reply->body);
}

// The series of `all` whose name is `name`, with their labels.
samples family(const samples& all, const std::string& name) {
    samples found;
    // Adding the brace keeps out longer names that begin alike: asking for a histogram's name does
    // not return its "_sum" or "_count".
    for (const auto& [series, value] : all)
        if (series == name || series.starts_with(name + "{")) found[series] = value;
    return found;
}

// The test CA stands for the machine's trusted roots: without any, start-up says so in a
// line that the checks of its lines here do not expect.
std::map<std::string, std::string> baseEnv(int port) {
    return {{"TZ", "UTC"},
            {"QUORBEX_API_KEY", kServiceKey},
            {"QUORBEX_API_URL", "https://127.0.0.1:1"},
            {"SSL_CERT_FILE", testUpstream::caFile().string()},
            {"PORT", std::to_string(port)}};
}

// A sanitizer build of the service reports a race or a leak on its standard error and
// carries on; the tests look for it there.
void expectNoSanitizerReport(const std::string& log) {
    EXPECT_THAT(log, ::testing::Not(HasSubstr("Sanitizer"))) << log;
}

// An empty variable must act like one that is absent, not like a bad address. The exact set of
// ports and the single log line show that no second listener was opened.
TEST(metricsSetting, unsetOrEmptyChangesNothing) {
    for (bool setEmpty : {false, true}) {
        SCOPED_TRACE(setEmpty ? "empty" : "unset");
        int port = freePort();
        auto env = baseEnv(port);
        if (setEmpty) env["QUORBEX_METRICS_ADDR"] = "";
        tempDir dir;
        serviceProcess process(QSTATS_BINARY, env, dir.path());
        ASSERT_TRUE(process.waitListening(port, 10s)) << process.stderrText();
        EXPECT_EQ(listeningPorts(process.pid()), std::set<int>{port});
        EXPECT_THAT(logMessages(process.stderrText()),
                    ElementsAre("api listening on :" + std::to_string(port)));
    }
}

// With an empty host the value is just a colon and the port.
TEST(metricsSetting, eachFormListensOnItsAddressBesideTheMainPort) {
    struct Case {
        std::string host;
        bool reachableOnIpv4Loopback;
    };
    std::vector<Case> cases = {{"127.0.0.1", true}, {"", true}, {"localhost", true}};
    // This row is added only where ::1 can be bound, so the test also passes on machines without
    // IPv6. A listener there is not reachable over IPv4, hence the false.
    if (canBindIpv6Loopback()) cases.push_back({"[::1]", false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        int port = freePort(), metricsPort = freePort();
        auto env = baseEnv(port);
        std::string value = c.host + ":" + std::to_string(metricsPort);
        env["QUORBEX_METRICS_ADDR"] = value;
        tempDir dir;
        serviceProcess process(QSTATS_BINARY, env, dir.path());
        ASSERT_TRUE(process.waitListening(port, 10s)) << process.stderrText();
        EXPECT_EQ(listeningPorts(process.pid()), (std::set<int>{port, metricsPort}));
        // The exact list also fixes the order: the metrics line, with the value as it was written,
        // comes before the main one.
        EXPECT_THAT(logMessages(process.stderrText()),
                    ElementsAre("metrics listening on " + value,
                                "api listening on :" + std::to_string(port)));
        EXPECT_EQ(canConnect(metricsPort), c.reachableOnIpv4Loopback);
    }
}

TEST(metricsSetting, aBadValueEndsStartUpWithALineNamingTheVariable) {
    // A port that something holds, and an address that is not this machine's (TEST-NET-1).
    int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    std::string busyPort = std::to_string(ntohs(addr.sin_port));

    struct Case {
        std::string value;
        std::string message;
    };
    const Case cases[] = {
        {"localhost", R"(missing port in address: "localhost")"},
        {"127.0.0.1:", R"(missing port in address: "127.0.0.1:")"},
        {"[::1]", R"(missing port in address: "[::1]")"},
        {"[::1:9464", R"(missing ']' in address: "[::1:9464")"},
        {"::1:9464", "too many colons in address"},
        {"[127.0.0.1]:9464", "not an IPv6 address in brackets"},
        // A zone belongs to a link-local address only; the resolver refuses it on loopback.
        {"[::1%lo]:9464", "listen tcp [::1%lo]:9464: lookup ::1%lo: Name or service not known"},
        {":0", R"(invalid port in address: ":0")"},
        {":65536", "invalid port in address"},
        {":http", "invalid port in address"},
        {":9464\n", R"(invalid port in address: ":9464\n")"},
        {"127.0.0.1:" + busyPort,
         "listen tcp 127.0.0.1:" + busyPort + ": bind: Address already in use"},
        {"192.0.2.1:9464", "listen tcp 192.0.2.1:9464: bind: Cannot assign requested address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        int port = freePort();
        auto env = baseEnv(port);
        env["QUORBEX_METRICS_ADDR"] = c.value;
        tempDir dir;
        serviceProcess process(QSTATS_BINARY, env, dir.path());
        EXPECT_EQ(process.waitExit(10s), 1);
        auto lines = logMessages(process.stderrText());
        ASSERT_EQ(lines.size(), 1u) << process.stderrText();
        EXPECT_THAT(lines[0], ::testing::StartsWith("QUORBEX_METRICS_ADDR: "));
        EXPECT_THAT(lines[0], HasSubstr(c.message));
        EXPECT_FALSE(canConnect(port));
    }
    ::close(busy);

    // The settings before it are checked first.
    auto env = baseEnv(freePort());
    env.erase("QUORBEX_API_KEY");
    env["QUORBEX_METRICS_ADDR"] = "nonsense";
    tempDir dir;
    serviceProcess process(QSTATS_BINARY, env, dir.path());
    EXPECT_EQ(process.waitExit(10s), 1);
    EXPECT_THAT(logMessages(process.stderrText()), ElementsAre("QUORBEX_API_KEY is required"));
}

// A service with metrics on a port of their own, against this test's upstream.
class metricsScrape : public ::testing::Test {
protected:
    void SetUp() override {
        // The port is chosen first because the service gets it through its environment.
        metricsPort = freePort();
        service = std::make_unique<statsService>(
            QSTATS_BINARY, upstream.url(), childLimits{},
            std::map<std::string, std::string>{
                {"QUORBEX_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}});
        // The start-up wait reads the port from /proc and makes no connection of its own.
        acceptedBefore = scrape(metricsPort)["quorbex_stats_http_connections_accepted_total"];
        // The scrape that read this came in on the metrics port, which must not be counted. The
        // tests can therefore expect exact numbers of connections.
        ASSERT_EQ(acceptedBefore, 0);
    }
    void TearDown() override {
        EXPECT_TRUE(service->running()) << "the service died";
        // The process can still be running after such a report, so the log is checked separately.
        expectNoSanitizerReport(service->log());
    }

    // Declared before the service, so it is destroyed after it: the service never outlives the
    // upstream it talks to.
    testUpstream upstream;
    int metricsPort = 0;
    std::unique_ptr<statsService> service;
    double acceptedBefore = 0;
};

TEST_F(metricsScrape, aKnownSequenceShowsItsExactCounts) {
    auto start = std::chrono::system_clock::now();
    rawConnection c(service->port());
    auto ask = [&](const std::string& request, int status) {
        ASSERT_TRUE(c.send(request));
        auto reply = c.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, status) << request;
    };
    // The first exchange meets a failing status, which caches nothing, so the next request
    // makes its own exchange at once, and that one succeeds.
    upstream.enqueue(statusReply("HTTP/1.1 503 Service Unavailable"));
    ask(kStatsGet, 500);
    ask(kStatsGet, 200);
    for (int i = 0; i < 4; ++i) ask(kStatsGet, 200);  // served fresh
    for (int i = 0; i < 2; ++i) ask("GET /health HTTP/1.1\r\nHost: a\r\n\r\n", 200);
    ask("GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n", 404);
    ask("GET //health HTTP/1.1\r\nHost: a\r\n\r\n", 301);
    ASSERT_EQ(upstream.requestCount(), 2u);

    samples all = scrape(metricsPort);
    EXPECT_EQ(family(all, "quorbex_stats_http_requests_total"),
              (samples{{R"(quorbex_stats_http_requests_total{route="/api/stats",code="200"})", 5},
                       {R"(quorbex_stats_http_requests_total{route="/api/stats",code="500"})", 1},
                       {R"(quorbex_stats_http_requests_total{route="/health",code="200"})", 2},
                       {R"(quorbex_stats_http_requests_total{route="not_found",code="404"})", 1},
                       {R"(quorbex_stats_http_requests_total{route="redirect",code="301"})", 1}}));
    EXPECT_EQ(all["quorbex_stats_http_connections_accepted_total"], acceptedBefore + 1);
    EXPECT_EQ(all["quorbex_stats_http_connections_open"], 1);
    EXPECT_EQ(all["quorbex_stats_http_accept_errors_total"], 0);
    EXPECT_EQ(
        family(all, "quorbex_stats_upstream_exchanges_total"),
        (samples{{R"(quorbex_stats_upstream_exchanges_total{outcome="ok"})", 1},
                 {R"(quorbex_stats_upstream_exchanges_total{outcome="bad_status"})", 1},
                 {R"(quorbex_stats_upstream_exchanges_total{outcome="transport"})", 0},
                 {R"(quorbex_stats_upstream_exchanges_total{outcome="body"})", 0},
                 {R"(quorbex_stats_upstream_exchanges_total{outcome="reported_failure"})", 0}}));
    const std::string duration = "quorbex_stats_upstream_exchange_duration_seconds";
    EXPECT_EQ(all[duration + "_count"], 2);
    EXPECT_EQ(all[duration + R"(_bucket{le="+Inf"})"], 2);
    EXPECT_EQ(all[duration + R"(_bucket{le="10"})"], 2);
    EXPECT_GT(all[duration + "_sum"], 0);
    EXPECT_LT(all[duration + "_sum"], 20);
    ASSERT_TRUE(all.count("quorbex_stats_snapshot_age_seconds"));
    EXPECT_GE(all["quorbex_stats_snapshot_age_seconds"], 0);
    EXPECT_LT(all["quorbex_stats_snapshot_age_seconds"], 10);
    EXPECT_EQ(all["quorbex_stats_stats_requests_waiting"], 0);
    EXPECT_EQ(family(all, "quorbex_stats_build_info").size(), 1u);
    EXPECT_EQ(family(all, "quorbex_stats_build_info").begin()->second, 1);

    // The process figures, against what the test can see of the process itself.
    double started = std::chrono::duration<double>(start.time_since_epoch()).count();
    EXPECT_GT(all["process_start_time_seconds"], started - 60);
    EXPECT_LT(all["process_start_time_seconds"], started + 1);
    // Mostly idle, the service may not have used one clock tick (10 ms) yet; seconds, not ticks.
    ASSERT_TRUE(all.count("process_cpu_seconds_total"));
    EXPECT_LT(all["process_cpu_seconds_total"], 10);
    EXPECT_NEAR(all["process_resident_memory_bytes"] / 1024,
                static_cast<double>(residentKiB(service->pid()).value_or(0)), 4096);
    EXPECT_GT(all["process_virtual_memory_bytes"], all["process_resident_memory_bytes"]);
    EXPECT_NEAR(all["process_open_fds"],
                static_cast<double>(openFdCount(service->pid()).value_or(0)), 4);
    EXPECT_GE(all["process_max_fds"], all["process_open_fds"]);
}

TEST_F(metricsScrape, requestsWaitingOnARefreshAreCountedWhileTheUpstreamHangs) {
    // The normal reply, but its head never comes, so the exchange stays in flight for the rest of
    // the test.
    scriptedReply hang = statsReply();
    hang.headDelay = kForever;
    upstream.setDefaultReply(hang);
    // Each parked on its I/O thread, the first one's exchange in flight: all of them count.
    constexpr int kWaiting = 20;
    // The result has to be kept to the end of the test, as it holds the connections open.
    auto waiting = sendOnNewConnections(service->port(), kWaiting, kStatsGet);
    ASSERT_EQ(waiting.size(), std::size_t{kWaiting});
    ASSERT_TRUE(upstream.waitForRequests(1, 5s));
    samples all;
    // The requests reach the service in their own time, so the figure is polled every 20 ms until
    // it is right or 10 s have passed. The check after the loop tells the two ends apart.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        all = scrape(metricsPort);
        if (all["quorbex_stats_stats_requests_waiting"] == kWaiting) break;
    }
    EXPECT_EQ(all["quorbex_stats_stats_requests_waiting"], kWaiting);
    EXPECT_EQ(all["quorbex_stats_http_connections_open"], kWaiting);
    // Nothing has ended: no exchange counted, no snapshot to be old, no request answered.
    EXPECT_EQ(all[R"(quorbex_stats_upstream_exchanges_total{outcome="ok"})"], 0);
    EXPECT_EQ(all["quorbex_stats_upstream_exchange_duration_seconds_count"], 0);
    // Without a snapshot the series is left out instead of showing 0, which would read as a
    // brand-new one.
    EXPECT_FALSE(all.count("quorbex_stats_snapshot_age_seconds"));
    EXPECT_TRUE(family(all, "quorbex_stats_http_requests_total").empty());
    // Twenty waiting requests share a single exchange.
    EXPECT_EQ(upstream.requestCount(), 1u);
}

// The cases share one connection, so a reply with wrong framing would also break the case after
// it.
TEST_F(metricsScrape, theMetricsPortAnswersMetricsOnly) {
    rawConnection c(metricsPort);
    struct Case {
        std::string method, target;
        int status;
        std::optional<std::string> contentType, allow;
    };
    // An absent Allow is part of the expectation: only the 405 names the permitted methods. The
    // two main-port paths give 404 here, so neither listener serves the other's routes.
    const Case cases[] = {
        {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", std::nullopt},
        {"HEAD", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", std::nullopt},
        {"GET", "/metrics?name=x", 200, "text/plain; version=0.0.4; charset=utf-8", std::nullopt},
        {"POST", "/metrics", 405, "text/plain; charset=utf-8", "GET, HEAD"},
        {"GET", "/api/stats", 404, "text/plain; charset=utf-8", std::nullopt},
        {"GET", "/health", 404, "text/plain; charset=utf-8", std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.method + " " + k.target);
        // The reader has to be told, since a reply to HEAD gives the length of a body that does
        // not follow.
        bool head = k.method == "HEAD";
        ASSERT_TRUE(c.send(k.method + " " + k.target + " HTTP/1.1\r\nHost: m\r\n\r\n"));
        auto reply = c.readReply(head);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, k.status);
        EXPECT_EQ(reply->header("Content-Type"), k.contentType);
        EXPECT_EQ(reply->header("Allow"), k.allow);
        if (k.status == 200 && !head) {
            EXPECT_THAT(reply->body, HasSubstr("# TYPE "));
        }
    }
    // Requests on the metrics port count nowhere, neither do its connections.
    samples all = scrape(metricsPort);
    EXPECT_TRUE(family(all, "quorbex_stats_http_requests_total").empty());
    EXPECT_EQ(all["quorbex_stats_http_connections_accepted_total"], acceptedBefore);
    // The GET for /api/stats on this port did not reach the upstream either.
    EXPECT_EQ(upstream.requestCount(), 0u);
}

// Runs promtool's checker on `text`; what it printed, or a note that it failed to run.
std::string promtoolProblems(const tempDir& dir, const std::string& text) {
    // Both names are fixed, so each call overwrites the files of the last one. That is fine as
    // long as one thread at a time uses the directory.
    auto in = dir.write("scrape.txt", text);
    auto out = dir.path() / "promtool.out";
    std::string command =
        "promtool check metrics < '" + in.string() + "' > '" + out.string() + "' 2>&1";
    // The shell also returns a non-zero status when it cannot find promtool, so a missing tool is
    // reported and does not pass for a clean result. Warnings count as problems too, because
    // anything printed, on either stream, is returned.
    int status = std::system(command.c_str());
    std::ifstream printed(out);
    std::stringstream problems;
    problems << printed.rdbuf();
    if (status != 0)
        return "promtool exited with " + std::to_string(status) +
               " (installed by `bash scripts/deps.sh tests`): " + problems.str();
    return problems.str();
}

TEST_F(metricsScrape, promtoolAcceptsScrapesTakenUnderTrafficAndTheCountsAddUp) {
    constexpr int kClients = 4;
    // Bounded by count as well as by the scrapes below, which stop them.
    constexpr int kMostPerClient = 200000;
    // One request for each kind of answer: statistics, health, a 404, and a 301 because of the
    // "..".
    const std::string requests[] = {kStatsGet, "GET /health HTTP/1.1\r\nHost: a\r\n\r\n",
                                    "GET /x HTTP/1.1\r\nHost: a\r\n\r\n",
                                    "GET /a/../health HTTP/1.1\r\nHost: a\r\n\r\n"};
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        // `i` is captured by value, since the loop changes it while the threads run. The rest is
        // shared by reference and outlives the joins below.
        clients.emplace_back([&, i] {
            rawConnection c(service->port());
            for (int n = 0; n < kMostPerClient && !stop; ++n) {
                // The offset makes the clients start at different kinds: client 0 asks for 0, 1,
                // 2, 3 and client 3 for 3, 0, 1, 2. The kinds are thereby mixed at any moment.
                if (!c.send(requests[(n + i) % 4]) || !c.readReply()) {
                    ++failed;
                    return;
                }
                // Counted only when the reply has been read, so this total holds answers and not
                // requests sent.
                ++answered;
            }
        });
    }
    tempDir dir;
    // Five scrapes with 100 ms before each, so the text is checked at several points while the
    // counters are moving.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(100ms);
        auto reply = exchange(metricsPort, kScrape);
        ASSERT_TRUE(reply);
        EXPECT_EQ(promtoolProblems(dir, reply->body), "");
    }
    // The flag is read between requests, so each client finishes the one it has begun. After the
    // joins nothing is in flight, and the final scrape can be compared exactly.
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed, 0);

    // Every answer counted once, whichever thread answered it.
    double counted = 0;
    // At most 4 times 200,000 answers are summed, which a double holds without rounding.
    for (const auto& [series, value] :
         family(scrape(metricsPort), "quorbex_stats_http_requests_total"))
        counted += value;
    EXPECT_EQ(counted, answered.load());
    // Keeps the comparison above from passing as 0 equal to 0.
    EXPECT_GT(answered.load(), 0);
}

}  // namespace
}  // namespace qstats::testing
