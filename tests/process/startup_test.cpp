// Start-up of the real binary: settings, its log lines and how it ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>

#include "support/raw_http.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;

// Given to the service wherever a test needs a valid key. The text is distinctive, so a substring
// search of stderr finds it wherever the service might print it.
constexpr const char* kKey = "secret-key-never-logged";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Address and thread sanitizers reserve huge ranges of shadow memory, so the data limit in the
// test of multiplying references is applied only when this is false.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The test CA's bundle stands for the machine's trusted roots, so that the log lines checked
// here do not depend on whether this machine has ca-certificates.
std::map<std::string, std::string> baseEnv() {
    // Neither the key nor PORT is set here, so each test decides whether they come from the
    // environment, from a .env file or not at all. The upstream is a loopback port, which keeps
    // these runs off the network.
    return {{"TZ", "UTC"},
            {"PATH", "/usr/bin:/bin"},
            {"QUORBEX_API_URL", "https://127.0.0.1:1"},
            {"SSL_CERT_FILE", testUpstream::caFile().string()}};
}

// Runs the service in a temporary working directory of its own. The service looks for .env in its
// working directory, so a file lying where the tests are started cannot change the result.
struct startupRun {
    tempDir dir;
    // Declared after the directory and therefore destroyed before it: the process object is gone
    // by the time its working directory is.
    std::unique_ptr<serviceProcess> process;

    explicit startupRun(std::map<std::string, std::string> env) {
        process = std::make_unique<serviceProcess>(QSTATS_BINARY, env, dir.path());
    }
};

TEST(startup, missingKeyEndsWithOneLineAndStatus1) {
    // The first pass leaves the variable unset, the second sets it to an empty string; both must
    // end the same way.
    for (bool setEmpty : {false, true}) {
        auto env = baseEnv();
        if (setEmpty) env["QUORBEX_API_KEY"] = "";
        env["PORT"] = std::to_string(freePort());
        startupRun run(env);
        EXPECT_EQ(run.process->waitExit(10s), 1);
        EXPECT_THAT(logMessages(run.process->stderrText()),
                    ::testing::ElementsAre("QUORBEX_API_KEY is required"));
        EXPECT_FALSE(canConnect(std::stoi(env["PORT"])));
    }
}

// Only an empty key counts as missing. Three spaces are a value and are not trimmed away, so
// start-up goes on to listening.
TEST(startup, blankKeyIsAcceptedAndServes) {
    auto env = baseEnv();
    env["QUORBEX_API_KEY"] = "   ";
    int port = freePort();
    env["PORT"] = std::to_string(port);
    startupRun run(env);
    ASSERT_TRUE(run.process->waitListening(port, 10s)) << run.process->stderrText();
    auto reply = exchange(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // Read after the health request, so the exact match also shows that serving it added no log
    // line.
    EXPECT_THAT(logMessages(run.process->stderrText()),
                ::testing::ElementsAre("api listening on :" + std::to_string(port)));
}

// The listening line is written before the port is bound, so a bad port yields two lines: the
// announcement, then the error. PORT is carried as text, which is why even a word gets as far as
// the first line.
TEST(startup, portSettingThatCannotBeBoundIsFatalAfterTheListeningLine) {
    tempDir busyDir;
    int busyPort = freePort();
    auto busyEnv = baseEnv();
    busyEnv["QUORBEX_API_KEY"] = kKey;
    busyEnv["PORT"] = std::to_string(busyPort);
    serviceProcess busy(QSTATS_BINARY, busyEnv, busyDir.path());
    // The first service must hold the port before the cases run; otherwise the last case could
    // bind it and keep running instead of failing.
    ASSERT_TRUE(busy.waitListening(busyPort, 10s));

    struct testCase {
        std::string port;
        std::string errorHas;
    };
    const testCase cases[] = {
        {"no-such-service-word", "no-such-service-word"},
        {"70000", "70000"},
        {"127.0.0.1:9000", ":127.0.0.1:9000"},
        {std::to_string(busyPort), "in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        auto env = baseEnv();
        env["QUORBEX_API_KEY"] = kKey;
        env["PORT"] = c.port;
        startupRun run(env);
        EXPECT_EQ(run.process->waitExit(10s), 1);
        std::string text = run.process->stderrText();
        auto messages = logMessages(text);
        // Stops the test here if a line is missing, since both entries are indexed below.
        ASSERT_EQ(messages.size(), 2u) << text;
        EXPECT_EQ(messages[0], "api listening on :" + c.port);
        EXPECT_THAT(messages[1], ::testing::StartsWith("server error: "));
        EXPECT_THAT(messages[1], ::testing::HasSubstr(c.errorHas));
        // Searches the raw output rather than the parsed messages, so text that the parsing leaves
        // out is covered too.
        EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(kKey)));
    }
}

TEST(startup, portZeroAndServiceNamesAreEchoedAsGiven) {
    // Port 0 lets the system pick a free port, yet the line must show the 0 that was set and not
    // the port picked.
    std::vector<std::string> ports = {"0"};
    // Service names are resolved from the machine's own database, so this case runs only where the
    // name is known.
    if (::getservbyname("http-alt", "tcp")) ports.push_back("http-alt");
    for (const auto& port : ports) {
        SCOPED_TRACE(port);
        auto env = baseEnv();
        env["QUORBEX_API_KEY"] = kKey;
        env["PORT"] = port;
        startupRun run(env);
        // http-alt is 8080, which may be taken on this machine: the line comes first either way.
        run.process->waitForOutput(10s);
        auto messages = logMessages(run.process->stderrText());
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0], "api listening on :" + port);
    }
}

TEST(startup, defaultPortIs8080) {
    auto env = baseEnv();
    env["QUORBEX_API_KEY"] = kKey;
    startupRun run(env);
    // Waits for output and not for a listening port, because 8080 may be taken on this machine;
    // the line is written before the bind either way.
    run.process->waitForOutput(10s);
    auto messages = logMessages(run.process->stderrText());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "api listening on :8080");
}

TEST(startup, badUpstreamUrlIsFatalAndNamesTheVariable) {
    // A scheme other than https, text that is no URL, and an https URL without a host. Each must
    // stop start-up before the listening line, hence the single message.
    for (std::string url : {"http://api.example", "not a url", "https://"}) {
        SCOPED_TRACE(url);
        auto env = baseEnv();
        env["QUORBEX_API_KEY"] = kKey;
        env["QUORBEX_API_URL"] = url;
        env["PORT"] = std::to_string(freePort());
        startupRun run(env);
        EXPECT_EQ(run.process->waitExit(10s), 1);
        auto messages = logMessages(run.process->stderrText());
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_THAT(messages[0], ::testing::StartsWith("QUORBEX_API_URL: "));
        EXPECT_THAT(messages[0], ::testing::Not(::testing::HasSubstr(kKey)));
    }
}

TEST(startup, noTrustedRootsIsSaidBeforeTheListeningLineAndAfterTheKeyCheck) {
    tempDir certs;
    // This file is never created, so the bundle lookup fails as well as the directory lookup.
    const std::string file = (certs.path() / "missing.pem").string();
    const std::string dir = certs.path().string();  // holds no hashed certificate
    auto env = baseEnv();
    env["SSL_CERT_FILE"] = file;
    env["SSL_CERT_DIR"] = dir;
    int port = freePort();
    env["PORT"] = std::to_string(port);
    {
        // With a key, missing roots are only reported: the service still starts listening.
        env["QUORBEX_API_KEY"] = kKey;
        startupRun run(env);
        ASSERT_TRUE(run.process->waitListening(port, 10s)) << run.process->stderrText();
        EXPECT_THAT(logMessages(run.process->stderrText()),
                    ::testing::ElementsAre(
                        "no trusted roots for the upstream's TLS: no certificate bundle at \"" +
                            file + "\" (SSL_CERT_FILE) and no hashed certificates in \"" + dir +
                            "\" (SSL_CERT_DIR); install ca-certificates, or set SSL_CERT_FILE or "
                            "SSL_CERT_DIR",
                        "api listening on :" + std::to_string(port)));
    }
    {
        // The roots are still missing here, so the key message standing alone shows that the key
        // is checked first and ends the run.
        env.erase("QUORBEX_API_KEY");
        startupRun run(env);
        EXPECT_EQ(run.process->waitExit(10s), 1);
        EXPECT_THAT(logMessages(run.process->stderrText()),
                    ::testing::ElementsAre("QUORBEX_API_KEY is required"));
    }
}

TEST(startup, settingsMayComeFromTheEnvFileButTheEnvironmentWins) {
    {
        int port = freePort();
        tempDir dir;
        // Covers a comment line, an export prefix, a quoted value and a trailing comment. The
        // environment holds neither setting, so listening on this port proves that both were read
        // from the file.
        dir.write(".env", "# settings\nexport QUORBEX_API_KEY='from-file'\nPORT=" +
                              std::to_string(port) + "  # the port\n");
        serviceProcess process(QSTATS_BINARY, baseEnv(), dir.path());
        ASSERT_TRUE(process.waitListening(port, 10s)) << process.stderrText();
        EXPECT_THAT(logMessages(process.stderrText()),
                    ::testing::ElementsAre("api listening on :" + std::to_string(port)));
        EXPECT_THAT(process.stderrText(), ::testing::Not(::testing::HasSubstr("from-file")));
    }
    {
        // PORT is held (empty) by the environment, so the file's PORT is not used.
        tempDir dir;
        // Were the file's PORT used, the line would end in ":1". The empty value in the
        // environment blocks it and then falls back to the default, 8080.
        dir.write(".env", "QUORBEX_API_KEY=from-file\nPORT=1\n");
        auto env = baseEnv();
        env["PORT"] = "";
        serviceProcess process(QSTATS_BINARY, env, dir.path());
        process.waitForOutput(10s);
        auto messages = logMessages(process.stderrText());
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0], "api listening on :8080");
    }
    {
        // A malformed file is ignored whole, silently: the key it holds is not taken.
        tempDir dir;
        // The hyphen in the second name makes the file malformed. The key stands on a good line
        // before it, so a reader that kept what it had parsed so far would start up here.
        dir.write(".env", "QUORBEX_API_KEY=from-file\nMY-KEY=1\n");
        serviceProcess process(QSTATS_BINARY, baseEnv(), dir.path());
        EXPECT_EQ(process.waitExit(10s), 1);
        EXPECT_THAT(logMessages(process.stderrText()),
                    ::testing::ElementsAre("QUORBEX_API_KEY is required"));
    }
}

// 432 bytes: a key, then 8 bytes multiplied by four on each of 32 lines (2^67 bytes).
std::string multiplyingEnvFile() {
    // Holds 33 names, A to Z and then AA to AG: the first carries the 8 bytes, the other 32 do the
    // multiplying.
    std::vector<std::string> names;
    for (char c = 'A'; c <= 'Z'; ++c) names.push_back(std::string(1, c));
    for (char c = 'A'; c <= 'G'; ++c) names.push_back("A" + std::string(1, c));
    std::string text = "QUORBEX_API_KEY=key-from-the-env-file\nA=xxxxxxxx\n";
    for (std::size_t i = 1; i < names.size(); ++i) {
        const std::string ref = "$" + names[i - 1];
        // Each line repeats the name before it four times: B is $A$A$A$A, 32 bytes once expanded,
        // C is 128, and so on.
        text += names[i] + "=" + ref + ref + ref + ref + "\n";
    }
    return text;
}

TEST(startup, envFileWhoseReferencesMultiplyIsIgnoredWhole) {
    // Without a key in the environment the ignored file leaves none, so the run ends; with one,
    // the same file must not hinder serving.
    for (bool keyInEnvironment : {false, true}) {
        SCOPED_TRACE(keyInEnvironment ? "key in the environment" : "no key but the file's");
        tempDir dir;
        dir.write(".env", multiplyingEnvFile());
        auto env = baseEnv();
        if (keyInEnvironment) env["QUORBEX_API_KEY"] = kKey;
        const int port = freePort();
        env["PORT"] = std::to_string(port);
        childLimits limits;
        // Should the expansion ever run away again, it fails at this bound instead of taking
        // the machine's memory first. The service itself needs a small part of it.
        if (!kSanitized) limits.dataBytes = rlim_t{512} << 20;
        serviceProcess process(QSTATS_BINARY, env, dir.path(), limits);
        if (keyInEnvironment) {
            // On failure the zero wait only polls: it adds the exit status to the message, or 0
            // when there is none to report.
            ASSERT_TRUE(process.waitListening(port, 10s))
                << "exit status " << process.waitExit(0ms).value_or(0) << "\n"
                << process.stderrText();
            auto reply = exchange(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200);
            EXPECT_THAT(logMessages(process.stderrText()),
                        ::testing::ElementsAre("api listening on :" + std::to_string(port)));
        } else {
            EXPECT_EQ(process.waitExit(10s), 1);
            EXPECT_THAT(logMessages(process.stderrText()),
                        ::testing::ElementsAre("QUORBEX_API_KEY is required"));
        }
    }
}

TEST(startup, terminationSignalEndsAtOnceWithoutALine) {
    for (int sig : {SIGTERM, SIGINT}) {
        auto env = baseEnv();
        env["QUORBEX_API_KEY"] = kKey;
        int port = freePort();
        env["PORT"] = std::to_string(port);
        startupRun run(env);
        ASSERT_TRUE(run.process->waitListening(port, 10s));
        run.process->signal(sig);
        // Death by a signal is reported as the negated signal number, -15 for SIGTERM. A process
        // that caught the signal and exited with status 0 would fail here.
        EXPECT_EQ(run.process->waitExit(10s), -sig);
        // The one line is the listening line from start-up, so the signal added nothing.
        EXPECT_EQ(logMessages(run.process->stderrText()).size(), 1u);
    }
}

}  // namespace
}  // namespace qstats::testing
