// The CPU build's order of the queries: grouped by the cell of a Morton grid
// they fall in, by CPU-device kernels that code the points themselves. No
// value depends on the order (it only keeps neighbouring queries together,
// for the caches); unlike a parallel-library sort it leaves no OpenMP workers
// spinning on the cores the walk is about to use.
#pragma once

#include "../platform.h"
#include "../kernels/morton.h"

struct Vec3;

// order = a permutation of 0 ... count - 1 listing the queries cell by cell in
// increasing Morton order of the cells of the grid of 1024 cells per axis over
// `frame`, within a cell in input order. Queued on `stream`.
void order_queries_by_cell(Vec3 const* queries, unsigned long count, MortonFrame frame, unsigned* order,
                           cudaStream_t stream);
