#include "brute_force.h"

#include "../geometry.h"
#include "../utils.h"
#include "kahan_sum.h"
#include "launch.h"

// Both builds compile it: the CPU build's queries take a brute force of its
// own (cpu/cpu_brute_force.cu), and this one in the tests of the GPU's path.
namespace {

constexpr unsigned BRUTE_FORCE_BLOCK = 256;

}  // namespace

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

template void compute_brute_force<Triangle>(Vec3 const*, float const*, unsigned, unsigned, float*,
                                            float, float, cudaStream_t);
template void compute_brute_force<PointNormal>(Vec3 const*, float const*, unsigned, unsigned,
                                               float*, float, float, cudaStream_t);
