// Fiber stacks and context switches (see detail/fiber.h).
#include "cpu_device/detail/fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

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

#if defined(__x86_64__)
extern "C" void cpu_device_switch_stack(void** save_sp, void* resume_sp);
extern "C" void cpu_device_fiber_trampoline();

// cpu_device_switch_stack pushes the callee-saved registers of the System V
// x86-64 convention, stores the stack pointer, loads the other context's and
// pops its registers. The floating-point control state is deliberately not
// switched: every fiber runs with its host thread's settings.
// cpu_device_fiber_trampoline is the first frame of a fresh fiber; the prepared
// stack holds the entry function in r13.
asm(R"(
    .text
    .globl cpu_device_switch_stack
    .hidden cpu_device_switch_stack
    .type cpu_device_switch_stack, @function
    .p2align 4
cpu_device_switch_stack:
    .cfi_startproc
    endbr64
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size cpu_device_switch_stack, .-cpu_device_switch_stack

    .globl cpu_device_fiber_trampoline
    .hidden cpu_device_fiber_trampoline
    .type cpu_device_fiber_trampoline, @function
    .p2align 4
cpu_device_fiber_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    endbr64
    xorl %ebp, %ebp
    callq *%r13
    ud2
    .cfi_endproc
    .size cpu_device_fiber_trampoline, .-cpu_device_fiber_trampoline
)");
#endif

namespace cpu_device {
namespace detail {

namespace {

// The sanitizer's instrumented frames are several times larger.
#if defined(CPU_DEVICE_ASAN)
constexpr std::size_t kStackBytes = 1024 * 1024;
#else
constexpr std::size_t kStackBytes = 128 * 1024;
#endif

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

[[noreturn]] void out_of_memory() {
    std::fputs("cpu_device: cannot map a fiber stack\n", stderr);
    std::abort();
}

// A guard page splits its mapping in two, and the kernel limits a process to
// about 65530 mappings, while a cooperative grid can park tens of thousands
// of threads at once. The first fibers get a guard page each; later ones are
// carved from slabs with a guard page below the slab and a canary below
// every stack.
constexpr unsigned kGuardedFibers = 8192;
constexpr unsigned kSlabFibers = 64;
constexpr std::uint64_t kCanary = 0x5afe57ac6b0dfeedull;
constexpr std::size_t kCanaryBytes = 64;

std::atomic<unsigned> guarded_fibers{0};
std::mutex slab_mutex;
char* slab_next = nullptr;
unsigned slab_left = 0;

void* map_stack_region(std::size_t bytes) {
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) out_of_memory();
    return base;
}

}  // namespace

Fiber* create_fiber() {
    const std::size_t guard = page_size();
    Fiber* fiber = new Fiber;
    fiber->stack_size = kStackBytes;
    if (guarded_fibers.fetch_add(1) < kGuardedFibers) {
        char* base = static_cast<char*>(map_stack_region(kStackBytes + guard));
        // Stacks grow down: the guard page below the stack turns an overflow into a fault.
        if (mprotect(base, guard, PROT_NONE) != 0) out_of_memory();
        fiber->stack = base + guard;
        fiber->mapping = base;
        fiber->mapping_size = kStackBytes + guard;
        fiber->guarded = true;
        return fiber;
    }
    std::lock_guard<std::mutex> lock(slab_mutex);
    if (slab_left == 0) {
        char* base = static_cast<char*>(map_stack_region(guard + kSlabFibers * kStackBytes));
        if (mprotect(base, guard, PROT_NONE) != 0) out_of_memory();
        slab_next = base + guard;
        slab_left = kSlabFibers;
    }
    fiber->stack = slab_next;
    fiber->mapping = slab_next;
    fiber->mapping_size = kStackBytes;
    slab_next += kStackBytes;
    --slab_left;
    for (std::size_t i = 0; i < kCanaryBytes / sizeof(std::uint64_t); ++i)
        reinterpret_cast<std::uint64_t*>(fiber->stack)[i] = kCanary;
    return fiber;
}

bool stack_intact(const Fiber* fiber) {
    if (fiber->guarded) return true;
    for (std::size_t i = 0; i < kCanaryBytes / sizeof(std::uint64_t); ++i)
        if (reinterpret_cast<const std::uint64_t*>(fiber->stack)[i] != kCanary) return false;
    return true;
}

void destroy_fiber(Fiber* fiber) {
    munmap(fiber->mapping, fiber->mapping_size);
    delete fiber;
}

void prepare_fiber(Fiber* fiber, void (*entry)()) {
#if defined(CPU_DEVICE_ASAN)
    // Frames left behind by an aborted block still carry their poisoned redzones.
    if (fiber->abandoned) __asan_unpoison_memory_region(fiber->stack, fiber->stack_size);
#endif
    fiber->abandoned = false;
    fiber->sanitizer_fake_stack = nullptr;
#if defined(__x86_64__)
    // Layout popped by cpu_device_switch_stack: r15 r14 r13 r12 rbx rbp, then
    // the return address. After the return the stack is 16-byte aligned, as the
    // trampoline's call requires.
    std::uintptr_t top =
        (reinterpret_cast<std::uintptr_t>(fiber->stack) + fiber->stack_size) & ~std::uintptr_t(15);
    void** sp = reinterpret_cast<void**>(top - 72);
    sp[0] = nullptr;                                                 // r15
    sp[1] = nullptr;                                                 // r14
    sp[2] = reinterpret_cast<void*>(entry);                          // r13
    sp[3] = nullptr;                                                 // r12
    sp[4] = nullptr;                                                 // rbx
    sp[5] = nullptr;                                                 // rbp
    sp[6] = reinterpret_cast<void*>(&cpu_device_fiber_trampoline);   // return address
    sp[7] = nullptr;
    fiber->sp = sp;
#else
    getcontext(&fiber->context);
    fiber->context.uc_stack.ss_sp = fiber->stack;
    fiber->context.uc_stack.ss_size = fiber->stack_size;
    fiber->context.uc_link = nullptr;
    makecontext(&fiber->context, entry, 0);
#endif
}

void init_host_context(HostContext* host) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* address = nullptr;
        std::size_t size = 0;
        pthread_attr_getstack(&attr, &address, &size);
        host->stack_bottom = address;
        host->stack_size = size;
        pthread_attr_destroy(&attr);
    }
}

void switch_context(HostContext* host, Fiber* from_fiber, Fiber* to_fiber, bool leaving_for_good) {
#if defined(CPU_DEVICE_ASAN)
    void** fake_stack = leaving_for_good ? nullptr
                        : from_fiber     ? &from_fiber->sanitizer_fake_stack
                                         : &host->sanitizer_fake_stack;
    __sanitizer_start_switch_fiber(fake_stack, to_fiber ? to_fiber->stack : host->stack_bottom,
                                   to_fiber ? to_fiber->stack_size : host->stack_size);
#else
    (void)leaving_for_good;
#endif
#if defined(__x86_64__)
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

void fiber_started() {
#if defined(CPU_DEVICE_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

}  // namespace detail
}  // namespace cpu_device
