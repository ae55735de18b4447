// Collapse of the binary tree into the 8-wide tree, and the nodes' distance
// bounds: shapes of small trees, the invariants of every finished tree, and
// inputs whose boxes are not finite.
#include "kernels/binary2bvh8.h"
#include "test_build_support.h"

#if defined(TORVEX_CPU_DEVICE)
#include <cpu_device/control.h>
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using tree_test::run_stages;
using tree_test::to_soa;

constexpr unsigned NONE = 0xFFFFFFFFu;

std::vector<PointNormal> line_of_points(std::size_t n) {
    std::vector<PointNormal> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = {{0.01f * i, 0.001f * (i % 7), 0.5f}, {0.0f, 0.0f, 1e-3f}};
    return p;
}

// The parent arrays agree with the slots: leaf_parents names the node holding
// each leaf, node_parents the node whose internal slot leads to each node.
template <typename G>
void expect_parents_point_back(tree_test::StageRun<G> const& run) {
    std::vector<unsigned> owner_of_node, owner_of_leaf;
    tree_test::expect_tree_structure(run.tree, owner_of_node, owner_of_leaf);
    for (unsigned l = 0; l < run.tree.leaves; ++l) EXPECT_EQ(run.leaf_parents[l], owner_of_leaf[l]) << "leaf " << l;
    for (unsigned i = 0; i < run.tree.node_count; ++i) EXPECT_EQ(run.node_parents[i], owner_of_node[i]) << "node " << i;
}

TEST(Bvh8Conversion, OneLeafHasNoNodes) {
    const auto elements = line_of_points(20);
    const auto run = run_stages<PointNormal>(to_soa(elements), elements.size(), {0});
    EXPECT_EQ(run.tree.node_count, 0u);
    EXPECT_EQ(run.leaf_parents[0], NONE);
}

// 33 elements: one node (the root) with leaves 0 and 1 in slots 0 and 1.
TEST(Bvh8Conversion, TwoLeavesMakeOneNode) {
    const auto elements = line_of_points(33);
    const auto run = run_stages<PointNormal>(to_soa(elements), elements.size(), {0, 5});
    ASSERT_EQ(run.tree.node_count, 1u);
    EXPECT_EQ(run.node_parents[0], NONE);
    EXPECT_EQ(run.leaf_parents, (std::vector<unsigned>{0, 0}));
    BVH8Node const& root = run.tree.nodes[0];
    EXPECT_EQ(root.getChildMeta(0), ChildType::Leaf);
    EXPECT_EQ(root.getChildMeta(1), ChildType::Leaf);
    EXPECT_EQ(run.tree.leaf_pointers[0].leaf_index[0], 0u);
    EXPECT_EQ(run.tree.leaf_pointers[0].leaf_index[1], 1u);
    for (unsigned s = 2; s < 8; ++s) {
        EXPECT_EQ(root.getChildMeta(s), ChildType::Empty);
        EXPECT_EQ(run.tree.leaf_pointers[0].leaf_index[s], NONE);
    }
    // The root's bounds are the binary root's record, with its own radius byte.
    AABB const& binary_root = run.tree.node_boxes[0];
    EXPECT_EQ(root.bounds.min.x, binary_root.min.x);
    EXPECT_EQ(root.bounds.max.y, binary_root.max.y);
    EXPECT_EQ(root.bounds.com.x, binary_root.com.x);
    // Radius: the farthest of the 33 points from the decoded centre.
    double farthest = 0;
    for (auto const& p : elements) farthest = std::max(farthest, double(p.max_distance_to(root.bounds.center())));
    EXPECT_NEAR(run.max_distances[0], farthest, 1e-6 * farthest);
}

// A complete binary tree over 64 leaves, every box larger than its children's:
// each collapse opens three binary levels, giving a root with 8 internal
// children of 8 leaves each. Equal candidates open in list order (an opened
// node's left child keeps its place, its right child goes to the end), which
// puts the eight subtrees of a node in bit-reversed order.
TEST(Bvh8Conversion, SixtyFourLeavesFormACompleteTree) {
    std::vector<PointNormal> elements;
    for (unsigned j = 0; j < 64; ++j)
        for (unsigned e = 0; e < 32; ++e)
            elements.push_back({{float(j) + 0.5f * (e % 2), 0.25f * (e % 3), 0.125f * (e % 5)}, {0, 0, 1}});
    std::vector<unsigned long> keys(64);
    for (unsigned j = 0; j < 64; ++j) keys[j] = j;
    const auto run = run_stages<PointNormal>(to_soa(elements), elements.size(), keys);
    ASSERT_EQ(run.tree.node_count, 9u);
    const unsigned bit_reversed[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    BVH8Node const& root = run.tree.nodes[0];
    EXPECT_EQ(root.child_base, 1u);
    for (unsigned s = 0; s < 8; ++s) {
        EXPECT_EQ(root.getChildMeta(s), ChildType::Internal);
        BVH8Node const& child = run.tree.nodes[1 + s];
        for (unsigned t = 0; t < 8; ++t) {
            EXPECT_EQ(child.getChildMeta(t), ChildType::Leaf);
            EXPECT_EQ(run.tree.leaf_pointers[1 + s].leaf_index[t], 8 * bit_reversed[s] + bit_reversed[t])
                << "node " << 1 + s << " slot " << t;
        }
    }
    expect_parents_point_back(run);
}

// Invariants of trees over random and clustered clouds in Morton order.
TEST(Bvh8Conversion, InvariantsOnPointClouds) {
    struct Case {
        const char* name;
        tree_test::Cloud cloud;
    };
    const Case cases[] = {
        {"uniform 20000", tree_test::random_cloud(20000, 1)},
        {"clustered 30000", tree_test::clustered_cloud(30000, 2)},
        {"sphere 5000", tree_test::sphere_cloud(5000, 3)},
        {"uniform 1000 (not a multiple of 32)", tree_test::random_cloud(1000, 4)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sorted = tree_test::sort_points(c.cloud);
        const auto run = run_stages<PointNormal>(to_soa(sorted.elements), sorted.elements.size(), sorted.leaf_keys);
        ASSERT_GE(run.tree.node_count, 1u);
        ASSERT_LE(run.tree.node_count, run.tree.leaves - 1);
        expect_parents_point_back(run);
        tree_test::expect_child_boxes_within_half_step(run.tree);
        tree_test::expect_radii_and_zero_orders(run.tree);
        // The exact radius of each node, before quantisation.
        const auto range = tree_test::element_ranges(run.tree);
        for (unsigned i = 0; i < run.tree.node_count; ++i) {
            const Vec3 centre = run.tree.nodes[i].bounds.center();
            float farthest = 0;
            for (std::size_t e = range[i].first; e < range[i].second; ++e)
                farthest = std::max(farthest, sorted.elements[e].max_distance_to(centre));
            EXPECT_NEAR(run.max_distances[i], farthest, 1e-6f * farthest) << "node " << i;
        }
    }
}

// Every byte of a node is written by the conversion, over whatever the node
// array held: empty slots' boxes, the expansion block (the upward pass fills
// it later) and the reserved word read back as zero.
TEST(Bvh8Conversion, NodesAreWrittenWholeOverGarbage) {
    const tree_test::Cloud cloud = tree_test::random_cloud(3000, 9);
    TorvexBackend<PointNormal> engine(cloud.size(), 0);
    ASSERT_TRUE(engine.buffers_allocated());
    cudaMemset(engine.bvh8_nodes, 0xAB, engine.internal_node_count() * sizeof(BVH8Node));
    std::vector<BVH8Node> nodes;
    tree_test::build_cloud_with_hook(engine, cloud, [&](BuildStage stage, BuildState<PointNormal>& s) {
        if (stage != BuildStage::node_count) return;
        cudaStreamSynchronize(engine.stream);
        nodes = tree_test::read_device(engine.bvh8_nodes, s.node_count);
    });
    ASSERT_GE(nodes.size(), 2u);
    bool some_empty_slot = false;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        BVH8Node const& node = nodes[i];
        for (unsigned slot = tree_test::occupied_slots(node); slot < 8; ++slot) {
            some_empty_slot = true;
            std::uint8_t zero[sizeof(AABB8BitApprox)] = {};
            EXPECT_EQ(std::memcmp(&node.child_boxes[slot], zero, sizeof zero), 0) << "node " << i << " slot " << slot;
        }
        for (std::uint32_t word : node.tailor.words) EXPECT_EQ(word, 0u) << "node " << i;
        EXPECT_EQ(node.reserved, 0u) << "node " << i;
    }
    EXPECT_TRUE(some_empty_slot) << "the case needs nodes with empty slots";
}

// Non-finite coordinates: leaves 8 to 11 of 16 lie at x = +inf, so their boxes
// and the binary node over them have a NaN extent (inf - inf) and a NaN squared
// half diagonal, which no collapse ever chooses; a few other points carry NaN.
// The conversion still ends, with a well-formed tree.
TEST(Bvh8Conversion, NonFiniteBoxesStillGiveAFiniteWellFormedTree) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        float value;
        bool spread;  // the value on every point of leaves 8-11, or on a few points only
    };
    const Case cases[] = {{"+inf leaves", inf, true}, {"-inf leaves", -inf, true}, {"NaN points", nan, false},
                          {"NaN leaves", nan, true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto elements = line_of_points(16 * 32);
        for (std::size_t e = 0; e < elements.size(); ++e) {
            const bool in_block = e / 32 >= 8 && e / 32 < 12;
            if (c.spread ? in_block : e % 97 == 5) elements[e].position.x = c.value;
        }
        const auto run = run_stages<PointNormal>(to_soa(elements), elements.size(), std::vector<unsigned long>(16, 0));
        ASSERT_GE(run.tree.node_count, 1u);
        ASSERT_LE(run.tree.node_count, 15u);
        expect_parents_point_back(run);
    }
}

// Every element at one point: each node's box has zero diagonal, its exact
// radius is 0 and its radius byte 0 (0 times the infinite inverse length is
// NaN, which quantises to 0).
TEST(Bvh8DistanceBounds, CoincidentElementsHaveZeroRadius) {
    std::vector<PointNormal> elements(300, PointNormal{{1.0f, -2.0f, 3.0f}, {0.0f, 1e-3f, 0.0f}});
    std::vector<unsigned long> keys(10, 0);
    const auto run = run_stages<PointNormal>(to_soa(elements), elements.size(), keys);
    ASSERT_GE(run.tree.node_count, 1u);
    for (unsigned i = 0; i < run.tree.node_count; ++i) {
        EXPECT_EQ(run.max_distances[i], 0.0f) << "node " << i;
        EXPECT_EQ(run.tree.nodes[i].bounds.com.max_distance, 0) << "node " << i;
    }
    expect_parents_point_back(run);
}

// Both bodies of the radius kernel over one finished tree: the warp per leaf
// (the GPU's) and the thread per leaf (the CPU build's) find the same maxima,
// and each node's radius is the farthest element below it from the node's
// decoded centre, in double precision.
TEST(Bvh8DistanceBounds, BothBodiesFindTheFarthestElement) {
    const auto sorted = tree_test::sort_points(tree_test::clustered_cloud(9001, 12));
    const auto soa = to_soa(sorted.elements);
    const auto run = run_stages<PointNormal>(soa, sorted.elements.size(), sorted.leaf_keys);
    const unsigned nodes = run.tree.node_count;
    ASSERT_GE(nodes, 2u);
    const auto range = tree_test::element_ranges(run.tree);
    std::vector<double> farthest(nodes, 0.0);
    for (unsigned i = 0; i < nodes; ++i) {
        const Vec3 c = run.tree.nodes[i].bounds.center();
        for (std::size_t e = range[i].first; e < range[i].second; ++e) {
            const Vec3 p = sorted.elements[e].position;
            const double dx = double(p.x) - c.x, dy = double(p.y) - c.y, dz = double(p.z) - c.z;
            farthest[i] = std::max(farthest[i], std::sqrt(dx * dx + dy * dy + dz * dz));
        }
    }
    std::vector<std::vector<float>> found;
    for (LeafBody body : {LeafBody::warp_per_leaf, LeafBody::thread_per_leaf}) {
        tree_test::DeviceArray<BVH8Node> d_nodes(run.tree.nodes);
        tree_test::DeviceArray<float> d_geometry(soa);
        tree_test::DeviceArray<unsigned> d_leaf_parents(run.leaf_parents);
        tree_test::DeviceArray<unsigned> d_node_parents(run.node_parents);
        tree_test::DeviceArray<float> d_distances(nodes);
        d_distances.fill_bytes(0);
        compute_max_distances<PointNormal>(d_nodes.get(), d_geometry.get(), d_leaf_parents.get(), d_node_parents.get(),
                                           d_distances.get(), static_cast<unsigned>(sorted.elements.size()), nodes,
                                           nullptr, body);
        found.push_back(d_distances.read());
        for (unsigned i = 0; i < nodes; ++i)
            EXPECT_NEAR(found.back()[i], farthest[i], 1e-6 * farthest[i]) << "node " << i;
    }
    EXPECT_EQ(found[0], found[1]);
    EXPECT_EQ(found[1], run.max_distances);
}

#if defined(TORVEX_CPU_DEVICE)
TEST(Bvh8Conversion, DeviceWithoutCooperativeLaunchIsRefused) {
    cpu_device::control::set_cooperative_launch(0, false);
    const auto elements = line_of_points(100);
    try {
        run_stages<PointNormal>(to_soa(elements), elements.size(), {0, 1, 2, 3});
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Device does not support Cooperative Launch");
    }
    cpu_device::control::set_cooperative_launch(0, true);
}
#endif

}  // namespace
