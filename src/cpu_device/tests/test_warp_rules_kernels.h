// Kernels of the tests of CUDA's rules for exited lanes, __activemask, shuffle
// offsets and large dynamic shared memory (CUDA syntax only).
#pragma once

#include "test_launch_common.h"

namespace device_test {

enum ExitedLaneOp : int { kExitBallot = 0, kExitAll, kExitReduceAdd, kExitShflDown, kExitShflXor, kExitShflIdx, kExitSyncWarp };

// Lanes outside `live` return at once; the others use the full mask, as
// legal code does on sm_70 and later ("if (i >= n) return;").
__global__ void exited_lanes_kernel(int op, unsigned live, int* out) {
    const unsigned lane = threadIdx.x % 32;
    if (((live >> lane) & 1u) == 0) return;
    const int v = static_cast<int>(lane) * 10;
    int r = 0;
    switch (op) {
        case kExitBallot: r = static_cast<int>(__ballot_sync(0xffffffffu, lane % 2 == 0)); break;
        case kExitAll: r = __all_sync(0xffffffffu, 1); break;
        case kExitReduceAdd: r = static_cast<int>(__reduce_add_sync(0xffffffffu, lane)); break;
        case kExitShflDown: r = __shfl_down_sync(0xffffffffu, v, 1); break;
        case kExitShflXor: r = __shfl_xor_sync(0xffffffffu, v, 1); break;
        case kExitShflIdx: r = __shfl_sync(0xffffffffu, v, 4); break;
        case kExitSyncWarp: __syncwarp(); r = 1; break;
    }
    out[threadIdx.x] = r;
}

enum ActiveMaskCase : int { kConverged = 0, kTwoBranches, kAfterExit, kOneBranch };

__global__ void activemask_kernel(int variant, unsigned* out) {
    const unsigned lane = threadIdx.x % 32;
    switch (variant) {
        case kConverged: out[threadIdx.x] = __activemask(); break;
        case kTwoBranches:
            if (lane < 10) {
                out[threadIdx.x] = __activemask();
            } else {
                out[threadIdx.x] = __activemask();
            }
            break;
        case kAfterExit:
            if (lane >= 20) return;
            out[threadIdx.x] = __activemask();
            break;
        case kOneBranch:
            if (lane % 3 == 0) out[threadIdx.x] = __activemask();
            break;
    }
}

enum ShuffleOp : int { kDown = 0, kUp, kXor, kIdx };

__global__ void shuffle_offset_kernel(int op, int param, int* out) {
    const int v = static_cast<int>(threadIdx.x) * 7 + 1;
    int r = 0;
    switch (op) {
        case kDown: r = __shfl_down_sync(0xffffffffu, v, static_cast<unsigned>(param)); break;
        case kUp: r = __shfl_up_sync(0xffffffffu, v, static_cast<unsigned>(param)); break;
        case kXor: r = __shfl_xor_sync(0xffffffffu, v, param); break;
        case kIdx: r = __shfl_sync(0xffffffffu, v, param); break;
    }
    out[threadIdx.x] = r;
}

// Fills `words` words of dynamic shared memory, then every thread sums the
// words the others wrote, in reverse; each block into its own outputs.
__global__ void big_shared_kernel(unsigned words, unsigned* out) {
    unsigned* s = dynamic_shared<unsigned>();
    for (unsigned i = threadIdx.x; i < words; i += blockDim.x) s[i] = i * 3u + 1u;
    __syncthreads();
    unsigned sum = 0;
    for (unsigned i = words - 1 - threadIdx.x; i < words; i -= blockDim.x) sum += s[i];
    out[blockIdx.x * blockDim.x + threadIdx.x] = sum;
}

}  // namespace device_test
