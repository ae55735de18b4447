// Collapse of the binary radix tree into the 8-wide tree, and the nodes'
// far-field radii.
#pragma once

#include "../platform.h"
#include "../aabb.h"
#include "../binary_node.h"
#include "../bvh8.h"
#include "common.h"

// The conversion kernel's only argument, passed by value.
struct ConvertBinary2BVH8Params {
    unsigned* queue_a;         // read on even levels, written on odd ones
    unsigned* queue_b;         // read on odd levels, written on even ones
    unsigned* node_parents;    // parent of every node, 0xFFFFFFFF for the root
    unsigned* next_count;      // entries reserved so far in the next level's queue
    unsigned leaf_count;       // L
    AABB const* node_boxes;    // 2L - 1 binary boxes, internal nodes first
    BinaryNode const* binary_nodes;
    unsigned* leaf_parents;    // node whose slot holds each leaf
    BVH8Node* bvh8_nodes;
    LeafPointers* leaf_pointers;
    unsigned* bvh8_node_count;
};

// One cooperative launch builds the whole tree level by level. Throws
// std::runtime_error when the device cannot launch cooperative kernels.
void convert_binary_tree_to_bvh8(ConvertBinary2BVH8Params params, int device, cudaStream_t const& stream);

// Radius about each node's decoded centre of all geometry below it, quantised
// into the node's bounds. `max_distances` (node_count floats) must be zero.
template <typename T>
void compute_max_distances(BVH8Node* nodes, float const* geometry, unsigned const* leaf_parents,
                           unsigned const* node_parents, float* max_distances, unsigned element_count,
                           unsigned node_count, cudaStream_t const& stream, LeafBody body = BUILD_LEAF_BODY);
