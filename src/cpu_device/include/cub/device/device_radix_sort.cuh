// CUB's device-wide radix sort on the CPU device, under CUB's own include path
// so that the engine's sources name one header on both builds. The interface
// is CUB's as its documentation gives it: a first call with null temporary
// storage only sets the bytes the second needs; the second queues the sort on
// the stream like any kernel. Stable, over the key bits [begin_bit, end_bit),
// in 8-bit digits: fewer bits are fewer passes, as on the GPU.
#pragma once

#include "cpu_device/device_primitives.h"

#pragma GCC visibility push(hidden)

namespace cub {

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

}  // namespace cub

#pragma GCC visibility pop
