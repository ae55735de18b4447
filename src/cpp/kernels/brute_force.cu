#include "brute_force.h"

#include "../geometry.h"
#include "../utils.h"
#include "launch.h"
#if defined(TORVEX_CPU_DEVICE)
#include "../cpu/cpu_targets.h"
#endif

namespace {

constexpr unsigned BRUTE_FORCE_BLOCK = 256;

// Compensated (Kahan) summation. The steps use the round-to-nearest
// intrinsics, which the device compiler never contracts or reassociates, so
// the compensation survives fast-math builds.
struct KahanSum {
    float sum = 0.0f;
    float compensation = 0.0f;

    __device__ __forceinline__ void add(float x) {
        const float y = __fsub_rn(x, compensation);
        const float v = __fadd_rn(sum, y);
        compensation = __fsub_rn(__fsub_rn(v, sum), y);
        sum = v;
    }
};

}  // namespace

#if !defined(TORVEX_CPU_DEVICE)
// Each block streams all elements through shared memory, one tile of 256 at a
// time, so an element is read from global memory once per block and then used
// by the block's 256 queries.
template <typename T>
__global__ void __launch_bounds__(BRUTE_FORCE_BLOCK)
compute_winding_numbers_brute_force_kernel(Vec3 const* queries, SoAView<T> geometry,
                                           unsigned num_queries, unsigned num_elements,
                                           float* out, float inv_eps, float scale) {
    T* shared_mem = dynamic_shared_memory<T>();
    const unsigned i = blockIdx.x * BRUTE_FORCE_BLOCK + threadIdx.x;
    const bool has_query = i < num_queries;
    const Vec3 query = has_query ? queries[i] * scale : Vec3{0.0f, 0.0f, 0.0f};

    KahanSum total;
    for (unsigned k = 0; k < num_elements; k += BRUTE_FORCE_BLOCK) {
        if (k + threadIdx.x < num_elements)
            shared_mem[threadIdx.x] = T::load(geometry, k + threadIdx.x, num_elements);
        __syncthreads();
        if (has_query) {
            const unsigned tile = min(BRUTE_FORCE_BLOCK, num_elements - k);
            for (unsigned j = 0; j < tile; ++j)
                total.add(shared_mem[j].contributionToQuery(query, inv_eps));
        }
        __syncthreads();
    }
    if (has_query) out[i] = total.sum;
}

template <typename T>
void compute_brute_force(Vec3 const* queries, float const* geometry_soa, unsigned num_queries,
                         unsigned num_elements, float* out, float epsilon, float scale,
                         cudaStream_t stream) {
    const SoAView<T> geometry{geometry_soa, num_elements};
    CHECK_CUDA(torvex::launch_1d(compute_winding_numbers_brute_force_kernel<T>, num_queries,
                                 BRUTE_FORCE_BLOCK, BRUTE_FORCE_BLOCK * sizeof(T), stream,
                                 queries, geometry, num_queries, num_elements, out,
                                 1.0f / (epsilon * scale), scale));
}
#else
namespace {

// The CPU build: one query per thread, no shared tiles (the caches keep the
// elements near), and the elements taken eight at a time in SIMD lanes, each
// lane with its own compensated sum; the eight sums and their compensations
// are then combined in one more compensated sum, so the result is as accurate
// as the GPU's single running sum.
constexpr unsigned BRUTE_FORCE_LANES = 8;
constexpr unsigned BRUTE_FORCE_CPU_BLOCK = 64;

struct BruteForceInputs {
    Vec3 const* queries;
    float const* geometry;
    unsigned num_queries;
    unsigned num_elements;
    float* out;
    float inv_eps;
    float scale;
};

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

// One body, three instruction sets, chosen like the CPU walk's.
template <typename T>
__global__ void brute_force_baseline_kernel(BruteForceInputs in) {
    brute_force_one_query<T>(in);
}

#if defined(__x86_64__)
template <typename T>
__global__ __attribute__((target(TORVEX_CPU_TARGET_AVX2))) void brute_force_avx2_kernel(BruteForceInputs in) {
    brute_force_one_query<T>(in);
}

template <typename T>
__global__ __attribute__((target(TORVEX_CPU_TARGET_AVX512))) void brute_force_avx512_kernel(BruteForceInputs in) {
    brute_force_one_query<T>(in);
}
#endif

template <typename T>
auto brute_force_kernel(CpuInstructionSet set) -> void (*)(BruteForceInputs) {
#if defined(__x86_64__)
    if (set == CpuInstructionSet::Avx512) return brute_force_avx512_kernel<T>;
    if (set == CpuInstructionSet::Avx2) return brute_force_avx2_kernel<T>;
#endif
    (void)set;
    return brute_force_baseline_kernel<T>;
}

}  // namespace

template <typename T>
void compute_brute_force(Vec3 const* queries, float const* geometry_soa, unsigned num_queries,
                         unsigned num_elements, float* out, float epsilon, float scale,
                         cudaStream_t stream) {
    const BruteForceInputs in{queries, geometry_soa, num_queries, num_elements, out, 1.0f / (epsilon * scale), scale};
    CHECK_CUDA(torvex::launch_1d(brute_force_kernel<T>(cpu_instruction_set()), num_queries,
                                 BRUTE_FORCE_CPU_BLOCK, 0, stream, in));
}
#endif

template void compute_brute_force<Triangle>(Vec3 const*, float const*, unsigned, unsigned, float*,
                                            float, float, cudaStream_t);
template void compute_brute_force<PointNormal>(Vec3 const*, float const*, unsigned, unsigned,
                                               float*, float, float, cudaStream_t);
