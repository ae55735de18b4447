// Kernels of the block barrier tests (CUDA syntax only).
#pragma once

#include "test_launch_common.h"

namespace device_test {

// Each thread writes its value, the block synchronises, then each thread reads
// its mirror partner's value; repeated for several rounds. Threads with
// index >= active exit first: the barrier releases on the live ones.
__global__ void barrier_rounds_kernel(int rounds, unsigned active, int* data, int* out) {
    const unsigned t = linear_thread();
    if (t >= active) return;
    int* mine = data + linear_block() * active;
    int v = static_cast<int>(t);
    for (int r = 0; r < rounds; ++r) {
        mine[t] = v;
        __syncthreads();
        v = mine[active - 1 - t] + 1;
        __syncthreads();
    }
    out[linear_block() * active + t] = v;
}

// Counts and votes over the block with the predicate-reducing barriers.
__global__ void barrier_vote_kernel(const int* in, int threshold, int* out) {
    const unsigned t = linear_thread();
    const unsigned long long b = linear_block();
    const unsigned n = blockDim.x * blockDim.y * blockDim.z;
    const int v = in[b * n + t];
    const int count = __syncthreads_count(v > threshold);
    const int all = __syncthreads_and(v > threshold);
    const int any = __syncthreads_or(v > threshold);
    if (t == 0) {
        out[3 * b + 0] = count;
        out[3 * b + 1] = all;
        out[3 * b + 2] = any;
    }
}

}  // namespace device_test
