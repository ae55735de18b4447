// The CPU build's gradient walk: a single-lane policy of the traversal
// skeleton (cpu_traversal.h), one query per thread, with the far field's and
// the elements' query gradients in place of their values (the same acceptance
// tests, the same lane loops over a record's clusters, three sums for one).
#include "../kernels/gradient.h"

#include "../field_gradient.h"
#include "../kernels/common.h"
#include "../kernels/far_field.h"
#include "../kernels/launch.h"
#include "../utils.h"
#include "cpu_cluster_lanes.h"
#include "cpu_targets.h"
#include "cpu_traversal.h"

// What a kernel reads (one type in every instruction set's compile).
template <typename T>
struct CpuGradientInputs {
    GradientParams<T> p;
    CpuTreeView tree;
    float beta_squared;
    float inv_eps;
    float clearance_squared;
};

namespace {

constexpr unsigned CPU_GRADIENT_BLOCK = 64;

template <unsigned N>
struct Gradients {
    float x[N], y[N], z[N];
};

template <typename T>
struct GradientLane : CpuLanePolicy {
    CpuGradientInputs<T> const& in;
    Vec3 query;
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    // The far-field gradients of the last record tested, per kind of record:
    // a node's slots are taken after its leaves' groups have been tested.
    Gradients<1> root;
    Gradients<8> node;
    Gradients<CPU_GROUPS_PER_LEAF> group;

    __device__ __forceinline__ GradientLane(CpuGradientInputs<T> const& inputs, Vec3 const& q)
        : in(inputs), query(q) {}

    template <unsigned N>
    __device__ __forceinline__ Gradients<N>& of() {
        if constexpr (N == 1) return root;
        else if constexpr (N == 8) return node;
        else return group;
    }

    template <unsigned N>
    __device__ __forceinline__ unsigned far(ClusterLanes<N> const& c, unsigned leaf_lanes, unsigned occupied) {
        const unsigned mask = far_lanes(c, leaf_lanes, query, in.beta_squared, in.clearance_squared) & occupied;
        if (mask == 0) return 0;
        Gradients<N>& g = of<N>();
        const Vec3 q = query;
#pragma omp simd
        for (unsigned j = 0; j < N; ++j)
            far_field_query_gradient<float>(c.center_x[j] - q.x, c.center_y[j] - q.y, c.center_z[j] - q.z,
                                            [&](int k) { return c.far_field[k][j]; }, g.x[j], g.y[j], g.z[j]);
        return mask;
    }
    template <unsigned N>
    __device__ __forceinline__ bool take(ClusterLanes<N> const&, unsigned j) {
        Gradients<N> const& g = of<N>();
        if (!(far_field_usable(g.x[j]) && far_field_usable(g.y[j]) && far_field_usable(g.z[j]))) return false;
        sx += g.x[j];
        sy += g.y[j];
        sz += g.z[j];
        return true;
    }
    __device__ __forceinline__ void exact(unsigned first, unsigned count) {
        const SoAView<T> view = in.p.geometry;
        const Vec3 q = query;
        const float inv_eps = in.inv_eps;
        float gx = 0.0f, gy = 0.0f, gz = 0.0f;
#pragma omp simd reduction(+ : gx, gy, gz)
        for (unsigned e = 0; e < count; ++e) {
            const Vec3 g = element_query_gradient(T::load_unchecked(view, first + e), q, inv_eps);
            gx += g.x;
            gy += g.y;
            gz += g.z;
        }
        sx += gx;
        sy += gy;
        sz += gz;
    }
};

template <typename T>
__device__ __forceinline__ void gradient_one_query(CpuGradientInputs<T> const& in) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= in.p.num_queries) return;
    const unsigned index = in.p.order != nullptr ? in.p.order[i] : i;
    GradientLane<T> lane(in, in.p.queries[index] * in.p.scale);
    cpu_walk_one(in.tree, lane);
    const float factor = in.p.scale * (in.p.weights != nullptr ? in.p.weights[index] : 1.0f);
    in.p.out[index] = Vec3{lane.sx, lane.sy, lane.sz} * factor;
}

}  // namespace

TORVEX_CPU_ISA_DECLARE(template <typename T> __global__ void cpu_gradient_kernel(CpuGradientInputs<T> in);)

// Flattened for the reason given in cpu_winding_walk.cu.
namespace TORVEX_CPU_ISA {

template <typename T>
__global__ __attribute__((flatten)) void cpu_gradient_kernel(CpuGradientInputs<T> in) {
    gradient_one_query(in);
}

template __global__ void cpu_gradient_kernel<Triangle>(CpuGradientInputs<Triangle>);
template __global__ void cpu_gradient_kernel<PointNormal>(CpuGradientInputs<PointNormal>);

}  // namespace TORVEX_CPU_ISA

// Host code: compiled once, with the baseline.
#if defined(TORVEX_CPU_ISA_BASELINE)

template <typename T>
void compute_gradient_cpu_walk(GradientParams<T> const& params, cudaStream_t stream) {
    const float inv_eps = 1.0f / (params.epsilon * params.scale);
    const CpuGradientInputs<T> in{params, params.cpu_tree, params.beta * params.beta, inv_eps,
                                  T::far_field_clearance_squared(inv_eps)};
    CHECK_CUDA(torvex::launch_1d(TORVEX_CPU_ISA_PICK(cpu_instruction_set(), cpu_gradient_kernel<T>), params.num_queries,
                                 CPU_GRADIENT_BLOCK, 0, stream, in));
}

template void compute_gradient_cpu_walk<Triangle>(GradientParams<Triangle> const&, cudaStream_t);
template void compute_gradient_cpu_walk<PointNormal>(GradientParams<PointNormal> const&, cudaStream_t);
#endif
