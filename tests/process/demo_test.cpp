// The demo script (scripts/demo.sh) over the built programs: its check of the two ports
// before anything starts, and a demo that serves both and stops with everything it started.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "support/raw_http.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A socket that listens on `address` (IPv4) at a port the kernel picks, until destroyed.
class heldPort {
public:
    explicit heldPort(const char* address) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        socklen_t length = sizeof addr;
        if (fd_ < 0 || ::inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            throw std::runtime_error("cannot listen on " + std::string(address));
        port_ = ntohs(addr.sin_port);
    }
    ~heldPort() { ::close(fd_); }
    heldPort(const heldPort&) = delete;
    heldPort& operator=(const heldPort&) = delete;

    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// The demo in a session of its own, its standard output written with its standard error; the
// whole process group is killed when the object goes, so that a failed test leaves none of
// the three servers behind.
class demoRun {
public:
    explicit demoRun(const std::map<std::string, std::string>& settings) {
        std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                                  {"BUILD_DIR", QSTATS_BUILD_DIR}};
        env.insert(settings.begin(), settings.end());
        process = std::make_unique<serviceProcess>(
            "/usr/bin/setsid", env, dir.path(), childLimits{},
            std::vector<std::string>{"/bin/bash", "-c", "exec bash \"$0\" >&2",
                                     QSTATS_DEMO_SCRIPT});
    }
    ~demoRun() { ::kill(-process->pid(), SIGKILL); }

    tempDir dir;
    std::unique_ptr<serviceProcess> process;
};

TEST(demo, portsThatCannotBeHadAreSaidInOneLineEachBeforeAnythingStarts) {
    heldPort loopback("127.0.0.1"), anyAddress("0.0.0.0");
    const std::string a = std::to_string(loopback.port()), b = std::to_string(anyAddress.port());
    const std::string free = std::to_string(freePort());
    auto moveLine = [](const std::string& port, const char* what, const char* setting) {
        return "demo: port " + port + " (" + what + ") is taken; set " + setting +
               " to a free one, for example " + setting + "=" +
               std::to_string(std::stoi(port) + 10) + " make demo";
    };
    struct testCase {
        const char* name;
        std::map<std::string, std::string> settings;
        std::vector<std::string> lines;
    };
    const testCase cases[] = {
        {"the service's port, held on the loopback",
         {{"PORT", a}, {"WIDGET_PORT", free}},
         {moveLine(a, "the service's port", "PORT")}},
        {"the page's port, held on every address",
         {{"PORT", free}, {"WIDGET_PORT", b}},
         {moveLine(b, "the widget page's port", "WIDGET_PORT")}},
        {"both",
         {{"PORT", b}, {"WIDGET_PORT", a}},
         {moveLine(b, "the service's port", "PORT"),
          moveLine(a, "the widget page's port", "WIDGET_PORT")}},
        {"one port for both",
         {{"PORT", free}, {"WIDGET_PORT", free}},
         {"demo: PORT and WIDGET_PORT are both " + free +
          "; the service and the widget's page need one each"}},
        {"no port number",
         {{"PORT", "http-alt"}},
         {"demo: PORT=http-alt is no port number (1 to 65535)"}},
        {"out of range",
         {{"WIDGET_PORT", "65536"}},
         {"demo: WIDGET_PORT=65536 is no port number (1 to 65535)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        demoRun run(c.settings);
        // At once: no server is started and waited for.
        EXPECT_EQ(run.process->waitExit(5s), 1);
        std::string text = run.process->stderrText();
        std::vector<std::string> lines;
        for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
            end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(start, end - start));
        }
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(demo, servesTheStatsAndTheWidgetPageThenStopsEverythingItStarted) {
    const int port = freePort();
    int widgetPort = freePort();
    while (widgetPort == port) widgetPort = freePort();
    demoRun run({{"PORT", std::to_string(port)}, {"WIDGET_PORT", std::to_string(widgetPort)}});
    ASSERT_TRUE(run.process->waitForOutput(30s, [](const std::string& text) {
        return text.find("Ctrl-C stops the demo.") != std::string::npos;
    })) << run.process->stderrText();
    const std::string text = run.process->stderrText();
    std::smatch upstream;
    ASSERT_TRUE(std::regex_search(text, upstream,
                                  std::regex(R"(sample upstream at https://127\.0\.0\.1:(\d+))")))
        << text;
    const int upstreamPort = std::stoi(upstream[1]);
    EXPECT_THAT(text, HasSubstr("curl -i http://localhost:" + std::to_string(port) + "/api/stats"));
    EXPECT_THAT(text, HasSubstr("http://127.0.0.1:" + std::to_string(widgetPort) + "/"));

    // Listening by the time the banner is out.
    auto stats = exchange(port, "GET /api/stats HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->status, 200);
    EXPECT_THAT(stats->body, ::testing::StartsWith("{\"success\":true,"));
    auto page = exchange(widgetPort, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_THAT(page->body, HasSubstr("http://localhost:" + std::to_string(port) + "/api/stats"));
    EXPECT_THAT(text, Not(HasSubstr("Address already in use")));

    // As a kill of the script alone, not of its group: the script stops the three servers.
    run.process->signal(SIGTERM);
    EXPECT_EQ(run.process->waitExit(10s), 143);
    for (int stopped : {port, widgetPort, upstreamPort}) {
        SCOPED_TRACE(stopped);
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = !canConnect(stopped);
            if (!gone) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(gone);
    }
}

}  // namespace
}  // namespace qstats::testing
