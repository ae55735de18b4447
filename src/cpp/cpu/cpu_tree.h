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

#include <cstddef>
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
// The masses are read by the contains pass only (cpu_contains.h): for every
// cluster, the sum of its elements' |scaled normal| (a triangle's area, a
// point's normal length); node i's slots at node_mass[8 i + s], leaf l's
// groups at group_mass[CPU_GROUPS_PER_LEAF l + g], the root's at root_mass.
struct CpuTreeView {
    CpuNode const* nodes;
    CpuLeaf const* leaves;
    ClusterLanes<1> const* root;
    float const* node_mass = nullptr;
    float const* group_mass = nullptr;
    float const* root_mass = nullptr;
};

// Floats of the masses of a tree of `nodes` nodes and `leaves` leaves, in
// one array: node slots, then leaf groups, then the root.
inline unsigned long cpu_mass_count(unsigned long nodes, unsigned long leaves) {
    return nodes == 0 ? 0 : 8 * nodes + CPU_GROUPS_PER_LEAF * leaves + 1;
}

// The view of a tree whose masses are the array `mass` of cpu_mass_count floats.
inline CpuTreeView cpu_tree_view(CpuNode const* nodes, CpuLeaf const* leaves, ClusterLanes<1> const* root,
                                 float const* mass, unsigned long node_count, unsigned long leaf_count) {
    if (mass == nullptr) return CpuTreeView{nodes, leaves, root};
    return CpuTreeView{nodes, leaves, root, mass, mass + 8 * node_count,
                       mass + 8 * node_count + CPU_GROUPS_PER_LEAF * leaf_count};
}

// The masses of the clusters of `c`, a record of `tree` (a node's children, a
// leaf's groups, the root): each kind of record has its clusters first.
__host__ __device__ inline float const* cpu_masses_of(CpuTreeView const& tree, ClusterLanes<8> const& c) {
    return tree.node_mass + 8 * (reinterpret_cast<CpuNode const*>(&c) - tree.nodes);
}
__host__ __device__ inline float const* cpu_masses_of(CpuTreeView const& tree,
                                                      ClusterLanes<CPU_GROUPS_PER_LEAF> const& c) {
    return tree.group_mass + CPU_GROUPS_PER_LEAF * (reinterpret_cast<CpuLeaf const*>(&c) - tree.leaves);
}
__host__ __device__ inline float const* cpu_masses_of(CpuTreeView const& tree, ClusterLanes<1> const&) {
    return tree.root_mass;
}

static_assert(std::is_trivially_copyable<CpuNode>::value && sizeof(CpuNode) % 64 == 0,
              "CpuNode is a whole number of cache lines");
static_assert(std::is_trivially_copyable<CpuLeaf>::value && sizeof(CpuLeaf) % 64 == 0,
              "CpuLeaf is a whole number of cache lines");
static_assert(offsetof(CpuNode, children) == 0 && offsetof(CpuLeaf, groups) == 0,
              "cpu_masses_of finds a record from its clusters");
