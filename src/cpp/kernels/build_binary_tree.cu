#include "build_binary_tree.h"

#include "../aabb.h"
#include "../binary_node.h"
#include "../geometry.h"
#include "../tailor_coefficients.h"
#include "../utils.h"
#include "common.h"
#include "launch.h"

namespace {
constexpr unsigned GATHER_SOA_BLOCK = 256;
constexpr unsigned TOPOLOGY_BLOCK = 256;
constexpr unsigned LEAF_BLOCK = 256;  // 8 warps, 8 leaves
// A block runs on one host thread: small blocks spread a small tree's few
// hundred leaves over every core.
constexpr unsigned THREAD_LEAF_BLOCK = 16;
constexpr unsigned FULL_WARP = 0xFFFFFFFFu;

__device__ __forceinline__ float butterfly_min(float v) {
    for (int m = 16; m > 0; m >>= 1) v = fminf(v, __shfl_xor_sync(FULL_WARP, v, m));
    return v;
}
__device__ __forceinline__ float butterfly_max(float v) {
    for (int m = 16; m > 0; m >>= 1) v = fmaxf(v, __shfl_xor_sync(FULL_WARP, v, m));
    return v;
}
__device__ __forceinline__ float butterfly_sum(float v) {
    for (int m = 16; m > 0; m >>= 1) v += __shfl_xor_sync(FULL_WARP, v, m);
    return v;
}
}  // namespace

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

// Common-prefix length of leaf keys i and j, the sorted position serving as 32
// extra low-order key bits so that equal keys still compare distinct; -1 when
// j lies outside the key range.
__device__ __forceinline__ int delta_with_tiebreaker(int i, int j, unsigned long const* __restrict__ keys,
                                                     unsigned leaf_count) {
    if (j < 0 || j >= static_cast<int>(leaf_count)) return -1;
    const unsigned long ki = __ldg(keys + i);
    const unsigned long kj = __ldg(keys + j);
    if (ki != kj) return __clzll(static_cast<long long>(ki ^ kj));
    return 64 + __clz(i ^ j);
}

// One thread per internal node: the leaf range the node covers (one end is
// leaf i) and the split inside it, both found by common-prefix lengths alone.
__global__ void __launch_bounds__(TOPOLOGY_BLOCK)
build_binary_topology_kernel(unsigned long const* __restrict__ keys, BinaryNode* nodes, unsigned* parents,
                             unsigned leaf_count) {
    const unsigned index = blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= leaf_count - 1) return;
    const int i = static_cast<int>(index);

    const int d = delta_with_tiebreaker(i, i + 1, keys, leaf_count) <
                          delta_with_tiebreaker(i, i - 1, keys, leaf_count)
                      ? -1
                      : 1;
    const int delta_min = delta_with_tiebreaker(i, i - d, keys, leaf_count);
    int lmax = 2;
    while (delta_with_tiebreaker(i, i + lmax * d, keys, leaf_count) > delta_min) lmax *= 2;
    int l = 0;
    for (int t = lmax / 2; t >= 1; t /= 2)
        if (delta_with_tiebreaker(i, i + (l + t) * d, keys, leaf_count) > delta_min) l += t;
    const int j = i + l * d;
    const int delta_node = delta_with_tiebreaker(i, j, keys, leaf_count);

    int s = 0;
    for (int t = 1 << (31 - __clz(l)); t >= 1; t /= 2)
        if (s + t < l && delta_with_tiebreaker(i, i + (s + t) * d, keys, leaf_count) > delta_node) s += t;
    const int gamma = i + s * d + min(d, 0);

    const int num_internal = static_cast<int>(leaf_count) - 1;
    const unsigned left = static_cast<unsigned>(min(i, j) == gamma ? gamma + num_internal : gamma);
    const unsigned right = static_cast<unsigned>(max(i, j) == gamma + 1 ? gamma + 1 + num_internal : gamma + 1);
    nodes[i] = BinaryNode{left, right};
    parents[left] = index;
    parents[right] = index;
}

void build_binary_topology(unsigned long const* keys, BinaryNode* nodes, unsigned* parents, unsigned leaf_count,
                           cudaStream_t const& stream) {
    if (leaf_count == 0) return;
    CHECK_CUDA(torvex::launch_1d(build_binary_topology_kernel, leaf_count - 1, TOPOLOGY_BLOCK, 0, stream, keys,
                                 nodes, parents, leaf_count));
    // Nobody's child writes parents[0]: mark the root (with one leaf, the leaf).
    CHECK_CUDA(cudaMemsetAsync(parents, 0xFF, sizeof(unsigned), stream));
}

// The leaf's box with its quantised centre and radius, in node_boxes and in
// its coefficients; returns the expansion centre as every reader decodes it.
__device__ __forceinline__ Vec3 store_leaf_box(AABB box, Vec3 const& center, float radius, unsigned w,
                                               unsigned leaf_node, AABB* node_boxes,
                                               TailorCoefficientsF16* leaf_coefficients) {
    const Vec3 extent = box.diagonal();
    box.com.set(center, box.min, 1.0f / extent);
    box.com.setMaxDistance(radius, extent.inv_length());
    node_boxes[leaf_node] = box;
    leaf_coefficients[w].center_of_mass = box.com;
    return box.com.get(box.min, extent);
}

// The climb from a finished leaf. At each parent the float atomic is the
// arrival mark and the weight sum at once: the first child reads 0 and stops,
// the second merges both children. A zero weight would read as "no arrival
// yet", so an empty leaf climbs with `empty_leaf_weight`.
__device__ __forceinline__ void climb_from_leaf(unsigned leaf_node, float weight, float empty_leaf_weight,
                                                BinaryNode const* binary_nodes, AABB* node_boxes,
                                                unsigned const* parents, float* arrival_weights) {
    float own = weight != 0.0f ? weight : empty_leaf_weight;
    unsigned child = leaf_node;
    for (unsigned p = parents[child]; p != INVALID_INDEX; p = parents[child]) {
        __threadfence();  // publish the child's box before arriving
        const float old = atomicAdd(arrival_weights + p, own);
        if (old == 0.0f) return;
        __threadfence();
        const BinaryNode node = binary_nodes[p];
        const float wl = node.left == child ? own : old;
        const float wr = node.left == child ? old : own;
        node_boxes[p] = AABB::merge_weighted(load_bypassing_l1(node_boxes + node.left),
                                             load_bypassing_l1(node_boxes + node.right), wl, wr);
        own += old;
        child = p;
    }
}

// One warp per leaf: box, weighted centre and radius by butterfly reductions,
// the expansion about the decoded centre by 30 warp sums; then lane 0 climbs.
template <typename T>
__global__ void __launch_bounds__(LEAF_BLOCK)
populate_binary_tree_aabb_and_leaf_coefficients_kernel(SoAView<T> view, TailorCoefficientsF16* leaf_coefficients,
                                                       unsigned leaf_count, BinaryNode const* binary_nodes,
                                                       AABB* node_boxes, unsigned const* parents,
                                                       float* arrival_weights, unsigned n,
                                                       float empty_leaf_weight) {
    const unsigned g = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned w = g / LEAF_SIZE;
    const unsigned lane = g % LEAF_SIZE;
    if (w >= leaf_count) return;

    const bool present = g < n;
    const T element = T::load(view, g, n);
    AABB box = {{1e38f, 1e38f, 1e38f}, {-1e38f, -1e38f, -1e38f}, {0, 0, 0, 0}};
    float weight = 0.0f;
    Vec3 weighted = {0.0f, 0.0f, 0.0f};
    if (present) {
        box = element.get_aabb();
        weight = element.get_weight();
        weighted = element.centroid() * weight;
    }
    box.min = {butterfly_min(box.min.x), butterfly_min(box.min.y), butterfly_min(box.min.z)};
    box.max = {butterfly_max(box.max.x), butterfly_max(box.max.y), butterfly_max(box.max.z)};
    weighted = {butterfly_sum(weighted.x), butterfly_sum(weighted.y), butterfly_sum(weighted.z)};
    weight = butterfly_sum(weight);
    const Vec3 center = weight > 0.0f ? weighted / weight : Vec3{0.0f, 0.0f, 0.0f};
    const float radius = butterfly_max(present ? element.max_distance_to(center) : 0.0f);

    const unsigned leaf_node = leaf_count - 1 + w;
    if (lane == 0) store_leaf_box(box, center, radius, w, leaf_node, node_boxes, leaf_coefficients);
    __syncwarp();
    const Vec3 expansion_center = leaf_coefficients[w].center_of_mass.get(box.min, box.diagonal());

    Vec3 zero = {0.0f, 0.0f, 0.0f};
    Mat3x3 first = {};
    Tensor3_compressed second = {};
    if (present) element.get_tailor_terms(expansion_center, zero, first, second);
    zero = {warp_reduce_add_down(zero.x), warp_reduce_add_down(zero.y), warp_reduce_add_down(zero.z)};
    for (int k = 0; k < 9; ++k) first.data[k] = warp_reduce_add_down(first.data[k]);
    for (int k = 0; k < 18; ++k) second.data[k] = warp_reduce_add_down(second.data[k]);
    if (lane != 0) return;
    leaf_coefficients[w].zero_order = unbiased_zero_order(zero, w);
    leaf_coefficients[w].first_order = first;
    leaf_coefficients[w].second_order = second;
    climb_from_leaf(leaf_node, weight, empty_leaf_weight, binary_nodes, node_boxes, parents, arrival_weights);
}

// Lane 0's result of a warp reduction over the 32 slots, in the same pairing:
// slot i takes slot i + m for m = 16, 8, 4, 2, 1 (the butterfly's lane 0 pairs
// the same way), so the sums come out bit for bit as the warp's.
template <typename Op>
__device__ __forceinline__ float fold_slots(float (&v)[LEAF_SIZE], Op op) {
    for (unsigned m = LEAF_SIZE / 2; m > 0; m >>= 1)
        for (unsigned i = 0; i < m; ++i) v[i] = op(v[i], v[i + m]);
    return v[0];
}

// The same leaves as the warp body, one thread per leaf: its reductions become
// loops over the leaf's slots, so on the CPU device a leaf costs no fiber
// switch (the warp body parks every lane at each of its 45 warp operations).
template <typename T>
__global__ void __launch_bounds__(THREAD_LEAF_BLOCK)
leaf_coefficients_thread_per_leaf_kernel(SoAView<T> view, TailorCoefficientsF16* leaf_coefficients,
                                         unsigned leaf_count, BinaryNode const* binary_nodes, AABB* node_boxes,
                                         unsigned const* parents, float* arrival_weights, unsigned n,
                                         float empty_leaf_weight) {
    const unsigned w = blockIdx.x * blockDim.x + threadIdx.x;
    if (w >= leaf_count) return;
    const unsigned first_element = w * LEAF_SIZE;
    const unsigned count = min(LEAF_SIZE, n - first_element);
    T elements[LEAF_SIZE];
    for (unsigned i = 0; i < count; ++i) elements[i] = T::load(view, first_element + i, n);

    // Each slot's values, as the warp's lane holds them (absent slots: an
    // empty box, no weight), then folded as the warp folds them.
    float lo[3][LEAF_SIZE], hi[3][LEAF_SIZE], weighted[3][LEAF_SIZE], weights[LEAF_SIZE], v[LEAF_SIZE];
    for (unsigned i = 0; i < LEAF_SIZE; ++i) {
        AABB b = {{1e38f, 1e38f, 1e38f}, {-1e38f, -1e38f, -1e38f}, {0, 0, 0, 0}};
        float weight = 0.0f;
        Vec3 wc = {0.0f, 0.0f, 0.0f};
        if (i < count) {
            b = elements[i].get_aabb();
            weight = elements[i].get_weight();
            wc = elements[i].centroid() * weight;
        }
        for (int a = 0; a < 3; ++a) lo[a][i] = b.min[a], hi[a][i] = b.max[a], weighted[a][i] = wc[a];
        weights[i] = weight;
    }
    auto smaller = [](float a, float b) { return fminf(a, b); };
    auto larger = [](float a, float b) { return fmaxf(a, b); };
    auto plus = [](float a, float b) { return a + b; };
    const AABB box = {{fold_slots(lo[0], smaller), fold_slots(lo[1], smaller), fold_slots(lo[2], smaller)},
                      {fold_slots(hi[0], larger), fold_slots(hi[1], larger), fold_slots(hi[2], larger)},
                      {0, 0, 0, 0}};
    const Vec3 sum = {fold_slots(weighted[0], plus), fold_slots(weighted[1], plus), fold_slots(weighted[2], plus)};
    const float weight = fold_slots(weights, plus);
    const Vec3 center = weight > 0.0f ? sum / weight : Vec3{0.0f, 0.0f, 0.0f};
    for (unsigned i = 0; i < LEAF_SIZE; ++i) v[i] = i < count ? elements[i].max_distance_to(center) : 0.0f;
    const float radius = fold_slots(v, larger);

    const unsigned leaf_node = leaf_count - 1 + w;
    const Vec3 expansion_center =
        store_leaf_box(box, center, radius, w, leaf_node, node_boxes, leaf_coefficients);

    // The 30 terms of every slot, then each one summed over the slots.
    float terms[30][LEAF_SIZE];
    for (unsigned i = 0; i < LEAF_SIZE; ++i) {
        Vec3 zero = {0.0f, 0.0f, 0.0f};
        Mat3x3 first = {};
        Tensor3_compressed second = {};
        if (i < count) elements[i].get_tailor_terms(expansion_center, zero, first, second);
        for (int a = 0; a < 3; ++a) terms[a][i] = zero[a];
        for (int k = 0; k < 9; ++k) terms[3 + k][i] = first.data[k];
        for (int k = 0; k < 18; ++k) terms[12 + k][i] = second.data[k];
    }
    const Vec3 zero = {fold_slots(terms[0], plus), fold_slots(terms[1], plus), fold_slots(terms[2], plus)};
    Mat3x3 first;
    Tensor3_compressed second;
    for (int k = 0; k < 9; ++k) first.data[k] = fold_slots(terms[3 + k], plus);
    for (int k = 0; k < 18; ++k) second.data[k] = fold_slots(terms[12 + k], plus);
    leaf_coefficients[w].zero_order = unbiased_zero_order(zero, w);
    leaf_coefficients[w].first_order = first;
    leaf_coefficients[w].second_order = second;
    climb_from_leaf(leaf_node, weight, empty_leaf_weight, binary_nodes, node_boxes, parents, arrival_weights);
}

template <typename T>
void populate_binary_tree_aabb_and_leaf_coefficients(float const* geometry,
                                                     TailorCoefficientsF16* leaf_coefficients,
                                                     unsigned leaf_count, BinaryNode const* binary_nodes,
                                                     AABB* node_boxes, unsigned const* parents,
                                                     float* arrival_weights, unsigned n,
                                                     float empty_leaf_weight, cudaStream_t const& stream,
                                                     LeafBody body) {
    if (n == 0) return;
    if (body == LeafBody::thread_per_leaf) {
        CHECK_CUDA(torvex::launch_1d(leaf_coefficients_thread_per_leaf_kernel<T>, leaf_count, THREAD_LEAF_BLOCK, 0,
                                     stream, SoAView<T>{geometry, n}, leaf_coefficients, leaf_count, binary_nodes,
                                     node_boxes, parents, arrival_weights, n, empty_leaf_weight));
        return;
    }
    CHECK_CUDA(torvex::launch_1d(populate_binary_tree_aabb_and_leaf_coefficients_kernel<T>,
                                 static_cast<unsigned long long>(leaf_count) * LEAF_SIZE, LEAF_BLOCK, 0, stream,
                                 SoAView<T>{geometry, n}, leaf_coefficients, leaf_count, binary_nodes, node_boxes,
                                 parents, arrival_weights, n, empty_leaf_weight));
}

template void populate_binary_tree_aabb_and_leaf_coefficients<Triangle>(
    float const*, TailorCoefficientsF16*, unsigned, BinaryNode const*, AABB*, unsigned const*, float*, unsigned,
    float, cudaStream_t const&, LeafBody);
template void populate_binary_tree_aabb_and_leaf_coefficients<PointNormal>(
    float const*, TailorCoefficientsF16*, unsigned, BinaryNode const*, AABB*, unsigned const*, float*, unsigned,
    float, cudaStream_t const&, LeafBody);
