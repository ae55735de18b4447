// Kernels of the deadlock report tests (CUDA syntax only). On a GPU each of
// them hangs or is undefined; the CPU device ends the launch with a report.
#pragma once

#include "test_launch_common.h"

namespace device_test {

// Lane 0 is alive but waits at a block barrier while the rest of its warp
// waits for it at a warp barrier: exited lanes are not waited for, live ones are.
__global__ void live_lane_never_arrives_kernel(int* out) {
    if (threadIdx.x == 0) {
        __syncthreads();
    } else {
        __syncwarp();
    }
    out[threadIdx.x] = 1;
}

// Only block `bad_block` deadlocks, as the kernel above does in its first warp.
__global__ void one_block_deadlocks_kernel(unsigned bad_block, int* out) {
    if (blockIdx.x == bad_block && threadIdx.x < 32) {
        if (threadIdx.x == 0) {
            __syncthreads();
        } else {
            __syncwarp();
        }
    }
    out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

// The first half of the block waits at a barrier, the second half waits for
// each other at a warp operation whose mask names lanes of the first half.
__global__ void barrier_against_warp_op_kernel(int* out) {
    const unsigned t = threadIdx.x;
    if (t < 16) {
        __syncthreads();
    } else {
        out[t] = __ballot_sync(0xffffffffu, 1);
    }
}

// Two halves of a warp meet at different warp operations with the same mask.
__global__ void mismatched_warp_ops_kernel(int* out) {
    const unsigned t = threadIdx.x;
    if (t < 16) {
        out[t] = __shfl_sync(0xffffffffu, 1, 0);
    } else {
        out[t] = __ballot_sync(0xffffffffu, 1);
    }
}

// Block 0 returns early while the rest of the grid waits at a grid barrier.
__global__ void grid_sync_with_exited_block_kernel(int* out) {
    if (blockIdx.x == 0) return;
    cooperative_groups::this_grid().sync();
    out[blockIdx.x] = 1;
}

// A grid barrier in a launch that is not cooperative.
__global__ void grid_sync_without_cooperative_launch_kernel(int* out) {
    cooperative_groups::this_grid().sync();
    out[0] = 1;
}

// A healthy kernel with barriers and warp operations, run after a failure:
// counts threads whose warp sum is wrong.
__global__ void healthy_after_failure_kernel(unsigned* wrong) {
    __syncthreads();
    unsigned v = threadIdx.x % 32;
    for (int offset = 16; offset > 0; offset /= 2) v += __shfl_xor_sync(0xffffffffu, v, offset);
    __syncthreads();
    if (v != 496u) atomicAdd(wrong, 1u);
}

}  // namespace device_test
