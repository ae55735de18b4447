// The two geometry kinds, the structure-of-arrays view kernels read them
// through, and the box functors of the scene-bounds reduction.
#pragma once

#include "platform.h"

#include <type_traits>
#include "vec3.h"
#include "aabb.h"
#include "mat3x3.h"
#include "tensor3.h"
#include "fast_atan2.h"

#include <cstdint>

// Component k of element i is data[i + k * stride]; stride is the element count.
template <typename T>
struct SoAView {
    const float* data;
    std::uint64_t stride;
};

// v v^T in pair order xx, xy, xz, yy, yz, zz.
__host__ __device__ inline SymMat3x3 symmetric_outer(Vec3 const& v) {
    return {{v.x * v.x, v.x * v.y, v.x * v.z, v.y * v.y, v.y * v.z, v.z * v.z}};
}

// second[p][i] = N_i * (0.5 * M_p), the half taken first.
__host__ __device__ inline void second_order_terms(SymMat3x3 const& m, Vec3 const& n,
                                                   Tensor3_compressed& second) {
    for (int p = 0; p < 6; ++p) {
        const float half_m = 0.5f * m.data[p];
        second.data[3 * p + 0] = n.x * half_m;
        second.data[3 * p + 1] = n.y * half_m;
        second.data[3 * p + 2] = n.z * half_m;
    }
}

// erf(t) - (2 / sqrt(pi)) t exp(-t^2), the second term as t (-2/sqrt(pi)) 2^(-t^2 log2 e).
__host__ __device__ inline float S_regularization(float t) {
    return fmaf(t * -1.1283792f, exp2f(t * t * -1.442695f), erff(t));
}

// Triangle::refined_contribution, kept out of the lane loops. Static: every
// translation unit keeps its own copy, so that none compiled for a wider
// instruction set (cpu/cpu_targets.h) can stand in for another's.
static __host__ __device__ __attribute__((noinline)) inline float refined_triangle_term(
    Vec3 const& p0, Vec3 const& p1, Vec3 const& p2, Vec3 const& query, double rounding) {
    const double qx = query.x, qy = query.y, qz = query.z;
    const double ax = double(p0.x) - qx, ay = double(p0.y) - qy, az = double(p0.z) - qz;
    const double bx = double(p1.x) - qx, by = double(p1.y) - qy, bz = double(p1.z) - qz;
    const double cx = double(p2.x) - qx, cy = double(p2.y) - qy, cz = double(p2.z) - qz;
    const double la = sqrt(ax * ax + ay * ay + az * az);
    const double lb = sqrt(bx * bx + by * by + bz * bz);
    const double lc = sqrt(cx * cx + cy * cy + cz * cz);
    const double det = ax * (by * cz - bz * cy) + ay * (bz * cx - bx * cz) + az * (bx * cy - by * cx);
    const double scale = la * lb * lc;
    const double denom =
        scale + (ax * bx + ay * by + az * bz) * lc + (ax * cx + ay * cy + az * cz) * lb + (bx * cx + by * cy + bz * cz) * la;
    const double noise = scale * rounding;
    if (fabs(det) <= noise && denom <= noise) return 0.0f;
    // Scaled to float range together: neither is a difference any more.
    const double larger = fmax(fabs(det), fabs(denom));
    return atan2f(static_cast<float>(det / larger), static_cast<float>(denom / larger)) * 0.15915494f;
}

struct Triangle {
    Vec3 p0, p1, p2;

    __host__ __device__ Vec3 centroid() const { return ((p0 + p1) + p2) * 0.33333334f; }

    // Half the edge cross product: its length is the area.
    __host__ __device__ Vec3 get_scaled_normal() const {
        return Vec3::cross(p1 - p0, p2 - p0) * 0.5f;
    }
    __host__ __device__ float get_weight() const {
        return 0.5f * Vec3::cross(p1 - p0, p2 - p0).length();
    }

    // One square root, after the maximum.
    __host__ __device__ float max_distance_to(Vec3 const& c) const {
        return sqrtf(fmaxf(fmaxf((p0 - c).length2(), (p1 - c).length2()), (p2 - c).length2()));
    }

    __host__ __device__ AABB get_aabb() const {
        AABB box;
        box.min = {fminf(fminf(p0.x, p1.x), p2.x), fminf(fminf(p0.y, p1.y), p2.y),
                   fminf(fminf(p0.z, p1.z), p2.z)};
        box.max = {fmaxf(fmaxf(p0.x, p1.x), p2.x), fmaxf(fmaxf(p0.y, p1.y), p2.y),
                   fmaxf(fmaxf(p0.z, p1.z), p2.z)};
        const Vec3 c = centroid();
        const Vec3 diag = box.diagonal();
        box.com.set(c, box.min, 1.0f / diag);
        box.com.setMaxDistance(max_distance_to(c), diag.inv_length());
        return box;
    }

    // Element i of the view; beyond n an absent triangle with every coordinate
    // 1e38 (0x7E967699).
    __host__ __device__ static Triangle load(SoAView<Triangle> const& view, unsigned i, unsigned n) {
        if (i >= n) {
            const Vec3 far = {1e38f, 1e38f, 1e38f};
            return {far, far, far};
        }
        return load_unchecked(view, i);
    }
    // Element i < n, without the check, for lane loops over elements.
    __host__ __device__ __forceinline__ static Triangle load_unchecked(SoAView<Triangle> const& view,
                                                                       unsigned i) {
        const float* d = view.data + i;
        const std::uint64_t s = view.stride;
        return {{d[0], d[s], d[2 * s]}, {d[3 * s], d[4 * s], d[5 * s]}, {d[6 * s], d[7 * s], d[8 * s]}};
    }

    // Terms about `center`: zero = N, first = d N^T, second from the exact mean
    // second moment (three-midpoint rule). The flag selects nothing else.
    __host__ __device__ void get_tailor_terms(Vec3 const& center, Vec3& zero,
                                              Mat3x3& first, Tensor3_compressed& second) const {
        const Vec3 n = get_scaled_normal();
        const Vec3 d = centroid() - center;
        const Vec3 m01 = (p0 + p1) * 0.5f - center;
        const Vec3 m12 = (p1 + p2) * 0.5f - center;
        const Vec3 m02 = (p0 + p2) * 0.5f - center;
        const SymMat3x3 m =
            ((symmetric_outer(m01) + symmetric_outer(m12)) + symmetric_outer(m02)) * 0.33333334f;
        zero = n;
        first = d.outer_product(n);
        second_order_terms(m, n, second);
    }

    // Solid angle / 4pi (Van Oosterom and Strackee); positive behind the triangle.
    // A query on the triangle itself (a vertex, an edge or the face) gets the
    // principal value 0, not a one-sided limit; every other query gets the
    // exact value, however close. In float, det and denom carry rounding of
    // about 2^-18 la lb lc, which cannot tell a query on the triangle from one
    // 1e-6 of its size off it: there the float form gives NaN and leaves the
    // term to `refined_contribution`, which decides in double. Measuring
    // against la lb lc keeps the rule independent of units. inv_eps is unused.
    // Inlined, and on the CPU device with the branch-free atan2, so that lane
    // loops over elements stay vector code: such a loop sums the float form and,
    // where the sum comes out NaN (rare), takes its terms again one by one.
    __host__ __device__ __forceinline__ float contribution_or_nan(Vec3 const& query, float /*inv_eps*/) const {
        const Vec3 a = p0 - query;
        const Vec3 b = p1 - query;
        const Vec3 c = p2 - query;
        const float la = a.length();
        const float lb = b.length();
        const float lc = c.length();
        const float det = a.dot(Vec3::cross(b, c));
        const float denom = la * lb * lc + a.dot(b) * lc + a.dot(c) * lb + b.dot(c) * la;
        const float scale = la * lb * lc;
        // Above a quarter of la lb lc, denom keeps the float error of det / denom
        // below 2^-16 even where det is all rounding (in the plane, off the triangle).
        // Near an edge, close to the plane, both cancel (the angle nears pi / 2)
        // and the angle errs as their rounding over the larger of them: there the
        // double form takes over too.
        const float near = scale * NEAR_EDGE_BAND;
        if ((fabsf(det) <= scale * TRIANGLE_ROUNDING && denom <= 0.25f * scale) ||
            (fabsf(det) <= near && fabsf(denom) <= near))
            return nanf("");
        if constexpr (torvex::CPU_BUILD) return atan2_branch_free(det, denom) * 0.15915494f;
        else return atan2f(det, denom) * 0.15915494f;
    }

    // The term of a query that the float form could not settle. Differences of
    // float inputs are exact in double and the products round at 2^-53, so det
    // and denom resolve a query's height above the plane down to about 2^-40
    // la lb lc, the tolerance of the principal-value rule; the angle of the two
    // is then well-conditioned in float.
    __host__ __device__ __forceinline__ float refined_contribution(Vec3 const& query) const {
        return refined_triangle_term(p0, p1, p2, query, DOUBLE_TRIANGLE_ROUNDING);
    }

    __host__ __device__ __forceinline__ float contributionToQuery(Vec3 const& query, float inv_eps) const {
        const float value = contribution_or_nan(query, inv_eps);
        return value == value ? value : refined_contribution(query);
    }

    // The far field models every triangle exactly as its exact term does.
    __host__ __device__ static float far_field_clearance_squared(float /*inv_eps*/) { return 0.0f; }

    // 2^-18 = 64 units of 2^-24: the float rounding of det and denom, relative
    // to la lb lc, measured at most 3 and 16 such units over 4e6 random
    // triangles and queries on their edges, on their faces and around them.
    static constexpr float TRIANGLE_ROUNDING = 3.81469727e-06f;
    // 2^-8 of la lb lc: below it in both det and denom the double form takes
    // the term; beyond it the float term stays within 5e-6 on the tests' edge
    // sweep. A wider band buys little accuracy for much more double work.
    static constexpr float NEAR_EDGE_BAND = 0.00390625f;
    // 2^-40: the same in double, with 2^13 units of 2^-53 to spare.
    static constexpr double DOUBLE_TRIANGLE_ROUNDING = 9.094947017729282e-13;
};

struct PointNormal {
    Vec3 position;
    Vec3 normal;  // scaled: direction = orientation, length = represented area

    __host__ __device__ Vec3 centroid() const { return position; }
    __host__ __device__ Vec3 get_scaled_normal() const { return normal; }
    __host__ __device__ float get_weight() const { return 1.0f; }
    __host__ __device__ float max_distance_to(Vec3 const& c) const { return (position - c).length(); }
    __host__ __device__ AABB get_aabb() const { return position.get_aabb(); }

    // Element i of the view; beyond n an absent point at the origin, zero normal.
    __host__ __device__ static PointNormal load(SoAView<PointNormal> const& view, unsigned i,
                                                unsigned n) {
        if (i >= n) return {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
        return load_unchecked(view, i);
    }
    // Element i < n, without the check, for lane loops over elements.
    __host__ __device__ __forceinline__ static PointNormal load_unchecked(SoAView<PointNormal> const& view,
                                                                          unsigned i) {
        const float* d = view.data + i;
        const std::uint64_t s = view.stride;
        return {{d[0], d[s], d[2 * s]}, {d[3 * s], d[4 * s], d[5 * s]}};
    }

    // Terms about `center` with d = position - center and M = d d^T.
    __host__ __device__ void get_tailor_terms(Vec3 const& center, Vec3& zero,
                                              Mat3x3& first, Tensor3_compressed& second) const {
        const Vec3 d = position - center;
        zero = normal;
        first = d.outer_product(normal);
        second_order_terms(symmetric_outer(d), normal, second);
    }

    // Regularised dipole: a Gaussian-smoothed dipole below 2 epsilon, the plain
    // dipole n.d / (4 pi r^3) from there on (also when t is NaN). A query on
    // the point gets nothing from it. The factors are taken in an order that
    // keeps every intermediate near the result's own size (n . d / r, then
    // 1 / r^2; n . (d / epsilon), then 1 / epsilon^2), so neither a tiny point in
    // a huge scene nor a huge one in a tiny scene underflows or overflows where
    // the result itself is a normal float.
    // The lane-loop form of Triangle's: a point's term is always settled in
    // float (NaN only from NaN inputs).
    __host__ __device__ __forceinline__ float contribution_or_nan(Vec3 const& query, float inv_eps) const {
        return contributionToQuery(query, inv_eps);
    }

    __host__ __device__ float contributionToQuery(Vec3 const& query, float inv_eps) const {
        const Vec3 d = position - query;
        const float r2 = d.length2();
        if (r2 == 0.0f) return 0.0f;
        const float inv_r = rsqrtf(r2);
        const float t = (r2 * inv_r) * inv_eps;
        if (t < 0.1f) {
            // 0.75225276 = 4 / (3 sqrt(pi)), the limit of S(t) / t^3 at 0
            return normal.dot(d * inv_eps) * (inv_eps * inv_eps) * (0.07957747f * 0.75225276f);
        }
        const float dipole = normal.dot(d * inv_r) * (inv_r * inv_r) * 0.07957747f;
        return t < 2.0f ? dipole * S_regularization(t) : dipole;
    }

    // Below 2 epsilon a point is a smoothed dipole, which the expansions (of
    // plain dipoles) do not model: the far field keeps that far from every
    // point. epsilon = 0 or NaN make every point a plain dipole (no clearance);
    // an infinite epsilon smooths everywhere (infinite clearance).
    __host__ __device__ static float far_field_clearance_squared(float inv_eps) {
        const float clearance = 2.0f / inv_eps;
        return clearance > 0.0f ? clearance * clearance : 0.0f;
    }
};

// Element -> box (instantiated on Triangle and on Vec3 positions).
template <typename T>
struct GeometryToAABB {
    __host__ __device__ AABB operator()(T const& element) const { return element.get_aabb(); }
};

// Box join with unit weights: the joined centre is the midpoint of the two.
struct MergeAABB {
    __host__ __device__ AABB operator()(AABB const& a, AABB const& b) const {
        return AABB::merge(a, b, 1, 1);
    }
};

static_assert(sizeof(Triangle) == 36 && std::is_trivially_copyable<Triangle>::value, "Triangle is 9 floats");
static_assert(sizeof(PointNormal) == 24 && std::is_trivially_copyable<PointNormal>::value, "PointNormal is 6 floats");
static_assert(sizeof(SoAView<Triangle>) == 16, "SoAView is a pointer and a 64-bit stride");
