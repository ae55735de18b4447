// compute end to end on built engines: exactness at large beta, the root
// expansion at beta 0, the defaults, independence from query order and batch,
// odd query counts, engines with and without a tree, streams, deep trees whose
// walk overflows the stack, scale and allocation failures.
#include "test_traversal_support.h"

#include "cpu/cpu_tree.h"
#include "kernels/far_field.h"

#include "kernels/node_approx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#if defined(TORVEX_CPU_DEVICE)
#include <cpu_device/control.h>
#endif

namespace {

using namespace traversal_test;

constexpr float kLargeBeta = 1e6f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

void expect_same_bits(std::vector<float> const& a, std::vector<float> const& b, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differing += same_bits(a[i], b[i]) ? 0 : 1;
    EXPECT_EQ(differing, 0u) << what << ": " << differing << " of " << a.size() << " values differ";
}

template <typename E>
std::vector<float> brute(TorvexBackend<E> const& engine, std::vector<Vec3> const& queries,
                         float epsilon = -1.0f) {
    return brute_test::brute_force(engine, queries, epsilon);
}

// ---- exactness and the extremes of beta ------------------------------------

// At a very large beta no node or leaf with a box of non-zero size is far
// enough, so every leaf is summed exactly: brute_force up to summation order.
// A NaN beta makes every test false, which is the same walk bit for bit.
template <typename E>
void expect_large_beta_exact(TorvexBackend<E> const& engine, std::vector<E> const& elements,
                             std::vector<Vec3> const& queries, const char* what, float epsilon = -1.0f) {
    const std::vector<float> result = compute(engine, queries, kLargeBeta, epsilon);
    const std::vector<float> reference = brute(engine, queries, epsilon);
    const std::vector<ExactSum> exact = exact_sums(elements, queries);
    const double leaves = std::ceil(elements.size() / 32.0);
    std::size_t failures = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        // Float sum over L leaf totals, each a 32-lane butterfly: within
        // (L + 5) units of 2^-24 of the summed magnitudes of the exact sum;
        // the compensated brute force within 2 more.
        const double bound = (leaves + 7) * std::ldexp(1.0, -24) * exact[i].magnitude;
        if (std::fabs(double(result[i]) - reference[i]) > bound && failures++ < 5)
            ADD_FAILURE() << what << " query " << i << ": " << result[i] << " vs brute force " << reference[i]
                          << " (bound " << bound << ")";
    }
    EXPECT_EQ(failures, 0u) << what;
    expect_same_bits(result, compute(engine, queries, kNaN, epsilon), "NaN beta against large beta");
}

TEST(TraversalExact, SphereMesh) {
    const tree_test::Mesh mesh = tree_test::sphere_mesh(4);  // 2048 triangles, 64 leaves
    const auto engine = mesh_engine(mesh);
    const std::vector<Triangle> triangles = triangles_of(mesh);
    const Box box = box_of(triangles);
    const auto queries = concatenate(spread_queries(box, 200, 1), near_surface_queries(triangles, 60, 1e-3f, 2));
    expect_large_beta_exact(*engine, triangles, queries, "sphere mesh");
}

TEST(TraversalExact, SharedTeapot) {
    tree_test::Mesh mesh;
    TREE_TEST_LOAD_MESH_OR_SKIP("teapot.obj", mesh);
    const auto engine = mesh_engine(mesh);
    const std::vector<Triangle> triangles = triangles_of(mesh);
    const auto queries = concatenate(spread_queries(box_of(triangles), 96, 3),
                                     near_surface_queries(triangles, 32, 1e-2f, 4));
    expect_large_beta_exact(*engine, triangles, queries, "teapot");
}

TEST(TraversalExact, SphereCloud) {
    const tree_test::Cloud cloud = tree_test::sphere_cloud(4000, 5);
    const auto engine = cloud_engine(cloud);
    const std::vector<PointNormal> points = points_of(cloud);
    // Queries at least 0.05 from every point (2 epsilon = 0.008), where the
    // double reference is the plain dipole.
    std::vector<Vec3> queries;
    for (Vec3 const& q : spread_queries(box_of(points), 400, 6))
        if (std::fabs(std::sqrt(q.length2()) - 1.0f) > 0.05f) queries.push_back(q);
    expect_large_beta_exact(*engine, points, queries, "sphere cloud");
}

// beta = 0: the root is far enough for every query not at its centre (for
// points, with epsilon 0: no clearance to keep), so each result is the root's
// expansion alone: for the CPU walk its own float root record, evaluated here
// in double, for every query at least the clearance from the root's box.
#if defined(TORVEX_CPU_DEVICE)
Vec3 root_center(ClusterLanes<1> const& root) { return {root.center_x[0], root.center_y[0], root.center_z[0]}; }
#endif

template <typename E>
void expect_root_expansion(TorvexBackend<E> const& engine, std::vector<Vec3> const& queries,
                           float epsilon = -1.0f) {
    const tree_test::TreeCopy<E> tree = tree_test::copy_tree(engine);
    ASSERT_GT(tree.node_count, 0u);
    if (TESTS_CPU_WALK) {
#if defined(TORVEX_CPU_DEVICE)
        const ClusterLanes<1> root = tree_test::read_device(engine.cpu_root, 1)[0];
        const std::vector<float> result = compute(engine, queries, 0.0f, epsilon);
        const float stored_epsilon = (epsilon < 0.0f ? 0.004f : epsilon) * tree.scale;
        const float clearance2 = E::far_field_clearance_squared(1.0f / stored_epsilon);
        std::size_t compared = 0;
        for (std::size_t i = 0; i < queries.size(); ++i) {
            const Vec3 q = queries[i] * tree.scale;
            const float gap2 = box_gap_squared_of(q.x, q.y, q.z, root.box_min_x[0], root.box_min_y[0],
                                                  root.box_min_z[0], root.box_max_x[0], root.box_max_y[0],
                                                  root.box_max_z[0]);
            if (gap2 < clearance2) continue;
            ++compared;
            const double expected = far_field_value<double>(
                double(root.center_x[0]) - q.x, double(root.center_y[0]) - q.y, double(root.center_z[0]) - q.z,
                [&](int k) { return double(root.far_field[k][0]); });
            // Float rounding against the size of the terms.
            const double inv = 1.0 / std::sqrt(double((root_center(root) - q).length2()));
            double zero = 0, first = 0, second = 0;
            for (int k = 0; k < 3; ++k) zero += std::fabs(root.far_field[k][0]);
            for (int k = 3; k < 9; ++k) first += std::fabs(root.far_field[k][0]);
            for (int k = 9; k < 19; ++k) second += std::fabs(root.far_field[k][0]);
            const double terms = inv * inv * 0.0796 * (zero + inv * (first + inv * second));
            EXPECT_NEAR(result[i], expected, 1e-6 * terms) << "query " << i;
        }
        EXPECT_GT(compared, queries.size() / 10);
#endif
        return;
    }
    BVH8Node const& root = tree.nodes[0];
    const Vec3 center = root.bounds.com.get(root.bounds.min, root.bounds.diagonal());
    const std::vector<float> result = compute(engine, queries, 0.0f, epsilon);
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const float expected =
            compute_node_approximation(queries[i] * tree.scale, center, root.tailor.get_tailor_zero_order(),
                                       root.tailor.get_tailor_first_order(), root.tailor.get_tailor_second_order());
        EXPECT_FLOAT_EQ(result[i], expected) << "query " << i;
    }
}

TEST(TraversalBetaZero, IsTheRootExpansion) {
    const tree_test::Mesh mesh = tree_test::sphere_mesh(3);
    const auto mesh_queries = spread_queries(box_of(triangles_of(mesh)), 100, 7);
    expect_root_expansion(*mesh_engine(mesh), mesh_queries);
    const tree_test::Cloud cloud = tree_test::random_cloud(3000, 8);
    expect_root_expansion(*cloud_engine(cloud), spread_queries(box_of(points_of(cloud)), 100, 9), 0.0f);
}

// ---- defaults ------------------------------------------------------------------

TEST(TraversalDefaults, NegativeBetaAndEpsilonSelectTheDefaults) {
    const tree_test::Mesh mesh = tree_test::sphere_mesh(3);
    const auto triangles = mesh_engine(mesh);
    const auto mesh_queries = spread_queries(box_of(triangles_of(mesh)), 100, 10);
    const std::vector<float> at_default = compute(*triangles, mesh_queries, 2.0f);
    expect_same_bits(compute(*triangles, mesh_queries, -1.0f), at_default, "triangles, beta -1");
    expect_same_bits(compute(*triangles, mesh_queries, -0.5f), at_default, "triangles, beta -0.5");

    const tree_test::Cloud cloud = tree_test::sphere_cloud(3000, 11);
    const auto points = cloud_engine(cloud);
    // Queries near the points, where epsilon matters.
    const auto cloud_queries = near_surface_queries(points_of(cloud), 100, 0.003f, 12);
    const std::vector<float> point_default = compute(*points, cloud_queries, 2.0f, 0.004f);
    expect_same_bits(compute(*points, cloud_queries, -1.0f, -1.0f), point_default, "points, beta -1");
    expect_same_bits(compute(*points, cloud_queries, -0.5f, -0.25f), point_default, "points, beta -0.5");
    // The defaults are what they say: another epsilon gives other values.
    const std::vector<float> other_epsilon = compute(*points, cloud_queries, 2.0f, 0.001f);
    EXPECT_FALSE(same_bits(other_epsilon[0], point_default[0]) && same_bits(other_epsilon[1], point_default[1]));
}

// ---- order, batches and counts -------------------------------------------------

struct Shape {
    std::unique_ptr<TorvexBackend<Triangle>> engine;
    std::vector<Triangle> triangles;
};

Shape teapot_or_sphere() {
    tree_test::Mesh mesh;
    if (!tree_test::load_obj(tree_test::mesh_dir() + "/teapot.obj", mesh)) mesh = tree_test::sphere_mesh(5);
    return {mesh_engine(mesh), triangles_of(mesh)};
}

TEST(TraversalOrder, PermutedQueriesGiveIdenticalValues) {
    const Shape shape = teapot_or_sphere();
    const auto queries = concatenate(spread_queries(box_of(shape.triangles), 300, 13),
                                     near_surface_queries(shape.triangles, 100, 1e-2f, 14));
    std::vector<std::size_t> permutation(queries.size());
    std::iota(permutation.begin(), permutation.end(), 0);
    std::shuffle(permutation.begin(), permutation.end(), std::mt19937(15));
    std::vector<Vec3> shuffled(queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) shuffled[i] = queries[permutation[i]];
    const std::vector<float> a = compute(*shape.engine, queries, -1.0f);
    const std::vector<float> b = compute(*shape.engine, shuffled, -1.0f);
    std::vector<float> b_back(queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) b_back[permutation[i]] = b[i];
    expect_same_bits(a, b_back, "permuted queries");
}

// The same queries among different neighbours land in other batches and
// lanes; their values stay the same bit for bit.
TEST(TraversalOrder, SameQueryInOtherBatchesGivesTheSameValue) {
    const Shape shape = teapot_or_sphere();
    const Box box = box_of(shape.triangles);
    const auto queries = spread_queries(box, 200, 16);
    const std::vector<float> alone = compute(*shape.engine, queries, -1.0f);
    // Interleave 3 other queries after every query, near it and elsewhere.
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> jitter(-0.05f, 0.05f);
    const auto elsewhere = spread_queries(box, queries.size(), 18);
    std::vector<Vec3> mixed;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        mixed.push_back(queries[i]);
        const Vec3 e = box.extent();
        mixed.push_back(queries[i] + Vec3{jitter(rng) * e.x, jitter(rng) * e.y, jitter(rng) * e.z});
        mixed.push_back(elsewhere[i]);
        mixed.push_back(elsewhere[(i * 7) % elsewhere.size()]);
    }
    const std::vector<float> among_others = compute(*shape.engine, mixed, -1.0f);
    std::vector<float> picked(queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) picked[i] = among_others[4 * i];
    expect_same_bits(alone, picked, "queries among other queries");
}

// A last batch with fewer than 32 queries: its empty lanes take part but write
// nothing, and the real ones get the values they get in a full run.
TEST(TraversalCounts, PartialLastBatches) {
    const Shape shape = teapot_or_sphere();
    const auto all = spread_queries(box_of(shape.triangles), 320, 19);
    const std::vector<float> full = compute(*shape.engine, all, -1.0f);
    for (std::size_t n : {1u, 5u, 31u, 33u, 100u}) {
        const std::vector<Vec3> some(all.begin(), all.begin() + n);
        const std::vector<float> part = compute(*shape.engine, some, -1.0f);
        expect_same_bits(part, std::vector<float>(full.begin(), full.begin() + n), "partial batch");
    }
}

TEST(TraversalCounts, ZeroQueriesGiveAnEmptyResult) {
    const Shape shape = teapot_or_sphere();
    const device_ptr<float> result = shape.engine->compute(nullptr, 0, -1.0f, -1.0f, 0);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// ---- engines without and with a tree ---------------------------------------------

// The plain float sum of the stored elements in sorted order, as the
// single-leaf kernel computes it.
template <typename E>
std::vector<float> single_leaf_sums(tree_test::TreeCopy<E> const& tree, std::vector<Vec3> const& queries,
                                    float epsilon) {
    std::vector<float> out;
    for (Vec3 const& q : queries) {
        float sum = 0.0f;
        for (std::size_t e = 0; e < tree.n; ++e)
            sum += tree.element(e).contributionToQuery(q * tree.scale, 1.0f / (epsilon * tree.scale));
        out.push_back(sum);
    }
    return out;
}

TEST(TraversalSizes, ThirtyTwoElementsTakeThePlainSum) {
    const tree_test::Mesh sphere = tree_test::sphere_mesh(1);  // 32 triangles
    ASSERT_EQ(sphere.triangle_count(), 32u);
    const auto triangles = mesh_engine(sphere);
    const auto queries = spread_queries(box_of(triangles_of(sphere)), 70, 20);
    const std::vector<float> result = compute(*triangles, queries, 0.0f);  // no tree: beta plays no part
    const std::vector<float> expected = single_leaf_sums(tree_test::copy_tree(*triangles), queries, 0.004f);
    for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_FLOAT_EQ(result[i], expected[i]) << i;

    const tree_test::Cloud cloud = tree_test::random_cloud(32, 21);
    const auto points = cloud_engine(cloud);
    const auto cloud_queries = near_surface_queries(points_of(cloud), 40, 0.002f, 22);
    const std::vector<float> point_result = compute(*points, cloud_queries, 0.0f, 0.004f);
    const std::vector<float> point_expected = single_leaf_sums(tree_test::copy_tree(*points), cloud_queries, 0.004f);
    for (std::size_t i = 0; i < cloud_queries.size(); ++i) EXPECT_FLOAT_EQ(point_result[i], point_expected[i]) << i;
}

TEST(TraversalSizes, ThirtyThreeElementsWalkTheTree) {
    tree_test::Mesh sphere = tree_test::sphere_mesh(1);
    // One more triangle, far from the sphere: two leaves and one node.
    const unsigned base = static_cast<unsigned>(sphere.vertices.size() / 3);
    sphere.vertices.insert(sphere.vertices.end(), {3, 0, 0, 3.1f, 0, 0, 3, 0.1f, 0});
    sphere.indices.insert(sphere.indices.end(), {base, base + 1, base + 2});
    const auto engine = mesh_engine(sphere);
    const tree_test::TreeCopy<Triangle> tree = tree_test::copy_tree(*engine);
    EXPECT_EQ(tree.node_count, 1u);
    const std::vector<Triangle> triangles = triangles_of(sphere);
    const auto queries = spread_queries(box_of(triangles), 70, 23);
    expect_large_beta_exact(*engine, triangles, queries, "33 triangles");
    // beta 0 takes the root expansion for every query, which differs from the sums.
    const std::vector<float> exact = compute(*engine, queries, kLargeBeta);
    const std::vector<float> root = compute(*engine, queries, 0.0f);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) differing += same_bits(exact[i], root[i]) ? 0 : 1;
    EXPECT_GT(differing, queries.size() / 2);
}

// ---- timing of the call and streams -------------------------------------------------

TEST(TraversalStreams, ComputeRightAfterConstructionMatchesALaterCall) {
    const tree_test::Mesh mesh = tree_test::sphere_mesh(4);
    const auto queries = spread_queries(box_of(triangles_of(mesh)), 100, 24);
    const auto d_soup = to_device(tree_test::soup(mesh));
    const auto d_queries = to_device(flatten(queries));
    const auto engine =
        for_tested_walk(TorvexBackend<Triangle>::CreateFromTriangles(d_soup.get(), mesh.triangle_count(), 0));
    const device_ptr<float> early = engine->compute(d_queries.get(), queries.size(), -1.0f, -1.0f, 0);
    const std::vector<float> first = to_host(early.get(), queries.size());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    expect_same_bits(first, compute(*engine, queries, -1.0f), "right after construction");
}

TEST(TraversalStreams, TwoStreamsOnOneEngine) {
    const Shape shape = teapot_or_sphere();
    const Box box = box_of(shape.triangles);
    const auto qa = spread_queries(box, 150, 25), qb = spread_queries(box, 170, 26);
    cudaStream_t sa = nullptr, sb = nullptr;
    ASSERT_EQ(cudaStreamCreate(&sa), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&sb), cudaSuccess);
    const auto da = to_device(flatten(qa)), db = to_device(flatten(qb));
    std::vector<float> ra, rb;
    {
        const device_ptr<float> a = shape.engine->compute(da.get(), qa.size(), -1.0f, -1.0f,
                                                          reinterpret_cast<unsigned long>(sa));
        const device_ptr<float> b = shape.engine->compute(db.get(), qb.size(), -1.0f, -1.0f,
                                                          reinterpret_cast<unsigned long>(sb));
        ASSERT_EQ(cudaStreamSynchronize(sa), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(sb), cudaSuccess);
        ra = to_host(a.get(), qa.size());
        rb = to_host(b.get(), qb.size());
    }
    expect_same_bits(ra, compute(*shape.engine, qa, -1.0f), "stream a");
    expect_same_bits(rb, compute(*shape.engine, qb, -1.0f), "stream b");
    EXPECT_EQ(cudaStreamDestroy(sa), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(sb), cudaSuccess);
}

// ---- deep trees -----------------------------------------------------------------------

// A walk that needs more than 64 stack entries handles the children that find
// the stack full during their parent's visit (far field or an exact sum of
// their leaves). At a large beta every query walks the whole tree, so the
// overflowing children are summed exactly: brute force up to summation order.
// The queries sit at every scale around the point the cubes shrink to;
// epsilon is far below their distances, where the double reference is the
// plain dipole.
TEST(TraversalDeepTree, StackOverflowKeepsResultsRight) {
    const tree_test::Cloud cloud = shrinking_clusters(11, 27);
    const auto engine = cloud_engine(cloud);
    ASSERT_GT(stack_entries_needed(tree_test::copy_tree(*engine)), 64u) << "the input must overflow the stack";
    const std::vector<PointNormal> points = points_of(cloud);
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const Vec3 limit{5.0f / 3.0f, 5.0f / 3.0f, 5.0f / 3.0f};
    std::vector<Vec3> deep;  // reach 4^-(k % 12)
    for (int k = 0; k < 192; ++k)
        deep.push_back(limit + Vec3{unit(rng), unit(rng), unit(rng)} * std::ldexp(1.0f, -2 * (k % 12)));
    const float epsilon = 1e-9f;
    expect_large_beta_exact(*engine, points, concatenate(deep, spread_queries(box_of(points), 64, 28)),
                            "shrinking clusters", epsilon);

    // At the default beta the deep levels take far fields and overflowing
    // children together with other lanes; values do not depend on the batch.
    const std::vector<float> approximate = compute(*engine, deep, -1.0f, epsilon);
    std::vector<Vec3> reversed(deep.rbegin(), deep.rend());
    std::vector<float> back = compute(*engine, reversed, -1.0f, epsilon);
    std::reverse(back.begin(), back.end());
    expect_same_bits(approximate, back, "reversed queries on a deep tree");
    // Accuracy where the expansions are representable: the clusters' moments
    // shrink with the 4th to 8th power of 4^-level and leave half precision's
    // range at the finer levels (there the errors are the same with a stack
    // large enough for the whole walk), so the target is checked at reach 1
    // and 1/4.
    const std::vector<float> reference = brute(*engine, deep, epsilon);
    double total = 0;
    int counted = 0;
    for (std::size_t i = 0; i < deep.size(); ++i) {
        ASSERT_TRUE(std::isfinite(approximate[i])) << i;
        if (i % 12 < 2) {
            total += std::fabs(approximate[i] - reference[i]);
            ++counted;
        }
    }
    EXPECT_LT(total / counted, 2e-3) << "mean absolute error at the default beta";
}

// ---- scale ------------------------------------------------------------------------------

tree_test::Mesh scaled(tree_test::Mesh mesh, float factor) {
    for (float& v : mesh.vertices) v *= factor;
    return mesh;
}

tree_test::Cloud scaled(tree_test::Cloud cloud, float factor) {
    for (float& v : cloud.points) v *= factor;
    for (float& v : cloud.normals) v *= factor * factor;
    return cloud;
}

std::vector<Vec3> scaled(std::vector<Vec3> queries, float factor) {
    for (Vec3& q : queries) q = q * factor;
    return queries;
}

// The engine stores every model at the same size (a power of two times the
// caller's units), so copies scaled by powers of two give the same bits.
// A factor of 1000 rounds the input; those results stay within the
// approximation's own error. The base model is 128 units across, whose
// moments would leave half precision's range unscaled.
TEST(TraversalScale, MeshResultsDoNotDependOnTheModelsSize) {
    tree_test::Mesh mesh;
    if (!tree_test::load_obj(tree_test::mesh_dir() + "/spot.obj", mesh)) mesh = tree_test::sphere_mesh(5);
    mesh = scaled(mesh, 64.0f);
    const std::vector<Triangle> triangles = triangles_of(mesh);
    const Box box = box_of(triangles);
    const auto queries = concatenate(spread_queries(box, 200, 30),
                                     near_surface_queries(triangles, 60, 1e-2f * box.diagonal(), 31));
    const auto base = mesh_engine(mesh);
    const std::vector<float> unit = compute(*base, queries, -1.0f);
    const std::vector<float> reference = brute(*base, queries);
    double total = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) total += std::fabs(unit[i] - reference[i]);
    EXPECT_LT(total / queries.size(), 2e-3) << "the 128-unit model against brute force";
    for (int k : {-40, -10, 10, 30}) {
        const float factor = std::ldexp(1.0f, k);
        const std::vector<float> r = compute(*mesh_engine(scaled(mesh, factor)), scaled(queries, factor), -1.0f);
        expect_same_bits(r, unit, ("scaled by 2^" + std::to_string(k)).c_str());
    }
    const std::vector<float> r = compute(*mesh_engine(scaled(mesh, 1000.0f)), scaled(queries, 1000.0f), -1.0f);
    double worst = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        ASSERT_TRUE(std::isfinite(r[i])) << i;
        worst = std::max(worst, double(std::fabs(r[i] - unit[i])));
    }
    EXPECT_LT(worst, 2e-2) << "scaled by 1000, against the unscaled model";
}

// Points: epsilon is a length and scales with the model.
TEST(TraversalScale, PointResultsDoNotDependOnTheModelsSize) {
    const tree_test::Cloud cloud = tree_test::sphere_cloud(4000, 32);
    const std::vector<PointNormal> points = points_of(cloud);
    const auto queries = concatenate(spread_queries(box_of(points), 200, 33),
                                     near_surface_queries(points, 60, 0.003f, 34));
    const std::vector<float> unit = compute(*cloud_engine(cloud), queries, -1.0f, 0.004f);
    for (float factor : {std::ldexp(1.0f, -10), std::ldexp(1.0f, 10)}) {
        const std::vector<float> r =
            compute(*cloud_engine(scaled(cloud, factor)), scaled(queries, factor), -1.0f, 0.004f * factor);
        expect_same_bits(r, unit, factor < 1 ? "points scaled by 2^-10" : "points scaled by 2^10");
    }
}

// ---- allocation failures ---------------------------------------------------------------

#if defined(TORVEX_CPU_DEVICE)
// The result, the permutation, the Morton keys and the counter: a failed
// allocation raises std::bad_alloc, nothing is launched and nothing stays
// allocated. The device's capacity is set so that exactly the n-th
// allocation of the call does not fit.
TEST(TraversalAllocation, FailedAllocationsRaiseAndLeaveNothingBehind) {
    const Shape shape = teapot_or_sphere();
    const auto queries = spread_queries(box_of(shape.triangles), 64, 31);
    const auto d_queries = to_device(flatten(queries));
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::size_t live = cpu_device::control::live_bytes(0);
    const std::size_t allocations = cpu_device::control::live_allocations(0);
    const std::size_t q = queries.size();
    struct Case {
        const char* what;
        std::size_t room;     // bytes that fit beside what is live
        std::size_t count;    // queries of the call
    };
    for (Case c : {Case{"result", 4 * q - 1, q}, Case{"permutation", 8 * q - 1, q},
                   Case{"keys", 16 * q - 1, q}, Case{"counter (no queries)", 3, 0}}) {
        cpu_device::control::set_memory_capacity(0, live + c.room);
        EXPECT_THROW(shape.engine->compute(d_queries.get(), c.count, -1.0f, -1.0f, 0), std::bad_alloc) << c.what;
        cpu_device::control::reset();
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what << ": the handled failure is cleared";
        EXPECT_EQ(cpu_device::control::live_bytes(0), live) << c.what;
        EXPECT_EQ(cpu_device::control::live_allocations(0), allocations) << c.what;
    }
    cpu_device::control::fail_next_allocation();
    EXPECT_THROW(shape.engine->compute(d_queries.get(), q, -1.0f, -1.0f, 0), std::bad_alloc);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // And the engine still answers afterwards.
    EXPECT_EQ(compute(*shape.engine, queries, -1.0f).size(), q);
}
#endif

}  // namespace
