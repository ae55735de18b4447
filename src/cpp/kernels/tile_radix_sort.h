// A stable least-significant-digit radix sort on the CPU device, by tiles.
// The CPU device has no device-wide sort, and a parallel-library sort leaves
// OpenMP workers spinning after it (on a busy machine they take the cores the
// next kernels need). Each tile is one thread's run of items and keeps its
// order in the scatter; the places follow the digit-major order of (digit,
// tile) pairs, so items of equal digit keep their tile order too: stable, and
// the same order whatever the number of host threads. No atomics.
#pragma once

#include "../utils.h"
#include "launch.h"
#include "tile_reduce.h"

namespace torvex {

constexpr unsigned RADIX_BITS = 8;
constexpr unsigned RADIX = 1u << RADIX_BITS;

template <typename Key>
__device__ __forceinline__ unsigned radix_digit(Key key, unsigned pass) {
    return static_cast<unsigned>(key >> (pass * RADIX_BITS)) & (RADIX - 1);
}

// One thread per tile: counts[d * tiles + t] = items of tile t with digit d.
template <typename Key>
__global__ void radix_count_kernel(Key const* keys, unsigned long count, unsigned long tile, unsigned long tiles,
                                   unsigned pass, unsigned* counts) {
    const unsigned long t = blockIdx.x * static_cast<unsigned long>(blockDim.x) + threadIdx.x;
    if (t >= tiles) return;
    unsigned own[RADIX] = {};
    const unsigned long end = std::min(count, (t + 1) * tile);
    for (unsigned long i = t * tile; i < end; ++i) ++own[radix_digit(keys[i], pass)];
    for (unsigned d = 0; d < RADIX; ++d) counts[d * tiles + t] = own[d];
}

// One thread per tile: its first place for each digit is the number of items
// in the (digit, tile) pairs before its own, then its items in order. A null
// `order_in` stands for 0 ... count - 1.
template <typename Key>
__global__ void radix_scatter_kernel(Key const* keys_in, unsigned const* order_in, Key* keys_out,
                                     unsigned* order_out, unsigned long count, unsigned long tile,
                                     unsigned long tiles, unsigned pass, unsigned const* counts) {
    const unsigned long t = blockIdx.x * static_cast<unsigned long>(blockDim.x) + threadIdx.x;
    if (t >= tiles) return;
    unsigned place[RADIX];
    unsigned before = 0;
    for (unsigned d = 0; d < RADIX; ++d)
        for (unsigned long u = 0; u < tiles; ++u) {
            if (u == t) place[d] = before;
            before += counts[d * tiles + u];
        }
    const unsigned long end = std::min(count, (t + 1) * tile);
    for (unsigned long i = t * tile; i < end; ++i) {
        const Key key = keys_in[i];
        const unsigned p = place[radix_digit(key, pass)]++;
        keys_out[p] = key;
        order_out[p] = order_in != nullptr ? order_in[i] : static_cast<unsigned>(i);
    }
}

// Sorts keys[0 ... count) by their low PASSES digits, stably, and writes to
// order the permutation that sorts them (order[k] = the input index of the
// k-th). An even number of passes ping-pongs back into the caller's arrays.
template <unsigned PASSES, typename Key>
void tile_radix_sort(Key* keys, unsigned* order, unsigned long count, cudaStream_t stream) {
    static_assert(PASSES % 2 == 0 && PASSES * RADIX_BITS <= 8 * sizeof(Key),
                  "an even number of passes within the key, so the last one writes the caller's arrays");
    if (count == 0) return;
    const unsigned long tiles = tile_count(count), tile = tile_size(count);
    ScratchBuffer<unsigned> counts(RADIX * tiles, stream);
    ScratchBuffer<Key> other_keys(count, stream);
    ScratchBuffer<unsigned> other_order(count, stream);
    for (unsigned pass = 0; pass < PASSES; ++pass) {
        const bool forward = pass % 2 == 0;
        Key const* keys_in = forward ? keys : other_keys.get();
        CHECK_CUDA(launch_1d(radix_count_kernel<Key>, tiles, 1, 0, stream, keys_in, count, tile, tiles, pass,
                             counts.get()));
        CHECK_CUDA(launch_1d(radix_scatter_kernel<Key>, tiles, 1, 0, stream, keys_in,
                             pass == 0 ? nullptr : forward ? order : other_order.get(),
                             forward ? other_keys.get() : keys, forward ? other_order.get() : order, count, tile,
                             tiles, pass, counts.get()));
    }
}

}  // namespace torvex
