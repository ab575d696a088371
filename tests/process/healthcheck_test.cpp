// The container health probe against the real service and against peers that answer badly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/raw_http.hpp"
#include "support/service_process.hpp"
#include "support/stats_service.hpp"
#include "support/temp_dir.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Longer than the probe's own 3 s budget, so a probe that ignores its budget shows here.
constexpr auto kProbeLimit = 8s;

// A loopback peer that takes one connection, reads the request head and sends `reply`
// (nothing when absent), then closes; or, when `silent`, keeps the connection open
// without a word until it is destroyed. Every wait is bounded.
class cannedPeer {
public:
    cannedPeer(std::optional<std::string> reply, bool silent)
        : reply_(std::move(reply)), silent_(silent) {
        listenFd_ = listenLoopback(4, port_);
        thread_ = std::thread([this] { serveOne(); });
    }
    ~cannedPeer() {
        stop_ = true;
        thread_.join();
        ::close(listenFd_);
    }

    int port() const { return port_; }
    // What arrived before the peer answered; read it after the probe has ended.
    std::string request() const {
        std::lock_guard lock(requestMu_);
        return request_;
    }

private:
    // Counts only a positive poll result, so a timeout (0) and an error (-1) both read as not
    // ready. A hang-up counts as ready, and the recv that follows then reports the end.
    static bool readable(int fd, std::chrono::milliseconds limit) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }

    void serveOne() {
        if (!readable(listenFd_, 10s)) return;
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) return;
        char buffer[1024];
        // At most 100 waits of 100 ms. The head may come in pieces, so the search runs over all
        // that has arrived. request() releases the lock before the body takes it again, which a
        // std::mutex needs.
        for (int i = 0; i < 100 && request().find("\r\n\r\n") == std::string::npos; ++i) {
            if (!readable(fd, 100ms)) continue;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            std::lock_guard lock(requestMu_);
            request_.append(buffer, static_cast<std::size_t>(n));
        }
        // Without MSG_NOSIGNAL a probe that has already gone would raise SIGPIPE and end the whole
        // test program.
        if (reply_) (void)::send(fd, reply_->data(), reply_->size(), MSG_NOSIGNAL);
        // 200 naps of 50 ms make 10 s, more than kProbeLimit, so the silence outlasts the probe.
        // The flag is looked at on each round, so the destructor waits about one nap.
        for (int i = 0; silent_ && !stop_ && i < 200; ++i) std::this_thread::sleep_for(50ms);
        ::close(fd);
    }

    int listenFd_ = -1;
    int port_ = 0;
    std::optional<std::string> reply_;
    bool silent_;
    mutable std::mutex requestMu_;
    std::string request_;  // guarded by requestMu_
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct probeRun {
    std::optional<int> exitStatus;
    std::string stderrText;
    std::string stdoutText;
};

// Runs the probe with `args` in a fresh working directory, with `dotEnv` as its .env when
// given.
probeRun runProbe(std::map<std::string, std::string> env,
                  std::optional<std::string> dotEnv = std::nullopt,
                  const std::vector<std::string>& args = {}) {
    tempDir dir;
    if (dotEnv) dir.write(".env", *dotEnv);
    serviceProcess probe(QSTATS_HEALTHCHECK_BINARY, env, dir.path(), {}, args);
    probeRun run;
    run.exitStatus = probe.waitExit(kProbeLimit);
    run.stderrText = probe.stderrText();
    run.stdoutText = probe.stdoutText();
    return run;
}

// The probe finds the port where the service would: the environment first, then .env.
TEST(healthcheck, realServiceIsHealthyOnThePortItReads) {
    // Its upstream is unreachable, which /health never needs.
    statsService service(QSTATS_BINARY, "https://127.0.0.1:1");
    const int port = service.port();
    const std::string live = std::to_string(port);
    const std::string dead = std::to_string(freePort());
    struct testCase {
        const char* name;
        std::map<std::string, std::string> env;
        std::optional<std::string> dotEnv;
        int exitStatus;
    };
    const testCase cases[] = {
        {"environment", {{"PORT", live}}, std::nullopt, 0},
        {"leading zeros", {{"PORT", "000" + live}}, std::nullopt, 0},
        {".env", {}, "# the port\nPORT=" + live + "\n", 0},
        {"environment wins over .env", {{"PORT", dead}}, "PORT=" + live + "\n", 1},
        // The service answers a proxy's absolute-form request for /health too, so a probe
        // that went through the proxy would find it healthy.
        {"proxy settings are not used",
         {{"PORT", dead},
          {"http_proxy", "http://127.0.0.1:" + live},
          {"ALL_PROXY", "http://127.0.0.1:" + live}},
         std::nullopt,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probeRun run = runProbe(c.env, c.dotEnv);
        EXPECT_EQ(run.exitStatus, c.exitStatus) << run.stderrText;
        if (c.exitStatus == 0) {
            EXPECT_EQ(run.stderrText, "");
        }
    }
}

TEST(healthcheck, onlyAStatus200LineIsHealthy) {
    struct testCase {
        const char* name;
        std::optional<std::string> reply;
        bool silent;
        int exitStatus;
        const char* stderrHas;
    };
    const testCase cases[] = {
        {"200 over 1.0", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false, 0, ""},
        {"200 without reason", "HTTP/1.1 200\r\n\r\n", false, 0, ""},
        {"200 then close", "HTTP/1.1 200 OK\r\n", false, 0, ""},
        {"server error", "HTTP/1.1 503 Service Unavailable\r\n\r\n", false, 1,
         "answered: HTTP/1.1 503 Service Unavailable"},
        {"not found", "HTTP/1.1 404 Not Found\r\n\r\n", false, 1, "404"},
        // libcurl refuses the line itself, in words of its own.
        {"code that only starts with 200", "HTTP/1.1 2000 Odd\r\n\r\n", false, 1, "healthcheck: "},
        // A status code is three digits followed by a blank.
        {"code with a letter after it", "HTTP/1.1 200x OK\r\n\r\n", false, 1,
         "answered: HTTP/1.1 200x OK"},
        {"code run into its reason", "HTTP/1.1 200OK\r\n\r\n", false, 1,
         "answered: HTTP/1.1 200OK"},
        {"a version that is no HTTP/1.x", "HTTP/x.y 200 OK\r\n\r\n", false, 1,
         "answered: HTTP/x.y 200 OK"},
        {"a status line over libcurl's limit",
         "HTTP/1.1 200 " + std::string(150 << 10, 'a') + "\r\n\r\n", false, 1,
         "healthcheck: response header line too large (over 102400 bytes)\n"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n", false, 1, "answered: SSH-2.0"},
        {"line without an end", std::string(600, 'x'), false, 1, "longer than"},
        {"closes without a word", std::nullopt, false, 1, "closed before a status line"},
        {"accepts and stays silent", std::nullopt, true, 1, "no answer within"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cannedPeer peer(c.reply, c.silent);
        probeRun run = runProbe({{"PORT", std::to_string(peer.port())}});
        EXPECT_EQ(run.exitStatus, c.exitStatus) << run.stderrText;
        EXPECT_THAT(run.stderrText, HasSubstr(c.stderrHas));
        EXPECT_THAT(peer.request(), StartsWith("GET /health HTTP/1.0\r\n"));
    }
}

TEST(healthcheck, unusablePortIsUnhealthy) {
    struct testCase {
        std::string port;
        const char* stderrHas;
    };
    const testCase cases[] = {
        {std::to_string(freePort()), "Connection refused"},
        {"70000", "PORT: address :70000: invalid port"},
        {"99999999999999999999999", "PORT: address :99999999999999999999999: invalid port"},
        {"no-such-service-word", "PORT: lookup tcp/no-such-service-word: unknown port"},
        {"127.0.0.1:80", "PORT: address :127.0.0.1:80: too many colons in address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        probeRun run = runProbe({{"PORT", c.port}});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_THAT(run.stderrText, StartsWith("healthcheck: "));
        EXPECT_THAT(run.stderrText, HasSubstr(c.stderrHas));
    }
}

// A service told to listen on one address is asked there, as the probe reads the setting.
TEST(healthcheck, asksAtTheHostTheServiceIsToldToListenOn) {
    struct testCase {
        std::string serviceHost;
        std::optional<std::string> probeHost;  // none: unset
        int exitStatus;
        std::string stderrText;  // with {port} for the service's port
    };
    std::vector<testCase> cases = {
        {"127.0.0.2", "127.0.0.2", 0, ""},
        {"127.0.0.2", std::nullopt, 1,
         "healthcheck: 127.0.0.1: connect: Connection refused; [::1]: connect: Connection "
         "refused\n"},
        {"127.0.0.2", "127.0.0.3", 1, "healthcheck: 127.0.0.3: connect: Connection refused\n"},
        {"127.0.0.2", "127.0.0.2:{port}", 1,
         "healthcheck: QUORBEX_LISTEN_HOST: port in host (the port is a setting of its own): "
         "\"127.0.0.2:{port}\"\n"},
    };
    if (canBindIpv6Loopback()) {
        cases.push_back({"[::1]", "[::1]", 0, ""});
        // Unset, the probe still finds it at ::1 after 127.0.0.1.
        cases.push_back({"[::1]", std::nullopt, 0, ""});
    }
    std::map<std::string, std::unique_ptr<statsService>> services;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serviceHost + " asked at " + c.probeHost.value_or("(unset)"));
        auto& service = services[c.serviceHost];
        if (!service)
            service = std::make_unique<statsService>(
                QSTATS_BINARY, "https://127.0.0.1:1", childLimits{},
                std::map<std::string, std::string>{{"QUORBEX_LISTEN_HOST", c.serviceHost}});
        const std::string port = std::to_string(service->port());
        auto withPort = [&](std::string text) {
            for (std::size_t at; (at = text.find("{port}")) != std::string::npos;)
                text.replace(at, 6, port);
            return text;
        };
        std::map<std::string, std::string> env{{"PORT", port}};
        if (c.probeHost) env["QUORBEX_LISTEN_HOST"] = withPort(*c.probeHost);
        probeRun run = runProbe(env);
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_EQ(run.stderrText, withPort(c.stderrText));
    }
}

// --check-env: one line about .env, read as the service reads it, and never a value.
TEST(healthcheck, checkEnvSaysWhatTheServiceWouldTakeFromTheFile) {
    const std::string secret = "sk-live-0123456789";
    const std::string good = "# settings\nPORT=9090\nQUORBEX_API_KEY=" + secret + "\nX='a b'\n";
    struct testCase {
        const char* name;
        std::map<std::string, std::string> env;
        std::optional<std::string> dotEnv;
        int exitStatus;
        std::string stdoutText, stderrText;
    };
    const testCase cases[] = {
        {"good file",
         {},
         good,
         0,
         ".env defines 3 variables; the environment holds none of them\n",
         ""},
        {"variables the environment holds, even empty",
         {{"PORT", ""}, {"QUORBEX_API_KEY", "other"}},
         good,
         0,
         ".env defines 3 variables; the environment already holds \"PORT\", "
         "\"QUORBEX_API_KEY\", so the file's value is not used\n",
         ""},
        {"a value holding NUL",
         {},
         "A=1\nB=\"x\0y\"\n"s,
         0,
         ".env defines 2 variables; the environment holds none of them; not set, since the "
         "value holds a NUL byte: \"B\"\n",
         ""},
        {"only comments", {}, "# nothing yet\n\n", 0, ".env defines no variables\n", ""},
        {"malformed, after the key",
         {},
         good + "\nBAD-KEY=1\n",
         1,
         "",
         "healthcheck: .env line 6: byte 0x2d is not allowed in a key\n"},
        {"the key pasted on a line of its own",
         {},
         "QUORBEX_API_KEY=\n" + secret + "\n",
         1,
         "",
         "healthcheck: .env line 2: byte 0x2d is not allowed in a key\n"},
        {"a quote never closed",
         {},
         "QUORBEX_API_KEY=\"" + secret + "\nPORT=1\n",
         1,
         "",
         "healthcheck: .env line 1: quoted value is never closed\n"},
        {"no .env", {}, std::nullopt, 1, "", "healthcheck: open .env: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probeRun run = runProbe(c.env, c.dotEnv, {"--check-env"});
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_EQ(run.stdoutText, c.stdoutText);
        EXPECT_EQ(run.stderrText, c.stderrText);
        EXPECT_THAT(run.stdoutText + run.stderrText, Not(HasSubstr("0123456789")));
    }

    // A directory of that name cannot be read.
    tempDir dir;
    std::filesystem::create_directory(dir.path() / ".env");
    serviceProcess probe(QSTATS_HEALTHCHECK_BINARY, {}, dir.path(), {}, {"--check-env"});
    EXPECT_EQ(probe.waitExit(kProbeLimit), 1);
    EXPECT_EQ(probe.stderrText(), "healthcheck: read .env: Is a directory\n");
}

TEST(healthcheck, otherArgumentsAreRefused) {
    const std::vector<std::string> cases[] = {{"--help"}, {"--check-env", "--check-env"}, {""}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        probeRun run = runProbe({}, "PORT=1\n", args);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.stderrText, "healthcheck: usage: quorbex-stats-healthcheck [--check-env]\n");
        EXPECT_EQ(run.stdoutText, "");
    }
}

}  // namespace
}  // namespace qstats::testing
