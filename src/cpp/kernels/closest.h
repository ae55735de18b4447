// Closest points: for each query the nearest element of the engine (triangle
// or point), its distance, the point on it and, for triangles, the point's
// barycentric coordinates. A branch and bound over the same 8-wide tree the
// winding numbers walk: children in order of their box distance, nearest
// first, and every box farther than the best distance so far skipped.
#pragma once

#include "../platform.h"

#include "../bvh8.h"
#include "../closest_point.h"
#include "../cpu/cpu_tree.h"
#include "../geometry.h"
#include "../vec3.h"

// The launcher's arguments, filled by TorvexBackend<T>::closest.
template <typename T>
struct ClosestPointParams {
    Vec3 const* queries;             // caller's points and units
    // The order the queries are taken in (neighbours together, so that they
    // find the same nodes in cache or in a warp); results go to each query's
    // own index.
    unsigned const* sorted_query_indices;
    unsigned num_queries;
    BVH8Node const* nodes;           // null when the engine is one leaf (at most 32 elements)
    LeafPointers const* leaf_pointers;
    SoAView<T> geometry;             // sorted elements, stored times `scale`
    unsigned num_elements;           // at least 1
    unsigned const* element_order;   // sorted position -> the caller's element index
    float scale;                     // the engine's power of two
    // Caller's units; +inf searches everything. A query with nothing within it
    // gets distance inf and element NO_ELEMENT.
    float max_distance;
    float* distance;                 // num_queries
    float* point;                    // num_queries x 3, caller's units
    unsigned* element;               // num_queries, the caller's index or NO_ELEMENT
    float* barycentric;              // num_queries x 3; NaN for point clouds
    // CPU build: the CPU walk's records; with them (nodes non-null) the lane
    // walk runs, without them the thread walk below.
    CpuTreeView cpu_tree{};
};

// The best element so far, in stored units.
struct ClosestHit {
    float distance2;
    unsigned sorted;  // NO_ELEMENT: none yet
    Vec3 point;
    float u, v, w;

    // Ties keep the first; the first hit may sit exactly at max_distance.
    __device__ __forceinline__ bool improves(float d2) const {
        return d2 < distance2 || (sorted == NO_ELEMENT && d2 <= distance2);
    }
};

// Query i's results from its best hit (none: distance none_distance and NaN
// points); both builds' walks end with it.
template <typename T>
__device__ __forceinline__ void write_result(ClosestPointParams<T> const& p, unsigned i, ClosestHit const& best,
                             float none_distance) {
    const float nan = __int_as_float(0x7FC00000);
    const bool found = best.sorted != NO_ELEMENT;
    const float inv_scale = 1.0f / p.scale;  // a power of two: exact
    p.distance[i] = found ? sqrtf(best.distance2) * inv_scale : none_distance;
    p.element[i] = found ? __ldg(p.element_order + best.sorted) : NO_ELEMENT;
    const Vec3 x = found ? best.point * inv_scale : Vec3{nan, nan, nan};
    p.point[3 * i + 0] = x.x;
    p.point[3 * i + 1] = x.y;
    p.point[3 * i + 2] = x.z;
    p.barycentric[3 * i + 0] = found ? best.u : nan;
    p.barycentric[3 * i + 1] = found ? best.v : nan;
    p.barycentric[3 * i + 2] = found ? best.w : nan;
}

// Queues the search of every query on `stream` (nothing for zero queries).
// Results per query: a NaN coordinate gives distance NaN, an infinite one
// distance inf, both with NO_ELEMENT and NaN points; ties between elements at
// the same distance go to either of them.
template <typename T>
void compute_closest_points(ClosestPointParams<T> const& params, cudaStream_t const& stream);
// The GPU's walk, one thread per query, whatever the build (the CPU build's
// tests run it on the CPU device).
template <typename T>
void compute_closest_points_thread_walk(ClosestPointParams<T> const& params, cudaStream_t const& stream);

// Signed distance from a distance and a winding number, or contains' 1 for
// inside and 0 for outside: the sign of 0.5 - w, negative inside. NaN stays NaN.
void apply_winding_sign(float* distance, float const* winding, unsigned count, cudaStream_t const& stream);
