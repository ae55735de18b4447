// The Thrust execution policy for an algorithm about to run on a stream. It is
// the synchronising variant: the algorithm has finished when it returns.
#pragma once

#include "platform.h"
#include "utils.h"

#include <thrust/execution_policy.h>
#if !defined(TORVEX_CPU_DEVICE)
#include <thrust/system/cuda/execution_policy.h>
#endif

namespace torvex {

// Make the policy right before the algorithm runs: on the CPU device Thrust
// runs on host threads at once, so the work already queued on `stream` (which
// may still be running) is waited for here; on the GPU the policy queues the
// algorithm on `stream` after it.
inline auto stream_policy(cudaStream_t stream) {
#if defined(TORVEX_CPU_DEVICE)
    CHECK_CUDA(cudaStreamSynchronize(stream));
    return thrust::device;
#else
    return thrust::cuda::par.on(stream);
#endif
}

}  // namespace torvex
