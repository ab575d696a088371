// Small helpers shared by the tests: a temporary directory and a free loopback port.
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qstats::testing {

// Makes uniquely named directories and finds loopback ports for tests. A directory lasts as long
// as its tempDir object. Both port helpers bind port 0 and read the kernel's choice back with
// getsockname(); freePort() then closes its socket, while reservedPort keeps it bound until its
// destructor runs.
tempDir::tempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qstats-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

tempDir::~tempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path tempDir::write(const std::string& name, const std::string& bytes) const {
    // Directories within `name` must exist already, because ofstream creates only the file.
    auto file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

reservedPort::reservedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // The destructor does not run when the constructor throws, so an opened socket has to be
        // closed here.
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot reserve a port");
    }
    port_ = ntohs(addr.sin_port);
}

reservedPort::~reservedPort() {
    ::close(fd_);
}

}  // namespace qstats::testing
