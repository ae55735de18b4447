// The CPU build's bounded pass of `contains`: for each query, the winding
// number from a walk that accepts a cluster's far field only where a proven
// bound on its error is small, and the sum of those bounds. A query whose
// value lies farther than its bound from the threshold is decided; the
// others are left for a finer pass or the exact sum (TorvexBackend::contains,
// the one coarse-then-exact pass of both `contains` and the sign of
// `signed_distance`).
//
// The bound. A cluster's expansion is the second-order Taylor expansion about
// its centre c of the dipole kernel K(y) = n . (y - q) / (4 pi |y - q|^3),
// integrated exactly over its elements (a triangle's moments are exact: its
// edge-midpoint rule integrates quadratics). The kernel is -n . grad of the
// harmonic 1 / (4 pi |x|) (x = y - q), so the remainder of order three at y is
// at most |y - c|^3 / 3! times the norm of the fourth derivative of 1 / |x|
// along the segment, with n of unit length. For a symmetric multilinear form
// on a Hilbert space the norm is reached on the diagonal (Banach), and along
// one direction the k-th derivative of 1 / |x| is k! P_k(cos) / |x|^(k+1) with
// |P_k| <= 1 (Legendre's generating function): at most 4! / |x|^5. Every point
// of the cluster lies within its radius r of c, and the segment from c at
// least d - r from the query (d = |c - q| > r), so the far field of a cluster
// of mass A (the sum of |scaled normal|: areas, point normal lengths) errs by
//   T = A r^3 / (pi (d - r)^5)
// at most (4! / 3! / (4 pi) = 1 / pi). Points: the far field is used only
// beyond twice epsilon of every point, where the exact term is the plain
// dipole the expansion models (the clearance of the acceptance contract).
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
