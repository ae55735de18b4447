// Derivatives: the elements' query gradients (triangle and smoothed dipole)
// and the far field's against double central differences of double values
// written here, and the three gradient walks of a backend (exact sums, the
// BVH8 walk that is the CUDA build's form, run on the CPU device, and the CPU
// build's skeleton policy) against each other.
#include "field_gradient.h"
#include "kernels/far_field.h"
#include "kernels/gradient.h"
#include "test_build_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace {

using namespace tree_test;
using D3 = std::array<double, 3>;

D3 sub(D3 a, D3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(D3 a, D3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
D3 cross(D3 a, D3 b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }
double norm(D3 a) { return std::sqrt(dot(a, a)); }

double solid_angle(D3 p0, D3 p1, D3 p2, D3 q) {
    const D3 a = sub(p0, q), b = sub(p1, q), c = sub(p2, q);
    const double la = norm(a), lb = norm(b), lc = norm(c);
    return std::atan2(dot(a, cross(b, c)), la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la) /
           (2 * M_PI);
}

double dipole(D3 p, D3 n, D3 q, double eps) {
    const D3 d = sub(p, q);
    const double r = norm(d), t = r / eps;
    double s = 1.0;
    if (t < 2) s = std::erf(t) - 2 / std::sqrt(M_PI) * t * std::exp(-t * t);
    return dot(n, d) * s / (4 * M_PI * r * r * r);
}

template <typename F>
D3 central(F const& f, D3 q, double h) {
    D3 g{};
    for (int k = 0; k < 3; ++k) {
        D3 plus = q, minus = q;
        plus[k] += h;
        minus[k] -= h;
        g[k] = (f(plus) - f(minus)) / (2 * h);
    }
    return g;
}

D3 widen(Vec3 v) { return {v.x, v.y, v.z}; }
Vec3 narrow(D3 v) { return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])}; }

double relative(D3 got, D3 want) { return norm(sub(got, want)) / norm(want); }

TEST(FieldGradient, TriangleMatchesCentralDifferencesOverATableOfShapes) {
    struct Case {
        const char* name;
        D3 p0, p1, p2;
    };
    const Case cases[] = {
        {"unit right", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
        {"sliver", {0, 0, 0}, {1, 0, 0}, {0.5, 1e-3, 0}},
        {"tilted", {0.2, -0.3, 0.5}, {1.1, 0.4, -0.2}, {-0.4, 0.9, 0.3}},
        {"large", {-50, -40, 3}, {60, -30, -2}, {0, 70, 1}},
        {"tiny", {1e-3, 0, 0}, {0, 1e-3, 0}, {0, 0, 1e-3}},
    };
    std::mt19937 rng(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (Case const& c : cases) {
        const double size = norm(sub(c.p1, c.p0));
        for (int i = 0; i < 200; ++i) {
            D3 q{normal(rng), normal(rng), normal(rng)};
            for (double& x : q) x *= 2 * size;
            // away from the edges' lines, where the gradient is infinite
            const Triangle t{narrow(c.p0), narrow(c.p1), narrow(c.p2)};
            const D3 tp0 = widen(t.p0), tp1 = widen(t.p1), tp2 = widen(t.p2);
            const double h = 1e-6 * size;
            const D3 want = central([&](D3 x) { return solid_angle(tp0, tp1, tp2, x); }, q, h);
            if (norm(want) < 1e-6 / size) continue;
            const D3 got = widen(triangle_query_gradient(t, narrow(q)));
            const D3 qf = widen(narrow(q));
            const D3 want_f = central([&](D3 x) { return solid_angle(tp0, tp1, tp2, x); }, qf, h);
            // The three edge terms can cancel to a small sum: float rounding is
            // relative to their size, |e_k| = |a x b| (|a| + |b|) / (|a||b| (|a||b| + a . b)) / 4 pi.
            double terms = 0;
            const D3 v[3] = {sub(tp0, qf), sub(tp1, qf), sub(tp2, qf)};
            for (int k = 0; k < 3; ++k) {
                const D3 a = v[k], b = v[(k + 1) % 3];
                terms += norm(cross(a, b)) * (norm(a) + norm(b)) / (norm(a) * norm(b) * (norm(a) * norm(b) + dot(a, b)));
            }
            terms /= 4 * M_PI;
            EXPECT_LT(norm(sub(got, want_f)), 2e-5 * terms) << c.name << " query " << i;
        }
    }
}

TEST(FieldGradient, TriangleGivesNothingOnItsEdgesAndVertices) {
    const Triangle t{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    for (Vec3 q : {Vec3{0, 0, 0}, Vec3{0.5f, 0, 0}, Vec3{0.5f, 0.5f, 0}, Vec3{1, 0, 0}}) {
        const Vec3 g = triangle_query_gradient(t, q);
        EXPECT_TRUE(std::isfinite(g.x) && std::isfinite(g.y) && std::isfinite(g.z));
    }
}

TEST(FieldGradient, SmoothedDipoleMatchesCentralDifferencesInEveryBranch) {
    // t = r / eps in the constant core (< 0.1), the smoothed band and the plain dipole (>= 2)
    const double eps = 0.05;
    std::mt19937 rng(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    const D3 p{0.3, -0.2, 0.1}, n{0.02, -0.05, 0.03};
    const PointNormal point{narrow(p), narrow(n)};
    for (double t : {0.05, 0.3, 0.9, 1.5, 1.9, 2.5, 10.0}) {
        for (int i = 0; i < 50; ++i) {
            D3 dir{normal(rng), normal(rng), normal(rng)};
            const double len = norm(dir);
            D3 q;
            for (int k = 0; k < 3; ++k) q[k] = p[k] + dir[k] / len * t * eps;
            const D3 qf = widen(narrow(q));
            const DipoleDerivatives d = dipole_derivatives(point.position, point.normal, narrow(q), 1.0f / eps);
            const D3 pp = widen(point.position), nn = widen(point.normal);
            if (t < 0.1) {
                // the core is the constant limit: the gradient is -n times it
                const double k = 4 / (3 * std::sqrt(M_PI)) / (4 * M_PI * eps * eps * eps);
                EXPECT_LT(relative(widen(d.query), {-nn[0] * k, -nn[1] * k, -nn[2] * k}), 1e-5);
                continue;
            }
            const double h = 1e-7;
            const D3 want = central([&](D3 x) { return dipole(pp, nn, x, eps); }, qf, h);
            EXPECT_LT(relative(widen(d.query), want), 1e-4) << "t " << t;
            // d w / d n: the value is linear in n
            D3 kernel{};
            for (int k = 0; k < 3; ++k) {
                D3 unit{};
                unit[k] = 1.0;
                kernel[k] = dipole(pp, unit, qf, eps);
            }
            EXPECT_LT(relative(widen(d.normal), kernel), 1e-5) << "t " << t;
        }
    }
    const DipoleDerivatives at = dipole_derivatives(point.position, point.normal, point.position, 1.0f / eps);
    EXPECT_EQ(widen(at.query), (D3{0, 0, 0}));
    EXPECT_EQ(widen(at.normal), (D3{0, 0, 0}));
}

TEST(FieldGradient, SmoothingTermsFollowErfAcrossTheirRange) {
    // S(t) and t S'(t) without erf or exp calls, against double erf and exp,
    // relative to S itself (no cancellation below t = 1, where S ~ t^3).
    for (int i = 1; i <= 2000; ++i) {
        const double t = 2.0 * i / 2000;
        const float tf = static_cast<float>(t);
        float s, ts;
        smoothing_terms(tf, s, ts);
        const double td = tf;
        const double want = std::erf(td) - 2 / std::sqrt(M_PI) * td * std::exp(-td * td);
        const double want_ts = 4 / std::sqrt(M_PI) * td * td * td * std::exp(-td * td);
        EXPECT_LT(std::abs(s - want), 1e-5 * want + 2e-7) << "t " << t;
        EXPECT_LT(std::abs(ts - want_ts), 1e-5 * want_ts + 2e-7) << "t " << t;
    }
}

TEST(FieldGradient, ChargeFactorsAreTheDipoleDerivativesOfTheAxisNormals) {
    // w_k = g C d_k and grad w_k = g (A e_k + B d_k d) against dipole_derivatives
    // with the normals g e_k, in every branch, and nothing at d = 0.
    const float eps = 0.05f, g = -0.7f;
    const Vec3 p{0.3f, -0.2f, 0.1f};
    std::mt19937 rng(12);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (double t : {0.05, 0.3, 0.9, 1.5, 1.9, 2.5, 10.0}) {
        for (int i = 0; i < 20; ++i) {
            D3 dir{normal(rng), normal(rng), normal(rng)};
            const double len = norm(dir);
            const Vec3 q = narrow({p.x - dir[0] / len * t * eps, p.y - dir[1] / len * t * eps,
                                   p.z - dir[2] / len * t * eps});
            const Vec3 d = p - q;
            const ChargeFactors f = charge_factors(d.length2(), 1.0f / eps);
            const float dk[3] = {d.x, d.y, d.z};
            for (int k = 0; k < 3; ++k) {
                Vec3 axis{0.0f, 0.0f, 0.0f};
                (k == 0 ? axis.x : k == 1 ? axis.y : axis.z) = g;
                const DipoleDerivatives want = dipole_derivatives(p, axis, q, 1.0f / eps);
                const D3 w_want = widen(want.normal);
                EXPECT_NEAR(g * f.c * dk[k], g * w_want[k], 1e-5 * std::abs(g) * norm(w_want)) << "t " << t;
                const D3 got{g * (f.a * (k == 0) + f.b * dk[k] * d.x), g * (f.a * (k == 1) + f.b * dk[k] * d.y),
                             g * (f.a * (k == 2) + f.b * dk[k] * d.z)};
                EXPECT_LT(relative(got, widen(want.query)), 2e-5) << "t " << t << " k " << k;
            }
        }
    }
    const ChargeFactors zero = charge_factors(0.0f, 1.0f / eps);
    EXPECT_EQ(zero.c, 0.0f);
    EXPECT_EQ(zero.a, 0.0f);
    EXPECT_EQ(zero.b, 0.0f);
}

TEST(FieldGradient, FarFieldGradientIsTheDerivativeOfTheFarField) {
    std::mt19937 rng(13);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int trial = 0; trial < 50; ++trial) {
        double form[FAR_FIELD_VALUES];
        for (double& v : form) v = uniform(rng);
        const auto value = [&](int k) { return form[k]; };
        D3 r{uniform(rng) * 3, uniform(rng) * 3, uniform(rng) * 3};
        if (norm(r) < 0.5) continue;
        double g[3];
        far_field_query_gradient<double>(r[0], r[1], r[2], value, g[0], g[1], g[2]);
        // r = centre - query: d/dq = -d/dr
        const D3 dr = central([&](D3 x) { return far_field_value<double>(x[0], x[1], x[2], value); }, r, 1e-6);
        EXPECT_LT(relative({g[0], g[1], g[2]}, {-dr[0], -dr[1], -dr[2]}), 1e-7);
    }
}

// The three forms of a backend's gradient: on point clouds and a mesh.
template <typename G>
std::vector<float> gradient_of(TorvexBackend<G> const& engine, std::vector<float> const& queries, float beta,
                               bool exact) {
    const DeviceArray<float> d(queries);
    const device_ptr<float> g = engine.gradient(d.get(), queries.size() / 3, beta, -1.0f, 0, exact);
    return DeviceArray<float>::read_from(g.get(), queries.size());
}

std::vector<float> box_queries(std::size_t n, unsigned seed, float half) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-half, half);
    std::vector<float> q(3 * n);
    for (float& x : q) x = u(rng);
    return q;
}

template <typename G>
void expect_walks_follow_the_exact_sums(std::unique_ptr<TorvexBackend<G>> engine, std::vector<float> const& q) {
    const std::vector<float> exact = gradient_of(*engine, q, -1.0f, true);
    double rms = 0;
    for (float v : exact) rms += double(v) * v;
    rms = std::sqrt(rms / (q.size() / 3));
    for (bool cpu_walk : {false, true}) {
#if !defined(TORVEX_CPU_DEVICE)
        if (cpu_walk) continue;
#endif
        TorvexBackendTestSwitches::cpu_walk(*engine) = cpu_walk;
        for (auto [beta, tolerance] : {std::pair{2.0f, 2e-2}, std::pair{8.0f, 1e-4}}) {
            const std::vector<float> tree = gradient_of(*engine, q, beta, false);
            std::vector<double> error;
            for (std::size_t i = 0; i < q.size() / 3; ++i) {
                double e = 0;
                for (int k = 0; k < 3; ++k) e += std::pow(double(tree[3 * i + k]) - exact[3 * i + k], 2);
                error.push_back(std::sqrt(e) / rms);
            }
            std::sort(error.begin(), error.end());
            EXPECT_LT(error[error.size() / 2], tolerance) << (cpu_walk ? "CPU walk" : "BVH8 walk") << " beta " << beta;
        }
    }
}

TEST(GradientWalks, FollowTheExactSumsOnACloudAndAMesh) {
    expect_walks_follow_the_exact_sums(cloud_engine(random_cloud(3000, 5)), box_queries(777, 3, 1.5f));
    expect_walks_follow_the_exact_sums(cloud_engine(sphere_cloud(2000, 6)), box_queries(333, 4, 1.5f));
    // An open hemisphere: around a closed surface the gradient is 0 but for
    // rounding, and errors against its RMS would measure nothing.
    const Mesh sphere = sphere_mesh(4);
    Mesh half{sphere.vertices, {}};
    for (std::size_t t = 0; t < sphere.triangle_count(); ++t) {
        float z = 0;
        for (int k = 0; k < 3; ++k) z += sphere.vertices[3 * sphere.indices[3 * t + k] + 2];
        if (z > 0)
            for (int k = 0; k < 3; ++k) half.indices.push_back(sphere.indices[3 * t + k]);
    }
    expect_walks_follow_the_exact_sums(mesh_engine(half), box_queries(501, 5, 1.5f));
}

TEST(GradientWalks, SmallAndEmptyEngines) {
    for (std::size_t n : {1u, 7u, 31u, 32u, 33u}) {
        auto engine = cloud_engine(random_cloud(n, static_cast<unsigned>(n)));
        const std::vector<float> q = box_queries(65, 9, 2.0f);
        const std::vector<float> exact = gradient_of(*engine, q, -1.0f, true);
        const std::vector<float> tree = gradient_of(*engine, q, 16.0f, false);
        for (std::size_t i = 0; i < q.size(); ++i)
            EXPECT_NEAR(tree[i], exact[i], 1e-4 * (std::fabs(exact[i]) + 1e-3)) << n << " points";
    }
    auto empty = cloud_engine(Cloud{});
    const std::vector<float> q = box_queries(5, 1, 1.0f);
    for (bool exact : {false, true})
        for (float v : gradient_of(*empty, q, -1.0f, exact)) EXPECT_EQ(v, 0.0f);
}

TEST(NormalSolver, BlocksAreTheExactSumsOfTheKernelsOuterProducts) {
    // The preconditioner's blocks sum_r weight_r k k^T, k = dw(x_r)/dn_i, at the
    // caller's index, against double sums; the rows are the points themselves
    // (no term at d = 0) and extra points, the smoothing radius large enough for
    // every branch of the kernel. A scaled cloud (stored units differ) too.
    for (float size : {1.0f, 300.0f}) {
        Cloud cloud = random_cloud(150, 21);
        for (float& v : cloud.points) v *= size;
        auto engine = cloud_engine(cloud);
        std::vector<float> rows = cloud.points;
        const std::vector<float> extra = box_queries(40, 22, 1.5f * size);
        rows.insert(rows.end(), extra.begin(), extra.end());
        const std::size_t R = rows.size() / 3, N = cloud.size();
        std::vector<float> weights(R);
        for (std::size_t r = 0; r < R; ++r) weights[r] = r < N ? 1.0f : 0.2f + 0.01f * float(r % 7);
        const float eps = 0.08f * size;
        const DeviceArray<float> d_rows(rows), d_weights(weights);
        DeviceArray<float> blocks(6 * N);
        compute_normal_blocks(SoAView<PointNormal>{engine->geometry, N}, static_cast<unsigned>(N),
                              engine->sorted_indices, reinterpret_cast<Vec3 const*>(d_rows.get()), d_weights.get(),
                              static_cast<unsigned>(R), eps, engine->scale, blocks.get(), nullptr);
        const std::vector<float> got = blocks.read();
        int branches[3] = {0, 0, 0};
        for (std::size_t i = 0; i < N; ++i) {
            const D3 p{cloud.points[3 * i], cloud.points[3 * i + 1], cloud.points[3 * i + 2]};
            double want[6] = {0, 0, 0, 0, 0, 0};
            for (std::size_t r = 0; r < R; ++r) {
                const D3 d = sub(p, {rows[3 * r], rows[3 * r + 1], rows[3 * r + 2]});
                const double len = norm(d);
                if (len == 0) continue;
                const double t = len / eps;
                double c;
                if (t < 0.1) {
                    c = 4 / (3 * std::sqrt(M_PI)) / (4 * M_PI * double(eps) * eps * eps);
                    ++branches[0];
                } else {
                    const double smooth = t < 2 ? std::erf(t) - 2 / std::sqrt(M_PI) * t * std::exp(-t * t) : 1.0;
                    c = smooth / (4 * M_PI * len * len * len);
                    ++branches[t < 2 ? 1 : 2];
                }
                const double w = weights[r] * c * c;
                want[0] += w * d[0] * d[0], want[1] += w * d[1] * d[1], want[2] += w * d[2] * d[2];
                want[3] += w * d[0] * d[1], want[4] += w * d[0] * d[2], want[5] += w * d[1] * d[2];
            }
            const double scale = want[0] + want[1] + want[2];
            for (int k = 0; k < 6; ++k) EXPECT_NEAR(got[6 * i + k], want[k], 1e-4 * scale) << "point " << i;
        }
        EXPECT_GT(branches[1], 100);
        EXPECT_GT(branches[2], 100);
    }
}

}  // namespace
