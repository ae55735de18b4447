// Kernels of the race checker's tests (CUDA syntax only): each racy kernel
// beside its corrected version, and correct idioms that must stay silent.
// The *_LINE constants name the racing accesses' lines for the tests.
#pragma once

#include "../test_launch_common.h"

namespace race_test {

// A thread reads its neighbour's shared slot with no barrier after the writes.
constexpr int SHARED_WRITE_LINE = __LINE__ + 5;
constexpr int SHARED_READ_LINE = __LINE__ + 6;
template <bool kBarrier>
__global__ void shared_neighbour_kernel(int* out) {
    __shared__ int tile[64];
    tile[threadIdx.x] = static_cast<int>(threadIdx.x) * 3;
    if (kBarrier) __syncthreads();
    out[threadIdx.x] = tile[(threadIdx.x + 1) % 64];
}

// Thread 0 of every block bumps one global word.
constexpr int GLOBAL_UPDATE_LINE = __LINE__ + 7;
template <bool kAtomic>
__global__ void global_counter_kernel(unsigned* counter) {
    if (threadIdx.x != 0) return;
    if (kAtomic) {
        atomicAdd(counter, 1u);
    } else {
        *counter += 1u;
    }
}

// A lane reads the next lane's shared value; no __syncwarp in between.
constexpr int WARP_WRITE_LINE = __LINE__ + 5;
constexpr int WARP_READ_LINE = __LINE__ + 6;
template <bool kSyncWarp>
__global__ void warp_neighbour_kernel(int* out) {
    __shared__ int lanes[32];
    lanes[threadIdx.x] = static_cast<int>(threadIdx.x) + 100;
    if (kSyncWarp) __syncwarp();
    out[threadIdx.x] = lanes[(threadIdx.x + 1) % 32];
}

// A block sum whose barrier sits inside the branch of the active half: the
// other half's initial stores are never ordered before the reads.
constexpr int DIVERGENT_STORE_LINE = __LINE__ + 6;
constexpr int DIVERGENT_SUM_LINE = __LINE__ + 10;
template <bool kUniformBarrier>
__global__ void divergent_reduction_kernel(const int* in, int* out) {
    __shared__ int partial[128];
    const unsigned t = threadIdx.x;
    partial[t] = in[t];
    for (unsigned s = blockDim.x / 2; s > 0; s >>= 1) {
        if (kUniformBarrier) __syncthreads();
        if (t < s) {
            if (!kUniformBarrier) __syncthreads();
            partial[t] += partial[t + s];
        }
    }
    if (t == 0) *out = partial[0];
}

// What the synchronisation orders, and no more: each half of a warp syncs
// only itself, then reads the other half's values (the fixed version syncs
// the whole warp).
constexpr int HALF_WARP_WRITE_LINE = __LINE__ + 5;
constexpr int HALF_WARP_READ_LINE = __LINE__ + 7;
template <bool kWholeWarp>
__global__ void half_warp_kernel(int* out) {
    __shared__ int lanes[32];
    lanes[threadIdx.x] = static_cast<int>(threadIdx.x) * 2;
    const unsigned half = threadIdx.x < 16 ? 0x0000ffffu : 0xffff0000u;
    __syncwarp(kWholeWarp ? 0xffffffffu : half);
    out[threadIdx.x] = lanes[threadIdx.x ^ 16u];
}

// A block barrier orders one block's threads only: block 1 reads what block 0
// wrote before its barrier (the fixed version reads its own block's slots).
constexpr int BARRIER_WRITE_LINE = __LINE__ + 4;
constexpr int BARRIER_READ_LINE = __LINE__ + 6;
template <bool kOwnBlock>
__global__ void barrier_blocks_kernel(int* slots, int* out) {
    slots[blockIdx.x * blockDim.x + threadIdx.x] = static_cast<int>(blockIdx.x * 1000 + threadIdx.x);
    __syncthreads();
    const unsigned from = kOwnBlock ? blockIdx.x : 0u;
    out[blockIdx.x * blockDim.x + threadIdx.x] = slots[from * blockDim.x + (threadIdx.x + 1) % blockDim.x];
}

// The two-phase grid kernel with the grid barrier left out.
constexpr int GRID_WRITE_LINE = __LINE__ + 8;
constexpr int GRID_READ_LINE = __LINE__ + 9;
template <bool kGridSync>
__global__ void grid_phases_kernel(int* slots, int* out) {
    namespace cg = cooperative_groups;
    cg::grid_group grid = cg::this_grid();
    const unsigned long long me = grid.thread_rank();
    const unsigned long long n = grid.num_threads();
    slots[me] = static_cast<int>(me) * 7;
    if (kGridSync) grid.sync();
    out[me] = slots[(me + blockDim.x) % n];
}

// ---- correct idioms -------------------------------------------------------

__global__ void block_scan_kernel(const int* in, int* out, int* total) {
    using Scan = device_test::BlockScan<int, 128>;
    __shared__ typename Scan::TempStorage storage;
    int prefix = 0;
    int sum = 0;
    Scan(storage).ExclusiveSum(in[blockIdx.x * 128 + threadIdx.x], prefix, sum);
    out[blockIdx.x * 128 + threadIdx.x] = prefix;
    if (threadIdx.x == 0) total[blockIdx.x] = sum;
}

__global__ void tree_reduction_kernel(const int* in, int* out) {
    __shared__ int partial[256];
    const unsigned t = threadIdx.x;
    partial[t] = in[blockIdx.x * 256 + t];
    __syncthreads();
    for (unsigned s = 128; s > 0; s >>= 1) {
        if (t < s) partial[t] += partial[t + s];
        __syncthreads();
    }
    if (t == 0) out[blockIdx.x] = partial[0];
}

// Shared bins by atomics, then one atomic per bin into the global histogram.
__global__ void histogram_kernel(const unsigned* values, unsigned n, unsigned* bins) {
    __shared__ unsigned local[16];
    if (threadIdx.x < 16) local[threadIdx.x] = 0;
    __syncthreads();
    for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
        atomicAdd(&local[values[i] % 16], 1u);
    __syncthreads();
    if (threadIdx.x < 16) atomicAdd(&bins[threadIdx.x], local[threadIdx.x]);
}

__global__ void warp_shuffle_sum_kernel(const int* in, int* out) {
    int v = in[blockIdx.x * blockDim.x + threadIdx.x];
    for (int offset = 16; offset > 0; offset >>= 1) v += __shfl_down_sync(0xffffffffu, v, offset);
    if ((threadIdx.x & 31) == 0) out[(blockIdx.x * blockDim.x + threadIdx.x) / 32] = v;
}

// Phase one writes every thread's slot, the grid syncs, phase two reads the
// slot of a thread in another block.
__global__ void grid_two_phase_kernel(int* slots, int* out) {
    namespace cg = cooperative_groups;
    cg::grid_group grid = cg::this_grid();
    const unsigned long long me = grid.thread_rank();
    const unsigned long long n = grid.num_threads();
    slots[me] = static_cast<int>(me) * 7;
    grid.sync();
    out[me] = slots[(me + blockDim.x) % n];
}

// Stream work: one kernel fills a buffer, another (on another stream) reads it.
constexpr int STREAM_WRITE_LINE = __LINE__ + 2;
__global__ void fill_kernel(int* data, int scale) {
    data[blockIdx.x * blockDim.x + threadIdx.x] = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x) * scale;
}
constexpr int STREAM_READ_LINE = __LINE__ + 3;
__global__ void add_one_kernel(const int* in, int* out) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    out[i] = in[i] + 1;
}

}  // namespace race_test
