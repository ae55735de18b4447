// The crossing pass of contains: its predicate against a long-double
// reference, the fan that closes open meshes, the fan's bound, and the pass's
// decisions against brute_force > 0.5 on closed, open, self-intersecting,
// doubly covered, non-manifold, degenerate and flat geometry at scales from
// 1e-9 to 1e9, with rays that graze edges and vertices on purpose.
#include "test_traversal_support.h"

#include "kernels/ray_crossing.h"

#if defined(TORVEX_CPU_DEVICE)
#include "cpu/cpu_contains.h"
#include "cpu/cpu_crossing.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace traversal_test;

int crossing(unsigned direction, Triangle const& t, Vec3 const& q) {
    const bool up = direction % 2 == 0;
    switch (direction / 2) {
        case 0: return ray_crossing<0>(t.p0, t.p1, t.p2, q, up);
        case 1: return ray_crossing<1>(t.p0, t.p1, t.p2, q, up);
        default: return ray_crossing<2>(t.p0, t.p1, t.p2, q, up);
    }
}

// The crossing in long double by solving for the ray's meeting point:
// barycentric coordinates and the ray parameter, each with a margin of
// `slack` (relative) inside which the case is ambiguous (returned as 9).
int reference_crossing(unsigned direction, Triangle const& t, Vec3 const& q, long double slack) {
    const int k = static_cast<int>(direction / 2);
    const long double s = direction % 2 == 0 ? 1.0L : -1.0L;
    const auto at = [](Vec3 const& p, int a) { return (long double)(a == 0 ? p.x : a == 1 ? p.y : p.z); };
    long double e1[3], e2[3], w[3], d[3] = {0, 0, 0};
    d[k] = s;
    for (int a = 0; a < 3; ++a) {
        e1[a] = at(t.p1, a) - at(t.p0, a);
        e2[a] = at(t.p2, a) - at(t.p0, a);
        w[a] = at(q, a) - at(t.p0, a);
    }
    const auto cross = [](long double const* x, long double const* y, long double* out) {
        out[0] = x[1] * y[2] - x[2] * y[1];
        out[1] = x[2] * y[0] - x[0] * y[2];
        out[2] = x[0] * y[1] - x[1] * y[0];
    };
    const auto dot = [](long double const* x, long double const* y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
    long double n[3], h[3], qv[3];
    cross(e1, e2, n);
    const long double nd = dot(n, d);
    const long double size = std::sqrt(dot(e1, e1) * dot(e2, e2));
    if (std::fabs(nd) <= slack * size) return 9;  // (nearly) edge-on to the ray
    // q + t d = p0 + u e1 + v e2 (Moller-Trumbore).
    cross(d, e2, h);
    const long double a = dot(e1, h);
    const long double u = dot(w, h) / a;
    cross(w, e1, qv);
    const long double v = dot(d, qv) / a;
    const long double tt = dot(e2, qv) / a;
    const long double length = std::sqrt(std::max(dot(e1, e1), dot(e2, e2)));
    const bool inside = u > slack && v > slack && u + v < 1 - slack;
    const bool outside = u < -slack || v < -slack || u + v > 1 + slack;
    if (!inside && !outside) return 9;
    if (outside) return 0;
    if (std::fabs(tt) <= slack * length) return 9;
    if (tt < 0) return 0;
    return nd > 0 ? 1 : -1;
}

Vec3 random_point(std::mt19937& rng, float scale) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    return {unit(rng) * scale, unit(rng) * scale, unit(rng) * scale};
}

TEST(RayCrossing, PredicateMatchesALongDoubleReference) {
    std::mt19937 rng(5);
    std::size_t compared = 0, crossed = 0;
    for (float scale : {1e-9f, 1.0f, 1e9f})
        for (int i = 0; i < 20000; ++i) {
            const Triangle t{random_point(rng, scale), random_point(rng, scale), random_point(rng, scale)};
            const Vec3 q = random_point(rng, scale);
            for (unsigned r = 0; r < RAY_DIRECTIONS; ++r) {
                const int expected = reference_crossing(r, t, q, 1e-9L);
                if (expected == 9) continue;
                ++compared;
                crossed += expected != 0 ? 1 : 0;
                ASSERT_EQ(crossing(r, t, q), expected) << "scale " << scale << ", case " << i << ", ray " << r;
            }
        }
    EXPECT_GT(crossed, compared / 50) << "the table crosses triangles, not only misses them";
}

// Rays through a vertex or along an edge's line, and queries on the plane:
// unsure (another ray decides) or, where the case is clear, decided exactly.
TEST(RayCrossing, GrazingRaysAreUnsureAndClearOnesAreNot) {
    const Triangle t{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};  // in z = 0, normal +z
    struct Case {
        const char* what;
        Vec3 q;
        unsigned direction;
        int expected;
    };
    const float tiny = 1e-30f;
    const Case cases[] = {
        {"through the inside, upwards from below", {0.25f, 0.25f, -1.0f}, 4, 1},
        {"through the inside, downwards from above", {0.25f, 0.25f, 1.0f}, 5, -1},
        {"away from the triangle", {0.25f, 0.25f, 1.0f}, 4, 0},
        {"beside it", {0.75f, 0.75f, -1.0f}, 4, 0},
        {"through a vertex", {0.0f, 0.0f, -1.0f}, 4, CROSSING_UNSURE},
        {"through the far vertex", {1.0f, 0.0f, -1.0f}, 4, CROSSING_UNSURE},
        {"through an edge's inside", {0.5f, 0.0f, -1.0f}, 4, CROSSING_UNSURE},
        {"through the hypotenuse", {0.5f, 0.5f, -1.0f}, 4, CROSSING_UNSURE},
        {"on the face", {0.25f, 0.25f, 0.0f}, 4, CROSSING_UNSURE},
        {"a hair above the face, ray upwards", {0.25f, 0.25f, tiny}, 4, 0},
        {"a hair below the face, ray upwards", {0.25f, 0.25f, -tiny}, 4, 1},
        // Along x or y two corners project to one point: no inside to cross.
        {"in the plane, ray along it", {2.0f, 0.25f, 0.0f}, 1, 0},
        {"in the plane, ray along it towards the triangle", {0.25f, -1.0f, 0.0f}, 2, 0},
        {"edge-on ray above the plane", {-1.0f, 0.25f, 0.5f}, 0, 0},
        {"just inside the hypotenuse", {0.5f, std::nextafter(0.5f, 0.0f), -1.0f}, 4, 1},
        {"just outside the hypotenuse", {0.5f, std::nextafter(0.5f, 1.0f), -1.0f}, 4, 0},
    };
    for (Case const& c : cases) EXPECT_EQ(crossing(c.direction, t, c.q), c.expected) << c.what;
    // Edge-on with three distinct projected corners on one line: a ray in the
    // plane is unsure, one beside it misses.
    const Triangle edge_on{{0, 0, 0}, {1, 1, 0}, {2, 3, 0}};
    EXPECT_EQ(crossing(0, edge_on, {-5.0f, 0.5f, 0.0f}), CROSSING_UNSURE);
    EXPECT_EQ(crossing(0, edge_on, {-5.0f, 0.5f, 0.25f}), 0);
}

// A mesh's triangles and the fan of its boundary as one soup: closed, and its
// crossing count equals w_S + w_F (both in double) at every query where both
// are clear.
// The fan's triangles without the chunks' padding.
std::vector<Triangle> fan_triangles(HostFan const& fan) {
    std::vector<Triangle> out;
    for (FanChunk const& chunk : fan.chunks)
        for (unsigned t = chunk.first; t < chunk.first + chunk.count; ++t)
            out.push_back({fan.corners[3 * t], fan.corners[3 * t + 1], fan.corners[3 * t + 2]});
    return out;
}

std::vector<Triangle> with_fan(std::vector<Triangle> triangles, HostFan const& fan) {
    return concatenate(std::move(triangles), fan_triangles(fan));
}

double winding_in_double(std::vector<Triangle> const& triangles, Vec3 const& q) {
    double w = 0.0;
    for (Triangle const& t : triangles) w += contribution_in_double(t, q, 0.0);
    return w;
}

// Open and irregular meshes for the fan tests and the pass's table.
struct GeometryCase {
    std::string what;
    tree_test::Mesh mesh;
    double decided = 0.9;  // the share of pass_queries the crossing pass decides at least
};

tree_test::Mesh flipped(tree_test::Mesh m) {
    for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) std::swap(m.indices[t + 1], m.indices[t + 2]);
    return m;
}

tree_test::Mesh scaled(tree_test::Mesh m, float s) {
    for (float& v : m.vertices) v *= s;
    return m;
}

// A square grid of n x n cells in the plane z = 0 (a flat, open model).
tree_test::Mesh flat_grid(int n) {
    tree_test::Mesh m;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j) m.vertices.insert(m.vertices.end(), {float(i) / n, float(j) / n, 0.0f});
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const unsigned a = unsigned(i * (n + 1) + j), b = a + unsigned(n + 1);
            m.indices.insert(m.indices.end(), {a, b, b + 1, a, b + 1, a + 1});
        }
    return m;
}

std::vector<GeometryCase> irregular_cases() {
    const tree_test::Mesh sphere = tree_test::sphere_mesh(4);
    tree_test::Mesh holed = sphere;  // three holes of one triangle each, far apart
    for (std::size_t t : {std::size_t(0), sphere.indices.size() / 6, sphere.indices.size() / 3 - 1})
        holed.indices[3 * t + 1] = holed.indices[3 * t + 2] = holed.indices[3 * t];
    tree_test::Mesh cap = sphere;
    cap.indices.resize(cap.indices.size() / 2 / 3 * 3);
    // Non-manifold: a sphere with a fin of two triangles along one of its edges.
    tree_test::Mesh fin = sphere;
    {
        const unsigned a = sphere.indices[0], b = sphere.indices[1];
        const unsigned base = static_cast<unsigned>(fin.vertices.size() / 3);
        fin.vertices.insert(fin.vertices.end(), {1.8f, 0.3f, 0.2f, 1.6f, -0.4f, 0.5f});
        fin.indices.insert(fin.indices.end(), {a, b, base, b, a, base + 1});
    }
    // Degenerate triangles among good ones: repeated corners and collinear ones.
    tree_test::Mesh degenerate = sphere;
    {
        const unsigned base = static_cast<unsigned>(degenerate.vertices.size() / 3);
        degenerate.vertices.insert(degenerate.vertices.end(), {0.1f, 0.1f, 0.1f, 0.2f, 0.2f, 0.2f, 0.3f, 0.3f, 0.3f});
        degenerate.indices.insert(degenerate.indices.end(), {base, base + 1, base + 2, base, base, base + 1,
                                                             sphere.indices[0], sphere.indices[0], sphere.indices[1]});
    }
    return {
        {"sphere", sphere},
        {"reversed sphere", flipped(sphere)},
        {"doubly covered sphere", joined({{sphere, {0, 0, 0}}, {sphere, {0, 0, 0}}})},
        {"two overlapping spheres", joined({{sphere, {0, 0, 0}}, {sphere, {0.7f, 0.3f, 0.1f}}})},
        {"sphere with three holes", holed},
        {"open cap of a sphere", cap},
        {"open cap, twice", joined({{cap, {0, 0, 0}}, {cap, {0, 0, 0}}})},
        {"warped open patch", warped_patch(24)},
        // The spread queries all lie in its plane (its box is flat), where no ray decides.
        {"flat grid", flat_grid(12), 0.5},
        {"sphere with a fin (non-manifold edge)", fin},
        {"sphere with degenerate triangles", degenerate},
        {"sphere of radius 1e-9", scaled(tree_test::sphere_mesh(4), 1e-9f)},
        {"cap at 1e9", scaled(cap, 1e9f)},
    };
}

#if defined(TORVEX_CPU_DEVICE)
std::vector<Vec3> boundary_of(TorvexBackend<Triangle> const& engine, bool& usable) {
    EXPECT_EQ(cudaEventSynchronize(engine.build_done), cudaSuccess);
    std::vector<Vec3> edges;
    usable = triangle_boundary(SoAView<Triangle>{engine.geometry, engine.count}, engine.count, edges, nullptr);
    return edges;
}

TEST(RayCrossing, FanClosesTheBoundaryAndCrossingsCountTheWindingNumber) {
    for (GeometryCase const& c : irregular_cases()) {
        SCOPED_TRACE(c.what);
        const std::vector<Triangle> triangles = triangles_of(c.mesh);
        const auto engine = mesh_engine(c.mesh);
        bool usable = false;
        // In the caller's units (the engine's are a power of two apart: exact).
        std::vector<Vec3> edges = boundary_of(*engine, usable);
        for (Vec3& p : edges) p = p * (1.0f / engine->scale);
        ASSERT_TRUE(usable);
        const HostFan fan = build_fan(edges);
        ASSERT_EQ(fan_triangles(fan).size(), edges.size() / 2);
        ASSERT_EQ(fan.corners.size(), 3 * FAN_CHUNK * fan.chunks.size()) << "chunks padded to FAN_CHUNK";
        const std::vector<Triangle> closed = with_fan(triangles, fan);
        const tree_test::DeviceArray<float> d_closed(flatten(closed));
        const auto closed_engine = tree_test::for_tested_walk(
            TorvexBackend<Triangle>::CreateFromTriangles(d_closed.get(), closed.size(), 0));
        bool closed_usable = false;
        EXPECT_TRUE(boundary_of(*closed_engine, closed_usable).empty()) << "the mesh and its fan have no boundary";
        // w_S = crossings of S + F - w_F, at spread queries, along every ray.
        const Box box = box_of(triangles);
        const std::vector<Vec3> queries = concatenate(
            spread_queries(box, 300, 3), near_surface_queries(triangles, 300, 0.01f * float(box.diagonal()), 4));
        std::vector<Triangle> fan_only(closed.begin() + triangles.size(), closed.end());
        std::size_t compared = 0;
        for (Vec3 const& q : queries) {
            const double w = winding_in_double(triangles, q) + winding_in_double(fan_only, q);
            for (unsigned r = 0; r < RAY_DIRECTIONS; ++r) {
                int count = 0;
                bool unsure = false;
                for (Triangle const& t : closed) {
                    const int x = crossing(r, t, q);
                    unsure = unsure || x == CROSSING_UNSURE;
                    count += x == CROSSING_UNSURE ? 0 : x;
                }
                if (unsure) continue;
                ++compared;
                ASSERT_NEAR(double(count), w, 1e-6) << "query (" << q.x << ", " << q.y << ", " << q.z << "), ray " << r;
            }
        }
        EXPECT_GT(compared, queries.size());
    }
}

// The fan's bound: a chunk's exact sum never exceeds it, and the fast
// float-angle sum stays within its stated error of the double sum.
TEST(RayCrossing, FanChunkBoundsAndTermErrorsHold) {
    tree_test::Mesh cap = tree_test::sphere_mesh(5);
    cap.indices.resize(cap.indices.size() / 2 / 3 * 3);
    const auto engine = mesh_engine(cap);
    bool usable = false;
    std::vector<Vec3> edges = boundary_of(*engine, usable);
    for (Vec3& p : edges) p = p * (1.0f / engine->scale);
    const HostFan fan = build_fan(edges);
    ASSERT_FALSE(fan.chunks.empty());
    std::mt19937 rng(9);
    const std::vector<Triangle> real = fan_triangles(fan);
    const std::vector<float> balls = fan.balls();
    std::size_t bounded = 0, fast_bounded = 0, settled_terms = 0;
    for (int i = 0; i < 3000; ++i) {
        // Spread queries, and queries at heights of 1e-1 .. 1e-6 of a fan
        // triangle's size over a point of it (where its terms are hardest).
        Vec3 q = random_point(rng, 4.0f);
        if (i % 2 == 1) {
            const Triangle f = real[rng() % real.size()];
            const Vec3 n = f.get_scaled_normal();
            const float size = std::sqrt(std::max(n.length2(), 1e-30f));
            q = f.centroid() + n * (std::pow(10.0f, -float(1 + i % 6)) * (i % 4 == 1 ? 1.0f : -1.0f) / std::sqrt(size));
        }
        for (FanChunk const& chunk : fan.chunks) {
            double exact = 0.0, fast = 0.0, error = 0.0, fast_error = 0.0, reference = 0.0;
            for (unsigned t = chunk.first; t < chunk.first + FAN_CHUNK; ++t) {  // padding included
                Vec3 const* c = fan.corners.data() + 3 * t;
                double e = 0.0;
                const double term = contribution_in_double(Triangle{c[0], c[1], c[2]}, q, 0.0);
                exact += fan_term(c[0], c[1], c[2], q, e);
                const FastFanTerm fast_result = fast_fan_term(c[0], c[1], c[2], q);
                const float fast_term = fast_result.value, f = fast_result.error;
                if (std::isfinite(f)) {
                    ++settled_terms;
                    ASSERT_LE(std::fabs(double(fast_term) - term), double(f)) << "query " << i << ", term " << t;
                }
                fast += fast_term;
                error += e, fast_error += f;
                reference += term;
            }
            if (std::isfinite(error)) {
                ASSERT_LE(std::fabs(exact - reference), error + 1e-12);
            }
            const double bound = chunk_bound(chunk, q);
            if (std::isfinite(bound)) {
                ++bounded;
                ASSERT_LE(std::fabs(reference), bound) << "query " << i;
            }
            // The float lane loop's bound from the chunk's float ball holds too.
            const std::size_t n = fan.chunks.size(), c = std::size_t(&chunk - fan.chunks.data());
            const float fast_bound = fast_chunk_bound(balls[c], balls[n + c], balls[2 * n + c], balls[3 * n + c],
                                                      balls[4 * n + c], q);
            if (std::isfinite(fast_bound)) {
                ++fast_bounded;
                ASSERT_LE(std::fabs(reference), double(fast_bound)) << "query " << i;
            }
        }
    }
    EXPECT_GT(bounded, 1000u);
    EXPECT_GT(fast_bounded, 1000u);
    EXPECT_GT(settled_terms, 1000u);
}

// The pass alone over `queries`: every decision it makes is brute_force's,
// and it decides at least `share` of the queries.
void expect_pass_decides(TorvexBackend<Triangle> const& engine, std::vector<Vec3> const& queries, double share,
                         std::string const& what) {
    const std::vector<float> exact = brute_test::brute_force(engine, queries);
    for (bool any : {false, true}) {
        const tree_test::DeviceArray<float> d_queries(flatten(queries));
        std::vector<unsigned> order(queries.size());
        for (unsigned i = 0; i < order.size(); ++i) order[i] = i;
        const tree_test::DeviceArray<unsigned> d_order(order);
        tree_test::DeviceArray<std::uint8_t> decision(std::vector<std::uint8_t>(queries.size(), 9));
        ASSERT_TRUE(engine.crossing_pass(reinterpret_cast<Vec3 const*>(d_queries.get()), d_order.get(),
                                                    unsigned(queries.size()), any, decision.get(), nullptr))
            << what;
        const std::vector<std::uint8_t> d =
            tree_test::DeviceArray<std::uint8_t>::read_from(decision.get(), queries.size());
        std::size_t decided = 0;
        for (std::size_t i = 0; i < queries.size(); ++i) {
            ASSERT_LE(d[i], CONTAINS_UNDECIDED) << what << ", query " << i;
            if (d[i] == CONTAINS_UNDECIDED) continue;
            ++decided;
            const float w = any ? std::fabs(exact[i]) : exact[i];
            ASSERT_GT(std::fabs(w - 0.5f), 1e-6f) << what << ": decided a query at the threshold";
            ASSERT_EQ(d[i], w > 0.5f ? CONTAINS_INSIDE : CONTAINS_OUTSIDE)
                << what << (any ? " (any)" : "") << ", query " << i << " (" << queries[i].x << ", " << queries[i].y
                << ", " << queries[i].z << "), brute force " << exact[i];
        }
        EXPECT_GE(double(decided), share * queries.size()) << what << (any ? " (any)" : "");
    }
}

// contains over `queries`, both orientations, against brute_force's values
// `exact` (queries within 1e-6 of the threshold excepted).
void expect_contains_agrees(TorvexBackend<Triangle> const& engine, std::vector<Vec3> const& queries,
                            std::vector<float> const& exact, std::string const& what) {
    const tree_test::DeviceArray<float> d_queries(flatten(queries));
    for (bool any : {false, true}) {
        const device_ptr<float> result = engine.contains(d_queries.get(), queries.size(), any, -1.0f, 0);
        const std::vector<float> inside = tree_test::DeviceArray<float>::read_from(result.get(), queries.size());
        for (std::size_t i = 0; i < queries.size(); ++i) {
            const float w = any ? std::fabs(exact[i]) : exact[i];
            if (std::fabs(w - 0.5f) < 1e-6f) continue;
            ASSERT_EQ(inside[i], w > 0.5f ? 1.0f : 0.0f)
                << what << (any ? " (any)" : "") << ", query (" << queries[i].x << ", " << queries[i].y << ", "
                << queries[i].z << "), brute force " << exact[i];
        }
    }
}

// Spread queries, queries near the surface, and queries 1, 4, 16 and 256
// units in the last place off faces along their dominant normal axis.
std::vector<Vec3> pass_queries(std::vector<Triangle> const& triangles, unsigned seed) {
    const Box box = box_of(triangles);
    std::vector<Vec3> q = concatenate(spread_queries(box, 2000, seed),
                                      near_surface_queries(triangles, 1000, 0.003f * float(box.diagonal()), seed + 1));
    std::mt19937 rng(seed + 2);
    for (int ulps : {1, 4, 16, 256})
        for (int i = 0; i < 100; ++i) {
            Triangle const& t = triangles[rng() % triangles.size()];
            const Vec3 n = t.get_scaled_normal();
            if (!(n.length2() > 0.0f)) continue;
            Vec3 p = t.centroid();
            float* axis = std::fabs(n.x) >= std::max(std::fabs(n.y), std::fabs(n.z)) ? &p.x
                          : std::fabs(n.y) >= std::fabs(n.z)                          ? &p.y
                                                                                      : &p.z;
            const float toward = (i % 2 == 0) ? INFINITY : -INFINITY;
            for (int k = 0; k < ulps; ++k) *axis = std::nextafter(*axis, toward);
            q.push_back(p);
        }
    return q;
}

TEST(ContainsCrossing, DecisionsAreBruteForcesOnIrregularGeometry) {
    for (GeometryCase const& c : irregular_cases()) {
        SCOPED_TRACE(c.what);
        const std::vector<Triangle> triangles = triangles_of(c.mesh);
        expect_pass_decides(*mesh_engine(c.mesh), pass_queries(triangles, 41), c.decided, c.what);
    }
}

TEST(ContainsCrossing, DecisionsAreBruteForcesOnTheSharedMeshes) {
    for (const char* name : {"stanford-bunny.obj", "teapot.obj", "spot.obj", "fandisk.obj", "cow.obj"}) {
        SCOPED_TRACE(name);
        tree_test::Mesh mesh;
        TREE_TEST_LOAD_MESH_OR_SKIP(name, mesh);
        expect_pass_decides(*mesh_engine(mesh), pass_queries(triangles_of(mesh), 43), 0.95, name);
    }
}

// Rays along the grid lines of a subdivided cube pass exactly through its
// vertices and along its edges; queries in the planes of its faces lie in
// every face's plane on that side. The pass leaves what it cannot tell and
// contains still agrees with brute_force on every query.
TEST(ContainsCrossing, GrazingQueriesOnAGridCube) {
    const tree_test::Mesh cube = tree_test::cube_mesh(4);
    std::vector<Vec3> queries;
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> span(-1.5f, 1.5f);
    const float grid[] = {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f};
    for (int i = 0; i < 600; ++i) {
        const float a = grid[rng() % 5], b = grid[rng() % 5], c = span(rng);
        switch (i % 3) {  // two coordinates on grid lines: rays along the third graze vertices and edges
            case 0: queries.push_back({c, a, b}); break;
            case 1: queries.push_back({a, c, b}); break;
            default: queries.push_back({a, b, c}); break;
        }
        // One coordinate on a grid line: in a face's plane or an edge's.
        queries.push_back({grid[rng() % 5], span(rng), span(rng)});
    }
    const auto engine = mesh_engine(cube);
    const std::vector<float> exact = brute_test::brute_force(*engine, queries);
    expect_pass_decides(*engine, queries, 0.2, "grid cube, grazing queries");
    expect_contains_agrees(*engine, queries, exact, "grid cube, grazing queries");
}

// A flat model in z = 0 and queries a tiny height (1e-30 .. 1e-3 of its size)
// above and below its vertices, edges and cells: where brute_force takes
// principal values (the heights below 2^-40 of the size) the pass leaves the
// query to the passes that follow brute_force's rules, and contains agrees
// with brute_force > 0.5 on every query.
TEST(ContainsCrossing, TinyHeightsOverAFlatModel) {
    const tree_test::Mesh flat = flat_grid(8);
    std::vector<Vec3> queries;
    std::mt19937 rng(29);
    for (float height : {1e-30f, 1e-20f, 1e-13f, 1e-9f, 1e-6f, 1e-3f})
        for (float side : {1.0f, -1.0f})
            for (int i = 0; i < 60; ++i) {
                const float gx = float(rng() % 9) / 8.0f, gy = float(rng() % 9) / 8.0f;
                const float fx = (float(rng() % 16) + 0.5f) / 16.0f, fy = (float(rng() % 16) + 0.5f) / 16.0f;
                switch (i % 3) {
                    case 0: queries.push_back({gx, gy, side * height}); break;  // over a vertex
                    case 1: queries.push_back({gx, fy, side * height}); break;  // over an edge line
                    default: queries.push_back({fx, fy, side * height}); break; // over a cell
                }
            }
    const auto engine = mesh_engine(flat);
    expect_pass_decides(*engine, queries, 0.0, "flat grid, tiny heights");
    const std::vector<float> exact = brute_test::brute_force(*engine, queries);
    expect_contains_agrees(*engine, queries, exact, "flat grid, tiny heights");
}

#endif

}  // namespace
