// A name server that never answers, for tests of what a lookup that hangs costs.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace qstats::testing {

// Takes UDP port 53 on a loopback address and never reads from it, and writes a resolv.conf
// that names it (one try of 5 s), so that a name looked up through it takes the resolver's
// whole timeout. Needs root, for the port and for the mount namespace that a child needs to
// use it (useResolvConf); `why()` says what was missing when `available()` is false.
class silentNameServer {
public:
    silentNameServer();
    ~silentNameServer();
    silentNameServer(const silentNameServer&) = delete;
    silentNameServer& operator=(const silentNameServer&) = delete;

    bool available() const { return fd_ >= 0; }
    const std::string& why() const { return why_; }
    const std::filesystem::path& resolvConf() const { return resolvConf_; }

private:
    tempDir dir_;
    int fd_ = -1;
    std::string why_;
    std::filesystem::path resolvConf_;
};

// For a child between fork and exec: gives it a mount namespace of its own in which
// /etc/resolv.conf is `path`. System calls only; false when one fails.
bool useResolvConf(const char* path) noexcept;

}  // namespace qstats::testing
