// The reader/writer lock: a waiting writer keeps later readers out.
#include "base/rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace qstats::base {
namespace {

using namespace std::chrono_literals;

TEST(rwLock, waitingWriterGoesBeforeLaterReaders) {
    rwLock lock;
    std::vector<std::string> order;
    std::mutex orderMu;
    auto note = [&](std::string what) {
        std::lock_guard g(orderMu);
        order.push_back(std::move(what));
    };

    lock.lock_shared();  // the first reader holds it
    std::atomic<bool> writerWaiting{false};
    std::thread writer([&] {
        writerWaiting = true;
        std::unique_lock w(lock);
        note("writer");
    });
    while (!writerWaiting) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // let the writer block in lock()

    // A reader that comes now must neither get in at once nor before the writer.
    EXPECT_FALSE(lock.try_lock_shared());
    std::thread reader([&] {
        std::shared_lock r(lock);
        note("reader");
    });
    std::this_thread::sleep_for(50ms);
    lock.unlock_shared();
    writer.join();
    reader.join();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "writer");
}

TEST(rwLock, readersShareAndTryFailsOnlyAgainstAWriter) {
    rwLock lock;
    ASSERT_TRUE(lock.try_lock_shared());
    EXPECT_TRUE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock_shared();
    lock.unlock_shared();
    lock.lock();
    EXPECT_FALSE(lock.try_lock_shared());
    lock.unlock();
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

}  // namespace
}  // namespace qstats::base
