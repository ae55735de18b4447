// Half precision on the CPU device: IEEE binary16 storage with conversions
// that round to nearest even. Arithmetic is done in float and rounded back to
// half; for + - * / that is correctly rounded, since float carries more than
// twice the half precision plus two bits.
#pragma once

#include "cpu_device/runtime.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace cpu_device {
namespace detail {

inline std::uint32_t float_bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

inline float bits_float(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// float -> binary16, round to nearest, ties to even.
inline unsigned short float_to_half_rn_portable(float f) {
    const std::uint32_t u = float_bits(f);
    const unsigned short sign = static_cast<unsigned short>((u >> 16) & 0x8000u);
    const std::uint32_t a = u & 0x7FFFFFFFu;
    if (a > 0x7F800000u)  // NaN: keep it quiet and keep the top payload bits
        return static_cast<unsigned short>(sign | 0x7E00u | ((a >> 13) & 0x01FFu));
    if (a >= 0x477FF000u)  // 65520 and above round to infinity
        return static_cast<unsigned short>(sign | 0x7C00u);
    if (a >= 0x38800000u) {  // normal half: rebias the exponent, round the mantissa
        const std::uint32_t r = a - 0x38000000u;
        return static_cast<unsigned short>(sign | ((r + 0x0FFFu + ((r >> 13) & 1u)) >> 13));
    }
    if (a <= 0x33000000u)  // at or below half the smallest subnormal: signed zero
        return sign;
    // Subnormal half: the value is m * 2^(e - 150); the half unit is 2^-24.
    const std::uint32_t e = a >> 23;
    const std::uint32_t m = (a & 0x007FFFFFu) | 0x00800000u;
    const std::uint32_t shift = 126u - e;
    std::uint32_t h = m >> shift;
    const std::uint32_t rest = m & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1u);
    if (rest > halfway || (rest == halfway && (h & 1u))) ++h;
    return static_cast<unsigned short>(sign | h);
}

// float -> binary16, round toward zero.
inline unsigned short float_to_half_rz_portable(float f) {
    const std::uint32_t u = float_bits(f);
    const unsigned short sign = static_cast<unsigned short>((u >> 16) & 0x8000u);
    const std::uint32_t a = u & 0x7FFFFFFFu;
    if (a > 0x7F800000u) return static_cast<unsigned short>(sign | 0x7E00u | ((a >> 13) & 0x01FFu));
    if (a == 0x7F800000u) return static_cast<unsigned short>(sign | 0x7C00u);
    if (a >= 0x47800000u) return static_cast<unsigned short>(sign | 0x7BFFu);  // largest finite
    if (a >= 0x38800000u) return static_cast<unsigned short>(sign | ((a - 0x38000000u) >> 13));
    if (a < 0x33800000u) return sign;  // below the smallest subnormal
    const std::uint32_t e = a >> 23;
    const std::uint32_t m = (a & 0x007FFFFFu) | 0x00800000u;
    return static_cast<unsigned short>(sign | (m >> (126u - e)));
}

// binary16 -> float, exact; a NaN keeps its payload and its signalling bit.
inline float half_to_float_portable(unsigned short h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t e = (h >> 10) & 0x1Fu;
    const std::uint32_t m = h & 0x03FFu;
    if (e == 0x1Fu) return bits_float(sign | 0x7F800000u | (m << 13));
    if (e != 0) return bits_float(sign | ((e + 112u) << 23) | (m << 13));
    if (m == 0) return bits_float(sign);
    const float magnitude = std::ldexp(static_cast<float>(m), -24);  // exact
    return sign ? -magnitude : magnitude;
}

// The F16C instructions give the same bits as the portable conversions for
// every input (tests/test_half.cpp compares them), except that VCVTPH2PS
// quiets a signalling NaN: NaN halves take the portable path. They are used
// when the compiler targets F16C, else when the processor has it (a flag
// read once; the target-attributed helpers are not inlined into baseline
// code, a call is still far cheaper than the bit manipulation and ldexp).
#if defined(__x86_64__)
#if defined(__F16C__)
constexpr bool has_f16c() { return true; }
#else
inline bool detect_f16c() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("f16c") != 0;
}
inline const bool cpu_has_f16c = detect_f16c();
inline bool has_f16c() { return cpu_has_f16c; }
#endif
__attribute__((target("f16c"))) inline unsigned short float_to_half_rn_f16c(float f) {
    return static_cast<unsigned short>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
}
__attribute__((target("f16c"))) inline unsigned short float_to_half_rz_f16c(float f) {
    return static_cast<unsigned short>(_cvtss_sh(f, _MM_FROUND_TO_ZERO));
}
__attribute__((target("f16c"))) inline float half_to_float_f16c(unsigned short h) {
    return _cvtsh_ss(h);
}
#else
constexpr bool has_f16c() { return false; }
inline unsigned short float_to_half_rn_f16c(float f) { return float_to_half_rn_portable(f); }
inline unsigned short float_to_half_rz_f16c(float f) { return float_to_half_rz_portable(f); }
inline float half_to_float_f16c(unsigned short h) { return half_to_float_portable(h); }
#endif

inline unsigned short float_to_half_rn(float f) {
    return has_f16c() ? float_to_half_rn_f16c(f) : float_to_half_rn_portable(f);
}

inline unsigned short float_to_half_rz(float f) {
    return has_f16c() ? float_to_half_rz_f16c(f) : float_to_half_rz_portable(f);
}

inline float half_to_float(unsigned short h) {
    return has_f16c() && (h & 0x7C00u) != 0x7C00u ? half_to_float_f16c(h) : half_to_float_portable(h);
}

// double -> binary16, round to nearest even, rounding once: the float step
// rounds to odd (truncate, then set the last bit when inexact), which keeps
// enough information for the second rounding to be correct.
inline unsigned short double_to_half_rn(double d) {
    float f = static_cast<float>(d);
    if (static_cast<double>(f) != d && !std::isnan(d)) {
        if (std::fabs(f) > std::fabs(d)) f = std::nextafter(f, 0.0f);
        f = bits_float(float_bits(f) | 1u);
    }
    return float_to_half_rn(f);
}

}  // namespace detail
}  // namespace cpu_device

// The raw 16 bits of a half.
struct __half_raw {
    unsigned short x;
};

struct alignas(2) __half {
    __half() = default;
    __half(__half_raw raw) : bits(raw.x) {}
    __half(float f) : bits(::cpu_device::detail::float_to_half_rn(f)) {}
    __half(double d) : bits(::cpu_device::detail::double_to_half_rn(d)) {}
    __half(int i) : __half(static_cast<float>(i)) {}
    __half(unsigned int i) : __half(static_cast<float>(i)) {}
    __half(short i) : __half(static_cast<float>(i)) {}
    __half(unsigned short i) : __half(static_cast<float>(i)) {}
    __half(long long i) : __half(static_cast<float>(i)) {}
    __half(unsigned long long i) : __half(static_cast<float>(i)) {}

    operator float() const { return ::cpu_device::detail::half_to_float(bits); }
    operator __half_raw() const { return __half_raw{bits}; }

    __half& operator=(float f) { bits = ::cpu_device::detail::float_to_half_rn(f); return *this; }
    __half& operator=(__half_raw raw) { bits = raw.x; return *this; }

    unsigned short bits;
};

struct __half2_raw {
    unsigned short x, y;
};

struct alignas(4) __half2 {
    __half2() = default;
    __half2(__half a, __half b) : x(a), y(b) {}
    __half2(__half2_raw raw) : x(__half_raw{raw.x}), y(__half_raw{raw.y}) {}
    operator __half2_raw() const { return __half2_raw{x.bits, y.bits}; }

    __half x, y;
};

static_assert(sizeof(__half) == 2, "__half is 16 bits");
static_assert(sizeof(__half2) == 4, "__half2 is two halves");

// ---------------------------------------------------------------------------
// Conversions and packing.
inline __half __float2half(float f) { return __half(f); }
inline __half __float2half_rn(float f) { return __half(f); }
inline __half __float2half_rz(float f) { return __half_raw{::cpu_device::detail::float_to_half_rz(f)}; }
inline __half __double2half(double d) { return __half(d); }
inline float __half2float(__half h) { return static_cast<float>(h); }
inline __half __int2half_rn(int i) { return __half(static_cast<float>(i)); }
inline __half __uint2half_rn(unsigned int i) { return __half(static_cast<float>(i)); }
inline int __half2int_rz(__half h) { return static_cast<int>(std::trunc(static_cast<float>(h))); }
inline int __half2int_rn(__half h) { return static_cast<int>(std::nearbyint(static_cast<float>(h))); }

inline __half2 __floats2half2_rn(float a, float b) { return __half2(__half(a), __half(b)); }
inline __half2 __float2half2_rn(float a) { return __half2(__half(a), __half(a)); }
inline __half2 __float22half2_rn(float2 v) { return __floats2half2_rn(v.x, v.y); }
inline __half2 __halves2half2(__half a, __half b) { return __half2(a, b); }
inline __half2 __half2half2(__half a) { return __half2(a, a); }
inline __half2 __lows2half2(__half2 a, __half2 b) { return __half2(a.x, b.x); }
inline __half2 __highs2half2(__half2 a, __half2 b) { return __half2(a.y, b.y); }
inline __half2 __low2half2(__half2 a) { return __half2(a.x, a.x); }
inline __half2 __high2half2(__half2 a) { return __half2(a.y, a.y); }
inline __half2 __lowhigh2highlow(__half2 a) { return __half2(a.y, a.x); }
inline __half __low2half(__half2 a) { return a.x; }
inline __half __high2half(__half2 a) { return a.y; }
inline float __low2float(__half2 a) { return static_cast<float>(a.x); }
inline float __high2float(__half2 a) { return static_cast<float>(a.y); }
inline float2 __half22float2(__half2 a) {
    return make_float2(static_cast<float>(a.x), static_cast<float>(a.y));
}

// Bit reinterpretation.
inline __half __ushort_as_half(unsigned short u) { return __half_raw{u}; }
inline unsigned short __half_as_ushort(__half h) { return h.bits; }
inline __half __short_as_half(short s) { return __half_raw{static_cast<unsigned short>(s)}; }
inline short __half_as_short(__half h) { return static_cast<short>(h.bits); }

// ---------------------------------------------------------------------------
// Scalar arithmetic and comparisons.
inline __half __hadd(__half a, __half b) { return __half(static_cast<float>(a) + static_cast<float>(b)); }
inline __half __hsub(__half a, __half b) { return __half(static_cast<float>(a) - static_cast<float>(b)); }
inline __half __hmul(__half a, __half b) { return __half(static_cast<float>(a) * static_cast<float>(b)); }
inline __half __hdiv(__half a, __half b) { return __half(static_cast<float>(a) / static_cast<float>(b)); }
// The product of two halves is exact in double; the fused double step leaves
// an error far below a half's rounding step before the one rounding to half.
inline __half __hfma(__half a, __half b, __half c) {
    return __half(std::fma(static_cast<double>(static_cast<float>(a)), static_cast<double>(static_cast<float>(b)),
                           static_cast<double>(static_cast<float>(c))));
}
inline __half __hneg(__half a) { return __half_raw{static_cast<unsigned short>(a.bits ^ 0x8000u)}; }
inline __half __habs(__half a) { return __half_raw{static_cast<unsigned short>(a.bits & 0x7FFFu)}; }
inline __half __hmax(__half a, __half b) { return __half(std::fmax(static_cast<float>(a), static_cast<float>(b))); }
inline __half __hmin(__half a, __half b) { return __half(std::fmin(static_cast<float>(a), static_cast<float>(b))); }
inline bool __hisnan(__half a) { return (a.bits & 0x7FFFu) > 0x7C00u; }
inline int __hisinf(__half a) {
    if (a.bits == 0x7C00u) return 1;
    if (a.bits == 0xFC00u) return -1;
    return 0;
}
// Ordered comparisons are false when either side is NaN; the *u forms are true.
inline bool __heq(__half a, __half b) { return static_cast<float>(a) == static_cast<float>(b); }
inline bool __hne(__half a, __half b) { return static_cast<float>(a) < static_cast<float>(b) || static_cast<float>(a) > static_cast<float>(b); }
inline bool __hlt(__half a, __half b) { return static_cast<float>(a) < static_cast<float>(b); }
inline bool __hle(__half a, __half b) { return static_cast<float>(a) <= static_cast<float>(b); }
inline bool __hgt(__half a, __half b) { return static_cast<float>(a) > static_cast<float>(b); }
inline bool __hge(__half a, __half b) { return static_cast<float>(a) >= static_cast<float>(b); }
inline bool __hneu(__half a, __half b) { return !__heq(a, b); }
inline __half hsqrt(__half a) { return __half(std::sqrt(static_cast<float>(a))); }
inline __half hrsqrt(__half a) { return __half(static_cast<float>(1.0 / std::sqrt(static_cast<double>(static_cast<float>(a))))); }

inline __half operator+(__half a, __half b) { return __hadd(a, b); }
inline __half operator-(__half a, __half b) { return __hsub(a, b); }
inline __half operator*(__half a, __half b) { return __hmul(a, b); }
inline __half operator/(__half a, __half b) { return __hdiv(a, b); }
inline __half operator-(__half a) { return __hneg(a); }
inline __half operator+(__half a) { return a; }
inline __half& operator+=(__half& a, __half b) { return a = __hadd(a, b); }
inline __half& operator-=(__half& a, __half b) { return a = __hsub(a, b); }
inline __half& operator*=(__half& a, __half b) { return a = __hmul(a, b); }
inline __half& operator/=(__half& a, __half b) { return a = __hdiv(a, b); }
inline bool operator==(__half a, __half b) { return __heq(a, b); }
inline bool operator!=(__half a, __half b) { return __hneu(a, b); }
inline bool operator<(__half a, __half b) { return __hlt(a, b); }
inline bool operator<=(__half a, __half b) { return __hle(a, b); }
inline bool operator>(__half a, __half b) { return __hgt(a, b); }
inline bool operator>=(__half a, __half b) { return __hge(a, b); }

// ---------------------------------------------------------------------------
// Paired arithmetic, lane by lane.
inline __half2 __hadd2(__half2 a, __half2 b) { return __half2(__hadd(a.x, b.x), __hadd(a.y, b.y)); }
inline __half2 __hsub2(__half2 a, __half2 b) { return __half2(__hsub(a.x, b.x), __hsub(a.y, b.y)); }
inline __half2 __hmul2(__half2 a, __half2 b) { return __half2(__hmul(a.x, b.x), __hmul(a.y, b.y)); }
inline __half2 __h2div(__half2 a, __half2 b) { return __half2(__hdiv(a.x, b.x), __hdiv(a.y, b.y)); }
inline __half2 __hfma2(__half2 a, __half2 b, __half2 c) {
    return __half2(__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y));
}
inline __half2 __hneg2(__half2 a) { return __half2(__hneg(a.x), __hneg(a.y)); }
inline __half2 __habs2(__half2 a) { return __half2(__habs(a.x), __habs(a.y)); }
inline __half2 __hmax2(__half2 a, __half2 b) { return __half2(__hmax(a.x, b.x), __hmax(a.y, b.y)); }
inline __half2 __hmin2(__half2 a, __half2 b) { return __half2(__hmin(a.x, b.x), __hmin(a.y, b.y)); }
inline bool __hbeq2(__half2 a, __half2 b) { return __heq(a.x, b.x) && __heq(a.y, b.y); }
inline __half2 __heq2(__half2 a, __half2 b) {
    return __half2(__half(__heq(a.x, b.x) ? 1.0f : 0.0f), __half(__heq(a.y, b.y) ? 1.0f : 0.0f));
}
inline __half2 __hisnan2(__half2 a) {
    return __half2(__half(__hisnan(a.x) ? 1.0f : 0.0f), __half(__hisnan(a.y) ? 1.0f : 0.0f));
}

inline __half2 operator+(__half2 a, __half2 b) { return __hadd2(a, b); }
inline __half2 operator-(__half2 a, __half2 b) { return __hsub2(a, b); }
inline __half2 operator*(__half2 a, __half2 b) { return __hmul2(a, b); }
inline __half2 operator/(__half2 a, __half2 b) { return __h2div(a, b); }
inline __half2 operator-(__half2 a) { return __hneg2(a); }
inline __half2 operator+(__half2 a) { return a; }
inline __half2& operator+=(__half2& a, __half2 b) { return a = __hadd2(a, b); }
inline __half2& operator-=(__half2& a, __half2 b) { return a = __hsub2(a, b); }
inline __half2& operator*=(__half2& a, __half2 b) { return a = __hmul2(a, b); }
inline __half2& operator/=(__half2& a, __half2 b) { return a = __h2div(a, b); }
inline bool operator==(__half2 a, __half2 b) { return __hbeq2(a, b); }
inline bool operator!=(__half2 a, __half2 b) { return __hneu(a.x, b.x) && __hneu(a.y, b.y); }
