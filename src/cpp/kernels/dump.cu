#include "dump.h"

#include "../bvh8.h"
#include "../tailor_coefficients.h"
#include "../utils.h"
#include "launch.h"

__global__ void getTailorCoefficientsKernel(BVH8Node const* nodes, TailorCoefficientsF16* out,
                                            unsigned n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const TailorCoefficientsQuantized& packed = nodes[i].tailor;
    out[i].zero_order = packed.get_tailor_zero_order();
    out[i].first_order = packed.get_tailor_first_order();
    out[i].second_order = packed.get_tailor_second_order();
}

void unpack_node_coefficients(BVH8Node const* nodes, TailorCoefficientsF16* out, unsigned n,
                              cudaStream_t stream) {
    CHECK_CUDA(torvex::launch_1d(getTailorCoefficientsKernel, n, 128, 0, stream, nodes, out, n));
}
