// Upward translation of the expansions: every node's 30 coefficients against
// direct double sums over its elements, and the root's far field against the
// exact winding number.
#include "test_build_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using tree_test::Cloud;
using tree_test::Mesh;
using tree_test::TreeCopy;

constexpr double kPi = 3.14159265358979323846;

// Exact terms of one element about c, in double: N, d N^T and 0.5 M N in the
// order of the 30 values (M the exact mean second moment).
template <typename G>
void element_terms(G const& element, double const c[3], double out[30]);

template <>
void element_terms<Triangle>(Triangle const& t, double const c[3], double out[30]) {
    const double p[3][3] = {{t.p0.x - c[0], t.p0.y - c[1], t.p0.z - c[2]},
                            {t.p1.x - c[0], t.p1.y - c[1], t.p1.z - c[2]},
                            {t.p2.x - c[0], t.p2.y - c[1], t.p2.z - c[2]}};
    double e1[3], e2[3], s[3];
    for (int a = 0; a < 3; ++a) {
        e1[a] = p[1][a] - p[0][a];
        e2[a] = p[2][a] - p[0][a];
        s[a] = p[0][a] + p[1][a] + p[2][a];
    }
    const double n[3] = {0.5 * (e1[1] * e2[2] - e1[2] * e2[1]), 0.5 * (e1[2] * e2[0] - e1[0] * e2[2]),
                         0.5 * (e1[0] * e2[1] - e1[1] * e2[0])};
    for (int i = 0; i < 3; ++i) out[i] = n[i];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[3 + 3 * i + j] = s[i] / 3 * n[j];
    int q = 0;
    for (int j = 0; j < 3; ++j)
        for (int k = j; k < 3; ++k, ++q) {
            double m = s[j] * s[k];
            for (int v = 0; v < 3; ++v) m += p[v][j] * p[v][k];
            for (int i = 0; i < 3; ++i) out[12 + 3 * q + i] = 0.5 * m / 12 * n[i];
        }
}

template <>
void element_terms<PointNormal>(PointNormal const& e, double const c[3], double out[30]) {
    const double d[3] = {e.position.x - c[0], e.position.y - c[1], e.position.z - c[2]};
    const double n[3] = {e.normal.x, e.normal.y, e.normal.z};
    for (int i = 0; i < 3; ++i) out[i] = n[i];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[3 + 3 * i + j] = d[i] * n[j];
    int q = 0;
    for (int j = 0; j < 3; ++j)
        for (int k = j; k < 3; ++k, ++q)
            for (int i = 0; i < 3; ++i) out[12 + 3 * q + i] = 0.5 * d[j] * d[k] * n[i];
}

// Every node: the 30 decoded values equal the double sums of its elements'
// terms about the node's decoded centre. Bound per value of order o (0, 1, 2):
// half an 11-bit step (with the rounding to half: 1.5 / 1024 of the group's
// largest value) plus 2^-9 A D^o for the leaves' half precision and float
// sums, A being the total area below the node and D its box diagonal, plus
// half's absolute resolution 2^-25 for the node and for each leaf below it.
template <typename G>
void expect_node_expansions_match_elements(TreeCopy<G> const& t) {
    const auto range = tree_test::element_ranges(t);
    for (unsigned i = 0; i < t.node_count; ++i) {
        AABB const& b = t.nodes[i].bounds;
        const Vec3 cf = b.center();
        const double c[3] = {cf.x, cf.y, cf.z};
        const double diag = b.diagonal().length();
        std::vector<double> ref(30, 0.0);
        double area = 0;
        for (std::size_t e = range[i].first; e < range[i].second; ++e) {
            double terms[30];
            const G element = t.element(e);
            element_terms(element, c, terms);
            for (int k = 0; k < 30; ++k) ref[k] += terms[k];
            area += element.get_scaled_normal().length();
        }
        const std::vector<double> got = tree_test::decoded_coefficients(t.nodes[i]);
        const double low_step = 1.5 * tree_test::largest_magnitude(ref, 0, 12) / 1024;
        const double second_step = 1.5 * tree_test::largest_magnitude(ref, 12, 18) / 1024;
        for (int k = 0; k < 30; ++k) {
            const int order = k < 3 ? 0 : (k < 12 ? 1 : 2);
            const double leaves_below = std::ceil((range[i].second - range[i].first) / 32.0);
            const double tol = (k < 12 ? low_step : second_step) + area * std::pow(diag, order) / 512 +
                               (1 + leaves_below) * std::ldexp(1.0, -25);
            ASSERT_NEAR(got[k], ref[k], tol) << "node " << i << " value " << k;
        }
    }
}

TEST(UpwardTranslation, NodeExpansionsMatchTheirElements) {
    for (const char* name : {"stanford-bunny.obj", "fandisk.obj"}) {
        SCOPED_TRACE(name);
        Mesh mesh;
        TREE_TEST_LOAD_MESH_OR_SKIP(name, mesh);
        const auto backend = tree_test::mesh_engine(mesh);
        expect_node_expansions_match_elements(tree_test::copy_tree(*backend));
    }
    for (Cloud const& cloud : {tree_test::clustered_cloud(20000, 31), tree_test::sphere_cloud(20000, 32)}) {
        const auto backend =
            tree_test::cloud_engine(cloud);
        expect_node_expansions_match_elements(tree_test::copy_tree(*backend));
    }
}

// The upward pass counts each node's arrivals against its occupied slots:
// whatever its expansion block holds before the pass (here garbage written
// through the build's hook after the distance bounds), every node gets the
// expansion of its elements.
TEST(UpwardTranslation, ArrivalTargetsComeFromTheSlots) {
    const Cloud cloud = tree_test::clustered_cloud(20000, 33);
    TorvexBackend<PointNormal> engine(cloud.size(), 0);
    ASSERT_TRUE(engine.buffers_allocated());
    tree_test::build_cloud_with_hook(engine, cloud, [&](BuildStage stage, BuildState<PointNormal>& s) {
        if (stage != BuildStage::radii) return;
        cudaStreamSynchronize(engine.stream);
        std::vector<BVH8Node> nodes = tree_test::read_device(engine.bvh8_nodes, s.node_count);
        for (BVH8Node& node : nodes)
            for (std::uint32_t& word : node.tailor.words) word = 0xABABABABu;
        cudaMemcpy(engine.bvh8_nodes, nodes.data(), nodes.size() * sizeof(BVH8Node), cudaMemcpyHostToDevice);
    });
    const TreeCopy<PointNormal> tree = tree_test::copy_tree(engine);
    ASSERT_GE(tree.node_count, 2u);
    expect_node_expansions_match_elements(tree);
}

// Two leaves under one root: the root's zero order is the sum of the two
// leaves' widened zero orders (to the root's 11-bit step).
TEST(UpwardTranslation, TwoLeavesRootSumsTheirZeroOrders) {
    const Cloud cloud = tree_test::random_cloud(50, 41);
    const auto backend =
        tree_test::cloud_engine(cloud);
    const auto t = tree_test::copy_tree(*backend);
    ASSERT_EQ(t.node_count, 1u);
    const TailorCoefficients a = TailorCoefficients::from_f16(t.leaf_coefficients[0]);
    const TailorCoefficients b = TailorCoefficients::from_f16(t.leaf_coefficients[1]);
    const std::vector<double> root = tree_test::decoded_coefficients(t.nodes[0]);
    const double step = 1.5 * tree_test::largest_magnitude(root, 0, 12) / 1024;
    EXPECT_NEAR(root[0], double(a.zero_order.x) + b.zero_order.x, step);
    EXPECT_NEAR(root[1], double(a.zero_order.y) + b.zero_order.y, step);
    EXPECT_NEAR(root[2], double(a.zero_order.z) + b.zero_order.z, step);
}

// Second-order far field of an expansion about c at query q, in double: the
// Taylor terms of n.(x - q) / (4 pi |x - q|^3) about x = c, with r = c - q and
// u = r / |r|: Z.u / r^2 + (tr F - 3 u.F.u) / r^3 + (15 C - 6 t.u - 3 s.u) / r^4,
// where C = T[j][k][i] u_j u_k u_i, t_j = T[j][k][k] and s_i = T[k][k][i].
double far_field(std::vector<double> const& v, Vec3 const& c, double const q[3]) {
    const double r[3] = {c.x - q[0], c.y - q[1], c.z - q[2]};
    const double len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    const double u[3] = {r[0] / len, r[1] / len, r[2] / len};
    auto F = [&](int i, int j) { return v[3 + 3 * i + j]; };
    auto T = [&](int j, int k, int i) { return v[12 + 3 * pair_index(j, k) + i]; };
    double a0 = 0, a1 = 0, cubic = 0, tu = 0, su = 0;
    for (int i = 0; i < 3; ++i) {
        a0 += v[i] * u[i];
        a1 += F(i, i);
        for (int j = 0; j < 3; ++j) {
            a1 -= 3 * F(i, j) * u[i] * u[j];
            tu += T(j, i, i) * u[j];
            su += T(i, i, j) * u[j];
            for (int k = 0; k < 3; ++k) cubic += T(j, k, i) * u[j] * u[k] * u[i];
        }
    }
    return (a0 / (len * len) + a1 / (len * len * len) + (15 * cubic - 6 * tu - 3 * su) / (len * len * len * len)) /
           (4 * kPi);
}

// The root's expansion (its 30 decoded values about its decoded centre)
// against brute force at queries r = R / rho from the centre, R the decoded
// radius plus half a step. Bound, with A the total area, eps the 11-bit
// error of a value (1.5 / 1024 of its group's largest value):
//   truncation   A T(rho) / (4 pi r^2),  T = 1 / (1 - rho)^2 - 1 - 2 rho - 3 rho^2
//                (the gradient of the k-th Legendre term is at most k |o|^(k-1) / r^(k+1));
//   coefficients (sqrt 3 eps_low / r^2 + 12 eps_low / r^3 + 94 eps_second / r^4) / (4 pi);
//   leaves' half precision and float sums: 2^-9 A (1 / r^2 + 3 R / r^3 + 10 R^2 / r^4) / (4 pi).
template <typename G>
void expect_far_field_matches(TorvexBackend<G> const& backend) {
    const TreeCopy<G> t = tree_test::copy_tree(backend);
    ASSERT_GE(t.node_count, 1u);
    BVH8Node const& root = t.nodes[0];
    const Vec3 c = root.bounds.center();
    const float diag = root.bounds.diagonal().length();
    const double R = root.bounds.com.getMaxDistance(diag) + diag / 510.0;
    const std::vector<double> v = tree_test::decoded_coefficients(root);
    double area = 0;
    for (std::size_t e = 0; e < t.n; ++e) area += t.element(e).get_scaled_normal().length();
    const double eps_low = 1.5 * tree_test::largest_magnitude(v, 0, 12) / 1024;
    const double eps_second = 1.5 * tree_test::largest_magnitude(v, 12, 18) / 1024;

    std::mt19937 rng(99);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<float> queries;  // caller's units
    std::vector<double> expected, bounds;
    for (double rho : {1.0 / 3, 1.0 / 5, 1.0 / 10, 1.0 / 30}) {
        for (int k = 0; k < 16; ++k) {
            double d[3] = {normal(rng), normal(rng), normal(rng)};
            const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            const double r = R / rho;
            double q[3];
            for (int a = 0; a < 3; ++a) {
                q[a] = static_cast<float>((c[a] + r * d[a] / len) / t.scale) * double(t.scale);
                queries.push_back(static_cast<float>(q[a] / t.scale));
            }
            const double rr = std::sqrt((q[0] - c.x) * (q[0] - c.x) + (q[1] - c.y) * (q[1] - c.y) +
                                        (q[2] - c.z) * (q[2] - c.z));
            const double p = R / rr;
            const double truncation = area * (1 / ((1 - p) * (1 - p)) - 1 - 2 * p - 3 * p * p) / (rr * rr);
            const double coefficients = std::sqrt(3.0) * eps_low / (rr * rr) + 12 * eps_low / (rr * rr * rr) +
                                        94 * eps_second / (rr * rr * rr * rr);
            const double leaves = area / 512 * (1 / (rr * rr) + 3 * R / (rr * rr * rr) + 10 * R * R / (rr * rr * rr * rr));
            expected.push_back(far_field(v, c, q));
            bounds.push_back((truncation + coefficients + leaves) / (4 * kPi) + 1e-6 * area / (4 * kPi * (rr - R) * (rr - R)));
        }
    }
    const std::vector<float> exact = tree_test::brute_force(backend, queries, 1e-7f);
    for (std::size_t i = 0; i < exact.size(); ++i)
        EXPECT_NEAR(expected[i], exact[i], bounds[i]) << "query " << i;
}

TEST(UpwardTranslation, RootFarFieldMatchesBruteForce) {
    for (const char* name : {"stanford-bunny.obj", "teapot.obj", "spot.obj"}) {
        SCOPED_TRACE(name);
        Mesh mesh;
        TREE_TEST_LOAD_MESH_OR_SKIP(name, mesh);
        const auto backend = tree_test::mesh_engine(mesh);
        expect_far_field_matches(*backend);
    }
    {
        SCOPED_TRACE("sphere mesh");
        const Mesh mesh = tree_test::sphere_mesh(5);
        const auto backend = tree_test::mesh_engine(mesh);
        expect_far_field_matches(*backend);
    }
    for (Cloud const& cloud : {tree_test::clustered_cloud(20000, 51), tree_test::sphere_cloud(10000, 52)}) {
        SCOPED_TRACE("point cloud");
        const auto backend =
            tree_test::cloud_engine(cloud);
        expect_far_field_matches(*backend);
    }
}

}  // namespace
