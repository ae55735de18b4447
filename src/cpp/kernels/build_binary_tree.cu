#include "build_binary_tree.h"

#include "../utils.h"
#include "launch.h"

namespace {
constexpr unsigned GATHER_SOA_BLOCK = 256;
}

// One thread per sorted element: a scattered read of the caller's element and
// coalesced writes, one per component array, which the warp-per-leaf kernels
// later read back coalesced.
__global__ void __launch_bounds__(GATHER_SOA_BLOCK)
gather_triangles_aos_to_soa_kernel(const float* triangles, const unsigned* order, float* out,
                                   unsigned n, float scale) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const float* triangle = triangles + 9ull * __ldg(order + i);
    for (unsigned k = 0; k < 9; ++k) out[i + static_cast<unsigned long long>(k) * n] = __ldg(triangle + k) * scale;
}

__global__ void __launch_bounds__(GATHER_SOA_BLOCK)
gather_point_normals_soa_kernel(const float* points, const float* normals, const unsigned* order,
                                float* out, unsigned n, float scale) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const unsigned long long s = 3ull * __ldg(order + i);
    const float area_scale = scale * scale;
    for (unsigned k = 0; k < 3; ++k) {
        out[i + static_cast<unsigned long long>(k) * n] = __ldg(points + s + k) * scale;
        out[i + static_cast<unsigned long long>(k + 3) * n] = __ldg(normals + s + k) * area_scale;
    }
}

void gather_triangles_soa(const float* triangles, const unsigned* order, float* out, unsigned n,
                          float scale, cudaStream_t const& stream) {
    CHECK_CUDA(torvex::launch_1d(gather_triangles_aos_to_soa_kernel, n, GATHER_SOA_BLOCK, 0, stream,
                                 triangles, order, out, n, scale));
}

void gather_point_normals_soa(const float* points, const float* normals, const unsigned* order,
                              float* out, unsigned n, float scale, cudaStream_t const& stream) {
    CHECK_CUDA(torvex::launch_1d(gather_point_normals_soa_kernel, n, GATHER_SOA_BLOCK, 0, stream,
                                 points, normals, order, out, n, scale));
}
