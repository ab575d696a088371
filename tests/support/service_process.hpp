// Runs the service binary as a child process for the process-level tests.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qstats::testing {

// What the child gets set before it runs the binary; by default what the test process has.
struct childLimits {
    std::optional<rlim_t> openFiles;  // RLIMIT_NOFILE, soft and hard
    unsigned cpus = 0;                // >0: pinned to that many of the CPUs the test may use
    std::optional<rlim_t> openFilesSoft = std::nullopt;  // with openFiles: a lower soft limit
    // RLIMIT_DATA, soft and hard: the heap, anonymous mappings and thread stacks. Leave it
    // unset under a sanitizer, whose shadow memory would count too.
    std::optional<rlim_t> dataBytes = std::nullopt;
    // RLIMIT_AS, soft and hard: every mapping, reserved or in use. Unset under a sanitizer.
    std::optional<rlim_t> addressSpaceBytes = std::nullopt;
    // RLIMIT_NPROC, soft and hard: the tasks (processes and threads) of the child's user. The
    // kernel does not apply it to root: set `user` too when the tests run as root.
    std::optional<rlim_t> tasks = std::nullopt;
    // Runs the child as this user and group id, without supplementary groups (the test must be
    // root); its files must be readable to that user.
    std::optional<uid_t> user = std::nullopt;
    // A mount namespace of its own in which /etc/resolv.conf is this file (the test must be
    // root; silent_name_server.hpp).
    std::optional<std::filesystem::path> resolvConf = std::nullopt;
    // Killed (SIGKILL) when the thread that started it ends, a crash of the test process
    // included: for a server that must not outlive a test that failed.
    bool dieWithParent = false;
};

// A child process with a chosen environment (nothing inherited), working directory and
// arguments, its standard error and standard output captured to files. Killed with SIGKILL
// when the object goes.
class serviceProcess {
public:
    serviceProcess(const std::string& binary, const std::map<std::string, std::string>& env,
                   const std::filesystem::path& workDir, childLimits limits = {},
                   const std::vector<std::string>& args = {});
    ~serviceProcess();
    serviceProcess(const serviceProcess&) = delete;
    serviceProcess& operator=(const serviceProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits up to `limit` for the process to end; its exit status, or -(signal number)
    // when a signal ended it, or nothing if it still runs.
    std::optional<int> waitExit(std::chrono::milliseconds limit);
    // Waits up to `limit` until something accepts TCP connections on 127.0.0.1:port.
    bool waitListening(int port, std::chrono::milliseconds limit);
    // Waits up to `limit` until what the process has written to standard error satisfies
    // `done` (by default: holds anything); false if it does not by then.
    bool waitForOutput(
        std::chrono::milliseconds limit, const std::function<bool(const std::string&)>& done =
                                             [](const std::string& text) { return !text.empty(); });
    void signal(int sig);
    // What the process has written to standard error, and to standard output, so far.
    std::string stderrText() const;
    std::string stdoutText() const;

private:
    pid_t pid_ = -1;
    std::optional<int> exit_;
    std::filesystem::path stderrPath_;
    std::filesystem::path stdoutPath_;
};

// The messages of a log's lines, each without its "YYYY/MM/DD HH:MM:SS " stamp. A line
// without the stamp, or a last one without its line feed, is kept whole behind
// "unstamped: " or "unterminated: ", so that a comparison of the messages shows it.
std::vector<std::string> logMessages(const std::string& text);

// True while a TCP connection to 127.0.0.1:port succeeds.
bool canConnect(int port);
// The same at `address`, a numeric IPv4 or IPv6 address ("127.0.0.2", "::1").
bool canConnectAt(const std::string& address, int port);
// Whether this machine has an IPv6 loopback that a socket can be bound to.
bool canBindIpv6Loopback();

// A TCP socket as /proc/<pid>/net/tcp or tcp6 lists it.
struct tcpSocket {
    std::string inode;  // a descriptor of its process links to "socket:[<inode>]"
    int localPort = 0;
    int remotePort = 0;
    bool listening = false;  // in LISTEN state
};

// Every TCP socket, IPv4 and IPv6, of the network namespace of the process `pid`: those of
// other processes too, so match them with its descriptors. Empty once it has gone.
std::vector<tcpSocket> tcpSockets(pid_t pid);

// The TCP ports that the process `pid` listens on (its sockets in LISTEN state, IPv4 and
// IPv6, from /proc); nothing once it has gone.
std::optional<std::set<int>> listeningPorts(pid_t pid);

// Figures of a running process from /proc; nothing once it has gone.
std::optional<long> residentKiB(pid_t pid);      // VmRSS
std::optional<long> peakResidentKiB(pid_t pid);  // VmHWM, the most VmRSS has been
std::optional<long> openFdCount(pid_t pid);      // entries of /proc/<pid>/fd
std::optional<long> threadCount(pid_t pid);      // entries of /proc/<pid>/task

}  // namespace qstats::testing
