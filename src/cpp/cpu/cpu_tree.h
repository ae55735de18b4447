// Records of the CPU build's own walk, made once at the end of the build from
// the finished tree and the geometry. A CPU core tests and evaluates clusters
// eight (or four) at a time in SIMD registers, so every record keeps its
// clusters side by side: lane j of every array belongs to cluster j. All
// values are floats in the engine's stored units; an expansion about the
// cluster's centre is kept as the 19 values of its far-field form.
#pragma once

#include "../platform.h"

#include "../kernels/common.h"
#include "../kernels/acceptance.h"
#include "../kernels/far_field.h"

#include <cstdint>
#include <type_traits>

constexpr unsigned EXPANSION_VALUES = 30;
// A leaf's elements are split into groups of this many, each with an expansion
// of its own: a query close to a leaf then sums only the groups it is near.
constexpr unsigned CPU_GROUP_SIZE = 8;
constexpr unsigned CPU_GROUPS_PER_LEAF = LEAF_SIZE / CPU_GROUP_SIZE;

// N clusters of elements side by side.
template <unsigned N>
struct ClusterLanes {
    float center_x[N], center_y[N], center_z[N];
    // Nodes: node_reach_squared of the radius (kernels/acceptance.h).
    float radius2[N];
    // Leaves and groups: leaf_reach_squared of the (test) box's diagonal.
    float reach2[N];
    // The cluster's box; a leaf in its parent's record carries its test box
    // (grown by one step of the parent's 8-bit grid, as the warp walk tests).
    float box_min_x[N], box_min_y[N], box_min_z[N];
    float box_max_x[N], box_max_y[N], box_max_z[N];
    float far_field[FAR_FIELD_VALUES][N];  // the expansion as far_field_form (kernels/far_field.h)
};

// One BVH8 node: its up to eight children as clusters. Slot s holds node
// child[s] when bit s of internal_mask is set and leaf child[s] when bit s of
// leaf_mask is set; other slots are empty and carry zeros.
struct alignas(64) CpuNode {
    ClusterLanes<8> children;
    std::uint32_t child[8];
    std::uint32_t internal_mask;
    std::uint32_t leaf_mask;
    // Leaves first_leaf ... last_leaf lie below this node: a walk that cannot
    // push it any more sums them exactly instead.
    std::uint32_t first_leaf;
    std::uint32_t last_leaf;
};

// One leaf of up to 32 consecutive sorted elements as up to four groups of 8:
// group g holds elements first + 8 g ... first + 8 g + count[g] - 1.
struct alignas(64) CpuLeaf {
    ClusterLanes<CPU_GROUPS_PER_LEAF> groups;
    std::uint32_t first;
    std::uint8_t count[CPU_GROUPS_PER_LEAF];
    std::uint32_t group_mask;  // bit g set when group g has elements
};

// What the walk reads. The root's own cluster lets a far query stop at once.
struct CpuTreeView {
    CpuNode const* nodes;
    CpuLeaf const* leaves;
    ClusterLanes<1> const* root;
};

static_assert(std::is_trivially_copyable<CpuNode>::value && sizeof(CpuNode) % 64 == 0,
              "CpuNode is a whole number of cache lines");
static_assert(std::is_trivially_copyable<CpuLeaf>::value && sizeof(CpuLeaf) % 64 == 0,
              "CpuLeaf is a whole number of cache lines");
