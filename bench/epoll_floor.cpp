// The floor for the load benchmark: the least an HTTP/1.1 keep-alive responder can do per
// request on this machine. One thread per CPU of the affinity mask, each with its own
// SO_REUSEPORT listening socket and edge-triggered epoll set; per request one recv and one
// send of a canned reply (the bytes the service sends, captured once). It parses nothing but
// the blank line that ends a request and the path's first letters, so it is no server: it
// only tells what the service's own work costs above the system calls that any server makes.
// Usage: epoll-floor PORT STATS_REPLY_FILE HEALTH_REPLY_FILE (GET /health gets the second,
// anything else the first). Runs until killed; loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int listenOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        std::perror("epoll-floor: bind/listen");
        std::exit(1);
    }
    return fd;
}

// What a connection keeps: a request cut between two reads (rare with wrk).
struct peer {
    int fd;
    std::string partial;
};

void serve(int port, const std::string& stats, const std::string& health) {
    int listener = listenOn(port);
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.ptr = nullptr;  // the listener
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    static thread_local char buffer[64 << 10];
    std::string out;
    epoll_event events[128];
    for (;;) {
        int n = ::epoll_wait(epoll, events, 128, -1);
        for (int i = 0; i < n; ++i) {
            auto* p = static_cast<peer*>(events[i].data.ptr);
            if (!p) {
                for (;;) {
                    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;
                    const int on = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    epoll_event e{};
                    e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
                    e.data.ptr = new peer{fd, {}};
                    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
                }
                continue;
            }
            for (;;) {
                ssize_t got = ::recv(p->fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    if (got < 0 && errno == EAGAIN) break;
                    ::close(p->fd);
                    delete p;
                    break;
                }
                std::string_view in(buffer, static_cast<std::size_t>(got));
                std::string joined;
                if (!p->partial.empty()) {
                    joined = p->partial + std::string(in);
                    in = joined;
                    p->partial.clear();
                }
                out.clear();
                for (std::size_t end; (end = in.find("\r\n\r\n")) != std::string_view::npos;) {
                    out += in.starts_with("GET /health") ? health : stats;
                    in.remove_prefix(end + 4);
                }
                p->partial.assign(in);
                if (!out.empty()) (void)!::send(p->fd, out.data(), out.size(), MSG_NOSIGNAL);
                if (static_cast<std::size_t>(got) < sizeof buffer) break;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: epoll-floor PORT STATS_REPLY_FILE HEALTH_REPLY_FILE\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string stats = readFile(argv[2]);
    const std::string health = readFile(argv[3]);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    sched_getaffinity(0, sizeof mask, &mask);
    std::vector<std::thread> threads;
    for (int i = 0; i < CPU_COUNT(&mask); ++i) threads.emplace_back(serve, port, stats, health);
    for (auto& t : threads) t.join();
}
