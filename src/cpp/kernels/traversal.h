// Fast winding numbers: warps walk the 8-wide tree for 32 Morton-ordered
// queries at a time, using far-field expansions for distant nodes and leaves
// and exact sums for the rest. Engines of at most 32 elements have no tree and
// take a plain per-query sum instead.
#pragma once

#include "../platform.h"

#include "../bvh8.h"
#include "../cpu/cpu_tree.h"
#include "../geometry.h"
#include "../tailor_coefficients.h"
#include "../vec3.h"

// The launcher's arguments, filled by TorvexBackend<T>::compute.
template <typename T>
struct ComputeWindingNumbersParams {
    Vec3 const* queries;                           // caller's points, caller's order and units
    unsigned const* sorted_query_indices;          // the queries' Morton order
    BVH8Node const* nodes;
    LeafPointers const* leaf_pointers;
    TailorCoefficientsF16 const* leaf_coefficients;
    SoAView<T> geometry;                           // sorted elements, stored times `scale`
    unsigned num_queries;
    unsigned num_elements;
    float* out;
    unsigned long long* work_counter;              // one u64 of device memory
    float beta;                                    // after defaults
    float epsilon;                                 // after defaults, caller's units
    // The engine's power of two: stored geometry and tree are in caller's units
    // times `scale`, so query points and epsilon are multiplied by it as well.
    float scale;
    // CPU build: the CPU walk's records; without them (nodes null) the warp
    // walk runs, as it always does in the CUDA build.
    CpuTreeView cpu_tree{};
};

// Blocks of the walk that the current device holds at once (multiprocessors
// times the walk's occupancy): the grid of its persistent warps. Engines look
// it up once, so a query makes no device-property or occupancy query.
template <typename T>
unsigned persistent_grid_size();

// Queues the walk on `grid` blocks (or, for at most 32 elements, the
// single-leaf sum) on `stream`; nothing happens for zero queries.
template <typename T>
void compute_winding_numbers(ComputeWindingNumbersParams<T> const& params, unsigned grid,
                             cudaStream_t const& stream);
// The warp walk alone, whatever the build.
template <typename T>
void compute_winding_numbers_warp_walk(ComputeWindingNumbersParams<T> const& params, unsigned grid,
                                       cudaStream_t const& stream);

#if defined(TORVEX_TRAVERSAL_STATS)
// Work counters of the walk, summed over every launch since the last reset
// (statistics build only). Lane counts are per query; warp counts per warp.
struct TraversalStats {
    unsigned long long batches;                 // batches of 32 query slots taken
    unsigned long long node_visits;             // nodes popped and copied by a warp
    unsigned long long lane_node_tests;         // inner-node tests by query lanes
    unsigned long long node_far_fields;         // node expansions evaluated by query lanes
    unsigned long long leaf_far_fields;         // leaf expansions evaluated by query lanes
    unsigned long long exact_leaf_visits;       // leaves loaded by a warp for exact sums
    unsigned long long exact_lane_leaves;       // (query, leaf) pairs summed exactly
    unsigned long long exact_element_evaluations;  // (query, element) contributions
    unsigned long long warp_operations;         // shuffles, votes and warp barriers per warp
    unsigned long long overflow_children;       // internal children that found the stack full
};

void reset_traversal_stats();
TraversalStats read_traversal_stats();
#endif
