// Kernels of the tests of the poison and start-order checks (CUDA syntax only).
#pragma once

#include "test_launch_common.h"

namespace device_test {

// The order in which the block's threads start: each takes a ticket first.
__global__ void start_order_kernel(unsigned* counter, unsigned* ticket) {
    ticket[threadIdx.x] = atomicAdd(counter, 1u);
}

// Each lane publishes a value in shared memory and reads its lower
// neighbour's; without the warp barrier nothing orders the two. `salt` makes
// each launch's values its own (shared memory is not cleared between blocks).
__global__ void neighbour_kernel(int with_syncwarp, int salt, int* out) {
    __shared__ int slot[32];
    const unsigned lane = threadIdx.x % 32;
    slot[lane] = static_cast<int>(lane) * 3 + salt;
    if (with_syncwarp) __syncwarp();
    out[lane] = lane > 0 ? slot[lane - 1] : 0;
}

// Copies floats, so the poison of memory nobody wrote shows as NaN.
__global__ void copy_float_kernel(const float* from, float* to, unsigned n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) to[i] = from[i] * 2.0f;
}

// Reads dynamic shared memory that nothing wrote.
__global__ void unwritten_shared_kernel(unsigned* out) {
    out[blockIdx.x * blockDim.x + threadIdx.x] = dynamic_shared<unsigned>()[threadIdx.x];
}

}  // namespace device_test
