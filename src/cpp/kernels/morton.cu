#include "morton.h"

#include "../aabb.h"
#include "../geometry.h"
#include "../thrust_policy.h"
#include "../utils.h"
#include "../vec3.h"
#include "common.h"
#include "launch.h"

#include <thrust/sequence.h>
#include <thrust/sort.h>
#include <thrust/transform_reduce.h>

namespace {

// 21-bit cell number of a normalised coordinate; the clamps also catch points
// outside the box (queries) and NaN (fmaxf returns the number).
__device__ __forceinline__ unsigned morton_cell(float t) {
    constexpr float last_cell = 2097151.0f;  // 2^21 - 1
    return __float2uint_rz(fminf(fmaxf(t * last_cell, 0.0f), last_cell));
}

}  // namespace

template <typename T>
__global__ void morton_codes_kernel(T const* elements, unsigned long count, MortonFrame frame,
                                    unsigned long* codes) {
    const unsigned long i = blockIdx.x * static_cast<unsigned long>(blockDim.x) + threadIdx.x;
    if (i >= count) return;
    const Vec3 c = elements[i].centroid();
    codes[i] = morton3D_63bit(morton_cell(frame.inv_extent * (c.x - frame.min_x)),
                              morton_cell(frame.inv_extent * (c.y - frame.min_y)),
                              morton_cell(frame.inv_extent * (c.z - frame.min_z)));
}

__global__ void leaf_codes_kernel(unsigned long const* codes, unsigned long* leaf_codes,
                                  unsigned long leaf_count) {
    const unsigned long j = blockIdx.x * static_cast<unsigned long>(blockDim.x) + threadIdx.x;
    if (j >= leaf_count) return;
    leaf_codes[j] = codes[j * LEAF_SIZE];
}

template <typename T>
AABB scene_box(T const* elements, unsigned long count, cudaStream_t stream) {
    return thrust::transform_reduce(torvex::stream_policy(stream), elements, elements + count,
                                    GeometryToAABB<T>(), AABB::empty(), MergeAABB());
}

template AABB scene_box<Triangle>(Triangle const*, unsigned long, cudaStream_t);
template AABB scene_box<Vec3>(Vec3 const*, unsigned long, cudaStream_t);

MortonFrame morton_frame(AABB const& box) {
    const Vec3 extent = box.diagonal();
    const float largest = fmaxf(fmaxf(extent.y, extent.z), extent.x);
    // Any size is fine: only a zero (one point) or NaN extent has no cube.
    return {box.min.x, box.min.y, box.min.z, largest > 0.0f ? 1.0f / largest : 0.0f};
}

template <typename T>
void morton_codes(T const* elements, unsigned long count, MortonFrame frame, unsigned long* codes,
                  cudaStream_t stream) {
    CHECK_CUDA(torvex::launch_1d(morton_codes_kernel<T>, count, 256, 0, stream, elements, count, frame, codes));
}

template void morton_codes<Triangle>(Triangle const*, unsigned long, MortonFrame, unsigned long*, cudaStream_t);
template void morton_codes<Vec3>(Vec3 const*, unsigned long, MortonFrame, unsigned long*, cudaStream_t);

void sort_by_morton_code(unsigned long* codes, unsigned* order, unsigned long count, cudaStream_t stream) {
    const auto policy = torvex::stream_policy(stream);
    thrust::sequence(policy, order, order + count, 0u);
    thrust::stable_sort_by_key(policy, codes, codes + count, order);
}

void leaf_codes(unsigned long const* codes, unsigned long* leaf_codes, unsigned long leaf_count,
                cudaStream_t stream) {
    CHECK_CUDA(torvex::launch_1d(leaf_codes_kernel, leaf_count, 256, 0, stream, codes, leaf_codes, leaf_count));
}
