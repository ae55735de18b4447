// The CPU build's order of the queries: grouped by the cell of the Morton grid
// (32 cells per axis) they fall in, by CPU-device kernels. No value depends
// on the order (it only keeps neighbouring queries together, for the caches);
// unlike a parallel-library sort it leaves no OpenMP workers spinning on the
// cores the walk is about to use.
#pragma once

#include "../platform.h"

// order = a permutation of 0 ... count - 1 listing the queries cell by cell in
// increasing cell order (the cells are the top 15 bits of their 63-bit codes);
// within a cell the order is unspecified. Queued on `stream`.
void order_queries_by_cell(unsigned long const* codes, unsigned* order, unsigned long count,
                           cudaStream_t stream);
