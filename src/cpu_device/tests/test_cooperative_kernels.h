// Kernels of the cooperative launch tests (CUDA syntax only).
#pragma once

#include "test_launch_common.h"

namespace device_test {

namespace cg = cooperative_groups;

// Phase p: every thread writes data[i] = data[n - 1 - i] * 2 + p for its
// slots (read from the previous phase's buffer). Grid barriers separate the
// phases, so each phase sees all writes of the one before.
__global__ void grid_phases_kernel(int phases, unsigned n, int* a, int* b) {
    cg::grid_group grid = cg::this_grid();
    const unsigned long long stride = grid.size();
    for (int p = 0; p < phases; ++p) {
        const int* src = (p % 2 == 0) ? a : b;
        int* dst = (p % 2 == 0) ? b : a;
        for (unsigned long long i = grid.thread_rank(); i < n; i += stride)
            dst[i] = src[n - 1 - i] * 2 + p;
        grid.sync();
    }
}

// A single counter incremented by every thread between barriers; after each
// barrier every thread checks it saw the whole grid's increments.
__global__ void grid_counter_kernel(int rounds, unsigned* counter, unsigned* mismatches) {
    cg::grid_group grid = cg::this_grid();
    const unsigned total = static_cast<unsigned>(grid.size());
    for (int r = 0; r < rounds; ++r) {
        atomicAdd(counter, 1u);
        grid.sync();
        if (__ldcg(counter) != total * static_cast<unsigned>(r + 1)) atomicAdd(mismatches, 1u);
        grid.sync();
    }
}

// Reports what the groups say about the calling thread.
__global__ void group_ranks_kernel(unsigned long long* grid_rank, unsigned* block_rank, int* valid) {
    cg::grid_group grid = cg::this_grid();
    cg::thread_block block = cg::this_thread_block();
    const unsigned long long g = grid.thread_rank();
    grid_rank[g] = g;
    block_rank[g] = static_cast<unsigned>(block.thread_rank());
    valid[g] = grid.is_valid() ? 1 : 0;
    block.sync();
}

}  // namespace device_test
