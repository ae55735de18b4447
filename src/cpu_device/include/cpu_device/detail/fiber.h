// Fibers of the CPU device: a stack of their own (mmap'd, with a guard page)
// and a minimal saved context. Switching saves only what the calling
// convention makes callee-saved, which is what makes a warp operation cheap.
#pragma once

#include <cstddef>

// The hand-written switch on x86-64; ucontext elsewhere, or when
// CPU_DEVICE_UCONTEXT is defined (to exercise the portable path).
#if defined(__x86_64__) && !defined(CPU_DEVICE_UCONTEXT)
#define CPU_DEVICE_ASM_SWITCH 1
#else
#include <ucontext.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define CPU_DEVICE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CPU_DEVICE_ASAN 1
#endif
#endif
#if defined(CPU_DEVICE_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

// Race-checking build: every GPU thread is a sanitizer fiber of its own.
#include "cpu_device/detail/racecheck.h"

#if defined(CPU_DEVICE_ASM_SWITCH)
// Saves the callee-saved registers and the stack pointer into *save_sp and
// resumes the context saved at resume_sp (fiber.cpp).
extern "C" void cpu_device_switch_stack(void** save_sp, void* resume_sp);
// The same, but the resumed context continues by an indirect jump to its
// return address with `result` as its return value. A thread parks at one
// barrier or warp operation while the thread it resumes waits at another
// call of it; a plain return would then be predicted from the parking
// thread's call and mispredicted on every switch. Called in tail position,
// so the resumed context lands directly in its kernel.
extern "C" unsigned long long cpu_device_park_stack(void** save_sp, void* resume_sp,
                                                    unsigned long long result);
#if !defined(CPU_DEVICE_ASAN) && !defined(CPU_DEVICE_RACECHECK)
// The sanitizers need their annotation around every switch, in the resumed context.
#define CPU_DEVICE_RESUME_BY_JUMP 1
#endif
#endif

namespace cpu_device {
namespace detail {

struct Fiber {
#if defined(CPU_DEVICE_ASM_SWITCH)
    void* sp = nullptr;
#else
    ucontext_t context;
    void (*entry)(Fiber*) = nullptr;
#endif
    char* stack = nullptr;        // lowest usable byte
    std::size_t stack_size = 0;   // usable bytes, up to this record
    void* sanitizer_fake_stack = nullptr;
    void* mapping = nullptr;      // the region this fiber unmaps when destroyed
    std::size_t mapping_size = 0;
    bool guarded = false;         // a guard page lies right below the stack
    bool abandoned = false;       // left in the middle of a frame
#if defined(CPU_DEVICE_RACECHECK)
    void* race_fiber = nullptr;   // the sanitizer's fiber of the one GPU thread run on this stack
#endif
};

// The host thread's own stack, the context a worker returns to.
struct HostContext {
#if defined(CPU_DEVICE_ASM_SWITCH)
    void* sp = nullptr;
#else
    ucontext_t context;
#endif
    const void* stack_bottom = nullptr;
    std::size_t stack_size = 0;
    void* sanitizer_fake_stack = nullptr;
#if defined(CPU_DEVICE_RACECHECK)
    void* race_fiber = nullptr;   // the host thread's own sanitizer state
#endif
};

// Allocates a fiber with its stack (fibers are reused for the life of their host thread).
Fiber* create_fiber();
void destroy_fiber(Fiber* fiber);
// Stacks without a guard page of their own carry a canary at their lowest
// bytes; false when it was overwritten (the stack overflowed).
bool stack_intact(const Fiber* fiber);
// Makes the next switch to `fiber` start `entry(fiber)` on a fresh stack.
void prepare_fiber(Fiber* fiber, void (*entry)(Fiber*));
// Records the running host thread's stack bounds.
void init_host_context(HostContext* host);

// Saves the running context into `from_*` and resumes `to`. `from_fiber` null
// means the host context is the one being left; `to_fiber` null resumes the
// host context. `leaving_for_good` tells the sanitizer the left context will
// never be resumed.
inline void switch_context(HostContext* host, Fiber* from_fiber, Fiber* to_fiber, bool leaving_for_good) {
#if defined(CPU_DEVICE_ASAN)
    void** fake_stack = leaving_for_good ? nullptr
                        : from_fiber     ? &from_fiber->sanitizer_fake_stack
                                         : &host->sanitizer_fake_stack;
    __sanitizer_start_switch_fiber(fake_stack, to_fiber ? to_fiber->stack : host->stack_bottom,
                                   to_fiber ? to_fiber->stack_size : host->stack_size);
#else
    (void)leaving_for_good;
#endif
#if defined(CPU_DEVICE_RACECHECK)
    // No happens-before: a switch of fibers is the device's scheduling, not
    // synchronisation between the GPU threads.
    __tsan_switch_to_fiber(to_fiber ? to_fiber->race_fiber : host->race_fiber, __tsan_switch_to_fiber_no_sync);
#endif
#if defined(CPU_DEVICE_ASM_SWITCH)
    cpu_device_switch_stack(from_fiber ? &from_fiber->sp : &host->sp,
                            to_fiber ? to_fiber->sp : host->sp);
#else
    swapcontext(from_fiber ? &from_fiber->context : &host->context,
                to_fiber ? &to_fiber->context : &host->context);
#endif
#if defined(CPU_DEVICE_ASAN)
    __sanitizer_finish_switch_fiber(fake_stack ? *fake_stack : nullptr, nullptr, nullptr);
#endif
}

// Call first on a fresh fiber, completing the switch that started it.
void fiber_started();

}  // namespace detail
}  // namespace cpu_device
