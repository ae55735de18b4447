// One query against the N clusters of a record (a node's children, a leaf's
// groups) in lane loops over the clusters: the acceptance tests and the far
// fields, shared by the one-query walk and the packet walk's few-lane entries.
#pragma once

#include "../platform.h"

#include "cpu_tree.h"
#include "../vec3.h"
#include "../kernels/common.h"
#include "../kernels/acceptance.h"
#include "../kernels/far_field.h"

// Bit j set when cluster j passes its acceptance test: the leaf test for the
// lanes in `leaf_lanes` (leaves and groups), the node test for the others.
template <unsigned N>
__device__ __forceinline__ unsigned far_lanes(ClusterLanes<N> const& c, unsigned leaf_lanes, Vec3 const& q,
                                              float beta_squared, float clearance_squared) {
    unsigned mask = 0;
#pragma omp simd reduction(| : mask)
    for (unsigned j = 0; j < N; ++j) {
        const float dx = c.center_x[j] - q.x;
        const float dy = c.center_y[j] - q.y;
        const float dz = c.center_z[j] - q.z;
        const float gap2 = box_gap_squared_of(q.x, q.y, q.z, c.box_min_x[j], c.box_min_y[j], c.box_min_z[j],
                                              c.box_max_x[j], c.box_max_y[j], c.box_max_z[j]);
        const bool far = ((leaf_lanes >> j) & 1u) != 0
                             ? leaf_far_enough(gap2, c.reach2[j], beta_squared, clearance_squared)
                             : node_far_enough(dx * dx + dy * dy + dz * dz, c.radius2[j], gap2, beta_squared,
                                               clearance_squared);
        mask |= (far ? 1u : 0u) << j;
    }
    return mask;
}

// Every cluster's far-field value, in a loop of nothing but arithmetic: with
// masks or sums in the same loop GCC leaves the evaluation scalar.
template <unsigned N>
__device__ __forceinline__ void far_field_values(ClusterLanes<N> const& c, Vec3 const& q, float (&value)[N]) {
#pragma omp simd
    for (unsigned j = 0; j < N; ++j)
        value[j] = far_field_value<float>(c.center_x[j] - q.x, c.center_y[j] - q.y, c.center_z[j] - q.z,
                                          [&](int k) { return c.far_field[k][j]; });
}
