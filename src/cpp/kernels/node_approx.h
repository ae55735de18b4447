// Far-field evaluation of a second-order expansion, and the two tests that
// decide when a node or a leaf is far enough from a query to use it.
//
// The expansion terms run in paired half arithmetic (two products per
// instruction); only the distance factors and the final combination are float.
// The direction u = (c - q) / |c - q| has unit length and the coefficients are
// kept well inside half range by the engine's power-of-two scale, so half
// precision loses nothing that the 11-bit coefficients did not already lose.
#pragma once

#include "../platform.h"

#include "../aabb.h"
#include "../mat3x3.h"
#include "../tensor3.h"
#include "../vec3.h"
#include "common.h"
#include "far_field.h"

// The unit direction in half precision with the six products u_j u_k that the
// first and second orders share, each rounded to half once, in the pairings the
// paired operations use: (xx, yy), (zz, xy), (xz, yz).
struct DirectionF16 {
    __half2 xy;     // (u_x, u_y)
    __half z;       // u_z
    __half2 sq_xy;  // (u_x u_x, u_y u_y)
    __half2 zz_xy;  // (u_z u_z, u_x u_y)
    __half2 xz_yz;  // (u_x u_z, u_y u_z)
};

__device__ __forceinline__ __half pair_sum(__half2 v) {
    return __hadd(__low2half(v), __high2half(v));
}

__device__ __forceinline__ DirectionF16 make_direction_f16(Vec3 const& u) {
    DirectionF16 d;
    d.xy = __floats2half2_rn(u.x, u.y);
    d.z = __float2half_rn(u.z);
    const __half2 zz = __half2half2(d.z);
    d.sq_xy = __hmul2(d.xy, d.xy);
    d.zz_xy = __hmul2(__halves2half2(d.z, __low2half(d.xy)), __halves2half2(d.z, __high2half(d.xy)));
    d.xz_yz = __hmul2(d.xy, zz);
    return d;
}

// A0 = Z . u
__device__ __forceinline__ __half computeZeroOrderContribution(Vec3_f16 const& zero,
                                                              DirectionF16 const& u) {
    const __half2 xy = __hmul2(__halves2half2(zero.x, zero.y), u.xy);
    return __hfma(zero.z, u.z, pair_sum(xy));
}

// A1 = trace(F) - 3 sum_ij F[i][j] u_i u_j, the off-diagonal entries summed in
// symmetric pairs first.
__device__ __forceinline__ __half computeFirstOrderContribution(Mat3x3_f16 const& first,
                                                               DirectionF16 const& u) {
    const __half* f = first.data;  // f[3i + j] = F[i][j]
    const __half2 diagonal_xy = __halves2half2(f[0], f[4]);
    const __half2 off_xy_xz = __hadd2(__halves2half2(f[1], f[2]), __halves2half2(f[3], f[6]));
    const __half off_yz = __hadd(f[5], f[7]);
    const __half2 zz_xy = __halves2half2(f[8], __low2half(off_xy_xz));
    const __half2 xz_yz = __halves2half2(__high2half(off_xy_xz), off_yz);
    __half2 quadratic = __hmul2(diagonal_xy, u.sq_xy);
    quadratic = __hfma2(zz_xy, u.zz_xy, quadratic);
    quadratic = __hfma2(xz_yz, u.xz_yz, quadratic);
    const __half trace = __hadd(pair_sum(diagonal_xy), f[8]);
    return __hfma(__float2half_rn(-3.0f), pair_sum(quadratic), trace);
}

// Two rows of the second order dotted with u at once: (S[a] . u, S[b] . u).
__device__ __forceinline__ __half2 row_pair_dot(Tensor3_f16_compressed const& second, int a, int b,
                                                DirectionF16 const& u) {
    const __half* s = second.data;
    const __half2 ux = __low2half2(u.xy);
    const __half2 uy = __high2half2(u.xy);
    __half2 dot = __hmul2(__halves2half2(s[3 * a], s[3 * b]), ux);
    dot = __hfma2(__halves2half2(s[3 * a + 1], s[3 * b + 1]), uy, dot);
    return __hfma2(__halves2half2(s[3 * a + 2], s[3 * b + 2]), __half2half2(u.z), dot);
}

// A2 = 15 C - 3 (2 t + v) . u, the second-order term of the dipole kernel
// (d_j d_k of (x - q) / |x - q|^3 is 15 u_i u_j u_k - 3 (d_ij u_k + d_ik u_j +
// d_jk u_i), over |r|^4). C = sum_jki T[j][k][i] u_j u_k u_i (each mixed pair
// counted twice), t_k = sum_i T[k][i][i] (the two deltas that meet the normal
// index give the same sum by the symmetry of T in j, k) and v_i = sum_j T[j][j][i].
// With 15 C - 3 t . u alone a displaced dipole on the axis would get twice its
// second-order value and an off-axis one none, so the expansion would be less
// accurate than its first order. Rows in pair order xx 0, xy 1, xz 2, yy 3, yz 4, zz 5.
__device__ __forceinline__ __half computeSecondOrderContribution(
    Tensor3_f16_compressed const& second, DirectionF16 const& u) {
    const __half* s = second.data;  // s[3p + i] = S[p][i]
    const __half2 one_two = __floats2half2_rn(1.0f, 2.0f);
    __half2 cubic = __hmul2(row_pair_dot(second, 0, 3, u), u.sq_xy);
    cubic = __hfma2(row_pair_dot(second, 5, 1, u), __hmul2(u.zz_xy, one_two), cubic);
    cubic = __hfma2(row_pair_dot(second, 2, 4, u), __hadd2(u.xz_yz, u.xz_yz), cubic);
    // t_x = S[xx].x + S[xy].y + S[xz].z, t_y = S[xy].x + S[yy].y + S[yz].z,
    // t_z = S[xz].x + S[yz].y + S[zz].z
    __half2 t_xy = __hadd2(__halves2half2(s[0], s[3]), __halves2half2(s[4], s[10]));
    t_xy = __hadd2(t_xy, __halves2half2(s[8], s[14]));
    const __half t_z = __hadd(__hadd(s[6], s[13]), s[17]);
    // v = S[xx] + S[yy] + S[zz]
    __half2 v_xy = __hadd2(__halves2half2(s[0], s[1]), __halves2half2(s[9], s[10]));
    v_xy = __hadd2(v_xy, __halves2half2(s[15], s[16]));
    const __half v_z = __hadd(__hadd(s[2], s[11]), s[17]);
    const __half2 w_xy = __hfma2(__float2half2_rn(2.0f), t_xy, v_xy);
    const __half w_z = __hfma(__float2half_rn(2.0f), t_z, v_z);
    const __half w_dot_u = __hfma(w_z, u.z, pair_sum(__hmul2(w_xy, u.xy)));
    return __hfma(__float2half_rn(15.0f), pair_sum(cubic),
                  __hmul(__float2half_rn(-3.0f), w_dot_u));
}

// Value at `query` of the expansion about `center`:
// k1 A0 + k2 A1 + k3 A2 with k_n = |r|^-(n+1) / (4 pi), r = center - query.
__device__ __forceinline__ float compute_node_approximation(Vec3 const& query, Vec3 const& center,
                                                            Vec3_f16 const& zero,
                                                            Mat3x3_f16 const& first,
                                                            Tensor3_f16_compressed const& second) {
    const Vec3 r = center - query;
    const float inv = rsqrtf(r.length2());
    const DirectionF16 u = make_direction_f16(r * inv);
    const float inv2 = inv * inv;
    const float k1 = inv2 * 0.07957747f;
    const float k2 = (inv * inv2) * 0.07957747f;
    const float k3 = inv * (inv * inv2) * 0.07957747f;
    const float a0 = __half2float(computeZeroOrderContribution(zero, u));
    const float a1 = __half2float(computeFirstOrderContribution(first, u));
    const float a2 = __half2float(computeSecondOrderContribution(second, u));
    return fmaf(k3, a2, fmaf(k2, a1, fmaf(k1, a0, 0.0f)));
}

// Squared distance from the query to the box [lo, hi]; 0 inside or on it.
__host__ __device__ __forceinline__ float box_gap_squared(Vec3 const& query, Vec3 const& lo,
                                                          Vec3 const& hi) {
    return box_gap_squared_of(query.x, query.y, query.z, lo.x, lo.y, lo.z, hi.x, hi.y, hi.z);
}

// A node is far enough when its decoded centre lies farther from the query than
// beta times its decoded far-field radius, and every element below it (all in
// its exact box) at least the geometry's clearance (Triangle/PointNormal::
// far_field_clearance_squared), where the exact terms are the plain ones the
// expansion models. A NaN on either side means no.
__host__ __device__ __forceinline__ bool should_inner_node_be_approximated(
    Vec3 const& query, AABB const& bounds, float beta_squared, float clearance_squared) {
    const Vec3 diag = bounds.diagonal();
    const float radius = bounds.com.getMaxDistance(diag.length());
    const Vec3 center = bounds.com.get(bounds.min, diag);
    return node_far_enough((query - center).length2(), radius * radius,
                           box_gap_squared(query, bounds.min, bounds.max), beta_squared, clearance_squared);
}

// The box a leaf test uses: the leaf's decoded 8-bit box grown by one step of
// the parent's grid on every side. The corners are rounded to nearest, so the
// decoded box can cut off up to half a step of the leaf; the grown one holds
// all of it. It also gives a leaf of coincident elements, whose own box has no
// size but whose centre is known only to a step, a size to be far from.
__host__ __device__ __forceinline__ AABB leaf_test_box(AABB const& parent, AABB const& decoded) {
    const Vec3 step = parent.diagonal() * c255;
    AABB box = decoded;
    box.min = decoded.min - step;
    box.max = decoded.max + step;
    return box;
}

// A leaf is far enough when the gap between the query and its test box is more
// than beta times that box's diagonal and at least the clearance; a query
// inside or on the box never is.
__host__ __device__ __forceinline__ bool should_leaf_node_be_approximated(
    Vec3 const& query, AABB const& test_box, float beta_squared, float clearance_squared) {
    return leaf_far_enough(box_gap_squared(query, test_box.min, test_box.max), test_box.diagonal().length2(),
                           beta_squared, clearance_squared);
}

// A far-field value is used only when finite. Moments beyond half range are
// stored as infinities, and a finite expansion can still overflow in the half
// evaluation; either way every later operation keeps the value infinite or
// NaN, never finite, so this one check on the result covers both, and the walk
// then opens the node or sums the leaf exactly instead.
__host__ __device__ __forceinline__ bool far_field_is_usable(float value) {
    return (float_as_bits(value) & 0x7F800000u) != 0x7F800000u;
}
