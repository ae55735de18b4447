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

// The transposed sums' walk reads (see TransposedLane).
struct TransposedInputs {
    TransposedFieldsParams p;
    float beta_squared;
    float inv_eps;
    float clearance_squared;
};

// A record's far-field gradients, one lane per cluster (CpuRecordSlots).
template <unsigned N>
struct CpuFarGradients {
    float x[N], y[N], z[N];
};

namespace {

constexpr unsigned CPU_GRADIENT_BLOCK = 64;

template <typename T>
struct GradientLane : CpuLanePolicy {
    CpuGradientInputs<T> const& in;
    Vec3 query;
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    CpuRecordSlots<CpuFarGradients> gradients;  // far-field gradients

    __device__ __forceinline__ GradientLane(CpuGradientInputs<T> const& inputs, Vec3 const& q)
        : in(inputs), query(q) {}

    template <unsigned N>
    __device__ __forceinline__ unsigned far(ClusterLanes<N> const& c, unsigned leaf_lanes, unsigned occupied) {
        const unsigned mask = far_lanes(c, leaf_lanes, query, in.beta_squared, in.clearance_squared) & occupied;
        if (mask == 0) return 0;
        CpuFarGradients<N>& g = gradients.of<N>();
        const Vec3 q = query;
#pragma omp simd
        for (unsigned j = 0; j < N; ++j)
            far_field_query_gradient<float>(c.center_x[j] - q.x, c.center_y[j] - q.y, c.center_z[j] - q.z,
                                            [&](int k) { return c.far_field[k][j]; }, g.x[j], g.y[j], g.z[j]);
        return mask;
    }
    template <unsigned N>
    __device__ __forceinline__ bool take(ClusterLanes<N> const&, unsigned j) {
        CpuFarGradients<N> const& g = gradients.of<N>();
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

// The transposed sums of a point cloud's backward in one walk (see
// compute_transposed_fields_cpu_walk): three trees over the queries alike but
// for their normals g_q e_k, walked as one. Tree 0's records decide the walk;
// the far fields come from the same record of each tree, the exact terms from
// tree 0's points (normal x = g).

struct TransposedLane : CpuLanePolicy {
    TransposedInputs const& in;
    Vec3 query;
    // Per axis k: the field w_k and its gradient.
    float w[3] = {0.0f, 0.0f, 0.0f};
    float gx[3] = {0.0f, 0.0f, 0.0f}, gy[3] = {0.0f, 0.0f, 0.0f}, gz[3] = {0.0f, 0.0f, 0.0f};
    template <unsigned N>
    struct Fields {
        float w[3][N], x[3][N], y[3][N], z[3][N];
    };
    Fields<1> root;
    Fields<8> node;
    Fields<CPU_GROUPS_PER_LEAF> group;

    __device__ __forceinline__ TransposedLane(TransposedInputs const& inputs, Vec3 const& q) : in(inputs), query(q) {}

    template <unsigned N>
    __device__ __forceinline__ Fields<N>& of() {
        if constexpr (N == 1) return root;
        else if constexpr (N == 8) return node;
        else return group;
    }
    // Record `c` of tree 0 in tree k.
    __device__ __forceinline__ ClusterLanes<1> const& in_tree(ClusterLanes<1> const&, unsigned k) const {
        return *in.p.trees[k].root;
    }
    __device__ __forceinline__ ClusterLanes<8> const& in_tree(ClusterLanes<8> const& c, unsigned k) const {
        return in.p.trees[k].nodes[reinterpret_cast<CpuNode const*>(&c) - in.p.trees[0].nodes].children;
    }
    __device__ __forceinline__ ClusterLanes<CPU_GROUPS_PER_LEAF> const& in_tree(
        ClusterLanes<CPU_GROUPS_PER_LEAF> const& c, unsigned k) const {
        return in.p.trees[k].leaves[reinterpret_cast<CpuLeaf const*>(&c) - in.p.trees[0].leaves].groups;
    }

    template <unsigned N>
    __device__ __forceinline__ unsigned far(ClusterLanes<N> const& c, unsigned leaf_lanes, unsigned occupied) {
        const unsigned mask = far_lanes(c, leaf_lanes, query, in.beta_squared, in.clearance_squared) & occupied;
        if (mask == 0) return 0;
        Fields<N>& f = of<N>();
        const Vec3 q = query;
        for (unsigned k = 0; k < 3; ++k) {
            ClusterLanes<N> const& t = in_tree(c, k);
#pragma omp simd
            for (unsigned j = 0; j < N; ++j) {
                const auto form = [&](int m) { return t.far_field[m][j]; };
                const float rx = t.center_x[j] - q.x, ry = t.center_y[j] - q.y, rz = t.center_z[j] - q.z;
                f.w[k][j] = far_field_value<float>(rx, ry, rz, form);
                far_field_query_gradient<float>(rx, ry, rz, form, f.x[k][j], f.y[k][j], f.z[k][j]);
            }
        }
        return mask;
    }
    template <unsigned N>
    __device__ __forceinline__ bool take(ClusterLanes<N> const&, unsigned j) {
        Fields<N> const& f = of<N>();
        bool usable = true;
        for (unsigned k = 0; k < 3; ++k)
            usable = usable && far_field_usable(f.w[k][j]) && far_field_usable(f.x[k][j]) &&
                     far_field_usable(f.y[k][j]) && far_field_usable(f.z[k][j]);
        if (!usable) return false;
        for (unsigned k = 0; k < 3; ++k) {
            w[k] += f.w[k][j];
            gx[k] += f.x[k][j];
            gy[k] += f.y[k][j];
            gz[k] += f.z[k][j];
        }
        return true;
    }
    // The query points' charges (normal x = g), by charge_factors: the
    // symmetric gradient as its diagonal sum of g A and the sums of g B d d^T.
    __device__ __forceinline__ void exact(unsigned first, unsigned count) {
        const SoAView<PointNormal> view = in.p.geometry;
        const float* px = view.data + first;
        const float* py = px + view.stride;
        const float* pz = py + view.stride;
        const float* pg = pz + view.stride;
        const Vec3 q = query;
        const float inv_eps = in.inv_eps;
        float w0 = 0.0f, w1 = 0.0f, w2 = 0.0f, a = 0.0f;
        float b00 = 0.0f, b11 = 0.0f, b22 = 0.0f, b01 = 0.0f, b02 = 0.0f, b12 = 0.0f;
        // A whole group's lanes, those beyond `count` at d = 0 (no term,
        // whatever they read): a loop of `count` would run in the vector
        // loop's scalar remainder. Their reads stay inside the geometry (each
        // array is followed by another, and the last one, normal z, is not read).
#pragma omp simd reduction(+ : w0, w1, w2, a, b00, b11, b22, b01, b02, b12)
        for (unsigned e = 0; e < CPU_GROUP_SIZE; ++e) {
            const bool lane = e < count;
            const float dx = lane ? px[e] - q.x : 0.0f, dy = lane ? py[e] - q.y : 0.0f,
                        dz = lane ? pz[e] - q.z : 0.0f;
            const float g = lane ? pg[e] : 0.0f;
            const ChargeFactors f = charge_factors(dx * dx + dy * dy + dz * dz, inv_eps);
            const float gc = g * f.c, gb = g * f.b;
            w0 += gc * dx, w1 += gc * dy, w2 += gc * dz;
            a += g * f.a;
            b00 += gb * (dx * dx), b11 += gb * (dy * dy), b22 += gb * (dz * dz);
            b01 += gb * (dx * dy), b02 += gb * (dx * dz), b12 += gb * (dy * dz);
        }
        w[0] += w0, w[1] += w1, w[2] += w2;
        gx[0] += a + b00, gy[0] += b01, gz[0] += b02;
        gx[1] += b01, gy[1] += a + b11, gz[1] += b12;
        gx[2] += b02, gy[2] += b12, gz[2] += a + b22;
    }
};

__device__ __forceinline__ void transposed_one_point(TransposedInputs const& in) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= in.p.count) return;
    const unsigned index = in.p.order != nullptr ? in.p.order[i] : i;
    TransposedLane lane(in, in.p.points[index] * in.p.scale);
    cpu_walk_one(in.p.trees[0], lane);
    // grad_normals = -(w_0, w_1, w_2), grad_points = -sum_k n_k grad w_k
    // (stored-units gradients times the trees' scale).
    const Vec3 n = in.p.normals[index];
    in.p.grad_normals[index] = Vec3{-lane.w[0], -lane.w[1], -lane.w[2]};
    const float f = -in.p.scale;
    in.p.grad_points[index] = Vec3{(lane.gx[0] * n.x + lane.gx[1] * n.y) + lane.gx[2] * n.z,
                                   (lane.gy[0] * n.x + lane.gy[1] * n.y) + lane.gy[2] * n.z,
                                   (lane.gz[0] * n.x + lane.gz[1] * n.y) + lane.gz[2] * n.z} *
                              f;
}

}  // namespace

TORVEX_CPU_ISA_DECLARE(template <typename T> __global__ void cpu_gradient_kernel(CpuGradientInputs<T> in);)
TORVEX_CPU_ISA_DECLARE(__global__ void cpu_transposed_kernel(TransposedInputs in);)

// Flattened for the reason given in cpu_winding_walk.cu.
namespace TORVEX_CPU_ISA {

template <typename T>
__global__ __attribute__((flatten)) void cpu_gradient_kernel(CpuGradientInputs<T> in) {
    gradient_one_query(in);
}

template __global__ void cpu_gradient_kernel<Triangle>(CpuGradientInputs<Triangle>);
template __global__ void cpu_gradient_kernel<PointNormal>(CpuGradientInputs<PointNormal>);

__global__ __attribute__((flatten)) void cpu_transposed_kernel(TransposedInputs in) { transposed_one_point(in); }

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

void compute_transposed_fields_cpu_walk(TransposedFieldsParams const& params, cudaStream_t stream) {
    const float inv_eps = 1.0f / (params.epsilon * params.scale);
    const TransposedInputs in{params, params.beta * params.beta, inv_eps,
                              PointNormal::far_field_clearance_squared(inv_eps)};
    CHECK_CUDA(torvex::launch_1d(TORVEX_CPU_ISA_PICK(cpu_instruction_set(), cpu_transposed_kernel), params.count,
                                 CPU_GRADIENT_BLOCK, 0, stream, in));
}
#endif
