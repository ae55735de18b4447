// Small device helpers shared by the records and the kernels: constants, the
// 8-bit quantiser, Morton bit spreading and the warp sum.
#pragma once

#include "../platform.h"

#include <cstdint>
#include <cstring>

// One leaf is one warp's worth of consecutive sorted elements.
constexpr unsigned LEAF_SIZE = 32;

// Which body runs the kernels that work leaf by leaf (leaf expansions, node
// radii): one warp per leaf (the GPU's), or one thread per leaf, which folds
// the leaf's 32 elements in the warp's reduction order and so writes the same
// bits. The CPU build takes the second: on the CPU device every warp
// operation parks all 32 lanes.
enum class LeafBody { warp_per_leaf, thread_per_leaf };
inline constexpr LeafBody BUILD_LEAF_BODY = torvex::CPU_BUILD ? LeafBody::thread_per_leaf : LeafBody::warp_per_leaf;

// "No index" in every index array (no parent, no leaf in a slot, no owning node).
constexpr unsigned INVALID_INDEX = 0xFFFFFFFFu;

// The float nearest to 1/255 (bit pattern 0x3B808081): decodes 8-bit fractions.
constexpr float c255 = 0.003921569f;

// Bit casts that work in host and device code alike (memcpy compiles to a move).
__host__ __device__ __forceinline__ std::uint32_t float_as_bits(float value) {
    std::uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

__host__ __device__ __forceinline__ float bits_as_float(std::uint32_t bits) {
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

// round-to-nearest-even(saturate((value - min) * inv_extent) * 255). Saturation
// clamps to [0, 1] and sends NaN to 0, so a zero extent (0 * inf) gives 0.
// The host pass of nvcc has no __saturatef / __float2uint_rn; it gets the same
// result from fmaxf (which drops a NaN) and rintf (ties to even).
__host__ __device__ __forceinline__ unsigned quantize_value(float value, float min,
                                                            float inv_extent) {
    const float t = (value - min) * inv_extent;
#if TORVEX_DEVICE_INTRINSICS
    return __float2uint_rn(__saturatef(t) * 255.0f);
#else
    return static_cast<unsigned>(rintf(fminf(fmaxf(t, 0.0f), 1.0f) * 255.0f));
#endif
}

// Keeps the low 21 bits of a and moves bit i to bit 3i.
__host__ __device__ __forceinline__ std::uint64_t splitBy3(unsigned a) {
    std::uint64_t x = a & 0x1FFFFFu;
    x = (x | x << 32) & 0x1F00000000FFFFull;
    x = (x | x << 16) & 0x1F0000FF0000FFull;
    x = (x | x << 8) & 0x100F00F00F00F00Full;
    x = (x | x << 4) & 0x10C30C30C30C30C3ull;
    x = (x | x << 2) & 0x1249249249249249ull;
    return x;
}

// Interleaves three 21-bit cell numbers: x in bits 3i, y in 3i + 1, z in 3i + 2.
__host__ __device__ __forceinline__ std::uint64_t morton3D_63bit(unsigned x, unsigned y,
                                                                unsigned z) {
    return splitBy3(x) | splitBy3(y) << 1 | splitBy3(z) << 2;
}

// Sum over the 32 lanes of a full warp, delivered to lane 0 (other lanes hold
// partial sums).
__device__ __forceinline__ float warp_reduce_add_down(float value) {
    for (int offset = 16; offset > 0; offset >>= 1) {
        value += __shfl_down_sync(0xFFFFFFFFu, value, offset);
    }
    return value;
}

// A record read word by word with the given load of one word.
template <typename T, typename LoadWord>
__device__ __forceinline__ T load_by_words(T const* record, LoadWord load_word) {
    static_assert(sizeof(T) % sizeof(unsigned) == 0, "records are whole words");
    unsigned words[sizeof(T) / sizeof(unsigned)];
    for (unsigned k = 0; k < sizeof(T) / sizeof(unsigned); ++k)
        words[k] = load_word(reinterpret_cast<unsigned const*>(record) + k);
    T value;
    memcpy(&value, words, sizeof(T));
    return value;
}

// A record written by another thread of the same launch, read past the
// non-coherent per-multiprocessor cache (which may hold a stale line).
template <typename T>
__device__ __forceinline__ T load_bypassing_l1(T const* record) {
    return load_by_words(record, [](unsigned const* word) { return __ldcg(word); });
}

// A record that no thread of the launch writes, read through the read-only data path.
template <typename T>
__device__ __forceinline__ T load_read_only(T const* record) {
    return load_by_words(record, [](unsigned const* word) { return __ldg(word); });
}
