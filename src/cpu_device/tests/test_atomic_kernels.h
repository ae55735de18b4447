// Kernels of the atomics tests (CUDA syntax only).
#pragma once

#include "test_launch_common.h"

namespace device_test {

struct AtomicCounters {
    int add_int;
    unsigned add_uint;
    unsigned long long add_ull;
    float add_float;
    int max_int;
    int min_int;
    unsigned max_uint;
    unsigned min_uint;
    unsigned cas_count;
    unsigned exch_seen;
    unsigned or_bits;
    unsigned and_bits;
    unsigned xor_bits;
    int sub_int;
    unsigned inc_wrap;
};

// Every thread of a large grid updates the same counters.
__global__ void atomic_counters_kernel(AtomicCounters* c, const int* values, unsigned n) {
    const unsigned g = blockIdx.x * blockDim.x + threadIdx.x;
    if (g >= n) return;
    const int v = values[g];
    atomicAdd(&c->add_int, v);
    atomicAdd(&c->add_uint, 1u);
    atomicAdd(&c->add_ull, static_cast<unsigned long long>(v) << 20);
    atomicAdd(&c->add_float, 0.5f);
    atomicMax(&c->max_int, v);
    atomicMin(&c->min_int, v);
    atomicMax(&c->max_uint, static_cast<unsigned>(v) * 3u);
    atomicMin(&c->min_uint, static_cast<unsigned>(v) + 7u);
    // Increment by compare-and-swap: every attempt that wins counts once.
    // An atomic first read: a plain one would race with the other threads' swaps.
    unsigned old = __ldcg(&c->cas_count);
    for (;;) {
        const unsigned seen = atomicCAS(&c->cas_count, old, old + 1);
        if (seen == old) break;
        old = seen;
    }
    atomicExch(&c->exch_seen, g);
    atomicOr(&c->or_bits, 1u << (g % 32));
    atomicAnd(&c->and_bits, ~(1u << (g % 31)));
    atomicXor(&c->xor_bits, 1u << (g % 8));
    atomicSub(&c->sub_int, 2);
    atomicInc(&c->inc_wrap, 999u);  // counts 0 .. 999, then starts over
}

// Per-block histogram in shared memory, merged into the global one.
__global__ void shared_histogram_kernel(const unsigned* keys, unsigned n, unsigned* histogram) {
    __shared__ unsigned bins[64];
    for (unsigned i = threadIdx.x; i < 64; i += blockDim.x) bins[i] = 0;
    __syncthreads();
    for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
        atomicAdd(&bins[keys[i] % 64], 1u);
    __syncthreads();
    for (unsigned i = threadIdx.x; i < 64; i += blockDim.x) atomicAdd(&histogram[i], bins[i]);
}

// Arrival counter: the last block to arrive sums what the others published.
__global__ void last_block_sum_kernel(const unsigned* values, unsigned* partial, unsigned* arrivals,
                                      unsigned* total) {
    __shared__ unsigned block_sum;
    __shared__ bool last;
    if (threadIdx.x == 0) block_sum = 0;
    __syncthreads();
    atomicAdd(&block_sum, values[blockIdx.x * blockDim.x + threadIdx.x]);
    __syncthreads();
    if (threadIdx.x == 0) {
        partial[blockIdx.x] = block_sum;
        __threadfence();
        last = atomicAdd(arrivals, 1u) == gridDim.x - 1;
    }
    __syncthreads();
    if (last && threadIdx.x == 0) {
        unsigned sum = 0;
        for (unsigned b = 0; b < gridDim.x; ++b) sum += __ldcg(&partial[b]);
        *total = sum;
    }
}

}  // namespace device_test
