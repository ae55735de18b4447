// Tree node records: slot types, 8-bit child boxes, the 11-bit packed expansion.
#include "bvh8.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

namespace {

using Values = std::array<float, 30>;

TailorCoefficientsQuantized pack(Values const& v) {
    Vec3 z{v[0], v[1], v[2]};
    Mat3x3 f;
    for (int k = 0; k < 9; ++k) f.data[k] = v[3 + k];
    Tensor3_compressed s;
    for (int k = 0; k < 18; ++k) s.data[k] = v[12 + k];
    TailorCoefficientsQuantized q;
    std::memset(&q, 0xA5, sizeof(q));  // set_tailor_coefficients must clear the words itself
    q.set_tailor_coefficients(z, f, s);
    return q;
}

Values decode(TailorCoefficientsQuantized const& q) {
    const Vec3_f16 z = q.get_tailor_zero_order();
    const Mat3x3_f16 f = q.get_tailor_first_order();
    const Tensor3_f16_compressed s = q.get_tailor_second_order();
    Values v{};
    v[0] = __half2float(z.x);
    v[1] = __half2float(z.y);
    v[2] = __half2float(z.z);
    for (int k = 0; k < 9; ++k) v[3 + k] = __half2float(f.data[k]);
    for (int k = 0; k < 18; ++k) v[12 + k] = __half2float(s.data[k]);
    return v;
}

// Bit b of the 352-bit stream.
unsigned stream_bit(TailorCoefficientsQuantized const& q, unsigned b) { return q.words[b / 32] >> (b % 32) & 1u; }

// Field k read bit by bit from the stream and sign-extended: independent of the
// record's own word arithmetic.
int stream_field(TailorCoefficientsQuantized const& q, unsigned k) {
    int raw = 0;
    for (unsigned b = 0; b < 11; ++b) raw |= static_cast<int>(stream_bit(q, 11 * k + b)) << b;
    return raw >= 1024 ? raw - 2048 : raw;
}

unsigned e_low(TailorCoefficientsQuantized const& q) { return q.words[10] >> 24; }
unsigned e_second(TailorCoefficientsQuantized const& q) { return (q.words[10] >> 16) & 0xFFu; }

TEST(ChildMeta, SetAndGetEachSlotWithoutDisturbingOthers) {
    BVH8Node node;
    std::memset(&node, 0, sizeof(node));
    const ChildType types[8] = {ChildType::Internal, ChildType::Leaf, ChildType::Leaf, ChildType::Internal,
                                ChildType::Empty, ChildType::Leaf, ChildType::Internal, ChildType::Empty};
    for (unsigned s = 0; s < 8; ++s) node.setChildMeta(s, types[s]);
    for (unsigned s = 0; s < 8; ++s) EXPECT_EQ(node.getChildMeta(s), types[s]) << s;
    std::uint16_t expected = 0;
    for (unsigned s = 0; s < 8; ++s) expected |= static_cast<std::uint16_t>(static_cast<unsigned>(types[s]) << (2 * s));
    EXPECT_EQ(node.child_meta, expected);
    // overwriting a slot replaces both of its bits
    node.setChildMeta(1, ChildType::Internal);
    node.setChildMeta(3, ChildType::Empty);
    EXPECT_EQ(node.getChildMeta(1), ChildType::Internal);
    EXPECT_EQ(node.getChildMeta(3), ChildType::Empty);
    EXPECT_EQ(node.getChildMeta(2), ChildType::Leaf);
    EXPECT_EQ(node.getChildMeta(7), ChildType::Empty);
    node.child_meta = 0xFFFF;  // code 3 reads back as 3 (traversal treats it as internal)
    EXPECT_EQ(static_cast<unsigned>(node.getChildMeta(5)), 3u);
}

TEST(NodeLayout, FieldOffsetsAndSize) {
    EXPECT_EQ(sizeof(BVH8Node), 132u);
    EXPECT_EQ(offsetof(BVH8Node, bounds), 0u);
    EXPECT_EQ(offsetof(BVH8Node, child_base), 28u);
    EXPECT_EQ(offsetof(BVH8Node, child_meta), 32u);
    EXPECT_EQ(offsetof(BVH8Node, child_boxes), 34u);
    EXPECT_EQ(offsetof(BVH8Node, tailor), 84u);
    EXPECT_EQ(sizeof(LeafPointers), 32u);
}

AABB box(Vec3 lo, Vec3 hi) { return {lo, hi, {0, 0, 0, 0}}; }

AABB8BitApprox quantize_against(AABB const& parent, AABB const& child) {
    return AABB8BitApprox::quantize_aabb(child, parent.min, 1.0f / parent.diagonal());
}

TEST(ChildBoxes, ExtremesAndOutOfRangeCoordinates) {
    const AABB parent = box({-1, 2, 0}, {3, 4, 10});
    struct Case {
        const char* name;
        AABB child;
        std::uint8_t qmin[3], qmax[3];
    } cases[] = {
        {"child equals parent", parent, {0, 0, 0}, {255, 255, 255}},
        {"outside on both sides", box({-5, 1, -3}, {9, 5, 20}), {0, 0, 0}, {255, 255, 255}},
        {"midpoint ties to even", box({1, 3, 5}, {1, 3, 5}), {128, 128, 128}, {128, 128, 128}},
    };
    for (const auto& c : cases) {
        const AABB8BitApprox q = quantize_against(parent, c.child);
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(q.qmin[a], c.qmin[a]) << c.name << " axis " << a;
            EXPECT_EQ(q.qmax[a], c.qmax[a]) << c.name << " axis " << a;
        }
    }
    // decoding the full range gives the parent's corners back
    const AABB8BitApprox full = quantize_against(parent, parent);
    const AABB d = AABB::from_approximation(parent, full);
    EXPECT_NEAR(d.min.x, -1.0f, 1e-6f);
    EXPECT_NEAR(d.max.x, 3.0f, 1e-6f);
    EXPECT_NEAR(d.max.z, 10.0f, 1e-5f);
}

TEST(ChildBoxes, FlatParentStoresZeroAndDecodesToItsMinimum) {
    // all children in the plane y = 2: zero parent extent on y
    const AABB parent = box({0, 2, 0}, {4, 2, 4});
    const AABB child = box({1, 2, 1}, {3, 2, 2});
    const AABB8BitApprox q = quantize_against(parent, child);
    EXPECT_EQ(q.qmin[1], 0);
    EXPECT_EQ(q.qmax[1], 0);
    const AABB d = AABB::from_approximation(parent, q);
    EXPECT_EQ(d.min.y, 2.0f);
    EXPECT_EQ(d.max.y, 2.0f);
    // other axes: within half a step (4 / 510) plus float rounding
    EXPECT_NEAR(d.min.x, 1.0f, 4.0 / 510 + 1e-6);
    EXPECT_NEAR(d.max.z, 2.0f, 4.0 / 510 + 1e-6);
}

TEST(ChildBoxes, RandomChildrenDecodeWithinHalfAStep) {
    std::mt19937 rng(53);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int rep = 0; rep < 1000; ++rep) {
        const Vec3 lo{u(rng) * 200 - 100, u(rng) * 200 - 100, u(rng) * 200 - 100};
        const Vec3 ext{u(rng) * 30 + 0.01f, u(rng) * 30 + 0.01f, u(rng) * 30 + 0.01f};
        const AABB parent = box(lo, lo + ext);
        const Vec3 pext = parent.diagonal();
        float cmin[3], cmax[3];
        for (int a = 0; a < 3; ++a) {
            const float s = u(rng), t = u(rng);
            cmin[a] = parent.min[a] + std::min(s, t) * pext[a];
            cmax[a] = parent.min[a] + std::max(s, t) * pext[a];
        }
        const AABB child = box({cmin[0], cmin[1], cmin[2]}, {cmax[0], cmax[1], cmax[2]});
        const AABB d = AABB::from_approximation(parent, quantize_against(parent, child));
        const AABB8BitApprox q = quantize_against(parent, child);
        for (int a = 0; a < 3; ++a) {
            // half a step of the parent's extent, plus float rounding of the decode
            const double tol = pext[a] / 510.0 + 2e-5 * (std::fabs(parent.min[a]) + pext[a]);
            EXPECT_NEAR(d.min[a], cmin[a], tol) << rep << " axis " << a;
            EXPECT_NEAR(d.max[a], cmax[a], tol) << rep << " axis " << a;
            // decoding is one fma from the parent's minimum
            EXPECT_EQ(float_as_bits(d.min[a]),
                      float_as_bits(std::fma(pext[a], q.qmin[a] * c255, parent.min[a])));
        }
    }
}

TEST(PackedExpansion, AllZeroGroupsStoreExponentNineAndZeroFields) {
    const TailorCoefficientsQuantized q = pack(Values{});
    EXPECT_EQ(e_low(q), 9u);
    EXPECT_EQ(e_second(q), 9u);
    for (int w = 0; w < 10; ++w) EXPECT_EQ(q.words[w], 0u) << w;
    EXPECT_EQ(q.words[10] & 0xFFFFu, 0u);
    EXPECT_EQ(q.get_shared_scale_factor_low(), 0.0f);
    EXPECT_EQ(q.get_shared_scale_factor_second(), 0.0f);
    for (float v : decode(q)) EXPECT_EQ(float_as_bits(v), 0u);
}

TEST(PackedExpansion, TinyAndDenormalGroupsCountAsZero) {
    struct Case {
        const char* name;
        float value;
    } cases[] = {{"denormal", 1e-40f}, {"below 2^-117", 0x1.fffffep-118f}, {"negative denormal", -3e-39f}};
    for (const auto& c : cases) {
        Values v{};
        v[4] = c.value;
        v[20] = c.value;
        const TailorCoefficientsQuantized q = pack(v);
        EXPECT_EQ(e_low(q), 9u) << c.name;
        EXPECT_EQ(e_second(q), 9u) << c.name;
        for (int k = 0; k < 30; ++k) EXPECT_EQ(stream_field(q, k), 0) << c.name << " value " << k;
    }
    // one normal value beside denormals: its exponent decides, the denormals vanish
    Values v{};
    v[0] = 1e-40f;
    v[1] = 3.0f;
    const TailorCoefficientsQuantized q = pack(v);
    EXPECT_EQ(e_low(q), 128u);  // biased exponent of 3.0
    EXPECT_EQ(stream_field(q, 0), 0);
    EXPECT_EQ(stream_field(q, 1), 768);  // 3 / 2^(128 - 136) = 768
}

TEST(PackedExpansion, ValueJustBelowAPowerOfTwoIsStoredAs1023) {
    for (int k : {-20, -8, 0, 3, 14}) {
        const float big = std::ldexp(2.0f - 0x1p-12f, k);
        Values v{};
        v[7] = big;         // low group
        v[25] = -big / 2;   // second group, next lower exponent
        v[26] = big;
        const TailorCoefficientsQuantized q = pack(v);
        const unsigned e = static_cast<unsigned>(k + 127);
        EXPECT_EQ(e_low(q), e) << k;
        EXPECT_EQ(e_second(q), e) << k;
        EXPECT_EQ(stream_field(q, 7), 1023) << k;
        EXPECT_EQ(stream_field(q, 26), 1023) << k;
        EXPECT_EQ(stream_field(q, 25), -512) << k;
        const float scale = std::ldexp(1.0f, static_cast<int>(e) - 136);
        EXPECT_EQ(q.get_shared_scale_factor_low(), scale) << k;
        EXPECT_EQ(q.get_shared_scale_factor_second(), scale) << k;
        const Values d = decode(q);
        EXPECT_EQ(d[7], __half2float(__float2half_rn(1023.0f * scale))) << k;
        EXPECT_EQ(d[26], __half2float(__float2half_rn(1023.0f * scale))) << k;
    }
}

TEST(PackedExpansion, NegativeFieldsSignExtendAcrossWordBoundaries) {
    // Values whose 11 bits straddle two words: k = 2 (bits 22-32), 5, 8, 11, 14,
    // 17, 20, 23, 26, 29 (bits 319-329, words 9 and 10).
    for (unsigned k : {2u, 5u, 8u, 11u, 14u, 17u, 20u, 23u, 26u, 29u}) {
        ASSERT_NE(11 * k / 32, (11 * k + 10) / 32) << "value " << k << " does not straddle";
        Values v{};
        const unsigned group_first = k < 12 ? 0 : 12;
        v[group_first] = 1000.0f;  // sets the scale
        v[k] = -513.0f;
        const TailorCoefficientsQuantized q = pack(v);
        // 1000 has exponent 136 - 9 + 9 = 136: scale 1, fields are the integers
        EXPECT_EQ(stream_field(q, k), -513) << k;
        EXPECT_EQ(q.field(k), -513) << k;
        const Values d = decode(q);
        EXPECT_EQ(d[k], -513.0f) << k;
        // the neighbours stay zero: no sign bits leak into them
        if (k + 1 < 30) {
            EXPECT_EQ(stream_field(q, k + 1), 0) << k;
        }
        EXPECT_EQ(stream_field(q, k - 1), 0) << k;
    }
    // value 2 = -1 sets bits 22-31 of word 0 and bit 0 of word 1
    Values v{};
    v[0] = 1000.0f;
    v[2] = -1.0f;
    const TailorCoefficientsQuantized q = pack(v);
    EXPECT_EQ(q.words[0] >> 22, 0x3FFu);
    EXPECT_EQ(q.words[1] & 1u, 1u);
    EXPECT_EQ(q.words[1] >> 1, 0u);
    EXPECT_EQ(unpack_field(q.words[0], q.words[1], 22), -1);
    EXPECT_EQ(__half2float(unpack_f16(q.words[0], q.words[1], 22, 2.0f)), -2.0f);
}

TEST(PackedExpansion, ExponentBytesAndPaddingBits) {
    Values v{};
    v[3] = -5.0f;   // exponent field 129
    v[29] = 0.3f;   // exponent field 125
    const TailorCoefficientsQuantized q = pack(v);
    for (unsigned b = 330; b < 336; ++b) EXPECT_EQ(stream_bit(q, b), 0u) << b;
    unsigned low = 0, second = 0;
    for (unsigned b = 0; b < 8; ++b) {
        second |= stream_bit(q, 336 + b) << b;
        low |= stream_bit(q, 344 + b) << b;
    }
    EXPECT_EQ(low, 129u);
    EXPECT_EQ(second, 125u);
    EXPECT_EQ(float_as_bits(q.get_shared_scale_factor_low()), (129u - 9u) << 23);
}

TEST(PackedExpansion, RandomGroupsRoundTripWithinHalfAStep) {
    std::mt19937 rng(59);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> expo(-30, 12);
    for (int rep = 0; rep < 2000; ++rep) {
        Values v{};
        const int el = expo(rng), es = expo(rng);
        for (int k = 0; k < 30; ++k) {
            // magnitudes spread over a few octaves below the group's scale
            const int e = (k < 12 ? el : es) - static_cast<int>(rng() % 6);
            v[k] = std::ldexp(u(rng), e);
        }
        if (rep % 7 == 0) v[rng() % 30] = 0.0f;
        const TailorCoefficientsQuantized q = pack(v);
        const Values d = decode(q);
        double largest[2] = {0, 0};
        for (int k = 0; k < 30; ++k) largest[k < 12 ? 0 : 1] = std::max(largest[k < 12 ? 0 : 1], double(std::fabs(v[k])));
        const float scales[2] = {q.get_shared_scale_factor_low(), q.get_shared_scale_factor_second()};
        for (int g = 0; g < 2; ++g) {
            // the largest magnitude maps to 512 .. 1024
            const double ratio = largest[g] / scales[g];
            EXPECT_GE(ratio, 512.0) << rep;
            EXPECT_LT(ratio, 1024.0) << rep;
        }
        for (int k = 0; k < 30; ++k) {
            const double step = scales[k < 12 ? 0 : 1];
            // half a quantisation step, then the rounding of the product to half
            const double tol = 0.5 * step + std::fabs(v[k]) * 0x1p-11 + 0x1p-25;
            EXPECT_NEAR(d[k], v[k], tol) << "rep " << rep << " value " << k;
            EXPECT_EQ(q.field(k), stream_field(q, k));
        }
    }
}

}  // namespace
