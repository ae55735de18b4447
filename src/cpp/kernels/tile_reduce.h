// Reductions on the CPU device, by tiles: each thread folds one run of items,
// then the host folds the few partial results. Thrust's OpenMP reductions
// would leave their workers spinning after they return, and on a busy machine
// those spinning workers take the cores the next kernels need.
#pragma once

#include "../utils.h"
#include "launch.h"

#include <algorithm>
#include <vector>

namespace torvex {

// Items per tile of a reduction or of the radix sort: large enough that one
// thread's run costs far more than starting it, small enough that a 1M-item
// array keeps every core busy.
constexpr unsigned long TILE_ITEMS = 16384;
constexpr unsigned long MAX_TILES = 64;

inline unsigned long tile_count(unsigned long count) {
    return std::min(MAX_TILES, std::max(1ul, (count + TILE_ITEMS - 1) / TILE_ITEMS));
}
inline unsigned long tile_size(unsigned long count) {
    const unsigned long tiles = tile_count(count);
    return (count + tiles - 1) / tiles;
}

// partials[t] = init folded with items [t tile, (t + 1) tile), in order.
template <typename In, typename Out, typename Fold>
__global__ void tile_fold_kernel(In const* items, unsigned long count, unsigned long tile, unsigned long tiles,
                                 Out init, Fold fold, Out* partials) {
    const unsigned long t = blockIdx.x * static_cast<unsigned long>(blockDim.x) + threadIdx.x;
    if (t >= tiles) return;
    Out value = init;
    const unsigned long end = std::min(count, (t + 1) * tile);
    for (unsigned long i = t * tile; i < end; ++i) value = fold(value, items[i]);
    partials[t] = value;
}

// fold(fold(...fold(init, items[0])...), items[count - 1]) up to the grouping
// of the tiles, whose partial results `merge` joins: for an associative and
// commutative pair (a box join, a maximum) the order does not change the
// result. The host waits for the work queued on `stream` before it.
template <typename Out, typename In, typename Fold, typename Merge>
Out tile_reduce(In const* items, unsigned long count, Out init, Fold fold, Merge merge, cudaStream_t stream) {
    if (count == 0) return init;
    const unsigned long tiles = tile_count(count);
    ScratchBuffer<Out> partials(tiles, stream);
    CHECK_CUDA(launch_1d(tile_fold_kernel<In, Out, Fold>, tiles, 1, 0, stream, items, count, tile_size(count), tiles,
                         init, fold, partials.get()));
    std::vector<Out> host(tiles);
    CHECK_CUDA(cudaMemcpyAsync(host.data(), partials.get(), tiles * sizeof(Out), cudaMemcpyDeviceToHost, stream));
    CHECK_CUDA(cudaStreamSynchronize(stream));
    Out value = init;
    for (Out const& partial : host) value = merge(value, partial);
    return value;
}

}  // namespace torvex
