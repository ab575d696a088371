// The statistics source when memory runs out on its refresh thread: the caller gets a failure
// and the thread serves the next one, instead of the process ending. A binary of its own: it
// replaces the global operator new, which then fails every allocation of a thread that asked.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "stats/stats.hpp"

namespace {

thread_local bool failAllocations = false;

void* allocate(std::size_t n) {
    if (failAllocations) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) {
    return allocate(n);
}
void* operator new[](std::size_t n) {
    return allocate(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace qstats::stats {
namespace {

// Waits for its outcome; being told, on the refresh thread, lets that thread allocate again.
class allocationsBackWaiter final : public statsWaiter {
public:
    base::fallible<snapshotPtr> wait() {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return told_; });
        return outcome();
    }

private:
    void outcomeReady() override {
        failAllocations = false;
        std::lock_guard lock(mu_);
        told_ = true;
        ready_.notify_one();
    }
    std::mutex mu_;
    std::condition_variable ready_;
    bool told_ = false;
};

TEST(statsOutOfMemory, aRefreshThatRunsOutOfMemoryFailsItsCallerAndTheThreadGoesOn) {
    int exchanges = 0;
    serverOptions options;
    // Nothing listens there: each exchange fails at once, without leaving the machine.
    options.apiUrl = "https://127.0.0.1:1";
    // The first exchange ends with memory gone for the rest of the refresh thread's turn.
    options.onExchange = [&](exchangeOutcome, std::chrono::nanoseconds) {
        if (++exchanges > 1) return;
        failAllocations = true;
        throw std::bad_alloc();
    };
    auto s = newServer("key", std::chrono::seconds(10), std::move(options));

    allocationsBackWaiter first;
    s->awaitStats(first);
    base::fallible<snapshotPtr> outcome = first.wait();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "out of memory");

    base::fallible<snapshotPtr> next = s->getStats();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message.rfind("Get \"https://127.0.0.1:1/v2/punishmentstats\": ", 0), 0u)
        << next.error().message;
    EXPECT_EQ(exchanges, 2);
}

}  // namespace
}  // namespace qstats::stats
