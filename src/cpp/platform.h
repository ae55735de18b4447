// The one place that decides which device the kernels are compiled for.
// CUDA build: NVIDIA's runtime and device headers. CPU build (TORVEX_CPU_DEVICE):
// our stand-in, which provides the same names and runs kernels on host threads.
#pragma once

#if defined(TORVEX_CPU_DEVICE)
#include <cpu_device/cpu_device.h>
#else
#include <cuda_runtime.h>
#include <cuda_fp16.h>
#include <cooperative_groups.h>
// CUB's block primitives are device code: only nvcc sees them, so host-only
// sources (the Python binding) can include this header in the CUDA build.
#if defined(__CUDACC__)
#include <cub/block/block_scan.cuh>
#endif
#endif

namespace torvex {
// Block-wide scan of BLOCK_THREADS values (CUB's interface: TempStorage,
// ExclusiveSum(input, output, block_aggregate)); raking variant on the GPU.
#if defined(TORVEX_CPU_DEVICE)
template <typename T, int BLOCK_THREADS>
using BlockScan = ::cpu_device::BlockScan<T, BLOCK_THREADS>;
#elif defined(__CUDACC__)
template <typename T, int BLOCK_THREADS>
using BlockScan = cub::BlockScan<T, BLOCK_THREADS, cub::BLOCK_SCAN_RAKING>;
#endif
}  // namespace torvex

// Dynamic shared memory of the running block, sized at launch. `extern __shared__`
// has no portable host equivalent, so kernels reach it through this helper.
template <typename T>
__device__ __forceinline__ T* dynamic_shared_memory() {
#if defined(TORVEX_CPU_DEVICE)
    return reinterpret_cast<T*>(::cpu_device::dynamic_shared_memory());
#else
    extern __shared__ __align__(16) unsigned char torvex_dynamic_smem[];
    return reinterpret_cast<T*>(torvex_dynamic_smem);
#endif
}
