// Counting sort of the queries by Morton cell: a histogram, one exclusive scan
// and a scatter, each item claiming its place with an atomic add.
#include "cpu_query_order.h"

#include "../utils.h"
#include "launch.h"

namespace {

constexpr unsigned CELL_BITS = 15;
constexpr unsigned CELLS = 1u << CELL_BITS;
constexpr unsigned ORDER_BLOCK = 256;
// Items per thread: the CPU device starts one fiber per thread, so a thread
// takes a run of items instead of one.
constexpr unsigned ITEMS_PER_THREAD = 16;

__device__ __forceinline__ unsigned cell_of(unsigned long code) {
    return static_cast<unsigned>(code >> (63 - CELL_BITS));
}

__global__ void count_cells_kernel(unsigned long const* codes, unsigned long count, unsigned* cells) {
    const unsigned long first = (blockIdx.x * static_cast<unsigned long>(blockDim.x) + threadIdx.x) * ITEMS_PER_THREAD;
    for (unsigned long i = first; i < count && i < first + ITEMS_PER_THREAD; ++i)
        atomicAdd(cells + cell_of(codes[i]), 1u);
}

// One thread: 32768 additions.
__global__ void cell_offsets_kernel(unsigned* cells) {
    unsigned total = 0;
    for (unsigned c = 0; c < CELLS; ++c) {
        const unsigned n = cells[c];
        cells[c] = total;
        total += n;
    }
}

__global__ void scatter_by_cell_kernel(unsigned long const* codes, unsigned long count, unsigned* offsets,
                                       unsigned* order) {
    const unsigned long first = (blockIdx.x * static_cast<unsigned long>(blockDim.x) + threadIdx.x) * ITEMS_PER_THREAD;
    for (unsigned long i = first; i < count && i < first + ITEMS_PER_THREAD; ++i)
        order[atomicAdd(offsets + cell_of(codes[i]), 1u)] = static_cast<unsigned>(i);
}

}  // namespace

void order_queries_by_cell(unsigned long const* codes, unsigned* order, unsigned long count,
                           cudaStream_t stream) {
    if (count == 0) return;
    ScratchBuffer<unsigned> cells(CELLS, stream);
    CHECK_CUDA(cudaMemsetAsync(cells.get(), 0, CELLS * sizeof(unsigned), stream));
    const unsigned long threads = (count + ITEMS_PER_THREAD - 1) / ITEMS_PER_THREAD;
    CHECK_CUDA(torvex::launch_1d(count_cells_kernel, threads, ORDER_BLOCK, 0, stream, codes, count, cells.get()));
    CHECK_CUDA(torvex::launch_kernel(cell_offsets_kernel, dim3(1), dim3(1), 0, stream, cells.get()));
    CHECK_CUDA(torvex::launch_1d(scatter_by_cell_kernel, threads, ORDER_BLOCK, 0, stream, codes, count, cells.get(),
                                 order));
}
