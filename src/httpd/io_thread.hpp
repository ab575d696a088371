// One I/O thread's event loop and what it owns: its epoll set, its deadlines, its hand-back
// queue and its connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/intrusive/list.hpp>

#include "base/result.hpp"

namespace qstats::httpd {

// What holds a descriptor in an ioThread's epoll set, and is told the events that came for
// it (epoll's bits). Called on the thread; it may delete itself (through ioThread::discard),
// and is not touched afterwards. What it runs cannot throw: a failure (memory running out
// too) ends only what it serves.
class eventTarget {
public:
    virtual void onEvents(std::uint32_t events) noexcept = 0;

protected:
    eventTarget() = default;
    ~eventTarget() = default;
};

// The links of an element on one of the thread's lists (Boost.Intrusive's): one that takes
// its element off its list when the element goes, for what may go while queued or armed,
// and one that only checks (in debug builds) that it is off its list by then.
using unlinkingHook =
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
using checkedHook = boost::intrusive::list_member_hook<>;

// Something that runs at a point of the thread's clock: a lingering close's end, the end of
// an accept pause. Armed and disarmed on the thread; disarmed when it goes.
class deadline {
public:
    using clock = std::chrono::steady_clock;
    // Runs once when the deadline has passed; it is disarmed by then. It may delete its owner.
    // Cannot throw, as eventTarget::onEvents.
    virtual void expired() noexcept = 0;

protected:
    deadline() = default;
    ~deadline() = default;

private:
    friend class ioThread;
    clock::time_point at_{};
    unlinkingHook hook_;
};

// A turn that the thread runs once: a connection whose turn ended with requests left
// (runSoon), or one whose waiting request has been resumed (handBack). Taken off its queue
// when it goes.
class queuedTurn {
public:
    // Runs on the thread, once for each time it was queued. It may delete its owner. Cannot
    // throw, as eventTarget::onEvents.
    virtual void runTurn() noexcept = 0;
    // True from the moment it is queued until its turn is taken up (or dropped at shutdown).
    bool queued() const { return hook_.is_linked(); }

protected:
    queuedTurn() = default;
    ~queuedTurn() = default;

private:
    friend class ioThread;
    unlinkingHook hook_;
};

// What the thread owns and deletes: its connections, each from its accept to its close, on
// this thread only (a socket never changes owner).
class ownedByThread {
public:
    ownedByThread() = default;
    ownedByThread(const ownedByThread&) = delete;
    ownedByThread& operator=(const ownedByThread&) = delete;
    virtual ~ownedByThread() = default;
    // Asked when the thread shuts down: true when it may be deleted, false when something
    // elsewhere still refers to it (a waiting request whose wait could not be called off),
    // which then keeps it for good.
    virtual bool releaseAtShutdown() { return true; }

private:
    friend class ioThread;
    checkedHook hook_;
};

// One I/O thread: its edge-triggered epoll set is the thread's only reactor, holding the
// listening sockets, the connections and an eventfd by which other threads hand work back
// (Redis's ae in shape). Deadlines bound epoll_wait's timeout rather than each taking a
// timerfd, which costs system calls per arm. Each wake-up reads the monotonic clock once,
// takes up to kEventsPerWake events, then runs the deadlines that have passed, then the
// queued turns. What its connections share beside the loop is threadBuffers'.
//
// Made and run by the listener: everything but stop() and handBack() runs on the thread
// that calls runUntilStopped(), or before it starts.
class ioThread final : private eventTarget {
public:
    using clock = std::chrono::steady_clock;
    static constexpr int kEventsPerWake = 128;

    // Makes the epoll set and the eventfd; fails with the text of the failed call
    // ("epoll_create1: Too many open files").
    static base::fallible<std::unique_ptr<ioThread>> create();
    ioThread(const ioThread&) = delete;
    ioThread& operator=(const ioThread&) = delete;
    // Closes what it still owns; call shutDown() first.
    ~ioThread();

    // Adds `fd` to the set, edge-triggered for `events` (EPOLLET is added), telling `target`
    // until `fd` is closed or unwatched. Fails with the text of the failed epoll_ctl.
    base::fallible<void> watch(int fd, std::uint32_t events, eventTarget& target);
    void unwatch(int fd);

    // Runs the loop on the calling thread until stop(). A failed epoll_wait (other than for
    // a signal) ends it as well, with its text.
    base::fallible<void> runUntilStopped();
    // Ends runUntilStopped() at its next wake-up, which this causes. Any thread.
    void stop();
    // Deletes everything it owns that may go (ownedByThread::releaseAtShutdown) and empties
    // its queues; returns how many may not. Those refer to this object (their resume hands
    // them back to it), so the caller keeps it while they may be resumed (the listener keeps
    // it for good); deleting it deletes them. After runUntilStopped() has returned, on the
    // same thread or after joining it.
    std::size_t shutDown();

    // Takes `owned` (new) to be deleted by discard() or shutDown().
    void adopt(ownedByThread& owned) { owned_.push_back(owned); }
    // Deletes `owned`, which this thread owns.
    void discard(ownedByThread& owned) noexcept;

    // Runs `d`'s expired() once `after` has passed since this wake-up; re-arms it if armed.
    void arm(deadline& d, clock::duration after);
    void disarm(deadline& d);

    // Runs `t` after this wake-up's events, before the next wait. `t` is on no queue.
    void runSoon(queuedTurn& t) { soon_.push_back(t); }
    // Runs `t` on this thread soon: at the end of its wake-up when it is running, else it is
    // woken (one eventfd write for all that come back while it sleeps); after shutDown(),
    // never. Any thread; `t` is on no queue.
    void handBack(queuedTurn& t);
    // True on the thread that runs the loop.
    bool onThread() const {
        return std::this_thread::get_id() == threadId_.load(std::memory_order_relaxed);
    }

    // The monotonic time of this wake-up.
    clock::time_point now() const { return now_; }

    // How many it owns, holds deadlines for, or has queued; for tests.
    std::size_t ownedForTest() const { return owned_.size(); }
    std::size_t deadlinesForTest() const { return deadlines_.size(); }

private:
    ioThread(int epoll, int wake);

    void onEvents(std::uint32_t events) noexcept override;  // the eventfd's
    int waitTimeout() const;
    void runExpired();
    void runQueued();

    const int epoll_;
    const int wake_;  // eventfd
    // The thread that runs the loop, from runUntilStopped() on; read by handBack() on any
    // thread. None before: a hand-back from the thread that made this one, once the loop has
    // started elsewhere, went straight onto the run-soon list beside the running loop
    // (ThreadSanitizer saw it in the connection tests); until the loop runs, hand-backs take
    // the locked queue, which its first wake-up empties.
    std::atomic<std::thread::id> threadId_{};
    std::atomic<bool> stopping_{false};

    clock::time_point now_ = clock::now();

    // Lists whose elements unlink themselves keep no count (Boost.Intrusive's rule): their
    // size() counts them.
    using ownedList = boost::intrusive::list<
        ownedByThread,
        boost::intrusive::member_hook<ownedByThread, checkedHook, &ownedByThread::hook_>>;
    using deadlineList = boost::intrusive::list<
        deadline, boost::intrusive::member_hook<deadline, unlinkingHook, &deadline::hook_>,
        boost::intrusive::constant_time_size<false>>;
    using turnList = boost::intrusive::list<
        queuedTurn, boost::intrusive::member_hook<queuedTurn, unlinkingHook, &queuedTurn::hook_>,
        boost::intrusive::constant_time_size<false>>;

    ownedList owned_;
    // Sorted by time. Most are lingering closes, all of one length, so a new one goes last:
    // insertion walks from the back.
    deadlineList deadlines_;
    turnList soon_;

    std::mutex backMu_;
    turnList back_;        // guarded by backMu_
    bool closed_ = false;  // shut down: nothing is handed back any more; guarded by backMu_
    std::atomic<bool> backQueued_{false};  // back_ holds turns; written under backMu_
    std::atomic<bool> asleep_{false};      // the loop is in (or about to enter) epoll_wait
};

}  // namespace qstats::httpd
