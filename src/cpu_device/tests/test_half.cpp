// Half precision: conversions against a reference built from the table of all
// finite halves, and arithmetic against exact results rounded by that table.
#include "cpu_device/half.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

// Value of a finite non-negative half from its fields, by the format's definition.
double decode(unsigned bits) {
    const unsigned e = (bits >> 10) & 0x1F;
    const unsigned m = bits & 0x3FF;
    return e == 0 ? std::ldexp(static_cast<double>(m), -24)
                  : std::ldexp(static_cast<double>(m + 1024), static_cast<int>(e) - 25);
}

// Every finite non-negative half in increasing order, then 65536 standing
// for infinity (the value the rounding step would reach above 65504).
struct HalfTable {
    std::vector<double> values;
    std::vector<unsigned short> bits;
    HalfTable() {
        for (unsigned b = 0; b < 0x7C00; ++b) {
            values.push_back(decode(b));
            bits.push_back(static_cast<unsigned short>(b));
        }
        values.push_back(65536.0);
        bits.push_back(0x7C00);
    }
};

const HalfTable& table() {
    static const HalfTable t;
    return t;
}

// Nearest half to x, ties to the even bit pattern; beyond 65536 infinity.
unsigned short reference_half(double x) {
    const unsigned short sign = std::signbit(x) ? 0x8000 : 0;
    const double a = std::fabs(x);
    const HalfTable& t = table();
    if (a >= 65536.0) return sign | 0x7C00;
    const auto hi = std::lower_bound(t.values.begin(), t.values.end(), a);
    const std::size_t i = static_cast<std::size_t>(hi - t.values.begin());
    if (*hi == a) return sign | t.bits[i];
    const double lo_value = t.values[i - 1], hi_value = t.values[i];
    const double mid = (lo_value + hi_value) / 2;  // exact: both are short binary fractions
    unsigned short pick;
    if (a < mid) pick = t.bits[i - 1];
    else if (a > mid) pick = t.bits[i];
    else pick = (t.bits[i - 1] & 1) == 0 ? t.bits[i - 1] : t.bits[i];
    return sign | pick;
}

float bits_to_float(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

struct ConversionCase {
    float input;
    unsigned short expected;
};

TEST(HalfConversion, TableOfBoundaryCases) {
    const float smallest_subnormal = std::ldexp(1.0f, -24);
    const ConversionCase cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},                        // largest finite
        {65519.99f, 0x7BFF},                       // just below the overflow midpoint
        {65520.0f, 0x7C00},                        // midpoint, ties to even = infinity
        {-65520.0f, 0xFC00},
        {1e10f, 0x7C00},
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {-std::numeric_limits<float>::infinity(), 0xFC00},
        {smallest_subnormal, 0x0001},
        {std::ldexp(1.0f, -25), 0x0000},           // half of it: tie to even zero
        {-std::ldexp(1.0f, -25), 0x8000},          // signed zero
        {std::ldexp(1.0f, -26), 0x0000},
        {std::ldexp(1.5f, -25), 0x0001},           // above the midpoint
        {std::ldexp(3.0f, -25), 0x0002},           // 1.5 units: tie to even 2
        {std::ldexp(5.0f, -25), 0x0002},           // 2.5 units: tie to even 2
        {std::ldexp(1.0f, -14), 0x0400},           // smallest normal
        {std::ldexp(1023.0f, -24), 0x03FF},        // largest subnormal
        {1.0f + std::ldexp(1.0f, -11), 0x3C00},    // tie between 1 and 1+2^-10: even
        {1.0f + std::ldexp(3.0f, -11), 0x3C02},    // tie: up to even
        {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3C01},
        {0.1f, 0x2E66},
        {2048.0f + 1.0f, 0x6800},                  // 2049: tie between 2048 and 2050, even
        {2048.0f + 3.0f, 0x6802},
    };
    for (const ConversionCase& c : cases) {
        EXPECT_EQ(__half_as_ushort(__float2half(c.input)), c.expected) << "input " << c.input;
        EXPECT_EQ(__half_as_ushort(__float2half_rn(c.input)), c.expected) << "input " << c.input;
        EXPECT_EQ(__half_as_ushort(__half(c.input)), c.expected) << "input " << c.input;
    }
}

TEST(HalfConversion, NaNStaysNaN) {
    const float nans[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                          bits_to_float(0x7F800001u), bits_to_float(0xFFC00001u)};
    for (float n : nans) {
        const __half h = __float2half(n);
        EXPECT_TRUE(__hisnan(h));
        EXPECT_TRUE(std::isnan(__half2float(h)));
        EXPECT_FALSE(__heq(h, h));
        EXPECT_TRUE(h != h);
    }
    EXPECT_EQ(__hisinf(__ushort_as_half(0x7C00)), 1);
    EXPECT_EQ(__hisinf(__ushort_as_half(0xFC00)), -1);
    EXPECT_EQ(__hisinf(__ushort_as_half(0x7BFF)), 0);
}

TEST(HalfConversion, EveryHalfRoundTripsExactly) {
    for (unsigned b = 0; b < 0x10000; ++b) {
        const unsigned short bits = static_cast<unsigned short>(b);
        const float f = __half2float(__ushort_as_half(bits));
        if ((bits & 0x7FFF) > 0x7C00) {
            EXPECT_TRUE(std::isnan(f)) << std::hex << b;
            continue;
        }
        const double expected = (bits & 0x7FFF) == 0x7C00 ? std::numeric_limits<double>::infinity()
                                                           : decode(bits & 0x7FFF);
        ASSERT_EQ(static_cast<double>(f), (bits & 0x8000) ? -expected : expected) << std::hex << b;
        ASSERT_EQ(__half_as_ushort(__float2half(f)), bits) << std::hex << b;
    }
}

// Every midpoint between neighbouring halves and the floats on either side of
// it: each tie and each near-tie of the format.
TEST(HalfConversion, MidpointsAndTheirNeighboursMatchReference) {
    const HalfTable& t = table();
    for (std::size_t i = 0; i + 1 < t.values.size(); ++i) {
        const float mid = static_cast<float>((t.values[i] + t.values[i + 1]) / 2);
        ASSERT_EQ(static_cast<double>(mid), (t.values[i] + t.values[i + 1]) / 2);  // float holds it exactly
        for (float x : {std::nextafter(mid, 0.0f), mid, std::nextafter(mid, 1e30f)}) {
            ASSERT_EQ(__half_as_ushort(__float2half(x)), reference_half(x)) << "x " << x;
            ASSERT_EQ(__half_as_ushort(__float2half(-x)), reference_half(-x)) << "x " << -x;
        }
    }
}

TEST(HalfConversion, RandomFloatBitPatternsMatchReference) {
    std::mt19937 rng(20261218);
    std::uniform_int_distribution<std::uint32_t> any;
    for (int i = 0; i < 2000000; ++i) {
        const float x = bits_to_float(any(rng));
        if (std::isnan(x)) continue;
        ASSERT_EQ(__half_as_ushort(__float2half(x)), reference_half(x)) << "x " << x;
    }
}

// The hardware conversions against the portable ones, bit for bit: every
// half, and for every sign, exponent and top ten mantissa bits of a float the
// low bits that decide rounding (zero, one, just below, at and just above the
// tie, all ones) and a random pattern; NaNs and subnormals included.
TEST(HalfConversion, F16cMatchesPortableBitForBit) {
    namespace d = cpu_device::detail;
    if (!d::has_f16c()) GTEST_SKIP() << "the processor has no F16C";
    for (unsigned b = 0; b < 0x10000; ++b) {
        const unsigned short h = static_cast<unsigned short>(b);
        const float portable = d::half_to_float_portable(h);
        ASSERT_EQ(d::float_bits(__half2float(__ushort_as_half(h))), d::float_bits(portable)) << std::hex << b;
        if ((h & 0x7C00u) != 0x7C00u)
            ASSERT_EQ(d::float_bits(d::half_to_float_f16c(h)), d::float_bits(portable)) << std::hex << b;
    }
    std::mt19937 rng(1612);
    std::uniform_int_distribution<std::uint32_t> low(0, 0x1FFF);
    for (std::uint32_t high = 0; high < (1u << 19); ++high) {
        for (std::uint32_t tail : {0x0000u, 0x0001u, 0x0FFFu, 0x1000u, 0x1001u, 0x1FFFu, low(rng)}) {
            const float x = bits_to_float((high << 13) | tail);
            ASSERT_EQ(d::float_to_half_rn_f16c(x), d::float_to_half_rn_portable(x)) << std::hex << d::float_bits(x);
            ASSERT_EQ(__half_as_ushort(__float2half(x)), d::float_to_half_rn_portable(x)) << std::hex << d::float_bits(x);
            ASSERT_EQ(d::float_to_half_rz_f16c(x), d::float_to_half_rz_portable(x)) << std::hex << d::float_bits(x);
            ASSERT_EQ(__half_as_ushort(__float2half_rz(x)), d::float_to_half_rz_portable(x)) << std::hex << d::float_bits(x);
        }
    }
}

TEST(HalfConversion, DoubleRoundsOnceToHalf) {
    // 1 + 2^-11 + 2^-40 lies above the tie between 1 and 1 + 2^-10; rounding
    // it to float first would land on the tie and then on 1.
    const double above_tie = 1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40);
    EXPECT_EQ(static_cast<float>(above_tie), 1.0f + std::ldexp(1.0f, -11));
    EXPECT_EQ(__half_as_ushort(__double2half(above_tie)), 0x3C01);
    EXPECT_EQ(__half_as_ushort(__double2half(1.0 + std::ldexp(1.0, -11) - std::ldexp(1.0, -40))), 0x3C00);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> magnitude(-30.0, 17.0);
    for (int i = 0; i < 200000; ++i) {
        const double x = std::exp2(magnitude(rng)) * ((i & 1) ? -1.0 : 1.0);
        ASSERT_EQ(__half_as_ushort(__double2half(x)), reference_half(x)) << "x " << x;
    }
}

TEST(HalfConversion, TowardZero) {
    const ConversionCase cases[] = {
        {1.0f + std::ldexp(1.0f, -10) * 0.99f, 0x3C00}, {-1.999f, 0xBFFE}, {65519.0f, 0x7BFF},
        {1e10f, 0x7BFF}, {std::numeric_limits<float>::infinity(), 0x7C00}, {std::ldexp(1.9f, -24), 0x0001},
        {std::ldexp(1.0f, -25), 0x0000}};
    for (const ConversionCase& c : cases)
        EXPECT_EQ(__half_as_ushort(__float2half_rz(c.input)), c.expected) << "input " << c.input;
}

TEST(HalfLayout, RecordsAreSmallAndTriviallyCopyable) {
    static_assert(std::is_trivially_copyable<__half>::value, "");
    static_assert(std::is_trivially_copyable<__half2>::value, "");
    EXPECT_EQ(sizeof(__half), 2u);
    EXPECT_EQ(sizeof(__half2), 4u);
    EXPECT_EQ(alignof(__half2), 4u);
    const __half2 p = __floats2half2_rn(1.5f, -3.0f);
    EXPECT_EQ(__low2float(p), 1.5f);
    EXPECT_EQ(__high2float(p), -3.0f);
    EXPECT_EQ(__half_as_ushort(__low2half(p)), 0x3E00);
    EXPECT_EQ(__half_as_ushort(__high2half(p)), 0xC200);
    const float2 f = __half22float2(p);
    EXPECT_EQ(f.x, 1.5f);
    EXPECT_EQ(f.y, -3.0f);
    const __half2 same = __float2half2_rn(0.25f);
    EXPECT_EQ(__low2float(same), 0.25f);
    EXPECT_EQ(__high2float(same), 0.25f);
    const __half2 swapped = __halves2half2(__high2half(p), __low2half(p));
    EXPECT_EQ(__low2float(swapped), -3.0f);
    EXPECT_EQ(__short_as_half(__half_as_short(__float2half(-2.0f))) == __float2half(-2.0f), true);
}

// ---------------------------------------------------------------------------
// Arithmetic: halves are integers times 2^-24, so sums are exact as integers
// in 2^-24 units and products (and fused sums) exact as integers in 2^-48 units.

using Int = __int128;

// Nearest half to n * 2^-48 (exact integer n), ties to even.
unsigned short reference_half_units48(Int n) {
    const unsigned short sign = n < 0 ? 0x8000 : 0;
    const Int a = n < 0 ? -n : n;
    const HalfTable& t = table();
    auto units = [&](std::size_t i) { return static_cast<Int>(std::ldexp(t.values[i], 48)); };
    std::size_t lo = 0, hi = t.values.size() - 1;
    if (a >= units(hi)) return sign | 0x7C00;
    while (hi - lo > 1) {  // invariant: units(lo) <= a < units(hi)
        const std::size_t m = (lo + hi) / 2;
        (units(m) <= a ? lo : hi) = m;
    }
    if (units(lo) == a) return sign | t.bits[lo];
    const Int twice = 2 * a, sum = units(lo) + units(hi);
    unsigned short pick;
    if (twice < sum) pick = t.bits[lo];
    else if (twice > sum) pick = t.bits[hi];
    else pick = (t.bits[lo] & 1) == 0 ? t.bits[lo] : t.bits[hi];
    return sign | pick;
}

Int units48(__half h) { return static_cast<Int>(std::ldexp(static_cast<double>(__half2float(h)), 48)); }
Int units24(__half h) { return static_cast<Int>(std::ldexp(static_cast<double>(__half2float(h)), 24)); }

__half random_finite_half(std::mt19937& rng) {
    std::uniform_int_distribution<unsigned> any(0, 0xFFFF);
    for (;;) {
        const unsigned short b = static_cast<unsigned short>(any(rng));
        if ((b & 0x7C00) != 0x7C00) return __ushort_as_half(b);
    }
}

bool same_half(__half got, unsigned short expected) {
    // Zero results keep the sign of exact arithmetic except x - x, which is +0
    // under round to nearest; the reference gives +0 for an exact zero too.
    return __half_as_ushort(got) == expected;
}

TEST(HalfArithmetic, AddSubMulFmaMatchExactRoundedResults) {
    std::mt19937 rng(42);
    for (int i = 0; i < 300000; ++i) {
        const __half a = random_finite_half(rng), b = random_finite_half(rng), c = random_finite_half(rng);
        const Int sum = (units24(a) + units24(b)) * (Int{1} << 24);
        const Int diff = (units24(a) - units24(b)) * (Int{1} << 24);
        const Int prod = units24(a) * units24(b);
        const Int fused = prod + units48(c);
        auto zero_sign = [](Int exact, unsigned short r, bool negative_zero) {
            return exact == 0 ? static_cast<unsigned short>(negative_zero ? 0x8000 : 0) : r;
        };
        const bool both_negative_zero = __half_as_ushort(a) == 0x8000 && __half_as_ushort(b) == 0x8000;
        ASSERT_TRUE(same_half(__hadd(a, b), zero_sign(sum, reference_half_units48(sum), both_negative_zero)))
            << __half2float(a) << " + " << __half2float(b);
        ASSERT_TRUE(same_half(__hsub(a, b), zero_sign(diff, reference_half_units48(diff),
                                                      __half_as_ushort(a) == 0x8000 && __half_as_ushort(b) == 0x0000)))
            << __half2float(a) << " - " << __half2float(b);
        const bool product_negative = std::signbit(__half2float(a)) != std::signbit(__half2float(b));
        ASSERT_TRUE(same_half(__hmul(a, b), zero_sign(prod, reference_half_units48(prod), product_negative)))
            << __half2float(a) << " * " << __half2float(b);
        if (fused != 0) {
            ASSERT_TRUE(same_half(__hfma(a, b, c), reference_half_units48(fused)))
                << __half2float(a) << " * " << __half2float(b) << " + " << __half2float(c);
        }
        if (__half2float(b) != 0.0f) {
            const double q = static_cast<double>(__half2float(a)) / static_cast<double>(__half2float(b));
            // Double carries more than twice the half precision plus two bits,
            // so rounding the double quotient is the correctly rounded quotient.
            ASSERT_EQ(__half_as_ushort(__hdiv(a, b)), reference_half(q))
                << __half2float(a) << " / " << __half2float(b);
        }
    }
}

TEST(HalfArithmetic, OperatorsAndPairedFormsAgreeWithScalarIntrinsics) {
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i) {
        const __half a = random_finite_half(rng), b = random_finite_half(rng), c = random_finite_half(rng);
        const __half d = random_finite_half(rng), e = random_finite_half(rng), f = random_finite_half(rng);
        auto bits = [](__half h) { return __half_as_ushort(h); };
        ASSERT_EQ(bits(a + b), bits(__hadd(a, b)));
        ASSERT_EQ(bits(a - b), bits(__hsub(a, b)));
        ASSERT_EQ(bits(a * b), bits(__hmul(a, b)));
        if (__half2float(b) != 0.0f) {
            ASSERT_EQ(bits(a / b), bits(__hdiv(a, b)));
        }
        __half acc = a;
        acc += b;
        ASSERT_EQ(bits(acc), bits(__hadd(a, b)));
        acc = a;
        acc *= b;
        ASSERT_EQ(bits(acc), bits(__hmul(a, b)));
        ASSERT_EQ(bits(-a), bits(a) ^ 0x8000);
        ASSERT_EQ(a < b, __half2float(a) < __half2float(b));
        ASSERT_EQ(a >= b, __half2float(a) >= __half2float(b));
        ASSERT_EQ(__hgt(a, b), __half2float(a) > __half2float(b));
        ASSERT_EQ(__hlt(a, b), __half2float(a) < __half2float(b));

        const __half2 x = __halves2half2(a, d), y = __halves2half2(b, e), z = __halves2half2(c, f);
        ASSERT_EQ(bits(__low2half(__hadd2(x, y))), bits(__hadd(a, b)));
        ASSERT_EQ(bits(__high2half(__hadd2(x, y))), bits(__hadd(d, e)));
        ASSERT_EQ(bits(__high2half(__hsub2(x, y))), bits(__hsub(d, e)));
        ASSERT_EQ(bits(__low2half(__hmul2(x, y))), bits(__hmul(a, b)));
        ASSERT_EQ(bits(__high2half(__hfma2(x, y, z))), bits(__hfma(d, e, f)));
        ASSERT_EQ(bits(__low2half(__hneg2(x))), bits(a) ^ 0x8000);
        ASSERT_EQ(bits(__high2half(__habs2(x))), bits(d) & 0x7FFF);
        ASSERT_EQ(bits(__low2half(x + y)), bits(__hadd(a, b)));
        ASSERT_EQ(bits(__high2half(x * y)), bits(__hmul(d, e)));
        ASSERT_EQ(bits(__low2half(-x)), bits(a) ^ 0x8000);
    }
}

TEST(HalfArithmetic, SpecialValues) {
    const __half inf = __ushort_as_half(0x7C00), max = __float2half(65504.0f), one = __float2half(1.0f);
    const __half nan = __float2half(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(__half_as_ushort(__hadd(max, max)), 0x7C00);                  // overflow
    EXPECT_EQ(__half_as_ushort(__hadd(max, __float2half(8.0f))), 0x7BFF);   // below the rounding midpoint
    EXPECT_EQ(__half_as_ushort(__hadd(max, __float2half(16.0f))), 0x7C00);  // at it: even = infinity
    EXPECT_TRUE(__hisnan(__hsub(inf, inf)));
    EXPECT_TRUE(__hisnan(__hmul(inf, __float2half(0.0f))));
    EXPECT_TRUE(__hisnan(__hadd(nan, one)));
    EXPECT_EQ(__half_as_ushort(__hdiv(one, __float2half(0.0f))), 0x7C00);
    EXPECT_EQ(__half_as_ushort(__hdiv(one, __float2half(-0.0f))), 0xFC00);
    EXPECT_EQ(__half_as_ushort(__habs(__float2half(-0.0f))), 0x0000);
    EXPECT_EQ(__half_as_ushort(__hneg(__float2half(0.0f))), 0x8000);
    EXPECT_EQ(__half2float(__hmax(nan, one)), 1.0f);
    EXPECT_EQ(__half2float(__hmin(one, nan)), 1.0f);
    EXPECT_EQ(__half2float(__hmax(__float2half(-2.0f), one)), 1.0f);
    EXPECT_EQ(__half2float(__hmin(__float2half(-2.0f), one)), -2.0f);
    EXPECT_FALSE(__heq(nan, nan));
    EXPECT_FALSE(__hlt(nan, one));
    EXPECT_FALSE(__hgt(nan, one));
    EXPECT_TRUE(__heq(__float2half(0.0f), __float2half(-0.0f)));
    // Tiny products underflow to signed zero.
    const __half tiny = __ushort_as_half(0x0001);
    EXPECT_EQ(__half_as_ushort(__hmul(tiny, tiny)), 0x0000);
    EXPECT_EQ(__half_as_ushort(__hmul(__hneg(tiny), tiny)), 0x8000);
}

}  // namespace
