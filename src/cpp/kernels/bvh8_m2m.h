// Upward pass of the expansions: every node of the 8-wide tree gets the
// expansion of all geometry below it about its own decoded centre.
#pragma once

#include "../platform.h"

struct AABB;
struct BVH8Node;
struct LeafPointers;
struct TailorCoefficients;
struct TailorCoefficientsF16;

// One thread per leaf climbs; at each node only the last child to arrive goes on.
// `arrival_counters` (one per node) must be zero; `scratch` (one per node)
// receives the full-precision expansions the parents add up.
void compute_internal_tailor_coefficients_m2m(BVH8Node* nodes, unsigned const* node_parents, AABB const* leaf_boxes,
                                              TailorCoefficientsF16 const* leaf_coefficients,
                                              unsigned const* leaf_parents, LeafPointers const* leaf_pointers,
                                              TailorCoefficients* scratch, unsigned num_leaves,
                                              unsigned* arrival_counters, cudaStream_t const& stream);
