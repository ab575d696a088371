// The service binary started against a test upstream, on a port of its own.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace qstats::testing {

// The API key every statsService gets; tests check that it never shows in the log.
inline constexpr const char* kServiceKey = "process-test-key";

// Starts `binary` (the service) with a fresh cache, pointed at `upstreamUrl` and trusting the test
// CA, with `moreEnv` added to its environment, on a port that the kernel picks (PORT=0; port()
// tells it), and waits up to 10 s until it listens; throws
// std::runtime_error, with what it logged, if it does not. The process is killed when the object
// goes. Test thread only.
class statsService {
public:
    statsService(const std::string& binary, const std::string& upstreamUrl, childLimits limits = {},
                 const std::map<std::string, std::string>& moreEnv = {});

    int port() const { return port_; }
    pid_t pid() const { return process_->pid(); }
    serviceProcess& process() { return *process_; }
    bool running() { return !process_->waitExit(std::chrono::milliseconds(0)); }
    std::string log() const { return process_->stderrText(); }

private:
    tempDir dir_;
    int port_ = 0;
    std::unique_ptr<serviceProcess> process_;
};

// The value of the sample `series` (a metric name, or a name with its labels as written) in
// the metrics that a service serves on 127.0.0.1:metricsPort; -1 when the scrape fails or
// holds no such sample. Any thread.
double scrapeSample(int metricsPort, const std::string& series);

}  // namespace qstats::testing
