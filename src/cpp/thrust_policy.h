// The stream-bound Thrust execution policy. It is the synchronising variant:
// every algorithm run through it waits for its stream before returning.
#pragma once

#include "platform.h"

#include <thrust/execution_policy.h>
#if !defined(TORVEX_CPU_DEVICE)
#include <thrust/system/cuda/execution_policy.h>
#endif

namespace torvex {

inline auto stream_policy(cudaStream_t stream) {
#if defined(TORVEX_CPU_DEVICE)
    // The CPU device runs every queued operation to completion at once, so the
    // host backend is already ordered after everything on `stream`.
    (void)stream;
    return thrust::device;
#else
    return thrust::cuda::par.on(stream);
#endif
}

using StreamPolicy = decltype(stream_policy(cudaStream_t{}));

}  // namespace torvex
