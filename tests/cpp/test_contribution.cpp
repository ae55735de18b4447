// Element contributions to the winding number at a query point.
#include "geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Solid angle / 4pi of a triangle (Van Oosterom and Strackee), in double.
double solid_angle_ref(Triangle const& t, Vec3 const& q) {
    const double a[3] = {double(t.p0.x) - q.x, double(t.p0.y) - q.y, double(t.p0.z) - q.z};
    const double b[3] = {double(t.p1.x) - q.x, double(t.p1.y) - q.y, double(t.p1.z) - q.z};
    const double c[3] = {double(t.p2.x) - q.x, double(t.p2.y) - q.y, double(t.p2.z) - q.z};
    auto dot = [](const double* u, const double* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
    const double bc[3] = {b[1] * c[2] - b[2] * c[1], b[2] * c[0] - b[0] * c[2], b[0] * c[1] - b[1] * c[0]};
    const double la = std::sqrt(dot(a, a)), lb = std::sqrt(dot(b, b)), lc = std::sqrt(dot(c, c));
    const double det = dot(a, bc);
    const double denom = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
    return std::atan2(det, denom) / (2 * kPi);
}

double s_regularization_ref(double t) { return std::erf(t) - 2.0 / std::sqrt(kPi) * t * std::exp(-t * t); }

// Regularised dipole of a point, in double.
double point_ref(PointNormal const& p, Vec3 const& q, double eps) {
    const double d[3] = {double(p.position.x) - q.x, double(p.position.y) - q.y, double(p.position.z) - q.z};
    const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const double r = std::sqrt(r2);
    const double t = eps > 0 ? r / eps : std::numeric_limits<double>::infinity();
    double w;
    if (t >= 2) w = 1 / (r2 * r);
    else if (t < 0.1) w = 4 / (3 * std::sqrt(kPi)) / (eps * eps * eps);
    else w = s_regularization_ref(t) / (r2 * r);
    return (p.normal.x * d[0] + p.normal.y * d[1] + p.normal.z * d[2]) / (4 * kPi) * w;
}

const Triangle kUnit{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};

TEST(TriangleContribution, WorkedValuesOfTheUnitTriangle) {
    struct Case {
        const char* name;
        Vec3 q;
        double expected, tol;
    } cases[] = {
        {"behind: positive", {0, 0, -1}, std::atan2(1.0, 3 + 2 * std::sqrt(2.0)) / (2 * kPi), 1e-6},
        {"in front: negative", {0, 0, 1}, -std::atan2(1.0, 3 + 2 * std::sqrt(2.0)) / (2 * kPi), 1e-6},
        // on the triangle itself: the principal value, not a one-sided limit
        {"on vertex 0", {0, 0, 0}, 0.0, 0.0},
        {"on vertex 1", {1, 0, 0}, 0.0, 0.0},
        {"on vertex 2", {0, 1, 0}, 0.0, 0.0},
        {"on an edge", {0.5f, 0, 0}, 0.0, 0.0},
        {"on the slanted edge", {0.5f, 0.5f, 0}, 0.0, 0.0},
        {"on the face", {0.25f, 0.25f, 0}, 0.0, 0.0},
        // just off it, the one-sided values (solid angle close to 2 pi)
        {"just behind the face", {0.25f, 0.25f, -1e-4f}, solid_angle_ref(kUnit, {0.25f, 0.25f, -1e-4f}), 1e-6},
        {"just in front of the face", {0.25f, 0.25f, 1e-4f}, solid_angle_ref(kUnit, {0.25f, 0.25f, 1e-4f}), 1e-6},
        {"in the plane, outside", {1, 1, 0}, 0.0, 1e-7},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(kUnit.contributionToQuery(c.q, 250.0f), c.expected, c.tol) << c.name;
    }
    EXPECT_NEAR(kUnit.contributionToQuery({0, 0, -1}, 250.0f), 0.027043, 1e-6);
}

// Heights float resolves but its det and denom do not: the float form hands
// them to the double one (NaN), which gives the exact one-sided value; a
// query on the triangle keeps the principal value.
TEST(TriangleContribution, QueriesJustOffTheFaceGetTheExactValue) {
    const Triangle tilted{{0.1f, 0.2f, 0.3f}, {1.3f, 0.25f, 0.7f}, {0.4f, 1.1f, 0.2f}};
    struct Case {
        const char* name;
        Triangle t;
        Vec3 q;
        bool handed_over;  // the float form cannot settle it
    } cases[] = {
        {"5e-7 in front of the face", kUnit, {0.25f, 0.25f, 5e-7f}, true},
        {"5e-7 behind the face", kUnit, {0.25f, 0.25f, -5e-7f}, true},
        {"1e-9 in front of the face", kUnit, {0.25f, 0.25f, 1e-9f}, true},
        {"1e-6 beside an edge, in front", kUnit, {0.5f, -1e-6f, 1e-7f}, true},
        {"in the plane, 1e-7 outside an edge", kUnit, {0.5f, -1e-7f, 0.0f}, true},
        {"1e-3 in front of the face", kUnit, {0.25f, 0.25f, 1e-3f}, false},
        {"far above", kUnit, {0.25f, 0.25f, 3.0f}, false},
        {"a tilted triangle, a float step off its centroid", tilted,
         {std::nextafter(0.6f, 1.0f), 0.51666665f, 0.4f}, true},
        // Over an edge the solid angle is near pi, where denom cancels to its
        // rounding: the float angle errs as that rounding over det.
        {"2e-6 over an edge", kUnit, {0.5f, 0.0f, 2e-6f}, true},
        {"1e-5 under an edge", kUnit, {0.5f, 0.0f, -1e-5f}, true},
        {"1e-4 over the slanted edge", kUnit, {0.5f, 0.5f, 1e-4f}, true},
        {"1e-5 over a vertex", kUnit, {1.0f, 0.0f, 1e-5f}, false},
        {"1e-5 beside an edge, 1e-5 over its plane", kUnit, {0.5f, -1e-5f, 1e-5f}, true},
        {"1e-3 over an edge", kUnit, {0.5f, 0.0f, 1e-3f}, true},
        {"0.1 over an edge", kUnit, {0.5f, 0.0f, 0.1f}, false},
    };
    for (const auto& c : cases) {
        const double ref = solid_angle_ref(c.t, c.q);
        EXPECT_EQ(std::isnan(c.t.contribution_or_nan(c.q, 250.0f)), c.handed_over) << c.name;
        EXPECT_NEAR(c.t.contributionToQuery(c.q, 250.0f), ref, 1e-6) << c.name;
    }
    // on the triangle, or off it by less than double rounding of its inputs:
    // still the principal value, through the double form
    for (Vec3 q : {Vec3{0.25f, 0.25f, 0.0f}, Vec3{0.5f, 0.0f, 0.0f}, Vec3{0.0f, 0.0f, 0.0f}, Vec3{0.5f, 0.5f, 0.0f},
                   Vec3{0.25f, 0.25f, -1e-30f}}) {
        EXPECT_TRUE(std::isnan(kUnit.contribution_or_nan(q, 250.0f)));
        EXPECT_EQ(kUnit.contributionToQuery(q, 250.0f), 0.0f);
    }
}

// Queries around the edges of a few triangles, at heights from 1e-7 to 1e-1 of
// their size over and beside them: the value is the exact one to 5e-6 however
// the float form's det and denom cancel there (without the double form's band
// near edges: errors up to 1e-2).
TEST(TriangleContribution, QueriesAroundEdgesGetTheExactValue) {
    const Triangle triangles[] = {kUnit,
                                  {{0.1f, 0.2f, 0.3f}, {1.3f, 0.25f, 0.7f}, {0.4f, 1.1f, 0.2f}},
                                  {{-3.0f, 0.0f, 1.0f}, {5.0f, 0.5f, 1.2f}, {0.7f, 0.3f, 1.1f}}};  // a sliver
    double worst = 0.0;
    for (Triangle const& t : triangles) {
        const Vec3 corners[3] = {t.p0, t.p1, t.p2};
        const Vec3 cn = Vec3::cross(t.p1 - t.p0, t.p2 - t.p0);
        const Vec3 n = cn / cn.length();
        for (int e = 0; e < 3; ++e) {
            const Vec3 a = corners[e], b = corners[(e + 1) % 3];
            const Vec3 co = Vec3::cross(b - a, n);
            const Vec3 out = co / co.length();  // in the plane, away from the triangle
            const float size = (b - a).length();
            for (float along : {0.1f, 0.37f, 0.5f, 0.83f})
                for (float h = 1e-7f; h < 0.2f; h *= 3.0f)
                    for (float beside : {-1.0f, 0.0f, 1.0f})
                        for (float over : {-1.0f, 1.0f}) {
                            const Vec3 q = a + (b - a) * along + (n * over + out * beside) * (h * size);
                            const double ref = solid_angle_ref(t, q);
                            if (std::fabs(std::fabs(ref) - 0.5) < 1e-3) continue;  // atan2's branch cut
                            const double err = std::fabs(t.contributionToQuery(q, 1.0f) - ref);
                            worst = std::max(worst, err);
                            EXPECT_LE(err, 5e-6) << "edge " << e << " along " << along << " height " << h
                                                 << " beside " << beside << " over " << over;
                        }
        }
    }
    ::testing::Test::RecordProperty("worst_error", std::to_string(worst));
}

TEST(TriangleContribution, RandomPairsAgainstDouble) {
    std::mt19937 rng(61);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (int rep = 0; rep < 2000; ++rep) {
        const Triangle t{{u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}};
        const Vec3 q{u(rng) * 2, u(rng) * 2, u(rng) * 2};
        const double ref = solid_angle_ref(t, q);
        // the branch cut of atan2 (query in the triangle's plane, outside it) can
        // flip +-1/2 for rounding's sake; stay clear of it
        if (std::fabs(std::fabs(ref) - 0.5) < 1e-3) continue;
        // float rounding of det and denom, relative to the distances involved
        EXPECT_NEAR(t.contributionToQuery(q, 1.0f), ref, 2e-5) << rep;
    }
}

TEST(TriangleContribution, ClosedTetrahedronGivesOneInsideAndZeroOutside) {
    const Vec3 v[4] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // outward-oriented faces
    const Triangle faces[4] = {{v[0], v[2], v[1]}, {v[0], v[1], v[3]}, {v[0], v[3], v[2]}, {v[1], v[2], v[3]}};
    struct Case {
        const char* name;
        Vec3 q;
        double expected, tol;
    } cases[] = {
        {"centroid", {0.25f, 0.25f, 0.25f}, 1.0, 1e-6},
        {"near a corner inside", {0.01f, 0.01f, 0.01f}, 1.0, 1e-5},
        {"far outside", {30, -20, 10}, 0.0, 1e-6},
        {"just outside a face", {0.3f, 0.3f, -0.001f}, 0.0, 1e-4},
    };
    for (const auto& c : cases) {
        double sum = 0, reversed = 0;
        for (const auto& f : faces) {
            sum += f.contributionToQuery(c.q, 1.0f);
            reversed += Triangle{f.p0, f.p2, f.p1}.contributionToQuery(c.q, 1.0f);
        }
        EXPECT_NEAR(sum, c.expected, c.tol) << c.name;
        EXPECT_NEAR(reversed, -c.expected, c.tol) << c.name;
    }
}

// The term depends on directions only: copies scaled by powers of two give the
// same bits, copies scaled by any factor the double value of their own float
// inputs, however small or large, with queries on the triangle and very close
// to it (1e-4 of its size and less).
TEST(TriangleContribution, ScaledCopiesKeepTheirValues) {
    std::mt19937 rng(67);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<std::pair<Triangle, Vec3>> pairs;
    for (int i = 0; i < 200; ++i)
        pairs.push_back({{{u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}},
                         {u(rng), u(rng), u(rng)}});
    const Triangle t{{0.1f, -0.2f, 0.3f}, {0.9f, 0.1f, 0.2f}, {0.2f, 0.7f, -0.1f}};
    const Vec3 centroid = t.centroid();
    const Vec3 n = t.get_scaled_normal() * (1.0f / t.get_scaled_normal().length());
    for (float h : {1e-4f, -1e-4f, 1e-5f, 3e-6f}) pairs.push_back({t, centroid + n * h});
    for (Vec3 on : {t.p0, t.p1, t.p2}) pairs.push_back({t, on});
    for (int k : {-30, -20, 20, 40}) {
        const float s = std::ldexp(1.0f, k);
        for (const auto& [tri, q] : pairs) {
            const Triangle ts{tri.p0 * s, tri.p1 * s, tri.p2 * s};
            EXPECT_EQ(float_as_bits(ts.contributionToQuery(q * s, 1.0f)),
                      float_as_bits(tri.contributionToQuery(q, 1.0f)))
                << "k " << k;
        }
    }
    // the lone small triangle of the report: 1e-4 across, the query 1e-5 above
    const Triangle small{{0, 0, 0}, {1e-4f, 0, 0}, {0, 1e-4f, 0}};
    const Vec3 above{3e-5f, 3e-5f, 1e-5f};
    EXPECT_NEAR(small.contributionToQuery(above, 1.0f), solid_angle_ref(small, above), 1e-6);
    EXPECT_LT(small.contributionToQuery(above, 1.0f), -0.3f);
    for (float s : {1e-6f, 1e-3f, 1e3f, 1e6f}) {
        for (const auto& [tri, q] : pairs) {
            const Triangle ts{tri.p0 * s, tri.p1 * s, tri.p2 * s};
            const Vec3 qs = q * s;
            const float value = ts.contributionToQuery(qs, 1.0f);
            if (value == 0.0f && tri.contributionToQuery(q, 1.0f) == 0.0f) continue;  // on it in both
            const double ref = solid_angle_ref(ts, qs);
            if (std::fabs(std::fabs(ref) - 0.5) < 1e-3) continue;  // the in-plane branch cut
            EXPECT_NEAR(value, ref, 2e-5) << "scale " << s;
        }
        for (Vec3 on : {t.p0, t.p1, t.p2})
            EXPECT_EQ(Triangle({t.p0 * s, t.p1 * s, t.p2 * s}).contributionToQuery(on * s, 1.0f), 0.0f);
    }
}

TEST(PointContribution, WorkedValuesWithDefaultEpsilon) {
    const PointNormal p{{0, 0, 0}, {0, 0, 1}};
    const float inv_eps = 1.0f / 0.004f;
    const Vec3 smoothed_t1{0, 0, -0.004f}, oblique{0.001f, 0.0015f, -0.001f}, two_eps{0, 0, -0.008f};
    struct Case {
        const char* name;
        Vec3 q;
        double expected, rel;
    } cases[] = {
        {"far behind: plain dipole", {0, 0, -1}, 1 / (4 * kPi), 1e-6},
        {"far in front", {0, 0, 1}, -1 / (4 * kPi), 1e-6},
        {"inside the core (t = 0.025)", {0, 0, -0.0001f}, 0.0001 * 0.07957747 * 0.75225276 * 250.0 * 250.0 * 250.0, 1e-6},
        {"smoothed (t = 1)", smoothed_t1, point_ref(p, smoothed_t1, 0.004), 1e-5},
        {"smoothed (t ~ 0.51), oblique", oblique, point_ref(p, oblique, 0.004), 1e-5},
        {"at two epsilon: plain dipole", two_eps, point_ref(p, two_eps, 0.004), 1e-6},
        {"at the point", {0, 0, 0}, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(p.contributionToQuery(c.q, inv_eps), c.expected, c.rel * std::fabs(c.expected)) << c.name;
    }
    EXPECT_NEAR(p.contributionToQuery({0, 0, -1}, inv_eps), 0.0796, 1e-4);
    EXPECT_NEAR(p.contributionToQuery({0, 0, -0.0001f}, inv_eps), 93.5, 0.05);
    // the branches do not join at t = 2: the smoothed side is S(2) ~ 0.954 of the dipole
    const float below = p.contributionToQuery({0, 0, -0.0079999f}, inv_eps);
    const float at = p.contributionToQuery({0, 0, -0.008f}, inv_eps);
    EXPECT_NEAR(below / at, s_regularization_ref(2.0), 1e-4);
}

TEST(PointContribution, RandomQueriesAgainstDouble) {
    std::mt19937 rng(71);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_real_distribution<float> r(0.0f, 1.0f);
    for (double eps : {0.004, 0.05, 0.3}) {
        for (int rep = 0; rep < 1000; ++rep) {
            const PointNormal p{{u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}};
            // distances from 0.01 eps to 4 eps, log-uniform, in a random direction
            const Vec3 dir{u(rng), u(rng), u(rng)};
            const double dist = eps * 0.01 * std::pow(400.0, r(rng));
            const Vec3 q = p.position + dir * static_cast<float>(dist / dir.length());
            const Vec3 d = p.position - q;
            const double t = d.length() / eps;
            if (std::fabs(t - 2.0) < 1e-4 || std::fabs(t - 0.1) < 1e-4) continue;  // branch edges
            const double ref = point_ref(p, q, eps);
            // error relative to |n| |d| w / 4pi, the size of the terms: the
            // cancellation inside S near t = 0.1 costs a few 1e-5 of it
            const PointNormal aligned{p.position, d * (p.normal.length() / d.length())};
            const double magnitude = std::fabs(point_ref(aligned, q, eps));
            EXPECT_NEAR(p.contributionToQuery(q, static_cast<float>(1.0 / eps)), ref, 5e-5 * magnitude)
                << "eps " << eps << " rep " << rep << " t " << t;
        }
    }
}

TEST(PointContribution, ZeroAndNaNEpsilonGiveThePlainDipole) {
    const PointNormal p{{0.5f, -0.25f, 1.0f}, {0.3f, -0.2f, 0.9f}};
    for (Vec3 q : {Vec3{0.5f, -0.25f, 0.9999f}, Vec3{0.5f, -0.24f, 1.0f}, Vec3{2, 3, -1}}) {
        const double ref = point_ref(p, q, 0.0);  // no smoothing at all
        const float inf_inv = std::numeric_limits<float>::infinity();   // epsilon = 0
        const float nan_inv = std::numeric_limits<float>::quiet_NaN();  // epsilon = NaN
        EXPECT_NEAR(p.contributionToQuery(q, inf_inv), ref, 1e-5 * std::fabs(ref));
        EXPECT_NEAR(p.contributionToQuery(q, nan_inv), ref, 1e-5 * std::fabs(ref));
    }
}

// Only the point itself is skipped: a query 5e-10 away (a micrometre cloud's
// scale of detail) gets the smoothed core's value; copies scaled by powers of
// two give the same bits, including the extremes the storage scale makes (a
// point of unit area in a scene 2^40 across, stored 2^-38 times smaller).
TEST(PointContribution, OnlyTheQueryOnThePointGetsNothing) {
    const PointNormal p{{0, 0, 0}, {0, 0, 1}};
    const float inv_eps = 250.0f;
    EXPECT_EQ(p.contributionToQuery({0, 0, 0}, inv_eps), 0.0f);
    EXPECT_EQ(p.contributionToQuery({0, 0, 0}, std::numeric_limits<float>::infinity()), 0.0f);
    const std::vector<Vec3> queries = {{0, 0, -5e-10f}, {0, 0, -2e-9f}, {0, 0, -0.0001f}, {0.001f, 0.002f, -0.003f},
                                       {0.002f, 0.0f, -0.005f}, {0, 0, 1}};
    for (Vec3 q : queries) {
        const double ref = point_ref(p, q, 0.004);
        EXPECT_NEAR(p.contributionToQuery(q, inv_eps), ref, 1e-5 * std::fabs(ref));
        EXPECT_NE(p.contributionToQuery(q, inv_eps), 0.0f);
    }
    for (int k : {-20, 20, 40}) {
        const float s = std::ldexp(1.0f, k);
        const PointNormal ps{p.position * s, p.normal * (s * s)};
        for (Vec3 q : queries) {
            EXPECT_EQ(float_as_bits(ps.contributionToQuery(q * s, inv_eps / s)),
                      float_as_bits(p.contributionToQuery(q, inv_eps)))
                << "k " << k;
        }
    }
    // stored 2^-38 times smaller, 1e-4 to 0.02 away (core, smoothed, plain)
    const float s = std::ldexp(1.0f, -38);
    const PointNormal tiny{{0, 0, 0}, {0, 0, s * s}};
    for (float distance : {1e-4f, 0.004f, 0.02f}) {
        const Vec3 q{0, 0, -distance};
        const double ref = point_ref(p, q, 0.004);
        EXPECT_NEAR(tiny.contributionToQuery(q * s, inv_eps / s), ref, 1e-5 * std::fabs(ref)) << distance;
    }
}

TEST(Regularization, MatchesTheClosedFormAgainstDouble) {
    for (double t : {0.0, 0.05, 0.1, 0.5, 1.0, 1.5, 1.999, 2.0, 3.0, 5.0}) {
        // erff and exp2f of the standard library: a few ulp of values below 1
        EXPECT_NEAR(S_regularization(static_cast<float>(t)), s_regularization_ref(t), 3e-7) << t;
    }
    EXPECT_NEAR(S_regularization(2.0f), 0.954, 1e-3);
}

}  // namespace
