// The I/O thread's loop without sockets: deadlines in time order, bounding the wait, turns
// handed back from other threads, each run once on the loop's thread, more ready descriptors
// than one wait takes, and a stop from another thread.
#include "httpd/io_thread.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace qstats::httpd {
namespace {

using namespace std::chrono_literals;

struct step final : deadline {
    std::function<void()> f;
    void expired() noexcept override { f(); }
};

struct turn final : queuedTurn {
    std::function<void()> f;
    void runTurn() noexcept override { f(); }
};

// Runs the loop on a thread of its own until it stops by itself; after 5 s a failure, and the
// loop is stopped from here, so that a missed wake-up fails the test instead of hanging it.
void runBounded(ioThread& io) {
    std::promise<void> stopped;
    std::thread loop([&] {
        EXPECT_TRUE(io.runUntilStopped());
        stopped.set_value();
    });
    if (stopped.get_future().wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the loop did not stop by itself";
        io.stop();
    }
    loop.join();
}

std::unique_ptr<ioThread> makeThread() {
    auto made = ioThread::create();
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made ? std::move(*made) : nullptr;
}

// Armed out of order, the deadlines run in the order of their times, each once, and only
// once its time has passed: with nothing else to wake the loop, their times alone bound its
// waits. A disarmed one never runs; a re-armed one runs at its new time.
TEST(ioThread, deadlinesRunInTheOrderOfTheirTimesOnceTheyHavePassed) {
    auto io = makeThread();
    ASSERT_TRUE(io);
    std::vector<int> order;
    step steps[5];
    const std::chrono::milliseconds after[5] = {30ms, 10ms, 20ms, 15ms, 40ms};
    const auto start = ioThread::clock::now();
    std::vector<std::chrono::nanoseconds> ranAt(5);
    for (int i = 0; i < 5; ++i) {
        steps[i].f = [&, i] {
            order.push_back(i);
            ranAt[i] = ioThread::clock::now() - start;
            if (i == 4) io->stop();
        };
        io->arm(steps[i], after[i]);
    }
    io->disarm(steps[3]);
    io->arm(steps[2], 35ms);  // moved after 0
    runBounded(*io);
    EXPECT_EQ(order, (std::vector<int>{1, 0, 2, 4}));
    EXPECT_GE(ranAt[1], 10ms);
    EXPECT_GE(ranAt[0], 30ms);
    EXPECT_GE(ranAt[2], 35ms);
    EXPECT_GE(ranAt[4], 40ms);
    EXPECT_EQ(io->deadlinesForTest(), 0u);
    io->shutDown();
}

// Turns handed back from many threads at once each run once, on the loop's thread; one
// queued there by a turn runs at the next wake-up without a hand-back.
TEST(ioThread, handedBackTurnsEachRunOnceOnTheLoopsThread) {
    auto io = makeThread();
    ASSERT_TRUE(io);
    constexpr int kThreads = 8, kEach = 200;
    std::vector<turn> turns(kThreads * kEach);
    std::atomic<int> ran{0}, offThread{0};
    turn last;
    last.f = [&] { io->stop(); };
    for (turn& t : turns) {
        t.f = [&] {
            if (!io->onThread()) ++offThread;
            if (++ran == kThreads * kEach) io->runSoon(last);
        };
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kThreads; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) io->handBack(turns[s * kEach + i]);
        });
    }
    runBounded(*io);
    for (auto& s : senders) s.join();
    EXPECT_EQ(ran.load(), kThreads * kEach);
    EXPECT_EQ(offThread.load(), 0);
    io->shutDown();
}

// An eventfd in the loop's set, readable from the start; told once per edge.
struct readyDescriptor final : eventTarget {
    readyDescriptor() : fd(::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~readyDescriptor() { ::close(fd); }
    void onEvents(std::uint32_t) noexcept override {
        std::uint64_t count;
        (void)!::read(fd, &count, sizeof count);
        ++told;
        f();
    }
    int fd;
    int told = 0;
    std::function<void()> f;
};

// More descriptors ready at once than one epoll_wait takes: each wake-up takes
// kEventsPerWake of them and then runs the turns queued meanwhile, and the rest come at the
// next ones; every descriptor is told once.
TEST(ioThread, moreReadyDescriptorsThanOneWaitTakesAreEachToldOnceOverSeveralWakeUps) {
    auto io = makeThread();
    ASSERT_TRUE(io);
    constexpr int kReady = 2 * ioThread::kEventsPerWake + 44;
    std::vector<readyDescriptor> ready(kReady);
    int told = 0, toldBeforeTheTurn = -1;
    turn afterTheFirstWakeUp, last;
    afterTheFirstWakeUp.f = [&] { toldBeforeTheTurn = told; };
    last.f = [&] { io->stop(); };
    for (readyDescriptor& d : ready) {
        ASSERT_GE(d.fd, 0);
        d.f = [&] {
            if (++told == 1) io->runSoon(afterTheFirstWakeUp);
            if (told == kReady) io->runSoon(last);
        };
        ASSERT_TRUE(io->watch(d.fd, EPOLLIN, d));
    }
    runBounded(*io);
    EXPECT_EQ(told, kReady);
    EXPECT_EQ(toldBeforeTheTurn, ioThread::kEventsPerWake);
    for (const readyDescriptor& d : ready) EXPECT_EQ(d.told, 1);
    for (const readyDescriptor& d : ready) io->unwatch(d.fd);
    io->shutDown();
}

// stop() from another thread ends the loop, whether it sleeps in a wait with no deadline to
// bound it or has not begun yet.
TEST(ioThread, stopFromAnotherThreadEndsTheLoop) {
    for (bool beforeItRuns : {false, true}) {
        SCOPED_TRACE(beforeItRuns ? "before it runs" : "while it sleeps");
        auto io = makeThread();
        ASSERT_TRUE(io);
        if (beforeItRuns) io->stop();
        std::thread stopper([&] {
            if (beforeItRuns) return;
            // Long enough for the loop to be asleep in epoll_wait, without a deadline.
            std::this_thread::sleep_for(50ms);
            io->stop();
        });
        runBounded(*io);
        stopper.join();
        io->shutDown();
    }
}

}  // namespace
}  // namespace qstats::httpd
