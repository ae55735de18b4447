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
    contains_bounded_pass<G>(reinterpret_cast<Vec3 const*>(d_queries.get()), d_order.get(), unsigned(queries.size()),
                             tree, SoAView<G>{engine.geometry, engine.count}, engine.scale, 0.004f, 1.0f,
                             9.765625e-4f, false, decision.get(), nullptr);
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

}  // namespace
#endif
