// Execution qualifiers, thread indices, kernel launches and occupancy queries
// of the CPU device. Every GPU thread runs as a fiber; the index names below
// read the record of the fiber that is running.
#pragma once

#include "cpu_device/detail/scheduler.h"
#include "cpu_device/runtime.h"

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

// Function qualifiers carry no meaning for the host compiler. `__noinline__`
// is left out on purpose: libstdc++ spells `__attribute__((__noinline__))`,
// which a macro of that name would break.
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
};

// Configuration checks of an ordinary launch; records and returns the error.
cudaError_t validate_launch(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream);
// The extra checks of a cooperative launch.
cudaError_t validate_cooperative(dim3 grid, dim3 block, std::size_t shared_bytes);
cudaError_t occupancy(int* blocks, int block_size, std::size_t dynamic_shared_bytes);

template <typename... Params>
cudaError_t launch_closure(const KernelClosure<Params...>& closure, const char* signature,
                           dim3 grid, dim3 block, std::size_t shared_bytes, bool cooperative) {
    LaunchRequest request;
    request.body = &KernelClosure<Params...>::invoke;
    request.closure = &closure;
    request.kernel = reinterpret_cast<const void*>(closure.kernel);
    request.signature = signature;
    request.grid = grid;
    request.block = block;
    request.shared_bytes = shared_bytes;
    request.cooperative = cooperative;
    return run_launch(request);
}

template <typename... Params, std::size_t... I>
cudaError_t launch_packed(void (*kernel)(Params...), dim3 grid, dim3 block, void** args,
                          std::size_t shared_bytes, std::index_sequence<I...>) {
    const KernelClosure<Params...> closure{
        kernel, std::tuple<std::decay_t<Params>...>(
                    *static_cast<const std::decay_t<Params>*>(args[I])...)};
    return launch_closure(closure, __PRETTY_FUNCTION__, grid, block, shared_bytes, true);
}

}  // namespace detail

// The ordinary launch: checks the configuration as a GPU does, then runs every
// block before returning. Failures become the thread's last error.
template <typename... Params, typename... Args>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes,
                   cudaStream_t stream, Args&&... args) {
    static_assert(sizeof...(Params) == sizeof...(Args), "wrong number of kernel arguments");
    const cudaError_t status = detail::validate_launch(grid, block, shared_bytes, stream);
    if (status != cudaSuccess) return status;
    const detail::KernelClosure<Params...> closure{
        kernel, std::tuple<std::decay_t<Params>...>(static_cast<Args&&>(args)...)};
    return detail::launch_closure(closure, __PRETTY_FUNCTION__, grid, block, shared_bytes, false);
}

// The running block's dynamic shared memory (256-byte aligned).
inline void* dynamic_shared_memory() { return detail::current_block->dynamic_shared; }

}  // namespace cpu_device

// `args[i]` points at the i-th argument, of the kernel's i-th parameter type.
template <typename... Params>
cudaError_t cudaLaunchCooperativeKernel(void (*kernel)(Params...), dim3 grid, dim3 block,
                                        void** args, std::size_t shared_bytes = 0,
                                        cudaStream_t stream = nullptr) {
    cudaError_t status = ::cpu_device::detail::validate_launch(grid, block, shared_bytes, stream);
    if (status != cudaSuccess) return status;
    status = ::cpu_device::detail::validate_cooperative(grid, block, shared_bytes);
    if (status != cudaSuccess) return status;
    if (sizeof...(Params) != 0 && args == nullptr)
        return ::cpu_device::detail::record_error(cudaErrorInvalidValue);
    return ::cpu_device::detail::launch_packed(kernel, grid, block, args, shared_bytes,
                                               std::index_sequence_for<Params...>{});
}

#define cudaOccupancyDefault 0x00u
#define cudaOccupancyDisableCachingOverride 0x01u

template <typename Kernel>
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* blocks, Kernel, int block_size,
                                                          std::size_t dynamic_shared_bytes) {
    return ::cpu_device::detail::occupancy(blocks, block_size, dynamic_shared_bytes);
}

template <typename Kernel>
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* blocks, Kernel,
                                                                   int block_size,
                                                                   std::size_t dynamic_shared_bytes,
                                                                   unsigned int flags) {
    if ((flags & ~cudaOccupancyDisableCachingOverride) != 0)
        return ::cpu_device::detail::record_error(cudaErrorInvalidValue);
    return ::cpu_device::detail::occupancy(blocks, block_size, dynamic_shared_bytes);
}
