// The exact gradient sums of both builds, one query (or one element, for the
// transposed sums) per thread: the bodies of the GPU's kernels (gradient.cu)
// and of the CPU build's, compiled per instruction set (cpu/cpu_gradient_sums.cu).
#pragma once

#include "../platform.h"

#include "../field_gradient.h"
#include "gradient.h"

// Query i's index in the caller's array.
template <typename T>
__device__ __forceinline__ unsigned query_index(GradientParams<T> const& p, unsigned i) {
    return p.order != nullptr ? p.order[i] : i;
}

// Stored-units gradient -> caller's units, times the query's weight.
template <typename T>
__device__ __forceinline__ void write_gradient(GradientParams<T> const& p, unsigned index, Vec3 const& stored) {
    const float factor = p.scale * (p.weights != nullptr ? p.weights[index] : 1.0f);
    p.out[index] = stored * factor;
}

// Exact sum over elements first ... first + count - 1.
template <typename T>
__device__ __forceinline__ Vec3 exact_range(SoAView<T> const& view, unsigned first, unsigned count, Vec3 const& q,
                                            float inv_eps) {
    float gx = 0.0f, gy = 0.0f, gz = 0.0f;
    TORVEX_SIMD(reduction(+ : gx, gy, gz))
    for (unsigned j = 0; j < count; ++j) {
        const Vec3 g = element_query_gradient(T::load_unchecked(view, first + j), q, inv_eps);
        gx += g.x;
        gy += g.y;
        gz += g.z;
    }
    return {gx, gy, gz};
}

template <typename T>
__device__ __forceinline__ void brute_force_gradient_one(GradientParams<T> const& p) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= p.num_queries) return;
    const unsigned index = query_index(p, i);
    const float inv_eps = 1.0f / (p.epsilon * p.scale);
    write_gradient(p, index, exact_range(p.geometry, 0, p.num_elements, p.queries[index] * p.scale, inv_eps));
}

// Element j's transposed sums over every query.
__device__ __forceinline__ void vjp_one_element(SoAView<PointNormal> geometry, unsigned num_elements,
                                                unsigned const* sorted_indices, Vec3 const* queries,
                                                float const* grad_output, unsigned num_queries, float epsilon,
                                                float scale, Vec3* grad_points, Vec3* grad_normals) {
    const unsigned j = blockIdx.x * blockDim.x + threadIdx.x;
    if (j >= num_elements) return;
    const PointNormal e = PointNormal::load_unchecked(geometry, j);
    const float inv_eps = 1.0f / (epsilon * scale);
    float px = 0.0f, py = 0.0f, pz = 0.0f, nx = 0.0f, ny = 0.0f, nz = 0.0f;
    TORVEX_SIMD(reduction(+ : px, py, pz, nx, ny, nz))
    for (unsigned q = 0; q < num_queries; ++q) {
        const float g = grad_output[q];
        const DipoleDerivatives d = dipole_derivatives(e.position, e.normal, queries[q] * scale, inv_eps);
        // dw/dp = -dw/dq
        px -= g * d.query.x;
        py -= g * d.query.y;
        pz -= g * d.query.z;
        nx += g * d.normal.x;
        ny += g * d.normal.y;
        nz += g * d.normal.z;
    }
    const unsigned index = sorted_indices[j];
    grad_points[index] = Vec3{px, py, pz} * scale;
    grad_normals[index] = Vec3{nx, ny, nz} * (scale * scale);
}

// Element j's block of the normal equations: sum over the rows r of
// weight_r k k^T, k = d g(|d|) the kernel of dw(x_r)/dn_j (charge_factors'
// C d, d = p_j - x_r), as xx yy zz xy xz yz in the caller's units.
__device__ __forceinline__ void normal_block_one_element(SoAView<PointNormal> geometry, unsigned num_elements,
                                                         unsigned const* sorted_indices, Vec3 const* rows,
                                                         float const* weights, unsigned num_rows, float epsilon,
                                                         float scale, float* blocks) {
    const unsigned j = blockIdx.x * blockDim.x + threadIdx.x;
    if (j >= num_elements) return;
    const Vec3 p = PointNormal::load_unchecked(geometry, j).position;
    const float inv_eps = 1.0f / (epsilon * scale);
    float xx = 0.0f, yy = 0.0f, zz = 0.0f, xy = 0.0f, xz = 0.0f, yz = 0.0f;
    TORVEX_SIMD(reduction(+ : xx, yy, zz, xy, xz, yz))
    for (unsigned r = 0; r < num_rows; ++r) {
        const Vec3 x = rows[r] * scale;
        const float dx = p.x - x.x, dy = p.y - x.y, dz = p.z - x.z;
        const float c = charge_factors(dx * dx + dy * dy + dz * dz, inv_eps).c;
        const float w = weights[r] * (c * c);
        xx += w * (dx * dx), yy += w * (dy * dy), zz += w * (dz * dz);
        xy += w * (dx * dy), xz += w * (dx * dz), yz += w * (dy * dz);
    }
    // k in the caller's units is scale^2 times its stored value
    const float units = (scale * scale) * (scale * scale);
    float* out = blocks + 6ull * sorted_indices[j];
    out[0] = xx * units, out[1] = yy * units, out[2] = zz * units;
    out[3] = xy * units, out[4] = xz * units, out[5] = yz * units;
}
