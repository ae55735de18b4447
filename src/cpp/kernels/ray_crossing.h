// Exact winding numbers of triangle meshes by ray crossings, the math both
// builds share: the crossing predicate, the principal-value band, and the
// fan that closes an open mesh.
//
// Why it is exact. A chain of triangles without boundary (every directed edge
// matched by one running the other way) has an integer winding number off
// its surface, and that integer is the signed count of the triangles any ray
// from the query crosses (+1 where the ray leaves through the triangle's
// front, n . d > 0). An open mesh S is closed by its fan F: for every
// unmatched directed edge a -> b, the triangle (c, b, a) with c one point per
// boundary loop, so that C = S + F has no boundary and
//   w_S(q) = crossings_C(q) - w_F(q).
// F has as many triangles as S has boundary edges (none for closed meshes,
// a few hundred on the shared open ones); w_F comes from their exact terms
// where they are near and from a bound where they are far.
//
// Predicates. The rays run along a coordinate axis, so a box test is three
// float comparisons and a crossing is a 2D point-in-triangle test in the two
// other coordinates plus one side-of-plane test. Both are evaluated in double
// from the float inputs, with the forward error bounds of Shewchuk's
// orientation filters (orient2d: 3 eps + 16 eps^2, orient3d: 7 eps + 56 eps^2
// of the permanent, eps = 2^-53; we use larger factors): a sign beyond its
// bound is the exact sign. Where a bound cannot decide, the ray grazes an edge
// or a vertex, or the query lies on or next to a crossed triangle's plane: the
// ray is unsure, and another ray or the bounded passes decide.
//
// The principal-value band. Where the query lies on a triangle, brute_force
// gives that triangle its principal value (0) instead of a one-sided limit,
// and it does so wherever det and denom of the triangle's term are within
// 2^-40 la lb lc (geometry.h). The exact integer and that sum can differ
// there, so a query that may lie in that band of any triangle is left to
// the passes that follow brute_force's rules: a query is "near" a triangle
// when it lies within the triangle's box grown by its margin (below) and
// |det| <= 2^-36 la lb lc (tested as 2^-36 (sqrt 3)^3 times the product of
// the max-norms). Within the band |det| <= 2^-40 la lb lc and denom <= 2^-40
// la lb lc, the solid angle is at least about pi, so the query lies within
// about twice its height h = |det| / |n| of the triangle, and there la lb lc
// <= (2 sqrt 3 E)^3 for the triangle's largest box extent E: h <= 2^-35 E^3 /
// |n|. The margin 2^-6 E + 2^-30 E^3 / |n| covers that with room; a triangle
// of zero area (|n| = 0) has the value 0 on both sides of the rule and needs
// none. Its linear part is wider than the band needs: within the same boxes
// brute_force's float terms err most (near edges, a small height off the
// plane), by up to 1e-3 where a query lies 1e-6 of a triangle's size off an
// edge; near_triangle bounds that error and the decision's margin takes it.
#pragma once

#include "../platform.h"

#include "../fast_atan2.h"
#include "../vec3.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

// The six rays: direction r runs along axis r / 2 (x, y, z), upwards when r
// is even. The projection of a ray along axis K uses the axes K + 1 and K + 2
// (cyclically), in which a triangle's orientation is the K component of its
// normal.
constexpr unsigned RAY_DIRECTIONS = 6;

// A crossing: -1, 0 or +1, or unsure.
constexpr int CROSSING_UNSURE = 2;

// Factors of the filters, above Shewchuk's bounds (3.3e-16 and 7.8e-16).
constexpr double ORIENT2D_FILTER = 1.7763568394002505e-15;  // 2^-49
constexpr double ORIENT3D_FILTER = 3.552713678800501e-15;   // 2^-48
// The principal-value band: 2^-36 (sqrt 3)^3, the product of max-norms
// standing in for la lb lc.
constexpr double PRINCIPAL_BAND = 7.5624e-11;  // > 2^-36 * 5.196152
// The margins of triangles' boxes for the band (see above).
constexpr double BAND_MARGIN_LINEAR = 1.5625e-02;  // 2^-6: also where brute_force's float terms err most
constexpr double BAND_MARGIN_CUBIC = 9.313225746154785e-10;  // 2^-30

template <int A>
__host__ __device__ __forceinline__ float axis_value(Vec3 const& p) {
    static_assert(A >= 0 && A < 3, "an axis");
    if constexpr (A == 0) return p.x;
    else if constexpr (A == 1) return p.y;
    else return p.z;
}

// The sign of an orientation `det` whose terms have absolute values adding
// up to `magnitude`: 0 where the filter cannot tell.
__host__ __device__ __forceinline__ int filtered_sign(double det, double magnitude, double factor) {
    const double bound = magnitude * factor;
    return det > bound ? 1 : det < -bound ? -1 : 0;
}

// The crossing of the ray from q along axis K (upwards when `up`) with the
// triangle (a, b, c): +1 or -1 (n . d) where the ray passes through the
// triangle's inside beyond q, 0 where it misses, CROSSING_UNSURE where the
// filters cannot tell (see above).
template <int K>
__host__ __device__ __forceinline__ int ray_crossing(Vec3 const& a, Vec3 const& b, Vec3 const& c, Vec3 const& q, bool up) {
    constexpr int U = (K + 1) % 3, V = (K + 2) % 3;
    const double qu = axis_value<U>(q), qv = axis_value<V>(q);
    const double au = axis_value<U>(a) - qu, av = axis_value<V>(a) - qv;
    const double bu = axis_value<U>(b) - qu, bv = axis_value<V>(b) - qv;
    const double cu = axis_value<U>(c) - qu, cv = axis_value<V>(c) - qv;
    // Two corners on one point of the projection: it has no inside, and a ray
    // through what it has meets the edges it shares (unsure there).
    if ((au == bu && av == bv) || (bu == cu && bv == cv) || (cu == au && cv == av)) return 0;
    const int s0 = filtered_sign(au * bv - av * bu, fabs(au * bv) + fabs(av * bu), ORIENT2D_FILTER);
    const int s1 = filtered_sign(bu * cv - bv * cu, fabs(bu * cv) + fabs(bv * cu), ORIENT2D_FILTER);
    const int s2 = filtered_sign(cu * av - cv * au, fabs(cu * av) + fabs(cv * au), ORIENT2D_FILTER);
    const bool some_positive = s0 > 0 || s1 > 0 || s2 > 0, some_negative = s0 < 0 || s1 < 0 || s2 < 0;
    if (some_positive && some_negative) return 0;  // strictly outside the projection
    if (s0 == 0 || s1 == 0 || s2 == 0) return CROSSING_UNSURE;
    // Strictly inside: the orientation (the normal's K component) is s0.
    const double qk = axis_value<K>(q);
    const double ak = axis_value<K>(a) - qk, bk = axis_value<K>(b) - qk, ck = axis_value<K>(c) - qk;
    // det [a - q, b - q, c - q] in the cyclic frame (K, U, V), which keeps its sign.
    const double det = ak * (bu * cv - bv * cu) + au * (bv * ck - bk * cv) + av * (bk * cu - bu * ck);
    const double permanent = fabs(ak) * (fabs(bu * cv) + fabs(bv * cu)) +
                             fabs(au) * (fabs(bv * ck) + fabs(bk * cv)) +
                             fabs(av) * (fabs(bk * cu) + fabs(bu * ck));
    const int side = filtered_sign(det, permanent, ORIENT3D_FILTER);
    if (side == 0) return CROSSING_UNSURE;
    // The ray meets the plane at t = det / (n . d): beyond q where the signs agree.
    const int facing = up ? s0 : -s0;
    return side == facing ? facing : 0;
}

// A query near a triangle: within its box grown by `margin`. There q may lie
// in the triangle's principal-value band (the result `banded`), and
// brute_force's float term of the triangle may err by more than its floor:
// det and denom in float err by at most some 2^-17 la lb lc (see
// fast_fan_term), the angle by that over |(det, denom)|; `brute_error` gets
// twice that bound over 2 pi, from det and denom in double (infinite where
// they are within their rounding). Elsewhere neither holds.
struct NearTriangle {
    bool near, banded;
    double brute_error;
};
__host__ __device__ __forceinline__ NearTriangle near_triangle(Vec3 const& a, Vec3 const& b, Vec3 const& c,
                                                               Vec3 const& q, float margin) {
    const auto lo = [](float u, float v, float w) { return u < v ? (u < w ? u : w) : (v < w ? v : w); };
    const auto hi = [](float u, float v, float w) { return u > v ? (u > w ? u : w) : (v > w ? v : w); };
    const float lo_x = lo(a.x, b.x, c.x) - margin, hi_x = hi(a.x, b.x, c.x) + margin;
    const float lo_y = lo(a.y, b.y, c.y) - margin, hi_y = hi(a.y, b.y, c.y) + margin;
    const float lo_z = lo(a.z, b.z, c.z) - margin, hi_z = hi(a.z, b.z, c.z) + margin;
    if (!(q.x >= lo_x && q.x <= hi_x && q.y >= lo_y && q.y <= hi_y && q.z >= lo_z && q.z <= hi_z))
        return {false, false, 0.0};
    const double ax = double(a.x) - q.x, ay = double(a.y) - q.y, az = double(a.z) - q.z;
    const double bx = double(b.x) - q.x, by = double(b.y) - q.y, bz = double(b.z) - q.z;
    const double cx = double(c.x) - q.x, cy = double(c.y) - q.y, cz = double(c.z) - q.z;
    const double det = ax * (by * cz - bz * cy) + ay * (bz * cx - bx * cz) + az * (bx * cy - by * cx);
    const double ma = fmax(fmax(fabs(ax), fabs(ay)), fabs(az));
    const double mb = fmax(fmax(fabs(bx), fabs(by)), fabs(bz));
    const double mc = fmax(fmax(fabs(cx), fabs(cy)), fabs(cz));
    const bool banded = fabs(det) <= PRINCIPAL_BAND * ma * mb * mc;
    const double la = sqrt(ax * ax + ay * ay + az * az);
    const double lb = sqrt(bx * bx + by * by + bz * bz);
    const double lc = sqrt(cx * cx + cy * cy + cz * cz);
    const double scale = la * lb * lc;
    const double denom = scale + (ax * bx + ay * by + az * bz) * lc + (ax * cx + ay * cy + az * cz) * lb +
                         (bx * cx + by * cy + bz * cz) * la;
    const double size = fmax(fabs(det), fabs(denom));
    const double rounding = 1.52587890625e-05 * scale;  // 2^-16: twice 2^-17 la lb lc
    const double error = size > rounding ? (rounding / size + 1e-6) * 0.15915494309189535 : INFINITY;
    return {true, banded, error};
}

// The margin of a triangle's box for the band, in double, before rounding up.
__host__ __device__ __forceinline__ double principal_band_margin(Vec3 const& a, Vec3 const& b, Vec3 const& c) {
    const double ex = double(fmaxf(fmaxf(a.x, b.x), c.x)) - fminf(fminf(a.x, b.x), c.x);
    const double ey = double(fmaxf(fmaxf(a.y, b.y), c.y)) - fminf(fminf(a.y, b.y), c.y);
    const double ez = double(fmaxf(fmaxf(a.z, b.z), c.z)) - fminf(fminf(a.z, b.z), c.z);
    const double e = fmax(fmax(ex, ey), ez);
    const double ux = double(b.x) - a.x, uy = double(b.y) - a.y, uz = double(b.z) - a.z;
    const double vx = double(c.x) - a.x, vy = double(c.y) - a.y, vz = double(c.z) - a.z;
    const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
    const double n = sqrt(nx * nx + ny * ny + nz * nz);
    if (!(n > 0.0)) return 0.0;
    return BAND_MARGIN_LINEAR * e + BAND_MARGIN_CUBIC * e * e * e / n;
}

// A fan's triangles in chunks of up to FAN_CHUNK sharing one apex (stored
// padded to FAN_CHUNK, `count` of them real): the
// chunk's box (for the rays), and a ball holding it with its area (for the
// bound |w| <= area / (4 pi (d - r)^2) of a surface all of whose points are
// at least d - r from the query).
constexpr unsigned FAN_CHUNK = 16;
struct FanChunk {
    float lo[3], hi[3];
    double center[3];
    double radius;
    double area;
    unsigned first, count;
};
struct FanView {
    FanChunk const* chunks = nullptr;
    Vec3 const* corners = nullptr;  // three per triangle
    unsigned chunk_count = 0;
    // The same corners as nine float arrays of `stride` (component k of
    // corner j of triangle t at soa[(3 j + k) stride + t]), for lane loops.
    float const* soa = nullptr;
    unsigned stride = 0;
    // The chunks' balls in float, five arrays of chunk_count (see fast_chunk_bound).
    float const* balls = nullptr;
};

// A chunk's bound at q: infinite where q lies within its ball.
__host__ __device__ __forceinline__ double chunk_bound(FanChunk const& chunk, Vec3 const& q) {
    const double dx = q.x - chunk.center[0], dy = q.y - chunk.center[1], dz = q.z - chunk.center[2];
    const double gap = sqrt(dx * dx + dy * dy + dz * dz) - chunk.radius;
    return gap > 0.0 ? chunk.area * 0.07957747154594767 / (gap * gap) * (1.0 + 1e-9) : INFINITY;
}

// The same bound in float for a lane loop over chunks, from a ball of centre
// (cx, cy, cz) (the chunk's centre rounded), radius r (grown by the rounding
// of the centre, rounded up) and a = area / 4 pi (rounded up). The computed
// distance is within 6 units of 2^-24 of the true one; 2^-20 below it and
// 2^-20 above the quotient cover that and the last roundings.
__host__ __device__ __forceinline__ float fast_chunk_bound(float cx, float cy, float cz, float r, float a,
                                                           Vec3 const& q) {
    const float dx = q.x - cx, dy = q.y - cy, dz = q.z - cz;
    const float gap = sqrtf(dx * dx + dy * dy + dz * dz) * (1.0f - 9.5367431640625e-07f) - r;
    const float room = gap > 0.0f ? gap * (1.0f - 9.5367431640625e-07f) : 0.0f;
    return a / (room * room) * (1.0f + 9.5367431640625e-07f);  // infinite within the ball
}

// One fan triangle's term w = atan2(det, denom) / (2 pi) (Van Oosterom and
// Strackee): det, denom and la lb lc in double. They err by at most some
// 2^-46 la lb lc each (a few dozen roundings of terms of at most la lb lc),
// so the angle by at most their sum over |(det, denom)|.
struct FanTermParts {
    double det, denom, rounding;
};
__host__ __device__ __forceinline__ FanTermParts fan_term_parts(Vec3 const& a, Vec3 const& b, Vec3 const& c,
                                                                Vec3 const& q) {
    const double ax = double(a.x) - q.x, ay = double(a.y) - q.y, az = double(a.z) - q.z;
    const double bx = double(b.x) - q.x, by = double(b.y) - q.y, bz = double(b.z) - q.z;
    const double cx = double(c.x) - q.x, cy = double(c.y) - q.y, cz = double(c.z) - q.z;
    const double la = sqrt(ax * ax + ay * ay + az * az);
    const double lb = sqrt(bx * bx + by * by + bz * bz);
    const double lc = sqrt(cx * cx + cy * cy + cz * cz);
    const double det = ax * (by * cz - bz * cy) + ay * (bz * cx - bx * cz) + az * (bx * cy - by * cx);
    const double scale = la * lb * lc;
    const double denom = scale + (ax * bx + ay * by + az * bz) * lc + (ax * cx + ay * cy + az * cz) * lb +
                         (bx * cx + by * cy + bz * cz) * la;
    return {det, denom, 2.842170943040401e-14 * scale};  // 2^-45 la lb lc: det's and denom's together
}

// The term in double and its error bound: the angle's error over 2 pi, plus
// the arc tangent's own rounding; infinite where det and denom are both
// within their rounding (q on the triangle or its edge).
__host__ __device__ __forceinline__ double fan_term(Vec3 const& a, Vec3 const& b, Vec3 const& c, Vec3 const& q,
                                           double& error) {
    const FanTermParts t = fan_term_parts(a, b, c, q);
    const double size = fmax(fabs(t.det), fabs(t.denom));
    if (!(size > t.rounding)) {
        error = INFINITY;
        return 0.0;
    }
    error = t.rounding / size * 0.15915494309189535 + 1e-15;
    return atan2(t.det, t.denom) * 0.15915494309189535;
}

// The same in float, for lane loops: the branch-free arc tangent
// (fast_atan2.h) of det and denom evaluated in float from q - corner. Each
// term of det is a product of three differences (five roundings), and the
// terms' magnitudes add up to at most |a|_1 |b|_1 |c|_1 <= 3 sqrt 3 la lb lc;
// denom's four terms are each at most la lb lc and carry some eight roundings
// each (the lengths' square roots included). So both err by well under
// 2^-17 la lb lc together, the angle by at most that over |(det, denom)|,
// plus 4e-7 radians of the arc tangent and 1e-7 of the final products.
constexpr float FAST_FAN_ROUNDING = 1.52587890625e-05f;  // 2^-16, twice the bound above
constexpr float FAST_FAN_ANGLE_ERROR = 5e-7f;
struct FastFanTerm {
    float value, error;
};
__host__ __device__ __forceinline__ FastFanTerm fast_fan_term(Vec3 const& a, Vec3 const& b, Vec3 const& c,
                                                              Vec3 const& q) {
    const Vec3 u = a - q, v = b - q, w = c - q;
    const float la = u.length(), lb = v.length(), lc = w.length();
    const float det = u.dot(Vec3::cross(v, w));
    const float scale = la * lb * lc;
    const float denom = scale + u.dot(v) * lc + u.dot(w) * lb + v.dot(w) * la;
    const float size = fabsf(det) > fabsf(denom) ? fabsf(det) : fabsf(denom);  // no libm call in lane loops
    const float rounding = FAST_FAN_ROUNDING * scale;
    // rounding / size, a little more, without a branch: infinite where det
    // and denom are within rounding (q on the triangle's plane beside or on
    // it), where the caller sums in double.
    const float room = size > rounding ? size - rounding : 0.0f;
    return {atan2_branch_free(det, denom) * 0.15915494f,
            (rounding / room + FAST_FAN_ANGLE_ERROR) * 0.15915494f * 1.001f};
}

// The fan of a boundary, built on the host from its unmatched directed edges
// (pairs of points a, b, with multiplicity; see triangle_boundary). Each
// boundary loop (a connected set of edges) gets its own apex, the mean of its
// edges' starts, so that a fan covers its hole and stays small and near it;
// edges are chunked in the order of walking along their loop.
struct HostFan {
    std::vector<FanChunk> chunks;
    std::vector<Vec3> corners;

    std::vector<float> balls() const {
        const std::size_t n = chunks.size();
        std::vector<float> out(5 * n);
        for (std::size_t c = 0; c < n; ++c) {
            FanChunk const& chunk = chunks[c];
            double moved = 0.0;
            for (int d = 0; d < 3; ++d) {
                out[d * n + c] = static_cast<float>(chunk.center[d]);
                const double step = double(out[d * n + c]) - chunk.center[d];
                moved += step * step;
            }
            const double r = (chunk.radius + std::sqrt(moved)) * (1.0 + 1e-6);
            const double a = chunk.area * 0.07957747154594767 * (1.0 + 1e-6);
            out[3 * n + c] = std::nextafter(static_cast<float>(r), INFINITY);
            out[4 * n + c] = std::nextafter(static_cast<float>(a), INFINITY);
        }
        return out;
    }

    std::vector<float> soa() const {
        const std::size_t n = corners.size() / 3;
        std::vector<float> out(9 * n);
        for (std::size_t t = 0; t < n; ++t)
            for (std::size_t j = 0; j < 3; ++j) {
                Vec3 const& p = corners[3 * t + j];
                out[(3 * j) * n + t] = p.x, out[(3 * j + 1) * n + t] = p.y, out[(3 * j + 2) * n + t] = p.z;
            }
        return out;
    }
};

inline HostFan build_fan(std::vector<Vec3> const& edges) {
    HostFan fan;
    const std::size_t n = edges.size() / 2;
    if (n == 0) return fan;
    // Points by their exact coordinates.
    std::map<std::array<float, 3>, unsigned> ids;
    std::vector<unsigned> start(n), end(n);
    const auto id_of = [&](Vec3 const& p) {
        const auto key = std::array<float, 3>{p.x + 0.0f, p.y + 0.0f, p.z + 0.0f};
        const auto it = ids.emplace(key, static_cast<unsigned>(ids.size())).first;
        return it->second;
    };
    for (std::size_t e = 0; e < n; ++e) start[e] = id_of(edges[2 * e]), end[e] = id_of(edges[2 * e + 1]);
    // Loops: the connected sets of points joined by edges.
    std::vector<unsigned> parent(ids.size());
    for (unsigned i = 0; i < parent.size(); ++i) parent[i] = i;
    const auto root = [&](unsigned i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    for (std::size_t e = 0; e < n; ++e) parent[root(start[e])] = root(end[e]);
    // Each loop's edges in walking order: from an unused edge, on along an
    // unused edge leaving where the last one ended.
    std::multimap<unsigned, unsigned> leaving;
    for (std::size_t e = 0; e < n; ++e) leaving.emplace(start[e], static_cast<unsigned>(e));
    std::vector<bool> used(n, false);
    std::map<unsigned, std::vector<unsigned>> loops;
    for (std::size_t first = 0; first < n; ++first) {
        if (used[first]) continue;
        std::vector<unsigned>& loop = loops[root(start[first])];
        unsigned e = static_cast<unsigned>(first);
        while (true) {
            used[e] = true;
            loop.push_back(e);
            auto range = leaving.equal_range(end[e]);
            auto next = range.first;
            while (next != range.second && used[next->second]) ++next;
            if (next == range.second) break;
            e = next->second;
            leaving.erase(next);
        }
    }
    for (auto const& entry : loops) {
        std::vector<unsigned> const& loop = entry.second;
        double sx = 0.0, sy = 0.0, sz = 0.0;
        for (unsigned e : loop) sx += edges[2 * e].x, sy += edges[2 * e].y, sz += edges[2 * e].z;
        const double inv = 1.0 / double(loop.size());
        const Vec3 apex{float(sx * inv), float(sy * inv), float(sz * inv)};
        for (std::size_t k = 0; k < loop.size(); k += FAN_CHUNK) {
            FanChunk chunk{};
            chunk.first = static_cast<unsigned>(fan.corners.size() / 3);
            chunk.count = static_cast<unsigned>(std::min<std::size_t>(FAN_CHUNK, loop.size() - k));
            float lo[3] = {apex.x, apex.y, apex.z}, hi[3] = {apex.x, apex.y, apex.z};
            double area = 0.0;
            for (unsigned i = 0; i < chunk.count; ++i) {
                const Vec3 a = edges[2 * loop[k + i]], b = edges[2 * loop[k + i] + 1];
                // The triangle (c, b, a) of the edge a -> b.
                for (Vec3 const& p : {apex, b, a}) {
                    fan.corners.push_back(p);
                    const float v[3] = {p.x, p.y, p.z};
                    for (int d = 0; d < 3; ++d) lo[d] = std::fmin(lo[d], v[d]), hi[d] = std::fmax(hi[d], v[d]);
                }
                const double ux = double(b.x) - apex.x, uy = double(b.y) - apex.y, uz = double(b.z) - apex.z;
                const double vx = double(a.x) - apex.x, vy = double(a.y) - apex.y, vz = double(a.z) - apex.z;
                const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
                area += 0.5 * std::sqrt(nx * nx + ny * ny + nz * nz);
            }
            double radius = 0.0;
            for (int d = 0; d < 3; ++d) {
                chunk.lo[d] = lo[d], chunk.hi[d] = hi[d];
                chunk.center[d] = 0.5 * (double(lo[d]) + double(hi[d]));
            }
            for (std::size_t i = 3 * chunk.first; i < 3 * (chunk.first + chunk.count); ++i) {
                Vec3 const& p = fan.corners[i];
                const double dx = p.x - chunk.center[0], dy = p.y - chunk.center[1], dz = p.z - chunk.center[2];
                radius = std::fmax(radius, std::sqrt(dx * dx + dy * dy + dz * dz));
            }
            // Padded to FAN_CHUNK with triangles of one point (the apex): their
            // terms are 0 and no ray crosses them.
            for (unsigned i = chunk.count; i < FAN_CHUNK; ++i)
                for (int k = 0; k < 3; ++k) fan.corners.push_back(apex);
            // Upwards by far more than the rounding of these sums.
            chunk.radius = radius * (1.0 + 1e-9);
            chunk.area = area * (1.0 + 1e-9);
            fan.chunks.push_back(chunk);
        }
    }
    return fan;
}
