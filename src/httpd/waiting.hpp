// The hand-off of a request that waits for something happening elsewhere: the waiting reply
// a handler makes, and the resumer that takes its connection back to its I/O thread.
#pragma once

#include <utility>

#include "httpd/io_thread.hpp"

namespace qstats::httpd {

class replyWriter;

// The right to resume one waiting request, once: it hands the connection's turn back to the
// connection's I/O thread (ioThread::handBack). Move-only; made by the connection and handed
// to waitingReply::wait. resume() may be called from any thread; a resumer that goes without
// it leaves its connection waiting until the I/O thread shuts down, so whatever takes one
// keeps it until it resumes.
class resumer {
public:
    resumer() = default;  // resumes nothing
    resumer(ioThread& thread, queuedTurn& turn) : thread_(&thread), turn_(&turn) {}
    resumer(resumer&& other) noexcept
        : thread_(std::exchange(other.thread_, nullptr)), turn_(other.turn_) {}
    resumer& operator=(resumer&& other) noexcept {
        thread_ = std::exchange(other.thread_, nullptr);
        turn_ = other.turn_;
        return *this;
    }
    resumer(const resumer&) = delete;
    resumer& operator=(const resumer&) = delete;
    ~resumer() = default;

    // Puts the connection back on its I/O thread, which then has the waiting reply write the
    // reply (waitingReply::writeReply). The last thing the caller does with the waiting
    // reply: it belongs to its connection again from here. Any thread; once.
    void resume() { std::exchange(thread_, nullptr)->handBack(*turn_); }
    explicit operator bool() const { return thread_ != nullptr; }

private:
    ioThread* thread_ = nullptr;
    queuedTurn* turn_ = nullptr;
};

// A reply that waits for something that happens elsewhere (a refresh of the statistics, on
// another thread). A handler makes one and hands it to replyWriter::park. The connection
// then waits on its own I/O thread, reading and sending nothing meanwhile and holding only
// this reply and what it kept of the request, and calls wait() with the resumer; whatever
// the reply waits for resumes it once; back on its thread the connection has writeReply()
// write the reply, and sends it. Its calls all come from the connection's I/O thread.
class waitingReply {
public:
    waitingReply() = default;
    waitingReply(const waitingReply&) = delete;
    waitingReply& operator=(const waitingReply&) = delete;
    virtual ~waitingReply() = default;

    // Begins the wait; `r` resumes it. Called once. Must not throw.
    virtual void wait(resumer r) = 0;
    // Writes the reply; called once, after the resume.
    virtual void writeReply(replyWriter& w) = 0;
    // The client has ended its sending side (it may still read, or have gone), before the
    // reply was written: called at most once, after wait() has begun, perhaps after the
    // resume too (which then decides nothing any more). By default nothing changes.
    virtual void clientFinished() {}
    // The client's connection has been reset, or has failed, before the reply was written:
    // true when the wait is called off (the resumer will never be used, and the reply may
    // go at once), false when it goes on to its resume (or has been resumed). Called at most
    // once, after wait() has begun.
    virtual bool abandon() { return false; }
};

}  // namespace qstats::httpd
