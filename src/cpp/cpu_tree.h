// Records of the CPU build's own walk, made once at the end of the build from
// the finished tree and the geometry. A CPU core tests and evaluates clusters
// eight (or four) at a time in SIMD registers, so every record keeps its
// clusters side by side: lane j of every array belongs to cluster j. All
// values are floats in the engine's stored units; an expansion about the
// cluster's centre is kept as the 19 values of its far-field form.
#pragma once

#include "platform.h"

#include "kernels/common.h"
#include "kernels/far_field.h"

#include <cstdint>
#include <type_traits>

constexpr unsigned EXPANSION_VALUES = 30;
// A leaf's elements are split into groups of this many, each with an expansion
// of its own: a query close to a leaf then sums only the groups it is near.
constexpr unsigned CPU_GROUP_SIZE = 8;
constexpr unsigned CPU_GROUPS_PER_LEAF = LEAF_SIZE / CPU_GROUP_SIZE;

// The lengths the CPU walk's tests hold a query against, beside the warp
// walk's: a node's radius and a leaf's or group's box diagonal, times these.
// The warp walk's leaf test (gap to the box more than beta diagonals) is far
// stricter than its node test for a cluster of a given size, since the centre
// lies at least half a diagonal beyond the gap: at the same beta the node far
// fields make most of the error (on the subdivided bunny at beta 1.85, groups
// held to 0.5 instead of 0.65 diagonals changed the mean error by 1%), and the
// exact sums bought near the leaves are lost again in the nodes. Here a group
// is accepted at 0.6 box diagonals times beta beyond its box, about (1.2 beta
// + 1) radii from its centre, and a node at 2 beta radii: the two meet at beta
// 1.25, near the betas (0.95 to 1.15) that match libigl's accuracy. The CPU
// walk's mean and 99th-percentile errors then stay below the warp walk's at
// beta 1, 2.3 and 4 on meshes and point clouds (groups at 0.5 diagonals with
// nodes at 1.2 to 1.5 radii did not at beta 4; 0.55 with 2 radii only just).
// Against 1.05 radii and 0.65 diagonals, compute at equal error ran 1.3 to 1.6
// times faster (10^4 and 10^5 queries, the shared meshes and the bunny of 10^6
// triangles). At a given beta it is slower and more accurate: at the default
// 2.3, 10^5 queries, 1.3 times slower at 0.57 times the error on the bunny,
// 1.6 times slower at 0.1 times the error on the bunny of 10^6.
constexpr float CPU_NODE_REACH = 2.0f;
constexpr float CPU_LEAF_REACH = 0.6f;

// N clusters of elements side by side.
template <unsigned N>
struct ClusterLanes {
    float center_x[N], center_y[N], center_z[N];
    // Nodes: the squared radius the node test holds the centre's distance
    // against: the largest distance from the centre to the cluster's geometry,
    // times CPU_NODE_REACH.
    float radius2[N];
    // Leaves and groups: the squared length the leaf test holds the gap to
    // the box against, times beta: CPU_LEAF_REACH (test) box diagonals.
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
