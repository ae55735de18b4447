// The far field of a second-order expansion and the acceptance tests of the
// walks, over any arithmetic type: float in the CPU walk's lane loops, double
// in the host reference walk of the tests. (The warp walk evaluates the far
// field in its paired-half form in node_approx.h; the terms are the same.)
#pragma once

#include "../platform.h"

#include <cmath>

// Value at the query of the expansion whose centre lies at r = centre - query:
// k1 A0 + k2 A1 + k3 A2 with k_n = |r|^-(n+1) / (4 pi) and, for u = r / |r|,
//   A0 = Z . u,
//   A1 = trace(F) - 3 sum_ij F[i][j] u_i u_j,
//   A2 = 15 sum_jki T[j][k][i] u_j u_k u_i - 3 (2 t + v) . u,
// t_k = sum_i T[k][i][i], v_i = sum_j T[j][j][i] (node_approx.h derives A2).
// `c(k)` returns value k of the 30 in the usual order. Branch free: a lane
// loop calls it for every lane and keeps the lanes it needs.
template <typename Real, typename Coefficient>
__host__ __device__ __forceinline__ Real expansion_value(Real rx, Real ry, Real rz,
                                                         Coefficient const& c) {
    using std::sqrt;
    const Real r2 = rx * rx + ry * ry + rz * rz;
    const Real inv = Real(1) / sqrt(r2);
    const Real ux = rx * inv, uy = ry * inv, uz = rz * inv;
    const Real xx = ux * ux, yy = uy * uy, zz = uz * uz;
    const Real xy = ux * uy, xz = ux * uz, yz = uy * uz;

    const Real a0 = c(0) * ux + c(1) * uy + c(2) * uz;

    const Real trace = c(3) + c(7) + c(11);
    const Real quadratic = c(3) * xx + c(7) * yy + c(11) * zz + (c(4) + c(6)) * xy +
                           (c(5) + c(9)) * xz + (c(8) + c(10)) * yz;
    const Real a1 = trace - Real(3) * quadratic;

    // Rows S[p] . u in pair order xx, xy, xz, yy, yz, zz.
    const auto row = [&](int p) { return c(12 + 3 * p) * ux + c(13 + 3 * p) * uy + c(14 + 3 * p) * uz; };
    const Real cubic = row(0) * xx + row(3) * yy + row(5) * zz +
                       Real(2) * (row(1) * xy + row(2) * xz + row(4) * yz);
    const Real tx = c(12) + c(16) + c(20);
    const Real ty = c(15) + c(22) + c(26);
    const Real tz = c(18) + c(25) + c(29);
    const Real vx = c(12) + c(21) + c(27);
    const Real vy = c(13) + c(22) + c(28);
    const Real vz = c(14) + c(23) + c(29);
    const Real w_dot_u = (Real(2) * tx + vx) * ux + (Real(2) * ty + vy) * uy + (Real(2) * tz + vz) * uz;
    const Real a2 = Real(15) * cubic - Real(3) * w_dot_u;

    const Real k1 = inv * inv * Real(0.07957747154594767);
    return k1 * (a0 + inv * (a1 + inv * a2));
}

// The same value from 19 numbers instead of 30, for the CPU walk: with u of
// unit length, Z . u + |r|^-1 (trace F - 3 F u u) + |r|^-2 (15 T u u u - 3 w . u)
// (w = 2 t + v) is Z . u + |r|^-1 Q(u) + |r|^-2 K(u) for the quadratic form Q
// (trace F times |u|^2 folded in) and the cubic form K (w . u times |u|^2
// folded in). Q in the order xx yy zz xy xz yz, K in the order xxx yyy zzz
// xxy xxz xyy yyz xzz yzz xyz. Built in double from the 30 values, the
// cancellations of a closed surface (trace F against 3 F u u) happen there
// rather than in float at every evaluation.
constexpr unsigned FAR_FIELD_VALUES = 19;

template <typename Real, typename Coefficient>
__host__ __device__ inline void far_field_form(Coefficient const& c, Real out[FAR_FIELD_VALUES]) {
    const auto f = [&](int i, int j) { return Real(c(3 + 3 * i + j)); };
    const auto s = [&](int p, int i) { return Real(c(12 + 3 * p + i)); };
    const Real trace = f(0, 0) + f(1, 1) + f(2, 2);
    out[0] = Real(c(0)), out[1] = Real(c(1)), out[2] = Real(c(2));
    Real* q = out + 3;
    q[0] = trace - Real(3) * f(0, 0);
    q[1] = trace - Real(3) * f(1, 1);
    q[2] = trace - Real(3) * f(2, 2);
    q[3] = Real(-3) * (f(0, 1) + f(1, 0));
    q[4] = Real(-3) * (f(0, 2) + f(2, 0));
    q[5] = Real(-3) * (f(1, 2) + f(2, 1));
    // 15 T u u u: pair p = jk (twice for j != k) with normal component i.
    enum { XXX, YYY, ZZZ, XXY, XXZ, XYY, YYZ, XZZ, YZZ, XYZ };
    Real* k = out + 9;
    for (int m = 0; m < 10; ++m) k[m] = Real(0);
    const int monomial[6][3] = {{XXX, XXY, XXZ}, {XXY, XYY, XYZ}, {XXZ, XYZ, XZZ},
                                {XYY, YYY, YYZ}, {XYZ, YYZ, YZZ}, {XZZ, YZZ, ZZZ}};
    const Real multiplicity[6] = {1, 2, 2, 1, 2, 1};
    for (int p = 0; p < 6; ++p)
        for (int i = 0; i < 3; ++i) k[monomial[p][i]] += Real(15) * multiplicity[p] * s(p, i);
    // -3 w . u with w = 2 t + v, times |u|^2: w_x u_x (xx + yy + zz) and so on.
    const Real tx = s(0, 0) + s(1, 1) + s(2, 2), ty = s(1, 0) + s(3, 1) + s(4, 2), tz = s(2, 0) + s(4, 1) + s(5, 2);
    const Real vx = s(0, 0) + s(3, 0) + s(5, 0), vy = s(0, 1) + s(3, 1) + s(5, 1), vz = s(0, 2) + s(3, 2) + s(5, 2);
    const Real wx = Real(-3) * (Real(2) * tx + vx), wy = Real(-3) * (Real(2) * ty + vy),
               wz = Real(-3) * (Real(2) * tz + vz);
    k[XXX] += wx, k[XYY] += wx, k[XZZ] += wx;
    k[XXY] += wy, k[YYY] += wy, k[YZZ] += wy;
    k[XXZ] += wz, k[YYZ] += wz, k[ZZZ] += wz;
}

// Value at the query of a far-field form whose centre lies at r = centre -
// query; `v(k)` returns value k of the 19. Branch free, as expansion_value.
template <typename Real, typename Form>
__host__ __device__ __forceinline__ Real far_field_value(Real rx, Real ry, Real rz, Form const& v) {
    using std::sqrt;
    const Real inv = Real(1) / sqrt(rx * rx + ry * ry + rz * rz);
    const Real ux = rx * inv, uy = ry * inv, uz = rz * inv;
    const Real xx = ux * ux, yy = uy * uy, zz = uz * uz;
    const Real linear = v(0) * ux + v(1) * uy + v(2) * uz;
    const Real quadratic = v(3) * xx + v(4) * yy + v(5) * zz + v(6) * (ux * uy) + v(7) * (ux * uz) + v(8) * (uy * uz);
    const Real cubic = ux * (v(9) * xx + v(12) * (ux * uy) + v(13) * (ux * uz) + v(14) * yy + v(16) * zz) +
                       uy * (v(10) * yy + v(15) * (uy * uz) + v(17) * zz) + uz * (v(11) * zz) +
                       v(18) * (ux * uy * uz);
    return inv * inv * Real(0.07957747154594767) * (linear + inv * (quadratic + inv * cubic));
}

// The acceptance rules of both walks, over any arithmetic type (float in the
// warp walk and the CPU walk's lane loops, double in the tests' reference
// walk). Branch free: selects, no fmaxf, so lane loops stay vector code.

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

// A node: its centre lies farther from the query than beta times its radius
// (distance2 > beta2 radius2), and every element below it (all in its box, at
// gap2 from the query) at least the geometry's clearance, where the exact terms
// are the plain ones the expansion models (Triangle/PointNormal::
// far_field_clearance_squared). A NaN on either side means no.
template <typename Real>
__host__ __device__ __forceinline__ bool node_far_enough(Real distance2, Real radius2, Real gap2, Real beta2,
                                                         Real clearance2) {
    return distance2 > beta2 * radius2 && gap2 >= clearance2;
}

// A leaf (or a group of a leaf's elements): the gap to its test box is more
// than beta times that box's diagonal (reach2 is its square), and at least the
// clearance; a query inside or on the box never is.
template <typename Real>
__host__ __device__ __forceinline__ bool leaf_far_enough(Real gap2, Real reach2, Real beta2, Real clearance2) {
    return gap2 > beta2 * reach2 && gap2 >= clearance2;
}
