// The build pipeline: scene bounds and Morton order, the gather into sorted
// structure-of-arrays order, then the tree stages, all queued on the engine's
// stream in stage order.
#include "torvex_cuda.h"

#include "aabb.h"
#include "binary_node.h"
#include "bvh8.h"
#include "geometry.h"
#include "kernels/binary2bvh8.h"
#include "kernels/build_binary_tree.h"
#include "kernels/bvh8_m2m.h"
#include "kernels/common.h"
#if defined(TORVEX_CPU_DEVICE)
#include "cpu_tree.h"
#include "kernels/cpu_tree_build.h"
#endif
#include "tailor_coefficients.h"
#include "vec3.h"

#include <thrust/fill.h>
#include <thrust/gather.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/transform_iterator.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>
#include <thrust/transform.h>
#include <thrust/transform_reduce.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

// Scene parameters of the latest build on the device: the codes decide only
// the order of elements and queries, never a box or a winding number.
struct SceneParams {
    float inv_extent;
    AABB scene_box;
};

__constant__ SceneParams d_scene_params;

// Element -> 63-bit Morton code of its centre in the cube of side `1 /
// inv_extent` anchored at the scene box's minimum corner.
template <typename T>
struct GeometryToMorton {
    __device__ unsigned long operator()(T const& element) const {
        const Vec3 c = element.centroid();
        const Vec3 lo = d_scene_params.scene_box.min;
        const float inv_extent = d_scene_params.inv_extent;
        return morton3D_63bit(cell(inv_extent * (c.x - lo.x)), cell(inv_extent * (c.y - lo.y)),
                              cell(inv_extent * (c.z - lo.z)));
    }

    // 21-bit cell number of a normalised coordinate; the clamps also catch
    // points outside the box (queries) and NaN (fmaxf returns the number).
    __device__ static unsigned cell(float t) {
        constexpr float last_cell = 2097151.0f;  // 2^21 - 1
        return __float2uint_rz(fminf(fmaxf(t * last_cell, 0.0f), last_cell));
    }
};

namespace {

struct FirstOfLeaf {
    __host__ __device__ unsigned long operator()(unsigned long leaf) const {
        return leaf * LEAF_SIZE;
    }
};

// One code per element in input order, the identity order, and the stable
// key-value sort (equal codes keep their input order), after which
// sorted_indices lists the input elements along the Morton curve. Returns the
// sorted codes.
template <typename G, typename Element>
ScratchBuffer<unsigned long> sort_along_morton_curve(TorvexBackend<G>& backend,
                                                     Element const* elements) {
    ScratchBuffer<unsigned long> morton_codes(backend.count, backend.stream);
    backend.initializeMortonCodes(elements, morton_codes.get());
    thrust::sequence(backend.policy, backend.sorted_indices, backend.sorted_indices + backend.count,
                     0u);
    thrust::stable_sort_by_key(backend.policy, morton_codes.get(),
                               morton_codes.get() + backend.count, backend.sorted_indices);
    return morton_codes;
}

// A leaf's key is the code of its first element; the element codes are no
// longer needed afterwards.
template <typename G>
ScratchBuffer<unsigned long> extract_leaf_codes(TorvexBackend<G>& backend,
                                                ScratchBuffer<unsigned long> morton_codes) {
    ScratchBuffer<unsigned long> leaf_codes(backend.count, backend.stream);
    const auto first_elements =
        thrust::make_transform_iterator(thrust::counting_iterator<unsigned long>(0), FirstOfLeaf{});
    thrust::gather(backend.policy, first_elements, first_elements + backend.leaf_count(),
                   morton_codes.get(), leaf_codes.get());
    morton_codes.release();
    return leaf_codes;
}

// The stored geometry is the caller's multiplied by s = 2^k, chosen so that the
// scene's largest extent lands in [4, 8), or in [8, 16) from 2^20 elements on.
// Expansion values grow with powers of the size (zero order ~ size^2, first
// ~ size^3, second ~ size^4) and are held in half precision or decoded to it.
// Measured on spheres, clouds and the bunny of 1e2 to 1e7 elements (median
// storage error of each leaf and node against exact double sums, relative to
// its field at twice its radius):
// - the upper nodes set the ceiling: the largest value is ~300 at [4, 8), ~2.4e3
//   at [8, 16), ~2e4 at [16, 32), and overflows from [32, 64) on; the far field
//   multiplies second-order values by up to ~80 in half precision;
// - the leaves set the floor (size^2 / count): 3e-4 once the scene is large
//   enough, i.e. from [1, 2) for 1e3 elements and [4, 8) for 1e5; but 1e6
//   elements give 2e-3 at [4, 8) and 4e-4 at [8, 16), 1e7 give 7e-2 and 9e-3;
// - nodes (zero and first order share one exponent) err by 1e-3 to 8e-3 at
//   [4, 8) up to 1e6 elements, and 1e6 and 1e7 elements gain at [8, 16)
//   (5e-3 and 7e-3 instead of 8e-3 and 2e-2).
// Small scenes keep the wide margin, large ones buy their leaves' precision.
constexpr int SCALED_EXTENT_EXPONENT = 3;
constexpr unsigned long LARGE_SCENE_ELEMENTS = 1ul << 20;
// The scaled absolute thresholds must stay normal floats, or flushed to zero
// they lose their meaning: 1e-12 s^3 (a triangle's vanishing denominator) is
// normal for k >= -28, 1e-18 s^2 (a point on the query) for k >= -33, and the
// core factor 0.75 / (0.004 s)^3 of the default epsilon is finite for k >= -34.
// Upwards, 1e-12 s^3 stays finite up to k = 56; scaling up never takes a
// coordinate beyond 2^64.
constexpr int MIN_SCALE_EXPONENT = -28;
constexpr int MAX_SCALE_EXPONENT = 40;
constexpr int MAX_SCALED_COORDINATE_EXPONENT = 64;

// Multiplying by a power of two is exact, and k(2^m X) = k(X) - m, so a model
// and its power-of-two copies store the same geometry.
float geometry_scale(AABB const& box, unsigned long count) {
    const Vec3 extent = box.diagonal();
    const float largest = fmaxf(fmaxf(extent.y, extent.z), extent.x);
    // One point, no element or non-finite coordinates: keep the caller's units.
    if (!(largest > 0.0f) || !std::isfinite(largest)) return 1.0f;
    int extent_exponent = 0;
    std::frexp(largest, &extent_exponent);  // largest in [2^(e-1), 2^e)
    const int target = SCALED_EXTENT_EXPONENT + (count >= LARGE_SCENE_ELEMENTS ? 1 : 0);
    int k = std::clamp(target - extent_exponent, MIN_SCALE_EXPONENT, MAX_SCALE_EXPONENT);
    const float farthest = std::max({fabsf(box.min.x), fabsf(box.min.y), fabsf(box.min.z), fabsf(box.max.x),
                                     fabsf(box.max.y), fabsf(box.max.z)});
    int coordinate_exponent = 0;
    std::frexp(farthest, &coordinate_exponent);
    if (k > 0) k = std::min(k, std::max(0, MAX_SCALED_COORDINATE_EXPONENT - coordinate_exponent));
    return std::ldexp(1.0f, k);
}

// Stages 5 to 10: binary topology, bounds and leaf expansions, the 8-wide tree,
// its distance bounds and the upward pass; every scratch buffer is released
// right after its last reader has been queued. Only the upward pass is still
// running when this returns.
template <typename G>
void build_tree(TorvexBackend<G>& b, ScratchBuffer<unsigned long> leaf_codes) {
    const unsigned leaves = static_cast<unsigned>(b.leaf_count());
    const unsigned internal = leaves - 1;
    const unsigned n = static_cast<unsigned>(b.count);

    ScratchBuffer<BinaryNode> binary_nodes(internal, b.stream);
    ScratchBuffer<unsigned> parents(2ull * leaves - 1, b.stream);
    build_binary_topology(leaf_codes.get(), binary_nodes.get(), parents.get(), leaves, b.stream);
    leaf_codes.release();

    ScratchBuffer<float> arrival_weights(internal, b.stream);
    thrust::fill(b.policy, arrival_weights.get(), arrival_weights.get() + internal, 0.0f);
    // The empty-leaf weight is an area: 1e-10 in the caller's units.
    populate_binary_tree_aabb_and_leaf_coefficients<G>(b.geometry, b.leaf_coefficients, leaves, binary_nodes.get(),
                                                       b.node_boxes, parents.get(), arrival_weights.get(), n,
                                                       1e-10f * (b.scale * b.scale), b.stream);
    parents.release();
    arrival_weights.release();

    ScratchBuffer<unsigned> queue_a(internal, b.stream);
    ScratchBuffer<unsigned> queue_b(internal, b.stream);
    ScratchBuffer<unsigned> node_parents(internal, b.stream);
    ScratchBuffer<unsigned> next_count(1, b.stream);
    ScratchBuffer<unsigned> leaf_parents(leaves, b.stream);
    const ConvertBinary2BVH8Params params{queue_a.get(),      queue_b.get(),       node_parents.get(),
                                          next_count.get(),   leaves,              b.node_boxes,
                                          binary_nodes.get(), leaf_parents.get(),  b.bvh8_nodes,
                                          b.leaf_pointers,    b.bvh8_node_count};
    convert_binary_tree_to_bvh8(params, b.device_id, b.stream);
    queue_a.release();
    queue_b.release();
    next_count.release();
    binary_nodes.release();

    // Pageable destination: the copy returns once the value has arrived.
    unsigned node_count = 0;
    CHECK_CUDA(cudaMemcpyAsync(&node_count, b.bvh8_node_count, sizeof(unsigned), cudaMemcpyDeviceToHost, b.stream));
    // After a failed conversion launch the count is whatever the buffer held;
    // the later stages must never index past the node array's capacity.
    node_count = std::min<unsigned>(node_count, internal);

    ScratchBuffer<float> max_distances(node_count, b.stream);
    thrust::fill(b.policy, max_distances.get(), max_distances.get() + node_count, 0.0f);
    compute_max_distances<G>(b.bvh8_nodes, b.geometry, leaf_parents.get(), node_parents.get(), max_distances.get(),
                             n, node_count, b.stream);
    max_distances.release();

    ScratchBuffer<unsigned> arrival_counts(internal, b.stream);
    thrust::fill(b.policy, arrival_counts.get(), arrival_counts.get() + internal, 0u);
    ScratchBuffer<TailorCoefficients> node_coefficients(internal, b.stream);
    compute_internal_tailor_coefficients_m2m(b.bvh8_nodes, node_parents.get(), b.node_boxes + internal,
                                             b.leaf_coefficients, leaf_parents.get(), b.leaf_pointers,
                                             node_coefficients.get(), leaves, arrival_counts.get(), b.stream);
#if defined(TORVEX_CPU_DEVICE)
    // Last stage, CPU build only: the CPU walk's records, from the finished tree
    // and the upward pass's float expansions.
    ScratchBuffer<ClusterLanes<1>> leaf_clusters(leaves, b.stream);
    build_cpu_tree<G>(b.geometry, n, b.bvh8_nodes, b.leaf_pointers, node_coefficients.get(), node_count,
                      leaves, leaf_clusters.get(), b.cpu_nodes, b.cpu_leaves, b.cpu_root, b.stream);
    leaf_clusters.release();
#endif
    node_coefficients.release();
    arrival_counts.release();
    node_parents.release();
    leaf_parents.release();
}

}  // namespace

template <typename G>
template <typename T>
void TorvexBackend<G>::initializeMortonCodes(T const* elements, unsigned long* codes) {
    const AABB empty = AABB::empty();
    const AABB box = thrust::transform_reduce(policy, elements, elements + count,
                                              GeometryToAABB<T>(), empty, MergeAABB());
    scale = geometry_scale(box, count);
    const Vec3 extent = box.diagonal();
    const float largest = fmaxf(fmaxf(extent.y, extent.z), extent.x);
    const SceneParams params{largest > 1e-9f ? 1.0f / largest : 0.0f, box};
    CHECK_CUDA(cudaMemcpyToSymbolAsync(d_scene_params, &params, sizeof(SceneParams), 0,
                                       cudaMemcpyHostToDevice, stream));
    thrust::transform(policy, elements, elements + count, codes, GeometryToMorton<T>());
}

template void TorvexBackend<Triangle>::initializeMortonCodes<Triangle>(Triangle const*,
                                                                       unsigned long*);
template void TorvexBackend<PointNormal>::initializeMortonCodes<Vec3>(Vec3 const*, unsigned long*);

template <typename G>
void TorvexBackend<G>::query_morton_codes(Vec3 const* queries, unsigned long query_count,
                                          unsigned long* codes, cudaStream_t query_stream) const {
    thrust::transform(torvex::stream_policy(query_stream), queries, queries + query_count, codes,
                      GeometryToMorton<Vec3>());
}

template void TorvexBackend<Triangle>::query_morton_codes(Vec3 const*, unsigned long,
                                                          unsigned long*, cudaStream_t) const;
template void TorvexBackend<PointNormal>::query_morton_codes(Vec3 const*, unsigned long,
                                                             unsigned long*, cudaStream_t) const;

// The factories run these only for a non-empty engine with all its buffers.
template <>
void TorvexBackend<Triangle>::initialize_triangle_data(float const* triangles) {
    CHECK_CUDA(cudaEventRecord(build_start, stream));
    auto morton_codes = sort_along_morton_curve(*this, reinterpret_cast<Triangle const*>(triangles));
    gather_triangles_soa(triangles, sorted_indices, geometry, static_cast<unsigned>(count), scale,
                         stream);
    auto leaf_codes = extract_leaf_codes(*this, std::move(morton_codes));
    build_tree(*this, std::move(leaf_codes));
    CHECK_CUDA(cudaEventRecord(build_done, stream));
}

template <>
void TorvexBackend<PointNormal>::initialize_point_data(float const* points, float const* normals) {
    CHECK_CUDA(cudaEventRecord(build_start, stream));
    auto morton_codes = sort_along_morton_curve(*this, reinterpret_cast<Vec3 const*>(points));
    gather_point_normals_soa(points, normals, sorted_indices, geometry, static_cast<unsigned>(count),
                             scale, stream);
    auto leaf_codes = extract_leaf_codes(*this, std::move(morton_codes));
    build_tree(*this, std::move(leaf_codes));
    CHECK_CUDA(cudaEventRecord(build_done, stream));
}
