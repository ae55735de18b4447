// Kernels of the launch tests (CUDA syntax only).
#pragma once

#include "test_launch_common.h"

namespace device_test {

struct Indices {
    unsigned thread[3];
    unsigned block[3];
    unsigned block_dim[3];
    unsigned grid_dim[3];
};

// Every thread records what the index names say about it.
__global__ void record_indices_kernel(Indices* out) {
    const unsigned long long g = linear_block() * (blockDim.x * blockDim.y * blockDim.z) + linear_thread();
    Indices& r = out[g];
    r.thread[0] = threadIdx.x;
    r.thread[1] = threadIdx.y;
    r.thread[2] = threadIdx.z;
    r.block[0] = blockIdx.x;
    r.block[1] = blockIdx.y;
    r.block[2] = blockIdx.z;
    r.block_dim[0] = blockDim.x;
    r.block_dim[1] = blockDim.y;
    r.block_dim[2] = blockDim.z;
    r.grid_dim[0] = gridDim.x;
    r.grid_dim[1] = gridDim.y;
    r.grid_dim[2] = gridDim.z;
}

// Indices must stay those of the calling thread across a barrier and a warp
// operation, whichever fibers ran in between.
__global__ void indices_across_waits_kernel(unsigned* mismatches) {
    const unsigned before = linear_thread();
    const unsigned long long block_before = linear_block();
    __syncthreads();
    const unsigned lane = before % 32;
    const unsigned other = __shfl_xor_sync(0xffffffffu, lane, 1);
    __syncwarp();
    if (linear_thread() != before || linear_block() != block_before || other != (lane ^ 1u))
        atomicAdd(mismatches, 1u);
}

struct Payload {
    int a;
    double b;
    unsigned char c[5];
};

// Arguments arrive by value as the kernel's parameter types.
__global__ void arguments_kernel(Payload p, float f, long long ll, Payload* out, float* fout,
                                 long long* llout) {
    if (threadIdx.x == 0 && blockIdx.x == 0) {
        *out = p;
        *fout = f;
        *llout = ll;
    }
}

__global__ void empty_kernel() {}

}  // namespace device_test
