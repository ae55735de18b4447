// Winding numbers on the CPU build: the lane policies of the traversal
// skeleton (cpu_traversal.h) and the kernels that run them. `compute` takes
// the packet walk: every thread takes P consecutive Morton-ordered queries
// (16 with AVX2 and AVX-512, 8 on the baseline) and walks the tree once for
// all of them, SIMD across the queries; entries left with few lanes go lane
// by lane, SIMD across a node's children. The one-query walk is that lane
// walk from the root. A lane's exact terms go into eight partial sums (one per
// element slot of a group), added up once at the end, and its far fields into
// one sum, in the skeleton's order either way: a query gets the same bits in
// both walks, whatever its packet-mates.
//
// Lane loops are plain loops under `#pragma omp simd` with no calls and no
// branches (selects and integer masks instead), so the compiler keeps them as
// vector code. This source is compiled once per instruction set
// (cpu_targets.h); the launchers pick the best the processor has.
#include "cpu_walk.h"

#include "../geometry.h"
#include "../kernels/common.h"
#include "../kernels/far_field.h"
#include "../kernels/launch.h"
#include "../utils.h"
#include "cpu_cluster_lanes.h"
#include "cpu_targets.h"
#include "cpu_traversal.h"

namespace {

// Queries of a packet: one AVX-512 register or two AVX2 ones, 8 on the baseline.
constexpr unsigned packet_width(CpuInstructionSet set) { return set == CpuInstructionSet::Baseline ? 8 : 16; }

// P queries in stored units and their running sums.
template <unsigned P>
struct Packet {
    float x[P], y[P], z[P];
    float sum[P];
    float exact[P][CPU_GROUP_SIZE];
};

// Lane l's exact terms of a group's elements, in one lane loop over them
// (COUNT of them, or `count` if 0: all groups but the very last hold eight),
// in float: a term float cannot settle (a query within rounding of a
// triangle's plane) is NaN and makes the query's value NaN. SETTLE takes such
// a group's terms again one by one in their exact form instead (the same bits
// where no term is NaN).
template <typename T, unsigned COUNT, bool SETTLE, unsigned P>
__device__ __forceinline__ void add_group_to_lane(SoAView<T> const& group, unsigned count, unsigned l,
                                                  float inv_eps, Packet<P>& q) {
    const Vec3 query{q.x[l], q.y[l], q.z[l]};
    float* exact = q.exact[l];
    const unsigned n = COUNT != 0 ? COUNT : count;
    if constexpr (!SETTLE) {
#pragma omp simd
        for (unsigned e = 0; e < n; ++e) exact[e] += T::load_unchecked(group, e).contribution_or_nan(query, inv_eps);
    } else {
        float term[CPU_GROUP_SIZE];
        unsigned unsettled = 0;
#pragma omp simd reduction(| : unsettled)
        for (unsigned e = 0; e < n; ++e) {
            term[e] = T::load_unchecked(group, e).contribution_or_nan(query, inv_eps);
            unsettled |= term[e] != term[e] ? 1u : 0u;
        }
        if (__builtin_expect(unsettled != 0, 0))
            for (unsigned e = 0; e < n; ++e) term[e] = T::load_unchecked(group, e).contributionToQuery(query, inv_eps);
        for (unsigned e = 0; e < n; ++e) exact[e] += term[e];
    }
}

template <typename T, bool SETTLE, unsigned P>
__device__ __forceinline__ void add_exact_to_lane(CpuWalkInputs<T> const& in, unsigned first, unsigned count,
                                                  unsigned l, Packet<P>& q) {
    const SoAView<T> group{in.geometry.data + first, in.geometry.stride};
    if (count == CPU_GROUP_SIZE)
        add_group_to_lane<T, CPU_GROUP_SIZE, SETTLE>(group, count, l, in.inv_eps, q);
    else
        add_group_to_lane<T, 0, SETTLE>(group, count, l, in.inv_eps, q);
}

// Asks for the cache lines of a leaf's elements before its groups are tested,
// so that the exact terms of the groups left open find them on their way: two
// lines 16 floats apart per component hold all 32 of a leaf that starts on a
// line and most of any other.
template <typename T>
__device__ __forceinline__ void prefetch_elements(CpuWalkInputs<T> const& in, unsigned first) {
    constexpr unsigned FLOATS_PER_LINE = 16;
    const float* d = in.geometry.data + first;
    for (unsigned k = 0; k < sizeof(T) / sizeof(float); ++k) {
        __builtin_prefetch(d + k * in.geometry.stride);
        __builtin_prefetch(d + k * in.geometry.stride + FLOATS_PER_LINE);
    }
}

// Lane l of a packet as a single-lane policy: one query against the N
// clusters of a record in lane loops over the clusters.
template <typename T, unsigned P, bool SETTLE = false>
struct WindingLane : CpuLanePolicy {
    CpuWalkInputs<T> const& in;
    Packet<P>& q;
    unsigned l;
    Vec3 query;
    CpuRecordSlots<CpuLaneFloats> values;  // far fields

    __device__ __forceinline__ WindingLane(CpuWalkInputs<T> const& inputs, Packet<P>& packet, unsigned lane)
        : in(inputs), q(packet), l(lane), query{packet.x[lane], packet.y[lane], packet.z[lane]} {}

    template <unsigned N>
    __device__ __forceinline__ unsigned far(ClusterLanes<N> const& c, unsigned leaf_lanes, unsigned occupied) {
        const unsigned mask = far_lanes(c, leaf_lanes, query, in.beta_squared, in.clearance_squared) & occupied;
        if (mask != 0) far_field_values(c, query, values.of<N>());
        return mask;
    }
    template <unsigned N>
    __device__ __forceinline__ bool take(ClusterLanes<N> const&, unsigned j) {
        const float value = values.of<N>()[j];
        if (!far_field_usable(value)) return false;
        q.sum[l] += value;
        return true;
    }
    __device__ __forceinline__ void exact(unsigned first, unsigned count) {
        add_exact_to_lane<T, SETTLE>(in, first, count, l, q);
    }
    __device__ __forceinline__ void open_leaf(CpuLeaf const& leaf) { prefetch_elements(in, leaf.first); }
};

// The packet as a packet policy: each cluster tested and evaluated against
// the packet's lanes in one lane loop.
template <typename T, unsigned P>
struct WindingPacket {
    static constexpr unsigned LANES = P;
    CpuWalkInputs<T> const& in;
    Packet<P>& q;

    template <unsigned N>
    __device__ __forceinline__ unsigned far_lanes(ClusterLanes<N> const& c, unsigned j, bool leaf, unsigned) const {
        const float cx = c.center_x[j], cy = c.center_y[j], cz = c.center_z[j];
        const float lo_x = c.box_min_x[j], lo_y = c.box_min_y[j], lo_z = c.box_min_z[j];
        const float hi_x = c.box_max_x[j], hi_y = c.box_max_y[j], hi_z = c.box_max_z[j];
        const float beta2 = in.beta_squared, clearance2 = in.clearance_squared;
        unsigned mask = 0;
        if (leaf) {
            const float reach2 = c.reach2[j];
#pragma omp simd reduction(| : mask)
            for (unsigned l = 0; l < P; ++l) {
                const float gap2 = box_gap_squared_of(q.x[l], q.y[l], q.z[l], lo_x, lo_y, lo_z, hi_x, hi_y, hi_z);
                mask |= (leaf_far_enough(gap2, reach2, beta2, clearance2) ? 1u : 0u) << l;
            }
        } else {
            const float reach2 = c.radius2[j];
#pragma omp simd reduction(| : mask)
            for (unsigned l = 0; l < P; ++l) {
                const float dx = cx - q.x[l], dy = cy - q.y[l], dz = cz - q.z[l];
                const float gap2 = box_gap_squared_of(q.x[l], q.y[l], q.z[l], lo_x, lo_y, lo_z, hi_x, hi_y, hi_z);
                mask |= (node_far_enough(dx * dx + dy * dy + dz * dz, reach2, gap2, beta2, clearance2) ? 1u : 0u)
                        << l;
            }
        }
        return mask;
    }

    // Adds the far field of cluster j to the lanes in `mask`; returns those
    // lanes, less any whose value is not finite (moments beyond float range).
    template <unsigned N>
    __device__ __forceinline__ unsigned take_lanes(ClusterLanes<N> const& c, unsigned j, unsigned mask) {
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

    // Exact sums lane by lane: no lane computes terms it does not use, and a
    // lane's value does not depend on the others.
    __device__ __forceinline__ void exact_lanes(unsigned first, unsigned count, unsigned lanes) {
        for (unsigned m = lanes; m != 0; m &= m - 1)
            add_exact_to_lane<T, false>(in, first, count, static_cast<unsigned>(__builtin_ctz(m)), q);
    }
    __device__ __forceinline__ void open_leaf(CpuLeaf const& leaf) { prefetch_elements(in, leaf.first); }
    __device__ __forceinline__ WindingLane<T, P> lane(unsigned l) { return WindingLane<T, P>(in, q, l); }
};

// The packet of queries first ... first + n - 1 of the order; lanes past the
// last query repeat it, so that they compute nothing odd.
template <typename T, unsigned P>
__device__ __forceinline__ unsigned load_packet(CpuWalkInputs<T> const& in, unsigned long long first, unsigned n,
                                                unsigned (&index)[P], Packet<P>& q) {
    for (unsigned l = 0; l < P; ++l) {
        index[l] = in.sorted_query_indices[first + (l < n ? l : n - 1)];
        const Vec3 p = in.queries[index[l]] * in.scale;
        q.x[l] = p.x, q.y[l] = p.y, q.z[l] = p.z, q.sum[l] = 0.0f;
        for (unsigned e = 0; e < CPU_GROUP_SIZE; ++e) q.exact[l][e] = 0.0f;
    }
    return n;
}

template <unsigned P>
__device__ __forceinline__ float lane_value(Packet<P> const& q, unsigned l) {
    float const* e = q.exact[l];
    return q.sum[l] + (((e[0] + e[1]) + (e[2] + e[3])) + ((e[4] + e[5]) + (e[6] + e[7])));
}

// NaN: a term the lane loops could not settle in float; the one-query walk
// settles it (not inlined here, so the lane loops stay vector code).
template <typename T, unsigned P>
__device__ __forceinline__ void store_packet(CpuWalkInputs<T> const& in, unsigned n, unsigned const (&index)[P],
                                             Packet<P> const& q) {
    for (unsigned l = 0; l < n; ++l) {
        const float value = lane_value(q, l);
        in.out[index[l]] = value == value ? value : cpu_walk_query(in, Vec3{q.x[l], q.y[l], q.z[l]});
    }
}

template <typename T, unsigned P>
__device__ __forceinline__ void walk_one_packet(CpuWalkInputs<T> const& in) {
    const unsigned long long first = (static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x) * P;
    if (first >= in.num_queries) return;
    const unsigned n = static_cast<unsigned>(in.num_queries - first < P ? in.num_queries - first : P);
    unsigned index[P];
    Packet<P> q;
    load_packet(in, first, n, index, q);
    WindingPacket<T, P> packet{in, q};
    cpu_walk_packet(in.tree, (1u << n) - 1u, packet);
    store_packet(in, n, index, q);
}

// One query (stored units) through the one-query walk, every term settled.
template <typename T>
__device__ __forceinline__ float settled_walk(CpuWalkInputs<T> const& in, Vec3 const& point) {
    Packet<1> q;
    q.x[0] = point.x, q.y[0] = point.y, q.z[0] = point.z, q.sum[0] = 0.0f;
    for (unsigned e = 0; e < CPU_GROUP_SIZE; ++e) q.exact[0][e] = 0.0f;
    WindingLane<T, 1, true> lane(in, q, 0);
    cpu_walk_one(in.tree, lane);
    return lane_value(q, 0);
}

template <typename T>
__device__ __forceinline__ void walk_one_query(CpuWalkInputs<T> const& in) {
    const unsigned long long i = static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= in.num_queries) return;
    const unsigned index = in.sorted_query_indices[i];
    in.out[index] = settled_walk(in, in.queries[index] * in.scale);
}

}  // namespace

TORVEX_CPU_ISA_DECLARE(template <typename T> __global__ void packet_walk_kernel(CpuWalkInputs<T> in);
                       template <typename T> __global__ void one_query_walk_kernel(CpuWalkInputs<T> in);)

// The kernels are flattened: the inlined walk passes GCC's large-function
// growth limit, after which small helpers (Vec3's operators) stay calls and
// the lane loops around them scalar; compute then runs several times slower.
namespace TORVEX_CPU_ISA {

template <typename T>
__global__ __attribute__((flatten)) void packet_walk_kernel(CpuWalkInputs<T> in) {
    walk_one_packet<T, packet_width(THIS_SET)>(in);
}
template <typename T>
__global__ __attribute__((flatten)) void one_query_walk_kernel(CpuWalkInputs<T> in) {
    walk_one_query(in);
}

template __global__ void packet_walk_kernel<Triangle>(CpuWalkInputs<Triangle>);
template __global__ void packet_walk_kernel<PointNormal>(CpuWalkInputs<PointNormal>);
template __global__ void one_query_walk_kernel<Triangle>(CpuWalkInputs<Triangle>);
template __global__ void one_query_walk_kernel<PointNormal>(CpuWalkInputs<PointNormal>);

}  // namespace TORVEX_CPU_ISA

// Host code: compiled once, with the baseline.
#if defined(TORVEX_CPU_ISA_BASELINE)
namespace {

// Threads of a block: up to 8 packets (64 or 128 queries). Neighbouring
// packets in one block share the records they read; a small call needs
// smaller blocks, or a few workers walk it all while the others wait.
constexpr unsigned PACKET_BLOCK = 8;
constexpr unsigned BLOCKS_PER_WORKER = 32;
constexpr unsigned ONE_QUERY_BLOCK = 64;

unsigned packet_block_size(unsigned long long packets) {
    int device = 0, workers = 1;
    CHECK_CUDA(cudaGetDevice(&device));
    CHECK_CUDA(cudaDeviceGetAttribute(&workers, cudaDevAttrMultiProcessorCount, device));
    const unsigned long long per_block =
        packets / (static_cast<unsigned long long>(workers > 0 ? workers : 1) * BLOCKS_PER_WORKER);
    return static_cast<unsigned>(per_block < 1 ? 1 : per_block > PACKET_BLOCK ? PACKET_BLOCK : per_block);
}

}  // namespace

template <typename T>
__attribute__((noinline)) float cpu_walk_query(CpuWalkInputs<T> const& in, Vec3 const& query) {
    return settled_walk(in, query);
}
template float cpu_walk_query<Triangle>(CpuWalkInputs<Triangle> const&, Vec3 const&);
template float cpu_walk_query<PointNormal>(CpuWalkInputs<PointNormal> const&, Vec3 const&);

template <typename T>
void compute_winding_numbers_cpu_walk(ComputeWindingNumbersParams<T> const& params, CpuTreeView const& tree,
                                      CpuInstructionSet set, cudaStream_t const& stream) {
    CHECK_CUDA(torvex::launch_1d(TORVEX_CPU_ISA_PICK(set, one_query_walk_kernel<T>), params.num_queries,
                                 ONE_QUERY_BLOCK, 0, stream, CpuWalkInputs<T>::of(params, tree)));
}

template <typename T>
void compute_winding_numbers_cpu_packet_walk(ComputeWindingNumbersParams<T> const& params,
                                             CpuTreeView const& tree, CpuInstructionSet set,
                                             cudaStream_t const& stream) {
    set = supported_instruction_set(set);
    const unsigned width = packet_width(set);
    const unsigned long long packets = (static_cast<unsigned long long>(params.num_queries) + width - 1) / width;
    CHECK_CUDA(torvex::launch_1d(TORVEX_CPU_ISA_PICK(set, packet_walk_kernel<T>), packets, packet_block_size(packets), 0, stream,
                                 CpuWalkInputs<T>::of(params, tree)));
}

template <typename T>
void compute_winding_numbers_cpu_packet_walk(ComputeWindingNumbersParams<T> const& params, CpuTreeView const& tree,
                                             cudaStream_t const& stream) {
    compute_winding_numbers_cpu_packet_walk(params, tree, cpu_instruction_set(), stream);
}

TORVEX_INSTANTIATE_CPU_WALK_LAUNCHER(compute_winding_numbers_cpu_walk)
TORVEX_INSTANTIATE_CPU_WALK_LAUNCHER(compute_winding_numbers_cpu_packet_walk)
template void compute_winding_numbers_cpu_packet_walk<Triangle>(ComputeWindingNumbersParams<Triangle> const&,
                                                                CpuTreeView const&, cudaStream_t const&);
template void compute_winding_numbers_cpu_packet_walk<PointNormal>(ComputeWindingNumbersParams<PointNormal> const&,
                                                                   CpuTreeView const&, cudaStream_t const&);
#endif
