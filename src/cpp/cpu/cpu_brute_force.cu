// The CPU build's exact winding number (kernels/brute_force.h): one query
// per thread, no shared tiles (the caches keep the elements near), and the
// elements taken eight at a time in SIMD lanes, each lane with its own
// compensated sum; the eight sums and their compensations are then combined
// in one more compensated sum, so the result is as accurate as the GPU's
// single running sum. Compiled once per instruction set (cpu_targets.h).
#include "../kernels/brute_force.h"

#include "../geometry.h"
#include "../kernels/kahan_sum.h"
#include "../kernels/launch.h"
#include "../utils.h"
#include "cpu_targets.h"

// What a kernel reads (one type in every instruction set's compile).
struct BruteForceInputs {
    Vec3 const* queries;
    float const* geometry;
    unsigned num_queries;
    unsigned num_elements;
    float* out;
    float inv_eps;
    float scale;
};

namespace {

constexpr unsigned BRUTE_FORCE_LANES = 8;
constexpr unsigned BRUTE_FORCE_CPU_BLOCK = 64;


// One compensated step, written without intrinsics so that it stays a lane
// operation; the build never reassociates (no -ffast-math) and there is no
// product to contract.
__device__ __forceinline__ void kahan_step(float& sum, float& compensation, float x) {
    const float y = x - compensation;
    const float v = sum + y;
    compensation = (v - sum) - y;
    sum = v;
}

template <typename T>
__device__ __forceinline__ float brute_force_sum(BruteForceInputs const& in, Vec3 const& q) {
    const SoAView<T> view{in.geometry, in.num_elements};
    float sum[BRUTE_FORCE_LANES] = {};
    float compensation[BRUTE_FORCE_LANES] = {};
    const unsigned full = in.num_elements - in.num_elements % BRUTE_FORCE_LANES;
    for (unsigned k = 0; k < full; k += BRUTE_FORCE_LANES) {
#pragma omp simd
        for (unsigned j = 0; j < BRUTE_FORCE_LANES; ++j)
            kahan_step(sum[j], compensation[j],
                       T::load_unchecked(view, k + j).contribution_or_nan(q, in.inv_eps));
    }
    for (unsigned j = 0; full + j < in.num_elements; ++j)
        kahan_step(sum[j], compensation[j],
                   T::load_unchecked(view, full + j).contributionToQuery(q, in.inv_eps));
    KahanSum total;
    for (unsigned j = 0; j < BRUTE_FORCE_LANES; ++j) total.add(sum[j]);
    for (unsigned j = 0; j < BRUTE_FORCE_LANES; ++j) total.add(-compensation[j]);
    if (__builtin_expect(total.sum != total.sum, 0)) {
        // A term the vector loop could not settle in float (the query within
        // rounding of a triangle's plane): all of them again, one by one.
        KahanSum again;
        for (unsigned k = 0; k < in.num_elements; ++k)
            again.add(T::load_unchecked(view, k).contributionToQuery(q, in.inv_eps));
        return again.sum;
    }
    return total.sum;
}

template <typename T>
__device__ __forceinline__ void brute_force_one_query(BruteForceInputs const& in) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < in.num_queries) in.out[i] = brute_force_sum<T>(in, in.queries[i] * in.scale);
}

}  // namespace

TORVEX_CPU_ISA_DECLARE(template <typename T> __global__ void brute_force_kernel(BruteForceInputs in);)

namespace TORVEX_CPU_ISA {

template <typename T>
__global__ void brute_force_kernel(BruteForceInputs in) {
    brute_force_one_query<T>(in);
}

template __global__ void brute_force_kernel<Triangle>(BruteForceInputs);
template __global__ void brute_force_kernel<PointNormal>(BruteForceInputs);

}  // namespace TORVEX_CPU_ISA

// Host code: compiled once, with the baseline.
#if defined(TORVEX_CPU_ISA_BASELINE)

template <typename T>
void compute_brute_force_cpu(Vec3 const* queries, float const* geometry_soa, unsigned num_queries,
                         unsigned num_elements, float* out, float epsilon, float scale,
                         cudaStream_t stream) {
    const BruteForceInputs in{queries, geometry_soa, num_queries, num_elements, out, 1.0f / (epsilon * scale), scale};
    CHECK_CUDA(torvex::launch_1d(TORVEX_CPU_ISA_PICK(cpu_instruction_set(), brute_force_kernel<T>), num_queries,
                                 BRUTE_FORCE_CPU_BLOCK, 0, stream, in));
}

template void compute_brute_force_cpu<Triangle>(Vec3 const*, float const*, unsigned, unsigned, float*,
                                            float, float, cudaStream_t);
template void compute_brute_force_cpu<PointNormal>(Vec3 const*, float const*, unsigned, unsigned,
                                               float*, float, float, cudaStream_t);
#endif
