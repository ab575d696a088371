// One I/O thread's event loop and what it owns: its epoll set, its deadlines, its hand-back
// queue and its connections.
#include "httpd/io_thread.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>

#include "base/errno_text.hpp"

namespace qstats::httpd {

base::fallible<std::unique_ptr<ioThread>> ioThread::create() {
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return base::fail("epoll_create1: " + base::errnoText(errno));
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        std::string text = "eventfd: " + base::errnoText(errno);
        ::close(epoll);
        return base::fail(std::move(text));
    }
    std::unique_ptr<ioThread> thread(new ioThread(epoll, wake));
    if (auto watched = thread->watch(wake, EPOLLIN, *thread); !watched) return watched.error();
    return thread;
}

ioThread::ioThread(int epoll, int wake) : epoll_(epoll), wake_(wake) {}

ioThread::~ioThread() {
    // What shutDown() could not release keeps this object (the caller keeps it then), so
    // here everything is gone but what is empty anyway.
    owned_.clear_and_dispose([](ownedByThread* o) { delete o; });
    deadlines_.clear();
    soon_.clear();
    back_.clear();
    ::close(wake_);
    ::close(epoll_);
}

base::fallible<void> ioThread::watch(int fd, std::uint32_t events, eventTarget& target) {
    epoll_event event{};
    event.events = events | EPOLLET;
    event.data.ptr = &target;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
        return base::fail("epoll_ctl: " + base::errnoText(errno));
    return {};
}

void ioThread::unwatch(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

int ioThread::waitTimeout() const {
    if (!soon_.empty()) return 0;
    if (deadlines_.empty()) return -1;
    const deadline& first = deadlines_.front();
    if (first.at_ <= now_) return 0;
    // Rounded up: woken a little early, the deadline would not have passed yet.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(first.at_ - now_);
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 60'000));
}

base::fallible<void> ioThread::runUntilStopped() {
    threadId_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    epoll_event events[kEventsPerWake];
    while (!stopping_.load(std::memory_order_acquire)) {
        int timeout = waitTimeout();
        if (timeout != 0) {
            // Said before the last look at the hand-back queue, so that a hand-back either
            // is seen here or sees the thread asleep and wakes it (both are sequentially
            // consistent).
            asleep_.store(true);
            if (backQueued_.load()) timeout = 0;
        }
        int n = ::epoll_wait(epoll_, events, kEventsPerWake, timeout);
        asleep_.store(false, std::memory_order_relaxed);
        if (n < 0 && errno != EINTR) return base::fail("epoll_wait: " + base::errnoText(errno));
        now_ = clock::now();
        // Each descriptor comes at most once per epoll_wait, and a target deletes only
        // itself while told its events, so the rest of the batch still stands. What may
        // delete others (hand-backs, deadlines) runs after the batch.
        for (int i = 0; i < n; ++i)
            static_cast<eventTarget*>(events[i].data.ptr)->onEvents(events[i].events);
        runExpired();
        runQueued();
    }
    return {};
}

void ioThread::stop() {
    stopping_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

void ioThread::onEvents(std::uint32_t) noexcept {
    std::uint64_t count;
    (void)!::read(wake_, &count, sizeof count);
}

void ioThread::handBack(queuedTurn& t) {
    if (onThread()) return runSoon(t);
    {
        std::lock_guard lock(backMu_);
        if (closed_) return;
        back_.push_back(t);
        backQueued_.store(true);
    }
    // Only a thread that sleeps in epoll_wait is woken, and only by the first hand-back
    // since it fell asleep: one that is running takes the queue at the end of its wake-up.
    // So a refresh that ends for a thousand waiting requests costs few eventfd writes, where
    // a write for the first after each take cost the refresh thread one per batch.
    if (asleep_.exchange(false)) {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
}

void ioThread::arm(deadline& d, clock::duration after) {
    disarm(d);
    d.at_ = now_ + after;
    auto place = deadlines_.end();
    while (place != deadlines_.begin() && std::prev(place)->at_ > d.at_) --place;
    deadlines_.insert(place, d);
}

void ioThread::disarm(deadline& d) {
    d.hook_.unlink();
}

void ioThread::runExpired() {
    while (!deadlines_.empty()) {
        deadline& d = deadlines_.front();
        if (d.at_ > now_) return;
        deadlines_.pop_front();
        d.expired();
    }
}

void ioThread::runQueued() {
    // Turns queued by these turns wait for the next wake-up (which does not block while
    // any is queued), so that a busy connection cannot keep the thread from its events.
    turnList now;
    now.splice(now.end(), soon_);
    if (backQueued_.load(std::memory_order_acquire)) {
        std::lock_guard lock(backMu_);
        now.splice(now.end(), back_);
        backQueued_.store(false, std::memory_order_relaxed);
    }
    while (!now.empty()) {
        queuedTurn& t = now.front();
        now.pop_front();
        t.runTurn();
    }
}

void ioThread::discard(ownedByThread& owned) noexcept {
    owned_.erase(owned_.iterator_to(owned));
    delete &owned;
}

std::size_t ioThread::shutDown() {
    soon_.clear();
    // Turns handed back from here on are dropped: what they would resume is kept (below) and
    // never runs again. Those handed back before stay linked meanwhile, which tells their
    // owners that nothing refers to them any more. No lock is held while owners are asked.
    turnList resumed;
    {
        std::lock_guard lock(backMu_);
        closed_ = true;
        resumed.splice(resumed.end(), back_);
        backQueued_.store(false, std::memory_order_relaxed);
    }
    ownedList kept;
    while (!owned_.empty()) {
        ownedByThread& o = owned_.front();
        owned_.pop_front();
        if (o.releaseAtShutdown())
            delete &o;  // off `resumed` as well, if it was on it
        else
            kept.push_back(o);
    }
    resumed.clear();
    // What is kept stays owned, to go with this object if it ever goes.
    std::size_t left = kept.size();
    owned_.splice(owned_.end(), kept);
    return left;
}

}  // namespace qstats::httpd
