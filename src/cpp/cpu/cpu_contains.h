// The CPU build's bounded pass of `contains`: for each query, the winding
// number from a walk that accepts a cluster's far field only where a proven
// bound on its error is small, and the sum of those bounds. A query whose
// value lies farther than its bound from the threshold is decided; the
// others are left for a finer pass or the exact sum (TorvexBackend::contains,
// the one coarse-then-exact pass of both `contains` and the sign of
// `signed_distance`).
//
// The bound. A cluster's expansion is the second-order Taylor expansion about
// its centre c of the dipole kernel n . grad_y 1 / (4 pi |y - q|), integrated
// exactly over its elements (a triangle's moments are exact: its edge-midpoint
// rule integrates quadratics). With y = c + h and d = |c - q| > |h|,
// 1 / |y - q| = sum_k |h|^k P_k(cos g) / d^(k+1) (Legendre's generating
// function; g the angle between h and q - c), and the expansion keeps the
// terms k = 1, 2, 3 of its gradient. The k-th term is a solid harmonic of
// degree k in h over d^(k+1): its radial derivative is k |h|^(k-1) P_k, its
// tangential one |h|^(k-1) dP_k(cos t)/dt, at most k |h|^(k-1) by Bernstein's
// inequality (P_k(cos t) is a trigonometric polynomial of degree k bounded by
// 1), so its gradient is at most sqrt(2) k |h|^(k-1) / d^(k+1). With every
// point of the cluster within its radius r of c (rho = r / d < 1), the far
// field of a cluster of mass A (the sum of |scaled normal|: areas, point
// normal lengths) errs by at most
//   T = sqrt(2) / (4 pi) A sum_{k >= 4} k r^(k-1) / d^(k+1)
//     = sqrt(2) / (4 pi) A r^3 / d^5 (4 / (1 - rho) + rho / (1 - rho)^2).
// Points: the far field is used only beyond twice epsilon of every point,
// where the exact term is the plain dipole the expansion models (the
// clearance of the acceptance contract).
//
// Rounding, on top: the far field is evaluated in float from float values,
// at most 64 units of 2^-24 of the sum M of the absolute values of its
// monomial terms (the 19 values, each times |u|-monomials <= 1, over |r|^2,
// |r|^3, |r|^4 / 4 pi: some 30 operations, each rounding once, plus the
// values' own rounding); sums are kept in double. The exact terms of the
// pass and of the brute force are the same float function of the same
// inputs (each within rounding of its exact value in the same way), and the
// brute force's compensated sum adds 2 units of |w|; a floor of 2^-20 per
// query covers those float terms (measured: the brute force and a float64
// sum differ by less than 1e-6 on the shared meshes; a first-order estimate,
// not a proof).
#pragma once

#include "../platform.h"

#include "../geometry.h"
#include "cpu_tree.h"

// T above for a cluster of mass A and radius r at distance d > r from its
// centre (g2 unused: the lane loops pass their squared gap anyway).
__host__ __device__ __forceinline__ float truncation_bound(float mass, float r, float d, float /*g2*/) {
    const float rho = r / d;
    const float rest = 1.0f / (1.0f - rho);
    const float d2 = d * d;
    return mass * (r * r * r) / (d2 * d2 * d) * 0.11253953951963827f * (4.0f * rest + rho * rest * rest);
}

// The same in double, for the acceptance distances below.
__host__ __device__ inline double truncation_bound_double(double mass, double r, double d) {
    const double rho = r / d;
    const double rest = 1.0 / (1.0 - rho);
    const double d2 = d * d;
    return mass * (r * r * r) / (d2 * d2 * d) * 0.11253953951963827 * (4.0 * rest + rho * rest * rest);
}

// The rounding floor of every query's bound (see above).
constexpr double CONTAINS_ROUNDING_FLOOR = 9.5367431640625e-07;  // 2^-20

// The decisions of a pass: 0 outside, 1 inside, 2 not decided.
constexpr std::uint8_t CONTAINS_OUTSIDE = 0, CONTAINS_INSIDE = 1, CONTAINS_UNDECIDED = 2;

// Acceptance distances. For a tolerance tau, a cluster's far field is used at
// a query whose distance d from its centre is at least the cluster's own
// distance d_min, the smallest beyond its radius at which the truncation bound
// is at most 63/64 tau and the rounding bound (the second paragraph above) at
// most tau / 64. Both bounds fall with d, T at least as d^-5 (T d^5 falls, rho
// falling) and the rounding one at least as d^-2, so at d >= d_min the error
// is at most tau u^2 + tau u / 64 with u = d_min^2 / d^2 <= 1: the bound a
// pass adds, in two products instead of the bounds themselves. d_min^2 is
// worked out once per engine and tolerance, in double, rounded upwards; it is
// infinite where no distance will do (a far field that is not finite). Each
// is one float per cluster, laid out as the masses (cpu_tree.h).
struct ContainsRadii {
    float const* node = nullptr;
    float const* group = nullptr;
    float const* root = nullptr;
};
inline ContainsRadii contains_radii_view(float const* radii, unsigned long node_count, unsigned long leaf_count) {
    return {radii, radii + 8 * node_count, radii + 8 * node_count + CPU_GROUPS_PER_LEAF * leaf_count};
}
__host__ __device__ inline float const* contains_radii_of(ContainsRadii const& radii, CpuTreeView const& tree,
                                                          ClusterLanes<8> const& c) {
    return radii.node + 8 * (reinterpret_cast<CpuNode const*>(&c) - tree.nodes);
}
__host__ __device__ inline float const* contains_radii_of(ContainsRadii const& radii, CpuTreeView const& tree,
                                                          ClusterLanes<CPU_GROUPS_PER_LEAF> const& c) {
    return radii.group + CPU_GROUPS_PER_LEAF * (reinterpret_cast<CpuLeaf const*>(&c) - tree.leaves);
}
__host__ __device__ inline float const* contains_radii_of(ContainsRadii const& radii, CpuTreeView const&,
                                                          ClusterLanes<1> const&) {
    return radii.root;
}

// Queues the acceptance distances of every cluster of `tree` (with its
// masses; node_count nodes, leaf_count leaves) for `tolerance` into `radii`
// (cpu_mass_count floats). Only the first `written_nodes` node records hold
// nodes (the rest is capacity the build never writes): the slots of the
// others are never accepted.
void contains_acceptance_radii(CpuTreeView const& tree, unsigned long node_count, unsigned long written_nodes,
                               unsigned long leaf_count, float tolerance, float* radii, cudaStream_t const& stream);

// Closed surfaces. Where every directed edge of the triangles is matched by
// one running the other way (equal float endpoints, counted with
// multiplicity), the surface is a cycle without boundary and its winding
// number off the surface is an integer n; brute_force's sum is n within its
// rounding. A query whose value v has bound M then lies inside (n >= 1) when
// v - M > 0 and outside when v + M < 1 (|n| >= 1 and n = 0 with either
// orientation: v - M > 0 or v + M < 0, and -1 < v - M, v + M < 1): margins
// of up to one, not a half. Queries on the surface itself (where the sum
// takes principal values) are told apart by their exact terms: a query that
// any triangle's float form could not settle (within rounding of its plane,
// on or beside it) is held to the half-integer rule instead, and a query on a
// triangle always has that triangle's exact term in its sum (a far field is
// only used beyond its cluster's radius). An almost closed surface takes the
// half-integer rule.
// Whether the triangles (SoA, `count` of them) are closed in that sense; false
// for point clouds.
bool triangles_are_closed(SoAView<Triangle> geometry, unsigned long count, cudaStream_t const& stream);

// One bounded pass over queries[index[i]] (stored units: times `scale`) for
// i < count: accepts a cluster where its acceptance distance for `tolerance`
// (`radii`) allows (points: and every element is beyond the clearance), then
// writes decision[index[i]] for w > 0.5 (`any_orientation`: |w| > 0.5) where
// the value is farther than its bound from the threshold (`closed`: by the
// rule of closed surfaces above), CONTAINS_UNDECIDED elsewhere.
template <typename T>
void contains_bounded_pass(Vec3 const* queries, unsigned const* index, unsigned count, CpuTreeView const& tree,
                           ContainsRadii radii, SoAView<T> geometry, float scale, float epsilon, float tolerance,
                           bool closed, bool any_orientation, std::uint8_t* decision, cudaStream_t const& stream);
