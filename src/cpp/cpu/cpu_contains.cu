// The bounded pass of cpu_contains.h: a lane policy of the traversal skeleton
// (cpu_traversal.h), one query per thread.
#include "cpu_contains.h"

#include "../kernels/acceptance.h"
#include "../kernels/far_field.h"
#include "../kernels/launch.h"
#include "../utils.h"
#include "cpu_cluster_lanes.h"
#include "cpu_traversal.h"

#include <cmath>

namespace {

constexpr unsigned CONTAINS_BLOCK = 64;
constexpr double UNIT_ROUNDING = 5.9604644775390625e-08;  // 2^-24
constexpr double INV_PI = 0.3183098861837907;
constexpr double INV_FOUR_PI = 0.07957747154594767;

template <typename T>
struct BoundedLane : CpuLanePolicy {
    CpuTreeView const& tree;
    SoAView<T> geometry;
    Vec3 query;
    float beta2, clearance2, inv_eps;
    double tolerance;
    double value = 0.0, bound = 0.0;
    // The far fields and error bounds of the last record tested, per kind.
    float root_value[1], node_values[8], group_values[CPU_GROUPS_PER_LEAF];
    double root_error[1], node_errors[8], group_errors[CPU_GROUPS_PER_LEAF];

    BoundedLane(CpuTreeView const& t, SoAView<T> g, Vec3 const& q, float beta, float epsilon_stored,
                double tol)
        : tree(t), geometry(g), query(q), beta2(beta * beta), inv_eps(1.0f / epsilon_stored), tolerance(tol) {
        clearance2 = T::far_field_clearance_squared(inv_eps);
    }

    template <unsigned N>
    float (&values())[N] {
        if constexpr (N == 1) return root_value;
        else if constexpr (N == 8) return node_values;
        else return group_values;
    }
    template <unsigned N>
    double (&errors())[N] {
        if constexpr (N == 1) return root_error;
        else if constexpr (N == 8) return node_errors;
        else return group_errors;
    }

    // The bound on cluster j's far-field error at the query: truncation and
    // rounding (cpu_contains.h); infinite where the query is within its radius.
    template <unsigned N>
    double error_of(ClusterLanes<N> const& c, unsigned j, bool leaf, double mass) const {
        const double rx = double(c.center_x[j]) - query.x, ry = double(c.center_y[j]) - query.y,
                     rz = double(c.center_z[j]) - query.z;
        const double d = std::sqrt(rx * rx + ry * ry + rz * rz);
        // Nodes keep node_reach_squared(radius), leaves and groups radius^2.
        const double r = std::sqrt(double(c.radius2[j])) / (leaf ? 1.0 : double(NODE_REACH));
        const double gap = d - r;
        if (!(gap > 0.0)) return INFINITY;
        const double g2 = gap * gap;
        const double truncation = mass * r * r * r * INV_PI / (g2 * g2 * gap);
        double m0 = 0.0, m1 = 0.0, m2 = 0.0;
        for (unsigned k = 0; k < 3; ++k) m0 += std::fabs(double(c.far_field[k][j]));
        for (unsigned k = 3; k < 9; ++k) m1 += std::fabs(double(c.far_field[k][j]));
        for (unsigned k = 9; k < FAR_FIELD_VALUES; ++k) m2 += std::fabs(double(c.far_field[k][j]));
        const double monomials = (m0 + (m1 + m2 / d) / d) * INV_FOUR_PI / (d * d);
        return truncation + 64.0 * UNIT_ROUNDING * monomials;
    }

    template <unsigned N>
    unsigned far(ClusterLanes<N> const& c, unsigned leaf_lanes, unsigned occupied) {
        unsigned mask = far_lanes(c, leaf_lanes, query, beta2, clearance2) & occupied;
        if (mask == 0) return 0;
        float const* mass = cpu_masses_of(tree, c);
        for (unsigned m = mask; m != 0; m &= m - 1) {
            const unsigned j = static_cast<unsigned>(__builtin_ctz(m));
            const double e = error_of(c, j, ((leaf_lanes >> j) & 1u) != 0, double(mass[j]));
            errors<N>()[j] = e;
            if (!(e <= tolerance)) mask &= ~(1u << j);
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
    void exact(unsigned first, unsigned count) {
        for (unsigned e = first; e < first + count; ++e)
            value += double(T::load_unchecked(geometry, e).contributionToQuery(query, inv_eps));
    }
};

template <typename T>
__global__ void contains_bounded_kernel(Vec3 const* queries, unsigned const* index, unsigned count,
                                        CpuTreeView tree, SoAView<T> geometry, float scale, float epsilon,
                                        float beta, float tolerance, bool any_orientation,
                                        std::uint8_t* decision) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= count) return;
    const unsigned q = index[i];
    BoundedLane<T> lane(tree, geometry, queries[q] * scale, beta, epsilon * scale, tolerance);
    cpu_walk_one(tree, lane);
    const double w = any_orientation ? std::fabs(lane.value) : lane.value;
    const double margin = lane.bound + CONTAINS_ROUNDING_FLOOR;
    // NaN (a NaN query) compares false both ways: undecided, left to the exact sum.
    decision[q] = w - 0.5 > margin ? CONTAINS_INSIDE : 0.5 - w > margin ? CONTAINS_OUTSIDE : CONTAINS_UNDECIDED;
}

}  // namespace

template <typename T>
void contains_bounded_pass(Vec3 const* queries, unsigned const* index, unsigned count, CpuTreeView const& tree,
                           SoAView<T> geometry, float scale, float epsilon, float beta, float tolerance,
                           bool any_orientation, std::uint8_t* decision, cudaStream_t const& stream) {
    CHECK_CUDA(torvex::launch_1d(contains_bounded_kernel<T>, count, CONTAINS_BLOCK, 0, stream, queries, index, count,
                                 tree, geometry, scale, epsilon, beta, tolerance, any_orientation, decision));
}

template void contains_bounded_pass<Triangle>(Vec3 const*, unsigned const*, unsigned, CpuTreeView const&,
                                              SoAView<Triangle>, float, float, float, float, bool, std::uint8_t*,
                                              cudaStream_t const&);
template void contains_bounded_pass<PointNormal>(Vec3 const*, unsigned const*, unsigned, CpuTreeView const&,
                                                 SoAView<PointNormal>, float, float, float, float, bool,
                                                 std::uint8_t*, cudaStream_t const&);
