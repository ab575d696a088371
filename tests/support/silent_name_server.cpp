// A name server that never answers, for tests of what a lookup that hangs costs.
#include "support/silent_name_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qstats::testing {

silentNameServer::silentNameServer() {
    if (::geteuid() != 0) {
        why_ = "needs root: a name server's port, and a mount namespace for its client";
        return;
    }
    // Port 53 is the only one a resolv.conf can name; some loopback address has it free.
    for (int last = 2; last < 64 && fd_ < 0; ++last) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(0x7f000000 | (53u << 8) | unsigned(last));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
            resolvConf_ = dir_.write("resolv.conf", std::string("nameserver ") + text +
                                                        "\noptions timeout:5 attempts:1\n");
            fd_ = fd;
            why_.clear();
        } else {
            why_ = std::string("bind udp port 53: ") + std::strerror(errno);
            ::close(fd);
        }
    }
    if (fd_ < 0) return;
    // The child's part, tried once here: a container may refuse mount namespaces.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(useResolvConf(resolvConf_.c_str()) ? 0 : 1);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        why_ = "no mount namespace with another /etc/resolv.conf could be made";
        ::close(fd_);
        fd_ = -1;
    }
}

silentNameServer::~silentNameServer() {
    if (fd_ >= 0) ::close(fd_);
}

bool useResolvConf(const char* path) noexcept {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace qstats::testing
