// The CPU build's walks and their records, on open and non-symmetric geometry
// (a warped height-field patch, a point cloud on it, the open teapot):
// - the records against the geometry: every expansion equals the double sum of
//   its elements' terms about the record's centre, every radius the largest
//   element distance, every box holds its elements;
// - the walk against a float64 host walk over the same records, query by
//   query (a dropped or doubled subtree, a wrong lane mask or a wrong first-
//   or second-order term shows here: a closed sphere would hide the last);
// - every instruction set the processor has gives the same values;
// - the packet walk (the one `compute` takes) against the one-query walk, query
//   by query, in packets of neighbours and of queries far apart;
// - accuracy against double brute-force sums at beta 1, 2.3 and 4, with the
//   warp walk of the same engine beside it: both walks' mean and 99th
//   percentile errors within 1.25 times of each other.
#include "test_traversal_support.h"
#include "test_switches.h"

#if defined(TORVEX_CPU_DEVICE)

#include "cpu/cpu_tree.h"
#include "cpu/cpu_traversal.h"
#include "cpu/cpu_walk.h"
#include "kernels/far_field.h"

#include <type_traits>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace traversal_test;
using tree_test::Cloud;
using tree_test::Mesh;

// The engine's records and sorted geometry on the host.
template <typename G>
struct CpuRecords {
    tree_test::TreeCopy<G> tree;
    std::vector<CpuNode> nodes;
    std::vector<CpuLeaf> leaves;
    ClusterLanes<1> root;
};

template <typename G>
CpuRecords<G> copy_records(TorvexBackend<G> const& engine) {
    CpuRecords<G> r;
    r.tree = tree_test::copy_tree(engine);
    r.nodes = tree_test::read_device(engine.cpu_nodes, r.tree.node_count);
    r.leaves = tree_test::read_device(engine.cpu_leaves, r.tree.leaves);
    r.root = tree_test::read_device(engine.cpu_root, 1)[0];
    return r;
}

// The 30 values of one element about c, in double (the terms of the usual
// order: N, d N^T, N_i M_p / 2).
template <typename G>
void add_terms(G const& e, double const c[3], double sums[30]) {
    double n[3], d[3], m[6];
    auto outer = [](double const* u, double* out, double weight) {
        out[0] += weight * u[0] * u[0], out[1] += weight * u[0] * u[1], out[2] += weight * u[0] * u[2];
        out[3] += weight * u[1] * u[1], out[4] += weight * u[1] * u[2], out[5] += weight * u[2] * u[2];
    };
    std::fill(m, m + 6, 0.0);
    if constexpr (std::is_same<G, Triangle>::value) {
        const double p[3][3] = {{e.p0.x, e.p0.y, e.p0.z}, {e.p1.x, e.p1.y, e.p1.z}, {e.p2.x, e.p2.y, e.p2.z}};
        const double u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const double v[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        n[0] = 0.5 * (u[1] * v[2] - u[2] * v[1]);
        n[1] = 0.5 * (u[2] * v[0] - u[0] * v[2]);
        n[2] = 0.5 * (u[0] * v[1] - u[1] * v[0]);
        for (int k = 0; k < 3; ++k) d[k] = (p[0][k] + p[1][k] + p[2][k]) / 3.0 - c[k];
        const int edges[3][2] = {{0, 1}, {1, 2}, {0, 2}};
        for (auto const& edge : edges) {
            double mid[3];
            for (int k = 0; k < 3; ++k) mid[k] = 0.5 * (p[edge[0]][k] + p[edge[1]][k]) - c[k];
            outer(mid, m, 1.0 / 3.0);
        }
    } else {
        n[0] = e.normal.x, n[1] = e.normal.y, n[2] = e.normal.z;
        d[0] = e.position.x - c[0], d[1] = e.position.y - c[1], d[2] = e.position.z - c[2];
        outer(d, m, 1.0);
    }
    for (int i = 0; i < 3; ++i) sums[i] += n[i];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) sums[3 + 3 * i + j] += d[i] * n[j];
    for (int p = 0; p < 6; ++p)
        for (int i = 0; i < 3; ++i) sums[12 + 3 * p + i] += 0.5 * m[p] * n[i];
}

// Scale of an element's scaled normal before cancellation: half the product of
// its edge lengths (the float cross product errs relative to that).
double normal_scale(Triangle const& t) {
    return 0.5 * std::sqrt(double((t.p1 - t.p0).length2()) * double((t.p2 - t.p0).length2()));
}
double normal_scale(PointNormal const& p) { return std::sqrt(double(p.normal.length2())); }

// One lane of a record against elements first ... first + count - 1. A node's
// test radius is at least NODE_REACH times its elements' (larger where
// the warp walk's decoded radius is).
template <typename G, unsigned N>
void expect_cluster(CpuRecords<G> const& r, ClusterLanes<N> const& lanes, unsigned j, unsigned first,
                    unsigned count, bool radius_at_least, std::string const& what) {
    const double c[3] = {lanes.center_x[j], lanes.center_y[j], lanes.center_z[j]};
    const Vec3 center{lanes.center_x[j], lanes.center_y[j], lanes.center_z[j]};
    double sums[30] = {}, scale[3] = {};
    double radius = 0.0;
    for (unsigned e = first; e < first + count; ++e) {
        const G element = r.tree.element(e);
        add_terms(element, c, sums);
        const double distance = element.max_distance_to(center);
        // Every term of order o is at most (normal scale) x distance^o.
        scale[0] += normal_scale(element);
        scale[1] += normal_scale(element) * distance;
        scale[2] += normal_scale(element) * distance * distance;
        const AABB box = element.get_aabb();
        ASSERT_GE(box.min.x, lanes.box_min_x[j]) << what;
        ASSERT_GE(box.min.y, lanes.box_min_y[j]) << what;
        ASSERT_GE(box.min.z, lanes.box_min_z[j]) << what;
        ASSERT_LE(box.max.x, lanes.box_max_x[j]) << what;
        ASSERT_LE(box.max.y, lanes.box_max_y[j]) << what;
        ASSERT_LE(box.max.z, lanes.box_max_z[j]) << what;
        radius = std::max(radius, distance);
    }
    // The record keeps the far-field form of the sums; each of its values adds
    // up to 6 first-order or 60 second-order terms (times 3 or 15).
    double form[FAR_FIELD_VALUES];
    far_field_form<double>([&](int k) { return sums[k]; }, form);
    for (unsigned k = 0; k < FAR_FIELD_VALUES; ++k) {
        const double tolerance = 1e-5 * (k < 3 ? scale[0] : (k < 9 ? 6 * scale[1] : 60 * scale[2]));
        ASSERT_NEAR(lanes.far_field[k][j], form[k], tolerance) << what << ", value " << k;
    }
    if (radius_at_least)
        ASSERT_GE(std::sqrt(lanes.radius2[j]), NODE_REACH * radius * (1 - 1e-6)) << what;
    else
        ASSERT_NEAR(std::sqrt(lanes.radius2[j]), radius, 1e-6 * radius) << what;
}

template <typename G>
void expect_records_match_geometry(TorvexBackend<G> const& engine) {
    const CpuRecords<G> r = copy_records(engine);
    ASSERT_GT(r.tree.node_count, 0u);
    // Every leaf's test box in its parent's slot: its own box grown by one step
    // of the parent's 8-bit grid; reach2 is LEAF_REACH of that box's
    // diagonal, squared.
    const float reach2 = LEAF_REACH * LEAF_REACH;
    std::vector<float> leaf_reach2(r.tree.leaves, -1.0f);
    for (unsigned i = 0; i < r.tree.node_count; ++i)
        for (unsigned s = 0; s < 8; ++s)
            if ((r.nodes[i].leaf_mask >> s) & 1u) {
                ClusterLanes<8> const& c = r.nodes[i].children;
                const float dx = c.box_max_x[s] - c.box_min_x[s], dy = c.box_max_y[s] - c.box_min_y[s],
                            dz = c.box_max_z[s] - c.box_min_z[s];
                ASSERT_NEAR(c.reach2[s], reach2 * (dx * dx + dy * dy + dz * dz), 1e-5f * c.reach2[s]);
                leaf_reach2[r.nodes[i].child[s]] = c.reach2[s];
            }
    for (unsigned l = 0; l < r.tree.leaves; ++l) {
        CpuLeaf const& leaf = r.leaves[l];
        ASSERT_EQ(leaf.first, l * LEAF_SIZE);
        unsigned covered = 0;
        for (unsigned g = 0; g < CPU_GROUPS_PER_LEAF; ++g) {
            ASSERT_EQ((leaf.group_mask >> g) & 1u, leaf.count[g] > 0 ? 1u : 0u);
            if (leaf.count[g] == 0) continue;
            expect_cluster(r, leaf.groups, g, leaf.first + g * CPU_GROUP_SIZE, leaf.count[g], false,
                           "leaf " + std::to_string(l) + " group " + std::to_string(g));
            covered += leaf.count[g];
        }
        ASSERT_EQ(covered, std::min<unsigned>(LEAF_SIZE, unsigned(r.tree.n) - leaf.first));
        // A group is held to LEAF_REACH of the shorter of its whole leaf's box
        // diagonal (the join of the group boxes) and group_diagonals of its own.
        ClusterLanes<CPU_GROUPS_PER_LEAF> const& c = leaf.groups;
        float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        for (unsigned g = 0; g < CPU_GROUPS_PER_LEAF; ++g) {
            if (leaf.count[g] == 0) continue;
            lo[0] = std::min(lo[0], c.box_min_x[g]), hi[0] = std::max(hi[0], c.box_max_x[g]);
            lo[1] = std::min(lo[1], c.box_min_y[g]), hi[1] = std::max(hi[1], c.box_max_y[g]);
            lo[2] = std::min(lo[2], c.box_min_z[g]), hi[2] = std::max(hi[2], c.box_max_z[g]);
        }
        const float dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
        for (unsigned g = 0; g < CPU_GROUPS_PER_LEAF; ++g) {
            if (leaf.count[g] == 0) continue;
            const float gx = c.box_max_x[g] - c.box_min_x[g], gy = c.box_max_y[g] - c.box_min_y[g],
                        gz = c.box_max_z[g] - c.box_min_z[g];
            const float diagonals = group_diagonals(std::is_same<G, PointNormal>::value);
            const float own = diagonals * diagonals * (gx * gx + gy * gy + gz * gz);
            ASSERT_NEAR(c.reach2[g], reach2 * std::min(own, dx * dx + dy * dy + dz * dz), 1e-5f * c.reach2[g])
                << "leaf " << l << " group " << g;
        }
        ASSERT_GE(leaf_reach2[l], 0.0f) << "leaf " << l << " has a parent slot";
    }
    // Every slot of every node against the elements below the child; together
    // the slots of node i hold each element below it exactly once (a dropped
    // or doubled subtree in the records shows here).
    for (unsigned i = 0; i < r.tree.node_count; ++i) {
        CpuNode const& node = r.nodes[i];
        ASSERT_EQ(node.internal_mask & node.leaf_mask, 0u);
        const unsigned begin = node.first_leaf * LEAF_SIZE;
        const unsigned end = std::min<unsigned>(unsigned(r.tree.n), (node.last_leaf + 1) * LEAF_SIZE);
        std::vector<int> held(end - begin, 0);
        for (unsigned s = 0; s < 8; ++s) {
            const std::string what = "node " + std::to_string(i) + " slot " + std::to_string(s);
            unsigned first = 0, count = 0;
            if ((node.leaf_mask >> s) & 1u) {
                first = node.child[s] * LEAF_SIZE;
                count = std::min<unsigned>(LEAF_SIZE, unsigned(r.tree.n) - first);
                expect_cluster(r, node.children, s, first, count, false, what);
            } else if ((node.internal_mask >> s) & 1u) {
                CpuNode const& child = r.nodes[node.child[s]];
                first = child.first_leaf * LEAF_SIZE;
                count = std::min<unsigned>(unsigned(r.tree.n), (child.last_leaf + 1) * LEAF_SIZE) - first;
                expect_cluster(r, node.children, s, first, count, true, what);
            } else {
                continue;
            }
            ASSERT_GE(first, begin) << what;
            ASSERT_LE(first + count, end) << what;
            for (unsigned e = first; e < first + count; ++e) held[e - begin] += 1;
        }
        for (unsigned e = begin; e < end; ++e) ASSERT_EQ(held[e - begin], 1) << "node " << i << ", element " << e;
    }
    expect_cluster(r, r.root, 0, 0, unsigned(r.tree.n), true, "root");
}

// The reference: the value at the query of the expansion whose centre lies at r = centre - query:
// k1 A0 + k2 A1 + k3 A2 with k_n = |r|^-(n+1) / (4 pi) and, for u = r / |r|,
//   A0 = Z . u,
//   A1 = trace(F) - 3 sum_ij F[i][j] u_i u_j,
//   A2 = 15 sum_jki T[j][k][i] u_j u_k u_i - 3 (2 t + v) . u,
// t_k = sum_i T[k][i][i], v_i = sum_j T[j][j][i] .
// `c(k)` returns value k of the 30 in the usual order. Branch free: a lane
// loop calls it for every lane and keeps the lanes it needs.
template <typename Real, typename Coefficient>
Real expansion_value(Real rx, Real ry, Real rz,
                                                         Coefficient const& c) {
    using std::sqrt;
    const Real r2 = rx * rx + ry * ry + rz * rz;
    const Real inv = Real(1) / sqrt(r2);
    const Real ux = rx * inv, uy = ry * inv, uz = rz * inv;
    const Real xx = ux * ux, yy = uy * uy, zz = uz * uz;
    const Real xy = ux * uy, xz = ux * uz, yz = uy * uz;

    const Real a0 = c(0) * ux + c(1) * uy + c(2) * uz;

    const Real trace = c(3) + c(7) + c(11);
    const Real quadratic = c(3) * xx + c(7) * yy + c(11) * zz + (c(4) + c(6)) * xy +
                           (c(5) + c(9)) * xz + (c(8) + c(10)) * yz;
    const Real a1 = trace - Real(3) * quadratic;

    // Rows S[p] . u in pair order xx, xy, xz, yy, yz, zz.
    const auto row = [&](int p) { return c(12 + 3 * p) * ux + c(13 + 3 * p) * uy + c(14 + 3 * p) * uz; };
    const Real cubic = row(0) * xx + row(3) * yy + row(5) * zz +
                       Real(2) * (row(1) * xy + row(2) * xz + row(4) * yz);
    const Real tx = c(12) + c(16) + c(20);
    const Real ty = c(15) + c(22) + c(26);
    const Real tz = c(18) + c(25) + c(29);
    const Real vx = c(12) + c(21) + c(27);
    const Real vy = c(13) + c(22) + c(28);
    const Real vz = c(14) + c(23) + c(29);
    const Real w_dot_u = (Real(2) * tx + vx) * ux + (Real(2) * ty + vy) * uy + (Real(2) * tz + vz) * uz;
    const Real a2 = Real(15) * cubic - Real(3) * w_dot_u;

    const Real k1 = inv * inv * Real(0.07957747154594767);
    return k1 * (a0 + inv * (a1 + inv * a2));
}

// The 19-value far-field form gives the value of the 30-value expansion, for
// random expansions (a second order that is not the one of a closed surface)
// in every direction and at any distance.
TEST(FarFieldForm, GivesTheExpansionsValue) {
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int trial = 0; trial < 2000; ++trial) {
        double c[30], form[FAR_FIELD_VALUES];
        for (double& v : c) v = unit(rng);
        far_field_form<double>([&](int k) { return c[k]; }, form);
        const double scale = std::pow(10.0, 2.0 * unit(rng));
        const double r[3] = {unit(rng) * scale, unit(rng) * scale, unit(rng) * scale};
        const double expected = expansion_value<double>(r[0], r[1], r[2], [&](int k) { return c[k]; });
        const double got = far_field_value<double>(r[0], r[1], r[2], [&](int k) { return form[k]; });
        double size = 0.0;
        const double inv = 1.0 / std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        for (int k = 0; k < 30; ++k) size += std::fabs(c[k]) * std::pow(inv, k < 3 ? 2 : (k < 12 ? 3 : 4));
        ASSERT_NEAR(got, expected, 1e-12 * size) << "trial " << trial;
    }
}

TEST(CpuWalkRecords, MatchTheGeometry) {
    const Mesh patch = warped_patch(40);
    expect_records_match_geometry(*mesh_engine(patch));
    expect_records_match_geometry(*cloud_engine(cloud_on(patch)));
    // Partial last leaves and groups: 33 and 1000 + 5 elements.
    Mesh small = patch;
    small.indices.resize(3 * 33);
    expect_records_match_geometry(*mesh_engine(small));
    Mesh odd = patch;
    odd.indices.resize(3 * 1005);
    expect_records_match_geometry(*mesh_engine(odd));
}

// ---- the float64 host walk ----------------------------------------------------

struct Reference {
    double value;
    bool borderline;  // a test within float rounding of its threshold
};

// Leaves and groups (leaf) take the leaf test, nodes the node test, with the
// rules of far_field.h in double; `borderline` marks a comparison within float
// rounding of its threshold, where the float walk may decide either way.
template <unsigned N>
bool far_in_double(ClusterLanes<N> const& c, unsigned j, double const q[3], double beta2, double clearance2,
                   bool leaf, bool& borderline) {
    const double dx = c.center_x[j] - q[0], dy = c.center_y[j] - q[1], dz = c.center_z[j] - q[2];
    const double d2 = dx * dx + dy * dy + dz * dz;
    const double gap2 = box_gap_squared_of<double>(q[0], q[1], q[2], c.box_min_x[j], c.box_min_y[j],
                                                   c.box_min_z[j], c.box_max_x[j], c.box_max_y[j], c.box_max_z[j]);
    const auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-5 * std::fabs(b); };
    if (leaf ? near(gap2, beta2 * c.reach2[j]) : near(d2, beta2 * c.radius2[j])) borderline = true;
    if (clearance2 > 0 && near(gap2, clearance2)) borderline = true;
    return leaf ? leaf_far_enough<double>(gap2, c.reach2[j], beta2, clearance2)
                : node_far_enough<double>(d2, c.radius2[j], gap2, beta2, clearance2);
}

template <unsigned N>
double expansion_in_double(ClusterLanes<N> const& c, unsigned j, double const q[3]) {
    return far_field_value<double>(c.center_x[j] - q[0], c.center_y[j] - q[1], c.center_z[j] - q[2],
                                   [&](int k) { return double(c.far_field[k][j]); });
}

// Stored-unit element contributions in double, with the engine's point
// smoothing (epsilon in stored units).
double element_in_double(Triangle const& t, double const q[3], double, double scale) {
    const Vec3 query{float(q[0] / scale), float(q[1] / scale), float(q[2] / scale)};
    const Triangle caller{t.p0 * (1.0f / float(scale)), t.p1 * (1.0f / float(scale)), t.p2 * (1.0f / float(scale))};
    return contribution_in_double(caller, query, 0.0);
}

double element_in_double(PointNormal const& p, double const q[3], double epsilon, double) {
    const double d[3] = {p.position.x - q[0], p.position.y - q[1], p.position.z - q[2]};
    const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const double r = std::sqrt(r2), t = r / epsilon;
    double w;
    if (t >= 2) w = 1 / (r2 * r);
    else if (t < 0.1) w = 4 / (3 * std::sqrt(M_PI)) / (epsilon * epsilon * epsilon);
    else w = (std::erf(t) - 2 / std::sqrt(M_PI) * t * std::exp(-t * t)) / (r2 * r);
    return (p.normal.x * d[0] + p.normal.y * d[1] + p.normal.z * d[2]) / (4 * M_PI) * w;
}

// The float64 walk: a lane policy of the walks' own skeleton (cpu_traversal.h)
// that makes every test and sum in double.
template <typename G>
struct DoubleLane : CpuLanePolicy {
    CpuRecords<G> const& r;
    double q[3];
    double beta2, clearance2, epsilon, scale;
    Reference out{0.0, false};

    template <unsigned N>
    unsigned far(ClusterLanes<N> const& c, unsigned leaf_lanes, unsigned occupied) {
        unsigned mask = 0;
        for (unsigned j = 0; j < N; ++j)
            if (((occupied >> j) & 1u) != 0 &&
                far_in_double(c, j, q, beta2, clearance2, ((leaf_lanes >> j) & 1u) != 0, out.borderline))
                mask |= 1u << j;
        return mask;
    }
    template <unsigned N>
    bool take(ClusterLanes<N> const& c, unsigned j) {
        out.value += expansion_in_double(c, j, q);
        return true;
    }
    void exact(unsigned first, unsigned count) {
        for (unsigned e = first; e < first + count; ++e) out.value += element_in_double(r.tree.element(e), q, epsilon, scale);
    }
};

template <typename G>
Reference reference_walk(CpuRecords<G> const& r, Vec3 const& caller_query, double beta, double epsilon) {
    const double s = r.tree.scale;
    DoubleLane<G> lane{{}, r, {caller_query.x * s, caller_query.y * s, caller_query.z * s},
                       double(float(beta) * float(beta)),
                       std::is_same<G, PointNormal>::value ? 4.0 * epsilon * s * epsilon * s : 0.0, epsilon * s, s};
    cpu_walk_one(CpuTreeView{r.nodes.data(), r.leaves.data(), &r.root}, lane);
    return lane.out;
}

template <typename G>
void expect_walk_matches_reference(TorvexBackend<G> const& engine, std::vector<G> const& elements,
                                   double beta, double epsilon, std::string const& what) {
    const CpuRecords<G> r = copy_records(engine);
    const Box box = box_of(elements);
    const auto queries = concatenate(spread_queries(box, 600, 3),
                                     near_surface_queries(elements, 600, 0.01f * box.diagonal(), 4));
    const std::vector<float> walk = compute(engine, queries, float(beta), float(epsilon));
    std::size_t compared = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const Reference ref = reference_walk(r, queries[i], beta, epsilon);
        if (ref.borderline) continue;
        ++compared;
        ASSERT_NEAR(walk[i], ref.value, 2e-5 + 1e-5 * std::fabs(ref.value)) << what << ", query " << i;
    }
    EXPECT_GT(compared, queries.size() * 9 / 10) << what << ": too few queries away from every threshold";
}

TEST(CpuWalk, MatchesTheFloat64WalkOverItsRecords) {
    const Mesh patch = warped_patch(48);
    const auto mesh = mesh_engine(patch);
    const auto cloud = cloud_engine(cloud_on(patch));
    for (double beta : {1.0, 2.3, 4.0}) {
        const std::string b = " at beta " + std::to_string(beta);
        expect_walk_matches_reference(*mesh, triangles_of(patch), beta, 0.004, "patch" + b);
        expect_walk_matches_reference(*cloud, points_of(cloud_on(patch)), beta, 0.004, "patch cloud" + b);
        expect_walk_matches_reference(*cloud, points_of(cloud_on(patch)), beta, 0.05, "patch cloud, eps 0.05" + b);
    }
}

TEST(CpuWalk, MatchesTheFloat64WalkOnTheTeapot) {
    Mesh teapot;
    TREE_TEST_LOAD_MESH_OR_SKIP("teapot.obj", teapot);
    const auto engine = mesh_engine(teapot);
    expect_walk_matches_reference(*engine, triangles_of(teapot), 2.3, 0.004, "teapot");
}

// A walk's arguments for queries taken in the order `order` (no sort).
template <typename G>
ComputeWindingNumbersParams<G> walk_params(TorvexBackend<G> const& engine, float const* d_queries, unsigned count,
                                           unsigned const* order, float* out, float beta, float epsilon) {
    return {reinterpret_cast<Vec3 const*>(d_queries),
            order,
            engine.bvh8_nodes,
            engine.leaf_pointers,
            engine.leaf_coefficients,
            SoAView<G>{engine.geometry, engine.count},
            count,
            unsigned(engine.count),
            out,
            nullptr,
            beta,
            epsilon,
            engine.scale};
}

template <typename G>
CpuTreeView tree_of(TorvexBackend<G> const& engine) {
    return CpuTreeView{engine.cpu_nodes, engine.cpu_leaves, engine.cpu_root};
}

// Every instruction set the processor has, on the same engine and queries.
TEST(CpuWalk, InstructionSetsAgree) {
    const Mesh patch = warped_patch(40);
    const auto engine = mesh_engine(patch);
    const auto elements = triangles_of(patch);
    const Box box = box_of(elements);
    const auto queries = concatenate(spread_queries(box, 500, 5),
                                     near_surface_queries(elements, 500, 0.005f * box.diagonal(), 6));
    const auto d_queries = to_device(flatten(queries));
    const CpuRecords<Triangle> r = copy_records(*engine);
    const auto run = [&](CpuInstructionSet set) {
        device_ptr<float> out = engine->compute(d_queries.get(), queries.size(), -1.0f, -1.0f, 0);
        ScratchBuffer<unsigned> order(queries.size(), nullptr);
        std::vector<unsigned> identity(queries.size());
        for (unsigned i = 0; i < identity.size(); ++i) identity[i] = i;
        cudaMemcpy(order.get(), identity.data(), identity.size() * sizeof(unsigned), cudaMemcpyHostToDevice);
        compute_winding_numbers_cpu_walk(
            walk_params(*engine, d_queries.get(), unsigned(queries.size()), order.get(), out.get(), 2.3f, 0.004f),
            tree_of(*engine), set, nullptr);
        return to_host(out.get(), queries.size());
    };
    const std::vector<float> baseline = run(CpuInstructionSet::Baseline);
    RecordProperty("instruction_set", cpu_instruction_set_name(cpu_instruction_set()));
    for (CpuInstructionSet set : {CpuInstructionSet::Avx2, CpuInstructionSet::Avx512}) {
        if (static_cast<int>(set) > static_cast<int>(cpu_instruction_set())) continue;
        const std::vector<float> values = run(set);
        for (std::size_t i = 0; i < queries.size(); ++i) {
            const Reference ref = reference_walk(r, queries[i], 2.3, 0.004);
            if (ref.borderline) continue;
            ASSERT_NEAR(values[i], baseline[i], 2e-5 + 1e-5 * std::fabs(baseline[i]))
                << cpu_instruction_set_name(set) << ", query " << i;
        }
    }
}

// ---- the packet walk against the one-query walk ---------------------------------

// The packet walk makes each query's decisions as the one-query walk does, so
// the two agree query by query up to rounding (away from the thresholds, where
// float rounding may decide either way): in the engine's own order (packets of
// neighbours), in the callers' order (packets of queries far apart, among them
// some beyond the root's reach: lanes that stop at once beside lanes that walk
// the whole tree), with a partial last packet, for every instruction set.
template <typename G>
void expect_packets_match_one_query_walk(TorvexBackend<G> const& engine, std::vector<G> const& elements,
                                         double beta, double epsilon, std::size_t count, std::string const& what) {
    const CpuRecords<G> r = copy_records(engine);
    const Box box = box_of(elements);
    std::vector<Vec3> queries = concatenate(spread_queries(box, count / 2, 9),
                                            near_surface_queries(elements, count - count / 2, 0.01f * box.diagonal(), 10));
    std::mt19937 rng(11);
    std::shuffle(queries.begin(), queries.end(), rng);
    const Vec3 middle = (box.min + box.max) * 0.5f;
    for (std::size_t i = 3; i < queries.size(); i += 7)
        queries[i] = middle + Vec3{1.0f, -0.5f, 0.25f} * (float(i % 5 + 3) * box.diagonal());
    const auto d_queries = to_device(flatten(queries));
    ScratchBuffer<unsigned> order(queries.size(), nullptr);
    std::vector<unsigned> identity(queries.size());
    for (unsigned i = 0; i < identity.size(); ++i) identity[i] = i;
    cudaMemcpy(order.get(), identity.data(), identity.size() * sizeof(unsigned), cudaMemcpyHostToDevice);
    const auto params = [&](float* out) {
        return walk_params(engine, d_queries.get(), unsigned(queries.size()), order.get(), out, float(beta),
                           float(epsilon));
    };
    ScratchBuffer<float> out(queries.size(), nullptr);
    compute_winding_numbers_cpu_walk(params(out.get()), tree_of(engine), nullptr);
    const std::vector<float> one = to_host(out.get(), queries.size());
    std::vector<std::pair<std::string, std::vector<float>>> runs;
    runs.emplace_back("compute", compute(engine, queries, float(beta), float(epsilon)));
    for (CpuInstructionSet set : {CpuInstructionSet::Baseline, CpuInstructionSet::Avx2, CpuInstructionSet::Avx512}) {
        if (static_cast<int>(set) > static_cast<int>(cpu_instruction_set())) continue;
        cudaMemset(out.get(), 0xff, queries.size() * sizeof(float));
        compute_winding_numbers_cpu_packet_walk(params(out.get()), tree_of(engine), set, nullptr);
        runs.emplace_back(cpu_instruction_set_name(set), to_host(out.get(), queries.size()));
    }
    std::size_t compared = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (reference_walk(r, queries[i], beta, epsilon).borderline) continue;
        ++compared;
        ASSERT_TRUE(std::isfinite(one[i])) << what << ", query " << i;
        for (auto const& run : runs)
            ASSERT_NEAR(run.second[i], one[i], 2e-5 + 1e-5 * std::fabs(one[i]))
                << what << ", " << run.first << ", query " << i << " of " << queries.size();
    }
    // One skeleton: with one instruction set, the packet walk gives each query
    // the one-query walk's bits, wherever it falls in a packet.
    for (auto const& run : runs) {
        if (run.first != cpu_instruction_set_name(cpu_instruction_set()) && run.first != std::string("compute"))
            continue;
        for (std::size_t i = 0; i < queries.size(); ++i)
            ASSERT_EQ(float_as_bits(run.second[i]), float_as_bits(one[i]))
                << what << ", " << run.first << ", query " << i << " of " << queries.size();
    }
    EXPECT_GE(compared, queries.size() * 3 / 4) << what << ": too few queries away from every threshold";
}

TEST(CpuPacketWalk, MatchesTheOneQueryWalkQueryByQuery) {
    const Mesh patch = warped_patch(48);
    const auto mesh = mesh_engine(patch);
    const Cloud cloud = cloud_on(patch);
    const auto points = cloud_engine(cloud);
    for (double beta : {1.0, 2.3, 4.0}) {
        const std::string b = " at beta " + std::to_string(beta);
        // 1003: the last packet partial whatever the width; 5: one partial packet.
        for (std::size_t count : {std::size_t(1003), std::size_t(5)}) {
            const std::string n = ", " + std::to_string(count) + " queries";
            expect_packets_match_one_query_walk(*mesh, triangles_of(patch), beta, 0.004, count, "patch" + b + n);
            expect_packets_match_one_query_walk(*points, points_of(cloud), beta, 0.004, count, "patch cloud" + b + n);
        }
        expect_packets_match_one_query_walk(*points, points_of(cloud), beta, 0.05, 1003, "patch cloud, eps 0.05" + b);
    }
}

// A far field that is not finite (moments beyond float range) is never used:
// both walks open that cluster instead. Here the root's, every other child's
// of every node and the second group's of every leaf are made infinite.
TEST(CpuPacketWalk, OpensClustersWhoseFarFieldIsNotFinite) {
    const Mesh patch = warped_patch(48);
    const auto engine = mesh_engine(patch);
    CpuRecords<Triangle> r = copy_records(*engine);
    r.root.far_field[0][0] = INFINITY;
    for (CpuNode& node : r.nodes)
        for (unsigned s = 0; s < 8; s += 2) node.children.far_field[0][s] = INFINITY;
    for (CpuLeaf& leaf : r.leaves) leaf.groups.far_field[1][1] = INFINITY;
    cudaMemcpy(engine->cpu_root, &r.root, sizeof(r.root), cudaMemcpyHostToDevice);
    cudaMemcpy(engine->cpu_nodes, r.nodes.data(), r.nodes.size() * sizeof(CpuNode), cudaMemcpyHostToDevice);
    cudaMemcpy(engine->cpu_leaves, r.leaves.data(), r.leaves.size() * sizeof(CpuLeaf), cudaMemcpyHostToDevice);
    for (double beta : {1.0, 2.3})
        expect_packets_match_one_query_walk(*engine, triangles_of(patch), beta, 0.004, 1003,
                                            "infinite far fields at beta " + std::to_string(beta));
}

// ---- accuracy beside the warp walk ---------------------------------------------

struct Errors {
    double mean, p99;
};

Errors errors_of(std::vector<float> const& values, std::vector<ExactSum> const& exact) {
    std::vector<double> e(values.size());
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = std::fabs(values[i] - exact[i].value);
    Errors out{0.0, 0.0};
    for (double x : e) out.mean += x / e.size();
    std::sort(e.begin(), e.end());
    out.p99 = e[e.size() * 99 / 100];
    return out;
}

template <typename G>
void expect_within_warp_walk(TorvexBackend<G>& engine, std::vector<G> const& elements, std::string const& what) {
    const Box box = box_of(elements);
    auto queries = concatenate(spread_queries(box, 800, 7), near_surface_queries(elements, 800, 0.01f * box.diagonal(), 8));
    if constexpr (std::is_same<G, PointNormal>::value) {
        // The plain-dipole reference holds from 2 epsilon of every point on.
        std::vector<Vec3> kept;
        for (Vec3 const& q : queries) {
            double nearest = INFINITY;
            for (G const& p : elements) nearest = std::min(nearest, double((p.position - q).length2()));
            if (std::sqrt(nearest) > 2.5 * 0.004) kept.push_back(q);
        }
        queries = kept;
    }
    const std::vector<ExactSum> exact = exact_sums(elements, queries);
    // One acceptance contract (kernels/acceptance.h): the same beta gives both
    // walks the same accuracy, within 1.25 times either way, though the warp
    // walk's records hold 11-bit values and the CPU walk's floats (the contract
    // counts each record's precision).
    for (float const beta : {1.0f, 2.3f, 4.0f}) {
        TorvexBackendTestSwitches::cpu_walk(engine) = true;
        const Errors cpu = errors_of(compute(engine, queries, beta), exact);
        TorvexBackendTestSwitches::cpu_walk(engine) = false;
        const Errors warp = errors_of(compute(engine, queries, beta), exact);
        TorvexBackendTestSwitches::cpu_walk(engine) = true;
        char figures[160];
        std::snprintf(figures, sizeof(figures), "cpu mean %.3g p99 %.3g, warp mean %.3g p99 %.3g", cpu.mean, cpu.p99,
                      warp.mean, warp.p99);
        ::testing::Test::RecordProperty(what + "_beta_" + std::to_string(beta), figures);
        const std::string at = what + " at beta " + std::to_string(beta) + ": " + figures;
        EXPECT_LE(cpu.mean, 1.25 * warp.mean) << at;
        EXPECT_LE(cpu.p99, 1.25 * warp.p99) << at;
        EXPECT_LE(warp.mean, 1.25 * cpu.mean) << at;
        EXPECT_LE(warp.p99, 1.25 * cpu.p99) << at;
    }
}

TEST(OneContract, BothWalksAlikeOnOpenGeometry) {
    const Mesh patch = warped_patch(48);
    expect_within_warp_walk(*mesh_engine(patch), triangles_of(patch), "patch");
    expect_within_warp_walk(*cloud_engine(cloud_on(patch)), points_of(cloud_on(patch)), "patch cloud");
}

class OneContractOnMeshes : public ::testing::TestWithParam<const char*> {};

TEST_P(OneContractOnMeshes, BothWalksAlike) {
    Mesh mesh;
    TREE_TEST_LOAD_MESH_OR_SKIP(GetParam(), mesh);
    expect_within_warp_walk(*mesh_engine(mesh), triangles_of(mesh), GetParam());
    // The mesh's triangle centres as oriented points.
    Cloud cloud;
    for (Triangle const& t : triangles_of(mesh)) {
        const Vec3 c = t.centroid(), n = t.get_scaled_normal();
        cloud.points.insert(cloud.points.end(), {c.x, c.y, c.z});
        cloud.normals.insert(cloud.normals.end(), {n.x, n.y, n.z});
    }
    expect_within_warp_walk(*cloud_engine(cloud), points_of(cloud), std::string(GetParam()) + " as points");
}

INSTANTIATE_TEST_SUITE_P(SharedMeshes, OneContractOnMeshes,
                         ::testing::Values("stanford-bunny.obj", "teapot.obj", "spot.obj", "fandisk.obj", "cow.obj"),
                         [](::testing::TestParamInfo<const char*> const& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find_first_of("-."));
                         });

}  // namespace

#endif  // TORVEX_CPU_DEVICE
