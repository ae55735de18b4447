#include "binary2bvh8.h"

#include "../geometry.h"
#include "../utils.h"
#include "common.h"
#include "launch.h"

#include <stdexcept>

namespace {

constexpr unsigned CONVERT_BLOCK = 256;
constexpr unsigned DISTANCE_BLOCK = 128;
// A block runs on one host thread: small blocks spread a small tree's leaves
// over every core.
constexpr unsigned THREAD_DISTANCE_BLOCK = 16;

// Opens binary node b and then, while fewer than 8 candidates exist, the
// internal candidate with the largest squared half diagonal (ties to the
// lowest position). b itself is opened whatever its box holds: a node whose
// box is not finite (NaN radius) could otherwise not be opened and would be
// queued again for ever. For finite boxes b is the largest candidate anyway.
__device__ __forceinline__ unsigned collapse(unsigned b, ConvertBinary2BVH8Params const& p, unsigned (&list)[8]) {
    const unsigned num_internal = p.leaf_count - 1;
    float radius[8];
    const BinaryNode root = p.binary_nodes[b];
    list[0] = root.left;
    list[1] = root.right;
    radius[0] = root.left < num_internal ? p.node_boxes[root.left].radius_sq() : -1.0f;
    radius[1] = root.right < num_internal ? p.node_boxes[root.right].radius_sq() : -1.0f;
    unsigned c = 2;
    while (c < 8) {
        int best = -1;
        float best_radius = -1.0f;
        for (unsigned j = 0; j < 8; ++j)
            if (j < c && list[j] < num_internal && radius[j] > best_radius) {
                best = static_cast<int>(j);
                best_radius = radius[j];
            }
        if (best < 0) break;
        const BinaryNode opened = p.binary_nodes[list[best]];
        list[best] = opened.left;
        list[c] = opened.right;
        radius[best] = opened.left < num_internal ? p.node_boxes[opened.left].radius_sq() : -1.0f;
        radius[c] = opened.right < num_internal ? p.node_boxes[opened.right].radius_sq() : -1.0f;
        ++c;
    }
    return c;
}

// Writes BVH8 node `node` from the collapsed candidates of binary node b; its
// internal children go to the next level's queue from `position` on. The node
// is assembled zeroed and stored whole: empty slots' boxes, the expansion block
// (filled by the upward pass) and the reserved word are read by the walk's
// word-by-word copy, so none may be left unwritten.
__device__ __forceinline__ void write_node(ConvertBinary2BVH8Params const& p, unsigned b, unsigned node,
                                           unsigned const (&list)[8], unsigned c, unsigned* write_queue,
                                           unsigned position, unsigned child_base) {
    const unsigned num_internal = p.leaf_count - 1;
    const AABB r = p.node_boxes[b];
    const Vec3 inv_extent = 1.0f / (r.max - r.min);
    BVH8Node out;
    memset(&out, 0, sizeof out);
    LeafPointers leaves;
    unsigned k = 0;
    for (unsigned j = 0; j < 8; ++j) {
        ChildType type = ChildType::Empty;
        leaves.leaf_index[j] = INVALID_INDEX;
        if (j < c) {
            const unsigned x = list[j];
            out.child_boxes[j] = AABB8BitApprox::quantize_aabb(p.node_boxes[x], r.min, inv_extent);
            if (x >= num_internal) {
                type = ChildType::Leaf;
                p.leaf_parents[x - num_internal] = node;
                leaves.leaf_index[j] = x - num_internal;
            } else {
                type = ChildType::Internal;
                write_queue[position + k] = x;
                p.node_parents[child_base + k] = node;
                ++k;
            }
        }
        out.setChildMeta(j, type);
    }
    out.bounds = r;
    out.child_base = child_base;
    p.bvh8_nodes[node] = out;
    p.leaf_pointers[node] = leaves;
}

}  // namespace

// Breadth-first, one tree level per pass of the whole grid: every queued binary
// node becomes one node, its internal candidates the next level's queue.
__global__ void __launch_bounds__(CONVERT_BLOCK) convert_binary_tree_to_bvh8_kernel(ConvertBinary2BVH8Params p) {
    using BlockScan = torvex::BlockScan<unsigned, CONVERT_BLOCK>;
    __shared__ typename BlockScan::TempStorage temp_storage;
    __shared__ unsigned global_base;
    cooperative_groups::grid_group grid = cooperative_groups::this_grid();
    const unsigned rank = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned grid_threads = gridDim.x * blockDim.x;

    if (rank == 0) {
        p.queue_a[0] = 0;
        p.node_parents[0] = INVALID_INDEX;
        *p.next_count = 0;
    }
    grid.sync();

    unsigned level_size = 1, level_base = 0, level = 0;
    while (level_size != 0) {
        grid.sync();
        unsigned const* read_queue = (level & 1) ? p.queue_b : p.queue_a;
        unsigned* write_queue = (level & 1) ? p.queue_a : p.queue_b;
        // Every thread of a block runs the same number of iterations, so all
        // of them reach the block scan.
        const unsigned padded = (level_size + CONVERT_BLOCK - 1) / CONVERT_BLOCK * CONVERT_BLOCK;
        for (unsigned i = rank; i < padded; i += grid_threads) {
            unsigned list[8];
            unsigned c = 0, internal = 0, b = 0;
            if (i < level_size) {
                b = read_queue[i];
                c = collapse(b, p, list);
                for (unsigned j = 0; j < 8; ++j) internal += (j < c && list[j] < p.leaf_count - 1) ? 1u : 0u;
            }
            unsigned offset = 0, block_total = 0;
            BlockScan(temp_storage).ExclusiveSum(internal, offset, block_total);
            if (threadIdx.x == 0) global_base = atomicAdd(p.next_count, block_total);
            __syncthreads();
            if (i >= level_size) break;
            const unsigned position = global_base + offset;
            write_node(p, b, level_base + i, list, c, write_queue, position, level_base + level_size + position);
        }
        grid.sync();
        const unsigned next_size = __ldcg(p.next_count);
        level_base += level_size;
        ++level;
        grid.sync();
        if (rank == 0) *p.next_count = 0;
        grid.sync();
        level_size = next_size;
    }
    if (rank == 0) *p.bvh8_node_count = level_base;
}

void convert_binary_tree_to_bvh8(ConvertBinary2BVH8Params params, int device, cudaStream_t const& stream) {
    if (params.leaf_count == 1) {
        CHECK_CUDA(cudaMemsetAsync(params.leaf_parents, 0xFF, sizeof(unsigned), stream));
        CHECK_CUDA(cudaMemsetAsync(params.bvh8_node_count, 0, sizeof(unsigned), stream));
    }
    if (params.leaf_count < 2) return;
    int blocks_per_sm = 0;
    CHECK_CUDA(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks_per_sm, convert_binary_tree_to_bvh8_kernel,
                                                             CONVERT_BLOCK, 0));
    cudaDeviceProp properties{};
    CHECK_CUDA(cudaGetDeviceProperties(&properties, device));
    if (!properties.cooperativeLaunch) throw std::runtime_error("Device does not support Cooperative Launch");
    unsigned blocks = static_cast<unsigned>(blocks_per_sm * properties.multiProcessorCount);
    // Five grid syncs a level, each one a meeting of the host threads: on a
    // busy machine the latest of them sets the pace, costing more than the
    // work of a whole level. One block keeps every sync a block barrier on one
    // host thread (the grid-stride loop needs no more). The tree is one a full
    // grid could build too: blocks take their places in a level as they arrive.
    if (torvex::CPU_BUILD) blocks = blocks > 0 ? 1 : 0;
    void* args[] = {&params};
    cudaLaunchCooperativeKernel(convert_binary_tree_to_bvh8_kernel, dim3(blocks), dim3(CONVERT_BLOCK), args, 0,
                                stream);
    CHECK_CUDA(cudaGetLastError());
}

// Node distance bounds.
// One warp per leaf climbs from the leaf's node to the root and raises each
// ancestor's radius to the leaf's farthest element point. Radii are >= 0, so
// their int bit patterns order like the values and int atomicMax combines them.
template <typename T>
__global__ void __launch_bounds__(DISTANCE_BLOCK)
    compute_exact_max_distances_kernel(BVH8Node const* nodes, SoAView<T> view, unsigned const* leaf_parents,
                                       unsigned const* node_parents, float* max_distances,
                                       unsigned element_count, unsigned n) {
    // Nodes near the root are reached by every warp: fold them per block first.
    __shared__ int shared_max_dists[DISTANCE_BLOCK];
    const unsigned t = threadIdx.x;
    shared_max_dists[t] = 0;
    __syncthreads();

    const unsigned idx = blockIdx.x * DISTANCE_BLOCK + t;
    const T element = T::load(view, idx, element_count);
    unsigned node = idx < element_count ? __ldg(leaf_parents + idx / 32) : INVALID_INDEX;
    while (__any_sync(0xFFFFFFFFu, node != INVALID_INDEX)) {
        float d = 0.0f;
        if (node != INVALID_INDEX) {
            const AABB bounds = nodes[node].bounds;
            d = element.max_distance_to(bounds.center());
        }
        for (int offset = 1; offset < 32; offset *= 2) d = fmaxf(d, __shfl_down_sync(0xFFFFFFFFu, d, offset));
        if ((t & 31) == 0 && node != INVALID_INDEX) {
            if (node < DISTANCE_BLOCK) atomicMax(&shared_max_dists[node], __float_as_int(d));
            else atomicMax(reinterpret_cast<int*>(max_distances) + node, __float_as_int(d));
        }
        if (node != INVALID_INDEX) node = __ldcg(node_parents + node);
    }
    __syncthreads();
    if (t < n && shared_max_dists[t] > 0) atomicMax(reinterpret_cast<int*>(max_distances) + t, shared_max_dists[t]);
}

// One thread per leaf: the same climb, the leaf's farthest element found by a
// loop instead of warp shuffles (a maximum, so the same value).
template <typename T>
__global__ void __launch_bounds__(THREAD_DISTANCE_BLOCK)
    max_distances_thread_per_leaf_kernel(BVH8Node const* nodes, SoAView<T> view, unsigned const* leaf_parents,
                                         unsigned const* node_parents, float* max_distances,
                                         unsigned element_count, unsigned leaf_count) {
    const unsigned leaf = blockIdx.x * blockDim.x + threadIdx.x;
    if (leaf >= leaf_count) return;
    const unsigned first = leaf * LEAF_SIZE;
    const unsigned count = min(LEAF_SIZE, element_count - first);
    T elements[LEAF_SIZE];
    for (unsigned i = 0; i < count; ++i) elements[i] = T::load_unchecked(view, first + i);
    for (unsigned node = __ldg(leaf_parents + leaf); node != INVALID_INDEX; node = __ldcg(node_parents + node)) {
        const Vec3 centre = nodes[node].bounds.center();
        float d = 0.0f;
        for (unsigned i = 0; i < count; ++i) d = fmaxf(d, elements[i].max_distance_to(centre));
        atomicMax(reinterpret_cast<int*>(max_distances) + node, __float_as_int(d));
    }
}

__global__ void quantize_bvh8_distances_kernel(BVH8Node* nodes, float const* max_distances, unsigned n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const float d = __ldg(max_distances + i);
    AABB& bounds = nodes[i].bounds;
    bounds.com.setMaxDistance(d, bounds.diagonal().inv_length());
}

template <typename T>
void compute_max_distances(BVH8Node* nodes, float const* geometry, unsigned const* leaf_parents,
                           unsigned const* node_parents, float* max_distances, unsigned element_count,
                           unsigned n, cudaStream_t const& stream, LeafBody body) {
    if (n == 0) return;
    if (body == LeafBody::thread_per_leaf) {
        const unsigned leaf_count = (element_count + LEAF_SIZE - 1) / LEAF_SIZE;
        CHECK_CUDA(torvex::launch_1d(max_distances_thread_per_leaf_kernel<T>, leaf_count, THREAD_DISTANCE_BLOCK, 0,
                                     stream, nodes, SoAView<T>{geometry, element_count}, leaf_parents, node_parents,
                                     max_distances, element_count, leaf_count));
    } else {
        CHECK_CUDA(torvex::launch_1d(compute_exact_max_distances_kernel<T>, element_count, DISTANCE_BLOCK, 0, stream,
                                     nodes, SoAView<T>{geometry, element_count}, leaf_parents, node_parents,
                                     max_distances, element_count, n));
    }
    CHECK_CUDA(torvex::launch_1d(quantize_bvh8_distances_kernel, n, 256, 0, stream, nodes, max_distances, n));
}

template void compute_max_distances<Triangle>(BVH8Node*, float const*, unsigned const*, unsigned const*, float*,
                                              unsigned, unsigned, cudaStream_t const&, LeafBody);
template void compute_max_distances<PointNormal>(BVH8Node*, float const*, unsigned const*, unsigned const*, float*,
                                                 unsigned, unsigned, cudaStream_t const&, LeafBody);
