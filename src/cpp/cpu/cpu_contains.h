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

// The rounding floor of every query's bound (see above).
constexpr double CONTAINS_ROUNDING_FLOOR = 9.5367431640625e-07;  // 2^-20

// The decisions of a pass: 0 outside, 1 inside, 2 not decided.
constexpr std::uint8_t CONTAINS_OUTSIDE = 0, CONTAINS_INSIDE = 1, CONTAINS_UNDECIDED = 2;

// One bounded pass over queries[index[i]] (stored units: times `scale`) for
// i < count: accepts a cluster where the acceptance contract passes at `beta`
// and its error bound (T plus its rounding) is at most `tolerance`, then
// writes decision[index[i]] for w > 0.5 (`any_orientation`: |w| > 0.5) where
// the value is farther than its bound from the threshold, CONTAINS_UNDECIDED
// elsewhere. The tree needs its masses (CpuTreeView).
template <typename T>
void contains_bounded_pass(Vec3 const* queries, unsigned const* index, unsigned count, CpuTreeView const& tree,
                           SoAView<T> geometry, float scale, float epsilon, float beta, float tolerance,
                           bool any_orientation, std::uint8_t* decision, cudaStream_t const& stream);
