// Atomics, fences and load/store hints of the CPU device. Blocks run at the
// same time on different host threads, so these are real atomics on plain
// memory (global or shared alike). Each read-modify-write is sequentially
// consistent, which also keeps the compiler from moving ordinary accesses
// across it, as the device-scope patterns of the kernels expect.
#pragma once

#include "cpu_device/detail/scheduler.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

// In the race-checking build atomics are relaxed, as CUDA's are, so that the
// sanitizer sees no ordering CUDA does not give; fences tell it theirs.
#if defined(CPU_DEVICE_RACECHECK)
#define CPU_DEVICE_ATOMIC_ORDER __ATOMIC_RELAXED
#define CPU_DEVICE_RACE_ATOMIC(address) ::cpu_device::detail::race_atomic(address, true)
#define CPU_DEVICE_RACE_LOAD(address) ::cpu_device::detail::race_atomic(address, false)
#else
#define CPU_DEVICE_ATOMIC_ORDER __ATOMIC_SEQ_CST
#define CPU_DEVICE_RACE_ATOMIC(address) ((void)0)
#define CPU_DEVICE_RACE_LOAD(address) ((void)0)
#endif

namespace cpu_device {
namespace detail {

// Floating-point read-modify-write by compare-and-swap on the bit pattern.
template <typename F, typename Bits, typename Op>
inline F atomic_float_update(F* address, Op op) {
    static_assert(sizeof(F) == sizeof(Bits), "bit pattern of the same size");
    Bits* word = reinterpret_cast<Bits*>(address);
    CPU_DEVICE_RACE_ATOMIC(address);
    Bits expected = __atomic_load_n(word, __ATOMIC_RELAXED);
    for (;;) {
        F old;
        std::memcpy(&old, &expected, sizeof old);
        const F updated = op(old);
        Bits desired;
        std::memcpy(&desired, &updated, sizeof desired);
        if (__atomic_compare_exchange_n(word, &expected, desired, true, CPU_DEVICE_ATOMIC_ORDER,
                                        __ATOMIC_RELAXED))
            return old;
    }
}

template <typename T, typename Op>
inline T atomic_update(T* address, Op op) {
    CPU_DEVICE_RACE_ATOMIC(address);
    T expected = __atomic_load_n(address, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(address, &expected, op(expected), true, CPU_DEVICE_ATOMIC_ORDER,
                                        __ATOMIC_RELAXED)) {
    }
    return expected;
}

template <typename T>
inline T atomic_cas(T* address, T compare, T value) {
    CPU_DEVICE_RACE_ATOMIC(address);
    __atomic_compare_exchange_n(address, &compare, value, false, CPU_DEVICE_ATOMIC_ORDER,
                                CPU_DEVICE_ATOMIC_ORDER);
    return compare;
}

}  // namespace detail
}  // namespace cpu_device

#define CPU_DEVICE_ATOMIC_INTEGER(T)                                                            \
    inline T atomicAdd(T* a, T v) { CPU_DEVICE_RACE_ATOMIC(a); return __atomic_fetch_add(a, v, CPU_DEVICE_ATOMIC_ORDER); }       \
    inline T atomicSub(T* a, T v) { CPU_DEVICE_RACE_ATOMIC(a); return __atomic_fetch_sub(a, v, CPU_DEVICE_ATOMIC_ORDER); }       \
    inline T atomicExch(T* a, T v) { CPU_DEVICE_RACE_ATOMIC(a); return __atomic_exchange_n(a, v, CPU_DEVICE_ATOMIC_ORDER); }     \
    inline T atomicAnd(T* a, T v) { CPU_DEVICE_RACE_ATOMIC(a); return __atomic_fetch_and(a, v, CPU_DEVICE_ATOMIC_ORDER); }       \
    inline T atomicOr(T* a, T v) { CPU_DEVICE_RACE_ATOMIC(a); return __atomic_fetch_or(a, v, CPU_DEVICE_ATOMIC_ORDER); }         \
    inline T atomicXor(T* a, T v) { CPU_DEVICE_RACE_ATOMIC(a); return __atomic_fetch_xor(a, v, CPU_DEVICE_ATOMIC_ORDER); }       \
    inline T atomicCAS(T* a, T c, T v) { return ::cpu_device::detail::atomic_cas(a, c, v); }   \
    inline T atomicMax(T* a, T v) {                                                            \
        return ::cpu_device::detail::atomic_update(a, [v](T old) { return old < v ? v : old; }); \
    }                                                                                          \
    inline T atomicMin(T* a, T v) {                                                            \
        return ::cpu_device::detail::atomic_update(a, [v](T old) { return v < old ? v : old; }); \
    }

CPU_DEVICE_ATOMIC_INTEGER(int)
CPU_DEVICE_ATOMIC_INTEGER(unsigned int)
CPU_DEVICE_ATOMIC_INTEGER(long long)
CPU_DEVICE_ATOMIC_INTEGER(unsigned long long)
#undef CPU_DEVICE_ATOMIC_INTEGER

inline unsigned short atomicCAS(unsigned short* a, unsigned short c, unsigned short v) {
    return ::cpu_device::detail::atomic_cas(a, c, v);
}

inline float atomicAdd(float* a, float v) {
    return ::cpu_device::detail::atomic_float_update<float, unsigned int>(
        a, [v](float old) { return old + v; });
}
inline double atomicAdd(double* a, double v) {
    return ::cpu_device::detail::atomic_float_update<double, unsigned long long>(
        a, [v](double old) { return old + v; });
}
inline float atomicExch(float* a, float v) {
    unsigned int bits;
    std::memcpy(&bits, &v, sizeof bits);
    CPU_DEVICE_RACE_ATOMIC(a);
    bits = __atomic_exchange_n(reinterpret_cast<unsigned int*>(a), bits, CPU_DEVICE_ATOMIC_ORDER);
    float old;
    std::memcpy(&old, &bits, sizeof old);
    return old;
}

// ((old >= limit) ? 0 : old + 1) and (((old == 0) || (old > limit)) ? limit : old - 1).
inline unsigned int atomicInc(unsigned int* a, unsigned int limit) {
    return ::cpu_device::detail::atomic_update(
        a, [limit](unsigned int old) { return old >= limit ? 0u : old + 1u; });
}
inline unsigned int atomicDec(unsigned int* a, unsigned int limit) {
    return ::cpu_device::detail::atomic_update(a, [limit](unsigned int old) {
        return (old == 0u || old > limit) ? limit : old - 1u;
    });
}

#if defined(CPU_DEVICE_RACECHECK)
// The fence itself is made in the device's uninstrumented code (the sanitizer
// does not model fences; the device tells it what CUDA's fence orders).
inline void __threadfence() { ::cpu_device::detail::race_fence(); }
inline void __threadfence_block() { ::cpu_device::detail::race_fence(); }
inline void __threadfence_system() { ::cpu_device::detail::race_fence(); }
#else
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_system() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#endif

namespace cpu_device {
namespace detail {

inline void host_fence() {
#if defined(CPU_DEVICE_RACECHECK)
    race_fence_only();
#else
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
#endif
}

// A load that observes other host threads' stores: an atomic load for sizes
// the hardware loads at once, otherwise a copy after an acquire fence.
template <typename T>
inline T coherent_load(const T* address) {
    static_assert(std::is_trivially_copyable<T>::value, "loads of trivially copyable values");
    T value;
    if constexpr (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8) {
        if (reinterpret_cast<std::uintptr_t>(address) % sizeof(T) == 0) {
            using Word = std::conditional_t<
                sizeof(T) == 1, unsigned char,
                std::conditional_t<sizeof(T) == 2, unsigned short,
                                   std::conditional_t<sizeof(T) == 4, unsigned int,
                                                      unsigned long long>>>;
            CPU_DEVICE_RACE_LOAD(address);
            const Word bits =
                __atomic_load_n(reinterpret_cast<const Word*>(address), __ATOMIC_RELAXED);
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
    }
    host_fence();
    std::memcpy(&value, address, sizeof value);
    host_fence();
    return value;
}

}  // namespace detail
}  // namespace cpu_device

// Cache hints have no meaning here: ordinary accesses, except the loads that
// bypass the per-multiprocessor cache, which must see other blocks' writes.
template <typename T>
inline T __ldg(const T* address) { return *address; }
template <typename T>
inline T __ldca(const T* address) { return *address; }
template <typename T>
inline T __ldcs(const T* address) { return *address; }
template <typename T>
inline T __ldlu(const T* address) { return *address; }
template <typename T>
inline T __ldcg(const T* address) { return ::cpu_device::detail::coherent_load(address); }
template <typename T>
inline T __ldcv(const T* address) { return ::cpu_device::detail::coherent_load(address); }
template <typename T>
inline void __stcg(T* address, T value) { *address = value; }
template <typename T>
inline void __stcs(T* address, T value) { *address = value; }
template <typename T>
inline void __stwb(T* address, T value) { *address = value; }
template <typename T>
inline void __stwt(T* address, T value) { *address = value; }
