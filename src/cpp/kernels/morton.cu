#include "morton.h"

#include "../aabb.h"
#include "../geometry.h"
#include "../utils.h"
#include "../vec3.h"
#include "common.h"
#include "launch.h"

// CUB's device-wide sort and reductions: NVIDIA's on the GPU, the CPU device's
// own stand-in (the same header names) there.
#include <cub/device/device_radix_sort.cuh>
#include <cub/device/device_reduce.cuh>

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

namespace {

// fminf and fmaxf as selects: a NaN operand is skipped (a is NaN only when
// nothing but NaN came before), and the host compiler inlines them.
__device__ __forceinline__ float lower(float a, float b) { return b < a || a != a ? b : a; }
__device__ __forceinline__ float upper(float a, float b) { return b > a || a != a ? b : a; }

// The scale and the Morton frame read only the corners of the box, so the
// reduction joins corners alone (MergeAABB would also place and quantise a
// centre at every step).
struct CornerBox {
    __device__ __forceinline__ AABB operator()(Triangle const& t) const {
        return {{lower(lower(t.p0.x, t.p1.x), t.p2.x), lower(lower(t.p0.y, t.p1.y), t.p2.y),
                 lower(lower(t.p0.z, t.p1.z), t.p2.z)},
                {upper(upper(t.p0.x, t.p1.x), t.p2.x), upper(upper(t.p0.y, t.p1.y), t.p2.y),
                 upper(upper(t.p0.z, t.p1.z), t.p2.z)},
                {0, 0, 0, 0}};
    }
    __device__ __forceinline__ AABB operator()(Vec3 const& p) const { return {p, p, {0, 0, 0, 0}}; }
};

struct JoinCorners {
    __device__ __forceinline__ AABB operator()(AABB const& a, AABB const& b) const {
        return {{lower(a.min.x, b.min.x), lower(a.min.y, b.min.y), lower(a.min.z, b.min.z)},
                {upper(a.max.x, b.max.x), upper(a.max.y, b.max.y), upper(a.max.z, b.max.z)},
                {0, 0, 0, 0}};
    }
};

}  // namespace

template <typename T>
AABB scene_box(T const* elements, unsigned long count, cudaStream_t stream) {
    const AABB empty = AABB::empty();
    if (count == 0) return empty;
    ScratchBuffer<AABB> box(1, stream);
    std::size_t temp_bytes = 0;
    CHECK_CUDA(cub::DeviceReduce::TransformReduce(nullptr, temp_bytes, elements, box.get(), count, JoinCorners(),
                                                  CornerBox(), empty, stream));
    ScratchBuffer<unsigned char> temp(temp_bytes, stream);
    CHECK_CUDA(cub::DeviceReduce::TransformReduce(temp.get(), temp_bytes, elements, box.get(), count, JoinCorners(),
                                                  CornerBox(), empty, stream));
    AABB host;
    CHECK_CUDA(cudaMemcpyAsync(&host, box.get(), sizeof(AABB), cudaMemcpyDeviceToHost, stream));
    CHECK_CUDA(cudaStreamSynchronize(stream));
    return host;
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

namespace {

constexpr unsigned QUERY_CELLS_PER_AXIS = 1u << QUERY_CELL_BITS_PER_AXIS;

// Cell of a normalised coordinate in the grid of QUERY_CELLS_PER_AXIS per
// axis; outside points are clamped onto the grid and NaN goes to cell 0.
// Selects only, so that a loop over queries on the CPU device is vector code.
__device__ __forceinline__ unsigned query_grid_cell(float t) {
    const float c = t * static_cast<float>(QUERY_CELLS_PER_AXIS);
    const float last = static_cast<float>(QUERY_CELLS_PER_AXIS - 1);
    const float clamped = c >= 1.0f ? (c < last ? c : last) : 0.0f;
    return static_cast<unsigned>(static_cast<int>(clamped));
}

// Bit i of a cell number (below 1024) to bit 3i, in 32-bit arithmetic.
__device__ __forceinline__ unsigned spread_by_3(unsigned a) {
    a = (a | a << 16) & 0x030000FFu;
    a = (a | a << 8) & 0x0300F00Fu;
    a = (a | a << 4) & 0x030C30C3u;
    a = (a | a << 2) & 0x09249249u;
    return a;
}

// The cell number interleaves the axes as the 63-bit codes do (x lowest): the
// cells follow the Morton curve, 30 bits of it.
__device__ __forceinline__ unsigned query_cell(Vec3 const& p, MortonFrame const& frame) {
    const unsigned x = query_grid_cell(frame.inv_extent * (p.x - frame.min_x));
    const unsigned y = query_grid_cell(frame.inv_extent * (p.y - frame.min_y));
    const unsigned z = query_grid_cell(frame.inv_extent * (p.z - frame.min_z));
    return spread_by_3(x) | spread_by_3(y) << 1 | spread_by_3(z) << 2;
}

}  // namespace

__global__ void query_cells_kernel(Vec3 const* queries, unsigned long count, MortonFrame frame, unsigned* cells) {
    const unsigned long i = blockIdx.x * static_cast<unsigned long>(blockDim.x) + threadIdx.x;
    if (i >= count) return;
    cells[i] = query_cell(queries[i], frame);
}

void query_cells(Vec3 const* queries, unsigned long count, MortonFrame frame, unsigned* cells, cudaStream_t stream) {
    CHECK_CUDA(torvex::launch_1d(query_cells_kernel, count, 256, 0, stream, queries, count, frame, cells));
}

void sort_queries_by_cell(unsigned* cells, unsigned* order, unsigned long count, cudaStream_t stream) {
    if (count == 0) return;
    ScratchBuffer<unsigned> other_cells(count, stream);
    ScratchBuffer<unsigned> other_order(count, stream);
    CHECK_CUDA(torvex::launch_1d(sequence_kernel, count, 256, 0, stream, order, count));
    cub::DoubleBuffer<unsigned> keys(cells, other_cells.get());
    cub::DoubleBuffer<unsigned> values(order, other_order.get());
    std::size_t temp_bytes = 0;
    CHECK_CUDA(cub::DeviceRadixSort::SortPairs(nullptr, temp_bytes, keys, values, count, 0, QUERY_CELL_BITS, stream));
    ScratchBuffer<unsigned char> temp(temp_bytes, stream);
    CHECK_CUDA(cub::DeviceRadixSort::SortPairs(temp.get(), temp_bytes, keys, values, count, 0, QUERY_CELL_BITS, stream));
    if (values.Current() != order)
        CHECK_CUDA(cudaMemcpyAsync(order, values.Current(), count * sizeof(unsigned), cudaMemcpyDeviceToDevice,
                                   stream));
}

void order_queries(Vec3 const* queries, unsigned long count, MortonFrame frame, unsigned* order,
                   cudaStream_t stream) {
    if (count == 0) return;
    ScratchBuffer<unsigned> cells(count, stream);
    query_cells(queries, count, frame, cells.get(), stream);
    sort_queries_by_cell(cells.get(), order, count, stream);
}
