// Internals shared by the execution headers and the scheduler: the per-thread
// and per-block records that the index macros read, the type-erased launch
// record, and the entry points of the fiber scheduler.
#pragma once

#include "cpu_device/detail/racecheck.h"
#include "cpu_device/runtime.h"

#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(hidden)

namespace cpu_device {
namespace detail {

struct Fiber;

// One GPU thread. Lives in the running block's table, indexed by the thread's
// linear index, for as long as the block runs.
struct ThreadContext {
    uint3 thread_idx;
    unsigned linear;
    int param;             // shuffle source lane, delta or lane mask
    int width;             // shuffle segment width
    unsigned long long value;   // the lane's operand of a warp operation
    unsigned long long result;  // what the operation hands back to the lane
    Fiber* fiber;
#if defined(CPU_DEVICE_RACECHECK)
    const void* race_last_atomic;  // for the fences' acquire
    bool race_release_pending;     // a fence since the last atomic
#endif
};

// The block a host thread is running.
struct BlockContext {
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
    void* dynamic_shared;
    unsigned long long block_rank;
    bool cooperative;
};

// Switched on every fiber switch and at every thread start. The default TLS
// model, not initial-exec: the device is linked into a Python extension that is
// dlopen'ed, and static TLS there is limited to a few hundred bytes, far less
// than the kernels' static shared memory (thread-local too) needs.
extern __thread ThreadContext* current_thread;
extern __thread BlockContext* current_block;

// A launch with the kernel and its arguments erased: `body(closure)` runs the
// kernel for the current thread.
struct LaunchRequest {
    void (*body)(const void* closure);
    const void* closure;
    const void* kernel;         // for naming the kernel in failure reports
    const char* signature;      // fallback name when the symbol is not found
    dim3 grid;
    dim3 block;
    std::size_t shared_bytes;
    bool cooperative;
};

// Validated elsewhere; runs every block and returns cudaSuccess or
// cudaErrorLaunchFailure (after printing the report).
cudaError_t run_launch(const LaunchRequest& request);

// Cores this process may run on (its CPU affinity mask, as taskset or a
// container sets it), never below 1: the host threads that run blocks and the
// multiprocessor count the devices report.
unsigned usable_cores();

// The order lanes and blocks start in: 0 forward, 1 reversed, 2 shuffled
// (control::Order).
void set_start_order(int order);
// Whether each block's dynamic shared memory starts as poison (control::set_poison).
void set_poison_shared_memory(bool on);

enum WarpOp : unsigned {
    kSyncWarp = 1,
    kShflIdx,
    kShflUp,
    kShflDown,
    kShflXor,
    kBallot,
    kAny,
    kAll,
    kMatchAny,
    kMatchAll,
    kReduceAdd,
    kReduceMinU,
    kReduceMaxU,
    kReduceMinS,
    kReduceMaxS,
    kReduceAnd,
    kReduceOr,
    kReduceXor,
};

enum BarrierKind : unsigned {
    kBarrierBlock = 64,
    kBarrierGrid,
};

// Parks the calling lane until every lane of `mask` (restricted to the lanes
// the warp has) has arrived at the same operation; returns the lane's result.
unsigned long long warp_exchange(WarpOp op, unsigned mask, unsigned long long value, int param,
                                 int width);
// Block barrier; returns how many arriving threads passed a non-zero
// predicate (low 32 bits) and how many arrived (high 32 bits).
unsigned long long block_barrier(int predicate);
// Grid barrier of a cooperative launch (block barrier, then all blocks).
void grid_barrier();
// Lanes of the caller's warp that reach the same call of __activemask
// (`site`) together: the caller waits until every other lane of its warp
// waits, too, or has exited.
unsigned active_lanes(const void* site);

#if defined(CPU_DEVICE_RACECHECK)
// What the race checker is told of atomics and fences: the first atomic write
// after a fence releases what the thread did before the fence; every atomic,
// and a fence after an atomic, acquires what was released at its address (the
// publish and consume halves of __threadfence). Atomics themselves are
// relaxed, as CUDA's are: without a fence they order nothing.
void race_atomic(const void* address, bool writes);
void race_fence();
// A host fence the sanitizer is not told of.
void race_fence_only();
// Whether `address` lies in the dynamic shared memory of the block this host
// thread runs (for naming the address space in race reports).
bool race_in_dynamic_shared(const void* address);
// Pinned host allocations (cudaMallocHost) as they are made and freed, and
// whether `address` lies in one (for naming the address space in reports;
// a few hundred at a time are recorded).
void race_note_pinned(const void* start, std::size_t bytes, bool live);
bool race_in_pinned_host_memory(const void* address);
// The full name of the kernel this host thread runs a block of, or null.
const char* race_current_kernel();
#endif

}  // namespace detail
}  // namespace cpu_device

#pragma GCC visibility pop
