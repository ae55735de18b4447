// Second-order expansion records. The 30 values are always in one order:
// zero order Z_i (0-2), first order F[i][j] at 3 + 3i + j, second order
// S[p][i] at 12 + 3p + i with p the pair number of (xx, xy, xz, yy, yz, zz).
// The engine stores its geometry multiplied by a power of two s (the backend's
// `scale`), so stored values carry powers of s: the zero order (an area) s^2,
// the first order s^3, the second order s^4; divide by them for the caller's units.
#pragma once

#include "platform.h"

#include <type_traits>
#include "vec3.h"
#include "mat3x3.h"
#include "tensor3.h"
#include "center_of_mass.h"
#include "kernels/common.h"

#include <cstdint>
#include <cstddef>

// A leaf's zero order, narrowed to half without bias: to one of the two
// halves around the value, the upper with probability equal to the value's
// place between them, drawn from a hash of the leaf and axis (so a build is
// reproducible). Nearest rounding errs the same way for leaves of equal area
// and orientation (any regular tessellation: a grid's leaves all hold the same
// projected area), and those errors add up over the many leaves whose far
// fields a query takes, beyond the truncation error beta sets; unbiased ones
// cancel. Each stays below one step of the half grid (2^-10 relative).
__host__ __device__ inline __half unbiased_half(float v, unsigned key) {
    const __half nearest = __float2half_rn(v);
    const float n = __half2float(nearest);
    if (n == v || !(fabsf(n) <= 65504.0f)) return nearest;
    const unsigned short bits = __half_as_ushort(nearest);
    const bool sign = (bits & 0x8000u) != 0;
    // The half on the other side of v: one step away from the nearest, towards v.
    unsigned short other = 0;
    if (n < v) other = bits == 0x8000u ? 0x0001u : (sign ? bits - 1u : bits + 1u);
    else other = bits == 0x0000u ? 0x8001u : (sign ? bits + 1u : bits - 1u);
    const __half beyond = __ushort_as_half(other);
    const float b = __half2float(beyond);
    if (!(fabsf(b) <= 65504.0f)) return nearest;
    unsigned h = key * 0x9E3779B9u;
    h ^= h >> 16, h *= 0x85EBCA6Bu, h ^= h >> 13, h *= 0xC2B2AE35u, h ^= h >> 16;
    const float u = static_cast<float>(h >> 8) * 5.9604645e-08f;  // [0, 1)
    // v lies between n and b; beyond is taken with probability |v - n| / |b - n|.
    return u * fabsf(b - n) < fabsf(v - n) ? beyond : nearest;
}

__host__ __device__ inline Vec3_f16 unbiased_zero_order(Vec3 const& zero, unsigned leaf) {
    Vec3_f16 r;
    r.x = unbiased_half(zero.x, 3u * leaf);
    r.y = unbiased_half(zero.y, 3u * leaf + 1u);
    r.z = unbiased_half(zero.z, 3u * leaf + 2u);
    return r;
}

// Half precision, 64 bytes: a leaf's expansion and its quantised centre
// (the same four bytes as in the leaf's box record).
struct TailorCoefficientsF16 {
    Vec3_f16 zero_order;
    Mat3x3_f16 first_order;
    Tensor3_f16_compressed second_order;
    CenterOfMass_quantized center_of_mass;
};

// Full precision: 30 floats and nothing else.
struct TailorCoefficients {
    Vec3 zero_order;
    Mat3x3 first_order;
    Tensor3_compressed second_order;

    // Exact widening of the 30 halves; bytes 60-63 are ignored. On the device the
    // hardware conversion; on the host a software one that turns every NaN into
    // the one quiet NaN 0x7FFFFFFF, so host output does not depend on payloads.
    __host__ __device__ static TailorCoefficients from_f16(TailorCoefficientsF16 const& h) {
#if defined(__CUDA_ARCH__)
        return {Vec3::from_f16(h.zero_order), Mat3x3::from_f16(h.first_order),
                Tensor3_compressed::from_f16(h.second_order)};
#else
        TailorCoefficients r;
        r.zero_order = {widen_half_bits(h.zero_order.x), widen_half_bits(h.zero_order.y),
                        widen_half_bits(h.zero_order.z)};
        for (int k = 0; k < 9; ++k) r.first_order.data[k] = widen_half_bits(h.first_order.data[k]);
        for (int k = 0; k < 18; ++k) r.second_order.data[k] = widen_half_bits(h.second_order.data[k]);
        return r;
#endif
    }

    // Software half -> float: infinities keep their sign, subnormals become the
    // equal normal floats, any NaN becomes 0x7FFFFFFF.
    __host__ __device__ static float widen_half_bits(__half value) {
        const std::uint16_t h = __half_as_ushort(value);
        const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
        const std::uint32_t exponent = (h >> 10) & 0x1Fu;
        const std::uint32_t mantissa = h & 0x3FFu;
        if (exponent == 0x1Fu) {
            return bits_as_float(mantissa != 0 ? 0x7FFFFFFFu : (sign | 0x7F800000u));
        }
        if (exponent == 0) {
            // mantissa * 2^-24 is exact in float; the sign goes on by bits.
            const float magnitude = static_cast<float>(mantissa) * 5.9604645e-8f;
            return bits_as_float(sign | float_as_bits(magnitude));
        }
        return bits_as_float(sign | ((exponent + 112u) << 23) | (mantissa << 13));
    }
};

static_assert(sizeof(TailorCoefficientsF16) == 64 && std::is_trivially_copyable<TailorCoefficientsF16>::value,
              "TailorCoefficientsF16 is 64 bytes");
static_assert(offsetof(TailorCoefficientsF16, first_order) == 6 && offsetof(TailorCoefficientsF16, second_order) == 24 &&
                  offsetof(TailorCoefficientsF16, center_of_mass) == 60,
              "TailorCoefficientsF16 layout");
static_assert(sizeof(TailorCoefficients) == 120 && std::is_trivially_copyable<TailorCoefficients>::value,
              "TailorCoefficients is 30 floats");
