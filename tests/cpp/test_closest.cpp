// Closest points: the region-based point-triangle rule against a double
// reference over a table of triangle shapes (degenerate and slivers among
// them), and the GPU's one-thread-per-query walk (run on the CPU device in the
// CPU build) against a double brute force on meshes, clusters and clouds.
#include "closest_point.h"
#include "kernels/closest.h"
#include "kernels/morton.h"
#include "test_build_support.h"
#if defined(TORVEX_CPU_DEVICE)
#include "cpu/cpu_closest.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tree_test;

using D3 = std::array<double, 3>;

D3 sub(D3 a, D3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
D3 add_scaled(D3 a, D3 b, double t) { return {a[0] + b[0] * t, a[1] + b[1] * t, a[2] + b[2] * t}; }
double dot(D3 a, D3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
D3 cross(D3 a, D3 b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }

double segment_distance(D3 p, D3 a, D3 b) {
    const D3 ab = sub(b, a);
    const double len2 = dot(ab, ab);
    const double t = len2 > 0 ? std::clamp(dot(sub(p, a), ab) / len2, 0.0, 1.0) : 0.0;
    const D3 d = sub(p, add_scaled(a, ab, t));
    return std::sqrt(dot(d, d));
}

// The nearer of the interior projection (when it falls inside, by signed
// areas) and the three edges: no region logic shared with the engine.
double triangle_distance(D3 p, D3 a, D3 b, D3 c) {
    double best = std::min({segment_distance(p, a, b), segment_distance(p, b, c), segment_distance(p, c, a)});
    const D3 n = cross(sub(b, a), sub(c, a));
    const double n2 = dot(n, n);
    if (n2 > 0) {
        const double h = dot(sub(p, a), n) / n2;
        const D3 x = add_scaled(p, n, -h);
        const bool inside = dot(cross(sub(b, a), sub(x, a)), n) >= 0 && dot(cross(sub(c, b), sub(x, b)), n) >= 0 &&
                            dot(cross(sub(a, c), sub(x, c)), n) >= 0;
        if (inside) best = std::min(best, std::fabs(h) * std::sqrt(n2));
    }
    return best;
}

D3 widen(Vec3 v) { return {v.x, v.y, v.z}; }

struct Shape {
    const char* name;
    // Corners from three random points a, b, c.
    void (*make)(Vec3& a, Vec3& b, Vec3& c, std::mt19937& rng);
};

const Shape SHAPES[] = {
    {"random", [](Vec3&, Vec3&, Vec3&, std::mt19937&) {}},
    {"collinear", [](Vec3& a, Vec3& b, Vec3& c, std::mt19937&) { c = a + (b - a) * 0.37f; }},
    {"collinear, far corner outside", [](Vec3& a, Vec3& b, Vec3& c, std::mt19937&) { c = a + (b - a) * 1.8f; }},
    {"two corners coincide", [](Vec3& a, Vec3& b, Vec3&, std::mt19937&) { b = a; }},
    {"all corners coincide", [](Vec3& a, Vec3& b, Vec3& c, std::mt19937&) { b = c = a; }},
    {"sliver", [](Vec3& a, Vec3& b, Vec3& c, std::mt19937& rng) {
         std::normal_distribution<float> noise(0.0f, 1e-5f);
         c = a + (b - a) * 0.5f + Vec3{noise(rng), noise(rng), noise(rng)};
     }},
    {"obtuse, the far corner 1e-4 off the long edge", [](Vec3& a, Vec3& b, Vec3& c, std::mt19937& rng) {
         std::normal_distribution<float> noise(0.0f, 1e-4f);
         c = (a + b) * 0.5f + Vec3{noise(rng), noise(rng), noise(rng)} * (b - a).length();
     }},
    {"thin, the far corner 3e-2 off the long edge", [](Vec3& a, Vec3& b, Vec3& c, std::mt19937& rng) {
         std::normal_distribution<float> noise(0.0f, 3e-2f);
         c = a + (b - a) * 0.3f + Vec3{noise(rng), noise(rng), noise(rng)} * (b - a).length();
     }},
    {"needle", [](Vec3& a, Vec3& b, Vec3& c, std::mt19937& rng) {
         std::normal_distribution<float> noise(0.0f, 1e-4f);
         b = a + Vec3{noise(rng), noise(rng), noise(rng)};
         (void)c;
     }},
};

TEST(ClosestOnTriangle, MatchesTheDoubleReferenceOverATableOfShapes) {
    for (Shape const& shape : SHAPES) {
        std::mt19937 rng(42);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        double worst = 0.0;
        for (int t = 0; t < 2000; ++t) {
            Vec3 a{unit(rng), unit(rng), unit(rng)}, b{unit(rng), unit(rng), unit(rng)}, c{unit(rng), unit(rng), unit(rng)};
            shape.make(a, b, c, rng);
            const Vec3 centroid = (a + b + c) * (1.0f / 3.0f);
            for (int k = 0; k < 30; ++k) {
                // next to the triangle, where its face is nearest, then around and far
                const float reach = k < 10 ? 0.1f : k < 20 ? 1.5f : 20.0f;
                const Vec3 around = k < 10 ? centroid : Vec3{0.0f, 0.0f, 0.0f};
                const Vec3 q = around + Vec3{reach * unit(rng), reach * unit(rng), reach * unit(rng)};
                const TrianglePoint x = closest_on_triangle(q, a, b, c);
                const double got = std::sqrt(double((x.point - q).length2()));
                const double want = triangle_distance(widen(q), widen(a), widen(b), widen(c));
                // Float rounding of coordinates of size up to |q| + 1.
                const double tolerance = 1e-6 * (1.0 + reach);
                ASSERT_NEAR(got, want, tolerance) << shape.name << " triangle " << t << " query " << k;
                // The point is on the triangle: its barycentrics rebuild it and lie in [0, 1].
                const Vec3 rebuilt = a * x.u + b * x.v + c * x.w;
                ASSERT_LE(std::sqrt(double((rebuilt - x.point).length2())), 1e-6) << shape.name;
                ASSERT_GE(std::min({x.u, x.v, x.w}), -1e-6f) << shape.name;
                ASSERT_NEAR(double(x.u) + x.v + x.w, 1.0, 1e-6) << shape.name;
                worst = std::max(worst, std::fabs(got - want) / tolerance);
            }
        }
        RecordProperty(std::string("worst_fraction_of_tolerance_") + shape.name, std::to_string(worst));
    }
}

TEST(ClosestOnTriangle, EachRegionGivesItsOwnPoint) {
    const Vec3 a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0};
    struct Case {
        Vec3 q;
        float u, v, w;
    };
    const Case cases[] = {
        {{-1, -1, 0.5f}, 1, 0, 0},    // vertex a
        {{2, -0.5f, 1}, 0, 1, 0},     // vertex b
        {{-0.5f, 2, -1}, 0, 0, 1},    // vertex c
        {{0.25f, -1, 0}, 0.75f, 0.25f, 0},  // edge ab
        {{-1, 0.75f, 2}, 0.25f, 0, 0.75f},  // edge ac
        {{1, 1, 0}, 0, 0.5f, 0.5f},   // edge bc
        {{0.25f, 0.25f, 3}, 0.5f, 0.25f, 0.25f},  // face
    };
    for (Case const& k : cases) {
        const TrianglePoint x = closest_on_triangle(k.q, a, b, c);
        EXPECT_NEAR(x.u, k.u, 1e-7f);
        EXPECT_NEAR(x.v, k.v, 1e-7f);
        EXPECT_NEAR(x.w, k.w, 1e-7f);
    }
}

// ---- the walk ----------------------------------------------------------------

struct Hits {
    std::vector<float> distance, point, barycentric;
    std::vector<unsigned> element;
};

enum class Walk { Thread, CpuBaseline, CpuAvx2, CpuAvx512 };
// Queries taken last to first (neighbours in the input are not neighbours in
// space), or in the engine's Morton order, as the engine's own call takes them.
enum class Order { Reversed, Sorted };

// One walk on the engine's tree: the GPU's thread walk (whatever the build) or
// the CPU build's lane walk for one instruction set.
template <typename G>
Hits run_walk(TorvexBackend<G> const& engine, std::vector<float> const& queries, float max_distance,
              Walk walk = Walk::Thread, Order taken = Order::Reversed) {
    const std::size_t n = queries.size() / 3;
    const DeviceArray<float> d_queries(queries);
    DeviceArray<float> distance(n), point(3 * n), barycentric(3 * n);
    DeviceArray<unsigned> element(n);
    cudaDeviceSynchronize();
    ClosestPointParams<G> p{};
    // Taken last to first: results must land at each query's own index whatever the order.
    std::vector<unsigned> reversed(n);
    for (std::size_t i = 0; i < n; ++i) reversed[i] = static_cast<unsigned>(n - 1 - i);
    const DeviceArray<unsigned> order(reversed);
    if (taken == Order::Sorted)
        order_queries(reinterpret_cast<Vec3 const*>(d_queries.get()), n, engine.frame, order.get(), 0);
    p.queries = reinterpret_cast<Vec3 const*>(d_queries.get());
    p.sorted_query_indices = order.get();
    p.num_queries = static_cast<unsigned>(n);
    p.nodes = engine.internal_node_count() == 0 ? nullptr : engine.bvh8_nodes;
    p.leaf_pointers = engine.leaf_pointers;
    p.geometry = SoAView<G>{engine.geometry, engine.count};
    p.num_elements = static_cast<unsigned>(engine.count);
    p.element_order = engine.sorted_indices;
    p.scale = engine.scale;
    p.max_distance = max_distance;
    p.distance = distance.get();
    p.point = point.get();
    p.element = element.get();
    p.barycentric = barycentric.get();
    if (walk == Walk::Thread) {
        compute_closest_points_thread_walk<G>(p, 0);
    } else {
#if defined(TORVEX_CPU_DEVICE)
        p.cpu_tree = CpuTreeView{engine.cpu_nodes, engine.cpu_leaves, engine.cpu_root};
        const CpuInstructionSet set = walk == Walk::CpuAvx512 ? CpuInstructionSet::Avx512
                                      : walk == Walk::CpuAvx2 ? CpuInstructionSet::Avx2
                                                              : CpuInstructionSet::Baseline;
        compute_closest_points_cpu_walk<G>(p, set, 0);
#endif
    }
    return {distance.read(), point.read(), barycentric.read(), element.read()};
}

template <typename G>
Hits thread_walk(TorvexBackend<G> const& engine, std::vector<float> const& queries, float max_distance) {
    return run_walk(engine, queries, max_distance, Walk::Thread);
}

std::vector<float> queries_around(std::vector<float> const& corners, std::size_t count, unsigned seed) {
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (std::size_t i = 0; i < corners.size(); ++i) {
        lo[i % 3] = std::min(lo[i % 3], corners[i]);
        hi[i % 3] = std::max(hi[i % 3], corners[i]);
    }
    std::mt19937 rng(seed);
    std::vector<float> q(3 * count);
    for (std::size_t i = 0; i < q.size(); ++i) {
        const float pad = 0.3f * (hi[i % 3] - lo[i % 3]) + 1e-3f;
        q[i] = std::uniform_real_distribution<float>(lo[i % 3] - pad, hi[i % 3] + pad)(rng);
    }
    // Half of them on the corners themselves, jittered: queries close to the surface.
    std::uniform_int_distribution<std::size_t> corner(0, corners.size() / 3 - 1);
    std::normal_distribution<float> jitter(0.0f, 1e-3f);
    for (std::size_t i = 0; i < count / 2; ++i) {
        const std::size_t c = corner(rng);
        for (int k = 0; k < 3; ++k) q[3 * i + k] = corners[3 * c + k] + jitter(rng);
    }
    return q;
}

void expect_mesh_walk_matches(Mesh const& mesh, const char* what) {
    const auto engine = mesh_engine(mesh);
    const std::vector<float> soup_floats = soup(mesh);
    const std::size_t t_count = mesh.triangle_count();
    const std::vector<float> queries = queries_around(mesh.vertices, 301, 9);
    const Hits hits = thread_walk(*engine, queries, std::numeric_limits<float>::infinity());
    double diagonal2 = 0;
    {
        float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
        for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
            lo[i % 3] = std::min(lo[i % 3], mesh.vertices[i]);
            hi[i % 3] = std::max(hi[i % 3], mesh.vertices[i]);
        }
        for (int k = 0; k < 3; ++k) diagonal2 += double(hi[k] - lo[k]) * (hi[k] - lo[k]);
    }
    const double tolerance = 1e-6 * std::sqrt(diagonal2);
    auto corner = [&](std::size_t t, int k) {
        return D3{soup_floats[9 * t + 3 * k], soup_floats[9 * t + 3 * k + 1], soup_floats[9 * t + 3 * k + 2]};
    };
    for (std::size_t i = 0; i < queries.size() / 3; ++i) {
        const D3 q{queries[3 * i], queries[3 * i + 1], queries[3 * i + 2]};
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t t = 0; t < t_count; ++t)
            best = std::min(best, triangle_distance(q, corner(t, 0), corner(t, 1), corner(t, 2)));
        ASSERT_NEAR(hits.distance[i], best, tolerance) << what << " query " << i;
        ASSERT_LT(hits.element[i], t_count) << what;
        const std::size_t e = hits.element[i];
        ASSERT_NEAR(triangle_distance(q, corner(e, 0), corner(e, 1), corner(e, 2)), best, tolerance) << what;
    }
}

TEST(ClosestThreadWalk, MatchesTheDoubleBruteForceOnMeshes) {
    for (int levels : {0, 1, 3}) expect_mesh_walk_matches(sphere_mesh(levels, 2.0f), "sphere");
    Mesh bunny;
    if (!load_obj(mesh_dir() + "/stanford-bunny.obj", bunny)) GTEST_SKIP() << "shared meshes are absent";
    expect_mesh_walk_matches(bunny, "bunny");
}

TEST(ClosestThreadWalk, MatchesTheDoubleBruteForceOnClouds) {
    for (auto const& [cloud, what] : {std::pair{random_cloud(33, 1), "random 33"},
                                      std::pair{random_cloud(4000, 2), "random 4000"},
                                      std::pair{clustered_cloud(5000, 3), "clustered 5000"}}) {
        const auto engine = cloud_engine(cloud);
        const std::vector<float> queries = queries_around(cloud.points, 257, 4);
        const Hits hits = thread_walk(*engine, queries, std::numeric_limits<float>::infinity());
        for (std::size_t i = 0; i < queries.size() / 3; ++i) {
            const D3 q{queries[3 * i], queries[3 * i + 1], queries[3 * i + 2]};
            double best = std::numeric_limits<double>::infinity();
            for (std::size_t p = 0; p < cloud.size(); ++p) {
                const D3 d = sub(q, D3{cloud.points[3 * p], cloud.points[3 * p + 1], cloud.points[3 * p + 2]});
                best = std::min(best, std::sqrt(dot(d, d)));
            }
            ASSERT_NEAR(hits.distance[i], best, 1e-6 * (1.0 + best)) << what << " query " << i;
            ASSERT_LT(hits.element[i], cloud.size());
            for (int k = 0; k < 3; ++k) ASSERT_EQ(hits.point[3 * i + k], cloud.points[3 * hits.element[i] + k]);
            ASSERT_TRUE(std::isnan(hits.barycentric[3 * i]));
        }
    }
}

TEST(ClosestThreadWalk, StopsAtMaxDistance) {
    const auto engine = mesh_engine(sphere_mesh(2, 1.0f));
    // The sphere's closest point lies about |q| - 1 away.
    const std::vector<float> queries = {0, 0, 1.2f, 0, 0, 1.6f, 3, 0, 0, 0, 0, 0};
    const Hits hits = thread_walk(*engine, queries, 0.4f);
    EXPECT_LT(hits.distance[0], 0.4f);
    EXPECT_NE(hits.element[0], NO_ELEMENT);
    // Beyond the radius outside and inside the sphere (the centre, about 1 from it).
    for (int i : {1, 2, 3}) {
        EXPECT_TRUE(std::isinf(hits.distance[i])) << i;
        EXPECT_EQ(hits.element[i], NO_ELEMENT) << i;
    }
}

#if defined(TORVEX_CPU_DEVICE)
// The CPU build's lane walk gives the thread walk's distances on every
// instruction set (ties may pick another element at the same distance), also
// with a search radius, on meshes with proper and collapsed triangles and on
// clouds.
TEST(ClosestCpuWalk, AgreesWithTheThreadWalkOnEveryInstructionSet) {
    Mesh bunny;
    const bool have_bunny = load_obj(mesh_dir() + "/stanford-bunny.obj", bunny);
    std::vector<Mesh> meshes = {sphere_mesh(3, 2.0f)};
    if (have_bunny) meshes.push_back(bunny);
    // A mesh with collapsed triangles: every third triangle's last corner moved onto its first.
    Mesh collapsed = sphere_mesh(2, 1.0f);
    for (std::size_t t = 0; t < collapsed.triangle_count(); t += 3) collapsed.indices[3 * t + 2] = collapsed.indices[3 * t];
    meshes.push_back(collapsed);
    for (Mesh const& mesh : meshes) {
        const auto engine = mesh_engine(mesh);
        ASSERT_NE(engine->cpu_nodes, nullptr);
        const std::vector<float> queries = queries_around(mesh.vertices, 513, 21);
        for (float limit : {std::numeric_limits<float>::infinity(), 0.05f}) {
            const Hits reference = run_walk(*engine, queries, limit, Walk::Thread);
            for (Walk walk : {Walk::CpuBaseline, Walk::CpuAvx2, Walk::CpuAvx512}) {
                const Hits hits = run_walk(*engine, queries, limit, walk);
                for (std::size_t i = 0; i < queries.size() / 3; ++i) {
                    if (std::isinf(reference.distance[i])) {
                        ASSERT_TRUE(std::isinf(hits.distance[i])) << i;
                        ASSERT_EQ(hits.element[i], NO_ELEMENT);
                        continue;
                    }
                    ASSERT_NEAR(hits.distance[i], reference.distance[i], 1e-6f * (1.0f + reference.distance[i]))
                        << "query " << i << " walk " << static_cast<int>(walk);
                    ASSERT_NE(hits.element[i], NO_ELEMENT);
                    // Near-ties may take another point at the same distance: the
                    // point is checked against the query, not against the other walk.
                    double gap2 = 0.0;
                    for (int k = 0; k < 3; ++k)
                        gap2 += std::pow(double(hits.point[3 * i + k]) - queries[3 * i + k], 2);
                    ASSERT_NEAR(std::sqrt(gap2), hits.distance[i], 1e-6 * (1.0 + hits.distance[i])) << i;
                }
            }
        }
    }
    const Cloud cloud = clustered_cloud(5000, 8);
    const auto engine = cloud_engine(cloud);
    const std::vector<float> queries = queries_around(cloud.points, 300, 5);
    const Hits reference = run_walk(*engine, queries, std::numeric_limits<float>::infinity(), Walk::Thread);
    const Hits hits = run_walk(*engine, queries, std::numeric_limits<float>::infinity(), Walk::CpuAvx2);
    for (std::size_t i = 0; i < queries.size() / 3; ++i)
        ASSERT_NEAR(hits.distance[i], reference.distance[i], 1e-6f * (1.0f + reference.distance[i])) << i;
}

// An open, wavy strip of triangles forty times longer than wide: every one of
// them is a sliver to the region test (closest_point.h), so the walk's box
// test in front of the double measure decides most of its exact tests.
Mesh sliver_strip() {
    Mesh mesh;
    const int nx = 6, ny = 120;
    for (int j = 0; j <= ny; ++j)
        for (int i = 0; i <= nx; ++i) {
            const float x = static_cast<float>(i) / nx, y = 0.25f * static_cast<float>(j) / ny;
            mesh.vertices.insert(mesh.vertices.end(),
                                 {x, y, 0.2f * std::sin(3.0f * x + 1.0f) * std::cos(20.0f * y) + 0.1f * x});
        }
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            const unsigned a = j * (nx + 1) + i, b = a + 1, c = a + nx + 1, d = c + 1;
            mesh.indices.insert(mesh.indices.end(), {a, b, d, a, d, c});
        }
    return mesh;
}

// Each thread of the lane walk takes a run of neighbouring sorted queries and
// starts each search from the element the one before it found: in the
// engine's own (Morton) order the start is often the answer, in reversed
// order it is an arbitrary element. Either way every distance is the double
// brute force's, every element is at that distance, and a search radius
// still gives nothing beyond it, where a start from a neighbour's element
// lies beyond the radius too.
TEST(ClosestCpuWalk, RunsStartedFromTheNeighboursElementMatchTheDoubleBruteForce) {
    std::vector<std::pair<Mesh, std::string>> meshes = {{sphere_mesh(3, 2.0f), "sphere"}, {sliver_strip(), "strip"}};
    Mesh collapsed = sphere_mesh(2, 1.0f);
    for (std::size_t t = 0; t < collapsed.triangle_count(); t += 3) collapsed.indices[3 * t + 2] = collapsed.indices[3 * t];
    meshes.emplace_back(collapsed, "collapsed");
    Mesh bunny;
    if (load_obj(mesh_dir() + "/stanford-bunny.obj", bunny)) meshes.emplace_back(bunny, "bunny");
    for (auto const& [mesh, what] : meshes) {
        const auto engine = mesh_engine(mesh);
        ASSERT_NE(engine->cpu_nodes, nullptr);
        const std::vector<float> soup_floats = soup(mesh);
        const std::size_t t_count = mesh.triangle_count();
        auto corner = [&](std::size_t t, int k) {
            return D3{soup_floats[9 * t + 3 * k], soup_floats[9 * t + 3 * k + 1], soup_floats[9 * t + 3 * k + 2]};
        };
        double lo[3] = {1e30, 1e30, 1e30}, hi[3] = {-1e30, -1e30, -1e30};
        for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
            lo[i % 3] = std::min<double>(lo[i % 3], mesh.vertices[i]);
            hi[i % 3] = std::max<double>(hi[i % 3], mesh.vertices[i]);
        }
        const double diagonal = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                          (hi[2] - lo[2]) * (hi[2] - lo[2]));
        const double tolerance = 1e-6 * diagonal;
        const std::vector<float> queries = queries_around(mesh.vertices, t_count > 20000 ? 300 : 1500, 33);
        const std::size_t n = queries.size() / 3;
        std::vector<double> best(n, std::numeric_limits<double>::infinity());
        for (std::size_t i = 0; i < n; ++i) {
            const D3 q{queries[3 * i], queries[3 * i + 1], queries[3 * i + 2]};
            for (std::size_t t = 0; t < t_count; ++t)
                best[i] = std::min(best[i], triangle_distance(q, corner(t, 0), corner(t, 1), corner(t, 2)));
        }
        for (const double limit : {std::numeric_limits<double>::infinity(), 0.02 * diagonal}) {
            for (Walk walk : {Walk::CpuBaseline, Walk::CpuAvx2, Walk::CpuAvx512}) {
                for (Order taken : {Order::Sorted, Order::Reversed}) {
                    const Hits hits = run_walk(*engine, queries, static_cast<float>(limit), walk, taken);
                    for (std::size_t i = 0; i < n; ++i) {
                        const std::string where = what + " query " + std::to_string(i) + " walk " +
                                                  std::to_string(static_cast<int>(walk)) + " order " +
                                                  std::to_string(static_cast<int>(taken));
                        if (best[i] > limit + tolerance) {
                            ASSERT_TRUE(std::isinf(hits.distance[i])) << where;
                            ASSERT_EQ(hits.element[i], NO_ELEMENT) << where;
                            continue;
                        }
                        if (best[i] > limit - tolerance && hits.element[i] == NO_ELEMENT) continue;  // at the radius
                        ASSERT_NEAR(hits.distance[i], best[i], tolerance) << where;
                        ASSERT_LT(hits.element[i], t_count) << where;
                        const std::size_t e = hits.element[i];
                        ASSERT_NEAR(triangle_distance(D3{queries[3 * i], queries[3 * i + 1], queries[3 * i + 2]},
                                                      corner(e, 0), corner(e, 1), corner(e, 2)),
                                    best[i], tolerance)
                            << where;
                    }
                }
            }
        }
    }
    // A cloud: the start is the neighbour's point.
    const Cloud cloud = clustered_cloud(5000, 12);
    const auto engine = cloud_engine(cloud);
    const std::vector<float> queries = queries_around(cloud.points, 1000, 13);
    for (Walk walk : {Walk::CpuBaseline, Walk::CpuAvx512}) {
        const Hits hits = run_walk(*engine, queries, std::numeric_limits<float>::infinity(), walk, Order::Sorted);
        for (std::size_t i = 0; i < queries.size() / 3; ++i) {
            double nearest = std::numeric_limits<double>::infinity();
            for (std::size_t p = 0; p < cloud.size(); ++p) {
                double d2 = 0.0;
                for (int k = 0; k < 3; ++k) d2 += std::pow(double(queries[3 * i + k]) - cloud.points[3 * p + k], 2);
                nearest = std::min(nearest, std::sqrt(d2));
            }
            ASSERT_NEAR(hits.distance[i], nearest, 1e-6 * (1.0 + nearest)) << i;
            ASSERT_LT(hits.element[i], cloud.size());
            for (int k = 0; k < 3; ++k) ASSERT_EQ(hits.point[3 * i + k], cloud.points[3 * hits.element[i] + k]);
        }
    }
}
#endif

}  // namespace
