// The far field of a second-order expansion, over any arithmetic type: float in the CPU walk's lane loops, double
// in the host reference walk of the tests, its half-precision records widened
// in the warp walk (node_approx.h).
#pragma once

#include "../platform.h"

#include <cmath>

// The value at the query of the expansion whose centre lies at r = centre -
// query is k1 A0 + k2 A1 + k3 A2 with k_n = |r|^-(n+1) / (4 pi) and, for
// u = r / |r|, A0 = Z . u, A1 = trace(F) - 3 F u u, A2 = 15 T u u u -
// 3 (2 t + v) . u, t_k = sum_i T[k][i][i], v_i = sum_j T[j][j][i]. Every walk
// evaluates it from 19 numbers instead of 30: with u of unit length, Z . u + |r|^-1 (trace F - 3 F u u) + |r|^-2 (15 T u u u - 3 w . u)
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
// query; `v(k)` returns value k of the 19. Branch free: a lane loop calls it
// for every lane and keeps the lanes it needs.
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
