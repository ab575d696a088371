// Runs the service binary as a child process for the process-level tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qstats::testing {

// A child process with a chosen environment (nothing inherited) and working directory,
// its standard error captured to a file. Killed with SIGKILL when the object goes.
class ServiceProcess {
public:
    ServiceProcess(const std::string& binary, const std::map<std::string, std::string>& env,
                   const std::filesystem::path& workDir);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits up to `limit` for the process to end; its exit status, or -(signal number)
    // when a signal ended it, or nothing if it still runs.
    std::optional<int> waitExit(std::chrono::milliseconds limit);
    // Waits up to `limit` until something accepts TCP connections on 127.0.0.1:port.
    bool waitListening(int port, std::chrono::milliseconds limit);
    void signal(int sig);
    // What the process has written to standard error so far.
    std::string stderrText() const;

private:
    pid_t pid_ = -1;
    std::optional<int> exit_;
    std::filesystem::path stderrPath_;
};

// True while a TCP connection to 127.0.0.1:port succeeds.
bool canConnect(int port);

}  // namespace qstats::testing
