// The CPU build's order of the queries: grouped by the cell of a Morton grid
// they fall in, by CPU-device kernels that code the points themselves. No
// value depends on the order (it only keeps neighbouring queries together,
// for the caches); unlike a parallel-library sort it leaves no OpenMP workers
// spinning on the cores the walk is about to use.
#pragma once

#include "../platform.h"
#include "morton.h"

struct Vec3;

// order = a permutation of 0 ... count - 1 listing the queries cell by cell in
// increasing Morton order of the cells of a grid over `frame`: 32 cells per
// axis from 32768 queries on, fewer below (at least one cell per query);
// within a cell in input order. Queued on `stream`.
void order_queries_by_cell(Vec3 const* queries, unsigned long count, MortonFrame frame, unsigned* order,
                           cudaStream_t stream);

// Bits of the cell numbers order_queries_by_cell sorts `count` queries by
// (three per level of the grid).
unsigned query_cell_bits(unsigned long count);
