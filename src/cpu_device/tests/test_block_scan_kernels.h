// Kernels of the block scan tests (CUDA syntax only).
#pragma once

#include "test_launch_common.h"

namespace device_test {

// Exclusive sums of BLOCK values per block, with the block total, repeated
// over several rounds that reuse the same storage.
template <int BLOCK>
__global__ void block_scan_kernel(const unsigned* in, unsigned* out, unsigned* totals, int rounds) {
    using Scan = BlockScan<unsigned, BLOCK>;
    __shared__ typename Scan::TempStorage temp;
    for (int r = 0; r < rounds; ++r) {
        const unsigned long long i = (1ull * r * gridDim.x + blockIdx.x) * BLOCK + threadIdx.x;
        unsigned offset, total;
        Scan(temp).ExclusiveSum(in[i], offset, total);
        out[i] = offset;
        if (threadIdx.x == 0) totals[r * gridDim.x + blockIdx.x] = total;
        __syncthreads();
    }
}

}  // namespace device_test
