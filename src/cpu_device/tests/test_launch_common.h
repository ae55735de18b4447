// Common preamble of the device tests' kernel headers: the kernels compile
// with nvcc against NVIDIA's headers and with the host compiler against the
// CPU device, from the same source.
#pragma once

#if defined(__CUDACC__)
#include <cooperative_groups.h>
#include <cub/block/block_scan.cuh>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#else
#include <cpu_device/cpu_device.h>
#endif

namespace device_test {

// The running block's dynamic shared memory.
template <typename T>
__device__ __forceinline__ T* dynamic_shared() {
#if defined(__CUDACC__)
    extern __shared__ __align__(16) unsigned char device_test_dynamic_smem[];
    return reinterpret_cast<T*>(device_test_dynamic_smem);
#else
    return reinterpret_cast<T*>(::cpu_device::dynamic_shared_memory());
#endif
}

#if defined(__CUDACC__)
template <typename T, int N>
using BlockScan = cub::BlockScan<T, N, cub::BLOCK_SCAN_RAKING>;
#else
template <typename T, int N>
using BlockScan = ::cpu_device::BlockScan<T, N>;
#endif

#if !defined(__CUDACC__)
// Queues the launch and waits for it: the launch's own status when it was
// refused, else what the device reports once the kernel has run.
template <typename... Params, typename... Args>
cudaError_t launch_and_wait(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes,
                            cudaStream_t stream, Args&&... args) {
    const cudaError_t queued =
        ::cpu_device::launch(kernel, grid, block, shared_bytes, stream, static_cast<Args&&>(args)...);
    return queued != cudaSuccess ? queued : cudaStreamSynchronize(stream);
}

template <typename Kernel>
cudaError_t cooperative_and_wait(Kernel kernel, dim3 grid, dim3 block, void** args, std::size_t shared_bytes,
                                 cudaStream_t stream) {
    const cudaError_t queued = cudaLaunchCooperativeKernel(kernel, grid, block, args, shared_bytes, stream);
    return queued != cudaSuccess ? queued : cudaStreamSynchronize(stream);
}
#endif

__device__ __forceinline__ unsigned linear_thread() {
    return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}

__device__ __forceinline__ unsigned long long linear_block() {
    return blockIdx.x + 1ull * gridDim.x * (blockIdx.y + 1ull * gridDim.y * blockIdx.z);
}

}  // namespace device_test
