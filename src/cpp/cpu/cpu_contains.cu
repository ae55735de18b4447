// The bounded pass of cpu_contains.h: packet and lane policies of the
// traversal skeleton (cpu_traversal.h), a packet of queries per thread.
#include "cpu_contains.h"

#include "../kernels/acceptance.h"
#include "../kernels/far_field.h"
#include "../kernels/launch.h"
#include "../utils.h"
#include "cpu_cluster_lanes.h"
#include "cpu_targets.h"
#include "cpu_traversal.h"

#include <cub/device/device_radix_sort.cuh>

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace {

constexpr unsigned CONTAINS_BLOCK = 4;
constexpr double UNIT_ROUNDING = 5.9604644775390625e-08;  // 2^-24
constexpr double INV_PI = 0.3183098861837907;
constexpr double INV_FOUR_PI = 0.07957747154594767;


// The bound a pass adds for a cluster accepted at squared distance d2 with
// squared acceptance distance dmin2 (cpu_contains.h): tau u^2 + tau u / 64.
__host__ __device__ __forceinline__ float accepted_bound(float tolerance, float dmin2, float d2) {
    const float u = dmin2 / d2;
    return tolerance * u * (u + 0.015625f);
}

// Points: every element of the cluster (within radius r of its centre, r^2
// as cpu_contains.h reads it from the record) beyond the clearance.
template <typename T>
__host__ __device__ __forceinline__ bool clear_of_elements(float d2, float radius2, bool leaf, float clearance2) {
    if constexpr (std::is_same<T, Triangle>::value) {
        (void)d2, (void)radius2, (void)leaf, (void)clearance2;
        return true;
    } else {
        const float r = sqrtf(radius2) * (leaf ? 1.0f : 1.0f / NODE_REACH);
        const float gap = sqrtf(d2) - r;
        return gap > 0.0f && gap * gap >= clearance2;
    }
}

template <typename T>
struct BoundedLane : CpuLanePolicy {
    CpuTreeView const& tree;
    ContainsRadii radii;
    SoAView<T> geometry;
    Vec3 query;
    float clearance2, inv_eps;
    float tolerance;
    double& value;
    double& bound;
    bool& touched;  // an exact term the float form could not settle
    CpuRecordSlots<CpuLaneFloats> values, errors;  // far fields and their bounds

    BoundedLane(CpuTreeView const& t, ContainsRadii r, SoAView<T> g, Vec3 const& q, float epsilon_stored, float tol,
                double& value_sum, double& bound_sum, bool& touched_flag)
        : tree(t), radii(r), geometry(g), query(q), inv_eps(1.0f / epsilon_stored), tolerance(tol), value(value_sum),
          bound(bound_sum), touched(touched_flag) {
        clearance2 = T::far_field_clearance_squared(inv_eps);
    }

    template <unsigned N>
    unsigned far(ClusterLanes<N> const& c, unsigned leaf_lanes, unsigned occupied) {
        float const* dmin2 = contains_radii_of(radii, tree, c);
        float (&error)[N] = errors.of<N>();
        unsigned mask = 0;
#pragma omp simd reduction(| : mask)
        for (unsigned j = 0; j < N; ++j) {
            const float rx = c.center_x[j] - query.x, ry = c.center_y[j] - query.y, rz = c.center_z[j] - query.z;
            const float d2 = rx * rx + ry * ry + rz * rz;
            const bool far = d2 >= dmin2[j] &&
                             clear_of_elements<T>(d2, c.radius2[j], ((leaf_lanes >> j) & 1u) != 0, clearance2);
            error[j] = accepted_bound(tolerance, dmin2[j], d2);
            mask |= (far ? 1u : 0u) << j;
        }
        mask &= occupied;
        if (mask != 0) far_field_values(c, query, values.of<N>());
        return mask;
    }
    template <unsigned N>
    bool take(ClusterLanes<N> const&, unsigned j) {
        const float v = values.of<N>()[j];
        if (!far_field_usable(v)) return false;
        value += double(v);
        bound += errors.of<N>()[j];
        return true;
    }
    // A group's exact terms in one lane loop of the float form; a group with a
    // term float cannot settle takes its terms again in their exact form.
    void exact(unsigned first, unsigned count) {
        const SoAView<T> group{geometry.data + first, geometry.stride};
        float total = 0.0f, size = 0.0f;
#pragma omp simd reduction(+ : total, size)
        for (unsigned e = 0; e < count; ++e) {
            const float t = T::load_unchecked(group, e).contribution_or_nan(query, inv_eps);
            total += t;
            size += fabsf(t);
        }
        if (__builtin_expect(total != total, 0)) {
            touched = true;
            total = size = 0.0f;
            for (unsigned e = 0; e < count; ++e) {
                const float t = T::load_unchecked(group, e).contributionToQuery(query, inv_eps);
                total += t;
                size += fabsf(t);
            }
        }
        // The float sum of at most 8 terms errs by at most 8 units of their size.
        value += double(total);
        bound += 8.0 * UNIT_ROUNDING * double(size) * 1.001;
    }
};

// P queries of the pass as a packet policy of the skeleton (cpu_traversal.h):
// each cluster tested, bounded and evaluated against the lanes in one lane
// loop; entries of few lanes go on as BoundedLane, the same tests.
template <typename T, unsigned P>
struct BoundedPacket {
    static constexpr unsigned LANES = P;
    CpuTreeView const& tree;
    ContainsRadii radii;
    SoAView<T> geometry;
    float epsilon_stored, tolerance, clearance2;
    float x[P], y[P], z[P];
    double value[P], bound[P];
    bool touched[P];

    template <unsigned N>
    __device__ __forceinline__ unsigned far_lanes(ClusterLanes<N> const& c, unsigned j, bool leaf, unsigned) {
        const float cx = c.center_x[j], cy = c.center_y[j], cz = c.center_z[j];
        const float dmin2 = contains_radii_of(radii, tree, c)[j];
        const float radius2 = c.radius2[j];
        unsigned mask = 0;
#pragma omp simd reduction(| : mask)
        for (unsigned l = 0; l < P; ++l) {
            const float dx = cx - x[l], dy = cy - y[l], dz = cz - z[l];
            const float d2 = dx * dx + dy * dy + dz * dz;
            const bool far = d2 >= dmin2 && clear_of_elements<T>(d2, radius2, leaf, clearance2);
            mask |= (far ? 1u : 0u) << l;
        }
        return mask;
    }

    template <unsigned N>
    __device__ __forceinline__ unsigned take_lanes(ClusterLanes<N> const& c, unsigned j, unsigned mask) {
        float form[FAR_FIELD_VALUES];
        for (unsigned k = 0; k < FAR_FIELD_VALUES; ++k) form[k] = c.far_field[k][j];
        const float cx = c.center_x[j], cy = c.center_y[j], cz = c.center_z[j];
        const float dmin2 = contains_radii_of(radii, tree, c)[j];
        unsigned bad = 0;
#pragma omp simd reduction(| : bad)
        for (unsigned l = 0; l < P; ++l) {
            const float dx = cx - x[l], dy = cy - y[l], dz = cz - z[l];
            const float v = far_field_value<float>(dx, dy, dz, [&](int k) { return form[k]; });
            const float e = accepted_bound(tolerance, dmin2, dx * dx + dy * dy + dz * dz);
            const bool finite = far_field_usable(v);
            const bool take = ((mask >> l) & 1u) != 0 && finite;
            value[l] += take ? double(v) : 0.0;
            bound[l] += take ? double(e) : 0.0;
            bad |= (finite ? 0u : 1u) << l;
        }
        return mask & ~bad;
    }

    __device__ __forceinline__ BoundedLane<T> lane(unsigned l) {
        return BoundedLane<T>(tree, radii, geometry, Vec3{x[l], y[l], z[l]}, epsilon_stored, tolerance, value[l],
                              bound[l], touched[l]);
    }
    __device__ __forceinline__ void exact_lanes(unsigned first, unsigned count, unsigned lanes) {
        for (unsigned m = lanes; m != 0; m &= m - 1) lane(static_cast<unsigned>(__builtin_ctz(m))).exact(first, count);
    }
    __device__ __forceinline__ void open_leaf(CpuLeaf const&) {}
};

// The decision for a value w (as summed, before any magnitude) with margin m
// (its bound with the rounding floor): cpu_contains.h's rules.
__host__ __device__ __forceinline__ std::uint8_t contains_decision(double w, double m, bool integer, bool any) {
    // NaN (a NaN query) compares false everywhere: undecided, left to the exact sum.
    if (integer) {
        if (any) {
            if (w - m > 0.0 || w + m < 0.0) return CONTAINS_INSIDE;
            if (w - m > -1.0 && w + m < 1.0) return CONTAINS_OUTSIDE;
        } else {
            if (w - m > 0.0) return CONTAINS_INSIDE;
            if (w + m < 1.0) return CONTAINS_OUTSIDE;
        }
        return CONTAINS_UNDECIDED;
    }
    const double a = any ? fabs(w) : w;
    return a - 0.5 > m ? CONTAINS_INSIDE : 0.5 - a > m ? CONTAINS_OUTSIDE : CONTAINS_UNDECIDED;
}

template <typename T, unsigned P>
__device__ __forceinline__ void contains_packet(Vec3 const* queries, unsigned const* index, unsigned count,
                                                CpuTreeView const& tree, ContainsRadii radii, SoAView<T> geometry,
                                                float scale, float epsilon, float tolerance, bool closed,
                                                bool any_orientation, std::uint8_t* decision) {
    const unsigned long long first = (static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x) * P;
    if (first >= count) return;
    const unsigned n = static_cast<unsigned>(count - first < P ? count - first : P);
    const float epsilon_stored = epsilon * scale, inv_eps = 1.0f / epsilon_stored;
    BoundedPacket<T, P> packet{tree, radii, geometry, epsilon_stored, tolerance,
                               T::far_field_clearance_squared(inv_eps), {}, {}, {}, {}, {}, {}};
    unsigned q[P];
    // Lanes past the last query repeat it, so that they compute nothing odd.
    for (unsigned l = 0; l < P; ++l) {
        q[l] = index[first + (l < n ? l : n - 1)];
        const Vec3 p = queries[q[l]] * scale;
        packet.x[l] = p.x, packet.y[l] = p.y, packet.z[l] = p.z;
        packet.value[l] = packet.bound[l] = 0.0;
        packet.touched[l] = false;
    }
    cpu_walk_packet(tree, (1u << n) - 1u, packet);
    for (unsigned l = 0; l < n; ++l) {
        // The bounds were summed from float products: 2^-10 more covers their rounding.
        const double margin = packet.bound[l] * 1.0009765625 + CONTAINS_ROUNDING_FLOOR;
        decision[q[l]] = contains_decision(packet.value[l], margin, closed && !packet.touched[l], any_orientation);
    }
}

#define TORVEX_CONTAINS_ARGUMENTS                                                                         \
    Vec3 const *queries, unsigned const *index, unsigned count, CpuTreeView tree, ContainsRadii radii,    \
        SoAView<T> geometry, float scale, float epsilon, float tolerance, bool closed, bool any_orientation, \
        std::uint8_t *decision
#define TORVEX_CONTAINS_FORWARD \
    queries, index, count, tree, radii, geometry, scale, epsilon, tolerance, closed, any_orientation, decision

// Queries of a packet: 8 on the baseline, 16 (two AVX2 registers) otherwise.
constexpr unsigned contains_packet_width(CpuInstructionSet set) {
    return set == CpuInstructionSet::Baseline ? 8 : 16;
}

}  // namespace

TORVEX_CPU_ISA_DECLARE(template <typename T> __global__ void contains_kernel(TORVEX_CONTAINS_ARGUMENTS);)

// Flattened for the reason given in cpu_winding_walk.cu.
namespace TORVEX_CPU_ISA {

template <typename T>
__global__ __attribute__((flatten)) void contains_kernel(TORVEX_CONTAINS_ARGUMENTS) {
    contains_packet<T, contains_packet_width(THIS_SET)>(TORVEX_CONTAINS_FORWARD);
}

template __global__ void contains_kernel<Triangle>(Vec3 const*, unsigned const*, unsigned, CpuTreeView, ContainsRadii,
                                                   SoAView<Triangle>, float, float, float, bool, bool, std::uint8_t*);
template __global__ void contains_kernel<PointNormal>(Vec3 const*, unsigned const*, unsigned, CpuTreeView,
                                                      ContainsRadii, SoAView<PointNormal>, float, float, float, bool,
                                                      bool, std::uint8_t*);

}  // namespace TORVEX_CPU_ISA

// Host code and the setup's kernels: compiled once, with the baseline.
#if defined(TORVEX_CPU_ISA_BASELINE)

// AVX-512 processors run the AVX2 body, as they always have here.
template <typename T>
void contains_bounded_pass(Vec3 const* queries, unsigned const* index, unsigned count, CpuTreeView const& tree,
                           ContainsRadii radii, SoAView<T> geometry, float scale, float epsilon, float tolerance,
                           bool closed, bool any_orientation, std::uint8_t* decision, cudaStream_t const& stream) {
    using Kernel = decltype(&cpu_baseline::contains_kernel<T>);
    const CpuInstructionSet set = cpu_instruction_set();
    const Kernel kernel = cpu_isa_pick<Kernel>(
        set, {&cpu_baseline::contains_kernel<T>, &cpu_avx2::contains_kernel<T>, &cpu_avx2::contains_kernel<T>});
    const unsigned width = contains_packet_width(set);
    CHECK_CUDA(torvex::launch_1d(kernel, (count + width - 1ull) / width, CONTAINS_BLOCK, 0, stream,
                                 TORVEX_CONTAINS_FORWARD));
}

template void contains_bounded_pass<Triangle>(Vec3 const*, unsigned const*, unsigned, CpuTreeView const&,
                                              ContainsRadii, SoAView<Triangle>, float, float, float, bool, bool,
                                              std::uint8_t*, cudaStream_t const&);
template void contains_bounded_pass<PointNormal>(Vec3 const*, unsigned const*, unsigned, CpuTreeView const&,
                                                 ContainsRadii, SoAView<PointNormal>, float, float, float, bool, bool,
                                                 std::uint8_t*, cudaStream_t const&);

namespace {

// The smallest distance beyond r at which both bounds of a cluster (mass,
// radius r, monomial sizes m) are within their shares of `tolerance`
// (cpu_contains.h), by bisection in double; infinite where none is found.
__host__ __device__ double acceptance_distance(double mass, double r, double const (&m)[3], double tolerance) {
    const double truncation_share = tolerance * (63.0 / 64.0), rounding_share = tolerance / 64.0;
    const auto fits = [&](double d) {
        const double truncation = mass == 0.0 ? 0.0 : truncation_bound_double(mass, r, d);
        const double rounding = 64.0 * UNIT_ROUNDING * (m[0] + (m[1] + m[2] / d) / d) * INV_FOUR_PI / (d * d);
        // 2^-10 over both for the rounding of these sums in double, generously.
        return truncation * 1.0009765625 <= truncation_share && rounding * 1.0009765625 <= rounding_share;
    };
    double lo = r > 0.0 ? r * (1.0 + 1.0 / 4096.0) : 1e-30;
    if (fits(lo)) return lo;
    double hi = lo;
    for (int k = 0; k < 300 && !fits(hi); ++k) hi *= 2.0;
    if (!fits(hi)) return INFINITY;
    // To 2^-20 of the distance: hi fits, whatever the precision.
    while (hi - lo > hi * 9.5367431640625e-07) {
        const double mid = 0.5 * (lo + hi);
        if (!(mid > lo && mid < hi)) break;
        (fits(mid) ? hi : lo) = mid;
    }
    return hi;
}

template <unsigned N>
__host__ __device__ float cluster_acceptance_distance2(ClusterLanes<N> const& c, unsigned j, bool leaf, float mass,
                                                       double tolerance) {
    double m[3] = {0.0, 0.0, 0.0};
    bool finite = std::isfinite(mass);
    for (unsigned k = 0; k < FAR_FIELD_VALUES; ++k) {
        const float v = c.far_field[k][j];
        finite = finite && std::isfinite(v);
        m[k < 3 ? 0 : k < 9 ? 1 : 2] += std::fabs(double(v));
    }
    // Nodes keep node_reach_squared(radius), leaves and groups radius^2.
    const double r = std::sqrt(double(c.radius2[j])) * (leaf ? 1.0 : 1.0 / NODE_REACH);
    if (!finite || !std::isfinite(r)) return INFINITY;
    const double d = acceptance_distance(double(mass), r, m, tolerance);
    const double d2 = d * d * (1.0 + 1.0 / 1048576.0);
    if (!(d2 < 3.0e38)) return INFINITY;
    float f = static_cast<float>(d2);
    if (double(f) < d2) f = nextafterf(f, INFINITY);
    return f < 1.17549435e-38f ? 1.17549435e-38f : f;
}

__global__ void acceptance_radii_kernel(CpuTreeView tree, unsigned long node_count, unsigned long written_nodes,
                                        unsigned long leaf_count, float tolerance, float* radii) {
    const unsigned long i = blockIdx.x * static_cast<unsigned long>(blockDim.x) + threadIdx.x;
    const unsigned long slots = 8 * node_count, groups = CPU_GROUPS_PER_LEAF * leaf_count;
    if (i < slots && i / 8 >= written_nodes) {
        radii[i] = INFINITY;  // a record the build never wrote: its bits mean nothing
    } else if (i < slots) {
        CpuNode const& node = tree.nodes[i / 8];
        const unsigned s = static_cast<unsigned>(i % 8);
        const bool occupied = (((node.internal_mask | node.leaf_mask) >> s) & 1u) != 0;
        radii[i] = occupied ? cluster_acceptance_distance2(node.children, s, ((node.leaf_mask >> s) & 1u) != 0,
                                                           tree.node_mass[i], tolerance)
                            : INFINITY;
    } else if (i < slots + groups) {
        const unsigned long k = i - slots;
        CpuLeaf const& leaf = tree.leaves[k / CPU_GROUPS_PER_LEAF];
        const unsigned g = static_cast<unsigned>(k % CPU_GROUPS_PER_LEAF);
        radii[i] = ((leaf.group_mask >> g) & 1u) != 0
                       ? cluster_acceptance_distance2(leaf.groups, g, true, tree.group_mass[k], tolerance)
                       : INFINITY;
    } else if (i == slots + groups) {
        radii[i] = cluster_acceptance_distance2(*tree.root, 0, false, tree.root_mass[0], tolerance);
    }
}

}  // namespace

void contains_acceptance_radii(CpuTreeView const& tree, unsigned long node_count, unsigned long written_nodes,
                               unsigned long leaf_count, float tolerance, float* radii, cudaStream_t const& stream) {
    CHECK_CUDA(torvex::launch_1d(acceptance_radii_kernel, cpu_mass_count(node_count, leaf_count), 64, 0, stream,
                                 tree, node_count, written_nodes, leaf_count, tolerance, radii));
}

namespace {

// An edge's endpoint as three float bit patterns, -0 taken as +0 (equal floats,
// equal patterns); NaN coordinates make no surface closed.
struct EdgeEnd {
    std::uint32_t x, y, z;
};
__host__ __device__ __forceinline__ std::uint32_t coordinate_bits(float v) {
    const std::uint32_t b = float_as_bits(v);
    return b == 0x80000000u ? 0u : b;
}
__host__ __device__ __forceinline__ bool end_less(EdgeEnd const& a, EdgeEnd const& b) {
    return a.x != b.x ? a.x < b.x : a.y != b.y ? a.y < b.y : a.z < b.z;
}
__host__ __device__ __forceinline__ bool end_equal(EdgeEnd const& a, EdgeEnd const& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}
__host__ __device__ __forceinline__ EdgeEnd corner(SoAView<Triangle> const& g, unsigned t, unsigned k) {
    const float* d = g.data + t;
    const std::uint64_t s = g.stride;
    return {coordinate_bits(d[(3 * k) * s]), coordinate_bits(d[(3 * k + 1) * s]), coordinate_bits(d[(3 * k + 2) * s])};
}
// Edge e = 3 t + k runs from corner k to corner k + 1 of triangle t; as the
// pair (lower end, upper end) and +1 when it runs upwards, -1 downwards, 0
// when both ends are one point (it bounds nothing).
struct UndirectedEdge {
    EdgeEnd lo, hi;
    int sign;
};
__host__ __device__ __forceinline__ UndirectedEdge edge_of(SoAView<Triangle> const& g, unsigned e) {
    const EdgeEnd a = corner(g, e / 3, e % 3), b = corner(g, e / 3, (e % 3 + 1) % 3);
    if (end_equal(a, b)) return {a, b, 0};
    return end_less(a, b) ? UndirectedEdge{a, b, 1} : UndirectedEdge{b, a, -1};
}
__host__ __device__ __forceinline__ std::uint64_t mix(std::uint64_t h, std::uint32_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
}
__host__ __device__ __forceinline__ bool nan_bits(std::uint32_t b) { return (b & 0x7FFFFFFFu) > 0x7F800000u; }

// The key of each edge: a 32-bit hash of its undirected ends, so that an edge
// and its reverse sort together (edges that only share a hash are told apart
// by their ends); a NaN coordinate or a one-point edge gets the
// largest key (sorted last, checked on their own).
__global__ void edge_keys_kernel(SoAView<Triangle> g, unsigned edges, std::uint32_t* keys, unsigned* ids) {
    const unsigned e = blockIdx.x * blockDim.x + threadIdx.x;
    if (e >= edges) return;
    const UndirectedEdge u = edge_of(g, e);
    const bool nan = nan_bits(u.lo.x) || nan_bits(u.lo.y) || nan_bits(u.lo.z) || nan_bits(u.hi.x) ||
                     nan_bits(u.hi.y) || nan_bits(u.hi.z);
    std::uint64_t h = 0;
    for (std::uint32_t v : {u.lo.x, u.lo.y, u.lo.z, u.hi.x, u.hi.y, u.hi.z}) h = mix(h, v);
    const std::uint32_t folded = static_cast<std::uint32_t>(h ^ (h >> 32));
    keys[e] = nan || u.sign == 0 ? ~0u : (folded == ~0u ? folded - 1 : folded);
    ids[e] = e;
}

// For each run of equal keys (from its first entry): 1 unless every
// undirected edge in it has as many edges running up as down.
__global__ void unmatched_runs_kernel(SoAView<Triangle> g, unsigned edges, std::uint32_t const* keys,
                                      unsigned const* ids, std::uint8_t* unmatched) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= edges) return;
    unmatched[i] = 0;
    if (i > 0 && keys[i - 1] == keys[i]) return;
    unsigned end = i + 1;
    while (end < edges && keys[end] == keys[i]) ++end;
    for (unsigned a = i; a < end; ++a) {
        const UndirectedEdge ea = edge_of(g, ids[a]);
        if (keys[i] == ~0u) {
            // NaN ends: not closed. One-point edges bound nothing.
            if (ea.sign != 0) unmatched[i] = 1;
            continue;
        }
        int sum = 0;
        for (unsigned b = i; b < end; ++b) {
            const UndirectedEdge eb = edge_of(g, ids[b]);
            if (end_equal(ea.lo, eb.lo) && end_equal(ea.hi, eb.hi)) sum += eb.sign;
        }
        if (sum != 0) {
            unmatched[i] = 1;
            return;
        }
    }
}

// The edges sorted by key (keys, ids: 3 count entries), for the two readers below.
void sort_edges(SoAView<Triangle> geometry, unsigned edges, ScratchBuffer<std::uint32_t>& sorted_keys,
                ScratchBuffer<unsigned>& sorted_ids, cudaStream_t const& stream) {
    ScratchBuffer<std::uint32_t> keys(edges, stream);
    ScratchBuffer<unsigned> ids(edges, stream);
    sorted_keys = ScratchBuffer<std::uint32_t>(edges, stream);
    sorted_ids = ScratchBuffer<unsigned>(edges, stream);
    CHECK_CUDA(torvex::launch_1d(edge_keys_kernel, edges, 256, 0, stream, geometry, edges, keys.get(), ids.get()));
    std::size_t temp_bytes = 0;
    CHECK_CUDA(cub::DeviceRadixSort::SortPairs(nullptr, temp_bytes, keys.get(), sorted_keys.get(), ids.get(),
                                               sorted_ids.get(), edges, 0, 32, stream));
    ScratchBuffer<unsigned char> temp(temp_bytes, stream);
    CHECK_CUDA(cub::DeviceRadixSort::SortPairs(temp.get(), temp_bytes, keys.get(), sorted_keys.get(), ids.get(),
                                               sorted_ids.get(), edges, 0, 32, stream));
}

// For each edge that is the first in its run with its ends (an undirected
// edge), the net count of its copies running as it does: positive where more
// run as it does than the other way; 0 for the others and for one-point edges.
// NaN ends give NET_OF_NAN.
constexpr int NET_OF_NAN = 0x7FFFFFFF;
__global__ void edge_net_kernel(SoAView<Triangle> g, unsigned edges, std::uint32_t const* keys, unsigned const* ids,
                                int* net) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= edges) return;
    net[i] = 0;
    const UndirectedEdge ea = edge_of(g, ids[i]);
    if (ea.sign == 0) return;
    if (keys[i] == ~0u) {
        net[i] = NET_OF_NAN;
        return;
    }
    unsigned begin = i;
    while (begin > 0 && keys[begin - 1] == keys[i]) --begin;
    int sum = 0;
    for (unsigned b = begin; b < edges && keys[b] == keys[i]; ++b) {
        const UndirectedEdge eb = edge_of(g, ids[b]);
        if (!(end_equal(ea.lo, eb.lo) && end_equal(ea.hi, eb.hi))) continue;
        if (b < i) return;  // an earlier copy speaks for this edge
        sum += eb.sign;
    }
    net[i] = sum * ea.sign;
}

}  // namespace

bool triangles_are_closed(SoAView<Triangle> geometry, unsigned long count, cudaStream_t const& stream) {
    if (count == 0 || 3 * count > 0xFFFFFFFFull) return false;
    const unsigned edges = static_cast<unsigned>(3 * count);
    ScratchBuffer<std::uint32_t> sorted_keys;
    ScratchBuffer<unsigned> sorted_ids;
    sort_edges(geometry, edges, sorted_keys, sorted_ids, stream);
    ScratchBuffer<std::uint8_t> unmatched(edges, stream);
    CHECK_CUDA(torvex::launch_1d(unmatched_runs_kernel, edges, 256, 0, stream, geometry, edges, sorted_keys.get(),
                                 sorted_ids.get(), unmatched.get()));
    std::vector<std::uint8_t> host(edges);
    CHECK_CUDA(cudaMemcpyAsync(host.data(), unmatched.get(), edges, cudaMemcpyDeviceToHost, stream));
    CHECK_CUDA(cudaStreamSynchronize(stream));
    for (std::uint8_t u : host)
        if (u != 0) return false;
    return true;
}

bool triangle_boundary(SoAView<Triangle> geometry, unsigned long count, std::vector<Vec3>& edges,
                       cudaStream_t const& stream) {
    edges.clear();
    if (count == 0 || 3 * count > 0xFFFFFFFFull) return false;
    const unsigned n = static_cast<unsigned>(3 * count);
    ScratchBuffer<std::uint32_t> sorted_keys;
    ScratchBuffer<unsigned> sorted_ids;
    sort_edges(geometry, n, sorted_keys, sorted_ids, stream);
    ScratchBuffer<int> net(n, stream);
    CHECK_CUDA(torvex::launch_1d(edge_net_kernel, n, 256, 0, stream, geometry, n, sorted_keys.get(),
                                 sorted_ids.get(), net.get()));
    std::vector<int> host_net(n);
    std::vector<unsigned> host_ids(n);
    CHECK_CUDA(cudaMemcpyAsync(host_net.data(), net.get(), n * sizeof(int), cudaMemcpyDeviceToHost, stream));
    CHECK_CUDA(cudaMemcpyAsync(host_ids.data(), sorted_ids.get(), n * sizeof(unsigned), cudaMemcpyDeviceToHost,
                               stream));
    CHECK_CUDA(cudaStreamSynchronize(stream));
    std::vector<unsigned> open;
    for (unsigned i = 0; i < n; ++i) {
        if (host_net[i] == NET_OF_NAN) return false;
        if (host_net[i] != 0) open.push_back(i);
    }
    if (open.empty()) return true;
    // The few open edges' corners, read back one triangle at a time.
    for (unsigned i : open) {
        const unsigned e = host_ids[i];
        float corners[9];
        for (unsigned k = 0; k < 9; ++k)
            CHECK_CUDA(cudaMemcpyAsync(&corners[k], geometry.data + e / 3 + k * geometry.stride, sizeof(float),
                                       cudaMemcpyDeviceToHost, stream));
        CHECK_CUDA(cudaStreamSynchronize(stream));
        const unsigned from = e % 3, to = (e % 3 + 1) % 3;
        Vec3 a{corners[3 * from], corners[3 * from + 1], corners[3 * from + 2]};
        Vec3 b{corners[3 * to], corners[3 * to + 1], corners[3 * to + 2]};
        // net > 0: as many edges a -> b unmatched; net < 0: b -> a.
        if (host_net[i] < 0) std::swap(a, b);
        for (int k = 0; k < std::abs(host_net[i]); ++k) {
            edges.push_back(a);
            edges.push_back(b);
        }
    }
    return true;
}
#endif
