// The CPU build's packet walk: every thread walks the tree once for a packet
// of consecutive Morton-ordered queries, SIMD across the queries. Each query
// makes the same acceptance decisions as in the one-query walk (cpu_walk.h)
// over the same records, so the two agree up to rounding.
#pragma once

#include "../platform.h"

#include "../cpu_tree.h"
#include "cpu_targets.h"
#include "traversal.h"

// Queues the walk of every query on `stream` (nothing for zero queries); the
// tree must have at least one node. Launch failures are printed, not raised.
template <typename T>
void compute_winding_numbers_cpu_packet_walk(ComputeWindingNumbersParams<T> const& params,
                                             CpuTreeView const& tree, cudaStream_t const& stream);
// The same with a chosen instruction set (tests compare them); a set beyond
// what the processor has falls back to the detected one.
template <typename T>
void compute_winding_numbers_cpu_packet_walk(ComputeWindingNumbersParams<T> const& params,
                                             CpuTreeView const& tree, CpuInstructionSet set,
                                             cudaStream_t const& stream);
