// The warp walk's far-field evaluation of its half-precision records, and its
// node and leaf tests on their decoded boxes, both by the shared functions of
// far_field.h and acceptance.h.
#pragma once

#include "../platform.h"

#include "../aabb.h"
#include "../mat3x3.h"
#include "../tensor3.h"
#include "../vec3.h"
#include "common.h"
#include "acceptance.h"
#include "far_field.h"

// Value at `query` of the expansion about `center`, from its half-precision
// coefficients widened to float: the far field of far_field.h, the one form
// every walk evaluates.
__device__ __forceinline__ float compute_node_approximation(Vec3 const& query, Vec3 const& center,
                                                            Vec3_f16 const& zero,
                                                            Mat3x3_f16 const& first,
                                                            Tensor3_f16_compressed const& second) {
    float c[30];
    c[0] = __half2float(zero.x), c[1] = __half2float(zero.y), c[2] = __half2float(zero.z);
    for (int k = 0; k < 9; ++k) c[3 + k] = __half2float(first.data[k]);
    for (int k = 0; k < 18; ++k) c[12 + k] = __half2float(second.data[k]);
    float form[FAR_FIELD_VALUES];
    far_field_form<float>([&](int k) { return c[k]; }, form);
    const Vec3 r = center - query;
    return far_field_value<float>(r.x, r.y, r.z, [&](int k) { return form[k]; });
}

// Squared distance from the query to the box [lo, hi]; 0 inside or on it.
__host__ __device__ __forceinline__ float box_gap_squared(Vec3 const& query, Vec3 const& lo,
                                                          Vec3 const& hi) {
    return box_gap_squared_of(query.x, query.y, query.z, lo.x, lo.y, lo.z, hi.x, hi.y, hi.z);
}

// The node test of the acceptance contract (acceptance.h) on the node's
// decoded centre, its upward-rounded radius and its exact box.
__host__ __device__ __forceinline__ bool should_inner_node_be_approximated(
    Vec3 const& query, AABB const& bounds, float beta_squared, float clearance_squared) {
    const Vec3 diag = bounds.diagonal();
    const float radius = bounds.com.getMaxDistance(diag.length());
    const Vec3 center = bounds.com.get(bounds.min, diag);
    return node_far_enough((query - center).length2(), node_reach_squared(radius),
                           box_gap_squared(query, bounds.min, bounds.max), beta_squared, clearance_squared);
}

// The box a leaf test uses: the leaf's decoded 8-bit box grown by one step of
// the parent's grid on every side. The corners are rounded to nearest, so the
// decoded box can cut off up to half a step of the leaf; the grown one holds
// all of it. It also gives a leaf of coincident elements, whose own box has no
// size but whose centre is known only to a step, a size to be far from.
__host__ __device__ __forceinline__ AABB leaf_test_box(AABB const& parent, AABB const& decoded) {
    const Vec3 step = parent.diagonal() * c255;
    AABB box = decoded;
    box.min = decoded.min - step;
    box.max = decoded.max + step;
    return box;
}

// The leaf test of the acceptance contract (acceptance.h) on the leaf's test box.
__host__ __device__ __forceinline__ bool should_leaf_node_be_approximated(
    Vec3 const& query, AABB const& test_box, float beta_squared, float clearance_squared) {
    return leaf_far_enough(box_gap_squared(query, test_box.min, test_box.max),
                           leaf_reach_squared(test_box.diagonal().length2()),
                           beta_squared, clearance_squared);
}
