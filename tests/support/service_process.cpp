// Runs the service binary as a child process for the process-level tests.
#include "support/service_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/raw_http.hpp"
#include "support/silent_name_server.hpp"

namespace qstats::testing {

// Starts a program with fork and execve, captures its output in two files, and reads facts about
// processes and ports back from /proc and loopback sockets. The constructor does all its
// allocating before the fork; the child then applies its limits and replaces itself with the
// binary. Waiting is done by polling. waitExit reaps the child at most once and keeps the status
// in exit_, which waitListening relies on to stop early and the destructor to see whether a kill
// and a reap are still due. listeningPorts joins a process's descriptors with the socket tables of
// its network namespace by inode.
serviceProcess::serviceProcess(const std::string& binary,
                               const std::map<std::string, std::string>& env,
                               const std::filesystem::path& workDir, childLimits limits,
                               const std::vector<std::string>& args)
    : stderrPath_(workDir / ".stderr"), stdoutPath_(workDir / ".stdout") {
    std::vector<std::string> argText = {binary};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into argText, so it must not change from here until execve, which also
    // needs the closing null pointer.
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Worked out before the fork: the child only makes system calls.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (limits.cpus > 0) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            throw std::runtime_error("sched_getaffinity failed");
        // Takes the lowest-numbered CPUs of the allowed set: with 2, 3 and 6 allowed and
        // limits.cpus = 2, cpus becomes {2, 3}. When fewer are allowed than asked for, it takes
        // those there are.
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < int(limits.cpus); ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &cpus);
                ++taken;
            }
        }
    }

    // Read before the fork: an orphaned child is given a new parent, so a different getppid() is
    // what shows that this process has gone.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The parent may have gone before the request took hold.
        if (limits.dieWithParent &&
            (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent))
            ::_exit(126);
        // The output files are opened before the chdir, so that a relative workDir still resolves
        // from the test's directory, and before setuid, so that they are created with the test's
        // own rights.
        int fd = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) ::dup2(fd, STDERR_FILENO);
        int out = ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) ::dup2(out, STDOUT_FILENO);
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        // In the child, 127 stands for a failed chdir or execve and 126 for a limit, identity or
        // parent check that failed. The parent learns of either only as an exit status from
        // waitExit.
        if (::chdir(workDir.c_str()) != 0) ::_exit(127);
        if (limits.openFiles) {
            // Without openFilesSoft both limits are equal: openFiles = 100 gives {100, 100}, and
            // openFilesSoft = 20 makes it {20, 100}. A soft limit above the hard one makes
            // setrlimit fail, and the child exits with 126.
            rlimit nofile{limits.openFilesSoft.value_or(*limits.openFiles), *limits.openFiles};
            if (::setrlimit(RLIMIT_NOFILE, &nofile) != 0) ::_exit(126);
        }
        if (limits.dataBytes) {
            rlimit data{*limits.dataBytes, *limits.dataBytes};
            if (::setrlimit(RLIMIT_DATA, &data) != 0) ::_exit(126);
        }
        if (limits.addressSpaceBytes) {
            rlimit as{*limits.addressSpaceBytes, *limits.addressSpaceBytes};
            if (::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(126);
        }
        if (limits.tasks) {
            rlimit tasks{*limits.tasks, *limits.tasks};
            if (::setrlimit(RLIMIT_NPROC, &tasks) != 0) ::_exit(126);
        }
        if (limits.cpus > 0 && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(126);
        // The unshare and the mounts need root, so this has to come before the change of user.
        if (limits.resolvConf && !useResolvConf(limits.resolvConf->c_str())) ::_exit(126);
        // Groups, then group id, then user id: once setuid has given up root, the other two calls
        // would be refused.
        if (limits.user && (::setgroups(0, nullptr) != 0 || ::setgid(*limits.user) != 0 ||
                            ::setuid(*limits.user) != 0))
            ::_exit(126);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
}

serviceProcess::~serviceProcess() {
    // Once waitExit has reaped the child, its pid may belong to another process, so it must not be
    // signalled. Otherwise the blocking wait after SIGKILL keeps a zombie from staying behind.
    if (!exit_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

// The child is asked before the clock, so a limit of 0 polls once and does not sleep. After the
// reap, later calls return the stored status without another waitpid.
std::optional<int> serviceProcess::waitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Exit statuses run from 0 to 255 and signals become negative, so the two cannot be
            // confused: exit(3) gives 3, SIGKILL gives -9.
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exit_;
}

bool serviceProcess::waitListening(int port, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The clock is read first here, so a limit of 0 returns false without trying to connect.
    while (std::chrono::steady_clock::now() < deadline) {
        if (canConnect(port)) return true;
        // A process that has ended will not start listening, so the rest of the limit is not
        // waited out. Its status stays available to a later waitExit.
        if (waitExit(std::chrono::milliseconds(0))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool serviceProcess::waitForOutput(std::chrono::milliseconds limit,
                                   const std::function<bool(const std::string&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The predicate gets the whole text so far on each pass, not just what is new, and runs at
        // least once even with a limit of 0. The end of the process does not cut the wait short.
        if (done(stderrText())) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void serviceProcess::signal(int sig) {
    ::kill(pid_, sig);
}

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string serviceProcess::stderrText() const {
    return fileText(stderrPath_);
}

std::string serviceProcess::stdoutText() const {
    return fileText(stdoutPath_);
}

bool canConnect(int port) {
    int fd = tryConnectLoopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool canConnectAt(const std::string& address, int port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // Both views lie over the same zeroed storage and share the place of the family field, so
    // ss_family below holds whichever family was set.
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof v6;
    } else {
        throw std::invalid_argument("canConnectAt: no numeric address: " + address);
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0;
    ::close(fd);
    return connected;
}

bool canBindIpv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The port stays 0, so the kernel picks a free one and a port in use cannot make the answer
    // false.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::vector<std::string> logMessages(const std::string& text) {
    static const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            messages.push_back("unterminated: " + text.substr(start));
            break;
        }
        std::string line = text.substr(start, end - start);
        std::smatch m;
        // The pattern has to cover the whole line: "2024/01/02 03:04:05 ready" becomes "ready",
        // and a bare "ready" becomes "unstamped: ready".
        messages.push_back(std::regex_match(line, m, stamped) ? m[1].str() : "unstamped: " + line);
        start = end + 1;
    }
    return messages;
}

std::vector<tcpSocket> tcpSockets(pid_t pid) {
    // Rows of the network tables: "sl local_address rem_address st ... inode ...", with the
    // port in hex after the address's colon and st 0A for LISTEN.
    auto portOf = [](const std::string& address) {
        const std::size_t colon = address.rfind(':');
        // "0100007F:1F90" gives 8080. An address without a colon gives 0, so stoi never sees an
        // empty row's text.
        return colon == std::string::npos ? 0 : std::stoi(address.substr(colon + 1), nullptr, 16);
    };
    std::vector<tcpSocket> sockets;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // Queue and timer pairs are joined by colons without spaces, so the inode is the tenth
            // word of a row.
            row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            sockets.push_back({inode, portOf(local), portOf(remote), state == "0A"});
        }
    }
    return sockets;
}

std::optional<std::set<int>> listeningPorts(pid_t pid) {
    // The process's sockets, by inode: its descriptors link to "socket:[<inode>]".
    std::set<std::string> inodes;
    std::error_code ec;
    std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code linkError;
        // A descriptor can be closed between the listing and this read; linkError then skips it.
        // For "socket:[4711]", 13 characters long, the substr below takes 4 characters from
        // position 8: "4711".
        std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        if (!linkError && target.starts_with("socket:["))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    // An fd directory that cannot be opened gives nothing, while a process that listens nowhere
    // gives an empty set.
    if (ec) return std::nullopt;
    std::set<int> ports;
    // The table also holds sockets of other processes, hence the inode check. A port listened on
    // over both IPv4 and IPv6 appears once in the set.
    for (const tcpSocket& socket : tcpSockets(pid))
        if (socket.listening && inodes.count(socket.inode)) ports.insert(socket.localPort);
    return ports;
}

namespace {

// A "Name:   123 kB" line of /proc/<pid>/status.
std::optional<long> statusKiB(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // Including the colon keeps a longer name with the same beginning from matching. stol
        // skips the blanks before the number and stops at " kB".
        if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
    }
    return std::nullopt;
}

}  // namespace

std::optional<long> residentKiB(pid_t pid) {
    return statusKiB(pid, "VmRSS");
}

std::optional<long> peakResidentKiB(pid_t pid) {
    return statusKiB(pid, "VmHWM");
}

namespace {

// A directory that cannot be opened gives nothing instead of an exception. "." and ".." are not
// counted, since directory_iterator leaves them out.
std::optional<long> entryCount(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    long count = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        ++count;
    }
    return count;
}

}  // namespace

// Asked about the calling process itself, the count includes the descriptor that reads the
// directory.
std::optional<long> openFdCount(pid_t pid) {
    return entryCount("/proc/" + std::to_string(pid) + "/fd");
}

std::optional<long> threadCount(pid_t pid) {
    return entryCount("/proc/" + std::to_string(pid) + "/task");
}

}  // namespace qstats::testing
