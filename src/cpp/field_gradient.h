// Derivatives of the winding-number field, shared by every build and by the
// tests' float64 references (each function is templated on nothing but takes
// floats; the tests keep their own double copies of the formulas).
//
// Conventions: an element's contribution is w_e(q); the field is w(q) = sum_e
// w_e(q). The gradient is taken with respect to the query point q. For a point
// with position p and scaled normal n, w_e(q) = n . d g(|d|) with d = p - q,
// so dw_e/dp = -dw_e/dq and dw_e/dn = d g(|d|): the backward of a point cloud
// needs only the query gradient and the kernel d g(|d|).
#pragma once

#include "platform.h"

#include "geometry.h"
#include "vec3.h"

// The value's derivative with respect to the query of the solid angle / 4 pi
// of the triangle (a, b, c) = vertices - q. The solid angle of a flat polygon
// is the flux through it of the field of a unit source; its gradient is the
// Biot-Savart line integral along the boundary, which for the straight edge
// from a to b is (a x b)(|a| + |b|) / (|a||b|(|a||b| + a . b)). On an edge's
// own line between its ends the gradient is infinite; a query there, on a
// vertex, or with an edge of zero length gets no term from that edge, as the
// value takes the principal value 0 on the triangle itself.
__host__ __device__ __forceinline__ Vec3 edge_gradient_term(Vec3 const& a, Vec3 const& b, float la, float lb) {
    const float lab = la * lb;
    const float ab = a.dot(b);
    const Vec3 c = Vec3::cross(a, b);
    const float c2 = c.length2();
    // Near the edge (a . b < 0) |a||b| + a . b cancels; it equals |a x b|^2 /
    // (|a||b| - a . b) there, which does not. A query closer to the edge's
    // line than float rounding (|a x b| below 2^-23 |a||b|) is on it.
    const bool behind = ab < 0.0f;
    const float factor = behind ? (la + lb) * (lab - ab) / (lab * c2) : (la + lb) / (lab * (lab + ab));
    const bool on_edge = behind ? !(c2 > lab * lab * 1.42e-14f) : !(lab > 0.0f);
    return c * (on_edge ? 0.0f : factor);
}

__host__ __device__ __forceinline__ Vec3 triangle_query_gradient(Triangle const& t, Vec3 const& q) {
    const Vec3 a = t.p0 - q;
    const Vec3 b = t.p1 - q;
    const Vec3 c = t.p2 - q;
    const float la = a.length();
    const float lb = b.length();
    const float lc = c.length();
    const Vec3 sum = (edge_gradient_term(a, b, la, lb) + edge_gradient_term(b, c, lb, lc)) +
                     edge_gradient_term(c, a, lc, la);
    return sum * 0.07957747f;
}

// The smoothed dipole n . d g(r), r = |d|, d = p - q, eps the smoothing radius:
//   g(r) = S(t) / (4 pi r^3), t = r / eps, S(t) = erf(t) - (2/sqrt(pi)) t e^(-t^2)
// below t = 2 (its limit 4/(3 sqrt(pi)) / (4 pi eps^3) below t = 0.1, as the
// value takes it), S = 1 from t = 2 on. With S'(t) = (4/sqrt(pi)) t^2 e^(-t^2),
//   d/dq [n . d g] = -(n g + (n . d) g'(r) d / r)
//                  = -(1 / (4 pi r^3)) (S n - (3 S - t S'(t)) (n . u) u),  u = d / r,
// which is the plain dipole's -(n - 3 (n . u) u) / (4 pi r^3) from t = 2 on and
// -n 4/(3 sqrt(pi)) / (4 pi eps^3) in the constant core. The value jumps by
// 1 - S(2) (about 5%) at t = 2; the gradient is that of each piece (the jump's
// surface term is left out). Factors are ordered as in the value, so that no
// intermediate leaves float range where the result itself is normal.
struct DipoleDerivatives {
    Vec3 query;   // d w_e / d q; d w_e / d p is its negative
    Vec3 normal;  // d w_e / d n = d g(r)
};

__host__ __device__ __forceinline__ DipoleDerivatives dipole_derivatives(Vec3 const& position, Vec3 const& normal,
                                                                       Vec3 const& q, float inv_eps) {
    const Vec3 d = position - q;
    const float r2 = d.length2();
    if (r2 == 0.0f) return {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
    const float inv_r = rsqrtf(r2);
    const float t = (r2 * inv_r) * inv_eps;
    if (t < 0.1f) {
        const float k = (inv_eps * inv_eps) * (0.07957747f * 0.75225276f);
        return {normal * (-k * inv_eps), (d * inv_eps) * k};
    }
    const Vec3 u = d * inv_r;
    const float k = (inv_r * inv_r) * 0.07957747f;  // 1 / (4 pi r^2)
    float s = 1.0f;
    float radial = 3.0f;
    if (t < 2.0f) {
        s = S_regularization(t);
        // t S'(t) = (4 / sqrt(pi)) t^3 e^(-t^2)
        radial = 3.0f * s - 2.2567583f * (t * t * t) * exp2f(t * t * -1.442695f);
    }
    const float nu = normal.dot(u);
    const Vec3 grad = (normal * s - u * (radial * nu)) * (-k * inv_r);
    return {grad, u * (k * s)};
}

// The same kernel as the field of a point charge: with d = p - q and the
// normals g e_k (k = 0, 1, 2) of the transposed sums, the three values and
// their query gradients are
//   w_k = g C d_k,   grad_q w_k = g (A e_k + B d_k d),
// the gradients a symmetric matrix. C, A, B are dipole_derivatives' factors
// (core: C = -A = (4/(3 sqrt(pi))) / (4 pi eps^3), B = 0; beyond: C = S k / r,
// A = -C, B = (3 S - t S'(t)) k / r^3, k = 1 / (4 pi r^2)), all 0 at d = 0,
// worked out with selects and smoothing_terms, so that a lane loop over
// points stays in SIMD.
struct ChargeFactors {
    float c, a, b;
};

// S(t) and t S'(t) below t = 2 by arithmetic alone (no erf or exp calls, so a
// lane loop over points stays in SIMD), to within a few 1e-7 of S's value:
// e^(-t^2) as (e^(-t^2/8))^8 from Taylor terms of e^(-u), u <= 1/2; S below
// t = 1 by its own series (4/sqrt(pi)) sum_n (-1)^n t^(2n+3) / (n! (2n + 3)),
// which has no cancellation, and from t = 1 on as erf(t) - (2/sqrt(pi)) t
// e^(-t^2) with erf by Abramowitz and Stegun 7.1.26 (within 1.5e-7).
__host__ __device__ __forceinline__ void smoothing_terms(float t, float& s, float& t_s_prime) {
    const float t2 = t * t;
    const float u = t2 * 0.125f;
    float e = 1.0f / 40320.0f;
    e = e * -u + 1.0f / 5040.0f;
    e = e * -u + 1.0f / 720.0f;
    e = e * -u + 1.0f / 120.0f;
    e = e * -u + 1.0f / 24.0f;
    e = e * -u + 1.0f / 6.0f;
    e = e * -u + 0.5f;
    e = e * -u + 1.0f;
    e = e * -u + 1.0f;
    e = e * e;
    e = e * e;
    e = e * e;  // e^(-t^2)
    float series = 0.0f;
    // (-1)^n / (n! (2n + 3)) for n = 11 ... 0, in t^2
    const float c[12] = {-1.0f / (39916800.0f * 25.0f), 1.0f / (3628800.0f * 23.0f), -1.0f / (362880.0f * 21.0f),
                         1.0f / (40320.0f * 19.0f),     -1.0f / (5040.0f * 17.0f),   1.0f / (720.0f * 15.0f),
                         -1.0f / (120.0f * 13.0f),      1.0f / (24.0f * 11.0f),      -1.0f / (6.0f * 9.0f),
                         1.0f / (2.0f * 7.0f),          -1.0f / 5.0f,                1.0f / 3.0f};
    for (int n = 0; n < 12; ++n) series = series * t2 + c[n];
    const float low = 2.2567583f * (t2 * t) * series;  // (4/sqrt(pi)) t^3 * series
    const float k = 1.0f / (1.0f + 0.3275911f * t);
    const float poly = k * (0.254829592f + k * (-0.284496736f + k * (1.421413741f + k * (-1.453152027f +
                                                                                       k * 1.061405429f))));
    const float high = (1.0f - poly * e) - 1.1283792f * t * e;
    s = t < 1.0f ? low : high;
    t_s_prime = 2.2567583f * (t2 * t) * e;
}

__host__ __device__ __forceinline__ ChargeFactors charge_factors(float r2, float inv_eps) {
    const float inv_r = r2 > 0.0f ? rsqrtf(r2) : 0.0f;
    const float t = (r2 * inv_r) * inv_eps;
    const float k = (inv_r * inv_r) * 0.07957747f;
    const float tc = t < 2.0f ? t : 2.0f;
    float smooth, t_s_prime;
    smoothing_terms(tc, smooth, t_s_prime);
    const float s = t < 2.0f ? smooth : 1.0f;
    const float radial = t < 2.0f ? 3.0f * smooth - t_s_prime : 3.0f;
    const float core = (inv_eps * inv_eps) * (0.07957747f * 0.75225276f) * inv_eps;
    const bool in_core = t < 0.1f;
    const float c = r2 > 0.0f ? (in_core ? core : (k * s) * inv_r) : 0.0f;
    const float b = in_core ? 0.0f : (k * inv_r) * radial * (inv_r * inv_r);
    return {c, -c, b};
}

// The query gradient of either element kind, as its contribution's partner.
__host__ __device__ __forceinline__ Vec3 element_query_gradient(Triangle const& t, Vec3 const& q, float) {
    return triangle_query_gradient(t, q);
}
__host__ __device__ __forceinline__ Vec3 element_query_gradient(PointNormal const& p, Vec3 const& q,
                                                               float inv_eps) {
    return dipole_derivatives(p.position, p.normal, q, inv_eps).query;
}

// Gradient with respect to the query of the far field of far_field.h, from its
// 19-value form, with r = centre - query. Writing the form as
//   V = (1/4pi) (L(r) |r|^-3 + Q(r) |r|^-5 + K(r) |r|^-7)
// (L linear, Q quadratic, K cubic, homogeneous), and with u = r / |r|,
//   grad_r V = (1/4pi) |r|^-3 (l - 3 L(u) u + |r|^-1 (grad Q(u) - 5 Q(u) u)
//                                            + |r|^-2 (grad K(u) - 7 K(u) u)),
// and grad_q V = -grad_r V. Branch free, like far_field_value.
template <typename Real, typename Form>
__host__ __device__ __forceinline__ void far_field_query_gradient(Real rx, Real ry, Real rz, Form const& v, Real& gx,
                                                                  Real& gy, Real& gz) {
    using std::sqrt;
    const Real inv = Real(1) / sqrt(rx * rx + ry * ry + rz * rz);
    const Real x = rx * inv, y = ry * inv, z = rz * inv;
    const Real xx = x * x, yy = y * y, zz = z * z, xy = x * y, xz = x * z, yz = y * z;
    const Real linear = v(0) * x + v(1) * y + v(2) * z;
    // Q in the order xx yy zz xy xz yz
    const Real quadratic = v(3) * xx + v(4) * yy + v(5) * zz + v(6) * xy + v(7) * xz + v(8) * yz;
    const Real qx = Real(2) * v(3) * x + v(6) * y + v(7) * z;
    const Real qy = Real(2) * v(4) * y + v(6) * x + v(8) * z;
    const Real qz = Real(2) * v(5) * z + v(7) * x + v(8) * y;
    // K in the order xxx yyy zzz xxy xxz xyy yyz xzz yzz xyz
    const Real cubic = v(9) * xx * x + v(10) * yy * y + v(11) * zz * z + v(12) * xx * y + v(13) * xx * z +
                       v(14) * x * yy + v(15) * yy * z + v(16) * x * zz + v(17) * y * zz + v(18) * xy * z;
    const Real kx = Real(3) * v(9) * xx + Real(2) * v(12) * xy + Real(2) * v(13) * xz + v(14) * yy + v(16) * zz +
                    v(18) * yz;
    const Real ky = Real(3) * v(10) * yy + v(12) * xx + Real(2) * v(14) * xy + Real(2) * v(15) * yz + v(17) * zz +
                    v(18) * xz;
    const Real kz = Real(3) * v(11) * zz + v(13) * xx + v(15) * yy + Real(2) * v(16) * xz + Real(2) * v(17) * yz +
                    v(18) * xy;
    const Real radial = Real(3) * linear + inv * (Real(5) * quadratic + inv * (Real(7) * cubic));
    const Real k = -(inv * inv * inv) * Real(0.07957747154594767);
    gx = k * (v(0) + inv * (qx + inv * kx) - radial * x);
    gy = k * (v(1) + inv * (qy + inv * ky) - radial * y);
    gz = k * (v(2) + inv * (qz + inv * kz) - radial * z);
}
