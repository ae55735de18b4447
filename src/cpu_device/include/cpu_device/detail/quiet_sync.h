// The locks of the device's own bookkeeping (runtime registries, stream
// queues, host thread pools, stack pools). In the race-checking build the
// sanitizer is not told of them: one lock orders all the runtime's work, which
// CUDA does not, so what the sanitizer sees would hide races between work that
// nothing in CUDA orders. The runtime tells it CUDA's ordering instead (stream
// order, events, synchronising calls: runtime.cpp). What is done while one is
// held is the device's bookkeeping too: its accesses (the heap blocks it makes
// and frees for itself) are hidden as well. Elsewhere these are the standard
// types.
#pragma once

#include "cpu_device/detail/racecheck.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#pragma GCC visibility push(hidden)

namespace cpu_device {
namespace detail {

#if defined(CPU_DEVICE_RACECHECK)

extern "C" void AnnotateIgnoreSyncBegin(const char* file, int line);
extern "C" void AnnotateIgnoreSyncEnd(const char* file, int line);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

// What the calls made in its lifetime synchronise is hidden from the sanitizer.
struct HiddenSync {
    HiddenSync() { AnnotateIgnoreSyncBegin(__FILE__, __LINE__); }
    ~HiddenSync() { AnnotateIgnoreSyncEnd(__FILE__, __LINE__); }
    HiddenSync(const HiddenSync&) = delete;
    HiddenSync& operator=(const HiddenSync&) = delete;
};

// The memory accesses of the calling context in its lifetime are hidden.
struct HiddenAccesses {
    HiddenAccesses() { __tsan_ignore_thread_begin(); }
    ~HiddenAccesses() { __tsan_ignore_thread_end(); }
    HiddenAccesses(const HiddenAccesses&) = delete;
    HiddenAccesses& operator=(const HiddenAccesses&) = delete;
};

// Taken and given back by one sanitizer context (a host thread's own, or a
// stream operation's: runtime.cpp switches only between the two).
class QuietMutex {
public:
    void lock() {
        __tsan_ignore_thread_begin();
        HiddenSync hidden;
        mutex_.lock();
    }
    bool try_lock() {
        __tsan_ignore_thread_begin();
        bool taken;
        {
            HiddenSync hidden;
            taken = mutex_.try_lock();
        }
        if (!taken) __tsan_ignore_thread_end();
        return taken;
    }
    void unlock() {
        {
            HiddenSync hidden;
            mutex_.unlock();
        }
        __tsan_ignore_thread_end();
    }
    std::mutex& native() { return mutex_; }

private:
    std::mutex mutex_;
};

class QuietCondition {
public:
    void wait(std::unique_lock<QuietMutex>& lock) {
        HiddenSync hidden;
        std::unique_lock<std::mutex> inner(lock.mutex()->native(), std::adopt_lock);
        condition_.wait(inner);
        inner.release();
    }
    template <typename Predicate>
    void wait(std::unique_lock<QuietMutex>& lock, Predicate ready) {
        while (!ready()) wait(lock);
    }
    void notify_one() {
        HiddenSync hidden;
        HiddenAccesses unseen;
        condition_.notify_one();
    }
    void notify_all() {
        HiddenSync hidden;
        HiddenAccesses unseen;
        condition_.notify_all();
    }

private:
    std::condition_variable condition_;
};

// A host thread of the device's own: it starts ordered after nothing its
// creator did, and its end orders nothing for the joiner.
template <typename Body>
std::thread quiet_thread(Body&& body) {
    HiddenSync hidden;
    HiddenAccesses unseen;  // the thread's record, which the new thread frees
    return std::thread(std::forward<Body>(body));
}
inline void quiet_join(std::thread& thread) {
    HiddenSync hidden;
    thread.join();
}

#else

struct HiddenSync {};
struct HiddenAccesses {};
using QuietMutex = std::mutex;
using QuietCondition = std::condition_variable;
template <typename Body>
std::thread quiet_thread(Body&& body) {
    return std::thread(std::forward<Body>(body));
}
inline void quiet_join(std::thread& thread) { thread.join(); }

#endif

}  // namespace detail
}  // namespace cpu_device

#pragma GCC visibility pop
