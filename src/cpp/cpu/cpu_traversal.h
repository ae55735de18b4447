// The one traversal skeleton of the CPU build's walks over the records of
// cpu_tree.h, in the manner of Embree's hybrid traverser: a packet walk that
// falls back to single lanes through the same tests, both parameterised by a
// lane policy that says what a query does at a cluster. The skeleton owns the
// order of the walk (stack, slot order, overflow), the policy owns the query
// (its point, its sums, its tests). Winding numbers (cpu_packet_walk.cu), the
// cost estimate (cpu_walk_choice.cu, counting only) and the tests' float64
// reference walk are policies of it; so are new queries (closest points,
// gradients): they write a policy, not a walk.
//
// A single-lane policy `L` (one query) provides, for N = 1 (the root), 8 (a
// node's children) and CPU_GROUPS_PER_LEAF (a leaf's groups):
//
//   unsigned far(ClusterLanes<N> const& c, unsigned leaf_lanes, unsigned occupied);
//       Bit j set where cluster j of `c` (occupied: bits of the lanes that
//       hold one) is done with without opening it: accepted for its far field,
//       or, for a bounding query, pruned. `leaf_lanes` marks the clusters that
//       are leaves or groups (the acceptance contract tests them by their box,
//       kernels/acceptance.h). May evaluate what `take` needs for all lanes at
//       once (a lane loop is cheapest over all of them).
//   bool take(ClusterLanes<N> const& c, unsigned j);
//       Uses cluster j that `far` accepted (adds its far field); false when it
//       cannot (a value that is not finite): the skeleton opens it instead.
//   void exact(unsigned first, unsigned count);
//       The exact terms of elements first ... first + count - 1 (one group).
//   void open_leaf(CpuLeaf const& leaf);     (before its groups are tested)
//   bool keep(float key);                    (on popping an entry)
//   unsigned order(ClusterLanes<8> const& c, unsigned mask, unsigned (&slot)[8], float (&key)[8]);
//       The internal children in `mask` to push, in push order (the last
//       pushed is visited first), each with a key that `keep` sees on popping
//       it: a branch-and-bound query pushes nearest last and drops entries
//       whose key its shrunken bound has passed. CpuLanePolicy gives the
//       defaults (slot order, keys 0, always kept, nothing on opening a leaf).
//
// A packet policy `P` (up to 32 queries, lanes as bits) provides
//   unsigned far_lanes(ClusterLanes<N> const& c, unsigned j, bool leaf, unsigned lanes);
//   unsigned take_lanes(ClusterLanes<N> const& c, unsigned j, unsigned lanes);  (the lanes it used)
//   void exact_lanes(unsigned first, unsigned count, unsigned lanes);
//   void open_leaf(CpuLeaf const& leaf);
//   static constexpr unsigned LANES;  and  L lane(unsigned l);  (lane l as a single-lane policy)
// A lane's terms must reach its sums in the same order either way: the
// skeleton takes a node's slots, and a leaf's groups, in ascending order in
// both walks, so a query's value never depends on its packet-mates.
//
// Stack: CPU_WALK_STACK entries per lane, 1 + 7 d for a tree of depth d; a
// lane that would push beyond them walks that child's leaves one by one
// instead, at the same point in both walks.
#pragma once

#include "../platform.h"

#include "cpu_tree.h"

constexpr unsigned CPU_WALK_STACK = 128;

// A compiler barrier, no instruction: where the walks place it (a record the
// lane walk opens, a cluster the packet walk has tested) GCC keeps the lane
// loops' operands in memory across records. Without them GCC 12 compiles the
// flattened kernels into code that runs markedly slower for the same
// instructions (compute on one core, bench/compute_vs_libigl.py).
__device__ __forceinline__ void cpu_walk_barrier() { asm volatile("" ::: "memory"); }

// A single-lane policy's values for the last record tested of each kind
// (the root, a node, a leaf's groups), chosen by the record's cluster count N:
// a node's slots are taken after its leaves' groups have been tested.
template <template <unsigned> class Slot>
struct CpuRecordSlots {
    Slot<1> root;
    Slot<8> node;
    Slot<CPU_GROUPS_PER_LEAF> group;

    template <unsigned N>
    __device__ __forceinline__ Slot<N>& of() {
        static_assert(N == 1 || N == 8 || N == CPU_GROUPS_PER_LEAF, "a record of the CPU tree");
        if constexpr (N == 1) return root;
        else if constexpr (N == 8) return node;
        else return group;
    }
};
template <unsigned N>
using CpuLaneFloats = float[N];

// The defaults of the optional single-lane hooks.
struct CpuLanePolicy {
    __device__ __forceinline__ void open_leaf(CpuLeaf const&) {}
    __device__ __forceinline__ bool keep(float) const { return true; }
    __device__ __forceinline__ unsigned order(ClusterLanes<8> const&, unsigned mask, unsigned (&slot)[8],
                                              float (&key)[8]) const {
        unsigned n = 0;
        for (unsigned m = mask; m != 0; m &= m - 1) {
            slot[n] = static_cast<unsigned>(__builtin_ctz(m));
            key[n++] = 0.0f;
        }
        return n;
    }
};

// One lane through one leaf: its groups tested at once, then taken in order.
template <typename L>
__device__ __forceinline__ void cpu_walk_leaf(CpuTreeView const& tree, unsigned leaf, L& lane) {
    CpuLeaf const& record = tree.leaves[leaf];
    lane.open_leaf(record);
    const unsigned far = lane.far(record.groups, record.group_mask, record.group_mask) & record.group_mask;
    for (unsigned groups = record.group_mask; groups != 0; groups &= groups - 1) {
        const unsigned g = static_cast<unsigned>(__builtin_ctz(groups));
        if (((far >> g) & 1u) != 0 && lane.take(record.groups, g)) continue;
        lane.exact(record.first + g * CPU_GROUP_SIZE, record.count[g]);
    }
}

// Every leaf under node `top`, in order: where the stack is full.
template <typename L>
__device__ __forceinline__ void cpu_walk_leaves_below(CpuTreeView const& tree, unsigned top, L& lane) {
    CpuNode const& deep = tree.nodes[top];
    for (unsigned leaf = deep.first_leaf; leaf <= deep.last_leaf; ++leaf) cpu_walk_leaf(tree, leaf, lane);
}

// One lane through the subtree under node `top`, holding `below` entries of
// its own elsewhere (a packet's), so that it overflows where it would have.
template <typename L>
__device__ __forceinline__ void cpu_walk_lane(CpuTreeView const& tree, unsigned top, unsigned below, L& lane) {
    unsigned stack[CPU_WALK_STACK];
    float keys[CPU_WALK_STACK];
    unsigned count = 1;
    stack[0] = top;
    keys[0] = 0.0f;
    while (count > 0) {
        --count;
        if (!lane.keep(keys[count])) continue;
        CpuNode const& node = tree.nodes[stack[count]];
        cpu_walk_barrier();
        const unsigned occupied = node.internal_mask | node.leaf_mask;
        const unsigned far = lane.far(node.children, node.leaf_mask, occupied) & occupied;
        unsigned pending = 0, pending_count = 0;
        for (unsigned slots = occupied; slots != 0; slots &= slots - 1) {
            const unsigned j = static_cast<unsigned>(__builtin_ctz(slots));
            if (((far >> j) & 1u) != 0 && lane.take(node.children, j)) continue;
            if (((node.leaf_mask >> j) & 1u) != 0) {
                cpu_walk_leaf(tree, node.child[j], lane);
            } else if (below + count + pending_count < CPU_WALK_STACK) {
                pending |= 1u << j;
                ++pending_count;
            } else {
                cpu_walk_leaves_below(tree, node.child[j], lane);
            }
        }
        if (pending == 0) continue;
        unsigned slot[8];
        float key[8];
        const unsigned n = lane.order(node.children, pending, slot, key);
        for (unsigned k = 0; k < n; ++k) {
            stack[count] = node.child[slot[k]];
            keys[count++] = key[k];
        }
    }
}

// One lane from the root: the root's own cluster first, then the tree.
template <typename L>
__device__ __forceinline__ void cpu_walk_one(CpuTreeView const& tree, L& lane) {
    if ((lane.far(*tree.root, 0u, 1u) & 1u) != 0 && lane.take(*tree.root, 0)) return;
    cpu_walk_lane(tree, 0, 0, lane);
}

// Entries of at most this many lanes are walked lane by lane: a test over the
// packet's lanes per child would be mostly idle.
template <unsigned LANES>
constexpr unsigned cpu_few_lanes() {
    return LANES / 4;
}

struct CpuPacketEntry {
    unsigned node;
    unsigned lanes;
};

// A packet's lanes through one leaf.
template <typename P>
__device__ __forceinline__ void cpu_packet_leaf(CpuTreeView const& tree, unsigned leaf, unsigned active, P& packet) {
    CpuLeaf const& record = tree.leaves[leaf];
    packet.open_leaf(record);
    for (unsigned groups = record.group_mask; groups != 0; groups &= groups - 1) {
        const unsigned g = static_cast<unsigned>(__builtin_ctz(groups));
        unsigned far = packet.far_lanes(record.groups, g, true, active) & active;
        cpu_walk_barrier();
        if (far != 0) far = packet.take_lanes(record.groups, g, far);
        const unsigned open = active & ~far;
        if (open != 0) packet.exact_lanes(record.first + g * CPU_GROUP_SIZE, record.count[g], open);
    }
}

// The packet walk of the lanes in `lanes`. The stack holds every lane's
// entries; depth[l] counts lane l's, so each overflows exactly where its
// single-lane walk would, whatever the other lanes do.
template <typename P>
__device__ __forceinline__ void cpu_walk_packet(CpuTreeView const& tree, unsigned lanes, P& packet) {
    constexpr unsigned LANES = P::LANES;
    static_assert(LANES <= 32, "lane masks are 32-bit");
    unsigned active = packet.far_lanes(*tree.root, 0, false, lanes) & lanes;
    if (active != 0) active = packet.take_lanes(*tree.root, 0, active);
    active = lanes & ~active;
    if (active == 0) return;
    CpuPacketEntry stack[LANES * CPU_WALK_STACK];
    unsigned depth[LANES];
    for (unsigned l = 0; l < LANES; ++l) depth[l] = (active >> l) & 1u;
    unsigned count = 1;
    stack[0] = {0, active};
    while (count > 0) {
        const CpuPacketEntry entry = stack[--count];
#pragma omp simd
        for (unsigned l = 0; l < LANES; ++l) depth[l] -= (entry.lanes >> l) & 1u;
        if (static_cast<unsigned>(__builtin_popcount(entry.lanes)) <= cpu_few_lanes<LANES>()) {
            for (unsigned m = entry.lanes; m != 0; m &= m - 1) {
                const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
                auto lane = packet.lane(l);
                cpu_walk_lane(tree, entry.node, depth[l], lane);
            }
            continue;
        }
        CpuNode const& node = tree.nodes[entry.node];
        for (unsigned slots = node.internal_mask | node.leaf_mask; slots != 0; slots &= slots - 1) {
            const unsigned j = static_cast<unsigned>(__builtin_ctz(slots));
            const bool leaf = ((node.leaf_mask >> j) & 1u) != 0;
            unsigned far = packet.far_lanes(node.children, j, leaf, entry.lanes) & entry.lanes;
            cpu_walk_barrier();
            if (far != 0) far = packet.take_lanes(node.children, j, far);
            const unsigned open = entry.lanes & ~far;
            if (open == 0) continue;
            if (leaf) {
                cpu_packet_leaf(tree, node.child[j], open, packet);
                continue;
            }
            unsigned full = 0;
#pragma omp simd reduction(| : full)
            for (unsigned l = 0; l < LANES; ++l) full |= (depth[l] >= CPU_WALK_STACK ? 1u : 0u) << l;
            const unsigned pushed = open & ~full;
            if (pushed != 0) {
                stack[count++] = {node.child[j], pushed};
#pragma omp simd
                for (unsigned l = 0; l < LANES; ++l) depth[l] += (pushed >> l) & 1u;
            }
            if ((open & full) != 0) {
                CpuNode const& deep = tree.nodes[node.child[j]];
                for (unsigned l = deep.first_leaf; l <= deep.last_leaf; ++l)
                    cpu_packet_leaf(tree, l, open & full, packet);
            }
        }
    }
}
