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

#include <cmath>

namespace {

constexpr unsigned CONTAINS_BLOCK = 4;
constexpr double UNIT_ROUNDING = 5.9604644775390625e-08;  // 2^-24
constexpr double INV_PI = 0.3183098861837907;
constexpr double INV_FOUR_PI = 0.07957747154594767;


template <typename T>
struct BoundedLane : CpuLanePolicy {
    CpuTreeView const& tree;
    SoAView<T> geometry;
    Vec3 query;
    float beta2, clearance2, inv_eps;
    float tolerance;
    double& value;
    double& bound;
    // The far fields and error bounds of the last record tested, per kind.
    float root_value[1], node_values[8], group_values[CPU_GROUPS_PER_LEAF];
    float root_error[1], node_errors[8], group_errors[CPU_GROUPS_PER_LEAF];

    BoundedLane(CpuTreeView const& t, SoAView<T> g, Vec3 const& q, float beta, float epsilon_stored, float tol,
                double& value_sum, double& bound_sum)
        : tree(t), geometry(g), query(q), beta2(beta * beta), inv_eps(1.0f / epsilon_stored), tolerance(tol),
          value(value_sum), bound(bound_sum) {
        clearance2 = T::far_field_clearance_squared(inv_eps);
    }

    template <unsigned N>
    float (&values())[N] {
        if constexpr (N == 1) return root_value;
        else if constexpr (N == 8) return node_values;
        else return group_values;
    }
    template <unsigned N>
    float (&errors())[N] {
        if constexpr (N == 1) return root_error;
        else if constexpr (N == 8) return node_errors;
        else return group_errors;
    }

    // The bounds on the far-field errors of the clusters of `c` at the query:
    // truncation and rounding (cpu_contains.h), in a lane loop over them;
    // infinite where the query is within a cluster's radius. In float, raised
    // by 2^-10 for the rounding of these few operations.
    template <unsigned N>
    void errors_of(ClusterLanes<N> const& c, unsigned leaf_lanes, float const* mass, float (&error)[N]) const {
#pragma omp simd
        for (unsigned j = 0; j < N; ++j) {
            const float rx = c.center_x[j] - query.x, ry = c.center_y[j] - query.y, rz = c.center_z[j] - query.z;
            const float d = sqrtf(rx * rx + ry * ry + rz * rz);
            // Nodes keep node_reach_squared(radius), leaves and groups radius^2.
            const float r = sqrtf(c.radius2[j]) * (((leaf_lanes >> j) & 1u) != 0 ? 1.0f : 1.0f / NODE_REACH);
            const float gap = d - r;
            const float g2 = gap * gap;
            const float truncation = truncation_bound(mass[j], r, d, g2);
            float m0 = 0.0f, m1 = 0.0f, m2 = 0.0f;
            for (unsigned k = 0; k < 3; ++k) m0 += fabsf(c.far_field[k][j]);
            for (unsigned k = 3; k < 9; ++k) m1 += fabsf(c.far_field[k][j]);
            for (unsigned k = 9; k < FAR_FIELD_VALUES; ++k) m2 += fabsf(c.far_field[k][j]);
            const float monomials = (m0 + (m1 + m2 / d) / d) * float(INV_FOUR_PI) / (d * d);
            const float e = (truncation + float(64.0 * UNIT_ROUNDING) * monomials) * 1.0009765625f;
            error[j] = gap > 0.0f ? e : INFINITY;
        }
    }

    template <unsigned N>
    unsigned far(ClusterLanes<N> const& c, unsigned leaf_lanes, unsigned occupied) {
        unsigned mask = far_lanes(c, leaf_lanes, query, beta2, clearance2) & occupied;
        if (mask == 0) return 0;
        float (&error)[N] = errors<N>();
        errors_of(c, leaf_lanes, cpu_masses_of(tree, c), error);
        for (unsigned m = mask; m != 0; m &= m - 1) {
            const unsigned j = static_cast<unsigned>(__builtin_ctz(m));
            if (!(error[j] <= tolerance)) mask &= ~(1u << j);
        }
        if (mask != 0) far_field_values(c, query, values<N>());
        return mask;
    }
    template <unsigned N>
    bool take(ClusterLanes<N> const&, unsigned j) {
        const float v = values<N>()[j];
        if (!far_field_usable(v)) return false;
        value += double(v);
        bound += errors<N>()[j];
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

// The sums of the monomial terms' sizes that the rounding bound of cluster j
// takes (cpu_contains.h), for a query at distance d: m0 + (m1 + m2 / d) / d.
template <unsigned N>
__device__ __forceinline__ void monomial_sizes(ClusterLanes<N> const& c, unsigned j, float (&m)[3]) {
    m[0] = m[1] = m[2] = 0.0f;
    for (unsigned k = 0; k < 3; ++k) m[0] += fabsf(c.far_field[k][j]);
    for (unsigned k = 3; k < 9; ++k) m[1] += fabsf(c.far_field[k][j]);
    for (unsigned k = 9; k < FAR_FIELD_VALUES; ++k) m[2] += fabsf(c.far_field[k][j]);
}

// P queries of the pass as a packet policy of the skeleton (cpu_traversal.h):
// each cluster tested, bounded and evaluated against the lanes in one lane
// loop; entries of few lanes go on as BoundedLane, the same tests.
template <typename T, unsigned P>
struct BoundedPacket {
    static constexpr unsigned LANES = P;
    CpuTreeView const& tree;
    SoAView<T> geometry;
    float beta, epsilon_stored, tolerance, beta2, clearance2;
    float x[P], y[P], z[P];
    double value[P], bound[P];
    float error[P];  // of the cluster far_lanes tested last, per lane

    template <unsigned N>
    __device__ __forceinline__ unsigned far_lanes(ClusterLanes<N> const& c, unsigned j, bool leaf, unsigned) {
        const float cx = c.center_x[j], cy = c.center_y[j], cz = c.center_z[j];
        const float lo_x = c.box_min_x[j], lo_y = c.box_min_y[j], lo_z = c.box_min_z[j];
        const float hi_x = c.box_max_x[j], hi_y = c.box_max_y[j], hi_z = c.box_max_z[j];
        const float reach2 = leaf ? c.reach2[j] : c.radius2[j];
        const float r = sqrtf(c.radius2[j]) * (leaf ? 1.0f : 1.0f / NODE_REACH);
        const float mass = cpu_masses_of(tree, c)[j];
        float m[3];
        monomial_sizes(c, j, m);
        unsigned mask = 0;
#pragma omp simd reduction(| : mask)
        for (unsigned l = 0; l < P; ++l) {
            const float dx = cx - x[l], dy = cy - y[l], dz = cz - z[l];
            const float d2 = dx * dx + dy * dy + dz * dz;
            const float gap2 = box_gap_squared_of(x[l], y[l], z[l], lo_x, lo_y, lo_z, hi_x, hi_y, hi_z);
            const bool far = leaf ? leaf_far_enough(gap2, reach2, beta2, clearance2)
                                  : node_far_enough(d2, reach2, gap2, beta2, clearance2);
            const float d = sqrtf(d2);
            const float gap = d - r;
            const float g2 = gap * gap;
            const float truncation = truncation_bound(mass, r, d, g2);
            const float monomials = (m[0] + (m[1] + m[2] / d) / d) * float(INV_FOUR_PI) / d2;
            const float e = (truncation + float(64.0 * UNIT_ROUNDING) * monomials) * 1.0009765625f;
            error[l] = gap > 0.0f ? e : INFINITY;
            mask |= (far && error[l] <= tolerance ? 1u : 0u) << l;
        }
        return mask;
    }

    template <unsigned N>
    __device__ __forceinline__ unsigned take_lanes(ClusterLanes<N> const& c, unsigned j, unsigned mask) {
        float form[FAR_FIELD_VALUES];
        for (unsigned k = 0; k < FAR_FIELD_VALUES; ++k) form[k] = c.far_field[k][j];
        const float cx = c.center_x[j], cy = c.center_y[j], cz = c.center_z[j];
        unsigned bad = 0;
#pragma omp simd reduction(| : bad)
        for (unsigned l = 0; l < P; ++l) {
            const float v = far_field_value<float>(cx - x[l], cy - y[l], cz - z[l], [&](int k) { return form[k]; });
            const bool finite = far_field_usable(v);
            const bool take = ((mask >> l) & 1u) != 0 && finite;
            value[l] += take ? double(v) : 0.0;
            bound[l] += take ? double(error[l]) : 0.0;
            bad |= (finite ? 0u : 1u) << l;
        }
        return mask & ~bad;
    }

    __device__ __forceinline__ BoundedLane<T> lane(unsigned l) {
        return BoundedLane<T>(tree, geometry, Vec3{x[l], y[l], z[l]}, beta, epsilon_stored, tolerance, value[l],
                              bound[l]);
    }
    __device__ __forceinline__ void exact_lanes(unsigned first, unsigned count, unsigned lanes) {
        for (unsigned m = lanes; m != 0; m &= m - 1) lane(static_cast<unsigned>(__builtin_ctz(m))).exact(first, count);
    }
    __device__ __forceinline__ void open_leaf(CpuLeaf const&) {}
};

template <typename T, unsigned P>
__device__ __forceinline__ void contains_packet(Vec3 const* queries, unsigned const* index, unsigned count,
                                                CpuTreeView const& tree, SoAView<T> geometry, float scale,
                                                float epsilon, float beta, float tolerance, bool any_orientation,
                                                std::uint8_t* decision) {
    const unsigned long long first = (static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x) * P;
    if (first >= count) return;
    const unsigned n = static_cast<unsigned>(count - first < P ? count - first : P);
    const float epsilon_stored = epsilon * scale, inv_eps = 1.0f / epsilon_stored;
    BoundedPacket<T, P> packet{tree, geometry, beta, epsilon_stored, tolerance, beta * beta,
                               T::far_field_clearance_squared(inv_eps), {}, {}, {}, {}, {}, {}};
    unsigned q[P];
    // Lanes past the last query repeat it, so that they compute nothing odd.
    for (unsigned l = 0; l < P; ++l) {
        q[l] = index[first + (l < n ? l : n - 1)];
        const Vec3 p = queries[q[l]] * scale;
        packet.x[l] = p.x, packet.y[l] = p.y, packet.z[l] = p.z;
        packet.value[l] = packet.bound[l] = 0.0;
    }
    cpu_walk_packet(tree, (1u << n) - 1u, packet);
    for (unsigned l = 0; l < n; ++l) {
        const double w = any_orientation ? std::fabs(packet.value[l]) : packet.value[l];
        const double margin = packet.bound[l] + CONTAINS_ROUNDING_FLOOR;
        // NaN (a NaN query) compares false both ways: undecided, left to the exact sum.
        decision[q[l]] = w - 0.5 > margin ? CONTAINS_INSIDE : 0.5 - w > margin ? CONTAINS_OUTSIDE : CONTAINS_UNDECIDED;
    }
}

#define TORVEX_CONTAINS_ARGUMENTS                                                                         \
    Vec3 const *queries, unsigned const *index, unsigned count, CpuTreeView tree, SoAView<T> geometry,    \
        float scale, float epsilon, float beta, float tolerance, bool any_orientation, std::uint8_t *decision
#define TORVEX_CONTAINS_FORWARD \
    queries, index, count, tree, geometry, scale, epsilon, beta, tolerance, any_orientation, decision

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

template __global__ void contains_kernel<Triangle>(Vec3 const*, unsigned const*, unsigned, CpuTreeView,
                                                   SoAView<Triangle>, float, float, float, float, bool,
                                                   std::uint8_t*);
template __global__ void contains_kernel<PointNormal>(Vec3 const*, unsigned const*, unsigned, CpuTreeView,
                                                      SoAView<PointNormal>, float, float, float, float, bool,
                                                      std::uint8_t*);

}  // namespace TORVEX_CPU_ISA

// Host code: compiled once, with the baseline.
#if defined(TORVEX_CPU_ISA_BASELINE)

// AVX-512 processors run the AVX2 body, as they always have here.
template <typename T>
void contains_bounded_pass(Vec3 const* queries, unsigned const* index, unsigned count, CpuTreeView const& tree,
                           SoAView<T> geometry, float scale, float epsilon, float beta, float tolerance,
                           bool any_orientation, std::uint8_t* decision, cudaStream_t const& stream) {
    using Kernel = decltype(&cpu_baseline::contains_kernel<T>);
    const CpuInstructionSet set = cpu_instruction_set();
    const Kernel kernel = cpu_isa_pick<Kernel>(
        set, {&cpu_baseline::contains_kernel<T>, &cpu_avx2::contains_kernel<T>, &cpu_avx2::contains_kernel<T>});
    const unsigned width = contains_packet_width(set);
    CHECK_CUDA(torvex::launch_1d(kernel, (count + width - 1ull) / width, CONTAINS_BLOCK, 0, stream,
                                 TORVEX_CONTAINS_FORWARD));
}

template void contains_bounded_pass<Triangle>(Vec3 const*, unsigned const*, unsigned, CpuTreeView const&,
                                              SoAView<Triangle>, float, float, float, float, bool, std::uint8_t*,
                                              cudaStream_t const&);
template void contains_bounded_pass<PointNormal>(Vec3 const*, unsigned const*, unsigned, CpuTreeView const&,
                                                 SoAView<PointNormal>, float, float, float, float, bool,
                                                 std::uint8_t*, cudaStream_t const&);
#endif
