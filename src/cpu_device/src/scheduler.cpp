// The fiber scheduler of one block: threads run one after another on the same
// fiber until one of them waits; a waiting thread parks its fiber and the host
// thread goes on with a thread made runnable meanwhile, or starts the next
// thread on a fresh fiber. The last arrival at a barrier or warp operation
// completes it for everybody, so a thread that never waits costs no switch.
#include "cpu_device/detail/fiber.h"
#include "cpu_device/detail/launch_state.h"
#include "cpu_device/detail/quiet_sync.h"
#include "cpu_device/detail/scheduler.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#if defined(CPU_DEVICE_RACECHECK)
#include <sys/mman.h>

// The sanitizer's atomic interface (libtsan exports it; GCC ships no header):
// an atomic store with release order replaces the token's clock, which is
// how a reused token forgets the operation before.
extern "C" void __tsan_atomic64_store(volatile long long* address, long long value, int order);

namespace cpu_device {
namespace detail {
void race_hooks_linked();
}  // namespace detail
}  // namespace cpu_device
#endif

namespace cpu_device {
namespace detail {

// The thread whose kernel code runs now on this host thread. It has to be set again whenever a
// fiber starts or resumes a thread, since warp and barrier calls take their caller from it.
__thread ThreadContext* current_thread = nullptr;
__thread BlockContext* current_block = nullptr;

namespace {

std::atomic<int> order_setting{0};
std::atomic<bool> poison_shared{false};
std::atomic<std::uint64_t> shuffle_counter{0x5EED};

}  // namespace

void set_start_order(int order) { order_setting.store(order, std::memory_order_relaxed); }
void set_poison_shared_memory(bool on) { poison_shared.store(on, std::memory_order_relaxed); }
int start_order() { return order_setting.load(std::memory_order_relaxed); }
// Returns the counter's value before the addition. The step is odd, so the sequence goes through
// all 64-bit values before one repeats, and concurrent callers get different seeds.
std::uint64_t next_shuffle_seed() { return shuffle_counter.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed); }

namespace {

// What a lane reads from a lane that has exited: undefined on a GPU.
constexpr unsigned long long kExitedValue = 0x7FA5A5A57FA5A5A5ull;

// Has to stay a power of two, because the ready ring wraps its positions with kMaxThreads - 1. The
// per-thread arrays are indexed without a bounds check, so launch.threads must not exceed it.
constexpr unsigned kMaxThreads = 1024;
constexpr unsigned kMaxWarps = kMaxThreads / 32;

// Lanes of one warp waiting at the same operation with the same mask.
struct Rendezvous {
    // The lanes still expected: the caller's mask cut to lanes that exist and have not exited. It
    // shrinks when a lane exits, and the operation completes once arrived equals it.
    unsigned mask;
    unsigned arrived;
    unsigned op;
};

struct WarpState {
    unsigned exist;    // lanes the block has
    unsigned exited;
    unsigned pending_count;
    // One entry per lane is enough, because a parked lane waits in one rendezvous only. Entries
    // are removed by moving the last one into the gap, so their order means nothing.
    Rendezvous pending[32];
};

struct Worker {
    HostContext host;
    // Every fiber this worker has created, and the owner of them. free_fibers holds a subset of
    // the same pointers, so only this list is destroyed.
    std::vector<Fiber*> fibers;
    std::vector<Fiber*> free_fibers;

    LaunchState* launch = nullptr;
    BlockContext block{};
    unsigned threads = 0;
    unsigned next_start = 0;
    // Threads of the block that have not exited, including those not started yet. A barrier is
    // complete when its arrivals equal this number.
    unsigned live = 0;
    uint3 next_index{0, 0, 0};

    // Threads parked at the current barrier. The arrival that completes it is not counted here, as
    // it never parks.
    unsigned barrier_arrived = 0;
    unsigned barrier_kind = 0;
    unsigned barrier_count = 0;
    unsigned barrier_waiters[kMaxThreads];

    ThreadContext* ready[kMaxThreads];  // runnable parked threads, in release order
    unsigned ready_head = 0;
    unsigned ready_count = 0;

    unsigned warp_count = 0;
    WarpState warps[kMaxWarps];
    ThreadContext table[kMaxThreads];

    int order = 0;          // control::Order of this block's starts and releases
    std::uint64_t seed = 0;
    unsigned mask_waiters[kMaxThreads];  // threads parked in __activemask
    unsigned mask_waiter_count = 0;

    bool failed = false;
    std::string reason;

    unsigned char* dynamic_shared = nullptr;
    std::size_t dynamic_capacity = 0;

#if defined(CPU_DEVICE_RACECHECK)
    long long race_token = 0;   // joins the clocks of a completed barrier or warp operation
    unsigned grid_barriers = 0; // passed by this block: the parity of the grid's token
#endif

    ~Worker() {
        for (Fiber* fiber : fibers) destroy_fiber(fiber);
        free_shared(dynamic_shared, dynamic_capacity);
    }

    // The race checker forgets what was said about mapped memory when it is
    // unmapped, and checks a free of the heap against the GPU threads'
    // accesses, which no host thread is ordered after: memory the kernels
    // touch is mapped there.
    static unsigned char* allocate_shared(std::size_t bytes) {
#if defined(CPU_DEVICE_RACECHECK)
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
#else
        return static_cast<unsigned char*>(std::aligned_alloc(256, bytes));
#endif
    }
    static void free_shared(unsigned char* p, std::size_t bytes) {
#if defined(CPU_DEVICE_RACECHECK)
        if (p != nullptr) munmap(p, bytes);
#else
        (void)bytes;
        std::free(p);
#endif
    }
#if defined(CPU_DEVICE_RACECHECK)
    static void* operator new(std::size_t bytes) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return p;
    }
    static void operator delete(void* p, std::size_t bytes) { munmap(p, bytes); }
#endif
};

// A plain pointer beside the owning object, so that scheduler calls can read it directly. Only
// run_block creates the worker, through this_worker; everything else relies on it being there.
__thread Worker* tls_worker = nullptr;

// Owns the host thread's worker; frees it when the host thread ends.
struct WorkerOwner {
    std::unique_ptr<Worker> worker;
    // The body runs before the worker member is destroyed, so tls_worker is cleared before the
    // memory it points to goes away.
    ~WorkerOwner() { tls_worker = nullptr; }
};
thread_local WorkerOwner worker_owner;

Worker& this_worker() {
    if (tls_worker == nullptr) {
        // Without parentheses after Worker, members that have no initializer are not zeroed first.
        // run_block resets the counters and warp states, and the array entries are written before
        // they are read.
        worker_owner.worker.reset(new Worker);
        tls_worker = worker_owner.worker.get();
        init_host_context(&tls_worker->host);
    }
    return *tls_worker;
}

void fiber_main(Fiber* me);

#if defined(CPU_DEVICE_RACECHECK)
constexpr unsigned kNoSync = __tsan_switch_to_fiber_no_sync;

// A fresh stack and sanitizer fiber for every GPU thread (a stack reused by
// another thread would show its locals as shared), made in the state of the
// block's host thread, which has seen only the device's own setup of the
// block; the thread then acquires its launch's start.
Fiber* take_fiber(Worker& w) {
    void* here = __tsan_get_current_fiber();
    if (here != w.host.race_fiber) __tsan_switch_to_fiber(w.host.race_fiber, kNoSync);
    Fiber* fiber = create_fiber();
    w.fibers.push_back(fiber);
    fiber->race_fiber = __tsan_create_fiber(0);
    if (here != w.host.race_fiber) __tsan_switch_to_fiber(here, kNoSync);
    prepare_fiber(fiber, &fiber_main);
    return fiber;
}

// The sanitizer keeps the history of only the last few dozen finished
// threads, and drops a race whose earlier access it can no longer trace back:
// with every GPU thread a fiber that finishes with its block, a race between
// two kernels (or blocks far apart) would go unreported. A GPU thread's
// sanitizer fiber is kept (idle) until this many newer ones have finished.
constexpr std::size_t kRetainedFibers = 4096;

void retain_fiber(void* race_fiber) {
    static QuietMutex mutex;
    static std::deque<void*>* retained = new std::deque<void*>();
    void* oldest = nullptr;
    {
        std::lock_guard<QuietMutex> lock(mutex);
        retained->push_back(race_fiber);
        if (retained->size() <= kRetainedFibers) return;
        oldest = retained->front();
        retained->pop_front();
    }
    __tsan_destroy_fiber(oldest);
}

// The block is over: its stacks go; its sanitizer fibers are retained.
void retire_fibers(Worker& w) {
    for (Fiber* fiber : w.fibers) {
        // A failed block's threads never exit; the launch ends for them too.
        if (w.failed) {
            __tsan_switch_to_fiber(fiber->race_fiber, kNoSync);
            w.launch->race_end.release();
            __tsan_switch_to_fiber(w.host.race_fiber, kNoSync);
        }
        retain_fiber(fiber->race_fiber);
        destroy_fiber(fiber);
    }
    // The failure's report was written by the thread that found it; the host
    // thread reads it (the launch has failed: nothing is left to check).
    if (w.failed) w.launch->race_end.acquire();
    w.fibers.clear();
    w.free_fibers.clear();
}

// Names the running GPU thread in the sanitizer's reports.
void name_thread(Worker& w, Fiber* fiber, const ThreadContext& c) {
    // The sanitizer keeps 63 characters of a name: the indices first, then
    // the kernel without its namespaces and parameters (the summary of the
    // report names it in full).
    const std::string& full = w.launch->race_kernel;
    std::size_t end = full.find('(');
    if (end == std::string::npos) end = full.size();
    std::size_t begin = 0;
    int depth = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (full[i] == '<') ++depth;
        if (full[i] == '>') --depth;
        if (depth == 0 && (full[i] == ' ' || (full[i] == ':' && i + 1 < end && full[i + 1] == ':')))
            begin = full[i] == ' ' ? i + 1 : i + 2;
    }
    char name[512];
    const uint3 b = w.block.block_idx;
    std::snprintf(name, sizeof name, "block (%u,%u,%u) thread (%u,%u,%u) %s", b.x, b.y, b.z, c.thread_idx.x,
                  c.thread_idx.y, c.thread_idx.z, full.substr(begin, end - begin).c_str());
    __tsan_set_fiber_name(fiber->race_fiber, name);
}

// Completes a barrier or warp operation for the sanitizer: each participant
// releases what it did before arriving, then each acquires all of it. Every
// participant is parked (or is the caller), so its clock is its arrival's.
template <typename Each>
void race_join(Worker& w, Each each) {
    void* here = __tsan_get_current_fiber();
    bool first = true;
    each([&](ThreadContext& c) {
        __tsan_switch_to_fiber(c.fiber->race_fiber, kNoSync);
        if (first) {
            __tsan_atomic64_store(&w.race_token, 0, 3 /* release */);
            first = false;
        } else {
            __tsan_release(&w.race_token);
        }
    });
    each([&](ThreadContext& c) {
        __tsan_switch_to_fiber(c.fiber->race_fiber, kNoSync);
        __tsan_acquire(&w.race_token);
    });
    __tsan_switch_to_fiber(here, kNoSync);
}

// The same across the grid: every thread of the block releases into the
// grid's token before the block arrives, or acquires from it after all have.
void race_grid(Worker& w, ThreadContext* self, bool release) {
    long long* token = w.launch->grid.race_sync[w.grid_barriers & 1].word();
    void* here = __tsan_get_current_fiber();
    auto one = [&](ThreadContext& c) {
        __tsan_switch_to_fiber(c.fiber->race_fiber, kNoSync);
        if (release) {
            __tsan_release(token);
        } else {
            __tsan_acquire(token);
        }
    };
    for (unsigned i = 0; i < w.barrier_arrived; ++i) one(w.table[w.barrier_waiters[i]]);
    if (self != nullptr) one(*self);
    __tsan_switch_to_fiber(here, kNoSync);
}
#else
Fiber* take_fiber(Worker& w) {
    Fiber* fiber;
    if (!w.free_fibers.empty()) {
        fiber = w.free_fibers.back();
        w.free_fibers.pop_back();
    } else {
        fiber = create_fiber();
        w.fibers.push_back(fiber);
    }
    prepare_fiber(fiber, &fiber_main);
    return fiber;
}
#endif

// Order 1 starts threads from the last to the first: with 64 threads, n = 0 gives thread 63. Other
// nonzero orders go through permute, which has to yield each thread number exactly once for n
// below w.threads.
__attribute__((noinline)) ThreadContext* start_reordered(Worker& w) {
    const unsigned n = w.next_start++;
    const unsigned t = w.order == 1 ? w.threads - 1 - n : static_cast<unsigned>(permute(n, w.threads, w.seed));
    ThreadContext& c = w.table[t];
    const dim3& d = w.block.block_dim;
    // The index can't be counted up here, so it is divided out of t. In a 4x2x2 block, thread 13
    // gets x = 13 % 4 = 1, y = 3 % 2 = 1 and z = 13 / 8 = 1.
    c.thread_idx = uint3{t % d.x, (t / d.x) % d.y, t / (d.x * d.y)};
    c.linear = t;
    return &c;
}

// Claims the next unstarted thread; the caller must have checked next_start < threads. In natural
// order next_index is carried along like an odometer, x fastest, which avoids a division per
// thread.
ThreadContext* start_next(Worker& w) {
    if (__builtin_expect(w.order != 0, 0)) return start_reordered(w);
    const unsigned t = w.next_start++;
    ThreadContext& c = w.table[t];
    c.thread_idx = w.next_index;
    c.linear = t;
    if (++w.next_index.x == w.block.block_dim.x) {
        w.next_index.x = 0;
        if (++w.next_index.y == w.block.block_dim.y) {
            w.next_index.y = 0;
            ++w.next_index.z;
        }
    }
    return &c;
}

// Appends at the tail, wrapping around: with head 1020 and 6 entries the slot is 1026 & 1023 = 2.
// The ring can't overflow, because a thread is queued only while it waits and so at most once.
void push_ready(Worker& w, ThreadContext& c) {
    w.ready[(w.ready_head + w.ready_count++) & (kMaxThreads - 1)] = &c;
}

// Needs ready_count to be nonzero. The head is wrapped at once, so ready[ready_head] can be read
// without a mask, as park does.
ThreadContext* pop_ready(Worker& w) {
    ThreadContext* c = w.ready[w.ready_head];
    w.ready_head = (w.ready_head + 1) & (kMaxThreads - 1);
    --w.ready_count;
    return c;
}

// ---------------------------------------------------------------------------
// Failure reports

const char* op_name(unsigned op) {
    switch (op) {
        case kSyncWarp: return "__syncwarp";
        case kShflIdx: return "__shfl_sync";
        case kShflUp: return "__shfl_up_sync";
        case kShflDown: return "__shfl_down_sync";
        case kShflXor: return "__shfl_xor_sync";
        case kBallot: return "__ballot_sync";
        case kAny: return "__any_sync";
        case kAll: return "__all_sync";
        case kMatchAny: return "__match_any_sync";
        case kMatchAll: return "__match_all_sync";
        case kReduceAdd: return "__reduce_add_sync";
        case kReduceMinU:
        case kReduceMinS: return "__reduce_min_sync";
        case kReduceMaxU:
        case kReduceMaxS: return "__reduce_max_sync";
        case kReduceAnd: return "__reduce_and_sync";
        case kReduceOr: return "__reduce_or_sync";
        case kReduceXor: return "__reduce_xor_sync";
        case kBarrierBlock: return "__syncthreads";
        case kBarrierGrid: return "the grid barrier";
        default: return "an unknown operation";
    }
}

// "0-3,7,9-31" for a set of lanes or threads.
void append_set(std::string& out, const std::vector<unsigned>& items) {
    for (std::size_t i = 0; i < items.size();) {
        std::size_t j = i;
        while (j + 1 < items.size() && items[j + 1] == items[j] + 1) ++j;
        if (i != 0) out += ',';
        out += std::to_string(items[i]);
        if (j > i) out += '-' + std::to_string(items[j]);
        i = j + 1;
    }
}

void append_lanes(std::string& out, unsigned mask) {
    std::vector<unsigned> lanes;
    for (unsigned l = 0; l < 32; ++l)
        if (mask & (1u << l)) lanes.push_back(l);
    append_set(out, lanes);
}

std::string hex_mask(unsigned mask) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", mask);
    return text;
}

// Leaves the block for good from a running thread: its fiber and every parked
// one are abandoned, and the host thread returns from run_block.
[[noreturn]] __attribute__((noinline)) void abort_block(Worker& w) {
    w.failed = true;
    // Never comes back, and destructors in the abandoned frames do not run. Callers therefore
    // finish building w.reason, with its temporary strings gone, before they call this function.
    switch_context(&w.host, current_thread->fiber, nullptr, true);
    std::abort();
}

// Writes into w.reason the barrier, if threads wait at one, and then each unfinished warp
// operation with the lanes it has and the lanes it lacks. It changes no scheduling state; the
// callers end the block.
__attribute__((noinline, cold)) void describe_deadlock(Worker& w) {
    std::string& r = w.reason;
    r = "no thread of the block can go on:";
    if (w.barrier_arrived != 0) {
        std::vector<unsigned> waiting(w.barrier_waiters, w.barrier_waiters + w.barrier_arrived);
        std::sort(waiting.begin(), waiting.end());
        r += ' ';
        r += op_name(w.barrier_kind);
        r += " has " + std::to_string(w.barrier_arrived) + " of " + std::to_string(w.live) +
             " live threads (threads ";
        append_set(r, waiting);
        r += "), the others wait at warp operations;";
    }
    for (unsigned warp = 0; warp < w.warp_count; ++warp) {
        const WarpState& ws = w.warps[warp];
        for (unsigned i = 0; i < ws.pending_count; ++i) {
            const Rendezvous& p = ws.pending[i];
            r += " warp " + std::to_string(warp) + ": lanes ";
            append_lanes(r, p.arrived);
            r += " wait at ";
            r += op_name(p.op);
            r += " with mask " + hex_mask(p.mask) + " for lanes ";
            append_lanes(r, p.mask & ~p.arrived);
            r += ", which wait elsewhere;";
        }
    }
    // Each clause ends in a semicolon; the last one is dropped.
    r.pop_back();
}

// ---------------------------------------------------------------------------
// Switching

// Every thread of the block waits: the threads parked in __activemask learn
// which lanes of their warp reached the same call with them. False when there
// were none, so nothing can go on.
__attribute__((noinline, cold)) bool resolve_active_masks(Worker& w) {
    // Runs only when no thread is ready and all have started, so each lane that could still reach
    // the call has had its chance.
    if (w.mask_waiter_count == 0) return false;
    for (unsigned i = 0; i < w.mask_waiter_count; ++i) {
        ThreadContext& a = w.table[w.mask_waiters[i]];
        unsigned lanes = 0;
        for (unsigned k = 0; k < w.mask_waiter_count; ++k) {
            const ThreadContext& b = w.table[w.mask_waiters[k]];
            // Lanes belong together when they share the warp and the call site that active_lanes
            // stored in value. If threads 32 and 34 wait at one site, both are lanes of warp 1 and
            // get the mask 0b101.
            if ((b.linear >> 5) == (a.linear >> 5) && b.value == a.value) lanes |= 1u << (b.linear & 31);
        }
        a.result = lanes;
    }
    // Queued only after all results are computed, in the order in which the threads arrived.
    for (unsigned i = 0; i < w.mask_waiter_count; ++i) push_ready(w, w.table[w.mask_waiters[i]]);
    w.mask_waiter_count = 0;
    return true;
}

// Nothing is ready and every thread has started.
__attribute__((noinline, cold)) void settle(Worker& w) {
    // On return at least one thread is ready; otherwise the block has been aborted and control
    // does not come back here.
    if (resolve_active_masks(w)) return;
    describe_deadlock(w);
    abort_block(w);
}

// The calling thread waits: run a ready thread, or start the next one. Returns
// the result the completing thread left for it.
__attribute__((noinline)) unsigned long long park(Worker& w, ThreadContext* t) {
    if (__builtin_expect(w.ready_count == 0 && w.next_start >= w.threads, 0)) {
        settle(w);
        // Resolving the masks may have queued the caller itself. At the head it simply returns,
        // since its own context has not been saved and can't be switched to. Further back it stays
        // queued, and the switch below saves its context before another thread can pop it.
        if (w.ready[w.ready_head] == t) {  // the caller was the one to wait for
            pop_ready(w);
            return t->result;
        }
    }
#if defined(CPU_DEVICE_RESUME_BY_JUMP)
    // The resumed thread goes straight back into its kernel (see fiber.h), so
    // its index record and its result are handed over here.
    if (__builtin_expect(w.ready_count != 0, 1)) {
        ThreadContext* next = pop_ready(w);
        current_thread = next;
        return cpu_device_park_stack(&t->fiber->sp, next->fiber->sp, next->result);
    }
    if (w.next_start < w.threads) return cpu_device_park_stack(&t->fiber->sp, take_fiber(w)->sp, 0);
    describe_deadlock(w);
    abort_block(w);
#else
    Fiber* next;
    if (__builtin_expect(w.ready_count != 0, 1)) {
        next = pop_ready(w)->fiber;
    } else if (w.next_start < w.threads) {
        next = take_fiber(w);
    } else {
        describe_deadlock(w);
        abort_block(w);
    }
    // Comes back when some other thread has made t ready and its fiber is picked. By then
    // current_thread names another thread, so it is restored before kernel code goes on.
    switch_context(&w.host, t->fiber, next, false);
    current_thread = t;
    return t->result;
#endif
}

bool grid_wait(Worker& w);

// Releases the threads of a completed barrier. `self` is the arriving thread
// that completed it, or null when the last missing thread exited instead.
unsigned long long complete_barrier(Worker& w, ThreadContext* self) {
    const unsigned arrived = w.barrier_arrived + (self != nullptr ? 1 : 0);
    const unsigned long long result =
        w.barrier_count | (static_cast<unsigned long long>(arrived) << 32);
#if defined(CPU_DEVICE_RACECHECK)
    if (w.barrier_kind == kBarrierGrid) race_grid(w, self, true);
#endif
    if (w.barrier_kind == kBarrierGrid && !grid_wait(w)) {
        if (self != nullptr) abort_block(w);
        w.failed = true;
        return 0;
    }
#if defined(CPU_DEVICE_RACECHECK)
    if (w.barrier_kind == kBarrierGrid) {
        race_grid(w, self, false);
        ++w.grid_barriers;
    } else {
        race_join(w, [&](auto&& f) {
            for (unsigned i = 0; i < w.barrier_arrived; ++i) f(w.table[w.barrier_waiters[i]]);
            if (self != nullptr) f(*self);
        });
    }
#endif
    for (unsigned i = 0; i < w.barrier_arrived; ++i) {
        const unsigned k = w.order != 0 ? w.barrier_arrived - 1 - i : i;
        ThreadContext& c = w.table[w.barrier_waiters[k]];
        c.result = result;
        push_ready(w, c);
    }
    w.barrier_arrived = 0;
    return result;
}

[[noreturn]] __attribute__((noinline, cold)) void barrier_fault(Worker& w, unsigned kind) {
    w.reason = std::string("threads of the block wait at ") + op_name(w.barrier_kind) + " and at " +
               op_name(kind) + " at the same time";
    abort_block(w);
}

unsigned long long barrier_arrive(Worker& w, ThreadContext* t, unsigned kind, int predicate) {
    // The first arrival fixes the kind and clears the sum. The others must bring the same kind,
    // because a block has only one barrier open at a time.
    if (w.barrier_arrived == 0) {
        w.barrier_kind = kind;
        w.barrier_count = 0;
    } else if (__builtin_expect(w.barrier_kind != kind, 0)) {
        barrier_fault(w, kind);
    }
    w.barrier_count += static_cast<unsigned>(predicate);
    // Compares with the live threads, not with all: if 2 of 64 have exited, the 62nd arrival
    // completes the barrier and returns without parking.
    if (w.barrier_arrived + 1 == w.live) return complete_barrier(w, t);
    w.barrier_waiters[w.barrier_arrived++] = t->linear;
    return park(w, t);
}

unsigned long long complete_warp(Worker& w, unsigned warp, unsigned mask, unsigned op, unsigned self_lane);

// As on sm_70 and later, an exited lane is no longer waited for: warp
// operations whose mask names it complete with the lanes that remain.
void thread_exited(Worker& w, ThreadContext* t) {
#if defined(CPU_DEVICE_RACECHECK)
    w.launch->race_end.release();
#endif
    --w.live;
    const unsigned warp = t->linear >> 5;
    WarpState& ws = w.warps[warp];
    const unsigned bit = 1u << (t->linear & 31);
    ws.exited |= bit;
    for (unsigned i = 0; i < ws.pending_count;) {
        Rendezvous& p = ws.pending[i];
        if ((p.mask & bit) == 0) {
            ++i;
            continue;
        }
        p.mask &= ~bit;
        if (p.arrived != p.mask) {
            ++i;
            continue;
        }
        const Rendezvous done = p;
        p = ws.pending[--ws.pending_count];
        complete_warp(w, warp, done.mask, done.op, 32);
    }
    if (w.barrier_arrived != 0 && w.barrier_arrived == w.live) complete_barrier(w, nullptr);
}

#if defined(CPU_DEVICE_RACECHECK)
// One GPU thread per fiber; then on to a thread not yet started (on a fresh
// fiber) or to a runnable one.
void fiber_main(Fiber* me) {
    fiber_started();
    Worker& w = *tls_worker;
    const LaunchRequest& request = *w.launch->request;
    if (w.next_start < w.threads && !w.failed) {
        ThreadContext* t = start_next(w);
        t->fiber = me;
        t->race_last_atomic = nullptr;
        t->race_release_pending = false;
        // The kernel boundary: the thread starts after what its launch's
        // stream operation has seen (its fiber was made by a host thread of
        // the device's own, which has seen nothing of the program's).
        w.launch->race_start.acquire();
        current_thread = t;
        name_thread(w, me, *t);
        request.body(request.closure);
        thread_exited(w, t);
    }
    if (!stack_intact(me)) {
        std::fputs("cpu_device: a kernel overflowed its fiber stack\n", stderr);
        std::abort();
    }
    Fiber* next = nullptr;
    if (!w.failed && w.next_start < w.threads) {
        next = take_fiber(w);
    } else {
        if (!w.failed && w.live != 0 && w.ready_count == 0) resolve_active_masks(w);
        if (!w.failed && w.live != 0) {
            if (w.ready_count != 0) {
                ThreadContext* resumed = pop_ready(w);
                current_thread = resumed;
                next = resumed->fiber;
            } else {
                describe_deadlock(w);
                w.failed = true;
            }
        }
    }
    switch_context(&w.host, me, next, true);
    std::abort();
}
#else
void fiber_main(Fiber* me) {
    fiber_started();
    Worker& w = *tls_worker;
    const LaunchRequest& request = *w.launch->request;
    while (w.next_start < w.threads && !w.failed) {
        ThreadContext* t = start_next(w);
        t->fiber = me;
        current_thread = t;
        request.body(request.closure);
        thread_exited(w, t);
    }
    // Nothing left to start on this fiber: hand the host thread on for good.
    if (!stack_intact(me)) {
        std::fputs("cpu_device: a kernel overflowed its fiber stack\n", stderr);
        std::abort();
    }
    w.free_fibers.push_back(me);
    Fiber* next = nullptr;
    if (!w.failed && w.live != 0 && w.ready_count == 0) resolve_active_masks(w);
    if (!w.failed && w.live != 0) {
        if (w.ready_count != 0) {
#if defined(CPU_DEVICE_RESUME_BY_JUMP)
            ThreadContext* resumed = pop_ready(w);
            current_thread = resumed;
            cpu_device_park_stack(&me->sp, resumed->fiber->sp, resumed->result);
#else
            next = pop_ready(w)->fiber;
#endif
        } else {
            describe_deadlock(w);
            w.failed = true;
        }
    }
    switch_context(&w.host, me, next, true);
    std::abort();
}
#endif

// ---------------------------------------------------------------------------
// Warp operations

bool valid_width(int width) { return width >= 1 && width <= 32 && (width & (width - 1)) == 0; }

// PTX takes the lane operand's low five bits.
unsigned shuffle_source(unsigned op, unsigned lane, int param, int width) {
    const unsigned last = static_cast<unsigned>(width) - 1;  // width is a power of two
    const unsigned p = static_cast<unsigned>(param) & 31u;
    switch (op) {
        // Picks lane p of the caller's own segment: lane 13 with width 8 and param 10 reads 8 +
        // (10 & 7) = 10.
        case kShflIdx: return (lane & ~last) + (p & last);
        // With width 8 and p = 2, lane 11 is at place 3 of its segment and reads lane 9, while
        // lane 9 is at place 1 and keeps its own value.
        case kShflUp: return (lane & last) >= p ? lane - p : lane;
        // With width 8 and p = 2, lane 13 reads lane 15, while lane 14 would cross the segment's
        // end (6 + 2 > 7) and keeps its own value.
        case kShflDown: return (lane & last) + static_cast<unsigned long long>(p) <= last ? lane + p : lane;
        default: {  // xor: lanes of earlier segments are reachable, later ones are not
            const unsigned long long j = lane ^ p;
            return j <= (lane | last) ? static_cast<unsigned>(j) : lane;
        }
    }
}

// Computes every lane's result of a completed warp operation and makes the
// other lanes runnable; returns the completing lane's result.
__attribute__((noinline)) unsigned long long complete_warp(Worker& w, unsigned warp, unsigned mask,
                                                           unsigned op, unsigned self_lane) {
    ThreadContext* lanes = &w.table[warp * 32];
    const unsigned exited = w.warps[warp].exited;
    switch (op) {
        case kSyncWarp: break;
        case kShflXor:
            for (unsigned m = mask; m != 0; m &= m - 1) {
                const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
                const unsigned j = l ^ (static_cast<unsigned>(lanes[l].param) & 31u);
                // Later segments are out of reach; a source outside the mask
                // has no defined value: the lane keeps its own, or reads the
                // exited-lane pattern from a lane that has exited.
                const bool reach = j <= (l | (static_cast<unsigned>(lanes[l].width) - 1));
                lanes[l].result = reach && ((mask >> j) & 1u)     ? lanes[j].value
                                  : reach && ((exited >> j) & 1u) ? kExitedValue
                                                                  : lanes[l].value;
            }
            break;
        case kShflIdx:
        case kShflUp:
        case kShflDown:
            for (unsigned m = mask; m != 0; m &= m - 1) {
                const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
                const unsigned src = shuffle_source(op, l, lanes[l].param, lanes[l].width);
                lanes[l].result = (mask >> src) & 1u     ? lanes[src].value
                                  : (exited >> src) & 1u ? kExitedValue
                                                         : lanes[l].value;
            }
            break;
        case kBallot:
        case kAny:
        case kAll: {
            unsigned ballot = 0;
            for (unsigned m = mask; m != 0; m &= m - 1) {
                const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
                ballot |= static_cast<unsigned>(lanes[l].value != 0) << l;
            }
            const unsigned long long result =
                op == kBallot ? ballot : op == kAny ? ballot != 0 : ballot == mask;
            for (unsigned m = mask; m != 0; m &= m - 1) lanes[__builtin_ctz(m)].result = result;
            break;
        }
        case kMatchAny:
            for (unsigned m = mask; m != 0; m &= m - 1) {
                const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
                unsigned same = 0;
                for (unsigned k = mask; k != 0; k &= k - 1) {
                    const unsigned o = static_cast<unsigned>(__builtin_ctz(k));
                    if (lanes[o].value == lanes[l].value) same |= 1u << o;
                }
                lanes[l].result = same;
            }
            break;
        case kMatchAll: {
            const unsigned long long first = lanes[__builtin_ctz(mask)].value;
            bool all = true;
            for (unsigned m = mask; m != 0; m &= m - 1) all &= lanes[__builtin_ctz(m)].value == first;
            for (unsigned m = mask; m != 0; m &= m - 1) lanes[__builtin_ctz(m)].result = all ? mask : 0;
            break;
        }
        default: {
            bool first = true;
            unsigned acc = 0;
            for (unsigned m = mask; m != 0; m &= m - 1) {
                const unsigned v = static_cast<unsigned>(lanes[__builtin_ctz(m)].value);
                if (first) {
                    acc = v;
                    first = false;
                    continue;
                }
                switch (op) {
                    case kReduceAdd: acc += v; break;
                    case kReduceMinU: acc = v < acc ? v : acc; break;
                    case kReduceMaxU: acc = v > acc ? v : acc; break;
                    case kReduceMinS:
                        acc = static_cast<int>(v) < static_cast<int>(acc) ? v : acc;
                        break;
                    case kReduceMaxS:
                        acc = static_cast<int>(v) > static_cast<int>(acc) ? v : acc;
                        break;
                    case kReduceAnd: acc &= v; break;
                    case kReduceOr: acc |= v; break;
                    default: acc ^= v; break;
                }
            }
            for (unsigned m = mask; m != 0; m &= m - 1) lanes[__builtin_ctz(m)].result = acc;
            break;
        }
    }
#if defined(CPU_DEVICE_RACECHECK)
    if ((mask & (mask - 1)) != 0)
        race_join(w, [&](auto&& f) {
            for (unsigned m = mask; m != 0; m &= m - 1) f(lanes[__builtin_ctz(m)]);
        });
#endif
    ThreadContext** ring = w.ready;
    unsigned tail = w.ready_head + w.ready_count;
    // self_lane 32: completed by an exiting lane, every lane of the mask resumes.
    const unsigned others = self_lane < 32 ? mask & ~(1u << self_lane) : mask;
    if (__builtin_expect(w.order != 0, 0)) {
        for (unsigned m = others; m != 0; m &= ~(1u << (31 - __builtin_clz(m))))
            ring[tail++ & (kMaxThreads - 1)] = &lanes[31 - __builtin_clz(m)];
    } else {
        for (unsigned m = others; m != 0; m &= m - 1) ring[tail++ & (kMaxThreads - 1)] = &lanes[__builtin_ctz(m)];
    }
    w.ready_count += static_cast<unsigned>(__builtin_popcount(others));
    return self_lane < 32 ? lanes[self_lane].result : 0;
}

}  // namespace

namespace {

enum WarpFault { kMaskWithoutCaller, kBadWidth, kMixedOps };

// Failure reports stay out of the warp operation's own frame, which every
// parked lane keeps on its stack.
__attribute__((noinline, cold)) void describe_warp_fault(Worker& w, WarpFault fault, unsigned op,
                                                         unsigned mask, int width) {
    const ThreadContext* t = current_thread;
    const unsigned lane = t->linear & 31;
    const unsigned warp = t->linear >> 5;
    const WarpState& ws = w.warps[warp];
    const std::string who = "lane " + std::to_string(lane) + " of warp " + std::to_string(warp);
    std::string& r = w.reason;
    switch (fault) {
        case kMaskWithoutCaller:
            r = who + " calls " + op_name(op) + " with mask " + hex_mask(mask) + ", which does not name it";
            break;
        case kBadWidth:
            r = who + " calls " + op_name(op) + " with width " + std::to_string(width) +
                " (must be a power of two from 1 to 32)";
            break;
        case kMixedOps: {
            const unsigned effective = mask & ws.exist & ~ws.exited;
            // Computed as in warp_exchange. This fault is raised only after an entry with that
            // mask was found, so the search below needs no end check.
            unsigned i = 0;
            while (ws.pending[i].mask != effective) ++i;
            r = "lanes of warp " + std::to_string(warp) + " with mask " + hex_mask(effective) +
                " reached different warp operations: lanes ";
            append_lanes(r, ws.pending[i].arrived);
            r += std::string(" at ") + op_name(ws.pending[i].op) + ", lane " + std::to_string(lane) +
                 " at " + op_name(op);
            break;
        }
    }
}

// The report is complete (its temporaries gone) before the frame is abandoned.
[[noreturn]] __attribute__((noinline, cold)) void warp_fault(Worker& w, WarpFault fault, unsigned op,
                                                             unsigned mask, int width) {
    describe_warp_fault(w, fault, op, mask, width);
    abort_block(w);
}

}  // namespace

// Gathers the lanes that name the same effective mask. Each one leaves its operands in its
// ThreadContext and parks, except the last, which computes all results and returns without a
// switch.
unsigned long long warp_exchange(WarpOp op, unsigned mask, unsigned long long value, int param,
                                 int width) {
    Worker& w = *tls_worker;
    ThreadContext* t = current_thread;
    const unsigned linear = t->linear;
    const unsigned lane = linear & 31;
    const unsigned bit = 1u << lane;
    WarpState& ws = w.warps[linear >> 5];
    // Drops lanes that can't arrive. In a block of 12 threads a full mask becomes 0xfff, and once
    // lane 3 has exited, 0xff7, so different spellings of the same set of lanes meet in one entry.
    const unsigned effective = mask & ws.exist & ~ws.exited;
    if (__builtin_expect((effective & bit) == 0, 0)) warp_fault(w, kMaskWithoutCaller, op, mask, width);
    // The range test relies on the shuffle operations being consecutive in WarpOp. Width 32 is
    // valid and skips the check.
    if (__builtin_expect(width != 32, 0) && op >= kShflIdx && op <= kShflXor && !valid_width(width))
        warp_fault(w, kBadWidth, op, mask, width);
    // Stored before any wait, because whichever lane arrives last reads the operands of all from
    // the table.
    t->value = value;
    t->param = param;
    t->width = width;
    Rendezvous* p = ws.pending;
    Rendezvous* const end = p + ws.pending_count;
    while (p != end && p->mask != effective) ++p;
    if (p == end) {
        // A lane that waits for nobody else completes on the spot, with no entry and no park.
        if (effective == bit) return complete_warp(w, linear >> 5, bit, op, lane);
        *p = Rendezvous{effective, bit, op};
        ++ws.pending_count;
        return park(w, t);
    }
    if (__builtin_expect(p->op != op, 0)) warp_fault(w, kMixedOps, op, mask, width);
    p->arrived |= bit;
    if (p->arrived != effective) return park(w, t);
    *p = *(end - 1);
    // The entry is removed before completion, so a released lane that repeats the operation opens
    // a new one.
    --ws.pending_count;
    return complete_warp(w, linear >> 5, effective, op, lane);
}

unsigned long long block_barrier(int predicate) {
    return barrier_arrive(*tls_worker, current_thread, kBarrierBlock, predicate);
}

void grid_barrier() {
    Worker& w = *tls_worker;
    // A block waiting in grid_wait holds its host thread, so the barrier can complete only if all
    // blocks of the grid run at the same time.
    if (!w.block.cooperative) {
        w.reason = "the grid barrier is used in a launch that is not cooperative";
        abort_block(w);
    }
    barrier_arrive(w, current_thread, kBarrierGrid, 0);
}

unsigned active_lanes(const void* site) {
    Worker& w = *tls_worker;
    ThreadContext* t = current_thread;
    // The call site's address is the key by which resolve_active_masks groups lanes. The call
    // returns only after the whole block has come to a stop, with the lane mask as the result.
    t->value = reinterpret_cast<std::uintptr_t>(site);
    w.mask_waiters[w.mask_waiter_count++] = t->linear;
    return static_cast<unsigned>(park(w, t));
}

namespace {

// Called by the thread that completed its block's part of a grid barrier:
// waits, holding the host thread, until every block of the grid has arrived.
bool grid_wait(Worker& w) {
    LaunchState& launch = *w.launch;
    GridState& g = launch.grid;
    // Read before the arrival is counted. Read afterwards, it could already be the next
    // generation, and this block would sleep through its own release.
    const std::uint32_t generation = g.generation.load(std::memory_order_acquire);
    if (g.arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == g.blocks) {
        // Reset before the new generation is published, so blocks that are released and reach the
        // next grid barrier count from 0.
        g.arrived.store(0, std::memory_order_relaxed);
        g.generation.store(generation + 1, std::memory_order_release);
        futex_wake(&g.generation, 1 << 30);
        return true;
    }
    unsigned spins = 0;
    while (g.generation.load(std::memory_order_acquire) == generation) {
        if (launch.failed.load(std::memory_order_relaxed)) {
            w.reason = "stopped at the grid barrier because another block failed";
            return false;
        }
        // A block that has finished never arrives again.
        if (g.finished.load() != 0 && g.generation.load() == generation) {
            w.reason = "the grid barrier waits for " + std::to_string(g.finished.load()) +
                       " block(s) whose threads have all exited";
            return false;
        }
        // Spins g.spins times at most before it sleeps. The futex sleeps only while the generation
        // is still the old one, so a wake just before the call is not lost, and each return leads
        // back to the checks above.
        if (++spins < g.spins) {
            cpu_relax();
        } else {
            futex_wait(&g.generation, generation, 2000000);
        }
    }
    return true;
}

}  // namespace

#if defined(CPU_DEVICE_RACECHECK)
void race_atomic(const void* address, bool writes) {
    ThreadContext* t = current_thread;
    if (t == nullptr) return;
    if (writes && t->race_release_pending) {
        __tsan_release(const_cast<void*>(address));
        t->race_release_pending = false;
    }
    // The reading side of the fence-and-atomic idiom needs no fence of its
    // own in CUDA's documented examples (the last block to arrive reads the
    // others' results): an atomic acquires what fenced atomics released.
    __tsan_acquire(const_cast<void*>(address));
    t->race_last_atomic = address;
}

const char* race_current_kernel() {
    const Worker* w = tls_worker;
    return w != nullptr && w->launch != nullptr && current_block != nullptr ? w->launch->race_kernel.c_str() : nullptr;
}

bool race_in_dynamic_shared(const void* address) {
    const Worker* w = tls_worker;
    if (w == nullptr || w->dynamic_shared == nullptr) return false;
    const auto* p = static_cast<const unsigned char*>(address);
    return p >= w->dynamic_shared && p < w->dynamic_shared + w->dynamic_capacity;
}

void race_fence_only() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

void race_fence() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    ThreadContext* t = current_thread;
    if (t == nullptr) return;
    if (t->race_last_atomic != nullptr) __tsan_acquire(const_cast<void*>(t->race_last_atomic));
    t->race_release_pending = true;
}
#endif

bool run_block(LaunchState& launch, unsigned long long rank, std::string* reason) {
    Worker& w = this_worker();
    const LaunchRequest& request = *launch.request;
    w.launch = &launch;
    const unsigned long long gx = request.grid.x;
    const unsigned long long gy = request.grid.y;
    w.block.block_idx = uint3{static_cast<unsigned>(rank % gx), static_cast<unsigned>((rank / gx) % gy),
                              static_cast<unsigned>(rank / (gx * gy))};
    w.block.block_dim = request.block;
    w.block.grid_dim = request.grid;
    w.block.block_rank = rank;
    w.block.cooperative = request.cooperative;
    if (request.shared_bytes > w.dynamic_capacity) {
        Worker::free_shared(w.dynamic_shared, w.dynamic_capacity);
        const std::size_t bytes = (request.shared_bytes + 255) & ~std::size_t(255);
        w.dynamic_shared = Worker::allocate_shared(bytes);
        if (w.dynamic_shared == nullptr) {
            w.dynamic_capacity = 0;
            *reason = "cannot allocate the block's dynamic shared memory";
            return false;
        }
        w.dynamic_capacity = bytes;
    }
    w.block.dynamic_shared = w.dynamic_shared;
    // A GPU's shared memory holds what the last block there left.
    if (request.shared_bytes != 0 && poison_shared.load(std::memory_order_relaxed)) {
        const std::uint32_t word = 0x7FA5A5A5u;  // control::poison_word
        for (std::size_t i = 0; i + 4 <= request.shared_bytes; i += 4) std::memcpy(w.dynamic_shared + i, &word, 4);
    }

    w.threads = launch.threads;
    w.next_start = 0;
    w.live = w.threads;
    w.next_index = uint3{0, 0, 0};
    w.barrier_arrived = 0;
    w.ready_head = 0;
    w.ready_count = 0;
    w.failed = false;
    w.mask_waiter_count = 0;
    w.order = launch.order;
    w.seed = launch.seed ^ (rank * 0xD1B54A32D192ED03ull);
    w.warp_count = (w.threads + 31) / 32;
    for (unsigned i = 0; i < w.warp_count; ++i) {
        const unsigned lanes = w.threads - i * 32;
        w.warps[i].exist = lanes >= 32 ? 0xffffffffu : (1u << lanes) - 1;
        w.warps[i].exited = 0;
        w.warps[i].pending_count = 0;
    }

    current_block = &w.block;
    Fiber* first = take_fiber(w);
    switch_context(&w.host, nullptr, first, false);
    current_thread = nullptr;
    current_block = nullptr;
#if defined(CPU_DEVICE_RACECHECK)
    race_hooks_linked();
    retire_fibers(w);
    w.grid_barriers = 0;
    if (!w.failed) return true;
    *reason = w.reason;
    return false;
#endif
    if (!w.failed) return true;
    // Every fiber of the block is free again; those left mid-frame need a fresh start.
    w.free_fibers = w.fibers;
    for (Fiber* fiber : w.fibers) fiber->abandoned = true;
    *reason = w.reason;
    return false;
}

}  // namespace detail
}  // namespace cpu_device
