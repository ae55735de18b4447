// Execution qualifiers, thread indices, kernel launches and occupancy queries
// of the CPU device. Every GPU thread runs as a fiber; the index names below
// read the record of the fiber that is running.
#pragma once

#include "cpu_device/detail/scheduler.h"
#include "cpu_device/runtime.h"

#include <cstddef>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

// Function qualifiers carry no meaning for the host compiler. `__noinline__`
// is left out on purpose: libstdc++ spells `__attribute__((__noinline__))`,
// which a macro of that name would break.
#pragma GCC visibility push(hidden)

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)
#define __constant__
#define __align__(n) __attribute__((aligned(n)))
#ifndef __restrict__
#define __restrict__ __restrict
#endif
// A block runs wholly on one host thread, and that host thread runs no other
// block until it is done, so per-host-thread storage is per-block storage.
#define __shared__ static thread_local

#define threadIdx (static_cast<const uint3&>(::cpu_device::detail::current_thread->thread_idx))
#define blockIdx (static_cast<const uint3&>(::cpu_device::detail::current_block->block_idx))
#define blockDim (static_cast<const dim3&>(::cpu_device::detail::current_block->block_dim))
#define gridDim (static_cast<const dim3&>(::cpu_device::detail::current_block->grid_dim))

inline constexpr int warpSize = 32;

namespace cpu_device {

namespace detail {

template <typename... Params>
struct KernelClosure {
    void (*kernel)(Params...);
    std::tuple<std::decay_t<Params>...> args;

    static void invoke(const void* self) {
        const auto* closure = static_cast<const KernelClosure*>(self);
        std::apply(closure->kernel, closure->args);
    }
    // A copy in `buffer` when it fits, else on the heap.
    static void* clone(const void* self, void* buffer, std::size_t capacity) {
        const auto& source = *static_cast<const KernelClosure*>(self);
        if (sizeof(KernelClosure) <= capacity && alignof(KernelClosure) <= alignof(std::max_align_t))
            return new (buffer) KernelClosure(source);
        return new KernelClosure(source);
    }
    static void destroy(void* self, bool in_buffer) {
        auto* closure = static_cast<KernelClosure*>(self);
        if (in_buffer) {
            closure->~KernelClosure();
        } else {
            delete closure;
        }
    }
};

// Configuration checks of a launch of `kernel`; records and returns the error.
cudaError_t validate_launch(const void* kernel, dim3 grid, dim3 block, std::size_t shared_bytes);
// The extra checks of a cooperative launch.
cudaError_t validate_cooperative(dim3 grid, dim3 block, std::size_t shared_bytes);
cudaError_t occupancy(const void* kernel, int* blocks, int block_size, std::size_t dynamic_shared_bytes);

// Launches `kernel` from an argument array, as CUDA's `void*` launch forms do.
using PackedLauncher = cudaError_t (*)(const void* kernel, dim3 grid, dim3 block, void** args,
                                       std::size_t shared_bytes, cudaStream_t stream);
// Remembers how to launch `kernel` from an argument array; the typed calls
// that name a kernel (occupancy, attributes, typed launches) register it.
void register_kernel(const void* kernel, PackedLauncher launcher);
PackedLauncher registered_launcher(const void* kernel);
cudaError_t set_max_dynamic_shared(const void* kernel, int bytes);

template <typename... Params>
cudaError_t launch_closure(const KernelClosure<Params...>& closure, const char* signature,
                           dim3 grid, dim3 block, std::size_t shared_bytes, bool cooperative,
                           cudaStream_t stream) {
    LaunchRequest request;
    request.body = &KernelClosure<Params...>::invoke;
    request.closure = &closure;
    request.kernel = reinterpret_cast<const void*>(closure.kernel);
    request.signature = signature;
    request.grid = grid;
    request.block = block;
    request.shared_bytes = shared_bytes;
    request.cooperative = cooperative;
    return submit_launch(request, stream, &KernelClosure<Params...>::clone,
                         &KernelClosure<Params...>::destroy);
}

template <typename... Params, std::size_t... I>
cudaError_t launch_packed(void (*kernel)(Params...), dim3 grid, dim3 block, void** args,
                          std::size_t shared_bytes, cudaStream_t stream, std::index_sequence<I...>) {
    const KernelClosure<Params...> closure{
        kernel, std::tuple<std::decay_t<Params>...>(
                    *static_cast<const std::decay_t<Params>*>(args[I])...)};
    return launch_closure(closure, __PRETTY_FUNCTION__, grid, block, shared_bytes, true, stream);
}

template <typename... Params>
cudaError_t cooperative_launch(void (*kernel)(Params...), dim3 grid, dim3 block, void** args,
                               std::size_t shared_bytes, cudaStream_t stream) {
    cudaError_t status = validate_launch(reinterpret_cast<const void*>(kernel), grid, block, shared_bytes);
    if (status != cudaSuccess) return status;
    status = validate_cooperative(grid, block, shared_bytes);
    if (status != cudaSuccess) return status;
    if (sizeof...(Params) != 0 && args == nullptr) return record_error(cudaErrorInvalidValue);
    return launch_packed(kernel, grid, block, args, shared_bytes, stream, std::index_sequence_for<Params...>{});
}

template <typename... Params>
cudaError_t erased_cooperative_launch(const void* kernel, dim3 grid, dim3 block, void** args,
                                      std::size_t shared_bytes, cudaStream_t stream) {
    return cooperative_launch(reinterpret_cast<void (*)(Params...)>(const_cast<void*>(kernel)), grid, block,
                              args, shared_bytes, stream);
}

template <typename... Params>
void register_typed(void (*kernel)(Params...)) {
    register_kernel(reinterpret_cast<const void*>(kernel), &erased_cooperative_launch<Params...>);
}

}  // namespace detail

// The ordinary launch: checks the configuration as a GPU does and queues the
// kernel on `stream`. Configuration failures are returned and become the
// thread's last error; a failure of the kernel itself shows at the next
// synchronising call or query.
template <typename... Params, typename... Args>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes,
                   cudaStream_t stream, Args&&... args) {
    static_assert(sizeof...(Params) == sizeof...(Args), "wrong number of kernel arguments");
    const cudaError_t status =
        detail::validate_launch(reinterpret_cast<const void*>(kernel), grid, block, shared_bytes);
    if (status != cudaSuccess) return status;
    const detail::KernelClosure<Params...> closure{
        kernel, std::tuple<std::decay_t<Params>...>(static_cast<Args&&>(args)...)};
    return detail::launch_closure(closure, __PRETTY_FUNCTION__, grid, block, shared_bytes, false, stream);
}

// The running block's dynamic shared memory (256-byte aligned). CUDA spells it
// `extern __shared__ T name[];`, which the host compiler cannot give: the
// preprocessor sees only the `__shared__` after `extern`, so the declaration
// stays an external array that some translation unit must define, one object
// per name, where CUDA makes every such name an alias of the launch's dynamic
// shared memory.
inline void* dynamic_shared_memory() { return detail::current_block->dynamic_shared; }

}  // namespace cpu_device

// `args[i]` points at the i-th argument, of the kernel's i-th parameter type.
template <typename... Params>
cudaError_t cudaLaunchCooperativeKernel(void (*kernel)(Params...), dim3 grid, dim3 block,
                                        void** args, std::size_t shared_bytes = 0,
                                        cudaStream_t stream = nullptr) {
    ::cpu_device::detail::register_typed(kernel);
    return ::cpu_device::detail::cooperative_launch(kernel, grid, block, args, shared_bytes, stream);
}

// CUDA's untyped form. The argument types are known only for kernels the
// program has named in a typed call before (cudaLaunchCooperativeKernel,
// cudaFuncSetAttribute, cudaFuncGetAttributes, the occupancy queries); any
// other kernel fails with cudaErrorInvalidDeviceFunction.
cudaError_t cudaLaunchCooperativeKernel(const void* kernel, dim3 grid, dim3 block, void** args,
                                        std::size_t shared_bytes = 0, cudaStream_t stream = nullptr);

template <typename... Params>
cudaError_t cudaFuncSetAttribute(void (*kernel)(Params...), cudaFuncAttribute attribute, int value) {
    ::cpu_device::detail::register_typed(kernel);
    if (attribute == cudaFuncAttributeMaxDynamicSharedMemorySize)
        return ::cpu_device::detail::set_max_dynamic_shared(reinterpret_cast<const void*>(kernel), value);
    if (attribute == cudaFuncAttributePreferredSharedMemoryCarveout)
        return value >= -1 && value <= 100 ? cudaSuccess
                                           : ::cpu_device::detail::record_error(cudaErrorInvalidValue);
    return ::cpu_device::detail::record_error(cudaErrorInvalidValue);
}

#define cudaOccupancyDefault 0x00u
#define cudaOccupancyDisableCachingOverride 0x01u

template <typename... Params>
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* blocks, void (*kernel)(Params...), int block_size,
                                                          std::size_t dynamic_shared_bytes) {
    ::cpu_device::detail::register_typed(kernel);
    return ::cpu_device::detail::occupancy(reinterpret_cast<const void*>(kernel), blocks, block_size,
                                           dynamic_shared_bytes);
}

template <typename... Params>
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* blocks, void (*kernel)(Params...),
                                                                   int block_size,
                                                                   std::size_t dynamic_shared_bytes,
                                                                   unsigned int flags) {
    if ((flags & ~cudaOccupancyDisableCachingOverride) != 0)
        return ::cpu_device::detail::record_error(cudaErrorInvalidValue);
    return cudaOccupancyMaxActiveBlocksPerMultiprocessor(blocks, kernel, block_size, dynamic_shared_bytes);
}

#pragma GCC visibility pop
