// Closest points on the engine's elements and distance bounds of boxes, shared
// by the GPU's one-thread-per-query walk and the CPU build's lane walk: the
// same inline math in every build, free of library calls so that lane loops
// over elements stay vector code.
#pragma once

#include "platform.h"

#include "vec3.h"

#include <cstdint>

// No element (beyond max_distance, or a NaN query): the "no index" of every
// index array.
constexpr std::uint32_t NO_ELEMENT = 0xFFFFFFFFu;

// A point of a triangle: the point itself and its barycentric coordinates
// (u, v, w), point = u a + v b + w c.
struct TrianglePoint {
    Vec3 point;
    float u, v, w;
};

// Selects rather than fmaxf / fminf: the CPU build compiles those to library
// calls (their NaN rules differ from the vector instructions'), which would
// keep a lane loop from being vector code. The queries reaching them are finite.
__host__ __device__ __forceinline__ float larger(float a, float b) { return a > b ? a : b; }
__host__ __device__ __forceinline__ float smaller(float a, float b) { return a < b ? a : b; }

// Squared distance from `q` to the box [lo, hi]: 0 inside. Empty boxes (lo
// above hi on an axis) give a positive value, never a negative one.
__host__ __device__ __forceinline__ float box_distance2(Vec3 const& q, Vec3 const& lo, Vec3 const& hi) {
    const float dx = larger(larger(lo.x - q.x, q.x - hi.x), 0.0f);
    const float dy = larger(larger(lo.y - q.y, q.y - hi.y), 0.0f);
    const float dz = larger(larger(lo.z - q.z, q.z - hi.z), 0.0f);
    return dx * dx + dy * dy + dz * dz;
}

// Closest point of the segment a + t (b - a), t in [0, 1], to `p`; a segment
// of no length gives a.
__host__ __device__ __forceinline__ float closest_on_segment(Vec3 const& p, Vec3 const& a, Vec3 const& b) {
    const Vec3 ab = b - a;
    const float len2 = ab.dot(ab);
    const float t = ab.dot(p - a);
    return len2 > 0.0f ? smaller(larger(t / len2, 0.0f), 1.0f) : 0.0f;
}

// Below this |ab x ac|^2 / (|ab|^2 + |ac|^2)^2 (0.19 for an equilateral
// triangle; a corner of about 6 degrees between edges of one length) the float
// regions are ill-conditioned: their products cancel, and an obtuse triangle
// whose far corner lies 1e-4 of its length off the long edge was measured 9%
// of that length off. Such a triangle is measured in double.
constexpr float SLIVER_RATIO = 1e-2f;

// The region-based closest point on triangle (a, b, c) (Ericson, Real-Time
// Collision Detection, 5.1.5): the query's projection decides among the
// Voronoi regions of the three vertices, the three edges and the face. Every
// division is guarded, so a triangle with coincident vertices yields a point
// of the triangle, never NaN. Written with selects, not early returns, so that
// a lane loop over triangles stays vector code.
//
// For a degenerate or sliver triangle (is_sliver: the face's normal lost to
// rounding, collinear corners, or a thin triangle, whose regions float cannot
// tell apart) the result is not to be used: closest_on_sliver gives the answer.
//
// The weights v and w of b and c (u = 1 - v - w) come back through references,
// not a record: a lane loop then keeps them in registers, where a returned
// record would be stored lane by lane.
__host__ __device__ __forceinline__ void closest_on_triangle_weights(Vec3 const& p, Vec3 const& a, Vec3 const& b,
                                                                     Vec3 const& c, float& v_out, float& w_out) {
    const Vec3 ab = b - a, ac = c - a;
    const Vec3 ap = p - a, bp = p - b, cp = p - c;
    const float d1 = ab.dot(ap), d2 = ac.dot(ap);
    const float d3 = ab.dot(bp), d4 = ac.dot(bp);
    const float d5 = ab.dot(cp), d6 = ac.dot(cp);
    const float vc = d1 * d4 - d3 * d2;
    const float vb = d5 * d2 - d1 * d6;
    const float va = d3 * d6 - d5 * d4;

    // Face region unless one of the outer tests below claims the query; the
    // tests run from the last of Ericson's order to the first, so the first
    // that holds decides.
    const float sum = va + vb + vc;
    const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
    float v = vb * inv, w = vc * inv;
    // Edge bc: the query's parameter along b -> c.
    const float e_bc = (d4 - d3) + (d5 - d6);
    if (va <= 0.0f && d4 - d3 >= 0.0f && d5 - d6 >= 0.0f) {
        w = e_bc > 0.0f ? (d4 - d3) / e_bc : 0.0f;
        v = 1.0f - w;
    }
    if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f) {
        v = 0.0f;
        w = d2 - d6 > 0.0f ? d2 / (d2 - d6) : 0.0f;
    }
    if (d6 >= 0.0f && d5 <= d6) {
        v = 0.0f;
        w = 1.0f;
    }
    if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f) {
        v = d1 - d3 > 0.0f ? d1 / (d1 - d3) : 0.0f;
        w = 0.0f;
    }
    if (d3 >= 0.0f && d4 <= d3) {
        v = 1.0f;
        w = 0.0f;
    }
    if (d1 <= 0.0f && d2 <= 0.0f) {
        v = 0.0f;
        w = 0.0f;
    }
    v_out = v;
    w_out = w;
}

__host__ __device__ __forceinline__ TrianglePoint closest_on_triangle_regions(Vec3 const& p, Vec3 const& a,
                                                                              Vec3 const& b, Vec3 const& c) {
    float v, w;
    closest_on_triangle_weights(p, a, b, c, v, w);
    return {a + (b - a) * v + (c - a) * w, 1.0f - v - w, v, w};
}

// The squared distance of `p` to the region-based point, with its weights v
// and w. Everything by value: inside a lane loop no local of the loop body
// then has its address taken, which would make GCC keep it in memory lane by
// lane instead of in a vector register.
__host__ __device__ __forceinline__ float closest_on_triangle_lane(Vec3 p, Vec3 a, Vec3 b, Vec3 c, float& v,
                                                                   float& w) {
    closest_on_triangle_weights(p, a, b, c, v, w);
    return (a + (b - a) * v + (c - a) * w - p).length2();
}

__host__ __device__ __forceinline__ bool is_sliver(Vec3 a, Vec3 b, Vec3 c) {
    const Vec3 ab = b - a, ac = c - a;
    const Vec3 n = Vec3::cross(ab, ac);
    const float spread = ab.dot(ab) + ac.dot(ac);
    return !(n.dot(n) > SLIVER_RATIO * (spread * spread));
}

// The nearest point of the three edges of (a, b, c), with its barycentrics:
// the exact answer for a segment-like triangle, within rounding of it for a
// sliver.
__host__ __device__ __forceinline__ TrianglePoint closest_on_edges(Vec3 const& p, Vec3 const& a, Vec3 const& b,
                                                                   Vec3 const& c) {
    const Vec3 ab = b - a, ac = c - a;
    const float t_ab = closest_on_segment(p, a, b);
    const float t_ac = closest_on_segment(p, a, c);
    const float t_bc = closest_on_segment(p, b, c);
    const float d_ab = (a + ab * t_ab - p).length2();
    const float d_ac = (a + ac * t_ac - p).length2();
    const float d_bc = (b + (c - b) * t_bc - p).length2();
    float v = t_ab, w = 0.0f, best = d_ab;
    if (d_ac < best) {
        best = d_ac;
        v = 0.0f;
        w = t_ac;
    }
    if (d_bc < best) {
        v = 1.0f - t_bc;
        w = t_bc;
    }
    return {a + ab * v + ac * w, 1.0f - v - w, v, w};
}

// The region-based point of a sliver, in double: the corner differences of
// float inputs are exact there, and the regions keep 29 more bits. A triangle
// that is a segment or a point even in double (no normal left) is measured as
// its three edges, which are then all of it. Static, as refined_triangle_term
// (geometry.h) and for the same reason.
static __host__ __device__ __attribute__((noinline)) inline TrianglePoint closest_on_sliver(Vec3 const& p, Vec3 const& a,
                                                                                    Vec3 const& b, Vec3 const& c) {
    const double ab[3] = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
    const double ac[3] = {double(c.x) - a.x, double(c.y) - a.y, double(c.z) - a.z};
    const double ap[3] = {double(p.x) - a.x, double(p.y) - a.y, double(p.z) - a.z};
    const double bp[3] = {double(p.x) - b.x, double(p.y) - b.y, double(p.z) - b.z};
    const double cp[3] = {double(p.x) - c.x, double(p.y) - c.y, double(p.z) - c.z};
    auto dot = [](const double* u, const double* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
    const double n[3] = {ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2], ab[0] * ac[1] - ab[1] * ac[0]};
    const double spread = dot(ab, ab) + dot(ac, ac);
    if (!(dot(n, n) > 1e-24 * spread * spread)) return closest_on_edges(p, a, b, c);
    const double d1 = dot(ab, ap), d2 = dot(ac, ap), d3 = dot(ab, bp), d4 = dot(ac, bp), d5 = dot(ab, cp),
                 d6 = dot(ac, cp);
    const double vc = d1 * d4 - d3 * d2, vb = d5 * d2 - d1 * d6, va = d3 * d6 - d5 * d4;
    double v, w;
    if (d1 <= 0 && d2 <= 0) {
        v = 0, w = 0;
    } else if (d3 >= 0 && d4 <= d3) {
        v = 1, w = 0;
    } else if (vc <= 0 && d1 >= 0 && d3 <= 0) {
        v = d1 / (d1 - d3), w = 0;
    } else if (d6 >= 0 && d5 <= d6) {
        v = 0, w = 1;
    } else if (vb <= 0 && d2 >= 0 && d6 <= 0) {
        v = 0, w = d2 / (d2 - d6);
    } else if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) {
        w = (d4 - d3) / ((d4 - d3) + (d5 - d6)), v = 1 - w;
    } else {
        const double inv = 1 / (va + vb + vc);
        v = vb * inv, w = vc * inv;
    }
    const Vec3 point = {static_cast<float>(a.x + ab[0] * v + ac[0] * w), static_cast<float>(a.y + ab[1] * v + ac[1] * w),
                        static_cast<float>(a.z + ab[2] * v + ac[2] * w)};
    return {point, static_cast<float>(1 - v - w), static_cast<float>(v), static_cast<float>(w)};
}

// The closest point of triangle (a, b, c) to `p`, for every shape of triangle.
__host__ __device__ __forceinline__ TrianglePoint closest_on_triangle(Vec3 const& p, Vec3 const& a,
                                                                      Vec3 const& b, Vec3 const& c) {
    return is_sliver(a, b, c) ? closest_on_sliver(p, a, b, c) : closest_on_triangle_regions(p, a, b, c);
}

// A point's closest point is the point, whatever the query.
__host__ __device__ __forceinline__ float point_distance2(Vec3 const& q, Vec3 const& x) {
    return (x - q).length2();
}
