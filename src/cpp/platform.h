// The one place that decides which device the kernels are compiled for.
// CUDA build: NVIDIA's runtime and device headers. CPU build (the CPU device's
// target defines TORVEX_CPU_DEVICE): our stand-in, which provides the same
// names and runs kernels on host threads. Everything else asks
// torvex::CPU_BUILD (with `if constexpr` where only one build has the code),
// and reaches the CPU build's own query code through cpu/cpu_build.h.
#pragma once

#include <cstddef>

#if defined(TORVEX_CPU_DEVICE)
#include <cpu_device/cpu_device.h>

namespace torvex {
inline constexpr bool CPU_BUILD = true;

// Block-wide scan of BLOCK_THREADS values (CUB's interface: TempStorage,
// ExclusiveSum(input, output, block_aggregate)).
template <typename T, int BLOCK_THREADS>
using BlockScan = ::cpu_device::BlockScan<T, BLOCK_THREADS>;

// Queues `kernel` on `stream` (launch.h checks the outcome).
template <typename... KernelArgs, typename... Args>
inline void launch_on_device(void (*kernel)(KernelArgs...), dim3 grid, dim3 block, std::size_t shared_bytes,
                             cudaStream_t stream, Args&&... args) {
    ::cpu_device::launch(kernel, grid, block, shared_bytes, stream, static_cast<KernelArgs>(args)...);
}
}  // namespace torvex

// Dynamic shared memory of the running block, sized at launch.
template <typename T>
__device__ __forceinline__ T* dynamic_shared_memory() {
    return reinterpret_cast<T*>(::cpu_device::dynamic_shared_memory());
}

// Device intrinsics (__saturatef, ...) exist in every pass of the CPU build.
#define TORVEX_DEVICE_INTRINSICS 1

// A lane loop of a body both builds compile: `#pragma omp simd clauses` on
// the CPU build, nothing on the GPU.
#define TORVEX_SIMD(...) TORVEX_PRAGMA(omp simd __VA_ARGS__)
#define TORVEX_PRAGMA(text) _Pragma(#text)
#else
#include <cuda_runtime.h>
#include <cuda_fp16.h>
#include <cooperative_groups.h>
// CUB's block primitives are device code: only nvcc sees them, so host-only
// sources (the Python binding) can include this header in the CUDA build.
#if defined(__CUDACC__)
#include <cub/block/block_scan.cuh>
#endif

namespace torvex {
inline constexpr bool CPU_BUILD = false;

#if defined(__CUDACC__)
// The raking variant of CUB's block scan.
template <typename T, int BLOCK_THREADS>
using BlockScan = cub::BlockScan<T, BLOCK_THREADS, cub::BLOCK_SCAN_RAKING>;

template <typename... KernelArgs, typename... Args>
inline void launch_on_device(void (*kernel)(KernelArgs...), dim3 grid, dim3 block, std::size_t shared_bytes,
                             cudaStream_t stream, Args&&... args) {
    kernel<<<grid, block, shared_bytes, stream>>>(static_cast<KernelArgs>(args)...);
}
#endif
}  // namespace torvex

// `extern __shared__` has no portable host equivalent, so kernels reach the
// block's dynamic shared memory through this helper.
template <typename T>
__device__ __forceinline__ T* dynamic_shared_memory() {
    extern __shared__ __align__(16) unsigned char torvex_dynamic_smem[];
    return reinterpret_cast<T*>(torvex_dynamic_smem);
}

// Only nvcc's device pass has the device intrinsics.
#if defined(__CUDA_ARCH__)
#define TORVEX_DEVICE_INTRINSICS 1
#else
#define TORVEX_DEVICE_INTRINSICS 0
#endif

#define TORVEX_SIMD(...)
#endif
