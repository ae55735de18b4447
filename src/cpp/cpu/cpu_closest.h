// The CPU build's closest-point walk: one query per thread over the records of
// cpu_tree.h, a node's eight children tested in SIMD lanes, a leaf's elements
// measured eight at a time in lanes. Same results as the GPU's thread walk
// (kernels/closest.h) up to ties between elements at the same distance.
#pragma once

#include "../platform.h"

#include "../kernels/closest.h"
#include "cpu_build.h"
#include "cpu_targets.h"

// Queues the search of every query on `stream` (nothing for zero queries); the
// tree must have at least one node (params.cpu_tree set). A chosen instruction
// set beyond what the processor has falls back to the detected one.
template <typename T>
void compute_closest_points_cpu_walk(ClosestPointParams<T> const& params, CpuInstructionSet set,
                                     cudaStream_t const& stream);
// (With the processor's best set: cpu_build.h.)
