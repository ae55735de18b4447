// Internal node of the binary radix tree. Internal nodes are 0 .. L - 2 (root 0),
// leaves L - 1 .. 2L - 2; only internal nodes are stored.
#pragma once

#include "platform.h"

#include <type_traits>

struct BinaryNode {
    unsigned left;
    unsigned right;

    __host__ __device__ static bool is_leaf(unsigned index, unsigned num_internal) {
        return index >= num_internal;
    }
};

static_assert(sizeof(BinaryNode) == 8 && std::is_trivially_copyable<BinaryNode>::value, "BinaryNode is 8 bytes");
