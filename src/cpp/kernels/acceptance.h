// The acceptance contract: when a walk may replace a cluster of elements (a
// node, a leaf, a CPU leaf group) by its expansion. Every walk of both builds
// (the warp walk, the CPU walks, the tests' float64 reference walk) decides
// with these functions, so one beta means one accuracy everywhere:
//
// - the expansion centre is the point the walk decodes and the expansion was
//   built about (for the warp walk's leaves the centre decoded against the
//   parent's 8-bit child box: the build makes the leaf expansion about it);
// - a node's radius bounds the distance from that centre to every element
//   below it: stored radii round upwards (CenterOfMass_quantized), never to
//   nearest, so the decoded radius never undercuts the true one;
// - a node is far at more than NODE_REACH * beta radii from its centre, a
//   leaf at a gap of more than LEAF_REACH * beta box diagonals from its test
//   box, a CPU leaf group at LEAF_REACH * beta times the shorter of its leaf's
//   diagonal and group_diagonals of its own (by geometry); all also need every element at least the geometry's
//   clearance away (Triangle/PointNormal::far_field_clearance_squared), where
//   the exact terms are the plain ones the expansion models.
//
// A leaf's gap lies at least half a diagonal short of its centre, so a group
// at 0.6 diagonals sits about 1.2 beta + 1 radii from its centre, near the
// node's 2 beta radii at the betas that matter (1 to 2.5). Over any arithmetic
// type (float in the walks, double in the tests) and branch free: selects, no
// fmaxf, so lane loops stay vector code. A NaN on either side means no.
#pragma once

#include "../platform.h"

#include "common.h"

#include <cmath>

constexpr float NODE_REACH = 2.0f;
constexpr float LEAF_REACH = 0.6f;
// A group of 8 of a leaf's 32 elements is far sooner than its leaf, but not
// at its own diagonals: there its error beside the warp walk's whole leaves
// is too large (the tests compare both walks). Groups of points need the
// wider margin: at the triangles' one the CPU walk's error on the point clouds
// of the shared meshes left the warp walk's band, while on their meshes it
// stays within it.
constexpr float GROUP_DIAGONALS_TRIANGLES = 1.4f;
constexpr float GROUP_DIAGONALS_POINTS = 1.8f;

constexpr float group_diagonals(bool points) { return points ? GROUP_DIAGONALS_POINTS : GROUP_DIAGONALS_TRIANGLES; }

// The squared length a node's centre distance is held against, times beta^2.
template <typename Real>
__host__ __device__ __forceinline__ Real node_reach_squared(Real radius) {
    return (Real(NODE_REACH) * radius) * (Real(NODE_REACH) * radius);
}

// The squared length a leaf's or group's box gap is held against, times beta^2.
template <typename Real>
__host__ __device__ __forceinline__ Real leaf_reach_squared(Real diagonal_squared) {
    return Real(LEAF_REACH) * Real(LEAF_REACH) * diagonal_squared;
}

// The reach2 of a CPU leaf group, from the squared diagonals of its leaf's box
// and of its own, and group_diagonals of its geometry.
template <typename Real>
__host__ __device__ __forceinline__ Real group_reach_squared(Real leaf_diagonal_squared, Real group_diagonal_squared,
                                                             Real diagonals) {
    const Real own = diagonals * diagonals * group_diagonal_squared;
    return leaf_reach_squared(own < leaf_diagonal_squared ? own : leaf_diagonal_squared);
}

// Squared distance from the query to the box [lo, hi]; 0 inside or on it (and
// for a NaN coordinate, whose comparisons all fail).
template <typename Real>
__host__ __device__ __forceinline__ Real box_gap_squared_of(Real qx, Real qy, Real qz, Real lo_x, Real lo_y,
                                                            Real lo_z, Real hi_x, Real hi_y, Real hi_z) {
    const auto gap = [](Real lo, Real q, Real hi) {
        const Real below = lo - q, above = q - hi;
        const Real outside = below > above ? below : above;
        return outside > Real(0) ? outside : Real(0);
    };
    const Real gx = gap(lo_x, qx, hi_x), gy = gap(lo_y, qy, hi_y), gz = gap(lo_z, qz, hi_z);
    return gx * gx + gy * gy + gz * gz;
}

// A node: distance2 from the query to its centre, reach2 = node_reach_squared
// of its radius, gap2 to its box.
template <typename Real>
__host__ __device__ __forceinline__ bool node_far_enough(Real distance2, Real reach2, Real gap2, Real beta2,
                                                         Real clearance2) {
    return distance2 > beta2 * reach2 && gap2 >= clearance2;
}

// A leaf or group: gap2 to its test box, reach2 = leaf_reach_squared of that
// box's squared diagonal; a query inside or on the box never is.
template <typename Real>
__host__ __device__ __forceinline__ bool leaf_far_enough(Real gap2, Real reach2, Real beta2, Real clearance2) {
    return gap2 > beta2 * reach2 && gap2 >= clearance2;
}

// Record precision. Beta bounds the truncation of an accepted expansion, about
// (1 / (reach beta))^3 of its field; rounding its stored values to p bits adds
// about 2^-p of its field at any distance. Beyond the beta where the two meet
// (the onset), the rounding of the accepted clusters alone would exceed the
// truncation error beta promises, and their rounding errors fall only as d^-2:
// the walk holds a cluster of those records at beta^2 (beta / onset)^3 instead,
// so that its rounding stays within what the truncation at beta is. The warp
// walk's node records hold 11-bit integers under one exponent per group (the
// zero order shares its exponent with the first, whose values are the radius
// times larger): their onset is measured on the shared meshes and point clouds
// (the highest, so the cheapest, at which both walks' mean errors stay within
// 1.25 times of each other at beta 4).
// Its leaf records are halves whose zero order is narrowed without bias
// (unbiased_zero_order), so their rounding cancels over the leaves of a query
// and needs no onset below beta 4; the CPU walk's records are floats (24 bits,
// an onset past any beta short of brute force) and it takes beta as it is.
constexpr float PACKED_NODE_ONSET = 3.0f;

template <typename Real>
__host__ __device__ __forceinline__ Real precision_beta_squared(Real beta_squared, Real onset) {
    using std::sqrt;
    const Real x = beta_squared / (onset * onset);
    return x > Real(1) ? beta_squared * (x * sqrt(x)) : beta_squared;
}

// A far-field value is used only when finite. Moments beyond range are stored
// as infinities, and a finite expansion can still overflow in its evaluation;
// either way every later operation keeps the value infinite or NaN, so this
// one check on the result covers both, and the walk then opens the cluster.
__host__ __device__ __forceinline__ bool far_field_usable(float value) {
    return (float_as_bits(value) & 0x7F800000u) != 0x7F800000u;
}
