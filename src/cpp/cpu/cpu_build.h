// The CPU build's own query code as the core reaches it: the CPU walks over
// the CPU records (cpu_tree.h) and the records' build stage. Declared in both
// builds and defined in src/cpp/cpu, which only the CPU build compiles; the
// core calls each one inside `if constexpr (torvex::CPU_BUILD)` (platform.h),
// so the CUDA build never needs a definition.
#pragma once

#include "../platform.h"

#include "cpu_tree.h"

template <typename T>
struct ComputeWindingNumbersParams;
template <typename T>
struct ClosestPointParams;
template <typename T>
struct GradientParams;
template <typename G>
struct BuildState;

// compute: the packet walk of every query (cpu_walk.h) on the processor's
// best instruction set.
template <typename T>
void compute_winding_numbers_cpu_packet_walk(ComputeWindingNumbersParams<T> const& params,
                                             CpuTreeView const& tree, cudaStream_t const& stream);

// closest: the closest-point walk (cpu_closest.h), best instruction set.
template <typename T>
void compute_closest_points_cpu_walk(ClosestPointParams<T> const& params, cudaStream_t const& stream);

// gradient through the tree: the gradient walk over params.cpu_tree.
template <typename T>
void compute_gradient_cpu_walk(GradientParams<T> const& params, cudaStream_t stream);

// The exact gradient sums (kernels/gradient_sums.h) compiled per instruction
// set: the query gradients, and a point cloud's transposed sums.
template <typename T>
void compute_gradient_brute_force_cpu(GradientParams<T> const& params, cudaStream_t stream);
template <typename T>
struct SoAView;
struct PointNormal;
struct Vec3;
void compute_vjp_brute_force_cpu(SoAView<PointNormal> geometry, unsigned num_elements, unsigned const* sorted_indices,
                                 Vec3 const* queries, float const* grad_output, unsigned num_queries, float epsilon,
                                 float scale, Vec3* grad_points, Vec3* grad_normals, cudaStream_t stream);
// The normal solver's preconditioner blocks (kernels/gradient.h).
void compute_normal_blocks_cpu(SoAView<PointNormal> geometry, unsigned num_elements, unsigned const* sorted_indices,
                               Vec3 const* rows, float const* weights, unsigned num_rows, float epsilon, float scale,
                               float* blocks, cudaStream_t stream);

// vjp: the transposed sums' one walk over three trees (kernels/gradient.h).
struct TransposedFieldsParams;
void compute_transposed_fields_cpu_walk(TransposedFieldsParams const& params, cudaStream_t stream);

// The build's last stage: the CPU walk's node and leaf-group records, from the
// finished tree and the geometry, into the engine's cpu_* buffers.
template <typename G>
void make_cpu_records(BuildState<G>& state);
