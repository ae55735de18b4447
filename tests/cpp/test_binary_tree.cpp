// Binary radix tree: topology from sorted leaf keys, then leaf boxes, centres,
// radii and expansions, and the bottom-up merge of the internal nodes.
#include "kernels/build_binary_tree.h"

#include "binary_node.h"
#include "test_build_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using tree_test::DeviceArray;
using tree_test::to_soa;

// Host copies of one build's output. Node ids run over internal nodes first and leaves after them:
// with L leaves, ids 0 to L-2 index nodes, and leaf l has id L-1+l. The parents vector covers both
// ranges, so it has 2L-1 entries against L-1 in nodes.
struct Topology {
    std::vector<BinaryNode> nodes;
    std::vector<unsigned> parents;
};

// Uploads the keys, runs the topology kernel alone and reads both arrays back. The keys must be
// sorted ascending and hold at least one entry: the sizes are unsigned, so zero leaves would wrap
// leaves - 1 to a huge count. One leaf is valid and gives no internal nodes and a single parent
// entry.
Topology build_topology(std::vector<unsigned long> const& keys) {
    const unsigned leaves = static_cast<unsigned>(keys.size());
    DeviceArray<unsigned long> d_keys(keys);
    DeviceArray<BinaryNode> d_nodes(leaves - 1);
    DeviceArray<unsigned> d_parents(2 * leaves - 1);
    // An entry the kernel skipped would read back as 0x5A5A5A5A, which is neither NONE nor a node
    // id in trees of this size, so the later comparisons catch it.
    d_parents.fill_bytes(0x5A);  // every entry must be written
    build_binary_topology(d_keys.get(), d_nodes.get(), d_parents.get(), leaves, nullptr);
    return {d_nodes.read(), d_parents.read()};
}

// One hand-worked case. Each pair in nodes is the left and right child id of an internal node, and
// parents lists internal nodes first, then leaves, in the numbering Topology uses.
struct WorkedTree {
    const char* name;
    std::vector<unsigned long> keys;
    std::vector<std::pair<unsigned, unsigned>> nodes;
    std::vector<unsigned> parents;
};

// Parent entry of the root, the one node without a parent. With one leaf that leaf is itself node
// 0 and so carries this value.
constexpr unsigned NONE = 0xFFFFFFFFu;

TEST(BinaryTopology, WorkedTrees) {
    // In "keys 1 to 4" there are three internal nodes, so ids 3 to 6 are leaves 0 to 3. The top
    // bit parts 1, 2, 3 from 4, which gives the root node 2 and leaf 3 (id 6). Node 2 then parts
    // key 1 (id 3) from node 1, which holds keys 2 and 3 (ids 4 and 5). Equal keys split by
    // position instead: five of them split as the positions 0 to 4 do, four on the left and one on
    // the right.
    const std::vector<WorkedTree> cases = {
        {"one leaf", {7}, {}, {NONE}},
        {"two leaves", {3, 9}, {{1, 2}}, {NONE, 0, 0}},
        {"four equal keys", {5, 5, 5, 5}, {{1, 2}, {3, 4}, {5, 6}}, {NONE, 0, 0, 1, 1, 2, 2}},
        {"keys 1 to 4", {1, 2, 3, 4}, {{2, 6}, {4, 5}, {3, 1}}, {NONE, 2, 0, 2, 1, 1, 0}},
        {"five equal keys", {0, 0, 0, 0, 0}, {{3, 8}, {4, 5}, {6, 7}, {1, 2}}, {NONE, 3, 3, 0, 1, 1, 2, 2, 0}},
    };
    for (WorkedTree const& c : cases) {
        SCOPED_TRACE(c.name);
        const Topology t = build_topology(c.keys);
        // Stops the case on a size mismatch, because the loop below indexes both vectors with the
        // expected count.
        ASSERT_EQ(t.nodes.size(), c.nodes.size());
        for (std::size_t i = 0; i < c.nodes.size(); ++i) {
            EXPECT_EQ(t.nodes[i].left, c.nodes[i].first) << "node " << i;
            EXPECT_EQ(t.nodes[i].right, c.nodes[i].second) << "node " << i;
        }
        EXPECT_EQ(t.parents, c.parents);
    }
}

// A depth-first walk from the root (left before right) meets every leaf once,
// in ascending order, every internal node once, and each child's parent entry
// names the node the walk came from.
void expect_walk_in_order(Topology const& t, unsigned leaves) {
    // Ids from this value upward are leaves, so subtracting it from a leaf id gives the leaf's
    // position in key order.
    const unsigned internal = leaves - 1;
    // An explicit stack keeps the walk's depth off the call stack; long runs of nearly equal keys
    // can make a radix tree uneven.
    std::vector<unsigned> stack = {0}, visited_leaves;
    std::vector<int> visits(internal, 0);
    while (!stack.empty()) {
        const unsigned v = stack.back();
        stack.pop_back();
        if (BinaryNode::is_leaf(v, internal)) {
            visited_leaves.push_back(v - internal);
            continue;
        }
        // The fatal checks here and below guard the indexing that follows them. They return from
        // this helper only, so the calling test goes on to its next case.
        ASSERT_LT(v, internal);
        // A second visit means a shared child or a cycle. Stopping here also guarantees that the
        // loop ends on a malformed tree.
        ASSERT_EQ(++visits[v], 1) << "node " << v << " reached twice";
        const BinaryNode n = t.nodes[v];
        ASSERT_LT(n.left, 2 * leaves - 1);
        ASSERT_LT(n.right, 2 * leaves - 1);
        EXPECT_EQ(t.parents[n.left], v);
        EXPECT_EQ(t.parents[n.right], v);
        // The right child goes on first so that the left one is popped first; the ascending leaf
        // order checked at the end depends on it.
        stack.push_back(n.right);
        stack.push_back(n.left);
    }
    // The count together with the position check below proves that no leaf is missing, repeated or
    // out of place.
    ASSERT_EQ(visited_leaves.size(), leaves);
    for (unsigned l = 0; l < leaves; ++l) ASSERT_EQ(visited_leaves[l], l);
    EXPECT_EQ(t.parents[0], NONE);
}

TEST(BinaryTopology, RandomSortedKeysWalkInOrder) {
    struct Case {
        unsigned leaves;
        unsigned long key_range;  // 0: full 63-bit keys
    };
    // Small ranges force long runs of duplicates: 1000 leaves over 16 values average about 62 per
    // key, and range 1 makes every key 0, so the tree comes from positions alone.
    const Case cases[] = {{3, 0}, {17, 0}, {1000, 0}, {4097, 0}, {1000, 16}, {5000, 3}, {777, 1}, {2048, 1}};
    std::mt19937_64 rng(20261218);
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.leaves << " leaves, key range " << c.key_range);
        std::vector<unsigned long> keys(c.leaves);
        // Dropping one bit of the 64-bit draw leaves the top bit clear, which gives the full
        // 63-bit keys.
        for (auto& k : keys) k = c.key_range == 0 ? rng() >> 1 : rng() % c.key_range;
        std::sort(keys.begin(), keys.end());
        expect_walk_in_order(build_topology(keys), c.leaves);
    }
}

// Stage 6 driven directly on sorted structure-of-arrays geometry.
template <typename G>
struct Populated {
    // Indexed by node id, so the internal boxes come first and leaf w's box is at leaves - 1 + w.
    // The template parameter appears in no field; it lets the checking helpers deduce the element
    // type from the result.
    std::vector<AABB> boxes;
    std::vector<TailorCoefficientsF16> leaves;
    // One entry per internal node, read after the climb has finished, when it holds the summed
    // weight of the node's two children.
    std::vector<float> arrival_weights;
    Topology topology;
};

// Runs the topology kernel and then the leaf and merge stage on the same device arrays, and reads
// everything back. The elements must already be in leaf order, 32 to a leaf, with keys.size()
// equal to n / 32 rounded up. The keys shape the tree only; they do not reorder the geometry.
template <typename G>
Populated<G> populate(std::vector<float> const& soa, std::size_t n, std::vector<unsigned long> const& keys,
                      float empty_leaf_weight = 1e-10f, LeafBody body = BUILD_LEAF_BODY) {
    const unsigned leaves = static_cast<unsigned>(keys.size());
    DeviceArray<unsigned long> d_keys(keys);
    DeviceArray<BinaryNode> d_nodes(leaves - 1);
    DeviceArray<unsigned> d_parents(2 * leaves - 1);
    // Must come before the populate call, which takes the nodes and parent links written here as
    // its input.
    build_binary_topology(d_keys.get(), d_nodes.get(), d_parents.get(), leaves, nullptr);
    DeviceArray<float> d_geometry(soa);
    DeviceArray<TailorCoefficientsF16> d_leaves(leaves);
    DeviceArray<AABB> d_boxes(2 * leaves - 1);
    DeviceArray<float> d_weights(leaves - 1);
    // The accumulated weights have to start from zero, as the merge adds the children's weights to
    // whatever is stored.
    d_weights.fill_bytes(0);
    populate_binary_tree_aabb_and_leaf_coefficients<G>(d_geometry.get(), d_leaves.get(), leaves, d_nodes.get(),
                                                       d_boxes.get(), d_parents.get(), d_weights.get(),
                                                       static_cast<unsigned>(n), empty_leaf_weight, nullptr, body);
    return {d_boxes.read(), d_leaves.read(), d_weights.read(), {d_nodes.read(), d_parents.read()}};
}

// Small triangles scattered in a cube: the second and third vertices lie within 0.1 of the first
// on each axis. Braced lists evaluate left to right, so a seed fixes which draw goes to which
// coordinate.
std::vector<Triangle> random_triangles(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<Triangle> t(n);
    for (auto& tri : t) {
        const Vec3 base = {u(rng), u(rng), u(rng)};
        tri.p0 = base;
        tri.p1 = base + Vec3{0.1f * u(rng), 0.1f * u(rng), 0.1f * u(rng)};
        tri.p2 = base + Vec3{0.1f * u(rng), 0.1f * u(rng), 0.1f * u(rng)};
    }
    return t;
}

// Double-precision reference of a leaf's 30 sums about a given centre, and the
// sums of the terms' magnitudes (the scale of float summation errors).
template <typename G>
std::pair<std::vector<double>, std::vector<double>> reference_terms(std::vector<G> const& elements,
                                                                    std::size_t first, std::size_t last,
                                                                    Vec3 const& c) {
    // The 30 slots are 3 zero-order sums, then 9 first-order ones from slot 3, then 18
    // second-order ones from slot 12. leaf_values flattens a stored record in the same order, so
    // the two can be compared slot by slot.
    std::vector<double> sums(30, 0.0), magnitudes(30, 0.0);
    auto add = [&](int k, double term) {
        sums[k] += term;
        // Signed terms can cancel to almost nothing while the float error still follows the size
        // of what was added, so the tolerance needs this second sum.
        magnitudes[k] += std::fabs(term);
    };
    for (std::size_t e = first; e < last; ++e) {
        // Per element: n is the area-weighted normal, d the offset of the centroid from c, and m
        // the six distinct second moments in the order xx, xy, xz, yy, yz, zz.
        double n[3], d[3], m[6];
        if constexpr (std::is_same<G, Triangle>::value) {
            Triangle const& t = elements[e];
            const double p[3][3] = {{t.p0.x, t.p0.y, t.p0.z}, {t.p1.x, t.p1.y, t.p1.z}, {t.p2.x, t.p2.y, t.p2.z}};
            const double e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
            const double e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
            // Half the cross product of two edges, so the length of n is the triangle's area.
            n[0] = 0.5 * (e1[1] * e2[2] - e1[2] * e2[1]);
            n[1] = 0.5 * (e1[2] * e2[0] - e1[0] * e2[2]);
            n[2] = 0.5 * (e1[0] * e2[1] - e1[1] * e2[0]);
            const double cc[3] = {c.x, c.y, c.z};
            for (int a = 0; a < 3; ++a) d[a] = (p[0][a] + p[1][a] + p[2][a]) / 3 - cc[a];
            // Exact mean second moment of a triangle about c: (sum of vertex
            // outer products + outer product of the vertex sum) / 12, shifted.
            int q = 0;
            for (int j = 0; j < 3; ++j)
                for (int k = j; k < 3; ++k, ++q) {
                    double vv = 0, sj = 0, sk = 0;
                    for (int v = 0; v < 3; ++v) {
                        vv += (p[v][j] - cc[j]) * (p[v][k] - cc[k]);
                        sj += p[v][j] - cc[j];
                        sk += p[v][k] - cc[k];
                    }
                    // For vertex offsets 0, 1, 0 along one axis, vv is 1 and both sums are 1,
                    // giving 2 / 12 = 1/6, the mean of x squared over a unit right triangle.
                    m[q] = (vv + sj * sk) / 12;
                }
        } else {
            PointNormal const& pn = elements[e];
            n[0] = pn.normal.x, n[1] = pn.normal.y, n[2] = pn.normal.z;
            // Widening the centre first makes the subtraction run in double; in float it would
            // round the offset before the reference used it.
            d[0] = pn.position.x - double(c.x), d[1] = pn.position.y - double(c.y), d[2] = pn.position.z - double(c.z);
            int q = 0;
            // A point has no extent, so its second moment is just the outer product of its offset.
            for (int j = 0; j < 3; ++j)
                for (int k = j; k < 3; ++k, ++q) m[q] = d[j] * d[k];
        }
        for (int i = 0; i < 3; ++i) add(i, n[i]);
        // The row is the offset axis and the column the normal axis: i = 1, j = 2 fills slot 8
        // with d.y * n.z.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) add(3 + 3 * i + j, d[i] * n[j]);
        // Each moment takes three consecutive slots, one per normal component, so p = 5, i = 2
        // reaches the last slot, 29. The factor 0.5 is that of the second-order Taylor term.
        for (int p = 0; p < 6; ++p)
            for (int i = 0; i < 3; ++i) add(12 + 3 * p + i, 0.5 * m[p] * n[i]);
    }
    return {sums, magnitudes};
}

// Decodes the halves to floats and lays them out in the slot order of reference_terms. Widening to
// double is exact, so the tests can compare some of these values for equality.
std::vector<double> leaf_values(TailorCoefficientsF16 const& r) {
    const TailorCoefficients w = TailorCoefficients::from_f16(r);
    std::vector<double> v = {w.zero_order.x, w.zero_order.y, w.zero_order.z};
    for (float f : w.first_order.data) v.push_back(f);
    for (float f : w.second_order.data) v.push_back(f);
    return v;
}

// Each leaf: box = the corners' extremes, centre bytes within half a step of
// the exact weighted centre, radius byte covering every element (within half
// a step), and the 30 halves equal to the double sums about the decoded centre
// (half rounding 2^-11 relative, 2^-10 for the zero order, float summation 1e-5
// of the absolute terms).
template <typename G>
void expect_leaves_match_reference(std::vector<G> const& elements, Populated<G> const& p) {
    const std::size_t n = elements.size();
    const unsigned leaves = static_cast<unsigned>(p.leaves.size());
    for (unsigned w = 0; w < leaves; ++w) {
        SCOPED_TRACE(testing::Message() << "leaf " << w);
        const std::size_t first = 32 * w, last = std::min(n, first + 32);
        AABB const& box = p.boxes[leaves - 1 + w];
        Vec3 lo = {INFINITY, INFINITY, INFINITY}, hi = {-INFINITY, -INFINITY, -INFINITY};
        double weighted[3] = {0, 0, 0}, weight = 0;
        for (std::size_t e = first; e < last; ++e) {
            const AABB b = elements[e].get_aabb();
            lo = {std::min(lo.x, b.min.x), std::min(lo.y, b.min.y), std::min(lo.z, b.min.z)};
            hi = {std::max(hi.x, b.max.x), std::max(hi.y, b.max.y), std::max(hi.z, b.max.z)};
            const double wt = elements[e].get_weight();
            const Vec3 c = elements[e].centroid();
            weighted[0] += wt * c.x, weighted[1] += wt * c.y, weighted[2] += wt * c.z;
            weight += wt;
        }
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(box.min[a], lo[a]);
            EXPECT_EQ(box.max[a], hi[a]);
        }
        const Vec3 ext = box.diagonal();
        const Vec3 decoded = box.center();
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(decoded[a], weighted[a] / weight, ext[a] / 510 * 1.001 + 1e-6) << "axis " << a;
        double farthest = 0;
        const Vec3 exact_centre = {float(weighted[0] / weight), float(weighted[1] / weight), float(weighted[2] / weight)};
        for (std::size_t e = first; e < last; ++e)
            farthest = std::max(farthest, double(elements[e].max_distance_to(exact_centre)));
        const double diag = ext.length();
        // Rounded upwards (about the decoded centre, within a step of the exact one).
        const double stored = box.com.getMaxDistance(static_cast<float>(diag));
        EXPECT_GE(stored, farthest - diag / 510 * 1.001 - 1e-6);
        EXPECT_LE(stored, farthest + diag / 255 * 1.001 + diag / 510 + 1e-6);
        const TailorCoefficientsF16& rec = p.leaves[w];
        EXPECT_EQ(rec.center_of_mass.x, box.com.x);
        EXPECT_EQ(rec.center_of_mass.y, box.com.y);
        EXPECT_EQ(rec.center_of_mass.z, box.com.z);
        EXPECT_EQ(rec.center_of_mass.max_distance, box.com.max_distance);

        const auto [ref, magnitudes] = reference_terms(elements, first, last, decoded);
        const std::vector<double> got = leaf_values(rec);
        // The zero order is narrowed without bias, to either half around it:
        // within one step (2^-10 relative) instead of half a step.
        for (int k = 0; k < 30; ++k)
            EXPECT_NEAR(got[k], ref[k], std::fabs(ref[k]) / (k < 3 ? 1024 : 2048) + 1e-5 * magnitudes[k] + 6e-8)
                << "value " << k;
    }
}

// Each internal node's box is the exact join of its children, its weight the
// sum of theirs, and its centre within half a step of their weighted centre.
template <typename G>
void expect_internal_nodes_merged(Populated<G> const& p, std::vector<double> const& leaf_weights,
                                  double empty_leaf_weight) {
    const unsigned leaves = static_cast<unsigned>(p.leaves.size());
    const unsigned internal = leaves - 1;
    std::vector<double> weight(2 * leaves - 1, 0.0);
    // Only a weight of exactly 0 is replaced. The value passed in must match the one given to
    // populate, and being positive it keeps the division by wl + wr below defined.
    for (unsigned l = 0; l < leaves; ++l) weight[internal + l] = leaf_weights[l] == 0 ? empty_leaf_weight : leaf_weights[l];
    // Child indices may be smaller or larger than the parent's: resolve the
    // subtree weights by passes until every node is done.
    std::vector<int> done(2 * leaves - 1, 0);
    for (unsigned l = 0; l < leaves; ++l) done[internal + l] = 1;
    // In the "keys 1 to 4" tree the first pass resolves nodes 1 and 2, the second resolves the
    // root, and the third finds nothing and ends the loop. A cyclic topology also ends it, leaving
    // nodes undone for the assertion below.
    for (bool progress = true; progress;) {
        progress = false;
        for (unsigned i = 0; i < internal; ++i) {
            const BinaryNode n = p.topology.nodes[i];
            if (done[i] || !done[n.left] || !done[n.right]) continue;
            weight[i] = weight[n.left] + weight[n.right];
            done[i] = 1;
            progress = true;
        }
    }
    for (unsigned i = 0; i < internal; ++i) {
        SCOPED_TRACE(testing::Message() << "node " << i);
        ASSERT_TRUE(done[i]);
        const BinaryNode n = p.topology.nodes[i];
        AABB const& a = p.boxes[n.left];
        AABB const& b = p.boxes[n.right];
        AABB const& box = p.boxes[i];
        for (int k = 0; k < 3; ++k) {
            // Taking a minimum or maximum does not round, so the join can be compared exactly.
            EXPECT_EQ(box.min[k], std::min(a.min[k], b.min[k]));
            EXPECT_EQ(box.max[k], std::max(a.max[k], b.max[k]));
        }
        EXPECT_NEAR(p.arrival_weights[i], weight[i], 1e-5 * weight[i]);
        // The expected centre is built from the children's decoded centres, since the merge works
        // on those. Comparing with the exact centroid of the subtree would add the rounding of
        // each level below.
        const Vec3 ca = a.center(), cb = b.center(), c = box.center();
        const Vec3 ext = box.diagonal();
        const double wl = weight[n.left], wr = weight[n.right];
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(c[k], (wl * ca[k] + wr * cb[k]) / (wl + wr), ext[k] / 510 * 1.001 + 1e-6) << "axis " << k;
    }
}

// Both bodies, the warp per leaf (the GPU's) and the thread per leaf (the CPU
// build's), against the double reference.
constexpr LeafBody BODIES[] = {LeafBody::warp_per_leaf, LeafBody::thread_per_leaf};

const char* body_name(LeafBody body) { return body == LeafBody::warp_per_leaf ? "warp per leaf" : "thread per leaf"; }

TEST(LeafBoundsAndCoefficients, TrianglesMatchDoubleReference) {
    for (LeafBody body : BODIES)
        for (std::size_t n : {std::size_t(1), std::size_t(31), std::size_t(32), std::size_t(33), std::size_t(1000)}) {
            SCOPED_TRACE(testing::Message() << n << " triangles, " << body_name(body));
            const auto elements = random_triangles(n, static_cast<unsigned>(n));
            const unsigned leaves = static_cast<unsigned>((n + 31) / 32);
            std::vector<unsigned long> keys(leaves);
            for (unsigned l = 0; l < leaves; ++l) keys[l] = l / 3;  // runs of equal keys
            const auto p = populate<Triangle>(to_soa(elements), n, keys, 1e-10f, body);
            expect_leaves_match_reference(elements, p);
            std::vector<double> weights(leaves, 0.0);
            for (std::size_t e = 0; e < n; ++e) weights[e / 32] += elements[e].get_weight();
            expect_internal_nodes_merged(p, weights, 1e-10);
        }
}

// Turns the cloud's interleaved xyz arrays into elements. The count comes from the cloud itself,
// so callers size their leaves from the returned vector.
std::vector<PointNormal> clustered_points(std::size_t n, unsigned seed) {
    const auto cloud = tree_test::clustered_cloud(n, seed);
    std::vector<PointNormal> elements(cloud.size());
    for (std::size_t i = 0; i < elements.size(); ++i)
        elements[i] = {{cloud.points[3 * i], cloud.points[3 * i + 1], cloud.points[3 * i + 2]},
                       {cloud.normals[3 * i], cloud.normals[3 * i + 1], cloud.normals[3 * i + 2]}};
    return elements;
}

std::vector<unsigned long> random_sorted_keys(unsigned leaves, unsigned seed) {
    std::vector<unsigned long> keys(leaves);
    std::mt19937_64 rng(seed);
    // The shift keeps the top 24 bits of each draw.
    for (auto& k : keys) k = rng() >> 40;
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(LeafBoundsAndCoefficients, PointsMatchDoubleReference) {
    const auto elements = clustered_points(2000, 7);
    const unsigned leaves = static_cast<unsigned>((elements.size() + 31) / 32);
    const auto keys = random_sorted_keys(leaves, 3);
    for (LeafBody body : BODIES) {
        SCOPED_TRACE(body_name(body));
        const auto p = populate<PointNormal>(to_soa(elements), elements.size(), keys, 1e-10f, body);
        expect_leaves_match_reference(elements, p);
        std::vector<double> weights(leaves, 0.0);
        // Each point weighs 1, so a leaf's weight is the number of points in it.
        for (std::size_t e = 0; e < elements.size(); ++e) weights[e / 32] += 1.0;
        expect_internal_nodes_merged(p, weights, 1e-10);
    }
}

// The thread per leaf folds the slots in the warp's reduction order: every
// leaf record, every box and every subtree weight is the warp body's, bit for
// bit (the order in which siblings arrive may differ, but each parent is
// merged once from its two finished children whichever comes last).
template <typename G>
void expect_bodies_agree(std::vector<G> const& elements, std::vector<unsigned long> const& keys) {
    const auto soa = to_soa(elements);
    const auto warp = populate<G>(soa, elements.size(), keys, 1e-10f, LeafBody::warp_per_leaf);
    const auto thread = populate<G>(soa, elements.size(), keys, 1e-10f, LeafBody::thread_per_leaf);
    ASSERT_EQ(warp.leaves.size(), thread.leaves.size());
    // Comparing bytes is stricter than comparing values: it tells 0 from -0 and accepts a NaN only
    // with the same bits.
    for (std::size_t l = 0; l < warp.leaves.size(); ++l)
        ASSERT_EQ(std::memcmp(&warp.leaves[l], &thread.leaves[l], sizeof(TailorCoefficientsF16)), 0) << "leaf " << l;
    for (std::size_t i = 0; i < warp.boxes.size(); ++i)
        ASSERT_EQ(std::memcmp(&warp.boxes[i], &thread.boxes[i], sizeof(AABB)), 0) << "box " << i;
    // Float addition gives the same result with its operands swapped, so the order in which two
    // siblings arrive cannot change their sum.
    for (std::size_t i = 0; i < warp.arrival_weights.size(); ++i)
        ASSERT_EQ(warp.arrival_weights[i], thread.arrival_weights[i]) << "node " << i;
}

TEST(LeafBoundsAndCoefficients, ThreadPerLeafWritesTheWarpBodysBits) {
    // 4001 triangles fill 125 leaves and leave one triangle for the 126th, so both bodies also
    // meet a nearly empty last leaf in a deeper tree.
    for (std::size_t n : {std::size_t(1), std::size_t(33), std::size_t(4001)}) {
        SCOPED_TRACE(testing::Message() << n << " triangles");
        const auto elements = random_triangles(n, static_cast<unsigned>(n) + 5);
        std::vector<unsigned long> keys((n + 31) / 32);
        for (unsigned l = 0; l < keys.size(); ++l) keys[l] = l / 2;
        expect_bodies_agree(elements, keys);
    }
    SCOPED_TRACE("3001 clustered points");
    const auto points = clustered_points(3001, 9);
    expect_bodies_agree(points, random_sorted_keys(static_cast<unsigned>((points.size() + 31) / 32), 5));
}

// 33 points: the second leaf holds one point, so its box has zero extent and
// all four quantised bytes are 0; its expansion is the point's own normal.
TEST(LeafBoundsAndCoefficients, SinglePointLeaf) {
    std::vector<PointNormal> elements(33);
    // These normal components are sums of a few powers of two, so they survive the conversion to
    // half unchanged and can be tested for equality.
    for (unsigned i = 0; i < 33; ++i) elements[i] = {{0.1f * i, 0.02f * i * i, -0.3f * i}, {0.5f, -0.25f, 0.125f}};
    const auto p = populate<PointNormal>(to_soa(elements), 33, {0, 1});
    // Two leaves have one internal node, so box 0 is the root's and box 2 belongs to leaf 1.
    AABB const& box = p.boxes[2];
    EXPECT_EQ(box.min.x, elements[32].position.x);
    EXPECT_EQ(box.max.z, elements[32].position.z);
    EXPECT_EQ(box.com.x, 0);
    EXPECT_EQ(box.com.y, 0);
    EXPECT_EQ(box.com.z, 0);
    EXPECT_EQ(box.com.max_distance, 0);
    const auto v = leaf_values(p.leaves[1]);
    EXPECT_EQ(v[0], 0.5);
    EXPECT_EQ(v[1], -0.25);
    EXPECT_EQ(v[2], 0.125);
    // The decoded centre is the point itself, so its offset is zero and every first- and
    // second-order term vanishes.
    for (int k = 3; k < 30; ++k) EXPECT_EQ(v[k], 0.0) << "value " << k;
}

// Two sibling leaves of equal weight: the parent's centre is the midpoint of
// the two decoded child centres, quantised in the parent's box.
TEST(LeafBoundsAndCoefficients, EqualWeightSiblingsMeetAtTheMidpoint) {
    std::vector<PointNormal> elements(64);
    // The leaves sit at x = 0 and x = 3 with the same y values, 32 unit weights each, so the
    // midpoint has x near 1.5.
    for (unsigned i = 0; i < 64; ++i) elements[i] = {{i < 32 ? 0.0f : 3.0f, 0.01f * (i % 32), 1.0f}, {0, 0, 1}};
    const auto p = populate<PointNormal>(to_soa(elements), 64, {0, 0});
    const Vec3 a = p.boxes[1].center(), b = p.boxes[2].center();
    AABB expected = p.boxes[0];
    // Quantising through the same set call makes the expected bytes comparable for equality. The
    // 0.5 holds only because the two weights are equal.
    expected.com.set((a + b) * 0.5f, p.boxes[0].min, 1.0f / p.boxes[0].diagonal());
    EXPECT_EQ(p.boxes[0].com.x, expected.com.x);
    EXPECT_EQ(p.boxes[0].com.y, expected.com.y);
    EXPECT_EQ(p.boxes[0].com.z, expected.com.z);
    EXPECT_EQ(p.arrival_weights[0], 64.0f);
}

// Leaves whose triangles are all degenerate weigh 0: they climb with the
// given empty-leaf weight, so every parent is still merged up to the root.
TEST(LeafBoundsAndCoefficients, ZeroWeightLeavesStillReachTheRoot) {
    auto elements = random_triangles(32 * 9, 11);
    // Leaves 0, 2, 4, 6 and 8 lose their area while the odd ones keep theirs, so empty and
    // weighted leaves meet in the merges.
    for (std::size_t e = 0; e < elements.size(); ++e)
        if ((e / 32) % 2 == 0) elements[e].p2 = elements[e].p1;  // collinear: zero area
    // Differs from populate's default of 1e-10, so the run uses a value passed in explicitly.
    const float empty = 4e-10f;
    std::vector<unsigned long> keys(9);
    for (unsigned l = 0; l < 9; ++l) keys[l] = l;
    const auto p = populate<Triangle>(to_soa(elements), elements.size(), keys, empty);
    std::vector<double> weights(9, 0.0);
    for (std::size_t e = 0; e < elements.size(); ++e) weights[e / 32] += elements[e].get_weight();
    for (unsigned l = 0; l < 9; l += 2) {
        // Confirms the setup: expect_internal_nodes_merged substitutes the empty weight only where
        // the sum is exactly 0.
        EXPECT_EQ(weights[l], 0.0);
        const auto v = leaf_values(p.leaves[l]);
        for (int k = 0; k < 30; ++k) EXPECT_EQ(v[k], 0.0) << "leaf " << l << " value " << k;
    }
    expect_internal_nodes_merged(p, weights, empty);
}

}  // namespace
