// Kernels that build the binary radix tree over the Morton-sorted elements,
// and the gathers that store the elements in that order as structure of arrays.
#pragma once

#include "../platform.h"
#include "common.h"

struct AABB;
struct BinaryNode;
struct TailorCoefficientsF16;

// Sorted element i of the soup goes to out[i + k * n] for its 9 components k
// (p0.x, p0.y, p0.z, p1.x, ..., p2.z), each multiplied by `scale`.
void gather_triangles_soa(const float* triangles, const unsigned* order, float* out, unsigned n,
                          float scale, cudaStream_t const& stream);

// Sorted point i goes to out[i + k * n] for k = 0 ... 5 (position x, y, z times
// `scale`, scaled normal x, y, z times scale^2: the normal's length is an area).
void gather_point_normals_soa(const float* points, const float* normals, const unsigned* order,
                              float* out, unsigned n, float scale, cudaStream_t const& stream);

// Topology of the binary radix tree over the L sorted leaf keys: L - 1 internal
// nodes (root 0) and the parent of every node (internal nodes first, then the
// leaves); the root's parent is 0xFFFFFFFF, also when L = 1.
void build_binary_topology(unsigned long const* keys, BinaryNode* nodes, unsigned* parents,
                           unsigned leaf_count, cudaStream_t const& stream);

// Box, centre, radius and half-precision expansion of every leaf, then the box
// and weighted centre of every internal node bottom-up in the same launch.
// `arrival_weights` (L - 1 floats) must be zero; afterwards it holds each
// internal node's subtree weight. A leaf of zero weight climbs with
// `empty_leaf_weight` instead (1e-10 in the caller's units, so times scale^2).
template <typename T>
void populate_binary_tree_aabb_and_leaf_coefficients(float const* geometry,
                                                     TailorCoefficientsF16* leaf_coefficients,
                                                     unsigned leaf_count, BinaryNode const* binary_nodes,
                                                     AABB* node_boxes, unsigned const* parents,
                                                     float* arrival_weights, unsigned n,
                                                     float empty_leaf_weight, cudaStream_t const& stream,
                                                     LeafBody body = BUILD_LEAF_BODY);
