// The queries sorted by Morton cell with the CPU device's tiled radix sort
// (four digits of 8 bits over the 30-bit cell numbers): stable, so the order is
// deterministic. Tiles of 16384 queries (torvex::tile_count): waking host
// threads for 10^4 queries took longer than ordering them on the calling
// thread (130 against 220 us on 16 cores); 10^5 take 7 host threads, 10^6
// every one.
#include "cpu_query_order.h"

#include "../utils.h"
#include "../vec3.h"
#include "../kernels/common.h"
#include "../kernels/launch.h"
#include "../kernels/tile_radix_sort.h"

namespace {

constexpr unsigned CELLS_PER_AXIS = 1024;

// Cell of a normalised coordinate in a grid of CELLS_PER_AXIS per axis;
// outside points are clamped onto the grid and NaN goes to cell 0. Selects
// only, so that the loop over a tile is vector code.
__device__ __forceinline__ unsigned grid_cell(float t) {
    const float c = t * static_cast<float>(CELLS_PER_AXIS);
    const float last = static_cast<float>(CELLS_PER_AXIS - 1);
    const float clamped = c >= 1.0f ? (c < last ? c : last) : 0.0f;
    return static_cast<unsigned>(static_cast<int>(clamped));
}

// Bit i of a cell number (below 1024) to bit 3i: the cells' bits of
// morton3D_63bit, in 32-bit arithmetic, which keeps the tile loop vector code.
__device__ __forceinline__ unsigned spread_by_3(unsigned a) {
    a = (a | a << 16) & 0x030000FFu;
    a = (a | a << 8) & 0x0300F00Fu;
    a = (a | a << 4) & 0x030C30C3u;
    a = (a | a << 2) & 0x09249249u;
    return a;
}

// The cell number interleaves the axes as the 63-bit codes do: the cells
// follow the Morton curve.
__device__ __forceinline__ unsigned query_cell(Vec3 const& p, MortonFrame const& frame) {
    const unsigned x = grid_cell(frame.inv_extent * (p.x - frame.min_x));
    const unsigned y = grid_cell(frame.inv_extent * (p.y - frame.min_y));
    const unsigned z = grid_cell(frame.inv_extent * (p.z - frame.min_z));
    return spread_by_3(x) | spread_by_3(y) << 1 | spread_by_3(z) << 2;
}

// One thread per tile: the cells of its queries, in a vector loop. A call
// of 10^4 queries is one tile, on the calling thread.
__global__ void query_cell_kernel(Vec3 const* queries, unsigned long count, MortonFrame frame, unsigned long tile,
                                  unsigned long tiles, unsigned* cells) {
    const unsigned long t = blockIdx.x * static_cast<unsigned long>(blockDim.x) + threadIdx.x;
    if (t >= tiles) return;
    const unsigned long end = min(count, (t + 1) * tile);
#pragma omp simd
    for (unsigned long i = t * tile; i < end; ++i) cells[i] = query_cell(queries[i], frame);
}

}  // namespace

void order_queries_by_cell(Vec3 const* queries, unsigned long count, MortonFrame frame, unsigned* order,
                           cudaStream_t stream) {
    if (count == 0) return;
    ScratchBuffer<unsigned> cells(count, stream);
    CHECK_CUDA(torvex::launch_1d(query_cell_kernel, torvex::tile_count(count), 1, 0, stream, queries, count, frame,
                                 torvex::tile_size(count), torvex::tile_count(count), cells.get()));
    torvex::tile_radix_sort<4>(cells.get(), order, count, stream);
}
