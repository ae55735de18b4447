// The whole build through the factories: finished trees on real meshes and
// point clouds, the smallest trees, released scratch memory, the solver's
// zero normals, the power-of-two storage scale and non-finite input.
#include "test_build_support.h"

#if defined(TORVEX_CPU_DEVICE)
#include <cpu_device/control.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using tree_test::Cloud;
using tree_test::Mesh;
using tree_test::TreeCopy;

std::unique_ptr<TorvexBackend<Triangle>> build_mesh(Mesh const& mesh) { return tree_test::mesh_engine(mesh); }

std::unique_ptr<TorvexBackend<PointNormal>> build_cloud(Cloud const& cloud) { return tree_test::cloud_engine(cloud); }

template <typename G>
void expect_finished_tree(TorvexBackend<G> const& backend) {
    const TreeCopy<G> t = tree_test::copy_tree(backend);
    ASSERT_EQ(t.leaves, (backend.count + 31) / 32);
    ASSERT_GE(t.node_count, t.leaves > 1 ? 1u : 0u);
    ASSERT_LE(t.node_count, t.leaves - 1);
    std::vector<unsigned> owner_of_node, owner_of_leaf;
    tree_test::expect_tree_structure(t, owner_of_node, owner_of_leaf);
    tree_test::expect_child_boxes_within_half_step(t);
    tree_test::expect_radii_and_zero_orders(t);
}

TEST(Build, FinishedTreesOnSharedMeshes) {
    for (const char* name : {"stanford-bunny.obj", "teapot.obj", "spot.obj", "fandisk.obj", "cow.obj"}) {
        SCOPED_TRACE(name);
        Mesh mesh;
        TREE_TEST_LOAD_MESH_OR_SKIP(name, mesh);
        expect_finished_tree(*build_mesh(mesh));
    }
}

TEST(Build, FinishedTreesOnPointClouds) {
    expect_finished_tree(*build_cloud(tree_test::random_cloud(50000, 11)));
    expect_finished_tree(*build_cloud(tree_test::clustered_cloud(40000, 12)));
    expect_finished_tree(*build_cloud(tree_test::sphere_cloud(3000, 13)));
}

// 32 elements: one leaf and no node; 33: two leaves (32 and 1 elements) under
// a root with two leaf slots. The leaf expansions sum the scaled normals.
TEST(Build, ThirtyTwoAndThirtyThreeElements) {
    const Mesh sphere = tree_test::sphere_mesh(2);  // 128 triangles
    for (unsigned n : {32u, 33u}) {
        SCOPED_TRACE(testing::Message() << n << " triangles");
        Mesh part = sphere;
        part.indices.resize(3 * n);
        const auto backend = build_mesh(part);
        const auto t = tree_test::copy_tree(*backend);
        EXPECT_EQ(t.leaves, n == 32 ? 1u : 2u);
        EXPECT_EQ(t.node_count, n == 32 ? 0u : 1u);
        if (n == 33) {
            EXPECT_EQ(t.nodes[0].getChildMeta(0), ChildType::Leaf);
            EXPECT_EQ(t.nodes[0].getChildMeta(1), ChildType::Leaf);
            EXPECT_EQ(t.nodes[0].getChildMeta(2), ChildType::Empty);
        }
        for (unsigned l = 0; l < t.leaves; ++l) {
            double z[3] = {0, 0, 0}, area = 0;
            for (std::size_t e = 32 * l; e < std::min<std::size_t>(n, 32 * l + 32); ++e) {
                const Vec3 normal = t.element(e).get_scaled_normal();
                z[0] += normal.x, z[1] += normal.y, z[2] += normal.z;
                area += normal.length();
            }
            const TailorCoefficients c = TailorCoefficients::from_f16(t.leaf_coefficients[l]);
            EXPECT_NEAR(c.zero_order.x, z[0], area / 1024);
            EXPECT_NEAR(c.zero_order.y, z[1], area / 1024);
            EXPECT_NEAR(c.zero_order.z, z[2], area / 1024);
        }
        std::vector<unsigned> owner_of_node, owner_of_leaf;
        tree_test::expect_tree_structure(t, owner_of_node, owner_of_leaf);
        tree_test::expect_radii_and_zero_orders(t);
    }
}

#if defined(TORVEX_CPU_DEVICE)
// Once a factory has returned and build_done has passed, only the backend's own
// buffers are allocated; destroying it releases those too.
// The build's hook runs after every stage in build order and sees each
// stage's output before it is released: sorted codes carrying a stable
// permutation, the first code of every leaf, the node count the device holds.
// The hooked build gives the factory's order and geometry.
TEST(BuildPipeline, HookSeesEveryStageInOrderWithItsOutputs) {
    const Cloud cloud = tree_test::clustered_cloud(5000, 17);
    TorvexBackend<PointNormal> engine(cloud.size(), 0);
    ASSERT_TRUE(engine.buffers_allocated());
    std::vector<BuildStage> seen;
    std::vector<unsigned long> codes;
    tree_test::build_cloud_with_hook(engine, cloud, [&](BuildStage stage, BuildState<PointNormal>& s) {
        seen.push_back(stage);
        cudaStreamSynchronize(engine.stream);
        if (stage == BuildStage::sort) {
            codes = tree_test::read_device(s.morton_codes.get(), engine.count);
            const auto order = tree_test::read_device(engine.sorted_indices, engine.count);
            std::vector<char> hit(engine.count, 0);
            for (std::size_t i = 0; i < engine.count; ++i) {
                ASSERT_LT(order[i], engine.count);
                hit[order[i]] = 1;
                if (i > 0) {
                    ASSERT_LE(codes[i - 1], codes[i]) << "position " << i;
                    if (codes[i - 1] == codes[i]) ASSERT_LT(order[i - 1], order[i]) << "position " << i;
                }
            }
            EXPECT_EQ(std::count(hit.begin(), hit.end(), 1), static_cast<long>(engine.count));
        } else if (stage == BuildStage::leaf_codes) {
            const auto keys = tree_test::read_device(s.leaf_codes.get(), engine.leaf_count());
            for (std::size_t j = 0; j < keys.size(); ++j) ASSERT_EQ(keys[j], codes[32 * j]) << "leaf " << j;
        } else if (stage == BuildStage::node_count) {
            EXPECT_EQ(s.node_count, tree_test::read_device(engine.bvh8_node_count, 1)[0]);
            EXPECT_GE(s.node_count, 1u);
        }
    });
    EXPECT_EQ(seen, std::vector<BuildStage>(std::begin(BUILD_STAGES), std::end(BUILD_STAGES)));
    std::vector<std::string> names;
    for (BuildStage stage : BUILD_STAGES) names.push_back(build_stage_name(stage));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "stage names are distinct";

    const auto reference = build_cloud(cloud);
    const TreeCopy<PointNormal> hooked = tree_test::copy_tree(engine), built = tree_test::copy_tree(*reference);
    EXPECT_EQ(hooked.sorted_indices, built.sorted_indices);
    EXPECT_EQ(hooked.geometry, built.geometry);
    EXPECT_EQ(hooked.node_count, built.node_count);
    expect_finished_tree(engine);
}

TEST(Build, NoScratchAllocationOutlivesTheBuild) {
    const std::size_t before = cpu_device::control::live_allocations(0);
    const Mesh sphere = tree_test::sphere_mesh(5);
    for (unsigned n : {20u, 33u, 5000u, 8192u}) {
        SCOPED_TRACE(testing::Message() << n << " elements");
        Mesh part = sphere;
        part.indices.resize(3 * n);
        {
            const auto backend = build_mesh(part);
            cudaEventSynchronize(backend->build_done);
            // Seven engine buffers, the CPU walk's three records and their
            // clusters' masses; none of the node arrays for one leaf.
            const std::size_t own = n > 32 ? 11 : 5;
            EXPECT_EQ(cpu_device::control::live_allocations(0), before + own);
        }
        EXPECT_EQ(cpu_device::control::live_allocations(0), before);
        const Cloud cloud = tree_test::sphere_cloud(n, n);
        {
            const auto backend = build_cloud(cloud);
            cudaEventSynchronize(backend->build_done);
            EXPECT_EQ(cpu_device::control::live_allocations(0), before + (n > 32 ? 11 : 5));
        }
        EXPECT_EQ(cpu_device::control::live_allocations(0), before);
    }
}

// A device without cooperative launch: the factory raises and leaves nothing allocated.
TEST(Build, FactoryRaisesWithoutCooperativeLaunch) {
    const std::size_t before = cpu_device::control::live_allocations(0);
    const Cloud cloud = tree_test::random_cloud(1000, 5);
    cpu_device::control::set_cooperative_launch(0, false);
    EXPECT_THROW(build_cloud(cloud), std::runtime_error);
    cpu_device::control::set_cooperative_launch(0, true);
    EXPECT_EQ(cpu_device::control::live_allocations(0), before);
}
#endif

// Normals play no part in the order or the shape: two clouds that differ only
// in their normals get the same sorted order, boxes and slots.
TEST(Build, NormalsDoNotChangeTheTreeShape) {
    const Cloud a = tree_test::clustered_cloud(20000, 23);
    Cloud b = a;
    std::mt19937 rng(24);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& x : b.normals) x = normal(rng);
    const auto ta = tree_test::copy_tree(*build_cloud(a));
    const auto tb = tree_test::copy_tree(*build_cloud(b));
    EXPECT_EQ(ta.sorted_indices, tb.sorted_indices);
    ASSERT_EQ(ta.node_boxes.size(), tb.node_boxes.size());
    EXPECT_EQ(std::memcmp(ta.node_boxes.data(), tb.node_boxes.data(), ta.node_boxes.size() * sizeof(AABB)), 0);
    ASSERT_EQ(ta.node_count, tb.node_count);
    std::vector<unsigned> na, la, nb, lb;
    tree_test::expect_tree_structure(ta, na, la);
    tree_test::expect_tree_structure(tb, nb, lb);
    // Owners by slot structure: the same leaves under nodes of the same bounds.
    for (unsigned l = 0; l < ta.leaves; ++l) {
        ASSERT_NE(la[l], INVALID_INDEX);
        EXPECT_EQ(std::memcmp(&ta.nodes[la[l]].bounds, &tb.nodes[lb[l]].bounds, sizeof(AABB)), 0) << "leaf " << l;
    }
}

TEST(Build, SolverEngineHasAllZeroExpansions) {
    const Cloud cloud = tree_test::clustered_cloud(10000, 21);
    const auto backend = tree_test::solver_engine(cloud);
    const auto t = tree_test::copy_tree(*backend);
    ASSERT_GE(t.node_count, 1u);
    for (unsigned l = 0; l < t.leaves; ++l) {
        const TailorCoefficients c = TailorCoefficients::from_f16(t.leaf_coefficients[l]);
        for (float v : reinterpret_cast<float const(&)[30]>(c)) ASSERT_EQ(v, 0.0f) << "leaf " << l;
    }
    for (unsigned i = 0; i < t.node_count; ++i)
        for (double v : tree_test::decoded_coefficients(t.nodes[i])) ASSERT_EQ(v, 0.0) << "node " << i;
}

// The nodes in a canonical order (breadth first from the root, slots in
// order) with child_base renumbered accordingly, so trees whose nodes of one
// level were numbered in another order compare equal.
template <typename G>
std::vector<BVH8Node> canonical_nodes(TreeCopy<G> const& t, std::vector<LeafPointers>& leaf_pointers) {
    std::vector<unsigned> order = {0};
    std::vector<BVH8Node> out;
    leaf_pointers.clear();
    for (std::size_t k = 0; k < order.size() && t.node_count != 0; ++k) {
        BVH8Node node = t.nodes[order[k]];
        const unsigned c = tree_test::occupied_slots(node);
        unsigned internal = 0;
        for (unsigned s = 0; s < c; ++s)
            if (node.getChildMeta(s) == ChildType::Internal) order.push_back(node.child_base + internal++);
        node.child_base = internal != 0 ? static_cast<unsigned>(order.size() - internal) : 0;
        out.push_back(node);
        leaf_pointers.push_back(t.leaf_pointers[order[k]]);
    }
    return out;
}

template <typename G>
void expect_same_tree_contents(TreeCopy<G> const& a, TreeCopy<G> const& b) {
    EXPECT_EQ(a.sorted_indices, b.sorted_indices);
    ASSERT_EQ(a.geometry.size(), b.geometry.size());
    EXPECT_EQ(std::memcmp(a.geometry.data(), b.geometry.data(), a.geometry.size() * sizeof(float)), 0);
    ASSERT_EQ(a.node_boxes.size(), b.node_boxes.size());
    EXPECT_EQ(std::memcmp(a.node_boxes.data(), b.node_boxes.data(), a.node_boxes.size() * sizeof(AABB)), 0);
    ASSERT_EQ(a.leaf_coefficients.size(), b.leaf_coefficients.size());
    EXPECT_EQ(std::memcmp(a.leaf_coefficients.data(), b.leaf_coefficients.data(),
                          a.leaf_coefficients.size() * sizeof(TailorCoefficientsF16)),
              0);
    ASSERT_EQ(a.node_count, b.node_count);
    std::vector<LeafPointers> pa, pb;
    const auto na = canonical_nodes(a, pa), nb = canonical_nodes(b, pb);
    for (std::size_t i = 0; i < na.size(); ++i) {
        // Bounds, child_base and child_meta; the trailing word carries no meaning.
        EXPECT_EQ(std::memcmp(&na[i], &nb[i], offsetof(BVH8Node, child_meta) + sizeof(na[i].child_meta)), 0)
            << "node " << i;
        // Entries of empty slots are never written.
        EXPECT_EQ(std::memcmp(na[i].child_boxes, nb[i].child_boxes,
                              tree_test::occupied_slots(na[i]) * sizeof(AABB8BitApprox)),
                  0)
            << "node " << i;
        EXPECT_EQ(std::memcmp(&na[i].tailor, &nb[i].tailor, sizeof(na[i].tailor)), 0) << "node " << i;
        EXPECT_EQ(std::memcmp(&pa[i], &pb[i], sizeof(LeafPointers)), 0) << "node " << i;
    }
}

std::vector<float> brute(TorvexBackend<Triangle> const& backend, std::vector<float> const& queries) {
    return tree_test::brute_force(backend, queries);
}

std::vector<float> brute(TorvexBackend<PointNormal> const& backend, std::vector<float> const& queries,
                         float epsilon) {
    return tree_test::brute_force(backend, queries, epsilon);
}

std::vector<float> scaled(std::vector<float> v, float s) {
    for (float& x : v) x *= s;
    return v;
}

std::vector<float> random_queries(std::size_t count, float lo, float hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> q(3 * count);
    for (float& x : q) x = u(rng);
    return q;
}

// Queries at distances 100 to 200 from the origin, in random directions.
std::vector<float> far_queries(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> distance(100.0f, 200.0f);
    std::vector<float> q;
    for (std::size_t i = 0; i < count; ++i) {
        const float d[3] = {normal(rng), normal(rng), normal(rng)};
        const float r = distance(rng) / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        q.insert(q.end(), {d[0] * r, d[1] * r, d[2] * r});
    }
    return q;
}

bool same_bits(std::vector<float> const& a, std::vector<float> const& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A model and its copies scaled by 2^-20 ... 2^20 store the same geometry and
// tree bit for bit, and give bit-identical exact winding numbers for the
// correspondingly scaled queries (and epsilon), near the surface as well as
// far from it: no element term depends on the units.
TEST(BuildScale, PowerOfTwoCopiesStoreTheSameTree) {
    Mesh mesh;
    TREE_TEST_LOAD_MESH_OR_SKIP("spot.obj", mesh);
    const auto reference = build_mesh(mesh);
    const auto ref_tree = tree_test::copy_tree(*reference);
    const std::vector<float> near = random_queries(300, -1.5f, 1.5f, 3);
    const std::vector<float> far = far_queries(100, 4);
    const std::vector<float> ref_near = brute(*reference, near);
    const std::vector<float> ref_far = brute(*reference, far);
    const Cloud cloud = tree_test::sphere_cloud(5000, 8, 0.75f);
    const auto ref_cloud = build_cloud(cloud);
    const auto ref_cloud_tree = tree_test::copy_tree(*ref_cloud);
    const std::vector<float> ref_cloud_near = brute(*ref_cloud, near, 0.01f);
    for (int m : {-20, -10, 10, 20}) {
        SCOPED_TRACE(testing::Message() << "scale 2^" << m);
        const float s = std::ldexp(1.0f, m);
        Mesh copy = mesh;
        copy.vertices = scaled(mesh.vertices, s);
        const auto backend = build_mesh(copy);
        const auto tree = tree_test::copy_tree(*backend);
        EXPECT_EQ(tree.scale * s, ref_tree.scale);
        expect_same_tree_contents(ref_tree, tree);
        EXPECT_TRUE(same_bits(brute(*backend, scaled(far, s)), ref_far));
        EXPECT_TRUE(same_bits(brute(*backend, scaled(near, s)), ref_near));

        Cloud cloud_copy = cloud;
        cloud_copy.points = scaled(cloud.points, s);
        cloud_copy.normals = scaled(cloud.normals, s * s);
        const auto cloud_backend = build_cloud(cloud_copy);
        const auto cloud_tree = tree_test::copy_tree(*cloud_backend);
        EXPECT_EQ(cloud_tree.scale * s, ref_cloud_tree.scale);
        expect_same_tree_contents(ref_cloud_tree, cloud_tree);
        EXPECT_TRUE(same_bits(brute(*cloud_backend, scaled(near, s), 0.01f * s), ref_cloud_near));
    }
}

template <typename G>
void expect_all_coefficients_finite(TreeCopy<G> const& t) {
    for (unsigned l = 0; l < t.leaves; ++l) {
        const TailorCoefficients c = TailorCoefficients::from_f16(t.leaf_coefficients[l]);
        for (float v : reinterpret_cast<float const(&)[30]>(c)) ASSERT_TRUE(std::isfinite(v)) << "leaf " << l;
    }
    for (unsigned i = 0; i < t.node_count; ++i)
        for (double v : tree_test::decoded_coefficients(t.nodes[i])) ASSERT_TRUE(std::isfinite(v)) << "node " << i;
}

// Models far larger or smaller than a unit (a mesh in millimetres, a model of
// a few thousandths of a unit, models from 1e-12 to 1e12 across) are built
// without a single non-finite coefficient, and their far field keeps its
// meaning.
TEST(BuildScale, LargeAndSmallModelsKeepFiniteExpansions) {
    Mesh mesh;
    TREE_TEST_LOAD_MESH_OR_SKIP("stanford-bunny.obj", mesh);
    for (float s : {1000.0f, 1e6f, 1e-3f, 1e-11f, 2e11f, 6.4e12f}) {
        SCOPED_TRACE(testing::Message() << "scale " << s);
        Mesh copy = mesh;
        copy.vertices = scaled(mesh.vertices, s);
        const auto backend = build_mesh(copy);
        const auto tree = tree_test::copy_tree(*backend);
        expect_all_coefficients_finite(tree);
        tree_test::expect_radii_and_zero_orders(tree);
    }
}

// The stored scene's largest extent lands in [4, 8), or in [8, 16) from 2^20
// elements on; a scene of one point or with non-finite coordinates keeps the
// caller's units.
TEST(BuildScale, StoredExtentLandsInItsRange) {
    struct Case {
        std::size_t n;
        float factor;
        float low, high;
    };
    const Case cases[] = {{1000, 1.0f, 4, 8},      {1000, 1e-3f, 4, 8},     {1000, 3e5f, 4, 8},
                          {1000, 7.9f, 4, 8},      {(1u << 20) - 1, 1.0f, 4, 8}, {1u << 20, 1.0f, 8, 16},
                          {1u << 20, 123.0f, 8, 16}, {1000, 1e-12f, 4, 8},  {1000, 1e12f, 4, 8}};
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " points times " << c.factor);
        Cloud cloud = tree_test::random_cloud(c.n, 5);
        cloud.points = scaled(cloud.points, c.factor);
        const auto backend = build_cloud(cloud);
        const auto t = tree_test::copy_tree(*backend);
        const Vec3 e = t.node_boxes[0].diagonal();
        const float largest = std::max({e.x, e.y, e.z});
        EXPECT_GE(largest, c.low);
        EXPECT_LT(largest, c.high);
        int exponent = 0;
        EXPECT_EQ(std::frexp(t.scale, &exponent), 0.5f) << "a power of two";
    }
    Cloud one = tree_test::random_cloud(1, 6);
    EXPECT_EQ(build_cloud(one)->scale, 1.0f);
    Cloud infinite = tree_test::random_cloud(100, 7);
    infinite.points[4] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(build_cloud(infinite)->scale, 1.0f);
}

// Non-finite coordinates leave the build with a well-formed tree (their
// values propagate into the expansions that contain them).
TEST(Build, NonFiniteCoordinatesStillBuild) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float bad : {nan, inf, -inf}) {
        SCOPED_TRACE(testing::Message() << "value " << bad);
        Cloud cloud = tree_test::random_cloud(5000, 17);
        for (std::size_t i = 0; i < cloud.size(); i += 37) cloud.points[3 * i + (i % 3)] = bad;
        const auto backend = build_cloud(cloud);
        const auto t = tree_test::copy_tree(*backend);
        std::vector<unsigned> owner_of_node, owner_of_leaf;
        tree_test::expect_tree_structure(t, owner_of_node, owner_of_leaf);
        Mesh mesh = tree_test::sphere_mesh(5);
        for (std::size_t v = 0; v < mesh.vertices.size(); v += 101) mesh.vertices[v] = bad;
        const auto mesh_backend = build_mesh(mesh);
        const auto mt = tree_test::copy_tree(*mesh_backend);
        tree_test::expect_tree_structure(mt, owner_of_node, owner_of_leaf);
    }
}

}  // namespace
