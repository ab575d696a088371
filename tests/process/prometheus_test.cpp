// A real Prometheus server scrapes the service's metrics and answers queries about them, the
// Grafana dashboard's among them; promtool parses the dashboard's queries and runs the
// exchange count over known sequences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cmath>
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
namespace json = boost::json;

// The first `name` in the directories of PATH, or nothing.
std::optional<std::string> findExecutable(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::string urlEncoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// One series of a query's result: its labels ("name" for the metric name) and its value.
struct series {
    std::map<std::string, std::string> labels;
    double value = 0;
};

// An instant query to the Prometheus server on `port`: its result series, or nothing when
// the query did not succeed.
std::optional<std::vector<series>> query(int port, const std::string& promql) {
    // Qualified: std::exchange would be found through the std::string argument.
    auto reply = qstats::testing::exchange(port, "GET /api/v1/query?query=" + urlEncoded(promql) +
                                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (!reply || reply->status != 200) return std::nullopt;
    boost::system::error_code ec;
    json::value answer = json::parse(reply->body, ec);
    if (ec || !answer.is_object() || answer.at("status") != "success") return std::nullopt;
    std::vector<series> found;
    for (const json::value& item : answer.at("data").at("result").as_array()) {
        series s;
        for (const auto& [name, value] : item.at("metric").as_object())
            s.labels[std::string(name == "__name__" ? "name" : name)] =
                std::string(value.as_string());
        s.value = std::stod(std::string(item.at("value").as_array().at(1).as_string()));
        found.push_back(std::move(s));
    }
    return found;
}

// The value of each series by one of its labels.
std::map<std::string, double> byLabel(const std::vector<series>& result, const std::string& label) {
    std::map<std::string, double> values;
    for (const auto& s : result) {
        auto it = s.labels.find(label);
        values[it == s.labels.end() ? "" : it->second] = s.value;
    }
    return values;
}

// What a program run to its end wrote on standard error, and how it ended.
struct runOutcome {
    std::optional<int> status;
    std::string errors;
};

runOutcome runToEnd(const std::string& program, const std::vector<std::string>& args) {
    tempDir dir;
    serviceProcess run(program, {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}}, dir.path(), {}, args);
    runOutcome outcome;
    outcome.status = run.waitExit(60s);
    outcome.errors = run.stderrText();
    return outcome;
}

// The dashboard's queries with its variables replaced as Grafana would for the job of this
// test's Prometheus and every instance of it ("All").
std::string forThisServer(std::string promql) {
    const std::pair<std::string, std::string> variables[] = {
        // Grafana's rate interval is at least four scrape intervals; a minute holds every
        // scrape of this test, so rate() sees the counts move from their first sample on.
        {"$__rate_interval", "1m"},
        {"$job", "qstats"},
        {"$instance", ".+"},
    };
    for (const auto& [name, value] : variables)
        for (std::size_t at; (at = promql.find(name)) != std::string::npos;)
            promql.replace(at, name.size(), value);
    return promql;
}

struct dashboardQuery {
    std::string panel;  // the panel's title, or "variable NAME"
    std::string promql;
    std::string label;  // for a variable, the label whose values it offers
};

// Every query of the dashboard: the targets of its panels and, for each variable filled by
// label_values(SELECTOR, LABEL), the selector. Throws when the file is not what it should be.
std::vector<dashboardQuery> dashboardQueries() {
    std::ifstream in(QSTATS_DASHBOARD);
    std::stringstream text;
    text << in.rdbuf();
    json::value dashboard = json::parse(text.str());
    std::vector<dashboardQuery> found;
    for (const json::value& panel : dashboard.at("panels").as_array())
        for (const json::value& target : panel.at("targets").as_array())
            found.push_back({std::string(panel.at("title").as_string()),
                             std::string(target.at("expr").as_string()), ""});
    for (const json::value& variable : dashboard.at("templating").at("list").as_array()) {
        if (variable.at("type") != "query") continue;
        std::string q(variable.at("query").as_string());
        const std::string open = "label_values(";
        std::size_t comma = q.rfind(',');
        if (!q.starts_with(open) || comma == std::string::npos) {
            ADD_FAILURE() << "a variable query this test cannot read: " << q;
            continue;
        }
        std::string label = q.substr(comma + 1, q.size() - comma - 2);
        label.erase(0, label.find_first_not_of(' '));
        found.push_back({"variable " + std::string(variable.at("name").as_string()),
                         q.substr(open.size(), comma - open.size()), label});
    }
    return found;
}

const std::string kExchangeCountPanel = "Upstream exchanges in the last minute";

std::string dashboardExpression(const std::string& panel) {
    for (const auto& q : dashboardQueries())
        if (q.panel == panel) return q.promql;
    ADD_FAILURE() << "no panel " << panel << " in " << QSTATS_DASHBOARD;
    return "";
}

TEST(dashboardQueries, everyOneParses) {
    auto promtool = findExecutable("promtool");
    ASSERT_TRUE(promtool) << "no promtool on PATH: bash scripts/deps.sh tests installs it";
    auto queries = dashboardQueries();
    ASSERT_GE(queries.size(), 10u);
    // Each one a recording rule, which promtool's rule checker parses.
    std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
    for (std::size_t i = 0; i < queries.size(); ++i) {
        std::string promql = forThisServer(queries[i].promql);
        EXPECT_EQ(promql.find('$'), std::string::npos)
            << queries[i].panel << ": a variable this test does not replace: " << promql;
        // A JSON string is a YAML double-quoted scalar.
        rules += "      # " + queries[i].panel + "\n      - record: dashboard_query_" +
                 std::to_string(i) + "\n        expr: " + json::serialize(json::value(promql)) +
                 "\n";
    }
    tempDir dir;
    auto file = dir.write("dashboard-rules.yml", rules);
    auto checked = runToEnd(*promtool, {"check", "rules", file.string()});
    EXPECT_EQ(checked.status, 0) << checked.errors << "\n" << rules;
}

// A counter's samples, one per scrape interval from time 0, in promtool's notation ("_" for
// no sample).
struct knownSeries {
    std::string labels;
    std::vector<std::optional<long>> values;
};

// The count of one exchange every 10 s from `start` (seconds), in samples 15 s apart up to
// `end`; nothing before `from`.
std::vector<std::optional<long>> everyTenSeconds(int start, int from = 0, int end = 300) {
    std::vector<std::optional<long>> values;
    for (int t = 0; t <= end; t += 15)
        values.push_back(t < from ? std::nullopt : std::optional<long>((t - start) / 10));
    return values;
}

TEST(dashboardQueries, theExchangeCountCountsTheExchangesOfTheLastMinute) {
    auto promtool = findExecutable("promtool");
    ASSERT_TRUE(promtool) << "no promtool on PATH: bash scripts/deps.sh tests installs it";
    const std::string count = forThisServer(dashboardExpression(kExchangeCountPanel));
    ASSERT_FALSE(count.empty());
    const std::string ok = R"(quorbex_stats_upstream_exchanges_total{job="qstats",outcome="ok",)";
    const std::string failed =
        R"(quorbex_stats_upstream_exchanges_total{job="qstats",outcome="bad_status",)";

    // A restart at 275 s: the counter starts again from 0, one exchange 10 s later and so on.
    std::vector<std::optional<long>> restarted = everyTenSeconds(0, 0, 270);
    restarted.push_back(1);  // 285 s
    restarted.push_back(2);  // 300 s
    // Two failures at 270 s, beside the successes.
    std::vector<std::optional<long>> twoFailures;
    for (int t = 0; t <= 300; t += 15) twoFailures.push_back(t < 270 ? 0 : 2);
    struct Case {
        std::string name;
        std::vector<knownSeries> input;
        double expected;  // the samples 15 s apart, the last at 300 s
    };
    const Case cases[] = {
        // sum(increase(...[1m])) reads 6 at 5m and 6.67 at 5m10s: it extrapolates what
        // the samples inside the minute show to the minute's ends.
        {"one replica, one exchange every 10 s",
         {{ok + R"(instance="a"})", everyTenSeconds(0)}},
         6},
        {"two replicas",
         {{ok + R"(instance="a"})", everyTenSeconds(0)},
          {ok + R"(instance="b"})", everyTenSeconds(5)}},
         12},
        {"outcomes together",
         {{ok + R"(instance="a"})", everyTenSeconds(0)},
          {failed + R"(instance="a"})", twoFailures}},
         8},
        {"a replica restarted 25 s before: counted from its restart",
         {{ok + R"(instance="a"})", restarted}},
         2},
        {"a replica that started 30 s before: all of its count",
         {{ok + R"(instance="a"})", everyTenSeconds(270, 270)}},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string test =
            "rule_files: []\n"
            "tests:\n"
            "  - interval: 15s\n"
            "    input_series:\n";
        for (const auto& s : c.input) {
            std::string values;
            for (const auto& v : s.values) values += (v ? std::to_string(*v) : "_") + " ";
            test += "      - series: " + json::serialize(json::value(s.labels)) +
                    "\n        values: \"" + values + "\"\n";
        }
        // At a scrape and between two: the count is the same.
        test += "    promql_expr_test:\n";
        for (const char* at : {"5m", "5m10s"})
            test += "      - expr: " + json::serialize(json::value(count)) +
                    "\n        eval_time: " + at +
                    "\n        exp_samples:\n          - labels: \"{}\"\n            value: " +
                    std::to_string(c.expected) + "\n";
        tempDir dir;
        auto file = dir.write("count-test.yml", test);
        auto run = runToEnd(*promtool, {"test", "rules", file.string()});
        EXPECT_EQ(run.status, 0) << run.errors << "\n" << test;
    }
}

// The port a process listens on, read from /proc once it does; 0 when it does not within
// `limit`.
int listeningPort(serviceProcess& process, std::chrono::milliseconds limit) {
    std::set<int> ours = listeningPorts(::getpid()).value_or(std::set<int>{});
    for (auto deadline = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        if (process.waitExit(0ms)) return 0;
        for (int port : listeningPorts(process.pid()).value_or(std::set<int>{}))
            if (!ours.contains(port)) return port;
    }
    return 0;
}

// Waits, within a bound, until `promql` has one series whose value is at least `least`.
bool waitForValue(int port, const std::string& promql, double least) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
        auto result = query(port, promql);
        if (result && result->size() == 1 && result->front().value >= least) return true;
    }
    return false;
}

TEST(prometheusServer, scrapesTheServiceAndAnswersTheDashboardsQueries) {
    auto prometheus = findExecutable("prometheus");
    ASSERT_TRUE(prometheus) << "no prometheus on PATH: bash scripts/deps.sh tests installs it";

    testUpstream upstream;
    // The metrics address cannot name port 0 (the service refuses it): the kernel picks one,
    // held for the service (Prometheus is told it in advance).
    reservedPort metrics;
    const int metricsPort = metrics.port();
    auto service = std::make_unique<statsService>(
        QSTATS_BINARY, upstream.url(), childLimits{},
        std::map<std::string, std::string>{
            {"QUORBEX_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}});

    // Its own port (the kernel picks it; read from /proc), data directory and configuration:
    // nothing of a system-wide server.
    tempDir dir;
    auto config = dir.write("prometheus.yml",
                            "global:\n"
                            "  scrape_interval: 1s\n"
                            "  evaluation_interval: 1s\n"
                            "scrape_configs:\n"
                            "  - job_name: qstats\n"
                            "    static_configs:\n"
                            "      - targets: ['127.0.0.1:" +
                                std::to_string(metricsPort) + "']\n");
    serviceProcess server(*prometheus, {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}}, dir.path(), {},
                          {"--config.file=" + config.string(),
                           "--storage.tsdb.path=" + (dir.path() / "data").string(),
                           "--web.listen-address=127.0.0.1:0", "--log.level=warn"});
    int serverPort = listeningPort(server, 30s);
    ASSERT_NE(serverPort, 0) << server.stderrText();

    // A first scrape before the traffic, so that the counters' rates see it; bounded, since
    // the first scrape comes at a moment of Prometheus's choosing within the interval.
    ASSERT_TRUE(waitForValue(serverPort, R"(count_over_time(up{job="qstats"}[1m]))", 1))
        << server.stderrText();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(exchange(service->port(), "GET /health HTTP/1.1\r\nHost: a\r\n\r\n")->status,
                  200);
    ASSERT_EQ(exchange(service->port(), "GET /api/stats HTTP/1.1\r\nHost: a\r\n\r\n")->status, 200);
    // Two scrapes of the counts: a route's series begins with its first request, and rate()
    // needs two samples.
    ASSERT_TRUE(waitForValue(
        serverPort,
        R"(count_over_time(quorbex_stats_http_requests_total{job="qstats",route="/api/stats"}[1m]))",
        2))
        << server.stderrText();

    auto up = query(serverPort, R"(up{job="qstats"})");
    ASSERT_TRUE(up);
    ASSERT_EQ(up->size(), 1u);
    EXPECT_EQ(up->front().value, 1);
    EXPECT_EQ(up->front().labels["instance"], "127.0.0.1:" + std::to_string(metricsPort));

    auto requests = query(serverPort, R"(quorbex_stats_http_requests_total{job="qstats"})");
    ASSERT_TRUE(requests);
    EXPECT_EQ(byLabel(*requests, "route"),
              (std::map<std::string, double>{{"/api/stats", 1}, {"/health", 3}}));
    for (const auto& s : *requests) EXPECT_EQ(s.labels.at("code"), "200");

    auto exchanges = query(serverPort, R"(quorbex_stats_upstream_exchanges_total{job="qstats"})");
    ASSERT_TRUE(exchanges);
    EXPECT_EQ(
        byLabel(*exchanges, "outcome"),
        (std::map<std::string, double>{
            {"ok", 1}, {"bad_status", 0}, {"transport", 0}, {"body", 0}, {"reported_failure", 0}}));

    // Every query of the dashboard answers with figures: at least one series, none of them
    // NaN (a quantile or a ratio over no data), and the exchange count the one exchange made.
    for (const auto& q : dashboardQueries()) {
        SCOPED_TRACE(q.panel + ": " + q.promql);
        auto result = query(serverPort, forThisServer(q.promql));
        ASSERT_TRUE(result) << "the query failed";
        EXPECT_FALSE(result->empty()) << "no series";
        for (const auto& s : *result) {
            EXPECT_FALSE(std::isnan(s.value));
            if (!q.label.empty()) {
                EXPECT_TRUE(s.labels.contains(q.label)) << q.label;
            }
        }
        if (q.panel == kExchangeCountPanel && result->size() == 1) {
            EXPECT_EQ(result->front().value, 1);
        }
    }
    EXPECT_TRUE(service->running());
    EXPECT_THAT(service->log(), ::testing::Not(::testing::HasSubstr("Sanitizer")));
}

}  // namespace
}  // namespace qstats::testing
