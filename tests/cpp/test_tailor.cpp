// Expansion records: per-element terms, half narrowing and widening.
#include "geometry.h"
#include "mat3x3.h"
#include "tailor_coefficients.h"
#include "tensor3.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace {

using D3 = std::array<double, 3>;

// The 30 values in their one order, from the three parts.
std::array<float, 30> flatten(Vec3 const& z, Mat3x3 const& f, Tensor3_compressed const& s) {
    std::array<float, 30> v{};
    v[0] = z.x;
    v[1] = z.y;
    v[2] = z.z;
    for (int k = 0; k < 9; ++k) v[3 + k] = f.data[k];
    for (int k = 0; k < 18; ++k) v[12 + k] = s.data[k];
    return v;
}

template <typename T>
std::array<float, 30> terms_of(T const& element, Vec3 const& c) {
    Vec3 z;
    Mat3x3 f;
    Tensor3_compressed s;
    element.get_tailor_terms(c, z, f, s);
    return flatten(z, f, s);
}

constexpr int kPairJ[6] = {0, 0, 0, 1, 1, 2};
constexpr int kPairK[6] = {0, 1, 2, 1, 2, 2};

// Reference moments of an element with scaled normal n, mean offset d and mean
// second moment m (full 3x3), in double.
std::array<double, 30> reference_terms(D3 const& n, D3 const& d, double const m[3][3]) {
    std::array<double, 30> v{};
    for (int i = 0; i < 3; ++i) v[i] = n[i];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) v[3 + 3 * i + j] = d[i] * n[j];
    for (int p = 0; p < 6; ++p)
        for (int i = 0; i < 3; ++i) v[12 + 3 * p + i] = 0.5 * m[kPairJ[p]][kPairK[p]] * n[i];
    return v;
}

TEST(TailorTerms, SinglePointAgainstDouble) {
    std::mt19937 rng(41);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    for (int rep = 0; rep < 100; ++rep) {
        const PointNormal p{{u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}};
        const Vec3 c{u(rng), u(rng), u(rng)};
        const D3 n = {p.normal.x, p.normal.y, p.normal.z};
        const D3 d = {double(p.position.x) - c.x, double(p.position.y) - c.y, double(p.position.z) - c.z};
        double m[3][3];
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) m[j][k] = d[j] * d[k];
        const auto expected = reference_terms(n, d, m);
        const auto got = terms_of(p, c);
        // d carries one rounding, each product one or two more: relative 1e-6 of
        // the largest magnitude of its kind (|d| <= 6, |n| <= 3)
        for (int k = 0; k < 30; ++k) {
            const double scale = k < 3 ? 3.0 : (k < 12 ? 18.0 : 54.0);
            EXPECT_NEAR(got[k], expected[k], 1e-6 * scale) << "value " << k;
        }
        // zero order is the normal itself
        EXPECT_EQ(got[0], p.normal.x);
        EXPECT_EQ(got[2], p.normal.z);
    }
}

TEST(TailorTerms, UnitRightTriangleAboutItsCentroid) {
    const Triangle t{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const Triangle reversed{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}};
    const Vec3 c{1.0f / 3.0f, 1.0f / 3.0f, 0.0f};
    std::array<double, 30> expected{};
    expected[2] = 0.5;                       // N = (0, 0, 0.5)
    expected[12 + 3 * 0 + 2] = 1.0 / 72.0;   // xx
    expected[12 + 3 * 1 + 2] = -1.0 / 144.0; // xy
    expected[12 + 3 * 3 + 2] = 1.0 / 72.0;   // yy
    const auto got = terms_of(t, c);
    const auto flipped = terms_of(reversed, c);
    for (int k = 0; k < 30; ++k) {
        EXPECT_NEAR(got[k], expected[k], 1e-7) << "value " << k;
        EXPECT_NEAR(flipped[k], -expected[k], 1e-7) << "value " << k;
        // the reversed twin flips the sign of every value exactly
        EXPECT_EQ(flipped[k], -got[k]) << "value " << k;
    }
}

TEST(TailorTerms, TriangleMomentsAgainstTheExactSecondMoment) {
    // The mean of (x - c)(x - c)^T over a triangle with vertex offsets v_i is
    // (sum_i v_i v_i^T + (sum_i v_i)(sum_i v_i)^T) / 12: a formula independent of
    // the midpoint rule the record uses.
    std::mt19937 rng(43);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (int rep = 0; rep < 200; ++rep) {
        const Triangle t{{u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}};
        const Vec3 c{u(rng), u(rng), u(rng)};
        const Vec3 vs[3] = {t.p0, t.p1, t.p2};
        D3 v[3];
        for (int i = 0; i < 3; ++i) v[i] = {double(vs[i].x) - c.x, double(vs[i].y) - c.y, double(vs[i].z) - c.z};
        const D3 e1 = {v[1][0] - v[0][0], v[1][1] - v[0][1], v[1][2] - v[0][2]};
        const D3 e2 = {v[2][0] - v[0][0], v[2][1] - v[0][1], v[2][2] - v[0][2]};
        const D3 n = {0.5 * (e1[1] * e2[2] - e1[2] * e2[1]), 0.5 * (e1[2] * e2[0] - e1[0] * e2[2]),
                      0.5 * (e1[0] * e2[1] - e1[1] * e2[0])};
        const D3 sum = {v[0][0] + v[1][0] + v[2][0], v[0][1] + v[1][1] + v[2][1], v[0][2] + v[1][2] + v[2][2]};
        const D3 d = {sum[0] / 3, sum[1] / 3, sum[2] / 3};
        double m[3][3];
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) {
                double acc = sum[j] * sum[k];
                for (int i = 0; i < 3; ++i) acc += v[i][j] * v[i][k];
                m[j][k] = acc / 12.0;
            }
        const auto expected = reference_terms(n, d, m);
        const auto got = terms_of(t, c);
        // coordinates below 4 in magnitude: |N| < 32, |d| < 4, |M| < 16
        for (int k = 0; k < 30; ++k) {
            const double scale = k < 3 ? 32.0 : (k < 12 ? 128.0 : 256.0);
            EXPECT_NEAR(got[k], expected[k], 2e-6 * scale) << "rep " << rep << " value " << k;
        }
    }
}

std::uint16_t half_bits(__half h) { return __half_as_ushort(h); }
__half half_from_bits(std::uint16_t b) { return __ushort_as_half(b); }

struct NarrowCase {
    const char* name;
    float value;
    std::uint16_t bits;
};

TEST(HalfNarrowing, RoundsToNearestEvenWithOverflowAndUnderflow) {
    const NarrowCase cases[] = {
        {"one", 1.0f, 0x3C00},
        {"largest half", 65504.0f, 0x7BFF},
        {"just below the overflow threshold", 65519.996f, 0x7BFF},
        {"overflow threshold", 65520.0f, 0x7C00},
        {"negative overflow", -65520.0f, 0xFC00},
        {"infinity", std::numeric_limits<float>::infinity(), 0x7C00},
        {"tie to even, down", 1.0f + 0x1p-11f, 0x3C00},
        {"tie to even, up", 1.0f + 3 * 0x1p-11f, 0x3C02},
        {"smallest subnormal", 0x1p-24f, 0x0001},
        {"largest subnormal", 1023 * 0x1p-24f, 0x03FF},
        {"half of the smallest subnormal ties to zero", 0x1p-25f, 0x0000},
        {"just above half of the smallest subnormal", 0x1.000002p-25f, 0x0001},
        {"below the subnormal range", 1e-8f, 0x0000},
        {"below the subnormal range, negative", -1e-8f, 0x8000},
        {"one third", 1.0f / 3.0f, 0x3555},
    };
    for (const auto& c : cases) {
        const Vec3_f16 v = Vec3_f16::from_float({c.value, -c.value, 0.0f});
        EXPECT_EQ(half_bits(v.x), c.bits) << c.name;
        EXPECT_EQ(half_bits(v.y), c.bits ^ 0x8000u) << c.name;
        // the three assignments narrow the same way
        Mat3x3 m{};
        m.data[4] = c.value;
        Mat3x3_f16 mh;
        mh = m;
        EXPECT_EQ(half_bits(mh.data[4]), c.bits) << c.name;
        Tensor3_compressed t{};
        t.data[17] = c.value;
        Tensor3_f16_compressed th;
        th = t;
        EXPECT_EQ(half_bits(th.data[17]), c.bits) << c.name;
        Vec3_f16 va;
        va = Vec3{0.0f, 0.0f, c.value};
        EXPECT_EQ(half_bits(va.z), c.bits) << c.name;
    }
}

// The leaves' zero order: a value on the half grid stays; any other becomes
// one of the two halves around it (never further), and over many keys the
// mean of the results is the value (nearest rounding errs by up to half a
// step the same way every time). Non-finite values and values whose other
// neighbour would overflow round to nearest.
TEST(HalfNarrowing, UnbiasedZeroOrderTakesAHalfAroundTheValueWithoutBias) {
    struct Case {
        const char* name;
        float value;
    };
    const Case cases[] = {
        {"one third", 1.0f / 3.0f},
        {"a quarter of a step above one", 1.0f + 0x1p-12f},
        {"tie between two halves", 1.0f + 0x1p-11f},
        {"negative", -0.7123f},
        {"subnormal", 3.3f * 0x1p-24f},
        {"between zero and the smallest subnormal", 0x1p-26f},
        {"between minus zero and the smallest negative subnormal", -0x1p-26f},
        {"large", 40010.0f},
    };
    for (Case const& c : cases) {
        const float nearest = __half2float(__float2half_rn(c.value));
        // The two halves around the value.
        float lo = nearest, hi = nearest;
        const float step = std::fabs(c.value) < 0x1p-14f ? 0x1p-24f : std::ldexp(1.0f, std::ilogb(c.value) - 10);
        if (nearest < c.value) hi = nearest + step;
        else lo = nearest - step;
        double sum = 0.0;
        const unsigned keys = 1u << 16;
        for (unsigned key = 0; key < keys; ++key) {
            const float r = __half2float(unbiased_half(c.value, key));
            ASSERT_TRUE(r == lo || r == hi) << c.name << ": " << r << " not in {" << lo << ", " << hi << "}";
            sum += r;
        }
        // The mean of 2^16 draws: within 4 standard errors (step / 2 / 256 each).
        EXPECT_NEAR(sum / keys, c.value, 4.0 * step / 512) << c.name;
        EXPECT_GT(std::fabs(nearest - c.value), 8.0 * step / 512) << c.name << ": nearest would be as good";
    }
    const float exact_cases[] = {1.0f, -2.5f, 0.0f, -0.0f, 0x1p-24f, 65504.0f};
    for (float v : exact_cases)
        for (unsigned key = 0; key < 64; ++key)
            EXPECT_EQ(half_bits(unbiased_half(v, key)), half_bits(__float2half_rn(v))) << v;
    const float nearest_cases[] = {65510.0f, -65510.0f, 65520.0f, std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::quiet_NaN()};
    for (float v : nearest_cases)
        for (unsigned key = 0; key < 64; ++key)
            EXPECT_EQ(half_bits(unbiased_half(v, key)), half_bits(__float2half_rn(v))) << v;
    // Three axes of one leaf draw independently, and the same leaf the same way.
    const Vec3 z{1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f};
    unsigned differing = 0;
    for (unsigned leaf = 0; leaf < 256; ++leaf) {
        const Vec3_f16 a = unbiased_zero_order(z, leaf), b = unbiased_zero_order(z, leaf);
        EXPECT_EQ(half_bits(a.x), half_bits(b.x));
        EXPECT_EQ(half_bits(a.z), half_bits(b.z));
        differing += half_bits(a.x) != half_bits(a.y) ? 1u : 0u;
    }
    EXPECT_GT(differing, 64u);
}

struct WidenCase {
    const char* name;
    std::uint16_t half;
    std::uint32_t float_bits;
};

TEST(HalfWidening, HostFormKeepsInfinitiesSubnormalsAndCanonicalisesNaN) {
    const WidenCase cases[] = {
        {"one", 0x3C00, 0x3F800000},
        {"minus two", 0xC000, 0xC0000000},
        {"largest half", 0x7BFF, 0x477FE000},
        {"positive infinity", 0x7C00, 0x7F800000},
        {"negative infinity", 0xFC00, 0xFF800000},
        {"smallest subnormal", 0x0001, 0x33800000},
        {"largest subnormal, negative", 0x83FF, 0xB87FC000},
        {"zero", 0x0000, 0x00000000},
        {"negative zero", 0x8000, 0x80000000},
        {"quiet NaN", 0x7E00, 0x7FFFFFFF},
        {"negative NaN with payload", 0xFE01, 0x7FFFFFFF},
        {"signalling NaN", 0x7C01, 0x7FFFFFFF},
    };
    for (const auto& c : cases) {
        TailorCoefficientsF16 h{};
        h.zero_order.y = half_from_bits(c.half);
        h.first_order.data[8] = half_from_bits(c.half);
        h.second_order.data[0] = half_from_bits(c.half);
        const TailorCoefficients f = TailorCoefficients::from_f16(h);
        EXPECT_EQ(float_as_bits(f.zero_order.y), c.float_bits) << c.name;
        EXPECT_EQ(float_as_bits(f.first_order.data[8]), c.float_bits) << c.name;
        EXPECT_EQ(float_as_bits(f.second_order.data[0]), c.float_bits) << c.name;
    }
}

TEST(HalfWidening, AllOnesRecordIgnoringTheCentreBytes) {
    TailorCoefficientsF16 h{};
    const __half one = half_from_bits(0x3C00);
    h.zero_order.x = h.zero_order.y = h.zero_order.z = one;
    for (auto& v : h.first_order.data) v = one;
    for (auto& v : h.second_order.data) v = one;
    h.center_of_mass = {0xFF, 0x7F, 0xC0, 0xFF};
    const TailorCoefficients f = TailorCoefficients::from_f16(h);
    const float* values = &f.zero_order.x;
    for (int k = 0; k < 30; ++k) EXPECT_EQ(values[k], 1.0f) << k;
}

TEST(HalfWidening, EveryFiniteHalfWidensToTheValueItNarrowsFrom) {
    // All 63488 finite halves: the host widening is exact, and narrowing the
    // result gives back the same bits.
    for (std::uint32_t b = 0; b < 0x10000u; ++b) {
        const std::uint16_t bits = static_cast<std::uint16_t>(b);
        if ((bits & 0x7C00u) == 0x7C00u) continue;
        const float f = TailorCoefficients::widen_half_bits(half_from_bits(bits));
        const int exponent = (bits >> 10) & 0x1F;
        const int mantissa = bits & 0x3FF;
        const double magnitude = exponent == 0 ? std::ldexp(mantissa, -24)
                                               : std::ldexp(1024 + mantissa, exponent - 25);
        ASSERT_EQ(static_cast<double>(f), (bits & 0x8000u) ? -magnitude : magnitude) << std::hex << b;
        ASSERT_EQ(half_bits(Vec3_f16::from_float({f, 0, 0}).x), bits) << std::hex << b;
    }
}

}  // namespace
