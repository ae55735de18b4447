// Derivatives of the field: its gradient at query points (exact sums and
// through the tree) and, for point clouds, the exact transposed sums of the
// backward of `compute`. Geometry is the engine's sorted structure of arrays
// stored times the power of two `scale`; query points, epsilon and every
// result are in the caller's units (a gradient with respect to a position is
// `scale` times its stored-units value, one with respect to a scaled normal
// `scale`^2 times). Nothing is launched for zero items.
#pragma once

#include "../platform.h"

#include "../bvh8.h"
#include "../cpu/cpu_tree.h"
#include "../geometry.h"
#include "../tailor_coefficients.h"
#include "../vec3.h"

// What the gradient launchers read. `weights`, when set, multiplies query i's
// gradient by weights[i] (the backward of compute with respect to the
// queries); `order`, when set, is the order in which threads take the queries
// (it decides which queries run together, no value depends on it).
template <typename T>
struct GradientParams {
    Vec3 const* queries;
    unsigned num_queries;
    float const* weights;
    unsigned const* order;
    BVH8Node const* nodes;
    LeafPointers const* leaf_pointers;
    TailorCoefficientsF16 const* leaf_coefficients;
    SoAView<T> geometry;
    unsigned num_elements;
    Vec3* out;      // one gradient per query, at the query's own index
    float beta;     // after defaults
    float epsilon;  // after defaults, caller's units
    float scale;
    // CPU build: the CPU walk's records; when null the BVH8 records are walked
    // (the one form of the CUDA build).
    CpuTreeView cpu_tree{};
};

// Exact sums over every element, one thread per query.
template <typename T>
void compute_gradient_brute_force(GradientParams<T> const& params, cudaStream_t stream);

// Through the tree: nodes and leaves far enough from a query (the rules of
// `compute` at the same beta and epsilon) contribute the gradient of their
// second-order far field, the rest their exact terms.
template <typename T>
void compute_gradient_tree(GradientParams<T> const& params, cudaStream_t stream);
// The BVH8 form alone, whatever the build (tests run it on the CPU device).
template <typename T>
void compute_gradient_bvh8_walk(GradientParams<T> const& params, cudaStream_t stream);
// (The CPU build's form over the CPU walk's records: cpu/cpu_build.h.)

// The transposed sums of a point cloud's backward from the trees of three
// point clouds over the queries with the same points, whose scaled normals
// are g_q e_k (k = 0, 1, 2), so that the same records hold the same points:
// with w_k their fields, at evaluation point i (caller's units, scaled
// normal normals[i], written at its own index)
//   grad_normals[i] = -(w_0, w_1, w_2),  grad_points[i] = -sum_k n_ik grad w_k.
struct TransposedFieldsParams {
    Vec3 const* points;
    Vec3 const* normals;
    unsigned const* order;  // the order in which threads take the points, or null
    unsigned count;
    CpuTreeView trees[3];
    SoAView<PointNormal> geometry;  // tree 0's sorted points
    Vec3* grad_points;
    Vec3* grad_normals;
    float beta;     // after defaults
    float epsilon;  // after defaults, caller's units
    float scale;    // the trees' (alike for the same points)
};
// The three fields and their gradients in one walk per point, where the
// build has the CPU walk's records: false (nothing done) otherwise, and the
// caller evaluates the fields one by one.
bool compute_transposed_fields_tree(TransposedFieldsParams const& params, cudaStream_t stream);

// Exact transposed sums of a point cloud, one thread per element: for element
// j (sorted) with caller's index sorted_indices[j],
//   grad_points[i]  = sum_q g_q dw(q)/dp_i,   grad_normals[i] = sum_q g_q dw(q)/dn_i.
void compute_vjp_brute_force(SoAView<PointNormal> geometry, unsigned num_elements, unsigned const* sorted_indices,
                             Vec3 const* queries, float const* grad_output, unsigned num_queries, float epsilon,
                             float scale, Vec3* grad_points, Vec3* grad_normals, cudaStream_t stream);

// The 3x3 blocks of the normal equations' matrix A^T W A of the normal
// solver, one per element (the block-Jacobi preconditioner): for element j
// with caller's index i = sorted_indices[j], blocks[6 i ...] = sum_r
// weights[r] k k^T (xx yy zz xy xz yz), k = dw(rows[r])/dn_i, exact sums.
void compute_normal_blocks(SoAView<PointNormal> geometry, unsigned num_elements, unsigned const* sorted_indices,
                           Vec3 const* rows, float const* weights, unsigned num_rows, float epsilon, float scale,
                           float* blocks, cudaStream_t stream);

// The caller's points and scaled normals back from the sorted stored geometry:
// out[sorted_indices[j]] = element j / scale (positions) or / scale^2 (normals).
// Either output may be null.
void unsort_point_cloud(SoAView<PointNormal> geometry, unsigned num_elements, unsigned const* sorted_indices,
                        float scale, Vec3* points, Vec3* normals, cudaStream_t stream);

// The transposed sums from three fields evaluated by trees built over the
// queries (see TorvexBackend<PointNormal>::vjp): with w_k the field of the
// queries carrying the scaled normals g_q e_k, at point i
//   grad_normals[i] = -(w_0, w_1, w_2),  grad_points[i] = -sum_k n_ik grad w_k.
void combine_transposed_fields(float const* const field[3], Vec3 const* const field_gradient[3],
                               Vec3 const* normals, unsigned count, Vec3* grad_points, Vec3* grad_normals,
                               cudaStream_t stream);

// normals[3 q + k] = g_q (k == axis): the scaled normals of the queries whose
// field gives component `axis` of the transposed sums.
void axis_normals(float const* grad_output, unsigned count, unsigned axis, Vec3* normals, cudaStream_t stream);
