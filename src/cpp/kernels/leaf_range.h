// The first and last leaf below a BVH8 node.
#pragma once

#include "../platform.h"

#include "../bvh8.h"
#include "common.h"

// The leaves below a node are one contiguous range (a subtree of the radix
// tree). Slot 0 always holds the leftmost part: the collapse that made the node
// keeps an opened candidate's left child in its place.
__host__ __device__ inline unsigned first_leaf(BVH8Node const* nodes,
                                               LeafPointers const* leaf_pointers, unsigned node) {
    while (nodes[node].getChildMeta(0) != ChildType::Leaf) node = nodes[node].child_base;
    return leaf_pointers[node].leaf_index[0];
}

// The rightmost child is the one whose range starts last.
__host__ __device__ inline unsigned last_leaf(BVH8Node const* nodes,
                                              LeafPointers const* leaf_pointers, unsigned node) {
    for (;;) {
        unsigned last_start = 0;
        unsigned last_child = INVALID_INDEX;
        unsigned internal = 0;
        for (unsigned slot = 0; slot < 8; ++slot) {
            const ChildType type = nodes[node].getChildMeta(slot);
            if (type == ChildType::Empty) continue;
            unsigned child = INVALID_INDEX;
            unsigned start = 0;
            if (type == ChildType::Leaf) {
                start = leaf_pointers[node].leaf_index[slot];
            } else {
                child = nodes[node].child_base + internal++;
                start = first_leaf(nodes, leaf_pointers, child);
            }
            if (start >= last_start) {
                last_start = start;
                last_child = child;
            }
        }
        if (last_child == INVALID_INDEX) return last_start;
        node = last_child;
    }
}

