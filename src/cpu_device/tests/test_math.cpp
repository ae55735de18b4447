// Fast-math and bit intrinsics against tables of cases and naive references.
#include "cpu_device/math.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace {

const float nan_f = std::numeric_limits<float>::quiet_NaN();
const float inf_f = std::numeric_limits<float>::infinity();

struct RoundCase {
    float input;
    int rn, rz, rd, ru;
};

TEST(MathConversion, FloatToIntRoundingModes) {
    const RoundCase cases[] = {
        {0.5f, 0, 0, 0, 1},        {1.5f, 2, 1, 1, 2},          {2.5f, 2, 2, 2, 3},
        {-0.5f, 0, 0, -1, 0},      {-1.5f, -2, -1, -2, -1},     {-2.5f, -2, -2, -3, -2},
        {3.49f, 3, 3, 3, 4},       {-3.51f, -4, -3, -4, -3},    {0.0f, 0, 0, 0, 0},
        {-0.0f, 0, 0, 0, 0},       {1e10f, INT_MAX, INT_MAX, INT_MAX, INT_MAX},
        {-1e10f, INT_MIN, INT_MIN, INT_MIN, INT_MIN},
        {inf_f, INT_MAX, INT_MAX, INT_MAX, INT_MAX},              {-inf_f, INT_MIN, INT_MIN, INT_MIN, INT_MIN},
        {nan_f, 0, 0, 0, 0},       {2147483520.0f, 2147483520, 2147483520, 2147483520, 2147483520},
        {2147483648.0f, INT_MAX, INT_MAX, INT_MAX, INT_MAX},      {-2147483648.0f, INT_MIN, INT_MIN, INT_MIN, INT_MIN},
        {4194304.5f, 4194304, 4194304, 4194304, 4194305},  {4194305.5f, 4194306, 4194305, 4194305, 4194306},
    };
    for (const RoundCase& c : cases) {
        EXPECT_EQ(__float2int_rn(c.input), c.rn) << c.input;
        EXPECT_EQ(__float2int_rz(c.input), c.rz) << c.input;
        EXPECT_EQ(__float2int_rd(c.input), c.rd) << c.input;
        EXPECT_EQ(__float2int_ru(c.input), c.ru) << c.input;
    }
}

TEST(MathConversion, FloatToUnsignedAndLongLongSaturate) {
    struct Case {
        float input;
        unsigned int urn, urz, urd;
        long long llrz;
    };
    const Case cases[] = {
        {2.5f, 2u, 2u, 2u, 2},
        {3.5f, 4u, 3u, 3u, 3},
        {-1.5f, 0u, 0u, 0u, -1},
        {-0.4f, 0u, 0u, 0u, 0},
        {5e9f, UINT_MAX, UINT_MAX, UINT_MAX, 5000000000LL},
        {4294967040.0f, 4294967040u, 4294967040u, 4294967040u, 4294967040LL},
        {1e30f, UINT_MAX, UINT_MAX, UINT_MAX, LLONG_MAX},
        {-1e30f, 0u, 0u, 0u, LLONG_MIN},
        {nan_f, 0u, 0u, 0u, 0},
        {-7.9f, 0u, 0u, 0u, -7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(__float2uint_rn(c.input), c.urn) << c.input;
        EXPECT_EQ(__float2uint_rz(c.input), c.urz) << c.input;
        EXPECT_EQ(__float2uint_rd(c.input), c.urd) << c.input;
        EXPECT_EQ(__float2ll_rz(c.input), c.llrz) << c.input;
    }
    EXPECT_EQ(__float2ull_rz(1e30f), ULLONG_MAX);
    EXPECT_EQ(__float2ll_rn(-2.5f), -2);
}

TEST(MathConversion, NearestEvenAgreesWithIntegerReferenceOnRandomFloats) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-3.0e7f, 3.0e7f);
    for (int i = 0; i < 200000; ++i) {
        const float x = (i % 3 == 0) ? std::floor(value(rng)) + 0.5f : value(rng);
        // Reference: floor, then look at the exact remainder (float minus its floor is exact here).
        const double f = std::floor(static_cast<double>(x));
        const double r = static_cast<double>(x) - f;
        long long expected = static_cast<long long>(f);
        if (r > 0.5 || (r == 0.5 && (expected & 1) != 0)) ++expected;
        ASSERT_EQ(__float2int_rn(x), expected) << x;
    }
}

TEST(MathFloat, SaturateClampsAndMapsNaNToZero) {
    const float cases[][2] = {{-1.0f, 0.0f}, {0.0f, 0.0f}, {0.25f, 0.25f}, {1.0f, 1.0f},
                              {1.5f, 1.0f},  {inf_f, 1.0f}, {-inf_f, 0.0f}, {nan_f, 0.0f},
                              {-0.0f, 0.0f}, {0.99999994f, 0.99999994f}};
    for (const auto& c : cases) {
        EXPECT_EQ(__saturatef(c[0]), c[1]) << c[0];
        EXPECT_FALSE(std::signbit(__saturatef(c[0]))) << c[0];
    }
}

TEST(MathFloat, ApproximateOperationsStayWithinTheirBounds) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(1e-6f, 1e6f);
    for (int i = 0; i < 100000; ++i) {
        const float x = value(rng), y = value(rng);
        const double dx = x, dy = y;
        // Stated tolerance: 2 ulp relative (the device's approximate forms promise 2 ulp or better).
        const double tol = 2.0 * std::ldexp(1.0, -23);
        EXPECT_NEAR(__fdividef(x, y) / (dx / dy), 1.0, tol);
        EXPECT_NEAR(__frcp_rn(x) * dx, 1.0, tol);
        EXPECT_NEAR(__fsqrt_rn(x) / std::sqrt(dx), 1.0, tol);
        EXPECT_NEAR(rsqrtf(x) * std::sqrt(dx), 1.0, tol);
        EXPECT_NEAR(__frsqrt_rn(x) * std::sqrt(dx), 1.0, tol);
        EXPECT_EQ(__fmaf_rn(x, y, 1.0f), static_cast<float>(dx * dy + 1.0));  // product exact in double
        EXPECT_EQ(__fmul_rn(x, y), static_cast<float>(dx * dy));
        EXPECT_EQ(__fadd_rn(x, y), static_cast<float>(dx + dy));
        EXPECT_EQ(__fsub_rn(x, y), static_cast<float>(dx - dy));
    }
    EXPECT_EQ(__expf(0.0f), 1.0f);
    EXPECT_NEAR(__expf(1.0f), 2.718281828, 1e-6);
    // The <cmath> functions kernels call unqualified.
    EXPECT_EQ(exp2f(3.0f), 8.0f);
    EXPECT_NEAR(erff(0.5f), 0.5204998778, 1e-6);
    EXPECT_NEAR(atan2f(1.0f, -1.0f), 2.35619449, 1e-6);
    EXPECT_EQ(fmaf(2.0f, 3.0f, 1.0f), 7.0f);
    EXPECT_EQ(sqrtf(16.0f), 4.0f);
    EXPECT_EQ(fminf(nan_f, 2.0f), 2.0f);
    EXPECT_EQ(fmaxf(-1.0f, 2.0f), 2.0f);
    EXPECT_EQ(abs(-2.5f), 2.5f);  // the float overload, not abs(int)
}

TEST(MathFloat, BitReinterpretation) {
    EXPECT_EQ(__float_as_int(1.0f), 0x3F800000);
    EXPECT_EQ(__float_as_uint(-2.0f), 0xC0000000u);
    EXPECT_EQ(__int_as_float(0x40490FDB), 3.14159274f);
    EXPECT_EQ(__uint_as_float(0x7F800000u), inf_f);
    EXPECT_EQ(__float_as_int(-0.0f), INT_MIN);
}

// ---------------------------------------------------------------------------
int naive_clz(std::uint64_t x, int width) {
    int n = 0;
    for (int b = width - 1; b >= 0 && ((x >> b) & 1) == 0; --b) ++n;
    return n;
}

int naive_ffs(std::uint64_t x, int width) {
    for (int b = 0; b < width; ++b)
        if ((x >> b) & 1) return b + 1;
    return 0;
}

int naive_popc(std::uint64_t x) {
    int n = 0;
    for (; x != 0; x >>= 1) n += static_cast<int>(x & 1);
    return n;
}

TEST(MathBits, EdgeCases) {
    EXPECT_EQ(__clz(0), 32);
    EXPECT_EQ(__clzll(0), 64);
    EXPECT_EQ(__clz(1), 31);
    EXPECT_EQ(__clz(-1), 0);
    EXPECT_EQ(__clzll(1), 63);
    EXPECT_EQ(__ffs(0), 0);
    EXPECT_EQ(__ffs(INT_MIN), 32);
    EXPECT_EQ(__ffsll(0), 0);
    EXPECT_EQ(__ffsll(LLONG_MIN), 64);
    EXPECT_EQ(__popc(0xFFFFFFFFu), 32);
    EXPECT_EQ(__popcll(~0ull), 64);
    EXPECT_EQ(__brev(1u), 0x80000000u);
    EXPECT_EQ(__brev(0x0000FFFFu), 0xFFFF0000u);
    EXPECT_EQ(__brevll(1ull), 0x8000000000000000ull);
    EXPECT_EQ(__umulhi(0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFEu);
    EXPECT_EQ(__mulhi(-1, 1), -1);
    EXPECT_EQ(__mul24(0x00FFFFFF, 2), -2);            // 0xFFFFFF is -1 as a 24-bit signed value
    EXPECT_EQ(__mul24(0x7F000003, 5), 15);            // bits above 24 are ignored
    EXPECT_EQ(__umul24(0x01000003u, 5u), 15u);
    EXPECT_EQ(__byte_perm(0x33221100u, 0x77665544u, 0x7531u), 0x77553311u);
    EXPECT_EQ(__funnelshift_l(0x80000000u, 0x1u, 1u), 0x3u);
    EXPECT_EQ(__funnelshift_r(0x2u, 0x1u, 1u), 0x80000001u);
}

TEST(MathBits, RandomWordsMatchNaiveReferences) {
    std::mt19937_64 rng(99);
    for (int i = 0; i < 100000; ++i) {
        // Random widths of set bits, so leading and trailing zero counts vary.
        const std::uint64_t w = rng() >> (rng() % 64);
        const std::uint32_t v = static_cast<std::uint32_t>(w >> (rng() % 33));
        ASSERT_EQ(__clz(static_cast<int>(v)), naive_clz(v, 32));
        ASSERT_EQ(__clzll(static_cast<long long>(w)), naive_clz(w, 64));
        ASSERT_EQ(__ffs(static_cast<int>(v)), naive_ffs(v, 32));
        ASSERT_EQ(__ffsll(static_cast<long long>(w)), naive_ffs(w, 64));
        ASSERT_EQ(__popc(v), naive_popc(v));
        ASSERT_EQ(__popcll(w), naive_popc(w));
        std::uint32_t reversed = 0;
        for (int b = 0; b < 32; ++b) reversed |= ((v >> b) & 1u) << (31 - b);
        ASSERT_EQ(__brev(v), reversed);
        const std::uint32_t u = static_cast<std::uint32_t>(rng());
        ASSERT_EQ(__umulhi(v, u), static_cast<std::uint32_t>((static_cast<std::uint64_t>(v) * u) >> 32));
    }
}

TEST(MathMinMax, DeviceOverloads) {
    EXPECT_EQ(min(3, -4), -4);
    EXPECT_EQ(max(3, -4), 3);
    EXPECT_EQ(min(3u, 7u), 3u);
    EXPECT_EQ(max(1ll << 40, 5ll), 1ll << 40);
    EXPECT_EQ(min(2.5f, -1.0f), -1.0f);
    EXPECT_EQ(max(2.5, 4.0), 4.0);
    EXPECT_EQ(min(nan_f, 1.0f), 1.0f);
    EXPECT_EQ(max(-1, 1u), 0xFFFFFFFFu);  // mixed signedness compares unsigned, as on the device
    static_assert(std::is_same<decltype(min(1, 2)), int>::value, "");
    static_assert(std::is_same<decltype(min(1.0f, 2.0f)), float>::value, "");
    EXPECT_EQ(std::min(1, 2), 1);  // std's templates still resolve
}

}  // namespace
