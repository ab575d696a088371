// A Redis server of the test's own on loopback, for the tests of the shared snapshots.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace qstats::testing {

// The password every redisServer asks for unless told otherwise; tests check that it never
// shows in a log line, an error or a metric.
inline constexpr const char* kRedisPassword = "redis-test-secret-7f3a";

// redis-server on 127.0.0.1 with a password (requirepass), nothing saved to disk, on a port
// that was free a moment before. The constructor starts it and waits up to 10 s until it
// answers; it throws std::runtime_error, with what the server wrote, if it does not (and
// when redis-server is not installed: scripts/deps.sh tests installs it). Killed
// with SIGKILL when the object goes, and when the test process dies. Test thread only.
class redisServer {
public:
    explicit redisServer(std::string password = kRedisPassword);
    ~redisServer();
    redisServer(const redisServer&) = delete;
    redisServer& operator=(const redisServer&) = delete;

    int port() const { return port_; }
    // redis://:<password>@127.0.0.1:<port>, with this server's password unless another is
    // given (a wrong one, say).
    std::string url() const { return url(password_); }
    std::string url(const std::string& password) const;

    // Kills the server (its data goes with it), then starts it again, empty, on the same port.
    void stop();
    void start();
    // SIGSTOP, SIGCONT: while paused the kernel still accepts connections, but nothing answers.
    void pause();
    void resume();

    // One command as a client with the password, its reply as text: a string's or status's
    // text, an integer in decimal, "(nil)", "(error) <text>", an array as its elements' texts
    // joined by ','. Throws std::runtime_error when no reply comes within 2 s.
    std::string command(const std::vector<std::string>& args) const;

private:
    void launch();

    const std::string password_;
    tempDir dir_;
    int port_ = 0;
    std::unique_ptr<serviceProcess> process_;
};

}  // namespace qstats::testing
