// The CPU build's closest-point walk: a lane policy of the one CPU walk
// skeleton (cpu_traversal.h). For one query, `far` measures the box distance of all clusters of a
// record in one lane loop and prunes those beyond the best distance so far;
// `order` pushes the remaining internal children farthest first, so the
// nearest is popped next; `keep` drops a popped entry the best has passed;
// `exact` measures a group of eight elements in one lane loop with the same
// region-based closest point as the GPU (closest_point.h), then keeps the
// nearest. A thread takes a run of neighbouring sorted queries and starts
// each search from the element its predecessor found, measured exactly: a
// bound that prunes from the root. Compiled once per instruction set
// (cpu_targets.h).
#include "cpu_closest.h"

#include "../closest_point.h"
#include "../geometry.h"
#include "../kernels/common.h"
#include "../kernels/launch.h"
#include "../utils.h"
#include "cpu_traversal.h"
#include "cpu_tree.h"

#include <cstdint>

namespace {

constexpr unsigned CPU_CLOSEST_BLOCK = 64;
// Sorted queries per thread: each after the first starts from its
// predecessor's element. A block still takes CPU_CLOSEST_BLOCK queries.
constexpr unsigned CPU_CLOSEST_RUN = 64;
static_assert(CPU_CLOSEST_BLOCK % CPU_CLOSEST_RUN == 0, "whole runs per block");

// The squared box distances of the clusters of `c` and the bits of those
// that cannot improve on `bound` (at `bound` itself they can while nothing is
// found: the first hit may sit exactly at the limit).
template <unsigned N>
__device__ __forceinline__ unsigned box_distances(ClusterLanes<N> const& c, Vec3 const& q, float bound, bool none,
                                                  float (&d2)[N]) {
    unsigned beyond = 0;
#pragma omp simd reduction(| : beyond)
    for (unsigned j = 0; j < N; ++j) {
        d2[j] = box_distance2(q, {c.box_min_x[j], c.box_min_y[j], c.box_min_z[j]},
                              {c.box_max_x[j], c.box_max_y[j], c.box_max_z[j]});
        beyond |= (d2[j] < bound || (none && d2[j] <= bound) ? 0u : 1u) << j;
    }
    return beyond;
}

// One query's search, a single-lane policy of the skeleton (cpu_traversal.h).
// Distances are squared, in stored units.
template <typename T>
struct ClosestLane : CpuLanePolicy {
    float const* data;       // the sorted structure-of-arrays geometry
    std::uint64_t stride;
    Vec3 q;
    float best2;             // max_distance squared until something is found
    unsigned best;           // sorted index, NO_ELEMENT: none yet
    Vec3 point;
    float u, v, w;
    float child_d2[8];       // of the node's children, from its `far`
    float group_d2[CPU_GROUPS_PER_LEAF];
    unsigned leaf_first;     // the open leaf's first element

    __device__ __forceinline__ void open_leaf(CpuLeaf const& leaf) { leaf_first = leaf.first; }

    __device__ __forceinline__ bool improves(float d2) const {
        return d2 < best2 || (best == NO_ELEMENT && d2 <= best2);
    }

    // Bit j set where cluster j cannot hold anything nearer than the best.
    template <unsigned N>
    __device__ __forceinline__ unsigned far(ClusterLanes<N> const& c, unsigned /*leaf_lanes*/, unsigned occupied) {
        float d2[N];
        const unsigned pruned = box_distances(c, Vec3{q}, best2, best == NO_ELEMENT, d2);
        if constexpr (N == 8) {
            for (unsigned j = 0; j < 8; ++j) child_d2[j] = d2[j];
        } else if constexpr (N == CPU_GROUPS_PER_LEAF) {
            for (unsigned j = 0; j < N; ++j) group_d2[j] = d2[j];
        }
        return pruned & occupied;
    }
    // A pruned cluster adds nothing: it is done with.
    template <unsigned N>
    __device__ __forceinline__ bool take(ClusterLanes<N> const&, unsigned) const {
        return true;
    }
    __device__ __forceinline__ bool keep(float key) const { return improves(key); }

    // The children in `mask` by falling box distance: the nearest is pushed
    // last and popped first.
    __device__ __forceinline__ unsigned order(ClusterLanes<8> const&, unsigned mask, unsigned (&slot)[8],
                                              float (&key)[8]) const {
        unsigned n = 0;
        for (unsigned m = mask; m != 0; m &= m - 1) {
            const unsigned j = static_cast<unsigned>(__builtin_ctz(m));
            const float d2 = child_d2[j];
            unsigned k = n++;
            for (; k > 0 && key[k - 1] < d2; --k) {
                key[k] = key[k - 1];
                slot[k] = slot[k - 1];
            }
            key[k] = d2;
            slot[k] = j;
        }
        return n;
    }

    template <unsigned COUNT>
    __device__ __forceinline__ void exact_lanes(unsigned first, unsigned count);

    // Elements first ... first + count - 1 (one group); all groups but the
    // very last hold exactly eight. A group the leaf's earlier groups have
    // put beyond the best is skipped: its box was measured when the leaf opened.
    __device__ __forceinline__ void exact(unsigned first, unsigned count) {
        if (!improves(group_d2[(first - leaf_first) / CPU_GROUP_SIZE])) return;
        if (count == CPU_GROUP_SIZE)
            exact_lanes<CPU_GROUP_SIZE>(first, count);
        else
            exact_lanes<0>(first, count);
    }
};

template <>
template <unsigned COUNT>
__device__ __forceinline__ void ClosestLane<Triangle>::exact_lanes(unsigned first, unsigned count) {
    float const* d = data + first;
    const std::uint64_t s = stride;
    // One pointer per coordinate array: offsets GCC sees as affine in j,
    // so that it loads vectors instead of building them lane by lane.
    float const* column[9];
    for (unsigned k = 0; k < 9; ++k) column[k] = d + k * s;
    float d2[CPU_GROUP_SIZE], weight_v[CPU_GROUP_SIZE], weight_w[CPU_GROUP_SIZE], sliver[CPU_GROUP_SIZE];
    const unsigned n = COUNT != 0 ? COUNT : count;
    const Vec3 p = q;  // locals: the lanes read no member through `this`
    const float bound = best2;
    const bool none = best == NO_ELEMENT;
    // The regions in lanes, which keep only the squared distance and the two
    // weights; the point is rebuilt for the few that improve the best, and the
    // rare slivers are measured by their edges afterwards, one by one, so that
    // the lanes never pay for them. Most groups improve nothing: the lanes
    // mark the candidates, and a group without any ends here.
    unsigned candidates = 0;
#pragma omp simd reduction(| : candidates)
    for (unsigned j = 0; j < n; ++j) {
        const Vec3 a{column[0][j], column[1][j], column[2][j]};
        const Vec3 b{column[3][j], column[4][j], column[5][j]};
        const Vec3 c{column[6][j], column[7][j], column[8][j]};
        d2[j] = closest_on_triangle_lane(p, a, b, c, weight_v[j], weight_w[j]);
        const bool thin = is_sliver(a, b, c);
        sliver[j] = thin ? 1.0f : 0.0f;
        const bool nearer = d2[j] < bound || (none && d2[j] <= bound);
        candidates |= (nearer || thin ? 1u : 0u) << j;
    }
    for (unsigned m = candidates; m != 0; m &= m - 1) {
        const unsigned j = static_cast<unsigned>(__builtin_ctz(m));
        const Vec3 a{column[0][j], column[1][j], column[2][j]};
        const Vec3 b{column[3][j], column[4][j], column[5][j]};
        const Vec3 c{column[6][j], column[7][j], column[8][j]};
        TrianglePoint x;
        if (sliver[j] != 0.0f) {
            // The box of the triangle bounds its distance from below: most
            // slivers end there, before the double measure.
            if (!improves(box_distance2(p, {smaller(smaller(a.x, b.x), c.x), smaller(smaller(a.y, b.y), c.y),
                                            smaller(smaller(a.z, b.z), c.z)},
                                        {larger(larger(a.x, b.x), c.x), larger(larger(a.y, b.y), c.y),
                                         larger(larger(a.z, b.z), c.z)})))
                continue;
            x = closest_on_sliver(p, a, b, c);
            d2[j] = (x.point - p).length2();
        }
        if (!improves(d2[j])) continue;
        if (sliver[j] == 0.0f)
            x = {a + (b - a) * weight_v[j] + (c - a) * weight_w[j], 1.0f - weight_v[j] - weight_w[j], weight_v[j],
                 weight_w[j]};
        best2 = d2[j];
        best = first + j;
        point = x.point;
        u = x.u;
        v = x.v;
        w = x.w;
    }
}

template <>
template <unsigned COUNT>
__device__ __forceinline__ void ClosestLane<PointNormal>::exact_lanes(unsigned first, unsigned count) {
    float const* d = data + first;
    const std::uint64_t s = stride;
    float d2[CPU_GROUP_SIZE];
    const unsigned n = COUNT != 0 ? COUNT : count;
    const Vec3 p = q;
    const float bound = best2;
    const bool none = best == NO_ELEMENT;
    unsigned candidates = 0;
#pragma omp simd reduction(| : candidates)
    for (unsigned j = 0; j < n; ++j) {
        d2[j] = point_distance2(p, {d[j], d[j + s], d[j + 2 * s]});
        candidates |= (d2[j] < bound || (none && d2[j] <= bound) ? 1u : 0u) << j;
    }
    for (unsigned m = candidates; m != 0; m &= m - 1) {
        const unsigned j = static_cast<unsigned>(__builtin_ctz(m));
        if (!improves(d2[j])) continue;
        best2 = d2[j];
        best = first + j;
        point = {d[j], d[j + s], d[j + 2 * s]};
    }
}

// Starts the search from sorted element `seed` (NO_ELEMENT: none), measured
// exactly as the walk would measure it, when it lies within the limit.
__device__ __forceinline__ void start_from(ClosestLane<Triangle>& lane, unsigned seed) {
    if (seed == NO_ELEMENT) return;
    const Triangle t = Triangle::load_unchecked(SoAView<Triangle>{lane.data, lane.stride}, seed);
    const TrianglePoint x = closest_on_triangle(lane.q, t.p0, t.p1, t.p2);
    const float d2 = (x.point - lane.q).length2();
    if (!lane.improves(d2)) return;
    lane.best2 = d2;
    lane.best = seed;
    lane.point = x.point;
    lane.u = x.u;
    lane.v = x.v;
    lane.w = x.w;
}

__device__ __forceinline__ void start_from(ClosestLane<PointNormal>& lane, unsigned seed) {
    if (seed == NO_ELEMENT) return;
    float const* d = lane.data + seed;
    const Vec3 x{d[0], d[lane.stride], d[2 * lane.stride]};
    const float d2 = point_distance2(lane.q, x);
    if (!lane.improves(d2)) return;
    lane.best2 = d2;
    lane.best = seed;
    lane.point = x;
}

// One query's search, started from `seed`; returns the element it found
// (sorted index, NO_ELEMENT: none), the next query's seed.
template <typename T>
__device__ __forceinline__ unsigned closest_one_query(ClosestPointParams<T> const& p, unsigned rank,
                                                      unsigned seed) {
    const unsigned i = p.sorted_query_indices[rank];
    const Vec3 raw = p.queries[i];
    const float nan = __int_as_float(0x7FC00000);
    ClosestLane<T> lane{};
    lane.data = p.geometry.data;
    lane.stride = p.geometry.stride;
    lane.best = NO_ELEMENT;
    float none_distance = __int_as_float(0x7F800000);
    if (!(std::isfinite(raw.x) && std::isfinite(raw.y) && std::isfinite(raw.z))) {
        if (std::isnan(raw.x) || std::isnan(raw.y) || std::isnan(raw.z)) none_distance = nan;
    } else {
        lane.q = raw * p.scale;
        const float limit = p.max_distance * p.scale;
        lane.best2 = limit * limit;
        lane.u = lane.v = lane.w = nan;
        start_from(lane, seed);
        cpu_walk_one(p.cpu_tree, lane);
    }
    write_result(p, i, ClosestHit{lane.best2, lane.best, lane.point, lane.u, lane.v, lane.w}, none_distance);
    return lane.best == NO_ELEMENT ? seed : lane.best;
}

// The queries of one run, each seeded by the last element found before it.
template <typename T>
__device__ __forceinline__ void closest_run(ClosestPointParams<T> const& p) {
    const unsigned first = (blockIdx.x * blockDim.x + threadIdx.x) * CPU_CLOSEST_RUN;
    if (first >= p.num_queries) return;
    const unsigned end = first + CPU_CLOSEST_RUN < p.num_queries ? first + CPU_CLOSEST_RUN : p.num_queries;
    unsigned seed = NO_ELEMENT;
    for (unsigned rank = first; rank < end; ++rank) {
        // The next query lies anywhere in the caller's array: its load starts now.
        if (rank + 1 < end) __builtin_prefetch(p.queries + p.sorted_query_indices[rank + 1]);
        seed = closest_one_query(p, rank, seed);
    }
}

}  // namespace

TORVEX_CPU_ISA_DECLARE(template <typename T> __global__ void cpu_closest_kernel(ClosestPointParams<T> p);)

namespace TORVEX_CPU_ISA {

template <typename T>
__global__ void cpu_closest_kernel(ClosestPointParams<T> p) {
    closest_run(p);
}

template __global__ void cpu_closest_kernel<Triangle>(ClosestPointParams<Triangle>);
template __global__ void cpu_closest_kernel<PointNormal>(ClosestPointParams<PointNormal>);

}  // namespace TORVEX_CPU_ISA

// Host code: compiled once, with the baseline.
#if defined(TORVEX_CPU_ISA_BASELINE)

template <typename T>
void compute_closest_points_cpu_walk(ClosestPointParams<T> const& params, CpuInstructionSet set,
                                     cudaStream_t const& stream) {
    const unsigned long long runs = (params.num_queries + CPU_CLOSEST_RUN - 1ull) / CPU_CLOSEST_RUN;
    CHECK_CUDA(torvex::launch_1d(TORVEX_CPU_ISA_PICK(set, cpu_closest_kernel<T>), runs,
                                 CPU_CLOSEST_BLOCK / CPU_CLOSEST_RUN, 0, stream, params));
}

template void compute_closest_points_cpu_walk<Triangle>(ClosestPointParams<Triangle> const&, CpuInstructionSet,
                                                        cudaStream_t const&);
template void compute_closest_points_cpu_walk<PointNormal>(ClosestPointParams<PointNormal> const&,
                                                           CpuInstructionSet, cudaStream_t const&);

template <typename T>
void compute_closest_points_cpu_walk(ClosestPointParams<T> const& params, cudaStream_t const& stream) {
    compute_closest_points_cpu_walk(params, cpu_instruction_set(), stream);
}

template void compute_closest_points_cpu_walk<Triangle>(ClosestPointParams<Triangle> const&, cudaStream_t const&);
template void compute_closest_points_cpu_walk<PointNormal>(ClosestPointParams<PointNormal> const&,
                                                           cudaStream_t const&);
#endif
