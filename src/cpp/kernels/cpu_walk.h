// The CPU build's walk: one query per thread, no warp operations, the eight
// children of a node tested and evaluated together in SIMD lanes, leaves in
// groups of eight elements. It reads the records of cpu_tree.h and gives the
// same results as the warp walk up to rounding and the choice of clusters.
#pragma once

#include "../platform.h"

#include "../cpu_tree.h"
#include "cpu_targets.h"
#include "traversal.h"

// Queues the walk of every query on `stream` (nothing for zero queries); the
// tree must have at least one node. Launch failures are printed, not raised.
template <typename T>
void compute_winding_numbers_cpu_walk(ComputeWindingNumbersParams<T> const& params,
                                      CpuTreeView const& tree, cudaStream_t const& stream);
// The same with a chosen instruction set (tests compare them); a set beyond
// what the processor has falls back to the detected one.
template <typename T>
void compute_winding_numbers_cpu_walk(ComputeWindingNumbersParams<T> const& params,
                                      CpuTreeView const& tree, CpuInstructionSet set,
                                      cudaStream_t const& stream);
