// The CPU build's exact gradient sums (kernels/gradient_sums.h, the GPU's
// bodies), compiled once per instruction set (cpu_targets.h).
#include "../kernels/gradient_sums.h"

#include "../geometry.h"
#include "../kernels/launch.h"
#include "../utils.h"
#include "cpu_build.h"
#include "cpu_targets.h"

TORVEX_CPU_ISA_DECLARE(
    template <typename T> __global__ void gradient_sums_kernel(GradientParams<T> p);
    __global__ void transposed_sums_kernel(SoAView<PointNormal> geometry, unsigned num_elements,
                                           unsigned const* sorted_indices, Vec3 const* queries,
                                           float const* grad_output, unsigned num_queries, float epsilon,
                                           float scale, Vec3* grad_points, Vec3* grad_normals);
    __global__ void normal_blocks_kernel(SoAView<PointNormal> geometry, unsigned num_elements,
                                         unsigned const* sorted_indices, Vec3 const* rows, float const* weights,
                                         unsigned num_rows, float epsilon, float scale, float* blocks);)

namespace TORVEX_CPU_ISA {

template <typename T>
__global__ void gradient_sums_kernel(GradientParams<T> p) {
    brute_force_gradient_one(p);
}

template __global__ void gradient_sums_kernel<Triangle>(GradientParams<Triangle>);
template __global__ void gradient_sums_kernel<PointNormal>(GradientParams<PointNormal>);

__global__ void transposed_sums_kernel(SoAView<PointNormal> geometry, unsigned num_elements,
                                       unsigned const* sorted_indices, Vec3 const* queries, float const* grad_output,
                                       unsigned num_queries, float epsilon, float scale, Vec3* grad_points,
                                       Vec3* grad_normals) {
    vjp_one_element(geometry, num_elements, sorted_indices, queries, grad_output, num_queries, epsilon, scale,
                    grad_points, grad_normals);
}

__global__ void normal_blocks_kernel(SoAView<PointNormal> geometry, unsigned num_elements,
                                     unsigned const* sorted_indices, Vec3 const* rows, float const* weights,
                                     unsigned num_rows, float epsilon, float scale, float* blocks) {
    normal_block_one_element(geometry, num_elements, sorted_indices, rows, weights, num_rows, epsilon, scale, blocks);
}

}  // namespace TORVEX_CPU_ISA

// Host code: compiled once, with the baseline.
#if defined(TORVEX_CPU_ISA_BASELINE)
namespace {

// The GPU's blocks (gradient.cu).
constexpr unsigned SUMS_BLOCK = 128;

}  // namespace

template <typename T>
void compute_gradient_brute_force_cpu(GradientParams<T> const& params, cudaStream_t stream) {
    CHECK_CUDA(torvex::launch_1d(TORVEX_CPU_ISA_PICK(cpu_instruction_set(), gradient_sums_kernel<T>),
                                 params.num_queries, SUMS_BLOCK, 0, stream, params));
}

template void compute_gradient_brute_force_cpu<Triangle>(GradientParams<Triangle> const&, cudaStream_t);
template void compute_gradient_brute_force_cpu<PointNormal>(GradientParams<PointNormal> const&, cudaStream_t);

void compute_vjp_brute_force_cpu(SoAView<PointNormal> geometry, unsigned num_elements, unsigned const* sorted_indices,
                                 Vec3 const* queries, float const* grad_output, unsigned num_queries, float epsilon,
                                 float scale, Vec3* grad_points, Vec3* grad_normals, cudaStream_t stream) {
    CHECK_CUDA(torvex::launch_1d(TORVEX_CPU_ISA_PICK(cpu_instruction_set(), transposed_sums_kernel), num_elements,
                                 SUMS_BLOCK, 0, stream, geometry, num_elements, sorted_indices, queries, grad_output,
                                 num_queries, epsilon, scale, grad_points, grad_normals));
}

void compute_normal_blocks_cpu(SoAView<PointNormal> geometry, unsigned num_elements, unsigned const* sorted_indices,
                               Vec3 const* rows, float const* weights, unsigned num_rows, float epsilon, float scale,
                               float* blocks, cudaStream_t stream) {
    CHECK_CUDA(torvex::launch_1d(TORVEX_CPU_ISA_PICK(cpu_instruction_set(), normal_blocks_kernel), num_elements,
                                 SUMS_BLOCK, 0, stream, geometry, num_elements, sorted_indices, rows, weights,
                                 num_rows, epsilon, scale, blocks));
}
#endif
