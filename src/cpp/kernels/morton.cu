#include "morton.h"

#include "../aabb.h"
#include "../geometry.h"
#include "../thrust_policy.h"
#include "../utils.h"
#include "../vec3.h"
#include "common.h"
#include "launch.h"

// CUB's radix sort: NVIDIA's on the GPU, the CPU device's own stand-in there.
#if defined(TORVEX_CPU_DEVICE)
#include "tile_reduce.h"
#else
#include <cub/device/device_radix_sort.cuh>
#include <thrust/transform_reduce.h>
#endif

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

#if defined(TORVEX_CPU_DEVICE)
namespace {

// fminf and fmaxf as selects the compiler inlines: a NaN operand is skipped
// (a is NaN only when nothing but NaN came before).
__device__ __forceinline__ float lower(float a, float b) { return b < a || a != a ? b : a; }
__device__ __forceinline__ float upper(float a, float b) { return b > a || a != a ? b : a; }

__device__ __forceinline__ AABB with_corner(AABB box, Vec3 const& p) {
    box.min = {lower(box.min.x, p.x), lower(box.min.y, p.y), lower(box.min.z, p.z)};
    box.max = {upper(box.max.x, p.x), upper(box.max.y, p.y), upper(box.max.z, p.z)};
    return box;
}
__device__ __forceinline__ AABB with_element(AABB const& box, Triangle const& t) {
    return with_corner(with_corner(with_corner(box, t.p0), t.p1), t.p2);
}
__device__ __forceinline__ AABB with_element(AABB const& box, Vec3 const& p) { return with_corner(box, p); }

}  // namespace
#endif

// The scale and the Morton frame read only the corners of the box: the CPU
// build folds corners alone, without each element's own box record.
template <typename T>
AABB scene_box(T const* elements, unsigned long count, cudaStream_t stream) {
#if defined(TORVEX_CPU_DEVICE)
    return torvex::tile_reduce(
        elements, count, AABB::empty(), [](AABB const& box, T const& element) { return with_element(box, element); },
        MergeAABB(), stream);
#else
    return thrust::transform_reduce(torvex::stream_policy(stream), elements, elements + count,
                                    GeometryToAABB<T>(), AABB::empty(), MergeAABB());
#endif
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

__global__ void sequence_kernel(unsigned* values, unsigned long count) {
    const unsigned long i = blockIdx.x * static_cast<unsigned long>(blockDim.x) + threadIdx.x;
    if (i < count) values[i] = static_cast<unsigned>(i);
}

// CUB's radix sort (stable) over the 63 code bits, ping-ponging between the
// caller's arrays and scratch copies; all of it, temporary storage included,
// is stream-ordered on `stream`, so the host never waits.
void sort_by_morton_code(unsigned long* codes, unsigned* order, unsigned long count, cudaStream_t stream) {
    if (count == 0) return;
    ScratchBuffer<unsigned long> other_codes(count, stream);
    ScratchBuffer<unsigned> identity(count, stream);
    CHECK_CUDA(torvex::launch_1d(sequence_kernel, count, 256, 0, stream, identity.get(), count));
    cub::DoubleBuffer<unsigned long> keys(codes, other_codes.get());
    cub::DoubleBuffer<unsigned> values(identity.get(), order);
    std::size_t temp_bytes = 0;
    CHECK_CUDA(cub::DeviceRadixSort::SortPairs(nullptr, temp_bytes, keys, values, count, 0, 63, stream));
    ScratchBuffer<unsigned char> temp(temp_bytes, stream);
    CHECK_CUDA(cub::DeviceRadixSort::SortPairs(temp.get(), temp_bytes, keys, values, count, 0, 63, stream));
    if (keys.Current() != codes)
        CHECK_CUDA(cudaMemcpyAsync(codes, keys.Current(), count * sizeof(unsigned long), cudaMemcpyDeviceToDevice,
                                   stream));
    if (values.Current() != order)
        CHECK_CUDA(cudaMemcpyAsync(order, values.Current(), count * sizeof(unsigned), cudaMemcpyDeviceToDevice,
                                   stream));
}

void leaf_codes(unsigned long const* codes, unsigned long* leaf_codes, unsigned long leaf_count,
                cudaStream_t stream) {
    CHECK_CUDA(torvex::launch_1d(leaf_codes_kernel, leaf_count, 256, 0, stream, codes, leaf_codes, leaf_count));
}
