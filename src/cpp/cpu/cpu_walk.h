// The CPU build's winding-number walks over the records of cpu_tree.h, both
// the traversal skeleton of cpu_traversal.h with the winding-number lane
// policies (cpu_winding_walk.cu), neither with warp operations. The one-query
// walk: one query per thread, the eight children of a node tested and
// evaluated together in SIMD lanes, leaves in groups of eight elements. The
// packet walk (compute's): every thread walks the tree once for a packet of
// consecutive Morton-ordered queries, SIMD across the queries, falling back
// to the one-query walk's lane walk for entries of few lanes; a query gets
// the same bits from both with the same instruction set.
#pragma once

#include "../platform.h"

#include "cpu_build.h"
#include "cpu_tree.h"
#include "../geometry.h"
#include "cpu_targets.h"
#include "../kernels/traversal.h"

// Each queues its walk of every query on `stream` (nothing for zero queries);
// the tree must have at least one node. A failed launch raises (CHECK_CUDA).
// A chosen instruction set (tests compare them) beyond what the
// processor has falls back to the detected one.
template <typename T>
void compute_winding_numbers_cpu_walk(ComputeWindingNumbersParams<T> const& params,
                                      CpuTreeView const& tree, CpuInstructionSet set,
                                      cudaStream_t const& stream);
template <typename T>
void compute_winding_numbers_cpu_packet_walk(ComputeWindingNumbersParams<T> const& params,
                                             CpuTreeView const& tree, CpuInstructionSet set,
                                             cudaStream_t const& stream);

// The same with the processor's best instruction set.
template <typename T>
void compute_winding_numbers_cpu_walk(ComputeWindingNumbersParams<T> const& params,
                                      CpuTreeView const& tree, cudaStream_t const& stream) {
    compute_winding_numbers_cpu_walk(params, tree, cpu_instruction_set(), stream);
}
// (The packet walk's: cpu_build.h.)

// What either walk's kernels read, with the query-independent values worked
// out once in stored units.
template <typename T>
struct CpuWalkInputs {
    Vec3 const* queries;
    unsigned const* sorted_query_indices;
    unsigned num_queries;
    CpuTreeView tree;
    SoAView<T> geometry;
    float* out;
    float beta_squared;
    float inv_eps;
    float scale;              // stored units per caller's unit
    float clearance_squared;  // T::far_field_clearance_squared, stored units

    static CpuWalkInputs of(ComputeWindingNumbersParams<T> const& params, CpuTreeView const& tree) {
        const float inv_eps = 1.0f / (params.epsilon * params.scale);
        return {params.queries,
                params.sorted_query_indices,
                params.num_queries,
                tree,
                params.geometry,
                params.out,
                params.beta * params.beta,
                inv_eps,
                params.scale,
                T::far_field_clearance_squared(inv_eps)};
    }
};

// One query (in stored units) through the one-query walk, at the baseline
// instruction set: for the packet walk's rare queries whose exact terms its
// lane loops could not settle in float (a query within rounding of a
// triangle's plane; also NaN queries, which stay NaN).
template <typename T>
float cpu_walk_query(CpuWalkInputs<T> const& in, Vec3 const& query);

// A walk's launcher on both element kinds, in the walk's source.
#define TORVEX_INSTANTIATE_CPU_WALK_LAUNCHER(LAUNCHER)                                              \
    template void LAUNCHER<Triangle>(ComputeWindingNumbersParams<Triangle> const&, CpuTreeView const&, \
                                     CpuInstructionSet, cudaStream_t const&);                         \
    template void LAUNCHER<PointNormal>(ComputeWindingNumbersParams<PointNormal> const&,               \
                                        CpuTreeView const&, CpuInstructionSet, cudaStream_t const&);
