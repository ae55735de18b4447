// The packet walk: every thread takes P consecutive Morton-ordered queries
// (the lanes; 16 with AVX2 and AVX-512, 8 on the baseline) and walks the tree
// once for all of them with a stack of (node, lane mask) entries. At a node
// each occupied child is tested against every active lane in one lane loop;
// the lanes that accept it add its far field, evaluated over the lanes, and
// the child is descended with the others only. A leaf is its groups, taken
// the same way; a group left open is summed exactly for each open lane in a
// lane loop over its elements, as the one-query walk sums it, into eight
// partial sums per lane that are added up once at the end. (Elements
// broadcast against the lanes cost more: GCC leaves that loop scalar, and a
// lane would compute terms it does not use.) The walk over nodes and the
// acceptance tests are shared by the packet's queries; the exact terms are
// not. An entry left with a quarter of the lanes or fewer is finished lane
// by lane the one-query way, each lane's terms going into its sums in the
// same order, so a query's value does not depend on its packet-mates.
//
// Lane loops are plain loops under `#pragma omp simd` with no calls and no
// branches, as in the one-query walk; the kernel is compiled for AVX-512,
// AVX2 and the x86-64 baseline from the same inlined body.
#include "cpu_walk.h"

#include "../geometry.h"
#include "../utils.h"
#include "../kernels/common.h"
#include "cpu_cluster_lanes.h"
#include "cpu_targets.h"
#include "../kernels/far_field.h"
#include "../kernels/launch.h"

namespace {

// Threads of a block: up to 8 packets (64 or 128 queries). Neighbouring
// packets in one block share the records they read; but a small call needs
// smaller blocks, or a few workers walk it all while the others wait. With
// 16-query packets, 32 blocks a worker (one packet a block at 10^4 queries on
// 15 cores) ran up to 11% faster than 8 at 10^4 queries on meshes of 5,800 to
// 13,000 triangles, as fast on the bunny and from 3 10^4 queries on.
constexpr unsigned PACKET_BLOCK = 8;
constexpr unsigned BLOCKS_PER_WORKER = 32;

unsigned packet_block_size(unsigned long long packets) {
    int device = 0, workers = 1;
    CHECK_CUDA(cudaGetDevice(&device));
    CHECK_CUDA(cudaDeviceGetAttribute(&workers, cudaDevAttrMultiProcessorCount, device));
    const unsigned long long per_block =
        packets / (static_cast<unsigned long long>(workers > 0 ? workers : 1) * BLOCKS_PER_WORKER);
    return static_cast<unsigned>(per_block < 1 ? 1 : per_block > PACKET_BLOCK ? PACKET_BLOCK : per_block);
}
// Entries per lane, as in the one-query walk: 1 + 7 d entries cover a tree
// of depth d; deeper subtrees are summed leaf by leaf instead of being pushed.
constexpr unsigned PACKET_STACK = 128;
// Entries of at most this many of P lanes are walked lane by lane: a test
// over the packet's lanes per child would be mostly idle. With 16 lanes, 4
// against 2 at 10^4 queries: 2-5% faster on the subdivided bunny (1, 2 and
// 15 cores, where sparse queries split their packets most; 7% with AVX2),
// 0.97 to 1.02 of the time on the cow, spot, teapot, fandisk and the bunny
// at 10^4 and 10^5 queries; 6 was no better, 8 was 4% slower on the cow.
// (The baseline's 8 lanes keep 2.)
constexpr unsigned few_lanes(unsigned lanes) { return lanes / 4; }

// Queries of a packet: 16 with AVX2 and AVX-512 (one AVX-512 register, or two
// AVX2 ones: on AVX2, 16 ran 5-8% faster than 8 at 10^4 and 10^5 queries, 24
// no faster than 16; with AVX-512 16 ran faster than 8 on every mesh), 8 on
// the baseline.
constexpr unsigned packet_width(CpuInstructionSet set) { return set == CpuInstructionSet::Baseline ? 8 : 16; }

// P queries in stored units and their running sums.
template <unsigned P>
struct Packet {
    static_assert(P < 32, "lane masks are 32-bit");
    float x[P], y[P], z[P];
    float sum[P];
    // Exact terms, per lane in eight partial sums (one per element slot of a
    // group), added up once at the end: no sum across a vector per group.
    float exact[P][CPU_GROUP_SIZE];
};

// Lanes (bit l for query l) to which cluster j of `c` passes its acceptance
// test: the leaf test for a leaf or a group, the node test for a node.
template <unsigned P, unsigned N>
__device__ __forceinline__ unsigned packet_far_lanes(ClusterLanes<N> const& c, unsigned j, bool leaf,
                                                     Packet<P> const& q, float beta_squared,
                                                     float clearance_squared) {
    const float cx = c.center_x[j], cy = c.center_y[j], cz = c.center_z[j];
    const float lo_x = c.box_min_x[j], lo_y = c.box_min_y[j], lo_z = c.box_min_z[j];
    const float hi_x = c.box_max_x[j], hi_y = c.box_max_y[j], hi_z = c.box_max_z[j];
    unsigned mask = 0;
    if (leaf) {
        const float reach2 = c.reach2[j];
#pragma omp simd reduction(| : mask)
        for (unsigned l = 0; l < P; ++l) {
            const float gap2 = box_gap_squared_of(q.x[l], q.y[l], q.z[l], lo_x, lo_y, lo_z, hi_x, hi_y, hi_z);
            mask |= (leaf_far_enough(gap2, reach2, beta_squared, clearance_squared) ? 1u : 0u) << l;
        }
    } else {
        const float radius2 = c.radius2[j];
#pragma omp simd reduction(| : mask)
        for (unsigned l = 0; l < P; ++l) {
            const float dx = cx - q.x[l], dy = cy - q.y[l], dz = cz - q.z[l];
            const float gap2 = box_gap_squared_of(q.x[l], q.y[l], q.z[l], lo_x, lo_y, lo_z, hi_x, hi_y, hi_z);
            mask |= (node_far_enough(dx * dx + dy * dy + dz * dz, radius2, gap2, beta_squared, clearance_squared)
                         ? 1u
                         : 0u)
                    << l;
        }
    }
    return mask;
}

// Adds the far field of cluster j to the lanes in `mask` and returns those
// lanes, less any whose value is not finite (moments beyond float range):
// the caller opens the cluster for them instead.
template <unsigned P, unsigned N>
__device__ __forceinline__ unsigned add_far_field(ClusterLanes<N> const& c, unsigned j, unsigned mask,
                                                  Packet<P>& q) {
    float form[FAR_FIELD_VALUES];
    for (unsigned k = 0; k < FAR_FIELD_VALUES; ++k) form[k] = c.far_field[k][j];
    const float cx = c.center_x[j], cy = c.center_y[j], cz = c.center_z[j];
    unsigned bad = 0;
#pragma omp simd reduction(| : bad)
    for (unsigned l = 0; l < P; ++l) {
        const float value =
            far_field_value<float>(cx - q.x[l], cy - q.y[l], cz - q.z[l], [&](int k) { return form[k]; });
        const bool finite = far_field_usable(value);
        const bool take = ((mask >> l) & 1u) != 0 && finite;
        q.sum[l] += take ? value : 0.0f;
        bad |= (finite ? 0u : 1u) << l;
    }
    return mask & ~bad;
}

// Lane l's exact terms of a group's elements, in one lane loop over them
// (COUNT of them, or `count` if 0: all groups but the very last hold a full
// eight), added to the lane's partial sums.
template <typename T, unsigned COUNT, unsigned P>
__device__ __forceinline__ void add_group_to_lane(SoAView<T> const& group, unsigned count, unsigned l,
                                                  float inv_eps, Packet<P>& q) {
    const Vec3 query{q.x[l], q.y[l], q.z[l]};
    float* exact = q.exact[l];
#pragma omp simd
    for (unsigned e = 0; e < (COUNT != 0 ? COUNT : count); ++e)
        exact[e] += T::load_unchecked(group, e).contribution_or_nan(query, inv_eps);
}

// Exact sum of `count` (at most a group's) elements from `first` for the
// lanes in `open`, lane by lane: a lane's value then does not depend on the
// other lanes of its packet, and no lane computes terms it does not use.
template <typename T, unsigned P>
__device__ __forceinline__ void add_exact(CpuWalkInputs<T> const& in, unsigned first, unsigned count,
                                          unsigned open, Packet<P>& q) {
    const SoAView<T> group{in.geometry.data + first, in.geometry.stride};
    for (unsigned m = open; m != 0; m &= m - 1) {
        const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
        if (count == CPU_GROUP_SIZE)
            add_group_to_lane<T, CPU_GROUP_SIZE>(group, count, l, in.inv_eps, q);
        else
            add_group_to_lane<T, 0>(group, count, l, in.inv_eps, q);
    }
}

// Asks for the cache lines of a leaf's elements before its groups are
// tested, so that the exact terms of the groups left open find them on their
// way: two lines 16 floats apart per component, which hold all 32 of a leaf
// that starts on a line and most of any other. On the subdivided bunny (10^6
// triangles, whose leaves and elements alone take 58 MB) at 10^4 queries the
// walk ran 1.4-5% faster (1 and 15 cores), on fandisk 0.5-3% faster. With
// the acceptance distances now in cpu_tree.h (fewer exact groups): 2% faster
// on one core of the subdivided bunny, within noise on 15 cores and fandisk.
template <typename T>
__device__ __forceinline__ void prefetch_elements(CpuWalkInputs<T> const& in, unsigned first) {
    constexpr unsigned FLOATS_PER_LINE = 16;
    const float* d = in.geometry.data + first;
    for (unsigned k = 0; k < sizeof(T) / sizeof(float); ++k) {
        __builtin_prefetch(d + k * in.geometry.stride);
        __builtin_prefetch(d + k * in.geometry.stride + FLOATS_PER_LINE);
    }
}

template <typename T, unsigned P>
__device__ __forceinline__ void add_leaf(CpuWalkInputs<T> const& in, unsigned leaf, unsigned active,
                                         Packet<P>& q) {
    CpuLeaf const& record = in.tree.leaves[leaf];
    prefetch_elements(in, record.first);
    for (unsigned groups = record.group_mask; groups != 0; groups &= groups - 1) {
        const unsigned g = static_cast<unsigned>(__builtin_ctz(groups));
        unsigned far = packet_far_lanes(record.groups, g, true, q, in.beta_squared, in.clearance_squared) & active;
        if (far != 0) far = add_far_field(record.groups, g, far, q);
        const unsigned open = active & ~far;
        if (open != 0) add_exact(in, record.first + g * CPU_GROUP_SIZE, record.count[g], open, q);
    }
}

// Lane l's walk of leaf `leaf` alone: its groups tested in one lane loop over
// them, then taken in add_leaf's order into the same sums, so the lane gets
// the same bits either way.
template <typename T, unsigned P>
__device__ __forceinline__ void add_leaf_to_lane(CpuWalkInputs<T> const& in, unsigned leaf, unsigned l,
                                                 Vec3 const& query, Packet<P>& q) {
    CpuLeaf const& record = in.tree.leaves[leaf];
    prefetch_elements(in, record.first);
    const unsigned far =
        far_lanes(record.groups, record.group_mask, query, in.beta_squared, in.clearance_squared) & record.group_mask;
    float value[CPU_GROUPS_PER_LEAF];
    if (far != 0) far_field_values(record.groups, query, value);
    for (unsigned groups = record.group_mask; groups != 0; groups &= groups - 1) {
        const unsigned g = static_cast<unsigned>(__builtin_ctz(groups));
        if (((far >> g) & 1u) != 0 && far_field_usable(value[g]))
            q.sum[l] += value[g];
        else
            add_exact(in, record.first + g * CPU_GROUP_SIZE, record.count[g], 1u << l, q);
    }
}

// Lane l's walk of the subtree under `top` the one-query way (one lane loop
// over a node's children instead of one over the packet's lanes per child),
// for entries that hold few lanes. The lane has `below` entries of its own
// under it and overflows where the packet walk would; its terms go into its
// sums in the packet walk's order, so its value is the same bits either way
// and does not depend on its packet-mates.
template <typename T, unsigned P>
__device__ __forceinline__ void walk_lane(CpuWalkInputs<T> const& in, unsigned top, unsigned l, unsigned below,
                                          Packet<P>& q) {
    const Vec3 query{q.x[l], q.y[l], q.z[l]};
    unsigned stack[PACKET_STACK];
    unsigned count = 1;
    stack[0] = top;
    while (count > 0) {
        CpuNode const& node = in.tree.nodes[stack[--count]];
        const unsigned occupied = node.internal_mask | node.leaf_mask;
        const unsigned far =
            far_lanes(node.children, node.leaf_mask, query, in.beta_squared, in.clearance_squared) & occupied;
        float value[8];
        if (far != 0) far_field_values(node.children, query, value);
        for (unsigned slots = occupied; slots != 0; slots &= slots - 1) {
            const unsigned j = static_cast<unsigned>(__builtin_ctz(slots));
            if (((far >> j) & 1u) != 0 && far_field_usable(value[j])) {
                q.sum[l] += value[j];
            } else if (((node.leaf_mask >> j) & 1u) != 0) {
                add_leaf_to_lane(in, node.child[j], l, query, q);
            } else if (below + count < PACKET_STACK) {
                stack[count++] = node.child[j];
            } else {
                CpuNode const& deep = in.tree.nodes[node.child[j]];
                for (unsigned leaf = deep.first_leaf; leaf <= deep.last_leaf; ++leaf)
                    add_leaf_to_lane(in, leaf, l, query, q);
            }
        }
    }
}

struct PacketEntry {
    unsigned node;
    unsigned lanes;
};

// The stack holds every lane's entries; depth[l] counts lane l's, and a lane
// overflows exactly where the one-query walk would (at PACKET_STACK entries of
// its own), whatever the other lanes do. P PACKET_STACK entries hold them all.
template <typename T, unsigned P>
__device__ __forceinline__ void walk(CpuWalkInputs<T> const& in, unsigned lanes, Packet<P>& q) {
    unsigned active = packet_far_lanes(*in.tree.root, 0, false, q, in.beta_squared, in.clearance_squared) & lanes;
    if (active != 0) active = add_far_field(*in.tree.root, 0, active, q);
    active = lanes & ~active;
    if (active == 0) return;
    PacketEntry stack[P * PACKET_STACK];
    unsigned depth[P];
    for (unsigned l = 0; l < P; ++l) depth[l] = (active >> l) & 1u;
    unsigned count = 1;
    stack[0] = {0, active};
    while (count > 0) {
        const PacketEntry entry = stack[--count];
#pragma omp simd
        for (unsigned l = 0; l < P; ++l) depth[l] -= (entry.lanes >> l) & 1u;
        if (static_cast<unsigned>(__builtin_popcount(entry.lanes)) <= few_lanes(P)) {
            for (unsigned m = entry.lanes; m != 0; m &= m - 1) {
                const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
                walk_lane(in, entry.node, l, depth[l], q);
            }
            continue;
        }
        CpuNode const& node = in.tree.nodes[entry.node];
        for (unsigned slots = node.internal_mask | node.leaf_mask; slots != 0; slots &= slots - 1) {
            const unsigned j = static_cast<unsigned>(__builtin_ctz(slots));
            const bool leaf = ((node.leaf_mask >> j) & 1u) != 0;
            unsigned far = packet_far_lanes(node.children, j, leaf, q, in.beta_squared, in.clearance_squared) & entry.lanes;
            if (far != 0) far = add_far_field(node.children, j, far, q);
            const unsigned open = entry.lanes & ~far;
            if (open == 0) continue;
            if (leaf) {
                add_leaf(in, node.child[j], open, q);
                continue;
            }
            unsigned full = 0;
#pragma omp simd reduction(| : full)
            for (unsigned l = 0; l < P; ++l) full |= (depth[l] >= PACKET_STACK ? 1u : 0u) << l;
            const unsigned pushed = open & ~full;
            if (pushed != 0) {
                stack[count++] = {node.child[j], pushed};
#pragma omp simd
                for (unsigned l = 0; l < P; ++l) depth[l] += (pushed >> l) & 1u;
            }
            if ((open & full) != 0) {
                CpuNode const& deep = in.tree.nodes[node.child[j]];
                for (unsigned l = deep.first_leaf; l <= deep.last_leaf; ++l) add_leaf(in, l, open & full, q);
            }
        }
    }
}

template <typename T, unsigned P>
__device__ __forceinline__ void walk_one_packet(CpuWalkInputs<T> const& in) {
    const unsigned long long first = (static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x) * P;
    if (first >= in.num_queries) return;
    const unsigned n = static_cast<unsigned>(in.num_queries - first < P ? in.num_queries - first : P);
    unsigned index[P];
    Packet<P> q;
    // Lanes past the last query repeat it, so that they compute nothing odd.
    for (unsigned l = 0; l < P; ++l) {
        index[l] = in.sorted_query_indices[first + (l < n ? l : n - 1)];
        const Vec3 p = in.queries[index[l]] * in.scale;
        q.x[l] = p.x, q.y[l] = p.y, q.z[l] = p.z, q.sum[l] = 0.0f;
        for (unsigned e = 0; e < CPU_GROUP_SIZE; ++e) q.exact[l][e] = 0.0f;
    }
    walk(in, (1u << n) - 1u, q);
    for (unsigned l = 0; l < n; ++l) {
        float const* e = q.exact[l];
        const float value = q.sum[l] + (((e[0] + e[1]) + (e[2] + e[3])) + ((e[4] + e[5]) + (e[6] + e[7])));
        // NaN: a term the lane loops could not settle in float; the one-query
        // walk settles it (not inlined here, so the lane loops stay vector code).
        in.out[index[l]] = value == value ? value : cpu_walk_query(in, Vec3{q.x[l], q.y[l], q.z[l]});
    }
}

// One body, three instruction sets (and packet widths): the body is inlined
// into each kernel and compiled for that kernel's target. Flattened: with the
// lane-by-lane walk inlined as well, the body passes GCC's large-function
// inlining limits and the element loops were left scalar (three times slower).
template <typename T>
__global__ __attribute__((flatten)) void packet_walk_baseline_kernel(CpuWalkInputs<T> in) {
    walk_one_packet<T, packet_width(CpuInstructionSet::Baseline)>(in);
}

#if defined(__x86_64__)
template <typename T>
__global__ __attribute__((target(TORVEX_CPU_TARGET_AVX2), flatten)) void packet_walk_avx2_kernel(CpuWalkInputs<T> in) {
    walk_one_packet<T, packet_width(CpuInstructionSet::Avx2)>(in);
}

template <typename T>
__global__ __attribute__((target(TORVEX_CPU_TARGET_AVX512), flatten))
void packet_walk_avx512_kernel(CpuWalkInputs<T> in) {
    walk_one_packet<T, packet_width(CpuInstructionSet::Avx512)>(in);
}
#endif

template <typename T>
auto walk_kernel(CpuInstructionSet set) -> void (*)(CpuWalkInputs<T>) {
#if defined(__x86_64__)
    if (set == CpuInstructionSet::Avx512) return packet_walk_avx512_kernel<T>;
    if (set == CpuInstructionSet::Avx2) return packet_walk_avx2_kernel<T>;
#endif
    (void)set;
    return packet_walk_baseline_kernel<T>;
}

}  // namespace

template <typename T>
void compute_winding_numbers_cpu_packet_walk(ComputeWindingNumbersParams<T> const& params,
                                             CpuTreeView const& tree, CpuInstructionSet set,
                                             cudaStream_t const& stream) {
    set = supported_instruction_set(set);
    const unsigned width = packet_width(set);
    const unsigned long long packets = (static_cast<unsigned long long>(params.num_queries) + width - 1) / width;
    CHECK_CUDA(torvex::launch_1d(walk_kernel<T>(set), packets, packet_block_size(packets), 0, stream,
                                 CpuWalkInputs<T>::of(params, tree)));
}

TORVEX_INSTANTIATE_CPU_WALK_LAUNCHER(compute_winding_numbers_cpu_packet_walk)
