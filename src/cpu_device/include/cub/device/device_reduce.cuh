// CUB's device-wide reductions on the CPU device, under CUB's own include path
// so that the engine's sources name one header on both builds; CUB's
// temporary-storage protocol (a first call with null storage only sets the
// bytes needed). Each tile of 16384 items is folded in order by one thread,
// then the partial results onto `init`: for an associative and commutative
// operator the grouping does not change the result.
#pragma once

#include "cpu_device/device_primitives.h"

#include <limits>
#include <type_traits>

#pragma GCC visibility push(hidden)

namespace cub {

struct DeviceReduce {
    // reduction_op over transform_op of every item, then onto init once.
    template <typename In, typename Out, typename Op, typename Transform, typename T, typename NumItems>
    static cudaError_t TransformReduce(void* d_temp_storage, std::size_t& temp_storage_bytes, In d_in, Out d_out,
                                       NumItems num_items, Op reduction_op, Transform transform_op, T init,
                                       cudaStream_t stream = nullptr) {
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
            e = ::cpu_device::launch(&p::tile_reduce_kernel<In, T, Op, Transform>, dim3(static_cast<unsigned>(tiles)),
                                     dim3(1), 0, stream, d_in, n, reduction_op, transform_op, partials);
        if (e == cudaSuccess)
            e = ::cpu_device::launch(&p::final_reduce_kernel<Out, T, Op>, dim3(1), dim3(1), 0, stream,
                                     static_cast<const T*>(partials), tiles, reduction_op, init, d_out);
        return e;
    }

    template <typename In, typename Out, typename NumItems, typename Op, typename T>
    static cudaError_t Reduce(void* d_temp_storage, std::size_t& temp_storage_bytes, In d_in, Out d_out,
                              NumItems num_items, Op reduction_op, T init, cudaStream_t stream = nullptr) {
        return TransformReduce(d_temp_storage, temp_storage_bytes, d_in, d_out, num_items, reduction_op,
                               ::cpu_device::primitives::AsAccumulator<T>(), init, stream);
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
