// A real Prometheus server scrapes the service's metrics and answers queries about them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdlib>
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

TEST(prometheusServer, scrapesTheServiceAndAnswersQueriesAboutIt) {
    auto prometheus = findExecutable("prometheus");
    ASSERT_TRUE(prometheus) << "no prometheus on PATH: bash scripts/deps.sh tests installs it";

    testUpstream upstream;
    int metricsPort = freePort();
    statsService service(QSTATS_BINARY, upstream.url(), {},
                         {{"QUORBEX_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}});
    // What the scrapes will show: three /health requests and one /api/stats.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(exchange(service.port(), "GET /health HTTP/1.1\r\nHost: a\r\n\r\n")->status, 200);
    ASSERT_EQ(exchange(service.port(), "GET /api/stats HTTP/1.1\r\nHost: a\r\n\r\n")->status, 200);

    // Its own port, data directory and configuration: nothing of a system-wide server.
    tempDir dir;
    int serverPort = freePort();
    auto config = dir.write("prometheus.yml",
                            "global:\n"
                            "  scrape_interval: 1s\n"
                            "  evaluation_interval: 1s\n"
                            "scrape_configs:\n"
                            "  - job_name: qstats\n"
                            "    static_configs:\n"
                            "      - targets: ['127.0.0.1:" +
                                std::to_string(metricsPort) + "']\n");
    serviceProcess server(
        *prometheus, {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}}, dir.path(), {},
        {"--config.file=" + config.string(),
         "--storage.tsdb.path=" + (dir.path() / "data").string(),
         "--web.listen-address=127.0.0.1:" + std::to_string(serverPort), "--log.level=warn"});
    ASSERT_TRUE(server.waitListening(serverPort, 30s)) << server.stderrText();

    // A few scrapes, then the answers; bounded, since the first scrape comes at a moment of
    // Prometheus's choosing within the interval.
    std::optional<std::vector<series>> up, requests, scrapes;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
        scrapes = query(serverPort, R"(count_over_time(up{job="qstats"}[1m]))");
        if (scrapes && scrapes->size() == 1 && scrapes->front().value >= 3) break;
    }
    ASSERT_TRUE(scrapes && scrapes->size() == 1) << server.stderrText();
    EXPECT_GE(scrapes->front().value, 3);

    up = query(serverPort, R"(up{job="qstats"})");
    ASSERT_TRUE(up);
    ASSERT_EQ(up->size(), 1u);
    EXPECT_EQ(up->front().value, 1);
    EXPECT_EQ(up->front().labels["instance"], "127.0.0.1:" + std::to_string(metricsPort));

    requests = query(serverPort, R"(quorbex_stats_http_requests_total{job="qstats"})");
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
    EXPECT_TRUE(service.running());
    EXPECT_THAT(service.log(), ::testing::Not(::testing::HasSubstr("Sanitizer")));
}

}  // namespace
}  // namespace qstats::testing
