// The far-field formula and the two approximation tests, called on the host
// (the CPU device's half arithmetic is host code), against double-precision
// references computed here.
#if defined(TORVEX_CPU_DEVICE)

#include "geometry.h"
#include "kernels/node_approx.h"
#include "mat3x3.h"
#include "tensor3.h"
#include "vec3.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr double kInvFourPi = 0.07957747154594767;

struct Expansion {
    Vec3_f16 zero;
    Mat3x3_f16 first;
    Tensor3_f16_compressed second;
};

// Sum of get_tailor_terms over the elements about `center`, narrowed to half as
// the leaf stage stores it.
template <typename T>
Expansion expansion_of(std::vector<T> const& elements, Vec3 const& center) {
    Vec3 zero{0, 0, 0};
    Mat3x3 first{};
    Tensor3_compressed second{};
    for (T const& e : elements) {
        Vec3 z;
        Mat3x3 f;
        Tensor3_compressed s;
        e.get_tailor_terms(center, z, f, s);
        zero += z;
        first += f;
        second += s;
    }
    Expansion x;
    x.zero = zero;
    x.first = first;
    x.second = second;
    return x;
}

double h(__half v) { return static_cast<double>(__half2float(v)); }

// The second-order expansion evaluated in double from the stored halves, with
// the sum of the magnitudes of its terms (the scale of its rounding error).
struct Reference {
    double value;
    double magnitude;
};

Reference evaluate_in_double(Expansion const& x, Vec3 const& query, Vec3 const& center) {
    const double r[3] = {double(center.x) - query.x, double(center.y) - query.y,
                         double(center.z) - query.z};
    const double len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    const double u[3] = {r[0] / len, r[1] / len, r[2] / len};
    const double zero[3] = {h(x.zero.x), h(x.zero.y), h(x.zero.z)};
    double a0 = 0, m0 = 0;
    for (int i = 0; i < 3; ++i) {
        a0 += zero[i] * u[i];
        m0 += std::fabs(zero[i] * u[i]);
    }
    double trace = 0, quadratic = 0, m1 = 0;
    for (int i = 0; i < 3; ++i) {
        trace += h(x.first.data[4 * i]);
        m1 += std::fabs(h(x.first.data[4 * i]));
        for (int j = 0; j < 3; ++j) {
            quadratic += h(x.first.data[3 * i + j]) * u[i] * u[j];
            m1 += 3 * std::fabs(h(x.first.data[3 * i + j]) * u[i] * u[j]);
        }
    }
    // T[j][k][i] = S[pair(j, k)][i]
    auto T = [&](int j, int k, int i) { return h(x.second.data[3 * pair_index(j, k) + i]); };
    double cubic = 0, linear = 0, m2 = 0;
    for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 3; ++i) {
                cubic += T(j, k, i) * u[j] * u[k] * u[i];
                m2 += 15 * std::fabs(T(j, k, i) * u[j] * u[k] * u[i]);
                // contraction with d_ij u_k + d_ik u_j + d_jk u_i
                const double delta_terms = (i == j ? u[k] : 0) + (i == k ? u[j] : 0) + (j == k ? u[i] : 0);
                linear += T(j, k, i) * delta_terms;
                m2 += 3 * std::fabs(T(j, k, i) * delta_terms);
            }
    const double a1 = trace - 3 * quadratic;
    const double a2 = 15 * cubic - 3 * linear;
    const double k1 = kInvFourPi / (len * len), k2 = k1 / len, k3 = k2 / len;
    return {k1 * a0 + k2 * a1 + k3 * a2, k1 * m0 + k2 * m1 + k3 * m2};
}

float library_value(Expansion const& x, Vec3 const& query, Vec3 const& center) {
    return compute_node_approximation(query, center, x.zero, x.first, x.second);
}

double exact_dipole(PointNormal const& p, Vec3 const& q) {
    const double d[3] = {double(p.position.x) - q.x, double(p.position.y) - q.y,
                         double(p.position.z) - q.z};
    const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    return kInvFourPi * (p.normal.x * d[0] + p.normal.y * d[1] + p.normal.z * d[2]) / (r * r * r);
}

// A single dipole displaced by delta from the expansion centre, seen from
// distance R: the expansion is exact to second order, so what is left is the
// third-order remainder, at most 4 |n| delta^3 / (4 pi R^5) here
// (delta / R = 0.1), plus half-precision rounding of the leading term (a few
// units of 2^-11). An expansion whose second-order term were wrong would be off
// by about |n| delta^2 / (4 pi R^4), ten times more.
struct DipoleCase {
    const char* name;
    Vec3 offset;  // position - centre, length delta
    Vec3 normal;
    Vec3 view;    // query - centre, length R
};

void PrintTo(DipoleCase const& c, std::ostream* os) { *os << c.name; }

class DisplacedDipole : public ::testing::TestWithParam<DipoleCase> {};

TEST_P(DisplacedDipole, MatchesTheExactValueToThirdOrder) {
    const DipoleCase c = GetParam();
    const Vec3 center{0.25f, -0.5f, 1.0f};
    const PointNormal dipole{center + c.offset, c.normal};
    const Vec3 query = center + c.view;
    const Expansion x = expansion_of(std::vector<PointNormal>{dipole}, center);
    const double delta = std::sqrt(c.offset.length2());
    const double R = std::sqrt(c.view.length2());
    const double n = std::sqrt(c.normal.length2());
    const double exact = exact_dipole(dipole, query);
    const double tolerance = 4 * n * std::pow(delta, 3) * kInvFourPi / std::pow(R, 5) +
                             4 * std::ldexp(1.0, -11) * n * kInvFourPi / (R * R);
    EXPECT_NEAR(library_value(x, query, center), exact, tolerance) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplacedDipole,
    ::testing::Values(DipoleCase{"along the view, normal along it", {0, 0, 0.1f}, {0, 0, 1}, {0, 0, -1}},
                      DipoleCase{"across the view", {0.1f, 0, 0}, {0, 0, 1}, {0, 0, -1}},
                      DipoleCase{"towards the query", {0, 0, -0.1f}, {0, 0, 2}, {0, 0, -1}},
                      DipoleCase{"oblique", {0.06f, -0.048f, 0.064f}, {0.36f, 0.48f, -0.8f},
                                 {0.6f, 0.64f, -0.48f}},
                      DipoleCase{"oblique, farther", {-0.048f, 0.064f, 0.06f}, {0.8f, -0.36f, 0.48f},
                                 {-1.28f, 1.2f, 0.96f}}));

// Random clusters of points and triangles within radius 1 of their centre,
// seen from 2.5 to 40 radii: the half-precision evaluation agrees with the same
// expansion in double within 8 units of half rounding (2^-11) of the summed
// magnitudes of its terms (each term passes through a few roundings).
template <typename T>
std::vector<T> random_cluster(std::mt19937& rng, int n);

template <>
std::vector<PointNormal> random_cluster(std::mt19937& rng, int n) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<PointNormal> points;
    while (static_cast<int>(points.size()) < n) {
        const Vec3 p{unit(rng), unit(rng), unit(rng)};
        if (p.length2() > 1.0f) continue;
        points.push_back({p, Vec3{unit(rng), unit(rng), unit(rng)} * 0.05f});
    }
    return points;
}

template <>
std::vector<Triangle> random_cluster(std::mt19937& rng, int n) {
    std::uniform_real_distribution<float> unit(-0.55f, 0.55f);
    std::vector<Triangle> triangles;
    for (int k = 0; k < n; ++k) {
        const Vec3 c{unit(rng), unit(rng), unit(rng)};
        triangles.push_back({c, c + Vec3{unit(rng), unit(rng), unit(rng)} * 0.4f,
                             c + Vec3{unit(rng), unit(rng), unit(rng)} * 0.4f});
    }
    return triangles;
}

template <typename T>
void check_against_double(unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int trial = 0; trial < 50; ++trial) {
        const std::vector<T> cluster = random_cluster<T>(rng, 32);
        const Vec3 center{0.05f, -0.02f, 0.03f};
        const Expansion x = expansion_of(cluster, center);
        for (float distance : {2.5f, 5.0f, 40.0f}) {
            Vec3 dir{normal(rng), normal(rng), normal(rng)};
            dir = dir * (1.0f / std::sqrt(dir.length2()));
            const Vec3 query = center + dir * distance;
            const Reference ref = evaluate_in_double(x, query, center);
            EXPECT_NEAR(library_value(x, query, center), ref.value,
                        8 * std::ldexp(1.0, -11) * ref.magnitude + 1e-12)
                << "trial " << trial << " distance " << distance;
        }
    }
}

TEST(NodeApproximation, PointClusterMatchesDoublePrecision) { check_against_double<PointNormal>(7); }
TEST(NodeApproximation, TriangleClusterMatchesDoublePrecision) { check_against_double<Triangle>(11); }

// The double-precision reference above is the true second-order expansion:
// against the exact field of the cluster its error falls by more than 2^3 from
// 2 to 4 radii (a remainder of third order falls by about 2^5). At these
// distances the remainder is far above the rounding of the stored halves.
TEST(NodeApproximation, ReferenceConvergesAtThirdOrder) {
    std::mt19937 rng(3);
    const std::vector<PointNormal> cluster = random_cluster<PointNormal>(rng, 64);
    const Vec3 center{0, 0, 0};
    const Expansion x = expansion_of(cluster, center);
    double previous = 0;
    for (float distance : {2.0f, 4.0f}) {
        double worst = 0;
        for (int k = 0; k < 64; ++k) {
            Vec3 dir{std::cos(0.7f * k) * std::sin(1.3f * k + 0.2f), std::sin(0.7f * k) * std::sin(1.3f * k + 0.2f),
                     std::cos(1.3f * k + 0.2f)};
            const Vec3 query = dir * distance;
            double exact = 0;
            for (PointNormal const& p : cluster) exact += exact_dipole(p, query);
            worst = std::max(worst, std::fabs(evaluate_in_double(x, query, center).value - exact));
        }
        if (previous > 0) {
            EXPECT_LT(worst, previous / 8) << "distance " << distance;
        }
        previous = worst;
    }
}

// Inner-node test: |q - c|^2 > (NODE_REACH beta R)^2 with the decoded centre
// and radius, and the gap to the box at least the clearance. The cases give
// the squared beta as a multiple of kPerReach2, at which beta NODE_REACH is 1. The box (0,0,0)-(2,2,2) with
// centre bytes 0 decodes the centre to the origin; radius byte 255 decodes to
// the diagonal length sqrt(12).
struct InnerCase {
    const char* name;
    Vec3 query;
    float beta_squared;
    std::uint8_t radius_byte;
    bool expected;
    float clearance_squared = 0.0f;
};

void PrintTo(InnerCase const& c, std::ostream* os) { *os << c.name; }

class InnerNodeTest : public ::testing::TestWithParam<InnerCase> {};

TEST_P(InnerNodeTest, Decides) {
    const InnerCase c = GetParam();
    AABB box{{0, 0, 0}, {2, 2, 2}, {0, 0, 0, c.radius_byte}};
    const float beta_squared = c.beta_squared / (NODE_REACH * NODE_REACH);
    EXPECT_EQ(should_inner_node_be_approximated(c.query, box, beta_squared, c.clearance_squared), c.expected)
        << c.name;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, InnerNodeTest,
    ::testing::Values(
        // R = sqrt(12): 12 * beta^2 against |q|^2
        InnerCase{"beyond beta R", {7.0f, 0, 0}, 4.0f, 255, true},      // 49 > 48
        InnerCase{"within beta R", {6.9f, 0, 0}, 4.0f, 255, false},     // 47.6 < 48
        InnerCase{"beta zero, off centre", {0.01f, 0, 0}, 0.0f, 255, true},
        InnerCase{"beta zero, at the centre", {0, 0, 0}, 0.0f, 255, false},
        InnerCase{"zero radius, at the centre", {0, 0, 0}, 4.0f, 0, false},
        InnerCase{"zero radius, elsewhere", {1e-3f, 0, 0}, 1e12f, 0, true},
        InnerCase{"beta NaN", {100.0f, 0, 0}, kNaN, 255, false},
        InnerCase{"query NaN", {kNaN, 0, 0}, 4.0f, 255, false},
        // gap to the box 5 (query at 7 on the x axis): clearance 4.9 passes, 5.1 not
        InnerCase{"beyond beta R, clear of the box", {7.0f, 0, 0}, 4.0f, 255, true, 4.9f * 4.9f},
        InnerCase{"beyond beta R, within the clearance", {7.0f, 0, 0}, 4.0f, 255, false, 5.1f * 5.1f},
        InnerCase{"beyond beta R, infinite clearance", {7.0f, 0, 0}, 4.0f, 255, false, INFINITY},
        // a node of coincident points: zero radius passes beta at any distance
        InnerCase{"zero radius, within the clearance", {-1e-3f, 0, 0}, 4.0f, 0, false, 0.008f * 0.008f},
        InnerCase{"zero radius, past the clearance", {-0.0081f, 0, 0}, 4.0f, 0, true, 0.008f * 0.008f}));

// Leaf test: gap to the box squared > (LEAF_REACH beta)^2 |diagonal|^2 and at
// least the clearance squared (box (0,0,0)-(1,2,2), |diagonal|^2 = 9). The
// cases give (LEAF_REACH beta)^2.
struct LeafCase {
    const char* name;
    Vec3 query;
    float beta_squared;
    bool expected;
    float clearance_squared = 0.0f;
};

void PrintTo(LeafCase const& c, std::ostream* os) { *os << c.name; }

class LeafTest : public ::testing::TestWithParam<LeafCase> {};

TEST_P(LeafTest, Decides) {
    const LeafCase c = GetParam();
    const AABB box{{0, 0, 0}, {1, 2, 2}, {0, 0, 0, 0}};
    const float beta_squared = c.beta_squared / (LEAF_REACH * LEAF_REACH);
    EXPECT_EQ(should_leaf_node_be_approximated(c.query, box, beta_squared, c.clearance_squared), c.expected)
        << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeafTest,
    ::testing::Values(LeafCase{"inside, beta zero", {0.5f, 1, 1}, 0.0f, false},
                      LeafCase{"on a face, beta zero", {1.0f, 1, 1}, 0.0f, false},
                      LeafCase{"just outside, beta zero", {1.001f, 1, 1}, 0.0f, true},
                      LeafCase{"gap 3.1 beyond 1 x diagonal", {4.1f, 1, 1}, 1.0f, true},
                      LeafCase{"gap 2.9 within 1 x diagonal", {3.9f, 1, 1}, 1.0f, false},
                      LeafCase{"gaps 2, 2, 2 beyond 1 x diagonal", {3.0f, 4.0f, 4.0f}, 1.0f, true},
                      LeafCase{"gaps 1, 1, 2 within 1 x diagonal", {-1.0f, 3.0f, 4.0f}, 1.0f, false},
                      LeafCase{"beta NaN", {100.0f, 1, 1}, kNaN, false},
                      LeafCase{"gap 3.1, clearance 3", {4.1f, 1, 1}, 1.0f, true, 9.0f},
                      LeafCase{"gap 3.1, clearance 3.2", {4.1f, 1, 1}, 1.0f, false, 3.2f * 3.2f},
                      LeafCase{"beta zero, within the clearance", {1.5f, 1, 1}, 0.0f, false, 1.0f}));

// The test box is the decoded 8-bit box grown by one step of the parent's grid
// (parent extent / 255 per axis): it holds every element the decoded box cuts
// off, and a leaf of coincident points gets a size, so it is no longer taken
// for far at any distance whatever beta.
TEST(LeafTest, TestBoxHoldsTheLeafAndGivesCoincidentPointsASize) {
    const AABB parent{{0, 0, 0}, {255, 510, 2.55f}, {0, 0, 0, 0}};
    const AABB decoded{{10, 20, 1}, {10, 20, 1}, {0, 0, 0, 0}};  // all elements at one point
    const AABB box = leaf_test_box(parent, decoded);
    EXPECT_FLOAT_EQ(box.min.x, 9.0f);
    EXPECT_FLOAT_EQ(box.max.y, 22.0f);
    EXPECT_FLOAT_EQ(box.max.z, 1.01f);
    // a point half a step off the decoded corner is inside the grown box
    EXPECT_FALSE(should_leaf_node_be_approximated({10.5f, 21.0f, 1.005f}, box, 0.0f, 0.0f));
    // beta 100 (60 diagonals) against a diagonal of ~4.5: 100 units away is not far, 1000 is
    EXPECT_FALSE(should_leaf_node_be_approximated({110.0f, 20.0f, 1.0f}, box, 1e4f, 0.0f));
    EXPECT_TRUE(should_leaf_node_be_approximated({1010.0f, 20.0f, 1.0f}, box, 1e4f, 0.0f));
    // without the growth the zero-size box passed for any query off the point
    EXPECT_TRUE(should_leaf_node_be_approximated({10.0f, 20.0f, 1.0001f}, decoded, 1e30f, 0.0f));
}

TEST(FarFieldValue, OnlyFiniteValuesAreUsable) {
    for (float v : {0.0f, -0.0f, 1.0f, -65504.0f, 3e38f, 1e-30f})
        EXPECT_TRUE(far_field_usable(v)) << v;
    for (float v : {INFINITY, -INFINITY, kNaN, -kNaN}) EXPECT_FALSE(far_field_usable(v)) << v;
}

// Record precision: up to the onset beta is taken as it is; beyond it a
// cluster is held at beta^2 (beta / onset)^3, continuous at the onset and
// growing as beta^5; 0, infinity and NaN stay what they are.
TEST(PrecisionBeta, GrowsAsTheFifthPowerBeyondTheOnset) {
    struct Case {
        double beta, onset, expected_squared;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {0.0, 3.0, 0.0},
        {1.0, 3.0, 1.0},
        {2.3, 3.0, 2.3 * 2.3},
        {3.0, 3.0, 9.0},
        {4.0, 3.0, 16.0 * std::pow(4.0 / 3.0, 3)},
        {6.0, 3.0, 36.0 * 8.0},
        {4.0, 2.0, 16.0 * 8.0},
        {inf, 3.0, inf},
        {1e30, 3.0, inf},  // beyond float range: no cluster is far
    };
    for (Case const& c : cases) {
        const float b2 = static_cast<float>(c.beta * c.beta);
        const float got = precision_beta_squared(b2, static_cast<float>(c.onset));
        if (std::isinf(c.expected_squared)) {
            EXPECT_TRUE(std::isinf(got) && got > 0) << "beta " << c.beta;
        } else {
            EXPECT_NEAR(got, c.expected_squared, 1e-5 * c.expected_squared + 1e-30) << "beta " << c.beta;
            EXPECT_NEAR(precision_beta_squared(c.beta * c.beta, c.onset), c.expected_squared,
                        1e-12 * c.expected_squared)
                << "beta " << c.beta << " in double";
        }
    }
    EXPECT_TRUE(std::isnan(precision_beta_squared(std::numeric_limits<float>::quiet_NaN(), 3.0f)));
    // Below the onset the warp walk's node test is the plain one.
    EXPECT_EQ(precision_beta_squared(2.3f * 2.3f, PACKED_NODE_ONSET), 2.3f * 2.3f);
}

}  // namespace

#endif  // TORVEX_CPU_DEVICE
