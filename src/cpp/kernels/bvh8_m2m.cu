#include "bvh8_m2m.h"

#include "../aabb.h"
#include "../bvh8.h"
#include "../geometry.h"
#include "../tailor_coefficients.h"
#include "../utils.h"
#include "common.h"
#include "expansion_translate.h"
#include "launch.h"

#include <cstring>

namespace {

constexpr unsigned M2M_BLOCK = 256;

// Moments of a child about a centre moved by d = child centre - parent centre.
__device__ __forceinline__ TailorCoefficients translate(TailorCoefficients const& c, Vec3 const& d) {
    float values[30];
    memcpy(values, &c, sizeof(values));
    const float dv[3] = {d.x, d.y, d.z};
    float moved[30];
    translate_expansion<float>([&](int k) { return values[k]; }, dv, moved);
    TailorCoefficients t;
    memcpy(&t, moved, sizeof(t));
    return t;
}

// Number of non-empty slots of a node's 16-bit slot types (2 bits per slot).
__device__ __forceinline__ unsigned occupied_children(std::uint16_t child_meta) {
    unsigned count = 0;
    for (unsigned s = 0; s < 8; ++s) count += ((child_meta >> (2u * s)) & 3u) != 0u;
    return count;
}

__device__ __forceinline__ void accumulate(TailorCoefficients& sum, TailorCoefficients const& t) {
    sum.zero_order += t.zero_order;
    sum.first_order += t.first_order;
    sum.second_order += t.second_order;
}

template <typename T>
__global__ void recentre_leaf_expansions_kernel(SoAView<T> view, unsigned n, BVH8Node const* nodes,
                                                LeafPointers const* leaf_pointers, unsigned const* leaf_parents,
                                                TailorCoefficientsF16* leaf_coefficients, unsigned num_leaves) {
    const unsigned leaf = blockIdx.x * blockDim.x + threadIdx.x;
    if (leaf >= num_leaves) return;
    const unsigned parent = leaf_parents[leaf];
    if (parent == INVALID_INDEX) return;
    unsigned slot = 0;
    while (slot < 7 && leaf_pointers[parent].leaf_index[slot] != leaf) ++slot;
    TailorCoefficientsF16 record = leaf_coefficients[leaf];
    const Vec3 centre = leaf_expansion_centre(nodes[parent], slot, record);
    const unsigned first = leaf * LEAF_SIZE;
    const unsigned count = min(LEAF_SIZE, n - first);
    Vec3 zero = {0.0f, 0.0f, 0.0f};
    Mat3x3 first_order = {};
    Tensor3_compressed second_order = {};
    for (unsigned i = 0; i < count; ++i) {
        Vec3 z = {0.0f, 0.0f, 0.0f};
        Mat3x3 f = {};
        Tensor3_compressed s = {};
        T::load_unchecked(view, first + i).get_tailor_terms(centre, z, f, s);
        zero += z;
        first_order += f;
        second_order += s;
    }
    record.zero_order = unbiased_zero_order(zero, leaf);
    record.first_order = first_order;
    record.second_order = second_order;
    leaf_coefficients[leaf] = record;
}

}  // namespace

__host__ __device__ Vec3 leaf_expansion_centre(BVH8Node const& node, unsigned slot,
                                               TailorCoefficientsF16 const& leaf) {
    const AABB box = AABB::from_approximation(node.bounds, node.child_boxes[slot]);
    return leaf.center_of_mass.get(box.min, box.diagonal());
}

template <typename T>
void recentre_leaf_expansions(float const* geometry, unsigned element_count, BVH8Node const* nodes,
                              LeafPointers const* leaf_pointers, unsigned const* leaf_parents,
                              TailorCoefficientsF16* leaf_coefficients, unsigned num_leaves,
                              cudaStream_t const& stream) {
    CHECK_CUDA(torvex::launch_1d(recentre_leaf_expansions_kernel<T>, num_leaves, M2M_BLOCK, 0, stream,
                                 SoAView<T>{geometry, element_count}, element_count, nodes, leaf_pointers,
                                 leaf_parents, leaf_coefficients, num_leaves));
}

template void recentre_leaf_expansions<Triangle>(float const*, unsigned, BVH8Node const*, LeafPointers const*,
                                                 unsigned const*, TailorCoefficientsF16*, unsigned,
                                                 cudaStream_t const&);
template void recentre_leaf_expansions<PointNormal>(float const*, unsigned, BVH8Node const*, LeafPointers const*,
                                                    unsigned const*, TailorCoefficientsF16*, unsigned,
                                                    cudaStream_t const&);

__global__ void __launch_bounds__(M2M_BLOCK)
compute_internal_tailor_coefficients_m2m_kernel(BVH8Node* nodes, unsigned const* node_parents,
                                                TailorCoefficientsF16 const* leaf_coefficients,
                                                unsigned const* leaf_parents, LeafPointers const* leaf_pointers,
                                                TailorCoefficients* scratch, unsigned num_leaves,
                                                unsigned* arrival_counters) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= num_leaves) return;
    for (unsigned node = leaf_parents[i]; node != INVALID_INDEX; node = __ldcg(node_parents + node)) {
        // Only the slot types are read before arriving: the last arriving
        // thread writes nothing of the node but its expansion.
        const unsigned children = occupied_children(nodes[node].child_meta);
        const unsigned old = atomicAdd(arrival_counters + node, 1u);
        if (old + 1 < children) return;
        // Acquire: the children's threads fenced before arriving; their scratch
        // entries are read past the non-coherent cache.
        __threadfence();
        BVH8Node record = nodes[node];

        const Vec3 center = record.bounds.center();
        TailorCoefficients sum = {};
        unsigned k = 0;
        for (unsigned s = 0; s < 8; ++s) {
            const ChildType type = record.getChildMeta(s);
            if (type == ChildType::Empty) continue;
            if (type == ChildType::Leaf) {
                const unsigned leaf = leaf_pointers[node].leaf_index[s];
                TailorCoefficientsF16 const& coefficients = leaf_coefficients[leaf];
                accumulate(sum, translate(TailorCoefficients::from_f16(coefficients),
                                          leaf_expansion_centre(record, s, coefficients) - center));
            } else {
                const unsigned child = record.child_base + k++;
                accumulate(sum, translate(load_bypassing_l1(scratch + child), nodes[child].bounds.center() - center));
            }
        }
        record.tailor.set_tailor_coefficients(sum.zero_order, sum.first_order, sum.second_order);
        nodes[node].tailor = record.tailor;
        scratch[node] = sum;
        // Publish the node and its scratch entry before the parent's counter moves.
        __threadfence();
    }
}

void compute_internal_tailor_coefficients_m2m(BVH8Node* nodes, unsigned const* node_parents,
                                              TailorCoefficientsF16 const* leaf_coefficients,
                                              unsigned const* leaf_parents, LeafPointers const* leaf_pointers,
                                              TailorCoefficients* scratch, unsigned num_leaves,
                                              unsigned* arrival_counters, cudaStream_t const& stream) {
    CHECK_CUDA(torvex::launch_1d(compute_internal_tailor_coefficients_m2m_kernel, num_leaves, M2M_BLOCK, 0, stream,
                                 nodes, node_parents, leaf_coefficients, leaf_parents, leaf_pointers,
                                 scratch, num_leaves, arrival_counters));
}
