// Test controls of the CPU device: failure paths a healthy device never shows.
// Not part of the CUDA build.
#pragma once

#include "cpu_device/runtime.h"

#include <cstddef>

namespace cpu_device {
namespace control {

// Back to the defaults: two devices, default capacities, cooperative launch
// supported, no pending allocation failure. Live allocations stay live.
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
// Live device allocations of `device` and their requested bytes.
std::size_t live_allocations(int device);
std::size_t live_bytes(int device);

}  // namespace control
}  // namespace cpu_device
