// BVH8 traversal: persistent warps, each taking batches of 32 Morton-ordered
// queries and walking the tree once for all of them with one shared stack.
#include "traversal.h"

#include "../utils.h"
#include "common.h"
#include "../cpu/cpu_build.h"
#include "launch.h"
#include "leaf_range.h"
#include "node_approx.h"

#include <climits>

namespace {

constexpr unsigned FULL_MASK = 0xFFFFFFFFu;
constexpr unsigned TRAVERSAL_BLOCK = 128;
constexpr unsigned WARPS_PER_BLOCK = TRAVERSAL_BLOCK / 32;
constexpr unsigned SINGLE_LEAF_BLOCK = 256;
constexpr unsigned STACK_SIZE = 64;

// Skip levels: a lane takes part in a node popped from stack position p while
// its level is above p; having approximated the node at position p it sets its
// level to p, which mutes it for that node's whole subtree (all of it is pushed
// at positions p and above).
constexpr int TAKES_PART = INT_MAX;
constexpr int NO_QUERY = -1;

#if defined(TORVEX_TRAVERSAL_STATS)
__device__ TraversalStats d_traversal_stats;
using Counters = TraversalStats;
#define TORVEX_COUNT(counters, field, n) ((counters).field += (n))
#else
struct Counters {};
#define TORVEX_COUNT(counters, field, n) ((void)(counters))
#endif

// One query per lane; positions are in the engine's stored units.
struct QueryLane {
    unsigned index;  // in the caller's array
    Vec3 position;
    float sum;
    int skip_level;
};

// The tree and geometry one walk reads, all read only.
template <typename T>
struct WalkInputs {
    BVH8Node const* nodes;
    LeafPointers const* leaf_pointers;
    TailorCoefficientsF16 const* leaf_coefficients;
    SoAView<T> geometry;
    unsigned num_elements;
    float node_beta_squared;  // beta^2 as the packed node records' precision needs (acceptance.h)
    float leaf_beta_squared;  // beta^2
    float inv_eps;
    float clearance_squared;  // T::far_field_clearance_squared(inv_eps)
};

// The warp's own part of the block's shared memory.
struct WarpShared {
    unsigned* stack;
    BVH8Node* node;
    LeafPointers* leaves;
};


// The warp copies one record into shared memory, word w by lane w % 32, then
// waits until every word is there.
template <typename T>
__device__ __forceinline__ void load_shared_cooperative(T* destination, T const* source,
                                                        unsigned lane) {
    static_assert(sizeof(T) % sizeof(unsigned) == 0, "records are whole words");
    unsigned* to = reinterpret_cast<unsigned*>(destination);
    unsigned const* from = reinterpret_cast<unsigned const*>(source);
    for (unsigned w = lane; w < sizeof(T) / sizeof(unsigned); w += 32) to[w] = __ldg(from + w);
    __syncwarp();
}

// Butterfly sum: every lane gets the total. Every lane also gets the same bits
// (each step adds two equal partial sums in either order), and the order does
// not depend on which lane owns the query.
__device__ __forceinline__ float warp_reduce_add_xor(float value) {
    for (int distance = 16; distance > 0; distance >>= 1)
        value += __shfl_xor_sync(FULL_MASK, value, distance);
    return value;
}

// The owner lane's query position in every lane: x and y travel together as
// one 64-bit shuffle (two 32-bit moves on a GPU, one exchange on the CPU
// device, where every warp operation is a rendezvous of the lanes).
__device__ __forceinline__ Vec3 broadcast_position(Vec3 const& position, int owner) {
    const unsigned long long xy = (static_cast<unsigned long long>(float_as_bits(position.y)) << 32) |
                                  float_as_bits(position.x);
    const unsigned long long moved = __shfl_sync(FULL_MASK, xy, owner);
    return {bits_as_float(static_cast<std::uint32_t>(moved)), bits_as_float(static_cast<std::uint32_t>(moved >> 32)),
            __shfl_sync(FULL_MASK, position.z, owner)};
}

// Whether any slot of a node's child_meta is of type Leaf (code 2 = binary 10).
__device__ __forceinline__ bool has_leaf_slot(unsigned child_meta) {
    return ((child_meta & 0xAAAAu) & ~((child_meta & 0x5555u) << 1)) != 0;
}

__device__ __forceinline__ QueryLane take_query(Vec3 const* queries, unsigned const* order,
                                                unsigned long long base, unsigned lane,
                                                unsigned num_queries, float scale) {
    QueryLane query{0, {0.0f, 0.0f, 0.0f}, 0.0f, NO_QUERY};
    if (lane < num_queries - base) {
        query.index = __ldg(order + base + lane);
        query.position = load_read_only(queries + query.index) * scale;
        query.skip_level = TAKES_PART;
    }
    return query;
}

// Inner-node test and, when it passes and the far field is finite, the node's
// far field added to the sum.
template <typename T>
__device__ __forceinline__ bool approximate_node(WalkInputs<T> const& in, BVH8Node const& node,
                                                 QueryLane& query, Counters& counters) {
    TORVEX_COUNT(counters, lane_node_tests, 1);
    if (!should_inner_node_be_approximated(query.position, node.bounds, in.node_beta_squared,
                                           in.clearance_squared))
        return false;
    const Vec3 center = node.bounds.com.get(node.bounds.min, node.bounds.diagonal());
    const float value = compute_node_approximation(query.position, center,
                                                   node.tailor.get_tailor_zero_order(),
                                                   node.tailor.get_tailor_first_order(),
                                                   node.tailor.get_tailor_second_order());
    if (!far_field_usable(value)) return false;
    query.sum += value;
    TORVEX_COUNT(counters, node_far_fields, 1);
    return true;
}

// A leaf's far field, about its centre decoded against its decoded 8-bit box.
__device__ __forceinline__ float leaf_far_field(TailorCoefficientsF16 const* record,
                                                AABB const& box, Vec3 const& query) {
    const TailorCoefficientsF16 c = load_read_only(record);
    const Vec3 center = c.center_of_mass.get(box.min, box.diagonal());
    return compute_node_approximation(query, center, c.zero_order, c.first_order, c.second_order);
}

// Exact sum of one leaf for the lanes in `mask`: lane i holds element 32 l + i,
// and the queries are taken one at a time, so the leaf is read once per visit.
template <typename T>
__device__ void sum_leaf_exactly(WalkInputs<T> const& in, unsigned leaf, unsigned mask,
                                 QueryLane& query, unsigned lane, Counters& counters) {
    const unsigned e = leaf * LEAF_SIZE + lane;
    const bool present = e < in.num_elements;
    const T element = T::load(in.geometry, e, in.num_elements);
    if (lane == 0) TORVEX_COUNT(counters, exact_leaf_visits, 1);
    while (mask != 0) {
        const int owner = __ffs(static_cast<int>(mask)) - 1;
        mask &= mask - 1;
        const Vec3 q = broadcast_position(query.position, owner);
        const float x = present ? element.contributionToQuery(q, in.inv_eps) : 0.0f;
        const float total = warp_reduce_add_xor(x);
        if (lane == static_cast<unsigned>(owner)) {
            query.sum += total;
            TORVEX_COUNT(counters, exact_lane_leaves, 1);
            TORVEX_COUNT(counters, exact_element_evaluations, min(LEAF_SIZE, in.num_elements - leaf * LEAF_SIZE));
        }
        if (lane == 0) TORVEX_COUNT(counters, warp_operations, 7);
    }
}

// An internal child that finds the stack full (only in trees deeper than any
// that fit 64 entries) is handled during its parent's visit instead: each lane
// that needs it applies the inner-node test, and the lanes it does not pass sum
// the child's whole leaf range exactly. Whether the stack is full at a node
// depends only on the tree (every visited node's ancestors pushed all their
// internal children), so a query's value still does not depend on its batch.
template <typename T>
__device__ void visit_overflow_child(WalkInputs<T> const& in, unsigned child, bool needs_children,
                                     QueryLane& query, unsigned lane, Counters& counters) {
    const bool exact = needs_children && !approximate_node(in, in.nodes[child], query, counters);
    const unsigned mask = __ballot_sync(FULL_MASK, exact);
    if (lane == 0) TORVEX_COUNT(counters, overflow_children, 1);
    if (lane == 0) TORVEX_COUNT(counters, warp_operations, 1);
    if (mask == 0) return;
    const unsigned last = last_leaf(in.nodes, in.leaf_pointers, child);
    for (unsigned leaf = first_leaf(in.nodes, in.leaf_pointers, child); leaf <= last; ++leaf)
        sum_leaf_exactly(in, leaf, mask, query, lane, counters);
}

// A leaf child during its parent's visit: far field for the needing lanes whose
// leaf test passes and whose far field is finite, one exact evaluation for all
// the others together.
template <typename T>
__device__ void visit_leaf(WalkInputs<T> const& in, BVH8Node const& node, unsigned slot,
                           unsigned leaf, bool needs_children, QueryLane& query, unsigned lane,
                           Counters& counters) {
    bool exact = false;
    if (needs_children) {
        const AABB box = AABB::from_approximation(node.bounds, node.child_boxes[slot]);
        exact = true;
        if (should_leaf_node_be_approximated(query.position, leaf_test_box(node.bounds, box),
                                             in.leaf_beta_squared, in.clearance_squared)) {
            const float value = leaf_far_field(in.leaf_coefficients + leaf, box, query.position);
            if (far_field_usable(value)) {
                query.sum += value;
                exact = false;
                TORVEX_COUNT(counters, leaf_far_fields, 1);
            }
        }
    }
    const unsigned mask = __ballot_sync(FULL_MASK, exact);
    if (lane == 0) TORVEX_COUNT(counters, warp_operations, 1);
    if (mask != 0) sum_leaf_exactly(in, leaf, mask, query, lane, counters);
}

// Leaves are handled now, in slot order; internal children are pushed in slot
// order whether or not every lane needs them, so they are visited from the
// highest slot down.
template <typename T>
__device__ void visit_children(WalkInputs<T> const& in, WarpShared const& shared,
                               unsigned node_index, int p, unsigned& count, QueryLane& query,
                               unsigned lane, Counters& counters) {
    BVH8Node const& node = *shared.node;
    const bool needs_children = query.skip_level > p;
    // The slot types are in shared memory, the same for every lane: no vote needed.
    if (has_leaf_slot(node.child_meta)) {
        load_shared_cooperative(shared.leaves, in.leaf_pointers + node_index, lane);
        if (lane == 0) TORVEX_COUNT(counters, warp_operations, 1);
    }
    unsigned internal = 0;
    for (unsigned slot = 0; slot < 8; ++slot) {
        const ChildType type = node.getChildMeta(slot);
        if (type == ChildType::Empty) continue;
        if (type == ChildType::Leaf) {
            visit_leaf(in, node, slot, shared.leaves->leaf_index[slot], needs_children, query,
                       lane, counters);
            continue;
        }
        const unsigned child = node.child_base + internal++;
        if (count < STACK_SIZE) {
            if (lane == 0) shared.stack[count] = child;
            ++count;
        } else {
            visit_overflow_child(in, child, needs_children, query, lane, counters);
        }
    }
}

// One walk from the root for the warp's 32 queries. Only lane 0 touches the
// stack; the count is the same in every lane.
template <typename T>
__device__ void walk_tree(WalkInputs<T> const& in, WarpShared const& shared, QueryLane& query,
                          unsigned lane, Counters& counters) {
    unsigned count = 1;
    if (lane == 0) shared.stack[0] = 0;
    while (count > 0) {
        const int p = static_cast<int>(--count);
        unsigned node_index = 0;
        if (lane == 0) node_index = shared.stack[p];
        node_index = __shfl_sync(FULL_MASK, node_index, 0);
        __syncwarp();  // every lane is done with the previous node
        load_shared_cooperative(shared.node, in.nodes + node_index, lane);
        if (query.skip_level > p) {
            query.skip_level = TAKES_PART;
            if (approximate_node(in, *shared.node, query, counters)) query.skip_level = p;
        }
        const bool any_needs_children = __any_sync(FULL_MASK, query.skip_level > p);
        if (lane == 0) TORVEX_COUNT(counters, node_visits, 1);
        if (lane == 0) TORVEX_COUNT(counters, warp_operations, 4);
        if (any_needs_children) visit_children(in, shared, node_index, p, count, query, lane, counters);
    }
}

__device__ __forceinline__ void flush_counters(Counters const& counters) {
#if defined(TORVEX_TRAVERSAL_STATS)
    constexpr unsigned fields = sizeof(TraversalStats) / sizeof(unsigned long long);
    auto const* from = reinterpret_cast<unsigned long long const*>(&counters);
    auto* to = reinterpret_cast<unsigned long long*>(&d_traversal_stats);
    for (unsigned k = 0; k < fields; ++k)
        if (from[k] != 0) atomicAdd(to + k, from[k]);
#else
    (void)counters;
#endif
}

template <typename T>
__global__ void __launch_bounds__(TRAVERSAL_BLOCK) compute_winding_numbers_kernel(
    Vec3 const* queries, unsigned const* sorted_query_indices, BVH8Node const* nodes,
    LeafPointers const* leaf_pointers, TailorCoefficientsF16 const* leaf_coefficients,
    SoAView<T> geometry, unsigned num_queries, unsigned num_elements, float* out,
    unsigned long long* work_counter, float beta_squared, float inv_eps, float scale) {
    __shared__ unsigned shared_stack[WARPS_PER_BLOCK][STACK_SIZE];
    __shared__ BVH8Node current_node_cache[WARPS_PER_BLOCK];
    __shared__ LeafPointers shared_leaf_ptrs[WARPS_PER_BLOCK];
    const unsigned warp = threadIdx.x / 32;
    const unsigned lane = threadIdx.x % 32;
    const WarpShared shared{shared_stack[warp], &current_node_cache[warp], &shared_leaf_ptrs[warp]};
    const WalkInputs<T> in{nodes,
                           leaf_pointers,
                           leaf_coefficients,
                           geometry,
                           num_elements,
                           precision_beta_squared(beta_squared, PACKED_NODE_ONSET),
                           beta_squared,
                           inv_eps,
                           T::far_field_clearance_squared(inv_eps)};
    Counters counters{};
    for (;;) {
        // 64-bit: warps take batches past the end before they stop, which a
        // 32-bit counter could wrap back into the queries.
        unsigned long long base = 0;
        if (lane == 0) base = atomicAdd(work_counter, 32ull);
        base = __shfl_sync(FULL_MASK, base, 0);
        if (base >= num_queries) break;
        if (lane == 0) TORVEX_COUNT(counters, batches, 1);
        if (lane == 0) TORVEX_COUNT(counters, warp_operations, 1);
        QueryLane query = take_query(queries, sorted_query_indices, base, lane, num_queries, scale);
        walk_tree(in, shared, query, lane, counters);
        if (query.skip_level != NO_QUERY) out[query.index] = query.sum;
    }
    flush_counters(counters);
}

// Geometry of at most one leaf has no tree: every thread sums all elements
// for its query, from one shared copy per block.
template <typename T>
__global__ void compute_winding_numbers_single_leaf_kernel(Vec3 const* queries,
                                                           unsigned const* sorted_query_indices,
                                                           SoAView<T> geometry,
                                                           unsigned num_queries,
                                                           unsigned num_elements, float* out,
                                                           float inv_eps, float scale) {
    __shared__ T shared_geometry[LEAF_SIZE];
    if (threadIdx.x < num_elements)
        shared_geometry[threadIdx.x] = T::load(geometry, threadIdx.x, num_elements);
    __syncthreads();
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= num_queries) return;
    const unsigned idx = sorted_query_indices[i];
    const Vec3 q = queries[idx] * scale;
    float sum = 0.0f;
    for (unsigned e = 0; e < num_elements; ++e)
        sum += shared_geometry[e].contributionToQuery(q, inv_eps);
    out[idx] = sum;
}

}  // namespace

template <typename T>
unsigned persistent_grid_size() {
    // Persistent warps: exactly as many blocks as the device holds at once.
    int device = 0;
    CHECK_CUDA(cudaGetDevice(&device));
    int blocks_per_multiprocessor = 0;
    CHECK_CUDA(cudaOccupancyMaxActiveBlocksPerMultiprocessor(
        &blocks_per_multiprocessor, compute_winding_numbers_kernel<T>, TRAVERSAL_BLOCK, 0));
    int multiprocessors = 0;
    CHECK_CUDA(cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, device));
    return static_cast<unsigned>(multiprocessors * blocks_per_multiprocessor);
}

template unsigned persistent_grid_size<Triangle>();
template unsigned persistent_grid_size<PointNormal>();

template <typename T>
void compute_winding_numbers_warp_walk(ComputeWindingNumbersParams<T> const& params, unsigned grid,
                                       cudaStream_t const& stream) {
    if (params.num_queries == 0) return;
    const float inv_eps = 1.0f / (params.epsilon * params.scale);
    if (params.num_elements <= LEAF_SIZE) {
        CHECK_CUDA(torvex::launch_1d(compute_winding_numbers_single_leaf_kernel<T>,
                                     params.num_queries, SINGLE_LEAF_BLOCK, 0, stream,
                                     params.queries, params.sorted_query_indices, params.geometry,
                                     params.num_queries, params.num_elements, params.out, inv_eps,
                                     params.scale));
        return;
    }
    CHECK_CUDA(cudaMemsetAsync(params.work_counter, 0, sizeof(unsigned long long), stream));
    CHECK_CUDA(torvex::launch_kernel(
        compute_winding_numbers_kernel<T>, dim3(grid), dim3(TRAVERSAL_BLOCK), 0, stream,
        params.queries, params.sorted_query_indices, params.nodes, params.leaf_pointers,
        params.leaf_coefficients, params.geometry, params.num_queries, params.num_elements,
        params.out, params.work_counter, params.beta * params.beta, inv_eps, params.scale));
}

template <typename T>
void compute_winding_numbers(ComputeWindingNumbersParams<T> const& params, unsigned grid,
                             cudaStream_t const& stream) {
    if constexpr (torvex::CPU_BUILD)
        if (params.num_queries != 0 && params.num_elements > LEAF_SIZE && params.cpu_tree.nodes != nullptr) {
            compute_winding_numbers_cpu_packet_walk(params, params.cpu_tree, stream);
            return;
        }
    compute_winding_numbers_warp_walk(params, grid, stream);
}

#define TORVEX_INSTANTIATE_TRAVERSAL(T)                                                                 \
    template void compute_winding_numbers<T>(ComputeWindingNumbersParams<T> const&, unsigned,          \
                                             cudaStream_t const&);                                      \
    template void compute_winding_numbers_warp_walk<T>(ComputeWindingNumbersParams<T> const&, unsigned, \
                                                       cudaStream_t const&);
TORVEX_INSTANTIATE_TRAVERSAL(Triangle)
TORVEX_INSTANTIATE_TRAVERSAL(PointNormal)

#if defined(TORVEX_TRAVERSAL_STATS)
void reset_traversal_stats() {
    const TraversalStats zero{};
    CHECK_CUDA(cudaMemcpyToSymbol(d_traversal_stats, &zero, sizeof(zero)));
}

TraversalStats read_traversal_stats() {
    TraversalStats stats{};
    CHECK_CUDA(cudaMemcpyFromSymbol(&stats, d_traversal_stats, sizeof(stats)));
    return stats;
}
#endif
