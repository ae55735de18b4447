// Fast-math and bit intrinsics of device code, as host functions. The fast
// forms compute the accurate result, which is within the fast forms' error
// bounds. Float-to-integer conversions saturate and map NaN to 0, as the
// device's conversion instructions do.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <math.h>  // the float overloads (sqrt, abs, ...) in the global namespace, as device code has them

// ---------------------------------------------------------------------------
// Float arithmetic with explicit rounding (the default mode is to nearest).
inline float __fdividef(float x, float y) { return x / y; }
inline float __fdiv_rn(float x, float y) { return x / y; }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline float __frsqrt_rn(float x) { return static_cast<float>(1.0 / std::sqrt(static_cast<double>(x))); }
inline float rsqrtf(float x) { return __frsqrt_rn(x); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
inline float rcbrtf(float x) { return static_cast<float>(1.0 / std::cbrt(static_cast<double>(x))); }
inline float __fmaf_rn(float x, float y, float z) { return std::fma(x, y, z); }
inline float __fmul_rn(float x, float y) { return x * y; }
inline float __fadd_rn(float x, float y) { return x + y; }
inline float __fsub_rn(float x, float y) { return x - y; }
inline double __fma_rn(double x, double y, double z) { return std::fma(x, y, z); }
inline double __dmul_rn(double x, double y) { return x * y; }
inline double __dadd_rn(double x, double y) { return x + y; }

// Clamps to [0, 1]; NaN becomes 0.
inline float __saturatef(float x) {
    if (!(x > 0.0f)) return 0.0f;
    return x < 1.0f ? x : 1.0f;
}

inline float __expf(float x) { return std::exp(x); }
inline float __exp10f(float x) { return std::pow(10.0f, x); }
inline float __logf(float x) { return std::log(x); }
inline float __log2f(float x) { return std::log2(x); }
inline float __log10f(float x) { return std::log10(x); }
inline float __powf(float x, float y) { return std::pow(x, y); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __tanf(float x) { return std::tan(x); }
inline void __sincosf(float x, float* s, float* c) {
    *s = std::sin(x);
    *c = std::cos(x);
}
inline void sincosf(float x, float* s, float* c) { __sincosf(x, s, c); }

// ---------------------------------------------------------------------------
// Float to integer with explicit rounding: _rn nearest even, _rz toward zero,
// _rd down, _ru up.
namespace cpu_device {
namespace detail {
// `rounded` is integral (or NaN / infinite); out-of-range values saturate.
template <typename I>
inline I saturate_to(double rounded) {
    if (std::isnan(rounded)) return 0;
    const double low = static_cast<double>(std::numeric_limits<I>::min());    // exact
    const double high = std::ldexp(1.0, std::numeric_limits<I>::digits);      // max + 1, exact
    if (rounded <= low) return std::numeric_limits<I>::min();
    if (rounded >= high) return std::numeric_limits<I>::max();
    return static_cast<I>(rounded);
}
}  // namespace detail
}  // namespace cpu_device

#define CPU_DEVICE_FLOAT_TO_INT(NAME, T)                                                         \
    inline T __float2##NAME##_rn(float x) {                                                      \
        return ::cpu_device::detail::saturate_to<T>(std::nearbyint(static_cast<double>(x)));     \
    }                                                                                            \
    inline T __float2##NAME##_rz(float x) {                                                      \
        return ::cpu_device::detail::saturate_to<T>(std::trunc(static_cast<double>(x)));         \
    }                                                                                            \
    inline T __float2##NAME##_rd(float x) {                                                      \
        return ::cpu_device::detail::saturate_to<T>(std::floor(static_cast<double>(x)));         \
    }                                                                                            \
    inline T __float2##NAME##_ru(float x) {                                                      \
        return ::cpu_device::detail::saturate_to<T>(std::ceil(static_cast<double>(x)));          \
    }                                                                                            \
    inline T __double2##NAME##_rn(double x) {                                                    \
        return ::cpu_device::detail::saturate_to<T>(std::nearbyint(x));                          \
    }                                                                                            \
    inline T __double2##NAME##_rz(double x) {                                                    \
        return ::cpu_device::detail::saturate_to<T>(std::trunc(x));                              \
    }
CPU_DEVICE_FLOAT_TO_INT(int, int)
CPU_DEVICE_FLOAT_TO_INT(uint, unsigned int)
CPU_DEVICE_FLOAT_TO_INT(ll, long long)
CPU_DEVICE_FLOAT_TO_INT(ull, unsigned long long)
#undef CPU_DEVICE_FLOAT_TO_INT

inline float __int2float_rn(int i) { return static_cast<float>(i); }
inline float __uint2float_rn(unsigned int i) { return static_cast<float>(i); }
inline float __ll2float_rn(long long i) { return static_cast<float>(i); }
inline float __ull2float_rn(unsigned long long i) { return static_cast<float>(i); }
inline float __double2float_rn(double d) { return static_cast<float>(d); }

// ---------------------------------------------------------------------------
// Bit reinterpretation.
inline int __float_as_int(float x) { int i; std::memcpy(&i, &x, sizeof i); return i; }
inline unsigned int __float_as_uint(float x) { unsigned int i; std::memcpy(&i, &x, sizeof i); return i; }
inline float __int_as_float(int i) { float x; std::memcpy(&x, &i, sizeof x); return x; }
inline float __uint_as_float(unsigned int i) { float x; std::memcpy(&x, &i, sizeof x); return x; }
inline long long __double_as_longlong(double x) { long long i; std::memcpy(&i, &x, sizeof i); return i; }
inline double __longlong_as_double(long long i) { double x; std::memcpy(&x, &i, sizeof x); return x; }

// ---------------------------------------------------------------------------
// Integer bit operations.
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(x)); }
inline int __clzll(long long x) {
    return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x));
}
inline unsigned int __brev(unsigned int x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(x);
}
inline unsigned long long __brevll(unsigned long long x) {
    return (static_cast<unsigned long long>(__brev(static_cast<unsigned int>(x))) << 32) |
           __brev(static_cast<unsigned int>(x >> 32));
}
inline unsigned int __umulhi(unsigned int x, unsigned int y) {
    return static_cast<unsigned int>((static_cast<unsigned long long>(x) * y) >> 32);
}
inline int __mulhi(int x, int y) {
    return static_cast<int>((static_cast<long long>(x) * y) >> 32);
}
inline unsigned long long __umul64hi(unsigned long long x, unsigned long long y) {
    return static_cast<unsigned long long>((static_cast<unsigned __int128>(x) * y) >> 64);
}
inline long long __mul64hi(long long x, long long y) {
    return static_cast<long long>((static_cast<__int128>(x) * y) >> 64);
}
// Products of the low 24 bits (sign-extended for the signed form), low 32 bits kept.
inline int __mul24(int x, int y) {
    const std::int64_t a = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << 8) >> 8;
    const std::int64_t b = static_cast<std::int32_t>(static_cast<std::uint32_t>(y) << 8) >> 8;
    return static_cast<int>(static_cast<std::uint32_t>(a * b));
}
inline unsigned int __umul24(unsigned int x, unsigned int y) {
    return (x & 0xFFFFFFu) * (y & 0xFFFFFFu);
}
// Byte s[i] of the result is byte (selector nibble i) of the 8-byte value y:x.
inline unsigned int __byte_perm(unsigned int x, unsigned int y, unsigned int s) {
    const unsigned long long bytes = (static_cast<unsigned long long>(y) << 32) | x;
    unsigned int result = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned int select = (s >> (4 * i)) & 7u;
        result |= static_cast<unsigned int>((bytes >> (8 * select)) & 0xFFu) << (8 * i);
    }
    return result;
}
inline unsigned int __funnelshift_l(unsigned int lo, unsigned int hi, unsigned int shift) {
    const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned int>((v << (shift & 31u)) >> 32);
}
inline unsigned int __funnelshift_r(unsigned int lo, unsigned int hi, unsigned int shift) {
    const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned int>(v >> (shift & 31u));
}

// ---------------------------------------------------------------------------
// min and max as device code sees them: overloads in the global namespace.
// Mixed signed/unsigned pairs compare as unsigned, as on the device.
#define CPU_DEVICE_MIN_MAX(A, B, R)                                                          \
    inline R min(A a, B b) { return static_cast<R>(a) < static_cast<R>(b) ? static_cast<R>(a) : static_cast<R>(b); } \
    inline R max(A a, B b) { return static_cast<R>(a) > static_cast<R>(b) ? static_cast<R>(a) : static_cast<R>(b); }
CPU_DEVICE_MIN_MAX(int, int, int)
CPU_DEVICE_MIN_MAX(unsigned int, unsigned int, unsigned int)
CPU_DEVICE_MIN_MAX(int, unsigned int, unsigned int)
CPU_DEVICE_MIN_MAX(unsigned int, int, unsigned int)
CPU_DEVICE_MIN_MAX(long, long, long)
CPU_DEVICE_MIN_MAX(unsigned long, unsigned long, unsigned long)
CPU_DEVICE_MIN_MAX(long, unsigned long, unsigned long)
CPU_DEVICE_MIN_MAX(unsigned long, long, unsigned long)
CPU_DEVICE_MIN_MAX(long long, long long, long long)
CPU_DEVICE_MIN_MAX(unsigned long long, unsigned long long, unsigned long long)
CPU_DEVICE_MIN_MAX(long long, unsigned long long, unsigned long long)
CPU_DEVICE_MIN_MAX(unsigned long long, long long, unsigned long long)
#undef CPU_DEVICE_MIN_MAX
// Floating point min/max follow fminf/fmaxf: a NaN operand yields the other one.
inline float min(float a, float b) { return std::fmin(a, b); }
inline float max(float a, float b) { return std::fmax(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }
inline double min(float a, double b) { return std::fmin(static_cast<double>(a), b); }
inline double max(float a, double b) { return std::fmax(static_cast<double>(a), b); }
inline double min(double a, float b) { return std::fmin(a, static_cast<double>(b)); }
inline double max(double a, float b) { return std::fmax(a, static_cast<double>(b)); }
inline unsigned int umin(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int umax(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline long long llmin(long long a, long long b) { return a < b ? a : b; }
inline long long llmax(long long a, long long b) { return a > b ? a : b; }
