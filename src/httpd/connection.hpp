// One client connection: its socket, read and written for its sessionCore on one I/O thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "httpd/io_thread.hpp"
#include "httpd/lingering_close.hpp"
#include "httpd/router.hpp"
#include "httpd/session.hpp"
#include "httpd/thread_buffers.hpp"
#include "httpd/traffic_observer.hpp"
#include "httpd/waiting.hpp"

namespace qstats::httpd {

// The socket side of a sessionCore (which holds the protocol): reads, sends, waits and
// parks. Owned by its ioThread from the accept to the close, and served there only: it
// waits in the thread's epoll set (added once, edge-triggered), a waiting request's resume
// brings it back through the thread's hand-back queue, and a lingering close is a phase of
// its own. It ends when the peer closes it, a request asks for the close, or a read or send
// fails; failures, thrown ones included (they are logged), end this connection only. Tells
// the observer of its thread's sessions (if any) of its requests and of its close.
//
// What an idle connection costs: this object, 136 bytes (the descriptor, its flags, its
// session and its places on the thread's lists; 144 with malloc's header), and the kernel's
// socket; no buffer.
class connection final : public ownedByThread, private queuedTurn, private eventTarget {
public:
    // Pipelined requests answered in one go at most; then the thread's other connections
    // get their turn.
    static constexpr int kStepsPerTurn = 64;

    // Takes `fd` (accepted, non-blocking) into the set of the thread whose buffers are
    // `buffers`, and serves it at once: the first request is often there already. The thread
    // owns the connection from here. A failure to add it is logged, and the connection closed.
    // Its session works with `shared` (the thread's, the acceptor's), which outlives it.
    static void serve(threadBuffers& buffers, int fd, const sessionShared& shared) noexcept;

    connection(threadBuffers& buffers, int fd, const sessionShared& shared);
    ~connection() override;

private:
    enum class waitFor : std::uint8_t { nothing, input, output, resume };
    enum class step : std::uint8_t { done, wait, failed };

    void onEvents(std::uint32_t events) noexcept override;
    void runTurn() noexcept override;
    bool releaseAtShutdown() override;

    // Each may delete the connection, and nothing touches it after them. What can throw
    // (turn() and what it calls) runs inside guardedTurn(), which closes this connection
    // alone when it does.
    void guardedTurn() noexcept;
    void turn();
    void park();
    void linger();
    void close() noexcept;
    void tellWaiting() noexcept;

    step read();
    step send(wireReply& out);
    step sendRest();

    ioThread& thread() const { return buffers_.thread(); }

    threadBuffers& buffers_;  // and through them, the thread
    int fd_;
    // Edge-triggered events come once per arrival, so these say whether the socket may
    // have input or room since the last read that took all there was (or the last send that
    // found no room). A new connection's first request is often there already.
    bool readable_ = true;
    bool writable_ = true;
    bool inputEnded_ = false;  // the peer closed or reset: reading no longer waits
    bool failed_ = false;      // the peer reset, or the socket failed
    bool reset_ = false;       // ... and the waiting request has been told
    bool finishTold_ = false;  // the waiting request has been told of the end of input
    waitFor waiting_ = waitFor::nothing;
    sessionCore session_;
    // What the socket did not take at once of a reply, and how much of it has gone since;
    // only while a reply waits for room.
    struct unsentRest {
        std::string bytes;
        std::size_t sent = 0;
    };
    std::unique_ptr<unsentRest> unsent_;
    std::unique_ptr<lingeringClose> lingering_;  // only while it lingers
};

}  // namespace qstats::httpd
