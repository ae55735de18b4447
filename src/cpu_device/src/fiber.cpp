// Fiber stacks and context switches (see detail/fiber.h).
#include "cpu_device/detail/fiber.h"
#include "cpu_device/detail/quiet_sync.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#if defined(CPU_DEVICE_ASM_SWITCH)
extern "C" void cpu_device_fiber_trampoline();

// cpu_device_switch_stack pushes the callee-saved registers of the System V
// x86-64 convention, stores the stack pointer, loads the other context's and
// pops its registers. The floating-point control state is deliberately not
// switched: every fiber runs with its host thread's settings.
// cpu_device_fiber_trampoline is the first frame of a fresh fiber; the prepared
// stack holds the entry function in r13 and its argument in r12.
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

    .globl cpu_device_park_stack
    .hidden cpu_device_park_stack
    .type cpu_device_park_stack, @function
    .p2align 4
cpu_device_park_stack:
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
    movq %rdx, %rax
    popq %rcx
    jmpq *%rcx
    .cfi_endproc
    .size cpu_device_park_stack, .-cpu_device_park_stack

    .globl cpu_device_fiber_trampoline
    .hidden cpu_device_fiber_trampoline
    .type cpu_device_fiber_trampoline, @function
    .p2align 4
cpu_device_fiber_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    endbr64
    xorl %ebp, %ebp
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size cpu_device_fiber_trampoline, .-cpu_device_fiber_trampoline
)");
#endif

namespace cpu_device {
namespace detail {

namespace {

// The sanitizers' instrumented frames are several times larger.
#if defined(CPU_DEVICE_ASAN)
constexpr std::size_t kStackBytes = 1024 * 1024;
#elif defined(CPU_DEVICE_RACECHECK)
constexpr std::size_t kStackBytes = 192 * 1024;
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

// The fiber's record sits at the top of its own stack, in the lines the
// running frames use anyway, so a switch touches no separate allocation.
Fiber* place_fiber(char* stack, void* mapping, std::size_t mapping_size, bool guarded) {
    // Stack tops a multiple of the page size apart would all fall into the same
    // cache sets; spread them over a page.
    static std::atomic<unsigned> created{0};
    const std::size_t color = (created.fetch_add(1) * 17u % 64u) * 64u;
    const std::uintptr_t record =
        (reinterpret_cast<std::uintptr_t>(stack) + kStackBytes - color - sizeof(Fiber)) &
        ~std::uintptr_t(63);
    Fiber* fiber = new (reinterpret_cast<void*>(record)) Fiber;
    fiber->stack = stack;
    fiber->stack_size = record - reinterpret_cast<std::uintptr_t>(stack);
    fiber->mapping = mapping;
    fiber->mapping_size = mapping_size;
    fiber->guarded = guarded;
    return fiber;
}

#if defined(CPU_DEVICE_RACECHECK)
// Every GPU thread needs a stack whose earlier accesses the sanitizer has
// forgotten. Mapping the stack afresh over itself does that; unmapping and
// mapping new ones would fragment the sanitizer's own shadow mappings until
// the process runs out of them, so the stacks stay, in a pool.
QuietMutex pool_mutex;
std::vector<char*>& stack_pool() {
    static std::vector<char*>* pool = new std::vector<char*>();
    return *pool;
}
// Made before main, as a guarded static's first use orders later ones.
[[maybe_unused]] const bool stack_pool_made = (stack_pool(), true);

Fiber* create_fiber() {
    const std::size_t guard = page_size();
    char* base = nullptr;
    {
        std::lock_guard<QuietMutex> lock(pool_mutex);
        if (!stack_pool().empty()) {
            base = stack_pool().back();
            stack_pool().pop_back();
        }
    }
    if (base == nullptr) {
        base = static_cast<char*>(map_stack_region(kStackBytes + guard));
        if (mprotect(base, guard, PROT_NONE) != 0) out_of_memory();
    } else if (mmap(base + guard, kStackBytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED) {
        out_of_memory();
    }
    return place_fiber(base + guard, base, kStackBytes + guard, true);
}

void destroy_fiber(Fiber* fiber) {
    char* base = static_cast<char*>(fiber->mapping);
    fiber->~Fiber();
    std::lock_guard<QuietMutex> lock(pool_mutex);
    stack_pool().push_back(base);
}

bool stack_intact(const Fiber*) { return true; }  // every stack has its guard page
#else
Fiber* create_fiber() {
    const std::size_t guard = page_size();
    if (guarded_fibers.fetch_add(1) < kGuardedFibers) {
        char* base = static_cast<char*>(map_stack_region(kStackBytes + guard));
        // Stacks grow down: the guard page below the stack turns an overflow into a fault.
        if (mprotect(base, guard, PROT_NONE) != 0) out_of_memory();
        return place_fiber(base + guard, base, kStackBytes + guard, true);
    }
    char* stack;
    {
        std::lock_guard<std::mutex> lock(slab_mutex);
        if (slab_left == 0) {
            char* base = static_cast<char*>(map_stack_region(guard + kSlabFibers * kStackBytes));
            if (mprotect(base, guard, PROT_NONE) != 0) out_of_memory();
            slab_next = base + guard;
            slab_left = kSlabFibers;
        }
        stack = slab_next;
        slab_next += kStackBytes;
        --slab_left;
    }
    for (std::size_t i = 0; i < kCanaryBytes / sizeof(std::uint64_t); ++i)
        reinterpret_cast<std::uint64_t*>(stack)[i] = kCanary;
    return place_fiber(stack, stack, kStackBytes, false);
}

bool stack_intact(const Fiber* fiber) {
    if (fiber->guarded) return true;
    for (std::size_t i = 0; i < kCanaryBytes / sizeof(std::uint64_t); ++i)
        if (reinterpret_cast<const std::uint64_t*>(fiber->stack)[i] != kCanary) return false;
    return true;
}

void destroy_fiber(Fiber* fiber) {
#if defined(CPU_DEVICE_ASAN)
    // The sanitizer keeps the redzone marks of the frames still on the stack
    // (a parked fiber's few, an aborted block's any) after the unmap, and a
    // stack mapped here later would inherit them. Not the whole stack, unless
    // aborted: clearing that much shadow commits it.
    constexpr std::size_t kParkedFrames = 64 * 1024;
    const std::size_t live = fiber->abandoned ? kStackBytes : kParkedFrames;
    __asan_unpoison_memory_region(fiber->stack + kStackBytes - live, live);
#endif
    void* mapping = fiber->mapping;
    const std::size_t size = fiber->mapping_size;
    fiber->~Fiber();
    munmap(mapping, size);
}
#endif

#if !defined(CPU_DEVICE_ASM_SWITCH)
void ucontext_entry(unsigned high, unsigned low) {
    Fiber* fiber = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(high) << 32) | low);
    fiber->entry(fiber);
}
#endif

void prepare_fiber(Fiber* fiber, void (*entry)(Fiber*)) {
#if defined(CPU_DEVICE_ASAN)
    // Frames left behind by an aborted block still carry their poisoned redzones.
    if (fiber->abandoned) __asan_unpoison_memory_region(fiber->stack, fiber->stack_size);
#endif
    fiber->abandoned = false;
    fiber->sanitizer_fake_stack = nullptr;
#if defined(CPU_DEVICE_ASM_SWITCH)
    // Layout popped by cpu_device_switch_stack: r15 r14 r13 r12 rbx rbp, then
    // the return address. After the return the stack is 16-byte aligned, as the
    // trampoline's call requires.
    std::uintptr_t top =
        (reinterpret_cast<std::uintptr_t>(fiber->stack) + fiber->stack_size) & ~std::uintptr_t(15);
    void** sp = reinterpret_cast<void**>(top - 72);
    sp[0] = nullptr;                                                 // r15
    sp[1] = nullptr;                                                 // r14
    sp[2] = reinterpret_cast<void*>(entry);                          // r13
    sp[3] = fiber;                                                   // r12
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
    // makecontext passes int arguments only: the pointer travels in two halves.
    const std::uintptr_t bits = reinterpret_cast<std::uintptr_t>(fiber);
    fiber->entry = entry;
    makecontext(&fiber->context, reinterpret_cast<void (*)()>(&ucontext_entry), 2,
                static_cast<unsigned>(bits >> 32), static_cast<unsigned>(bits & 0xffffffffu));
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
#if defined(CPU_DEVICE_RACECHECK)
    host->race_fiber = __tsan_get_current_fiber();
#endif
}

void fiber_started() {
#if defined(CPU_DEVICE_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

}  // namespace detail
}  // namespace cpu_device
