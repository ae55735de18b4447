// Gradient kernels of both builds: the exact sums, the walk over the BVH8
// records (one query per thread with a stack of its own: the gradient is
// asked for far less often than the value, and three sums per lane make the
// warp walk's shuffles three times as dear), and the point cloud's transposed
// sums.
#include "gradient.h"

#include "../cpu/cpu_build.h"
#include "../field_gradient.h"
#include "../utils.h"
#include "common.h"
#include "far_field.h"
#include "gradient_sums.h"
#include "launch.h"
#include "leaf_range.h"
#include "node_approx.h"

namespace {

constexpr unsigned GRADIENT_BLOCK = 128;
constexpr unsigned GRADIENT_STACK = 64;

struct Gradient3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    __host__ __device__ void add(Vec3 const& v) {
        x += v.x;
        y += v.y;
        z += v.z;
    }
    __host__ __device__ Vec3 vec() const { return {x, y, z}; }
};

template <typename T>
__global__ void gradient_brute_force_kernel(GradientParams<T> p) {
    brute_force_gradient_one(p);
}


// The 30 expansion values as floats (TailorCoefficients is exactly them, in
// the usual order) and their far-field gradient about `center`.
__device__ __forceinline__ Vec3 expansion_gradient(TailorCoefficients const& c, Vec3 const& center, Vec3 const& q) {
    float const* values = reinterpret_cast<float const*>(&c);
    float form[FAR_FIELD_VALUES];
    far_field_form<float>([&](int k) { return values[k]; }, form);
    Vec3 g;
    far_field_query_gradient<float>(center.x - q.x, center.y - q.y, center.z - q.z,
                                    [&](int k) { return form[k]; }, g.x, g.y, g.z);
    return g;
}

__device__ __forceinline__ bool usable(Vec3 const& g) {
    return far_field_usable(g.x) && far_field_usable(g.y) && far_field_usable(g.z);
}

template <typename T>
struct Bvh8Walk {
    GradientParams<T> const& p;
    float beta_squared;
    float inv_eps;
    float clearance_squared;

    __device__ bool node_far_field(BVH8Node const& node, Vec3 const& q, Gradient3& sum) const {
        if (!should_inner_node_be_approximated(q, node.bounds, beta_squared, clearance_squared)) return false;
        const Vec3 center = node.bounds.com.get(node.bounds.min, node.bounds.diagonal());
        const TailorCoefficients c{Vec3::from_f16(node.tailor.get_tailor_zero_order()),
                                   Mat3x3::from_f16(node.tailor.get_tailor_first_order()),
                                   Tensor3_compressed::from_f16(node.tailor.get_tailor_second_order())};
        const Vec3 g = expansion_gradient(c, center, q);
        if (!usable(g)) return false;
        sum.add(g);
        return true;
    }

    __device__ void leaf(BVH8Node const& node, unsigned slot, unsigned leaf_index, Vec3 const& q,
                         Gradient3& sum) const {
        const AABB box = AABB::from_approximation(node.bounds, node.child_boxes[slot]);
        if (should_leaf_node_be_approximated(q, leaf_test_box(node.bounds, box), beta_squared, clearance_squared)) {
            const TailorCoefficientsF16 record = p.leaf_coefficients[leaf_index];
            const Vec3 center = record.center_of_mass.get(box.min, box.diagonal());
            const Vec3 g = expansion_gradient(TailorCoefficients::from_f16(record), center, q);
            if (usable(g)) {
                sum.add(g);
                return;
            }
        }
        exact_leaf(leaf_index, q, sum);
    }

    __device__ void exact_leaf(unsigned leaf_index, Vec3 const& q, Gradient3& sum) const {
        const unsigned first = leaf_index * LEAF_SIZE;
        const unsigned count = min(LEAF_SIZE, p.num_elements - first);
        sum.add(exact_range(p.geometry, first, count, q, inv_eps));
    }

    __device__ Vec3 walk(Vec3 const& q) const {
        Gradient3 sum;
        unsigned stack[GRADIENT_STACK];
        unsigned count = 1;
        stack[0] = 0;
        while (count > 0) {
            const unsigned index = stack[--count];
            BVH8Node const& node = p.nodes[index];
            if (node_far_field(node, q, sum)) continue;
            unsigned internal = 0;
            for (unsigned slot = 0; slot < 8; ++slot) {
                const ChildType type = node.getChildMeta(slot);
                if (type == ChildType::Empty) continue;
                if (type == ChildType::Leaf) {
                    leaf(node, slot, p.leaf_pointers[index].leaf_index[slot], q, sum);
                    continue;
                }
                const unsigned child = node.child_base + internal++;
                if (count < GRADIENT_STACK) {
                    stack[count++] = child;
                } else if (!node_far_field(p.nodes[child], q, sum)) {
                    const unsigned last = last_leaf(p.nodes, p.leaf_pointers, child);
                    for (unsigned l = first_leaf(p.nodes, p.leaf_pointers, child); l <= last; ++l)
                        exact_leaf(l, q, sum);
                }
            }
        }
        return sum.vec();
    }
};

template <typename T>
__global__ void __launch_bounds__(GRADIENT_BLOCK) gradient_bvh8_walk_kernel(GradientParams<T> p) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= p.num_queries) return;
    const unsigned index = query_index(p, i);
    const float inv_eps = 1.0f / (p.epsilon * p.scale);
    const Bvh8Walk<T> walk{p, p.beta * p.beta, inv_eps, T::far_field_clearance_squared(inv_eps)};
    const Vec3 q = p.queries[index] * p.scale;
    write_gradient(p, index,
                   p.num_elements <= LEAF_SIZE ? exact_range(p.geometry, 0, p.num_elements, q, inv_eps)
                                               : walk.walk(q));
}

__global__ void vjp_brute_force_kernel(SoAView<PointNormal> geometry, unsigned num_elements,
                                       unsigned const* sorted_indices, Vec3 const* queries, float const* grad_output,
                                       unsigned num_queries, float epsilon, float scale, Vec3* grad_points,
                                       Vec3* grad_normals) {
    vjp_one_element(geometry, num_elements, sorted_indices, queries, grad_output, num_queries, epsilon, scale,
                    grad_points, grad_normals);
}


__global__ void normal_block_kernel(SoAView<PointNormal> geometry, unsigned num_elements,
                                    unsigned const* sorted_indices, Vec3 const* rows, float const* weights,
                                    unsigned num_rows, float epsilon, float scale, float* blocks) {
    normal_block_one_element(geometry, num_elements, sorted_indices, rows, weights, num_rows, epsilon, scale,
                             blocks);
}


__global__ void unsort_point_cloud_kernel(SoAView<PointNormal> geometry, unsigned num_elements,
                                          unsigned const* sorted_indices, float scale, Vec3* points,
                                          Vec3* normals) {
    const unsigned j = blockIdx.x * blockDim.x + threadIdx.x;
    if (j >= num_elements) return;
    const PointNormal e = PointNormal::load_unchecked(geometry, j);
    const unsigned index = sorted_indices[j];
    const float inv = 1.0f / scale;  // a power of two: exact
    if (points != nullptr) points[index] = e.position * inv;
    if (normals != nullptr) normals[index] = e.normal * (inv * inv);
}

struct TransposedFields {
    float const* field[3];
    Vec3 const* gradient[3];
};

__global__ void combine_transposed_fields_kernel(TransposedFields f, Vec3 const* normals, unsigned count,
                                                 Vec3* grad_points, Vec3* grad_normals) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= count) return;
    const Vec3 n = normals[i];
    grad_normals[i] = Vec3{-f.field[0][i], -f.field[1][i], -f.field[2][i]};
    grad_points[i] = ((f.gradient[0][i] * n.x + f.gradient[1][i] * n.y) + f.gradient[2][i] * n.z) * -1.0f;
}

__global__ void axis_normals_kernel(float const* grad_output, unsigned count, unsigned axis, Vec3* normals) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= count) return;
    const float g = grad_output[i];
    normals[i] = Vec3{axis == 0 ? g : 0.0f, axis == 1 ? g : 0.0f, axis == 2 ? g : 0.0f};
}

constexpr unsigned ELEMENT_BLOCK = 256;

}  // namespace

template <typename T>
void compute_gradient_brute_force(GradientParams<T> const& params, cudaStream_t stream) {
    if constexpr (torvex::CPU_BUILD) {
        compute_gradient_brute_force_cpu(params, stream);
        return;
    }
    CHECK_CUDA(torvex::launch_1d(gradient_brute_force_kernel<T>, params.num_queries, GRADIENT_BLOCK, 0, stream,
                                 params));
}

template <typename T>
void compute_gradient_bvh8_walk(GradientParams<T> const& params, cudaStream_t stream) {
    CHECK_CUDA(
        torvex::launch_1d(gradient_bvh8_walk_kernel<T>, params.num_queries, GRADIENT_BLOCK, 0, stream, params));
}

template <typename T>
void compute_gradient_tree(GradientParams<T> const& params, cudaStream_t stream) {
    if constexpr (torvex::CPU_BUILD)
        if (params.num_elements > LEAF_SIZE && params.cpu_tree.nodes != nullptr) {
            compute_gradient_cpu_walk(params, stream);
            return;
        }
    compute_gradient_bvh8_walk(params, stream);
}

bool compute_transposed_fields_tree(TransposedFieldsParams const& params, cudaStream_t stream) {
    if constexpr (torvex::CPU_BUILD)
        if (params.trees[0].nodes != nullptr && params.trees[1].nodes != nullptr &&
            params.trees[2].nodes != nullptr) {
            compute_transposed_fields_cpu_walk(params, stream);
            return true;
        }
    (void)params, (void)stream;
    return false;
}

void compute_vjp_brute_force(SoAView<PointNormal> geometry, unsigned num_elements, unsigned const* sorted_indices,
                             Vec3 const* queries, float const* grad_output, unsigned num_queries, float epsilon,
                             float scale, Vec3* grad_points, Vec3* grad_normals, cudaStream_t stream) {
    if constexpr (torvex::CPU_BUILD) {
        compute_vjp_brute_force_cpu(geometry, num_elements, sorted_indices, queries, grad_output, num_queries,
                                    epsilon, scale, grad_points, grad_normals, stream);
        return;
    }
    CHECK_CUDA(torvex::launch_1d(vjp_brute_force_kernel, num_elements, GRADIENT_BLOCK, 0, stream, geometry, num_elements,
                                 sorted_indices, queries, grad_output, num_queries, epsilon, scale, grad_points,
                                 grad_normals));
}

void compute_normal_blocks(SoAView<PointNormal> geometry, unsigned num_elements, unsigned const* sorted_indices,
                           Vec3 const* rows, float const* weights, unsigned num_rows, float epsilon, float scale,
                           float* blocks, cudaStream_t stream) {
    if constexpr (torvex::CPU_BUILD) {
        compute_normal_blocks_cpu(geometry, num_elements, sorted_indices, rows, weights, num_rows, epsilon, scale,
                                  blocks, stream);
        return;
    }
    CHECK_CUDA(torvex::launch_1d(normal_block_kernel, num_elements, GRADIENT_BLOCK, 0, stream, geometry,
                                 num_elements, sorted_indices, rows, weights, num_rows, epsilon, scale, blocks));
}

void unsort_point_cloud(SoAView<PointNormal> geometry, unsigned num_elements, unsigned const* sorted_indices,
                        float scale, Vec3* points, Vec3* normals, cudaStream_t stream) {
    CHECK_CUDA(torvex::launch_1d(unsort_point_cloud_kernel, num_elements, ELEMENT_BLOCK, 0, stream, geometry,
                                 num_elements, sorted_indices, scale, points, normals));
}

void combine_transposed_fields(float const* const field[3], Vec3 const* const field_gradient[3],
                               Vec3 const* normals, unsigned count, Vec3* grad_points, Vec3* grad_normals,
                               cudaStream_t stream) {
    const TransposedFields f{{field[0], field[1], field[2]},
                             {field_gradient[0], field_gradient[1], field_gradient[2]}};
    CHECK_CUDA(torvex::launch_1d(combine_transposed_fields_kernel, count, ELEMENT_BLOCK, 0, stream, f, normals,
                                 count, grad_points, grad_normals));
}

void axis_normals(float const* grad_output, unsigned count, unsigned axis, Vec3* normals, cudaStream_t stream) {
    CHECK_CUDA(torvex::launch_1d(axis_normals_kernel, count, ELEMENT_BLOCK, 0, stream, grad_output, count, axis,
                                 normals));
}

#define TORVEX_INSTANTIATE_GRADIENT(T)                                                           \
    template void compute_gradient_brute_force<T>(GradientParams<T> const&, cudaStream_t);      \
    template void compute_gradient_bvh8_walk<T>(GradientParams<T> const&, cudaStream_t);        \
    template void compute_gradient_tree<T>(GradientParams<T> const&, cudaStream_t);
TORVEX_INSTANTIATE_GRADIENT(Triangle)
TORVEX_INSTANTIATE_GRADIENT(PointNormal)
