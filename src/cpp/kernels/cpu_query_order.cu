// A least-significant-digit radix sort of the queries by Morton cell, by tiles
// (one thread's run of items each), one or two digits of 8 bits: the first
// pass codes the points itself. No atomics: each tile counts its digits on its
// own, and the places follow the digit-major order of (digit, tile) pairs, so
// the sort is stable and the order deterministic.
#include "cpu_query_order.h"

#include "../utils.h"
#include "../vec3.h"
#include "common.h"
#include "launch.h"

#include <algorithm>

namespace {

constexpr unsigned AXIS_BITS = 5;  // 32 cells per axis at most
constexpr unsigned DIGIT_BITS = 8;
constexpr unsigned DIGITS = 1u << DIGIT_BITS;
// Tiles of 16384 queries: waking host threads for 10^4 queries took longer
// than ordering them on the calling thread (130 against 220 us on 16 cores);
// 10^5 take 7 host threads, 10^6 every one.
constexpr unsigned long TILE_QUERIES = 16384;
constexpr unsigned long MAX_TILES = 64;

// Cell of a normalised coordinate in a grid of `cells` per axis; outside
// points are clamped onto the grid and NaN goes to cell 0.
__device__ __forceinline__ unsigned grid_cell(float t, float cells) {
    const float c = t * cells;
    return c >= 1.0f ? (c < cells ? static_cast<unsigned>(c) : static_cast<unsigned>(cells) - 1u) : 0u;
}

// The cells interleave as the 63-bit codes do, so a cell of the grid with
// 2^k cells per axis holds the points whose codes share their top 3k bits.
__device__ __forceinline__ unsigned short query_cell(Vec3 const& p, MortonFrame const& frame, float cells) {
    return static_cast<unsigned short>(morton3D_63bit(grid_cell(frame.inv_extent * (p.x - frame.min_x), cells),
                                                      grid_cell(frame.inv_extent * (p.y - frame.min_y), cells),
                                                      grid_cell(frame.inv_extent * (p.z - frame.min_z), cells)));
}

__device__ __forceinline__ unsigned digit_of(unsigned short cell, unsigned shift) {
    return (static_cast<unsigned>(cell) >> shift) & (DIGITS - 1);
}

// One thread per tile: the tile's cells and counts[d * tiles + t] = its
// queries with low digit d.
__global__ void cell_count_kernel(Vec3 const* queries, unsigned long count, MortonFrame frame, float cells_per_axis,
                                  unsigned long tile, unsigned long tiles, unsigned short* cells, unsigned* counts) {
    const unsigned long t = blockIdx.x * static_cast<unsigned long>(blockDim.x) + threadIdx.x;
    if (t >= tiles) return;
    unsigned own[DIGITS] = {};
    const unsigned long end = min(count, (t + 1) * tile);
    for (unsigned long i = t * tile; i < end; ++i) {
        const unsigned short cell = query_cell(queries[i], frame, cells_per_axis);
        cells[i] = cell;
        ++own[digit_of(cell, 0)];
    }
    for (unsigned d = 0; d < DIGITS; ++d) counts[d * tiles + t] = own[d];
}

// The same counts for the digit at `shift`, of cells already coded.
__global__ void digit_count_kernel(unsigned short const* cells, unsigned long count, unsigned long tile,
                                   unsigned long tiles, unsigned shift, unsigned* counts) {
    const unsigned long t = blockIdx.x * static_cast<unsigned long>(blockDim.x) + threadIdx.x;
    if (t >= tiles) return;
    unsigned own[DIGITS] = {};
    const unsigned long end = min(count, (t + 1) * tile);
    for (unsigned long i = t * tile; i < end; ++i) ++own[digit_of(cells[i], shift)];
    for (unsigned d = 0; d < DIGITS; ++d) counts[d * tiles + t] = own[d];
}

// One thread: counts becomes, per (digit, tile) pair, the number of queries
// in the pairs before it in digit-major order: the tile's first place for
// that digit.
__global__ void digit_places_kernel(unsigned* counts, unsigned long pairs) {
    unsigned before = 0;
    for (unsigned long k = 0; k < pairs; ++k) {
        const unsigned n = counts[k];
        counts[k] = before;
        before += n;
    }
}

// One thread per tile: its queries to their places, in order. A null
// `order_in` stands for 0 ... count - 1; a null `cells_out` keeps no cells
// (the last pass).
__global__ void digit_scatter_kernel(unsigned short const* cells_in, unsigned const* order_in,
                                     unsigned short* cells_out, unsigned* order_out, unsigned long count,
                                     unsigned long tile, unsigned long tiles, unsigned shift, unsigned const* places) {
    const unsigned long t = blockIdx.x * static_cast<unsigned long>(blockDim.x) + threadIdx.x;
    if (t >= tiles) return;
    unsigned place[DIGITS];
    for (unsigned d = 0; d < DIGITS; ++d) place[d] = places[d * tiles + t];
    const unsigned long end = min(count, (t + 1) * tile);
    for (unsigned long i = t * tile; i < end; ++i) {
        const unsigned short cell = cells_in[i];
        const unsigned p = place[digit_of(cell, shift)]++;
        if (cells_out != nullptr) cells_out[p] = cell;
        order_out[p] = order_in != nullptr ? order_in[i] : static_cast<unsigned>(i);
    }
}

}  // namespace

// As many levels as give at least one cell per query, up to 32 per axis.
unsigned query_cell_bits(unsigned long count) {
    unsigned bits = 3;
    while (bits < 3 * AXIS_BITS && (1ul << bits) < count) bits += 3;
    return bits;
}

void order_queries_by_cell(Vec3 const* queries, unsigned long count, MortonFrame frame, unsigned* order,
                           cudaStream_t stream) {
    if (count == 0) return;
    const unsigned bits = query_cell_bits(count);
    const float cells_per_axis = static_cast<float>(1u << (bits / 3));
    const unsigned long tiles = std::min(MAX_TILES, (count + TILE_QUERIES - 1) / TILE_QUERIES);
    const unsigned long tile = (count + tiles - 1) / tiles;
    ScratchBuffer<unsigned> counts(DIGITS * tiles, stream);
    ScratchBuffer<unsigned short> cells(count, stream);
    CHECK_CUDA(torvex::launch_1d(cell_count_kernel, tiles, 1, 0, stream, queries, count, frame, cells_per_axis, tile,
                                 tiles, cells.get(), counts.get()));
    CHECK_CUDA(torvex::launch_kernel(digit_places_kernel, dim3(1), dim3(1), 0, stream, counts.get(), DIGITS * tiles));
    if (bits <= DIGIT_BITS) {
        CHECK_CUDA(torvex::launch_1d(digit_scatter_kernel, tiles, 1, 0, stream, cells.get(), nullptr, nullptr, order,
                                     count, tile, tiles, 0u, counts.get()));
        return;
    }
    ScratchBuffer<unsigned short> sorted_cells(count, stream);
    ScratchBuffer<unsigned> low_order(count, stream);
    CHECK_CUDA(torvex::launch_1d(digit_scatter_kernel, tiles, 1, 0, stream, cells.get(), nullptr, sorted_cells.get(),
                                 low_order.get(), count, tile, tiles, 0u, counts.get()));
    CHECK_CUDA(torvex::launch_1d(digit_count_kernel, tiles, 1, 0, stream, sorted_cells.get(), count, tile, tiles,
                                 DIGIT_BITS, counts.get()));
    CHECK_CUDA(torvex::launch_kernel(digit_places_kernel, dim3(1), dim3(1), 0, stream, counts.get(), DIGITS * tiles));
    CHECK_CUDA(torvex::launch_1d(digit_scatter_kernel, tiles, 1, 0, stream, sorted_cells.get(), low_order.get(),
                                 nullptr, order, count, tile, tiles, DIGIT_BITS, counts.get()));
}
