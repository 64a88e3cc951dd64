// A mutex, a scoped lock and a condition variable that the thread-safety
// analysis can follow: libstdc++'s std::mutex carries no annotations, so
// GUARDED_BY(a std::mutex) would check nothing.
#ifndef VISTREL_UTIL_MUTEX_H_
#define VISTREL_UTIL_MUTEX_H_

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "util/thread_annotations.h"

class CAPABILITY("mutex") checked_mutex {
public:
    checked_mutex() = default;
    checked_mutex(const checked_mutex&) = delete;
    checked_mutex& operator=(const checked_mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

    // For a wait that only takes a std::unique_lock<std::mutex>: the caller
    // holds this mutex, adopts it for the wait and releases the unique_lock
    // afterwards, so the analysis sees it held throughout, as it is.
    std::mutex& native() { return mutex_; }

private:
    friend class checked_condition;
    std::mutex mutex_;
};

// A reader-writer lock that prefers writers: once a writer waits, new
// readers wait behind it, so a steady stream of readers cannot hold a writer
// off forever. Not recursive: a reader that takes it again while a writer
// waits deadlocks.
class CAPABILITY("mutex") checked_shared_mutex {
public:
    checked_shared_mutex();
    ~checked_shared_mutex();
    checked_shared_mutex(const checked_shared_mutex&) = delete;
    checked_shared_mutex& operator=(const checked_shared_mutex&) = delete;

    void lock() ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
    void unlock() RELEASE() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

inline checked_shared_mutex::checked_shared_mutex() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

inline checked_shared_mutex::~checked_shared_mutex() { pthread_rwlock_destroy(&lock_); }

// Holds a mutex (exclusively, for a checked_shared_mutex) from construction
// to destruction, except between an unlock() and the next lock().
template <typename Mutex>
class SCOPED_CAPABILITY mutex_lock {
public:
    explicit mutex_lock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~mutex_lock() RELEASE() {
        if (held_) mutex_.unlock();
    }
    mutex_lock(const mutex_lock&) = delete;
    mutex_lock& operator=(const mutex_lock&) = delete;

    void unlock() RELEASE() {
        mutex_.unlock();
        held_ = false;
    }
    void lock() ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }

private:
    Mutex& mutex_;
    bool held_ = true;
};

// Holds a checked_shared_mutex shared from construction to destruction.
class SCOPED_CAPABILITY reader_lock {
public:
    explicit reader_lock(checked_shared_mutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
        mutex_.lock_shared();
    }
    ~reader_lock() RELEASE() { mutex_.unlock_shared(); }
    reader_lock(const reader_lock&) = delete;
    reader_lock& operator=(const reader_lock&) = delete;

private:
    checked_shared_mutex& mutex_;
};

// A condition variable waited on under a checked_mutex. Each wait returns
// holding the mutex again, possibly spuriously: callers wait in a loop over
// their condition, which the analysis then checks under the mutex.
class checked_condition {
public:
    using clock = std::chrono::steady_clock;

    void wait(checked_mutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        condition_.wait(lock);
        lock.release();
    }

    bool wait_until(checked_mutex& mutex, clock::time_point deadline) REQUIRES(mutex);
    /*!
        ensures
            - returns false when the wait ended because deadline passed, true
              when it was notified (or woke spuriously) before
    !*/

    void notify_one() { condition_.notify_one(); }
    void notify_all() { condition_.notify_all(); }

private:
    std::condition_variable condition_;
};

inline bool checked_condition::wait_until(checked_mutex& mutex, clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const bool notified = condition_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
}

#endif  // VISTREL_UTIL_MUTEX_H_
