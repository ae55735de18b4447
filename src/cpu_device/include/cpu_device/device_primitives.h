// The kernels behind the CPU device's CUB facade (<cub/device/device_radix_sort.cuh>,
// <cub/device/device_reduce.cuh> in this folder), with CUB's DoubleBuffer and
// reduction functors. The work is kernels of the device (one thread per tile
// of the input), so the race checker sees it too. Keys are unsigned integers;
// the sort is stable and takes the bits [begin_bit, end_bit).
#pragma once

#include "cpu_device/execution.h"
#include "cpu_device/runtime.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#pragma GCC visibility push(hidden)

namespace cub {

// A pair of buffers, one holding the current data; algorithms that ping-pong
// between them leave `selector` naming the one that holds the result.
template <typename T>
struct DoubleBuffer {
    T* d_buffers[2] = {nullptr, nullptr};
    int selector = 0;

    DoubleBuffer() = default;
    DoubleBuffer(T* current, T* alternate) : d_buffers{current, alternate}, selector(0) {}
    T* Current() const { return d_buffers[selector]; }
    T* Alternate() const { return d_buffers[selector ^ 1]; }
};

}  // namespace cub

namespace cpu_device {
namespace primitives {

constexpr unsigned long long kTile = 16384;  // items per block
constexpr unsigned kDigitBits = 8;
constexpr unsigned kDigits = 1u << kDigitBits;

inline std::size_t aligned(std::size_t bytes) { return (bytes + 255) & ~std::size_t(255); }
inline unsigned long long tiles_of(unsigned long long n) { return (n + kTile - 1) / kTile; }

template <typename K>
__device__ __forceinline__ unsigned digit_of(K key, int shift, unsigned mask) {
    return static_cast<unsigned>((key >> shift) & mask);
}

// counts[digit * tiles + tile]: how many keys of the tile have the digit.
template <typename K>
__global__ void digit_counts_kernel(const K* keys, unsigned long long n, int shift, unsigned mask,
                                    unsigned long long tiles, unsigned long long* counts) {
    const unsigned long long tile = blockIdx.x;
    unsigned long long local[kDigits] = {};
    const unsigned long long end = (tile + 1) * kTile < n ? (tile + 1) * kTile : n;
    for (unsigned long long i = tile * kTile; i < end; ++i) ++local[digit_of(keys[i], shift, mask)];
    for (unsigned d = 0; d <= mask; ++d) counts[d * tiles + tile] = local[d];
}

// Exclusive prefix sums of the counts in digit-major order: where each tile's
// keys of each digit go.
__global__ inline void digit_offsets_kernel(unsigned long long* counts, unsigned long long cells) {
    unsigned long long running = 0;
    for (unsigned long long c = 0; c < cells; ++c) {
        const unsigned long long v = counts[c];
        counts[c] = running;
        running += v;
    }
}

// Each tile scatters its keys (and values) in order: the pass is stable.
template <typename K, typename V>
__global__ void scatter_kernel(const K* keys_in, K* keys_out, const V* values_in, V* values_out,
                               unsigned long long n, int shift, unsigned mask, unsigned long long tiles,
                               const unsigned long long* offsets) {
    const unsigned long long tile = blockIdx.x;
    unsigned long long next[kDigits];
    for (unsigned d = 0; d <= mask; ++d) next[d] = offsets[d * tiles + tile];
    const unsigned long long end = (tile + 1) * kTile < n ? (tile + 1) * kTile : n;
    for (unsigned long long i = tile * kTile; i < end; ++i) {
        const unsigned long long at = next[digit_of(keys_in[i], shift, mask)]++;
        keys_out[at] = keys_in[i];
        if (values_in != nullptr) values_out[at] = values_in[i];
    }
}

template <typename K, typename V>
cudaError_t radix_passes(void* temp, std::size_t temp_bytes, cub::DoubleBuffer<K>& keys, cub::DoubleBuffer<V>* values,
                         unsigned long long n, int begin_bit, int end_bit, cudaStream_t stream) {
    static_assert(std::is_integral<K>::value && std::is_unsigned<K>::value, "keys are unsigned integers");
    const unsigned long long tiles = tiles_of(n);
    if (temp_bytes < aligned(tiles * kDigits * sizeof(unsigned long long))) return cudaErrorInvalidValue;
    if (begin_bit < 0 || end_bit > static_cast<int>(sizeof(K) * 8) || begin_bit > end_bit) return cudaErrorInvalidValue;
    auto* counts = static_cast<unsigned long long*>(temp);
    for (int shift = begin_bit; shift < end_bit; shift += kDigitBits) {
        const int width = end_bit - shift < static_cast<int>(kDigitBits) ? end_bit - shift : kDigitBits;
        const unsigned mask = (1u << width) - 1u;
        cudaError_t e = launch(&digit_counts_kernel<K>, dim3(static_cast<unsigned>(tiles)), dim3(1), 0, stream,
                               static_cast<const K*>(keys.Current()), n, shift, mask, tiles, counts);
        if (e == cudaSuccess)
            e = launch(&digit_offsets_kernel, dim3(1), dim3(1), 0, stream, counts,
                       (static_cast<unsigned long long>(mask) + 1) * tiles);
        if (e == cudaSuccess)
            e = launch(&scatter_kernel<K, V>, dim3(static_cast<unsigned>(tiles)), dim3(1), 0, stream,
                       static_cast<const K*>(keys.Current()), keys.Alternate(),
                       static_cast<const V*>(values != nullptr ? values->Current() : nullptr),
                       values != nullptr ? values->Alternate() : nullptr, n, shift, mask, tiles,
                       static_cast<const unsigned long long*>(counts));
        if (e != cudaSuccess) return e;
        keys.selector ^= 1;
        if (values != nullptr) values->selector ^= 1;
    }
    return cudaSuccess;
}

// The item itself, as the accumulator's type: the transform of a plain reduction.
template <typename T>
struct AsAccumulator {
    template <typename Item>
    __device__ T operator()(const Item& item) const { return static_cast<T>(item); }
};

// One partial result per tile, folded in order; then the partials onto `init`.
template <typename In, typename T, typename Op, typename Transform>
__global__ void tile_reduce_kernel(In in, unsigned long long n, Op op, Transform transform, T* partials) {
    const unsigned long long tile = blockIdx.x;
    const unsigned long long end = (tile + 1) * kTile < n ? (tile + 1) * kTile : n;
    T acc = static_cast<T>(transform(in[tile * kTile]));
    for (unsigned long long i = tile * kTile + 1; i < end; ++i) acc = op(acc, static_cast<T>(transform(in[i])));
    partials[tile] = acc;
}

template <typename Out, typename T, typename Op>
__global__ void final_reduce_kernel(const T* partials, unsigned long long tiles, Op op, T init, Out out) {
    T acc = init;
    for (unsigned long long t = 0; t < tiles; ++t) acc = op(acc, partials[t]);
    *out = acc;
}

}  // namespace primitives
}  // namespace cpu_device

namespace cub {

struct Sum {
    template <typename T>
    __device__ T operator()(const T& a, const T& b) const { return a + b; }
};
struct Max {
    template <typename T>
    __device__ T operator()(const T& a, const T& b) const { return a < b ? b : a; }
};
struct Min {
    template <typename T>
    __device__ T operator()(const T& a, const T& b) const { return b < a ? b : a; }
};

}  // namespace cub

#pragma GCC visibility pop
