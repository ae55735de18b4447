// The race-checking build: CMake's CPU_DEVICE_RACECHECK option compiles the
// kernels with ThreadSanitizer and defines CPU_DEVICE_RACECHECK everywhere,
// also in the device's own sources, which are not instrumented (their
// bookkeeping must not be reported) but tell the sanitizer where CUDA's
// synchronisation lies.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define CPU_DEVICE_TSAN_COMPILER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CPU_DEVICE_TSAN_COMPILER 1
#endif
#endif
#if defined(CPU_DEVICE_TSAN_COMPILER) && !defined(CPU_DEVICE_RACECHECK)
#error "ThreadSanitizer over the CPU device needs its race-checking build: configure with -DCPU_DEVICE_RACECHECK=ON"
#endif

#if defined(CPU_DEVICE_RACECHECK)
#include <sanitizer/tsan_interface.h>

#include <utility>
#endif

#if defined(CPU_DEVICE_RACECHECK)
#pragma GCC visibility push(hidden)
namespace cpu_device {
namespace detail {

struct RaceMarkSlot;
RaceMarkSlot* race_mark_take();
void race_mark_give(RaceMarkSlot* slot);
long long* race_mark_word(RaceMarkSlot* slot);
void race_mark_hold(RaceMarkSlot* slot);
bool race_mark_drop(RaceMarkSlot* slot);  // true when it was the last hold

// A point of CUDA's ordering told to the sanitizer (the end of a stream's
// operation, an event's record, a kernel's start or end): a sync object whose
// clock holds what was released into it. Shared by reference count; a fresh
// one holds nothing.
class RaceMark {
public:
    RaceMark() = default;
    static RaceMark fresh() {
        RaceMark m;
        m.slot_ = race_mark_take();
        return m;
    }
    RaceMark(const RaceMark& o) : slot_(o.slot_) {
        if (slot_ != nullptr) race_mark_hold(slot_);
    }
    RaceMark(RaceMark&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
    RaceMark& operator=(RaceMark o) noexcept {
        std::swap(slot_, o.slot_);
        return *this;
    }
    ~RaceMark() {
        if (slot_ != nullptr && race_mark_drop(slot_)) race_mark_give(slot_);
    }
    explicit operator bool() const { return slot_ != nullptr; }
    long long* word() const { return race_mark_word(slot_); }
    void release() const { __tsan_release(word()); }
    void acquire() const { __tsan_acquire(word()); }

private:
    RaceMarkSlot* slot_ = nullptr;
};

}  // namespace detail
}  // namespace cpu_device
#pragma GCC visibility pop
#endif
