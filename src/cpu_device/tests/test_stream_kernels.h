// Kernels of the stream, error and check tests (CUDA syntax only).
#pragma once

#include "test_launch_common.h"

namespace device_test {

// data[i] = value for every i < n.
__global__ void set_kernel(int* data, int value, unsigned n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) data[i] = value;
}

// to[i] = from[i] + 1.
__global__ void increment_copy_kernel(const int* from, int* to, unsigned n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) to[i] = from[i] + 1;
}

__global__ void count_kernel(unsigned* counter) {
    if (threadIdx.x == 0) atomicAdd(counter, 1u);
}

// count_kernel that first waits until the host sets *gate: work that cannot
// finish before the host lets it, however fast the device.
__global__ void gated_count_kernel(unsigned* gate, unsigned* counter) {
    if (threadIdx.x == 0) {
        while (atomicAdd(gate, 0u) == 0u) {
        }
        atomicAdd(counter, 1u);
    }
}

// Half a warp at a shuffle, the other half at a vote with the same mask: a
// kernel fault that CUDA reports only when the host synchronises.
__global__ void failing_kernel(int* out) {
    if (threadIdx.x < 16) {
        out[threadIdx.x] = __shfl_sync(0xffffffffu, 1, 0);
    } else {
        out[threadIdx.x] = static_cast<int>(__ballot_sync(0xffffffffu, 1));
    }
}

}  // namespace device_test
