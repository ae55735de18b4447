// The CPU build's choice between its walk and the brute force for a call of
// compute: the cost model's decisions, the estimate of the walk's work it
// rests on, and the path compute then takes.
#if defined(TORVEX_CPU_DEVICE)
#include "cpu/cpu_walk_choice.h"
#include "test_switches.h"

#include "cpu/cpu_tree.h"
#include "test_traversal_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using traversal_test::compute;

// Corners uniform in the unit cube: every triangle spans the scene, so every
// cluster overlaps every other and no query is far from any of them.
std::vector<Triangle> large_overlapping_triangles(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Triangle> soup(n);
    for (Triangle& t : soup) t = {{u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}};
    return soup;
}

std::vector<Vec3> queries_in_box(std::size_t n, Vec3 lo, Vec3 hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Vec3> q(n);
    for (Vec3& p : q) p = {lo.x + (hi.x - lo.x) * u(rng), lo.y + (hi.y - lo.y) * u(rng), lo.z + (hi.z - lo.z) * u(rng)};
    return q;
}

CpuWalkWork estimate(TorvexBackend<Triangle> const& engine, float beta, float epsilon = 0.004f) {
    EXPECT_EQ(cudaEventSynchronize(engine.build_done), cudaSuccess);
    return estimate_cpu_walk_work(CpuTreeView{engine.cpu_nodes, engine.cpu_leaves, engine.cpu_root},
                                  static_cast<unsigned>(engine.leaf_count()), engine.count, beta * beta,
                                  Triangle::far_field_clearance_squared(1.0f / (epsilon * engine.scale)));
}

std::size_t differing(std::vector<float> const& a, std::vector<float> const& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += std::memcmp(&a[i], &b[i], sizeof(float)) != 0 ? 1 : 0;
    return n;
}

// The model at work profiles measured on the benchmark's inputs (the walk's
// estimated visits, far-field lanes and exact elements per query).
TEST(CpuWalkChoice, CostModelDecisions) {
    struct Case {
        const char* name;
        CpuWalkWork work;
        unsigned long elements;
        bool brute_force;
    };
    const CpuWalkWork soup_1000 = {9, 32, 0, 1000}, soup_10000 = {86, 313, 0, 10000};
    const CpuWalkWork sphere_512 = {8.5, 15, 4, 476}, sphere_8192 = {23.8, 80.6, 363, 1146};
    const CpuWalkWork spot = {22.2, 67.9, 276, 1164}, bunny = {62.5, 113, 793, 1291};
    const CpuWalkWork all_far = {0, 0, 1, 0};
    const Case cases[] = {
        {"soup, nothing approximated", soup_1000, 1000, true},
        {"larger soup", soup_10000, 10000, true},
        {"sphere of 512, few far fields", sphere_512, 512, true},
        {"sphere of 8192", sphere_8192, 8192, false},
        {"spot", spot, 5856, false},
        {"bunny", bunny, 69451, false},
        {"every query far from a large tree", all_far, 100000, false},
        {"a tree of two leaves whose walk costs more than its sum", {1, 2, 0, 64}, 64, true},
    };
    for (Case const& c : cases) EXPECT_EQ(brute_force_is_cheaper(c.work, c.elements), c.brute_force) << c.name;
}

// With a NaN beta no cluster is ever far enough: the estimate follows the
// whole tree for every sample point, every node and leaf once and every
// element exactly, with no far field; a larger beta never makes less work.
TEST(CpuWalkChoice, EstimateFollowsTheWalksAcceptance) {
    const auto sphere = tree_test::sphere_mesh(5);  // 8192 triangles
    const auto engine = traversal_test::mesh_engine(sphere);
    const auto tree = tree_test::copy_tree(*engine);
    const CpuWalkWork all = estimate(*engine, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(all.node_visits, double(tree.node_count));
    EXPECT_EQ(all.leaf_visits, double(engine->leaf_count()));
    EXPECT_EQ(all.exact_elements, double(engine->count));
    EXPECT_EQ(all.far_field_lanes, 0.0);

    double previous = 0;
    for (float beta : {0.5f, 1.0f, 2.3f, 4.0f, 8.0f}) {
        SCOPED_TRACE(testing::Message() << "beta " << beta);
        const CpuWalkWork w = estimate(*engine, beta);
        EXPECT_GE(w.exact_elements, previous);
        EXPECT_LE(w.exact_elements, all.exact_elements);
        EXPECT_LE(w.node_visits, all.node_visits);
        previous = w.exact_elements;
    }
    // A compact surface: at the default beta most of it is approximated.
    EXPECT_LT(estimate(*engine, 2.3f).exact_elements, 0.25 * engine->count);

    // Large overlapping triangles: nothing can be approximated near them.
    const auto soup = brute_test::triangle_engine(large_overlapping_triangles(2000, 3));
    const CpuWalkWork s = estimate(*soup, 2.3f);
    EXPECT_GT(s.exact_elements, 0.9 * soup->count);
}

// compute gives brute_force's values (bit for bit) where the walk would be
// slower, and the walk's where it is faster; with the choice off it always
// walks. A tree of one leaf has no walk of its own on the CPU build.
TEST(CpuWalkChoice, ComputeTakesTheFasterPath) {
    const auto queries = queries_in_box(3001, {-0.1f, -0.1f, -0.1f}, {1.1f, 1.1f, 1.1f}, 5);
    struct Case {
        const char* name;
        std::vector<Triangle> soup;
        bool brute_force;
    };
    const Case cases[] = {
        {"2000 large overlapping triangles", large_overlapping_triangles(2000, 7), true},
        {"20 triangles, one leaf", large_overlapping_triangles(20, 8), true},
        {"sphere of 8192 triangles", traversal_test::triangles_of(tree_test::sphere_mesh(5, 0.5f)), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = brute_test::triangle_engine(c.soup);
        ASSERT_TRUE(TorvexBackendTestSwitches::walk_choice(*engine));
        const std::vector<float> exact = brute_test::brute_force(*engine, queries, 0.004f);
        const std::vector<float> chosen = compute(*engine, queries, 2.3f, 0.004f);
        if (c.brute_force)
            EXPECT_EQ(differing(chosen, exact), 0u);
        else
            EXPECT_GT(differing(chosen, exact), queries.size() / 10);
        if (engine->cpu_nodes == nullptr) continue;
        TorvexBackendTestSwitches::walk_choice(*engine) = false;
        EXPECT_GT(differing(compute(*engine, queries, 2.3f, 0.004f), exact), 0u) << "the walk's own sums";
        for (std::size_t i = 0; i < queries.size(); ++i) ASSERT_NEAR(chosen[i], exact[i], 2e-3f) << "query " << i;
    }
}

}  // namespace
#endif
