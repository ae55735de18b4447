// Records of the 8-wide tree: nodes with 8-bit child boxes and an expansion
// packed into 11-bit fields with one shared exponent per group, and the leaf
// index of each slot. Boxes, centres and radii are in the stored units
// (the caller's times the backend's `scale` s); the packed expansion carries
// s^2 (values 0-2), s^3 (3-11) and s^4 (12-29), see tailor_coefficients.h.
#pragma once

#include "platform.h"

#include <type_traits>
#include "vec3.h"
#include "aabb.h"
#include "mat3x3.h"
#include "tensor3.h"
#include "tailor_coefficients.h"
#include "kernels/common.h"

#include <cstddef>
#include <cstdint>

enum class ChildType : std::uint32_t { Empty = 0, Internal = 1, Leaf = 2 };

// A child box as 8-bit fractions of the parent box: 0 = parent min, 255 = parent max.
struct AABB8BitApprox {
    std::uint8_t qmin[3];
    std::uint8_t qmax[3];

    // Each corner rounded to nearest, so a decoded face may move by half a step
    // either way; on an axis of zero parent extent both bytes become 0.
    __host__ __device__ static AABB8BitApprox quantize_aabb(AABB const& child, Vec3 const& origin,
                                                           Vec3 const& inv_extent) {
        AABB8BitApprox q;
        q.qmin[0] = static_cast<std::uint8_t>(quantize_value(child.min.x, origin.x, inv_extent.x));
        q.qmin[1] = static_cast<std::uint8_t>(quantize_value(child.min.y, origin.y, inv_extent.y));
        q.qmin[2] = static_cast<std::uint8_t>(quantize_value(child.min.z, origin.z, inv_extent.z));
        q.qmax[0] = static_cast<std::uint8_t>(quantize_value(child.max.x, origin.x, inv_extent.x));
        q.qmax[1] = static_cast<std::uint8_t>(quantize_value(child.max.y, origin.y, inv_extent.y));
        q.qmax[2] = static_cast<std::uint8_t>(quantize_value(child.max.z, origin.z, inv_extent.z));
        return q;
    }
};

// Both corners measured from the parent's minimum: fma(ext, q * c255, parent min).
__host__ __device__ inline AABB AABB::from_approximation(AABB const& parent,
                                                         AABB8BitApprox const& approx) {
    const Vec3 ext = parent.max - parent.min;
    AABB r;
    r.min = {fmaf(ext.x, static_cast<float>(approx.qmin[0]) * c255, parent.min.x),
             fmaf(ext.y, static_cast<float>(approx.qmin[1]) * c255, parent.min.y),
             fmaf(ext.z, static_cast<float>(approx.qmin[2]) * c255, parent.min.z)};
    r.max = {fmaf(ext.x, static_cast<float>(approx.qmax[0]) * c255, parent.min.x),
             fmaf(ext.y, static_cast<float>(approx.qmax[1]) * c255, parent.min.y),
             fmaf(ext.z, static_cast<float>(approx.qmax[2]) * c255, parent.min.z)};
    r.com = {0, 0, 0, 0};
    return r;
}

// Leaf index per slot; INVALID_INDEX for Internal and Empty slots.
struct LeafPointers {
    std::uint32_t leaf_index[8];
};

// Sign-extended 11-bit field starting at bit `position` (0-31) of `low`,
// continuing into `high` when it straddles the word boundary.
__host__ __device__ inline int unpack_field(std::uint32_t low, std::uint32_t high, unsigned position) {
    const std::uint64_t pair = static_cast<std::uint64_t>(low) | (static_cast<std::uint64_t>(high) << 32);
    const std::uint32_t raw = static_cast<std::uint32_t>(pair >> position) & 0x7FFu;
    return static_cast<int>(raw ^ 0x400u) - 0x400;
}

// One field decoded: integer times the group scale in float, rounded to half.
__host__ __device__ inline __half unpack_f16(std::uint32_t low, std::uint32_t high, unsigned position,
                                             float scale) {
    return __float2half_rn(static_cast<float>(unpack_field(low, high, position)) * scale);
}

// The 30 coefficients as one 352-bit little-endian stream: value k in bits
// 11k .. 11k + 10, bits 330-335 zero, e_second in bits 336-343, e_low in 344-351.
// A group's scale is 2^(e - 136) with e >= 9; e = 9 means scale 0.
struct TailorCoefficientsQuantized {
    std::uint32_t words[11];

    static constexpr int kLowCount = 12;     // values 0-11
    static constexpr int kSecondCount = 18;  // values 12-29

    __host__ __device__ void set_tailor_coefficients(Vec3 const& zero, Mat3x3 const& first,
                                                     Tensor3_compressed const& second) {
        float low[kLowCount] = {zero.x, zero.y, zero.z};
        for (int k = 0; k < 9; ++k) low[3 + k] = first.data[k];
        for (int w = 0; w < 11; ++w) words[w] = 0;
        const std::uint32_t e_low = pack_group(low, kLowCount, 0);
        const std::uint32_t e_second = pack_group(second.data, kSecondCount, kLowCount);
        words[10] |= (e_second << 16) | (e_low << 24);
    }

    __host__ __device__ float get_shared_scale_factor_low() const {
        return scale_of_exponent(words[10] >> 24);
    }
    __host__ __device__ float get_shared_scale_factor_second() const {
        return scale_of_exponent((words[10] >> 16) & 0xFFu);
    }

    // The sign-extended stored integer of value k (0-29).
    __host__ __device__ int field(unsigned k) const {
        const unsigned bit = 11u * k;
        return unpack_field(words[bit >> 5], words[(bit >> 5) + 1], bit & 31u);
    }

    __host__ __device__ Vec3_f16 get_tailor_zero_order() const {
        const float s = get_shared_scale_factor_low();
        Vec3_f16 r;
        r.x = value(0, s);
        r.y = value(1, s);
        r.z = value(2, s);
        return r;
    }
    __host__ __device__ Mat3x3_f16 get_tailor_first_order() const {
        const float s = get_shared_scale_factor_low();
        Mat3x3_f16 r;
        for (unsigned k = 0; k < 9; ++k) r.data[k] = value(3 + k, s);
        return r;
    }
    __host__ __device__ Tensor3_f16_compressed get_tailor_second_order() const {
        const float s = get_shared_scale_factor_second();
        Tensor3_f16_compressed r;
        for (unsigned k = 0; k < 18; ++k) r.data[k] = value(12 + k, s);
        return r;
    }

private:
    // Scale 2^(e - 136) as the float with bit pattern (e - 9) << 23.
    __host__ __device__ static float scale_of_exponent(std::uint32_t e) {
        return bits_as_float((e - 9u) << 23);
    }

    __host__ __device__ __half value(unsigned k, float scale) const {
        const unsigned bit = 11u * k;
        return unpack_f16(words[bit >> 5], words[(bit >> 5) + 1], bit & 31u, scale);
    }

    // Packs `count` values as stream values first .. first + count - 1 and returns
    // the group's exponent byte. e is the biased exponent of the largest magnitude
    // (a denormal has exponent field 0, so it counts as zero), raised to 9; the
    // largest magnitude then maps to 512 .. 1024 before the clamp to 1023.
    __host__ __device__ std::uint32_t pack_group(float const* values, int count, int first) {
        float largest = 0.0f;
        for (int k = 0; k < count; ++k) largest = fmaxf(largest, fabsf(values[k]));
        std::uint32_t e = (float_as_bits(largest) >> 23) & 0xFFu;
        if (e <= 9u) return 9u;  // every magnitude below 2^-117: zero scale, zero fields
        // 1 / 2^(e - 136) = 2^(136 - e), exact, built from its exponent field.
        const float inverse = bits_as_float((263u - e) << 23);
        for (int k = 0; k < count; ++k) {
            const float q = rintf(fminf(fmaxf(values[k] * inverse, -1024.0f), 1023.0f));
            const std::uint32_t bits = static_cast<std::uint32_t>(static_cast<int>(q)) & 0x7FFu;
            const unsigned bit = 11u * static_cast<unsigned>(first + k);
            const unsigned w = bit >> 5;
            const unsigned shift = bit & 31u;
            words[w] |= bits << shift;
            if (shift > 21u) words[w + 1] |= bits >> (32u - shift);
        }
        return e;
    }
};

// 33 words: the traversal copies a node into shared memory one word per lane
// (plus one); the trailing word is never read or written.
struct BVH8Node {
    AABB bounds;
    std::uint32_t child_base;
    std::uint16_t child_meta;
    AABB8BitApprox child_boxes[8];
    TailorCoefficientsQuantized tailor;
    std::uint32_t reserved;

    __host__ __device__ ChildType getChildMeta(unsigned slot) const {
        return static_cast<ChildType>((child_meta >> (2u * slot)) & 3u);
    }
    __host__ __device__ void setChildMeta(unsigned slot, ChildType type) {
        const unsigned shift = 2u * slot;
        child_meta = static_cast<std::uint16_t>((child_meta & ~(3u << shift)) |
                                                (static_cast<unsigned>(type) << shift));
    }
};

static_assert(sizeof(AABB8BitApprox) == 6, "AABB8BitApprox is 6 bytes");
static_assert(sizeof(LeafPointers) == 32, "LeafPointers is 32 bytes");
static_assert(sizeof(TailorCoefficientsQuantized) == 44, "TailorCoefficientsQuantized is 11 words");
static_assert(sizeof(BVH8Node) == 132, "BVH8Node is 132 bytes");
static_assert(offsetof(BVH8Node, child_base) == 28, "BVH8Node layout");
static_assert(offsetof(BVH8Node, child_meta) == 32, "BVH8Node layout");
static_assert(offsetof(BVH8Node, child_boxes) == 34, "BVH8Node layout");
static_assert(offsetof(BVH8Node, tailor) == 84, "BVH8Node layout");

static_assert(std::is_trivially_copyable<BVH8Node>::value, "BVH8Node is copied verbatim");
