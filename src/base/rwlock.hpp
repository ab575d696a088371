// A reader/writer lock in which a waiting writer keeps later readers out.
#pragma once

#include <pthread.h>

namespace qstats::base {

// std::shared_mutex on glibc prefers readers, so a steady stream of readers could starve
// a refresh forever. This lock asks glibc for writer preference instead. It meets the
// SharedLockable requirements, so std::unique_lock and std::shared_lock work with it.
// Any thread; not recursive.
class rwLock {
public:
    rwLock() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~rwLock() { pthread_rwlock_destroy(&lock_); }
    rwLock(const rwLock&) = delete;
    rwLock& operator=(const rwLock&) = delete;

    // NOLINTBEGIN(readability-identifier-naming): the names that SharedLockable requires
    void lock() { pthread_rwlock_wrlock(&lock_); }
    bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    // Fails, without waiting, while a writer holds the lock or waits for it.
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }
    // NOLINTEND(readability-identifier-naming)

private:
    pthread_rwlock_t lock_;
};

}  // namespace qstats::base
