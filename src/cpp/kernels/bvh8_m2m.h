// Upward pass of the expansions: every node of the 8-wide tree gets the
// expansion of all geometry below it about its own decoded centre.
#pragma once

#include "../platform.h"

struct AABB;
struct Vec3;
struct BVH8Node;
struct LeafPointers;
struct TailorCoefficients;
struct TailorCoefficientsF16;

// Every leaf's expansion taken anew about the centre the walk decodes for it:
// its centre bytes against its 8-bit child box in its parent, not against its
// exact box (up to half a step of the parent's grid apart), so that the walk
// evaluates each leaf about the point it was expanded about. One thread per
// leaf, from the sorted geometry; a leaf without a parent node keeps its own.
template <typename T>
void recentre_leaf_expansions(float const* geometry, unsigned element_count, BVH8Node const* nodes,
                              LeafPointers const* leaf_pointers, unsigned const* leaf_parents,
                              TailorCoefficientsF16* leaf_coefficients, unsigned num_leaves,
                              cudaStream_t const& stream);

// The centre of leaf slot s of `node` as the walk decodes it.
__host__ __device__ Vec3 leaf_expansion_centre(BVH8Node const& node, unsigned slot,
                                               TailorCoefficientsF16 const& leaf);

// One thread per leaf climbs; at each node only the last child to arrive goes on.
// `arrival_counters` (one per node) must be zero; `scratch` (one per node)
// receives the full-precision expansions the parents add up.
void compute_internal_tailor_coefficients_m2m(BVH8Node* nodes, unsigned const* node_parents,
                                              TailorCoefficientsF16 const* leaf_coefficients,
                                              unsigned const* leaf_parents, LeafPointers const* leaf_pointers,
                                              TailorCoefficients* scratch, unsigned num_leaves,
                                              unsigned* arrival_counters, cudaStream_t const& stream);
