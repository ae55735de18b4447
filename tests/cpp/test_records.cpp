// Geometry records: vectors, elements, boxes, quantised centres, Morton codes.
#include "aabb.h"
#include "binary_node.h"
#include "geometry.h"
#include "kernels/common.h"
#include "kernels/launch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct DVec {
    double x, y, z;
};
DVec to_d(Vec3 v) { return {v.x, v.y, v.z}; }
DVec sub(DVec a, DVec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
DVec cross(DVec a, DVec b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double norm(DVec a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }

Vec3 random_vec(std::mt19937& rng, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    return {u(rng), u(rng), u(rng)};
}

TEST(Constants, BitPatternsOfTheDecodingConstants) {
    EXPECT_EQ(float_as_bits(c255), 0x3B808081u);
    EXPECT_EQ(INVALID_INDEX, 0xFFFFFFFFu);
    EXPECT_EQ(LEAF_SIZE, 32u);
}

TEST(Vec3Ops, ArithmeticAgainstDouble) {
    std::mt19937 rng(11);
    for (int rep = 0; rep < 200; ++rep) {
        const Vec3 a = random_vec(rng, -10.f, 10.f);
        const Vec3 b = random_vec(rng, -10.f, 10.f);
        const DVec da = to_d(a), db = to_d(b);
        const Vec3 c = Vec3::cross(a, b);
        const DVec dc = cross(da, db);
        const double scale = norm(da) * norm(db);
        EXPECT_NEAR(c.x, dc.x, 1e-6 * scale);
        EXPECT_NEAR(c.y, dc.y, 1e-6 * scale);
        EXPECT_NEAR(c.z, dc.z, 1e-6 * scale);
        EXPECT_NEAR(a.dot(b), da.x * db.x + da.y * db.y + da.z * db.z, 1e-6 * scale);
        EXPECT_NEAR(a.length(), norm(da), 1e-6 * norm(da));
        // rsqrtf is an approximation on the GPU: a few ulp.
        EXPECT_NEAR(a.inv_length(), 1.0 / norm(da), 1e-6 / norm(da));
        EXPECT_NEAR(a.length2(), norm(da) * norm(da), 1e-6 * norm(da) * norm(da));
    }
}

TEST(Vec3Ops, DivisionByScalarUsesOneReciprocal) {
    const Vec3 v{3.0f, 7.0f, -11.0f};
    for (float s : {3.0f, 7.0f, 0.1f, -13.0f}) {
        const float inv = 1.0f / s;
        const Vec3 r = v / s;
        EXPECT_EQ(float_as_bits(r.x), float_as_bits(v.x * inv)) << s;
        EXPECT_EQ(float_as_bits(r.y), float_as_bits(v.y * inv)) << s;
        EXPECT_EQ(float_as_bits(r.z), float_as_bits(v.z * inv)) << s;
    }
}

TEST(Vec3Ops, ScalarOverVectorGivesInfinityForZeroComponents) {
    const Vec3 r = 1.0f / Vec3{2.0f, 0.0f, -4.0f};
    EXPECT_EQ(r.x, 0.5f);
    EXPECT_EQ(r.y, kInf);
    EXPECT_EQ(r.z, -0.25f);
}

TEST(Vec3Ops, OuterProductIsRowMajor) {
    const Vec3 a{1.0f, 2.0f, 3.0f};
    const Vec3 b{5.0f, 7.0f, 11.0f};
    const Mat3x3 m = a.outer_product(b);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(m.data[3 * i + j], a[i] * b[j]) << i << "," << j;
}

TEST(Vec3Ops, PositionBoxHasBothCornersAtThePoint) {
    const Vec3 p{1.5f, -2.0f, 3.25f};
    const AABB box = GeometryToAABB<Vec3>()(p);
    EXPECT_EQ(box.min.x, p.x);
    EXPECT_EQ(box.max.x, p.x);
    EXPECT_EQ(box.min.y, p.y);
    EXPECT_EQ(box.max.z, p.z);
    EXPECT_EQ(box.com.x, 0);
    EXPECT_EQ(box.com.y, 0);
    EXPECT_EQ(box.com.z, 0);
    EXPECT_EQ(float_as_bits(p.centroid().y), float_as_bits(p.y));
}

struct TriangleCase {
    const char* name;
    Triangle t;
};

std::vector<TriangleCase> triangle_cases() {
    return {
        {"unit right", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}},
        {"skew", {{0.3f, -1.2f, 2.0f}, {4.1f, 0.7f, -0.5f}, {-2.2f, 3.3f, 1.1f}}},
        {"far from origin", {{100.f, 200.f, 300.f}, {100.5f, 200.f, 300.25f}, {100.f, 201.f, 299.5f}}},
        {"collinear", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}},
        {"one point", {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}},
    };
}

TEST(TriangleRecord, NormalWeightCentroidAndDistanceAgainstDouble) {
    for (const auto& tc : triangle_cases()) {
        SCOPED_TRACE(tc.name);
        const Triangle& t = tc.t;
        const DVec p0 = to_d(t.p0), p1 = to_d(t.p1), p2 = to_d(t.p2);
        const DVec n = cross(sub(p1, p0), sub(p2, p0));
        const double area = 0.5 * norm(n);
        const double tol = 1e-6 * (1.0 + norm(p0) + norm(p1) + norm(p2));
        // edge differences are rounded once, the cross product's terms once more
        const double ntol = 1e-6 * norm(sub(p1, p0)) * norm(sub(p2, p0)) + 1e-7;
        const Vec3 sn = t.get_scaled_normal();
        EXPECT_NEAR(sn.x, 0.5 * n.x, ntol);
        EXPECT_NEAR(sn.y, 0.5 * n.y, ntol);
        EXPECT_NEAR(sn.z, 0.5 * n.z, ntol);
        EXPECT_NEAR(t.get_weight(), area, ntol);
        EXPECT_NEAR(sn.length(), t.get_weight(), 1e-6 * (1.0 + area));
        // centroid: ((p0 + p1) + p2) times the float nearest to 1/3, bit for bit
        const Vec3 c = t.centroid();
        EXPECT_EQ(float_as_bits(c.x), float_as_bits(((t.p0.x + t.p1.x) + t.p2.x) * 0.33333334f));
        EXPECT_EQ(float_as_bits(c.z), float_as_bits(((t.p0.z + t.p1.z) + t.p2.z) * 0.33333334f));
        const DVec dc = {(p0.x + p1.x + p2.x) / 3, (p0.y + p1.y + p2.y) / 3, (p0.z + p1.z + p2.z) / 3};
        EXPECT_NEAR(c.x, dc.x, tol);
        const double dmax = std::max({norm(sub(p0, dc)), norm(sub(p1, dc)), norm(sub(p2, dc))});
        EXPECT_NEAR(t.max_distance_to(c), dmax, tol);
    }
}

TEST(TriangleRecord, DegenerateTriangleHasZeroWeightButABox) {
    const Triangle t{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}};
    EXPECT_EQ(t.get_weight(), 0.0f);
    const Vec3 n = t.get_scaled_normal();
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.y, 0.0f);
    EXPECT_EQ(n.z, 0.0f);
    const AABB box = t.get_aabb();
    EXPECT_EQ(box.min.x, 0.0f);
    EXPECT_EQ(box.max.y, 2.0f);
    // centroid (1, 1, 1) is the middle of the box: 127.5 rounds to the even 128
    EXPECT_EQ(box.com.x, 128);
    EXPECT_EQ(box.com.z, 128);
    EXPECT_NEAR(t.centroid().x, 1.0f, 1e-6f);
}

TEST(TriangleRecord, BoxCornersCentreAndRadiusBytes) {
    std::mt19937 rng(5);
    for (int rep = 0; rep < 300; ++rep) {
        const Triangle t{random_vec(rng, -5, 5), random_vec(rng, -5, 5), random_vec(rng, -5, 5)};
        const AABB box = t.get_aabb();
        EXPECT_EQ(box.min.x, std::min({t.p0.x, t.p1.x, t.p2.x}));
        EXPECT_EQ(box.max.y, std::max({t.p0.y, t.p1.y, t.p2.y}));
        EXPECT_EQ(box.min.z, std::min({t.p0.z, t.p1.z, t.p2.z}));
        // centre bytes decode to within half a step of the centroid (plus float slack)
        const Vec3 c = t.centroid();
        const Vec3 decoded = box.com.get(box.min, box.diagonal());
        const Vec3 ext = box.diagonal();
        EXPECT_LE(std::fabs(decoded.x - c.x), ext.x / 510.0 + 1e-5);
        EXPECT_LE(std::fabs(decoded.y - c.y), ext.y / 510.0 + 1e-5);
        EXPECT_LE(std::fabs(decoded.z - c.z), ext.z / 510.0 + 1e-5);
        // radius byte: farthest corner from the centroid as a fraction of the diagonal
        const double diag = ext.length();
        const double expected = std::nearbyint(t.max_distance_to(c) / diag * 255.0);
        EXPECT_NEAR(box.com.max_distance, expected, 1.0);
        EXPECT_GE(box.com.getMaxDistance(static_cast<float>(diag)),
                  t.max_distance_to(c) - diag / 510.0 - 1e-5);
    }
}

TEST(SoALoad, ReadsComponentsAndMarksAbsentElements) {
    const unsigned n = 3;
    std::vector<float> tri(9 * n), pts(6 * n);
    for (unsigned k = 0; k < 9; ++k)
        for (unsigned i = 0; i < n; ++i) tri[i + k * n] = static_cast<float>(100 * k + i);
    for (unsigned k = 0; k < 6; ++k)
        for (unsigned i = 0; i < n; ++i) pts[i + k * n] = static_cast<float>(10 * k + i) + 0.5f;
    const SoAView<Triangle> tv{tri.data(), n};
    const SoAView<PointNormal> pv{pts.data(), n};

    for (unsigned i = 0; i < n; ++i) {
        const Triangle t = Triangle::load(tv, i, n);
        const float* f = &t.p0.x;
        for (unsigned k = 0; k < 9; ++k) EXPECT_EQ(f[k], static_cast<float>(100 * k + i));
        const PointNormal p = PointNormal::load(pv, i, n);
        const float* g = &p.position.x;
        for (unsigned k = 0; k < 6; ++k) EXPECT_EQ(g[k], static_cast<float>(10 * k + i) + 0.5f);
    }
    for (unsigned i : {n, n + 1, 1000u}) {
        const Triangle t = Triangle::load(tv, i, n);
        const float* f = &t.p0.x;
        for (unsigned k = 0; k < 9; ++k) EXPECT_EQ(float_as_bits(f[k]), 0x7E967699u) << i;
        const PointNormal p = PointNormal::load(pv, i, n);
        const float* g = &p.position.x;
        for (unsigned k = 0; k < 6; ++k) EXPECT_EQ(float_as_bits(g[k]), 0u) << i;
    }
}

TEST(PointNormalRecord, WeightDistanceAndBox) {
    const PointNormal p{{1, 2, 3}, {0, 0, 2}};
    EXPECT_EQ(p.get_weight(), 1.0f);
    EXPECT_NEAR(p.max_distance_to({4, 6, 3}), 5.0f, 1e-6f);
    const AABB box = p.get_aabb();
    EXPECT_EQ(box.min.x, 1.0f);
    EXPECT_EQ(box.max.z, 3.0f);
    EXPECT_EQ(box.com.x, 0);
}

struct QuantizeCase {
    const char* name;
    float value, min, inv_extent;
    unsigned expected;
};

TEST(QuantizeValue, ClampsRoundsToEvenAndMapsNaNToZero) {
    const QuantizeCase cases[] = {
        {"below min", -3.0f, 0.0f, 0.5f, 0},
        {"at min", 2.0f, 2.0f, 0.25f, 0},
        {"at max", 6.0f, 2.0f, 0.25f, 255},
        {"above max", 60.0f, 2.0f, 0.25f, 255},
        {"NaN value", kNaN, 0.0f, 1.0f, 0},
        {"NaN inverse", 1.0f, 0.0f, kNaN, 0},
        {"zero extent, value at min (0 * inf)", 1.0f, 1.0f, kInf, 0},
        {"zero extent, value above min", 1.5f, 1.0f, kInf, 255},
        {"half: 127.5 ties to even", 0.5f, 0.0f, 1.0f, 128},
        {"0.25: 63.75 rounds up", 0.25f, 0.0f, 1.0f, 64},
        {"one step", 1.0f, 0.0f, 1.0f / 255.0f, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quantize_value(c.value, c.min, c.inv_extent), c.expected) << c.name;
    }
}

TEST(CenterOfMass, RoundTripWithinHalfAStep) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int rep = 0; rep < 500; ++rep) {
        const Vec3 min = random_vec(rng, -100, 100);
        const Vec3 ext{u(rng) * 50 + 1e-3f, u(rng) * 50 + 1e-3f, u(rng) * 50 + 1e-3f};
        const Vec3 p{min.x + u(rng) * ext.x, min.y + u(rng) * ext.y, min.z + u(rng) * ext.z};
        CenterOfMass_quantized q{};
        q.set(p, min, 1.0f / ext);
        const Vec3 d = q.get(min, ext);
        const double slack = 4e-5 * (std::fabs(min.x) + std::fabs(min.y) + std::fabs(min.z) + 50);
        EXPECT_LE(std::fabs(d.x - p.x), ext.x / 510.0 + slack);
        EXPECT_LE(std::fabs(d.y - p.y), ext.y / 510.0 + slack);
        EXPECT_LE(std::fabs(d.z - p.z), ext.z / 510.0 + slack);
        // get is one fma per axis with q * c255
        EXPECT_EQ(float_as_bits(d.x), float_as_bits(std::fma(ext.x, q.x * c255, min.x)));

        const float diag_len = ext.length();
        const float r = u(rng) * diag_len;
        q.setMaxDistance(r, 1.0f / diag_len);
        // Rounded upwards: never below r, at most one step above.
        EXPECT_GE(q.getMaxDistance(diag_len), r);
        EXPECT_LE(q.getMaxDistance(diag_len) - r, diag_len / 255.0 + 1e-5 * diag_len);
        EXPECT_EQ(float_as_bits(q.getMaxDistance(diag_len)),
                  float_as_bits(diag_len * (static_cast<float>(q.max_distance) / 255.0f)));
    }
}

TEST(CenterOfMass, RadiusByteSaturates) {
    CenterOfMass_quantized q{};
    q.setMaxDistance(10.0f, 1.0f / 5.0f);
    EXPECT_EQ(q.max_distance, 255);
    q.setMaxDistance(kNaN, 1.0f);
    EXPECT_EQ(q.max_distance, 0);
    q.setMaxDistance(0.0f, kInf);  // a box of zero size
    EXPECT_EQ(q.max_distance, 0);
}

AABB box_with_center(Vec3 min, Vec3 max, Vec3 c) {
    AABB b{min, max, {0, 0, 0, 0}};
    b.com.set(c, min, 1.0f / b.diagonal());
    return b;
}

struct MergeCase {
    const char* name;
    float wa, wb;
    double fa;  // expected fraction of a's decoded centre
};

TEST(AABBMerge, WeightedCentresAndJoinedCorners) {
    const AABB a = box_with_center({0, 0, 0}, {1, 1, 1}, {0.2f, 0.4f, 0.6f});
    const AABB b = box_with_center({2, -1, 0.5f}, {4, 0.5f, 3}, {3.0f, 0.0f, 1.0f});
    const Vec3 ca = a.com.get(a.min, a.diagonal());
    const Vec3 cb = b.com.get(b.min, b.diagonal());
    const MergeCase cases[] = {
        {"equal", 1, 1, 0.5}, {"three to one", 3, 1, 0.75}, {"a only", 5, 0, 1.0},
        {"both zero: midpoint", 0, 0, 0.5}, {"tiny weights", 1e-10f, 3e-10f, 0.25},
    };
    for (const auto& mc : cases) {
        SCOPED_TRACE(mc.name);
        const AABB m = AABB::merge_weighted(a, b, mc.wa, mc.wb);
        EXPECT_EQ(m.min.x, 0.0f);
        EXPECT_EQ(m.min.y, -1.0f);
        EXPECT_EQ(m.min.z, 0.0f);
        EXPECT_EQ(m.max.x, 4.0f);
        EXPECT_EQ(m.max.y, 1.0f);
        EXPECT_EQ(m.max.z, 3.0f);
        const Vec3 ext = m.diagonal();
        const double ex = mc.fa * ca.x + (1 - mc.fa) * cb.x;
        const double ey = mc.fa * ca.y + (1 - mc.fa) * cb.y;
        const double ez = mc.fa * ca.z + (1 - mc.fa) * cb.z;
        const Vec3 c = m.com.get(m.min, ext);
        EXPECT_LE(std::fabs(c.x - ex), ext.x / 510.0 + 1e-5);
        EXPECT_LE(std::fabs(c.y - ey), ext.y / 510.0 + 1e-5);
        EXPECT_LE(std::fabs(c.z - ez), ext.z / 510.0 + 1e-5);
    }
    // unsigned weights: the same joined box and centre as the float form
    const AABB u = AABB::merge(a, b, 3, 1);
    const AABB f = AABB::merge_weighted(a, b, 3.0f, 1.0f);
    EXPECT_EQ(u.com.x, f.com.x);
    EXPECT_EQ(u.com.y, f.com.y);
    EXPECT_EQ(u.com.z, f.com.z);
    // MergeAABB weighs both sides equally whatever lies behind them
    const AABB mid = MergeAABB()(a, b);
    const AABB half = AABB::merge(a, b, 1, 1);
    EXPECT_EQ(mid.com.x, half.com.x);
    EXPECT_EQ(mid.com.z, half.com.z);
}

TEST(AABBMerge, EmptyBoxIsTheIdentityOfCorners) {
    const AABB e = AABB::empty();
    EXPECT_EQ(e.min.x, kInf);
    EXPECT_EQ(e.max.z, -kInf);
    const AABB b = box_with_center({-1, 2, 3}, {4, 5, 6}, {0, 3, 4});
    for (const AABB& m : {MergeAABB()(e, b), MergeAABB()(b, e)}) {
        EXPECT_EQ(m.min.x, -1.0f);
        EXPECT_EQ(m.min.y, 2.0f);
        EXPECT_EQ(m.min.z, 3.0f);
        EXPECT_EQ(m.max.x, 4.0f);
        EXPECT_EQ(m.max.y, 5.0f);
        EXPECT_EQ(m.max.z, 6.0f);
    }
    const AABB ee = MergeAABB()(e, e);
    EXPECT_EQ(ee.min.y, kInf);
    EXPECT_EQ(ee.max.y, -kInf);
}

TEST(AABBMerge, ReductionOfElementBoxesGivesTheSceneCorners) {
    std::mt19937 rng(17);
    std::vector<Triangle> tris;
    for (int i = 0; i < 100; ++i)
        tris.push_back({random_vec(rng, -3, 7), random_vec(rng, -3, 7), random_vec(rng, -3, 7)});
    AABB acc = AABB::empty();
    float lo = kInf, hi = -kInf;
    for (const auto& t : tris) {
        acc = MergeAABB()(acc, GeometryToAABB<Triangle>()(t));
        lo = std::min({lo, t.p0.y, t.p1.y, t.p2.y});
        hi = std::max({hi, t.p0.x, t.p1.x, t.p2.x});
    }
    EXPECT_EQ(acc.min.y, lo);
    EXPECT_EQ(acc.max.x, hi);
}

TEST(AABBMisc, DiagonalAndRadius) {
    const AABB b{{1, 2, 3}, {4, 6, 3}, {0, 0, 0, 0}};
    EXPECT_EQ(b.diagonal().x, 3.0f);
    EXPECT_EQ(b.diagonal().y, 4.0f);
    EXPECT_EQ(b.diagonal().z, 0.0f);
    EXPECT_NEAR(b.radius_sq(), 6.25f, 1e-6f);
}

TEST(BinaryNodeRecord, LeafTestAgainstInternalCount) {
    struct Case {
        unsigned index, num_internal;
        bool leaf;
    } cases[] = {{0, 0, true}, {0, 1, false}, {1, 1, true}, {2, 3, false}, {3, 3, true}, {5, 3, true}};
    for (const auto& c : cases) EXPECT_EQ(BinaryNode::is_leaf(c.index, c.num_internal), c.leaf);
}

std::uint64_t spread_reference(unsigned a) {
    std::uint64_t r = 0;
    for (unsigned i = 0; i < 21; ++i)
        if (a >> i & 1u) r |= std::uint64_t{1} << (3 * i);
    return r;
}

TEST(Morton, SpreadAndInterleaveAgainstBitLoop) {
    std::mt19937 rng(23);
    std::vector<unsigned> values = {0u, 1u, 0x1FFFFFu, 0x200000u, 0xFFFFFFFFu, 0x155555u};
    for (int i = 0; i < 200; ++i) values.push_back(rng());
    for (unsigned v : values) EXPECT_EQ(splitBy3(v), spread_reference(v)) << v;
    for (int i = 0; i < 200; ++i) {
        const unsigned x = rng() & 0x1FFFFFu, y = rng() & 0x1FFFFFu, z = rng() & 0x1FFFFFu;
        const std::uint64_t code = morton3D_63bit(x, y, z);
        EXPECT_EQ(code, spread_reference(x) | spread_reference(y) << 1 | spread_reference(z) << 2);
    }
    EXPECT_EQ(morton3D_63bit(0x1FFFFFu, 0x1FFFFFu, 0x1FFFFFu), 0x7FFFFFFFFFFFFFFFull);
}

__global__ void warp_sum_kernel(const float* in, float* out) {
    const float s = warp_reduce_add_down(in[threadIdx.x]);
    if (threadIdx.x == 0) out[0] = s;
}

TEST(WarpReduce, LaneZeroHoldsTheSum) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> u(-10.0f, 10.0f);
    std::vector<float> host(32);
    double expected = 0.0;
    for (auto& v : host) {
        v = u(rng);
        expected += v;
    }
    float* d_in = nullptr;
    float* d_out = nullptr;
    ASSERT_EQ(cudaMalloc(&d_in, 32 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d_out, sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(d_in, host.data(), 32 * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(torvex::launch_kernel(warp_sum_kernel, dim3(1), dim3(32), 0, cudaStream_t(0),
                                    static_cast<const float*>(d_in), d_out),
              cudaSuccess);
    float result = 0.0f;
    ASSERT_EQ(cudaMemcpy(&result, d_out, sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    cudaFree(d_in);
    cudaFree(d_out);
    // 31 float additions of values below 10 in magnitude
    EXPECT_NEAR(result, expected, 32 * 10 * 6e-8 * 5);
}

}  // namespace
