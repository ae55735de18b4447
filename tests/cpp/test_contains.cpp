// contains: the coarse-then-exact pass agrees with brute_force > 0.5 (or
// |w| > 0.5 for either orientation) on every query, on closed and open
// geometry, meshes and point clouds; the CPU build's bounded passes decide
// most queries themselves, and a decision they make is never wrong.
#include "test_traversal_support.h"

#if defined(TORVEX_CPU_DEVICE)
#include "cpu/cpu_contains.h"
#include "kernels/far_field.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace traversal_test;

template <typename G>
std::vector<float> contains(TorvexBackend<G> const& engine, std::vector<Vec3> const& queries, bool any) {
    const tree_test::DeviceArray<float> d_queries(flatten(queries));
    const device_ptr<float> result = engine.contains(d_queries.get(), queries.size(), any, -1.0f, 0);
    return tree_test::DeviceArray<float>::read_from(result.get(), queries.size());
}

// Queries where the field changes fastest and where it does not: spread over
// the padded box, and close in front of and behind the elements.
template <typename G>
std::vector<Vec3> queries_for(std::vector<G> const& elements, unsigned seed) {
    const Box box = box_of(elements);
    return concatenate(concatenate(spread_queries(box, 3000, seed),
                                   near_surface_queries(elements, 1500, 0.002f * float(box.diagonal()), seed + 1)),
                       near_surface_queries(elements, 1500, 0.02f * float(box.diagonal()), seed + 2));
}

template <typename G>
void expect_agrees_with_brute_force(TorvexBackend<G> const& engine, std::vector<G> const& elements,
                                    std::string const& what) {
    const auto queries = queries_for(elements, 17);
    const std::vector<float> exact = brute_test::brute_force(engine, queries);
    for (bool any : {false, true}) {
        const std::vector<float> inside = contains(engine, queries, any);
        std::size_t compared = 0;
        for (std::size_t i = 0; i < queries.size(); ++i) {
            const float w = any ? std::fabs(exact[i]) : exact[i];
            if (std::fabs(w - 0.5f) < 1e-6f) continue;
            ++compared;
            ASSERT_EQ(inside[i], w > 0.5f ? 1.0f : 0.0f)
                << what << (any ? " (any orientation)" : "") << ", query " << i << ", brute force " << exact[i];
        }
        EXPECT_GT(compared, queries.size() * 99 / 100) << what;
    }
}

TEST(Contains, AgreesWithBruteForceOnTheSharedMeshes) {
    for (const char* name : {"stanford-bunny.obj", "teapot.obj", "spot.obj", "fandisk.obj", "cow.obj"}) {
        SCOPED_TRACE(name);
        tree_test::Mesh mesh;
        TREE_TEST_LOAD_MESH_OR_SKIP(name, mesh);
        expect_agrees_with_brute_force(*mesh_engine(mesh), triangles_of(mesh), name);
    }
}

TEST(Contains, AgreesWithBruteForceOnOpenAndReversedGeometry) {
    // A sphere with its triangles turned inside out (w = -1 inside) and an open
    // hemisphere-like cap of it.
    tree_test::Mesh sphere = tree_test::sphere_mesh(5);
    for (std::size_t t = 0; t + 2 < sphere.indices.size(); t += 3) std::swap(sphere.indices[t + 1], sphere.indices[t + 2]);
    expect_agrees_with_brute_force(*mesh_engine(sphere), triangles_of(sphere), "reversed sphere");
    tree_test::Mesh cap = sphere;
    cap.indices.resize(cap.indices.size() / 3 * 3 / 2 / 3 * 3);
    expect_agrees_with_brute_force(*mesh_engine(cap), triangles_of(cap), "open part of a sphere");
}

TEST(Contains, AgreesWithBruteForceOnPointClouds) {
    const tree_test::Cloud cloud = tree_test::sphere_cloud(20000, 61);
    expect_agrees_with_brute_force(*cloud_engine(cloud), points_of(cloud), "sphere cloud");
}

TEST(Contains, TinyEnginesAndNaNQueries) {
    const tree_test::Mesh sphere = tree_test::sphere_mesh(0);  // a few triangles, no tree
    const auto engine = mesh_engine(sphere);
    const float nan = std::nanf("");
    const std::vector<Vec3> queries = {{0, 0, 0}, {5, 0, 0}, {nan, 0, 0}};
    const std::vector<float> inside = contains(*engine, queries, false);
    EXPECT_EQ(inside[0], 1.0f);
    EXPECT_EQ(inside[1], 0.0f);
    EXPECT_EQ(inside[2], 0.0f);
    EXPECT_TRUE(contains(*engine, {}, false).empty());
}

#if defined(TORVEX_CPU_DEVICE)
// The first bounded pass alone: what it decides is brute_force's decision, and
// it decides nearly every query (else contains would be a brute force).
template <typename G>
void expect_first_pass_decides(TorvexBackend<G> const& engine, std::vector<G> const& elements,
                               double decided_share, std::string const& what) {
    const auto queries = queries_for(elements, 23);
    const std::vector<float> exact = brute_test::brute_force(engine, queries);
    ASSERT_EQ(cudaEventSynchronize(engine.build_done), cudaSuccess);
    std::vector<unsigned> order(queries.size());
    for (unsigned i = 0; i < order.size(); ++i) order[i] = i;
    const tree_test::DeviceArray<float> d_queries(flatten(queries));
    const tree_test::DeviceArray<unsigned> d_order(order);
    tree_test::DeviceArray<std::uint8_t> decision(std::vector<std::uint8_t>(queries.size(), 9));
    const CpuTreeView tree = cpu_tree_view(engine.cpu_nodes, engine.cpu_leaves, engine.cpu_root, engine.cpu_mass,
                                           engine.internal_node_count(), engine.cpu_leaf_count());
    const float tolerance = 1.953125e-3f;  // the first pass on open surfaces
    tree_test::DeviceArray<float> radii(cpu_mass_count(engine.internal_node_count(), engine.cpu_leaf_count()));
    contains_acceptance_radii(tree, engine.internal_node_count(), engine.cpu_node_count, engine.cpu_leaf_count(),
                              tolerance, radii.get(), nullptr);
    // The half-integer rule, closed or not: the closed rule has tests of its own.
    contains_bounded_pass<G>(reinterpret_cast<Vec3 const*>(d_queries.get()), d_order.get(), unsigned(queries.size()),
                             tree, contains_radii_view(radii.get(), engine.internal_node_count(), engine.cpu_leaf_count()),
                             SoAView<G>{engine.geometry, engine.count}, engine.scale, 0.004f, tolerance, false, false,
                             decision.get(), nullptr);
    const std::vector<std::uint8_t> d = tree_test::DeviceArray<std::uint8_t>::read_from(decision.get(), queries.size());
    std::size_t decided = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        ASSERT_LE(d[i], CONTAINS_UNDECIDED) << what << ", query " << i;
        if (d[i] == CONTAINS_UNDECIDED) continue;
        ++decided;
        ASSERT_EQ(d[i], exact[i] > 0.5f ? CONTAINS_INSIDE : CONTAINS_OUTSIDE)
            << what << ", query " << i << ", brute force " << exact[i];
    }
    ::testing::Test::RecordProperty(what + "_decided", std::to_string(double(decided) / queries.size()));
    EXPECT_GE(double(decided), decided_share * queries.size()) << what;
}

TEST(ContainsBoundedPass, DecidesMostQueriesAndNeverWrongly) {
    for (const char* name : {"stanford-bunny.obj", "spot.obj", "fandisk.obj"}) {
        tree_test::Mesh mesh;
        TREE_TEST_LOAD_MESH_OR_SKIP(name, mesh);
        expect_first_pass_decides(*mesh_engine(mesh), triangles_of(mesh), 0.9, name);
    }
    const tree_test::Cloud cloud = tree_test::sphere_cloud(20000, 62);
    expect_first_pass_decides(*cloud_engine(cloud), points_of(cloud), 0.9, "sphere cloud");
}
#endif

}  // namespace

namespace {


std::vector<Vec3> vertices_of(tree_test::Mesh const& mesh) {
    std::vector<Vec3> out;
    for (std::size_t v = 0; v < mesh.vertices.size(); v += 3)
        out.push_back({mesh.vertices[v], mesh.vertices[v + 1], mesh.vertices[v + 2]});
    return out;
}

#if defined(TORVEX_CPU_DEVICE)
bool closed(TorvexBackend<Triangle> const& engine) {
    EXPECT_EQ(cudaEventSynchronize(engine.build_done), cudaSuccess);
    return triangles_are_closed(SoAView<Triangle>{engine.geometry, engine.count}, engine.count, nullptr);
}
#endif

struct ClosedCase {
    const char* what;
    tree_test::Mesh mesh;
    bool closed;
};

std::vector<ClosedCase> closed_cases() {
    const tree_test::Mesh sphere = tree_test::sphere_mesh(4);
    tree_test::Mesh reversed = sphere;
    for (std::size_t t = 0; t + 2 < reversed.indices.size(); t += 3) std::swap(reversed.indices[t + 1], reversed.indices[t + 2]);
    tree_test::Mesh holed = sphere;
    holed.indices.resize(holed.indices.size() - 3);
    // One corner of one triangle a unit in the last place off its vertex: the
    // surface looks closed and has a crack 1e-7 wide.
    tree_test::Mesh cracked = sphere;
    cracked.vertices.insert(cracked.vertices.end(), {0.0f, 0.0f, 0.0f});
    const unsigned last = static_cast<unsigned>(cracked.vertices.size() / 3 - 1);
    const unsigned moved = cracked.indices[0];
    for (int k = 0; k < 3; ++k) cracked.vertices[3 * last + k] = cracked.vertices[3 * moved + k];
    cracked.vertices[3 * last] = std::nextafter(cracked.vertices[3 * last], 2.0f);
    cracked.indices[0] = last;
    // The same triangle twice on an otherwise open cap: its edges are matched
    // by each other only where they run both ways, which they do not.
    tree_test::Mesh cap = sphere;
    cap.indices.resize(cap.indices.size() / 2 / 3 * 3);
    tree_test::Mesh cap_twice = joined({{cap, {0, 0, 0}}, {cap, {0, 0, 0}}});
    tree_test::Mesh inner = tree_test::sphere_mesh(3, 0.5f);
    for (std::size_t t = 0; t + 2 < inner.indices.size(); t += 3) std::swap(inner.indices[t + 1], inner.indices[t + 2]);
    return {
        {"sphere", sphere, true},
        {"reversed sphere (w = -1 inside)", reversed, true},
        {"doubly covered sphere (w = 2 inside)", joined({{sphere, {0, 0, 0}}, {sphere, {0, 0, 0}}}), true},
        {"two overlapping spheres (self-intersecting, w = 2 where they overlap)",
         joined({{sphere, {0, 0, 0}}, {sphere, {0.7f, 0.3f, 0.1f}}}), true},
        {"sphere and reversed sphere inside it (w = 0 in the hollow)",
         joined({{sphere, {0, 0, 0}}, {inner, {0, 0, 0}}}), true},
        {"subdivided cube", tree_test::cube_mesh(6), true},
        {"sphere without one triangle", holed, false},
        {"sphere with a crack of one unit in the last place", cracked, false},
        {"open cap, twice", cap_twice, false},
    };
}

#if defined(TORVEX_CPU_DEVICE)
TEST(ContainsClosed, TellsClosedSurfacesExactly) {
    for (ClosedCase const& c : closed_cases()) EXPECT_EQ(closed(*mesh_engine(c.mesh)), c.closed) << c.what;
    // A soup (every corner its own vertex) closes by equal coordinates too.
    const tree_test::Mesh sphere = tree_test::sphere_mesh(3);
    const std::vector<Triangle> soup = triangles_of(sphere);
    const tree_test::DeviceArray<float> d_soup(flatten(soup));
    const auto soup_engine = tree_test::for_tested_walk(TorvexBackend<Triangle>::CreateFromTriangles(
        d_soup.get(), soup.size(), 0));
    EXPECT_TRUE(closed(*soup_engine)) << "soup of a sphere";
    // A NaN coordinate closes nothing.
    std::vector<Triangle> with_nan = soup;
    with_nan[5].p1.y = std::nanf("");
    const tree_test::DeviceArray<float> d_nan(flatten(with_nan));
    const auto nan_engine = tree_test::for_tested_walk(TorvexBackend<Triangle>::CreateFromTriangles(
        d_nan.get(), with_nan.size(), 0));
    EXPECT_FALSE(closed(*nan_engine)) << "soup with a NaN corner";
}
#endif

// Every case agrees with brute_force > 0.5, closed or not, with queries
// spread, near the surface and (for the cube) on it: at corners and edges the
// sum takes fractional principal values, which the closed rule's integers
// would misjudge were they not told apart.
TEST(ContainsClosed, AgreesWithBruteForceOnClosedAlmostClosedAndOnSurfaceQueries) {
    for (ClosedCase const& c : closed_cases()) {
        SCOPED_TRACE(c.what);
        const auto engine = mesh_engine(c.mesh);
        const std::vector<Triangle> triangles = triangles_of(c.mesh);
        expect_agrees_with_brute_force(*engine, triangles, c.what);
    }
    const tree_test::Mesh cube = tree_test::cube_mesh(6);
    const auto engine = mesh_engine(cube);
    const std::vector<Vec3> on_surface = vertices_of(cube);
    const std::vector<float> exact = brute_test::brute_force(*engine, on_surface);
    for (bool any : {false, true}) {
        const std::vector<float> inside = contains(*engine, on_surface, any);
        std::size_t fractional = 0;
        for (std::size_t i = 0; i < on_surface.size(); ++i) {
            const float w = any ? std::fabs(exact[i]) : exact[i];
            if (std::fabs(w - 0.5f) < 1e-6f) continue;  // face points: the threshold itself
            fractional += std::fabs(w - std::round(w)) > 0.1f ? 1 : 0;
            ASSERT_EQ(inside[i], w > 0.5f ? 1.0f : 0.0f) << "cube grid point " << i << ", brute force " << exact[i];
        }
        EXPECT_GE(fractional, 8u + 12u * 5u) << "corners and edge points take fractional values";
    }
}

}  // namespace

#if defined(TORVEX_CPU_DEVICE)
namespace {

// The truncation bound holds: for clusters of random dipoles within radius r
// of the centre and queries at distance d (r / d from 0.05 to 0.9) in random
// directions, the second-order expansion (summed and evaluated in double)
// differs from the exact plain-dipole sum by at most T, and T is not
// hopelessly loose (within 60 times the worst error seen at r / d = 0.5).
TEST(ContainsBound, TruncationBoundHoldsForRandomClusters) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    auto unit = [&] {
        double v[3];
        double n2;
        do {
            for (double& x : v) x = u(rng);
            n2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        } while (n2 > 1.0 || n2 < 1e-6);
        const double n = std::sqrt(n2);
        return Vec3{float(v[0] / n), float(v[1] / n), float(v[2] / n)};
    };
    double worst_ratio_at_half = 0.0;
    for (int trial = 0; trial < 400; ++trial) {
        const float r = 1.0f;
        std::vector<PointNormal> cluster(1 + trial % 40);
        double mass = 0.0;
        for (PointNormal& p : cluster) {
            p.position = unit() * (r * float(std::fabs(u(rng))));
            p.normal = unit() * float(0.1 + std::fabs(u(rng)));
            mass += std::sqrt(double(p.normal.length2()));
        }
        double c[30] = {};
        for (PointNormal const& p : cluster) {
            Vec3 z;
            Mat3x3 f;
            Tensor3_compressed s;
            p.get_tailor_terms(Vec3{0, 0, 0}, z, f, s);
            c[0] += z.x, c[1] += z.y, c[2] += z.z;
            for (int k = 0; k < 9; ++k) c[3 + k] += f.data[k];
            for (int k = 0; k < 18; ++k) c[12 + k] += s.data[k];
        }
        double form[FAR_FIELD_VALUES];
        far_field_form<double>([&](int k) { return c[k]; }, form);
        for (double rho : {0.05, 0.2, 0.5, 0.7, 0.9}) {
            const float d = r / float(rho);
            const Vec3 q = unit() * d;
            const double value = far_field_value<double>(-double(q.x), -double(q.y), -double(q.z),
                                                         [&](int k) { return form[k]; });
            double exact = 0.0;
            for (PointNormal const& p : cluster) {
                const double e[3] = {double(p.position.x) - q.x, double(p.position.y) - q.y, double(p.position.z) - q.z};
                const double l = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
                exact += (p.normal.x * e[0] + p.normal.y * e[1] + p.normal.z * e[2]) / (4 * M_PI * l * l * l);
            }
            const double bound = truncation_bound(float(mass), r, d, 0.0f);
            ASSERT_LE(std::fabs(value - exact), bound) << "trial " << trial << ", r/d " << rho;
            if (rho == 0.5) worst_ratio_at_half = std::max(worst_ratio_at_half, std::fabs(value - exact) / bound);
        }
    }
    EXPECT_GT(worst_ratio_at_half, 1.0 / 60) << "the bound is far looser than the errors it bounds";
}

// The acceptance distances: at each node slot's and group's own distance
// d_min the truncation bound is within its share of the tolerance (63/64),
// and just inside it (d_min shrunk by 1%) it is not, unless the rounding
// share or the radius decided (so the bisection found the smallest distance,
// not merely a safe one). Read against the records' masses and radii.
TEST(ContainsBound, AcceptanceDistancesAreTheSmallestThatHoldTheBound) {
    tree_test::Mesh mesh = tree_test::sphere_mesh(5);
    const auto engine = mesh_engine(mesh);
    ASSERT_EQ(cudaEventSynchronize(engine->build_done), cudaSuccess);
    ASSERT_NE(engine->cpu_nodes, nullptr);
    ASSERT_GT(engine->cpu_node_count, 0u);
    ASSERT_LE(engine->cpu_node_count, engine->internal_node_count());
    const unsigned long nodes = engine->internal_node_count(), leaves = engine->cpu_leaf_count();
    const CpuTreeView tree =
        cpu_tree_view(engine->cpu_nodes, engine->cpu_leaves, engine->cpu_root, engine->cpu_mass, nodes, leaves);
    const unsigned long n = cpu_mass_count(nodes, leaves);
    const std::vector<float> mass = tree_test::DeviceArray<float>::read_from(engine->cpu_mass, n);
    const std::vector<CpuNode> node = tree_test::DeviceArray<CpuNode>::read_from(engine->cpu_nodes, nodes);
    for (float tolerance : {7.8125e-3f, 2.384185791015625e-07f}) {
        tree_test::DeviceArray<float> d_radii(n);
        contains_acceptance_radii(tree, nodes, engine->cpu_node_count, leaves, tolerance, d_radii.get(), nullptr);
        const std::vector<float> radii = tree_test::DeviceArray<float>::read_from(d_radii.get(), n);
        std::size_t tight = 0, checked = 0;
        for (unsigned long i = 0; i < 8 * nodes; ++i) {
            CpuNode const& record = node[i / 8];
            const unsigned s = unsigned(i % 8);
            if (i / 8 >= engine->cpu_node_count) {
                EXPECT_TRUE(std::isinf(radii[i])) << "a record past the tree's nodes is never accepted";
                continue;
            }
            if ((((record.internal_mask | record.leaf_mask) >> s) & 1u) == 0) {
                EXPECT_TRUE(std::isinf(radii[i])) << "an empty slot is never accepted";
                continue;
            }
            const bool leaf = ((record.leaf_mask >> s) & 1u) != 0;
            const double r = std::sqrt(double(record.children.radius2[s])) * (leaf ? 1.0 : 1.0 / NODE_REACH);
            const double d = std::sqrt(double(radii[i]));
            ASSERT_TRUE(std::isfinite(d)) << "slot " << i;
            ASSERT_GT(d, r) << "slot " << i;
            ++checked;
            EXPECT_LE(truncation_bound_double(mass[i], r, d), tolerance * 63.0 / 64.0) << "slot " << i;
            const double inside = d * 0.99;
            if (inside > r * (1.0 + 1.0 / 4096.0) &&
                truncation_bound_double(mass[i], r, inside) > tolerance * 63.0 / 64.0)
                ++tight;
        }
        EXPECT_GT(checked, 0u);
        // The truncation share decides nearly everywhere at these tolerances.
        EXPECT_GT(tight, checked * 9 / 10) << "tolerance " << tolerance;
    }
}

}  // namespace
#endif
