// The CPU walk: every thread walks the tree for one Morton-ordered query with
// a small stack of its own. At a node the eight children are tested in one
// lane loop and the accepted ones evaluated in another; an opened leaf is four
// groups of eight elements, tested and evaluated the same way, and each group
// that is too close is summed exactly in a lane loop over its elements.
//
// Lane loops are plain loops under `#pragma omp simd` with no calls and no
// branches (selects and integer masks instead), so the compiler keeps them as
// vector code. The kernel is compiled three times, for AVX-512, AVX2 and the
// x86-64 baseline, from the same inlined body; the launcher picks the best the
// processor has.
#include "cpu_walk.h"

#include "../geometry.h"
#include "../utils.h"
#include "../kernels/common.h"
#include "cpu_cluster_lanes.h"
#include "cpu_targets.h"
#include "../kernels/far_field.h"
#include "../kernels/launch.h"

namespace {

constexpr unsigned CPU_WALK_BLOCK = 64;
// 1 + 7 d entries cover a tree of depth d; deeper subtrees are summed leaf by
// leaf instead of being pushed.
constexpr unsigned CPU_WALK_STACK = 128;

// Sum of the far fields of the clusters in `mask`. A lane whose value is not
// finite (moments beyond float range) is left out and its bit cleared from
// `mask`: the caller opens it instead.
template <unsigned N>
__device__ __forceinline__ float far_field_lanes(ClusterLanes<N> const& c, unsigned& mask, Vec3 const& q) {
    // The few wanted lanes (about four a call) are summed one by one, cheaper
    // than masked vector reductions.
    float value[N];
    far_field_values(c, q, value);
    float total = 0.0f;
    for (unsigned m = mask; m != 0; m &= m - 1) {
        const unsigned j = static_cast<unsigned>(__builtin_ctz(m));
        if (far_field_usable(value[j]))
            total += value[j];
        else
            mask &= ~(1u << j);
    }
    return total;
}

// Element `first + j` of the structure-of-arrays geometry, without the
// bounds check of T::load (the caller keeps j in range). Not
// T::load_unchecked(view, first + j): with the 32-bit sum as the index GCC
// builds every vector lane by lane (vinsertps) instead of loading it, and
// the walk ran a fifth to a quarter slower.
template <typename T>
__device__ __forceinline__ T element_at(float const* d, std::uint64_t s, unsigned j);

template <>
__device__ __forceinline__ Triangle element_at<Triangle>(float const* d, std::uint64_t s, unsigned j) {
    return {{d[j], d[j + s], d[j + 2 * s]},
            {d[j + 3 * s], d[j + 4 * s], d[j + 5 * s]},
            {d[j + 6 * s], d[j + 7 * s], d[j + 8 * s]}};
}

template <>
__device__ __forceinline__ PointNormal element_at<PointNormal>(float const* d, std::uint64_t s,
                                                               unsigned j) {
    return {{d[j], d[j + s], d[j + 2 * s]}, {d[j + 3 * s], d[j + 4 * s], d[j + 5 * s]}};
}

template <typename T, unsigned COUNT>
__device__ __forceinline__ float exact_lanes(CpuWalkInputs<T> const& in, unsigned first,
                                             unsigned count, Vec3 const& q) {
    float const* d = in.geometry.data + first;
    const std::uint64_t s = in.geometry.stride;
    const unsigned n = COUNT != 0 ? COUNT : count;
    float total = 0.0f;
#pragma omp simd reduction(+ : total)
    for (unsigned j = 0; j < n; ++j) total += element_at<T>(d, s, j).contribution_or_nan(q, in.inv_eps);
    if (__builtin_expect(total != total, 0)) {
        total = 0.0f;
        for (unsigned j = 0; j < n; ++j) total += element_at<T>(d, s, j).contributionToQuery(q, in.inv_eps);
    }
    return total;
}

// Exact sum of one group; all groups but the very last hold exactly eight.
template <typename T>
__device__ __forceinline__ float exact_group(CpuWalkInputs<T> const& in, unsigned first,
                                             unsigned count, Vec3 const& q) {
    if (count == CPU_GROUP_SIZE) return exact_lanes<T, CPU_GROUP_SIZE>(in, first, count, q);
    return exact_lanes<T, 0>(in, first, count, q);
}

template <typename T>
__device__ __forceinline__ float leaf_value(CpuWalkInputs<T> const& in, unsigned leaf,
                                            Vec3 const& q) {
    CpuLeaf const& record = in.tree.leaves[leaf];
    unsigned far = far_lanes(record.groups, record.group_mask, q, in.beta_squared, in.clearance_squared) &
                   record.group_mask;
    float sum = far != 0 ? far_field_lanes(record.groups, far, q) : 0.0f;
    for (unsigned open = record.group_mask & ~far; open != 0; open &= open - 1) {
        const unsigned g = static_cast<unsigned>(__builtin_ctz(open));
        sum += exact_group(in, record.first + g * CPU_GROUP_SIZE, record.count[g], q);
    }
    return sum;
}

template <typename T>
__device__ __forceinline__ float walk(CpuWalkInputs<T> const& in, Vec3 const& q) {
    ClusterLanes<1> const& root = *in.tree.root;
    unsigned root_far = far_lanes(root, 0u, q, in.beta_squared, in.clearance_squared);
    if (root_far != 0) {
        const float value = far_field_lanes(root, root_far, q);
        if (root_far != 0) return value;
    }
    unsigned stack[CPU_WALK_STACK];
    unsigned count = 1;
    stack[0] = 0;
    float sum = 0.0f;
    while (count > 0) {
        CpuNode const& node = in.tree.nodes[stack[--count]];
        const unsigned occupied = node.internal_mask | node.leaf_mask;
        unsigned far = far_lanes(node.children, node.leaf_mask, q, in.beta_squared, in.clearance_squared) & occupied;
        if (far != 0) sum += far_field_lanes(node.children, far, q);
        for (unsigned open = node.leaf_mask & ~far; open != 0; open &= open - 1)
            sum += leaf_value(in, node.child[__builtin_ctz(open)], q);
        for (unsigned open = node.internal_mask & ~far; open != 0; open &= open - 1) {
            const unsigned child = node.child[__builtin_ctz(open)];
            if (count < CPU_WALK_STACK) {
                stack[count++] = child;
                continue;
            }
            CpuNode const& deep = in.tree.nodes[child];
            for (unsigned leaf = deep.first_leaf; leaf <= deep.last_leaf; ++leaf)
                sum += leaf_value(in, leaf, q);
        }
    }
    return sum;
}

template <typename T>
__device__ __forceinline__ void walk_one_query(CpuWalkInputs<T> const& in) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= in.num_queries) return;
    const unsigned index = in.sorted_query_indices[i];
    in.out[index] = walk(in, in.queries[index] * in.scale);
}

// One body, three instruction sets: the body is inlined into each kernel and
// compiled for that kernel's target.
template <typename T>
__global__ void cpu_walk_baseline_kernel(CpuWalkInputs<T> in) {
    walk_one_query(in);
}

#if defined(__x86_64__)
template <typename T>
__global__ __attribute__((target(TORVEX_CPU_TARGET_AVX2))) void cpu_walk_avx2_kernel(CpuWalkInputs<T> in) {
    walk_one_query(in);
}

template <typename T>
__global__ __attribute__((target(TORVEX_CPU_TARGET_AVX512)))
void cpu_walk_avx512_kernel(CpuWalkInputs<T> in) {
    walk_one_query(in);
}
#endif

template <typename T>
auto walk_kernel(CpuInstructionSet set) -> void (*)(CpuWalkInputs<T>) {
#if defined(__x86_64__)
    if (set == CpuInstructionSet::Avx512) return cpu_walk_avx512_kernel<T>;
    if (set == CpuInstructionSet::Avx2) return cpu_walk_avx2_kernel<T>;
#endif
    (void)set;
    return cpu_walk_baseline_kernel<T>;
}

}  // namespace

template <typename T>
__attribute__((noinline)) float cpu_walk_query(CpuWalkInputs<T> const& in, Vec3 const& query) {
    return walk(in, query);
}
template float cpu_walk_query<Triangle>(CpuWalkInputs<Triangle> const&, Vec3 const&);
template float cpu_walk_query<PointNormal>(CpuWalkInputs<PointNormal> const&, Vec3 const&);

template <typename T>
void compute_winding_numbers_cpu_walk(ComputeWindingNumbersParams<T> const& params,
                                      CpuTreeView const& tree, CpuInstructionSet set,
                                      cudaStream_t const& stream) {
    CHECK_CUDA(torvex::launch_1d(walk_kernel<T>(supported_instruction_set(set)), params.num_queries,
                                 CPU_WALK_BLOCK, 0, stream, CpuWalkInputs<T>::of(params, tree)));
}

TORVEX_INSTANTIATE_CPU_WALK_LAUNCHER(compute_winding_numbers_cpu_walk)
