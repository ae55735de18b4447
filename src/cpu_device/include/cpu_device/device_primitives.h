// CUB's device-wide radix sort and reductions on the CPU device, with CUB's
// interface as its documentation gives it: the first call with null temporary
// storage only sets the bytes it needs, the second does the work, queued on
// the stream like any kernel. The work is kernels of the device (one thread
// per tile of the input), so the race checker sees it too. Keys are unsigned
// integers; the sort is stable and takes the bits [begin_bit, end_bit).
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

// One partial result per tile, folded in order; then the partials onto `init`.
template <typename In, typename T, typename Op>
__global__ void tile_reduce_kernel(In in, unsigned long long n, Op op, T* partials) {
    const unsigned long long tile = blockIdx.x;
    const unsigned long long end = (tile + 1) * kTile < n ? (tile + 1) * kTile : n;
    T acc = static_cast<T>(in[tile * kTile]);
    for (unsigned long long i = tile * kTile + 1; i < end; ++i) acc = op(acc, static_cast<T>(in[i]));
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

struct DeviceRadixSort {
    template <typename K, typename V, typename NumItems>
    static cudaError_t SortPairs(void* d_temp_storage, std::size_t& temp_storage_bytes, DoubleBuffer<K>& d_keys,
                                 DoubleBuffer<V>& d_values, NumItems num_items, int begin_bit = 0,
                                 int end_bit = sizeof(K) * 8, cudaStream_t stream = nullptr) {
        namespace p = ::cpu_device::primitives;
        const unsigned long long n = static_cast<unsigned long long>(num_items);
        if (d_temp_storage == nullptr) {
            temp_storage_bytes = p::aligned(p::tiles_of(n) * p::kDigits * sizeof(unsigned long long)) + 256;
            return cudaSuccess;
        }
        if (n == 0) return cudaSuccess;
        return p::radix_passes(d_temp_storage, temp_storage_bytes, d_keys, &d_values, n, begin_bit, end_bit, stream);
    }

    // The pointer form: results in the output arrays, the inputs left as they were.
    template <typename K, typename V, typename NumItems>
    static cudaError_t SortPairs(void* d_temp_storage, std::size_t& temp_storage_bytes, const K* d_keys_in,
                                 K* d_keys_out, const V* d_values_in, V* d_values_out, NumItems num_items,
                                 int begin_bit = 0, int end_bit = sizeof(K) * 8, cudaStream_t stream = nullptr) {
        namespace p = ::cpu_device::primitives;
        const unsigned long long n = static_cast<unsigned long long>(num_items);
        const std::size_t counts = p::aligned(p::tiles_of(n) * p::kDigits * sizeof(unsigned long long)) + 256;
        const std::size_t keys_bytes = p::aligned(n * sizeof(K));
        const std::size_t values_bytes = p::aligned(n * sizeof(V));
        if (d_temp_storage == nullptr) {
            temp_storage_bytes = counts + keys_bytes + values_bytes;
            return cudaSuccess;
        }
        if (n == 0) return cudaSuccess;
        if (temp_storage_bytes < counts + keys_bytes + values_bytes) return cudaErrorInvalidValue;
        auto* bytes = static_cast<unsigned char*>(d_temp_storage);
        DoubleBuffer<K> keys(d_keys_out, reinterpret_cast<K*>(bytes + counts));
        DoubleBuffer<V> values(d_values_out, reinterpret_cast<V*>(bytes + counts + keys_bytes));
        cudaError_t e = cudaMemcpyAsync(d_keys_out, d_keys_in, n * sizeof(K), cudaMemcpyDeviceToDevice, stream);
        if (e == cudaSuccess)
            e = cudaMemcpyAsync(d_values_out, d_values_in, n * sizeof(V), cudaMemcpyDeviceToDevice, stream);
        if (e == cudaSuccess) e = p::radix_passes(bytes, counts, keys, &values, n, begin_bit, end_bit, stream);
        if (e == cudaSuccess && keys.Current() != d_keys_out)
            e = cudaMemcpyAsync(d_keys_out, keys.Current(), n * sizeof(K), cudaMemcpyDeviceToDevice, stream);
        if (e == cudaSuccess && values.Current() != d_values_out)
            e = cudaMemcpyAsync(d_values_out, values.Current(), n * sizeof(V), cudaMemcpyDeviceToDevice, stream);
        return e;
    }

    template <typename K, typename NumItems>
    static cudaError_t SortKeys(void* d_temp_storage, std::size_t& temp_storage_bytes, DoubleBuffer<K>& d_keys,
                                NumItems num_items, int begin_bit = 0, int end_bit = sizeof(K) * 8,
                                cudaStream_t stream = nullptr) {
        namespace p = ::cpu_device::primitives;
        const unsigned long long n = static_cast<unsigned long long>(num_items);
        if (d_temp_storage == nullptr) {
            temp_storage_bytes = p::aligned(p::tiles_of(n) * p::kDigits * sizeof(unsigned long long)) + 256;
            return cudaSuccess;
        }
        if (n == 0) return cudaSuccess;
        return p::radix_passes<K, unsigned char>(d_temp_storage, temp_storage_bytes, d_keys, nullptr, n, begin_bit,
                                                 end_bit, stream);
    }
};

struct DeviceReduce {
    template <typename In, typename Out, typename NumItems, typename Op, typename T>
    static cudaError_t Reduce(void* d_temp_storage, std::size_t& temp_storage_bytes, In d_in, Out d_out,
                              NumItems num_items, Op reduction_op, T init, cudaStream_t stream = nullptr) {
        namespace p = ::cpu_device::primitives;
        const unsigned long long n = static_cast<unsigned long long>(num_items);
        const unsigned long long tiles = p::tiles_of(n);
        const std::size_t needed = p::aligned(tiles * sizeof(T)) + 256;
        if (d_temp_storage == nullptr) {
            temp_storage_bytes = needed;
            return cudaSuccess;
        }
        if (temp_storage_bytes < needed) return cudaErrorInvalidValue;
        T* partials = static_cast<T*>(d_temp_storage);
        cudaError_t e = cudaSuccess;
        if (n != 0)
            e = ::cpu_device::launch(&p::tile_reduce_kernel<In, T, Op>, dim3(static_cast<unsigned>(tiles)), dim3(1), 0,
                                     stream, d_in, n, reduction_op, partials);
        if (e == cudaSuccess)
            e = ::cpu_device::launch(&p::final_reduce_kernel<Out, T, Op>, dim3(1), dim3(1), 0, stream,
                                     static_cast<const T*>(partials), tiles, reduction_op, init, d_out);
        return e;
    }

    template <typename In, typename Out, typename NumItems>
    static cudaError_t Sum(void* d_temp_storage, std::size_t& temp_storage_bytes, In d_in, Out d_out,
                           NumItems num_items, cudaStream_t stream = nullptr) {
        using T = std::remove_cv_t<std::remove_reference_t<decltype(*d_in)>>;
        return Reduce(d_temp_storage, temp_storage_bytes, d_in, d_out, num_items, cub::Sum(), T(), stream);
    }

    template <typename In, typename Out, typename NumItems>
    static cudaError_t Max(void* d_temp_storage, std::size_t& temp_storage_bytes, In d_in, Out d_out,
                           NumItems num_items, cudaStream_t stream = nullptr) {
        using T = std::remove_cv_t<std::remove_reference_t<decltype(*d_in)>>;
        return Reduce(d_temp_storage, temp_storage_bytes, d_in, d_out, num_items, cub::Max(),
                      std::numeric_limits<T>::lowest(), stream);
    }

    template <typename In, typename Out, typename NumItems>
    static cudaError_t Min(void* d_temp_storage, std::size_t& temp_storage_bytes, In d_in, Out d_out,
                           NumItems num_items, cudaStream_t stream = nullptr) {
        using T = std::remove_cv_t<std::remove_reference_t<decltype(*d_in)>>;
        return Reduce(d_temp_storage, temp_storage_bytes, d_in, d_out, num_items, cub::Min(),
                      std::numeric_limits<T>::max(), stream);
    }
};

}  // namespace cub

#pragma GCC visibility pop
