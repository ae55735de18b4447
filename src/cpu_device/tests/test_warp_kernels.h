// Kernels of the warp operation tests (CUDA syntax only).
#pragma once

#include "test_launch_common.h"

namespace device_test {

enum WarpCase : int {
    kShflIdx = 0,
    kShflUp,
    kShflDown,
    kShflXor,
    kBallot,
    kAny,
    kAll,
    kSyncWarpExchange,
};

// Lanes in `mask` (of each warp) take part; the others return at once.
// Every participating lane records its result in out[thread].
__global__ void warp_op_kernel(int op, unsigned mask, int param, int width, const int* in,
                               int* out) {
    const unsigned t = linear_thread();
    const unsigned lane = t % 32;
    if (((mask >> lane) & 1u) == 0) return;
    const unsigned g = static_cast<unsigned>(linear_block()) * blockDim.x * blockDim.y * blockDim.z + t;
    const int v = in[g];
    int r = 0;
    switch (op) {
        case kShflIdx: r = __shfl_sync(mask, v, param, width); break;
        case kShflUp: r = __shfl_up_sync(mask, v, static_cast<unsigned>(param), width); break;
        case kShflDown: r = __shfl_down_sync(mask, v, static_cast<unsigned>(param), width); break;
        case kShflXor: r = __shfl_xor_sync(mask, v, param, width); break;
        case kBallot: r = static_cast<int>(__ballot_sync(mask, v > param)); break;
        case kAny: r = __any_sync(mask, v > param); break;
        case kAll: r = __all_sync(mask, v > param); break;
        case kSyncWarpExchange: {
            // Store, warp barrier, then read the neighbour's value through memory.
            out[g] = v;
            __syncwarp(mask);
            const unsigned src = (lane + param) % 32;
            const unsigned block_threads = blockDim.x * blockDim.y * blockDim.z;
            const bool exists = t - lane + src < block_threads;
            r = ((mask >> src) & 1u) && exists ? out[g - lane + src] : v;
            __syncwarp(mask);
            break;
        }
    }
    out[g] = r;
}

// Butterfly sum of one float per lane over full warps; every lane gets the total.
__global__ void warp_sum_kernel(const float* in, float* out, unsigned n) {
    const unsigned g = blockIdx.x * blockDim.x + threadIdx.x;
    float v = g < n ? in[g] : 0.0f;
    for (int offset = 16; offset > 0; offset /= 2) v += __shfl_xor_sync(0xffffffffu, v, offset);
    if (g < n) out[g] = v;
}

// Odd and even lanes shuffle among themselves at the same time.
__global__ void divergent_shuffle_kernel(const int* in, int* out) {
    const unsigned lane = threadIdx.x % 32;
    const int v = in[threadIdx.x];
    int r;
    if (lane & 1u) {
        r = __shfl_xor_sync(0xaaaaaaaau, v, 2);
    } else {
        r = __shfl_down_sync(0x55555555u, v, 4);
    }
    out[threadIdx.x] = r;
}

// Shuffles of 64-bit and floating types.
__global__ void wide_shuffle_kernel(const double* in, double* out, const long long* in_ll,
                                    long long* out_ll) {
    const unsigned t = threadIdx.x;
    out[t] = __shfl_sync(0xffffffffu, in[t], 31 - static_cast<int>(t % 32));
    out_ll[t] = __shfl_xor_sync(0xffffffffu, in_ll[t], 1);
}

// Half-precision pairs move through shuffles unchanged.
__global__ void half_shuffle_kernel(const __half2* in, __half2* out) {
    out[threadIdx.x] = __shfl_down_sync(0xffffffffu, in[threadIdx.x], 3);
}

}  // namespace device_test
