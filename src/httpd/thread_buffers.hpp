// What the connections of one I/O thread share, since only one of them runs at a time: the
// buffer a read lands in, the reply being made, the spare request states and the Date text;
// and what their sessions work with.
#pragma once

#include <cstddef>
#include <forward_list>
#include <memory>
#include <string_view>

#include "http/date.hpp"
#include "httpd/io_thread.hpp"
#include "httpd/reply.hpp"
#include "httpd/session.hpp"

namespace qstats::httpd {

// One I/O thread's shared buffers, made beside its ioThread, and kept as long as it is: a
// connection that the thread keeps at shutdown refers to both. A read is parsed before the
// next one lands, and a reply is sent (or its unsent rest copied) before the next one is
// made, so an idle connection holds none of them. On the thread only; not thread-safe.
class threadBuffers {
public:
    // The most one read takes from a socket: the size of the input buffer.
    static constexpr std::size_t kReadChunk = 64 << 10;

    explicit threadBuffers(ioThread& thread, http::secondsClock dateClock = http::systemSeconds)
        : thread_(thread), dates_(dateClock) {}
    threadBuffers(const threadBuffers&) = delete;
    threadBuffers& operator=(const threadBuffers&) = delete;

    ioThread& thread() const { return thread_; }
    // What the sessions of one listening socket's connections work with: a threadRouter of
    // `routes` (which must outlive this), `observer` (if any, which must too) and the spare
    // request states here. Kept here rather than by the acceptor, which goes before the
    // thread's connections: a session refers to it to its end. At start-up.
    const sessionShared& sessionsFor(const routeTable& routes, trafficObserver* observer) {
        listenerSessions& made = sessions_.emplace_front(routes);
        made.shared.observer = observer;
        made.shared.pool = &requests_;
        return made.shared;
    }
    char* input() { return input_.get(); }
    wireReply& output() { return output_; }
    requestPool& requests() { return requests_; }
    // The Date text of the thread's wake-up: its clock is read at the first reply of each
    // wake-up (ioThread::now), not at every reply.
    std::string_view date() {
        if (date_.empty() || dateReadAt_ != thread_.now()) {
            dateReadAt_ = thread_.now();
            date_ = dates_.now();
        }
        return date_;
    }

private:
    ioThread& thread_;
    std::unique_ptr<char[]> input_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
    wireReply output_;
    requestPool requests_;
    http::dateCache dates_;
    ioThread::clock::time_point dateReadAt_{};
    std::string_view date_;

    struct listenerSessions {
        explicit listenerSessions(const routeTable& routes) : router(routes) {}
        threadRouter router;
        sessionShared shared{.router = router};
    };
    std::forward_list<listenerSessions> sessions_;  // one for each acceptor; never moved
};

}  // namespace qstats::httpd
