// The one launch helper of the project. Every launcher calls it and checks the
// returned status with CHECK_CUDA at its own site, so a failure names the launcher.
#pragma once

#include "../platform.h"

#include <cstddef>

namespace torvex {

// Launches `kernel` with an explicit grid; returns the runtime's last error
// right after the launch (which also clears it).
template <typename... KernelArgs, typename... Args>
inline cudaError_t launch_kernel(void (*kernel)(KernelArgs...), dim3 grid, dim3 block,
                                 std::size_t shared_bytes, cudaStream_t stream,
                                 Args&&... args) {
    launch_on_device(kernel, grid, block, shared_bytes, stream, static_cast<Args&&>(args)...);
    return cudaGetLastError();
}

// One thread per item: grid = ceil(count / block_size); nothing is launched
// (and success returned) for a count of zero.
template <typename... KernelArgs, typename... Args>
inline cudaError_t launch_1d(void (*kernel)(KernelArgs...), unsigned long long count,
                             unsigned block_size, std::size_t shared_bytes,
                             cudaStream_t stream, Args&&... args) {
    if (count == 0) return cudaSuccess;
    const unsigned grid = static_cast<unsigned>((count + block_size - 1) / block_size);
    return launch_kernel(kernel, dim3(grid), dim3(block_size), shared_bytes, stream,
                         static_cast<Args&&>(args)...);
}

}  // namespace torvex
