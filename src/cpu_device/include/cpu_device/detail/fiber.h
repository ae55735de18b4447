// Fibers of the CPU device: a stack of their own (mmap'd, with a guard page)
// and a minimal saved context. Switching saves only what the calling
// convention makes callee-saved, which is what makes a warp operation cheap.
#pragma once

#include <cstddef>

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace cpu_device {
namespace detail {

struct Fiber {
#if defined(__x86_64__)
    void* sp = nullptr;
#else
    ucontext_t context;
#endif
    char* stack = nullptr;        // lowest usable byte (above the guard page)
    std::size_t stack_size = 0;   // usable bytes
    void* sanitizer_fake_stack = nullptr;
    void* mapping = nullptr;      // the region this fiber unmaps when destroyed
    std::size_t mapping_size = 0;
    bool guarded = false;         // a guard page lies right below the stack
    bool abandoned = false;       // left in the middle of a frame
};

// The host thread's own stack, the context a worker returns to.
struct HostContext {
#if defined(__x86_64__)
    void* sp = nullptr;
#else
    ucontext_t context;
#endif
    const void* stack_bottom = nullptr;
    std::size_t stack_size = 0;
    void* sanitizer_fake_stack = nullptr;
};

// Allocates a fiber with its stack (fibers are reused for the life of their host thread).
Fiber* create_fiber();
void destroy_fiber(Fiber* fiber);
// Stacks without a guard page of their own carry a canary at their lowest
// bytes; false when it was overwritten (the stack overflowed).
bool stack_intact(const Fiber* fiber);
// Makes the next switch to `fiber` start `entry()` on a fresh stack.
void prepare_fiber(Fiber* fiber, void (*entry)());
// Records the running host thread's stack bounds.
void init_host_context(HostContext* host);

// Saves the running context into `from_*` and resumes `to`. `from_fiber` null
// means the host context is the one being left; `to_fiber` null resumes the
// host context. `leaving_for_good` tells the sanitizer the left context will
// never be resumed.
void switch_context(HostContext* host, Fiber* from_fiber, Fiber* to_fiber, bool leaving_for_good);

// Call first on a fresh fiber, completing the switch that started it.
void fiber_started();

}  // namespace detail
}  // namespace cpu_device
