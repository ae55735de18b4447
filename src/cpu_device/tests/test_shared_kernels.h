// Kernels of the shared memory tests (CUDA syntax only).
#pragma once

#include "test_launch_common.h"

namespace device_test {

// Every block fills a static and a dynamic shared array with its own block
// index, synchronises, lets the block's other threads read back, and reports
// any slot that does not hold the block's index. Many rounds give concurrent
// blocks every chance to interfere.
__global__ void shared_isolation_kernel(int rounds, unsigned dynamic_ints, int* bad) {
    __shared__ int tile[256];
    int* dyn = dynamic_shared<int>();
    const unsigned t = threadIdx.x;
    const int me = static_cast<int>(blockIdx.x);
    int errors = 0;
    for (int r = 0; r < rounds; ++r) {
        for (unsigned i = t; i < 256; i += blockDim.x) tile[i] = me * 1000 + r;
        for (unsigned i = t; i < dynamic_ints; i += blockDim.x) dyn[i] = me * 1000 + r;
        __syncthreads();
        for (unsigned i = (t + 37) % blockDim.x; i < 256; i += blockDim.x) errors += tile[i] != me * 1000 + r;
        for (unsigned i = (t + 11) % blockDim.x; i < dynamic_ints; i += blockDim.x)
            errors += dyn[i] != me * 1000 + r;
        __syncthreads();
    }
    if (errors != 0) atomicAdd(bad, errors);
}

// Transposes 32x32 tiles of a matrix through shared memory.
__global__ void transpose_kernel(const float* in, float* out, unsigned n) {
    __shared__ float tile[32][33];
    const unsigned bx = blockIdx.x * 32, by = blockIdx.y * 32;
    for (unsigned y = threadIdx.y; y < 32; y += blockDim.y) {
        const unsigned gx = bx + threadIdx.x, gy = by + y;
        if (gx < n && gy < n) tile[y][threadIdx.x] = in[gy * n + gx];
    }
    __syncthreads();
    for (unsigned y = threadIdx.y; y < 32; y += blockDim.y) {
        const unsigned gx = by + threadIdx.x, gy = bx + y;
        if (gx < n && gy < n) out[gy * n + gx] = tile[threadIdx.x][y];
    }
}

// The dynamic shared memory is 16-byte aligned.
__global__ void dynamic_alignment_kernel(unsigned long long* address) {
    if (threadIdx.x == 0) *address = reinterpret_cast<unsigned long long>(dynamic_shared<float4>());
}

}  // namespace device_test
