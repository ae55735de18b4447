// Test controls of the CPU device: failure paths a healthy device never shows,
// and the checks that make ordering and initialisation faults visible. Not part
// of the CUDA build.
//
// The checks start from the environment variable CPU_DEVICE_CHECKS, a comma
// list of:
//   async     streams are ordered queues whose work starts only when the host
//             waits for it, queries it or fills the queue;
//   sync      queued work runs at once, before the call returns (the default);
//   poison    new device allocations, and freed ones, hold signalling-NaN words
//             (past 128 MiB only their first and last 64 MiB), and so does
//             each block's dynamic shared memory when the block starts;
//   reverse   the lanes of each warp and the blocks of each grid start in
//             reversed order, and released lanes resume in reversed order;
//   shuffle   the same in a shuffled order that changes from launch to launch.
// reset() returns to what the environment asked for.
#pragma once

#include "cpu_device/runtime.h"

#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(hidden)

namespace cpu_device {
namespace control {

// Back to the defaults: two devices, default capacities, cooperative launch
// supported, no pending allocation failure, no failed device, the checks the
// environment asked for. Live allocations stay live; queued work is finished first.
void reset();
// Number of devices the runtime reports (0 .. max_devices).
void set_device_count(int n);
constexpr int max_devices = 16;
// Bytes of device memory `device` may hold at once.
void set_memory_capacity(int device, std::size_t bytes);
// Whether `device` reports cooperative-launch support.
void set_cooperative_launch(int device, bool supported);
// The next cudaMalloc, cudaMallocAsync or cudaMallocHost, on any device, fails with `error`.
void fail_next_allocation(cudaError_t error = cudaErrorMemoryAllocation);
// Live device allocations of `device` and their requested bytes. A
// stream-ordered free counts once its stream has reached it.
std::size_t live_allocations(int device);
std::size_t live_bytes(int device);

// Whether queued work waits for the host (true) or runs when queued (false).
void set_asynchronous_streams(bool on);
bool asynchronous_streams();
// Whether new and freed device memory, and each block's dynamic shared memory,
// is filled with `poison_word`.
void set_poison(bool on);
bool poison();
constexpr std::uint32_t poison_word = 0x7FA5A5A5u;  // a signalling NaN as a float
// The order threads and blocks start in.
enum class Order { forward, reversed, shuffled };
void set_order(Order order);
Order order();

}  // namespace control
}  // namespace cpu_device

#pragma GCC visibility pop
