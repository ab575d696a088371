// Small helpers shared by the tests: a temporary directory and a free loopback port.
#pragma once

#include <filesystem>
#include <string>

namespace qstats::testing {

// A fresh directory under the system's temporary folder, removed with its contents
// when the object goes.
class tempDir {
public:
    tempDir();
    ~tempDir();
    tempDir(const tempDir&) = delete;
    tempDir& operator=(const tempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `bytes` to the file `name` inside the directory and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& bytes) const;

private:
    std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel picked it).
int freePort();

// A TCP port on 127.0.0.1 that the kernel picked, held while this lives by a bound socket that
// does not listen: no other socket can bind it, nor take it as the local port of a connection,
// but a listener that sets SO_REUSEADDR (as the service's sockets do) can bind and listen on
// it. For a program that must be told its port in advance, without the race of freePort().
class reservedPort {
public:
    reservedPort();
    ~reservedPort();
    reservedPort(const reservedPort&) = delete;
    reservedPort& operator=(const reservedPort&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace qstats::testing
