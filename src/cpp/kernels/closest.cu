// The closest-point walk of the GPU: one thread per query, a small stack of
// (entry, squared box distance) in registers and local memory.
#include "closest.h"

#include "../utils.h"
#include "common.h"
#include "../cpu/cpu_build.h"
#include "launch.h"

#include <cmath>
#include <type_traits>

namespace {

constexpr unsigned CLOSEST_BLOCK = 256;
// A visit pops one entry and pushes up to eight: a tree of depth d needs at
// most 1 + 7 d entries, so depth 9 always fits. A deeper walk that finds the
// stack full drops the push and, once the walk is over, takes every element
// instead: slow, never wrong.
constexpr unsigned CLOSEST_STACK = 64;
// Stack entries name nodes, or leaves with this bit set.
constexpr unsigned LEAF_ENTRY = 0x80000000u;

struct StackEntry {
    unsigned entry;
    float distance2;
};

__device__ __forceinline__ void test_element(Triangle const& t, unsigned sorted, Vec3 const& q,
                                             ClosestHit& best) {
    const Vec3 lo = {fminf(fminf(t.p0.x, t.p1.x), t.p2.x), fminf(fminf(t.p0.y, t.p1.y), t.p2.y),
                     fminf(fminf(t.p0.z, t.p1.z), t.p2.z)};
    const Vec3 hi = {fmaxf(fmaxf(t.p0.x, t.p1.x), t.p2.x), fmaxf(fmaxf(t.p0.y, t.p1.y), t.p2.y),
                     fmaxf(fmaxf(t.p0.z, t.p1.z), t.p2.z)};
    if (!best.improves(box_distance2(q, lo, hi))) return;
    const TrianglePoint x = closest_on_triangle(q, t.p0, t.p1, t.p2);
    const float d2 = (x.point - q).length2();
    if (best.improves(d2)) best = {d2, sorted, x.point, x.u, x.v, x.w};
}

__device__ __forceinline__ void test_element(PointNormal const& e, unsigned sorted, Vec3 const& q,
                                             ClosestHit& best) {
    const float d2 = point_distance2(q, e.position);
    const float nan = __int_as_float(0x7FC00000);
    if (best.improves(d2)) best = {d2, sorted, e.position, nan, nan, nan};
}

template <typename T>
__device__ __forceinline__ void test_leaf(SoAView<T> const& geometry, unsigned num_elements, unsigned leaf,
                                          Vec3 const& q, ClosestHit& best) {
    const unsigned first = leaf * LEAF_SIZE;
    const unsigned end = min(first + LEAF_SIZE, num_elements);
    for (unsigned i = first; i < end; ++i) test_element(T::load_unchecked(geometry, i), i, q, best);
}

// A child's decoded 8-bit box grown by one step of the parent's grid on every
// side: the decoding rounds each face by up to half a step, so the grown box
// encloses the child and its distance is a lower bound.
__device__ __forceinline__ float child_distance2(AABB const& parent, AABB8BitApprox const& approx,
                                                 Vec3 const& q) {
    const AABB box = AABB::from_approximation(parent, approx);
    const Vec3 step = (parent.max - parent.min) * c255;
    return box_distance2(q, box.min - step, box.max + step);
}

// Nearest child first: the children that can still improve the best are
// pushed farthest first, so the nearest is popped next. An entry whose box has
// fallen beyond the best by the time it is popped is dropped unvisited.
template <typename T>
__global__ void __launch_bounds__(CLOSEST_BLOCK) closest_points_kernel(ClosestPointParams<T> p) {
    const unsigned thread = blockIdx.x * CLOSEST_BLOCK + threadIdx.x;
    if (thread >= p.num_queries) return;
    const unsigned i = __ldg(p.sorted_query_indices + thread);
    const Vec3 raw = load_read_only(p.queries + i);
    if (!(isfinite(raw.x) && isfinite(raw.y) && isfinite(raw.z))) {
        const bool nan = isnan(raw.x) || isnan(raw.y) || isnan(raw.z);
        write_result(p, i, ClosestHit{0.0f, NO_ELEMENT, {}, 0.0f, 0.0f, 0.0f},
                     nan ? __int_as_float(0x7FC00000) : __int_as_float(0x7F800000));
        return;
    }
    const Vec3 q = raw * p.scale;
    const float limit = p.max_distance * p.scale;
    ClosestHit best{limit * limit, NO_ELEMENT, {}, 0.0f, 0.0f, 0.0f};

    bool overflow = false;
    if (p.nodes == nullptr) {
        test_leaf(p.geometry, p.num_elements, 0, q, best);
    } else {
        StackEntry stack[CLOSEST_STACK];
        unsigned top = 0;
        stack[top++] = {0u, box_distance2(q, p.nodes[0].bounds.min, p.nodes[0].bounds.max)};
        while (top > 0) {
            const StackEntry e = stack[--top];
            if (!best.improves(e.distance2)) continue;
            if (e.entry & LEAF_ENTRY) {
                test_leaf(p.geometry, p.num_elements, e.entry & ~LEAF_ENTRY, q, best);
                continue;
            }
            BVH8Node const& node = p.nodes[e.entry];
            const AABB parent = node.bounds;
            const unsigned meta = node.child_meta;
            // The children worth visiting, sorted by falling distance.
            StackEntry children[8];
            unsigned count = 0;
            unsigned internal = 0;
            for (unsigned s = 0; s < 8; ++s) {
                const unsigned type = (meta >> (2 * s)) & 3u;
                if (type == 0) continue;
                // Type 3 is never written; the winding-number walk reads it as internal too.
                const unsigned entry = type == 2 ? (LEAF_ENTRY | __ldg(&p.leaf_pointers[e.entry].leaf_index[s]))
                                                 : node.child_base + internal++;
                const float d2 = child_distance2(parent, node.child_boxes[s], q);
                if (!best.improves(d2)) continue;
                unsigned k = count++;
                for (; k > 0 && children[k - 1].distance2 < d2; --k) children[k] = children[k - 1];
                children[k] = {entry, d2};
            }
            for (unsigned k = 0; k < count; ++k) {
                if (top == CLOSEST_STACK) {
                    overflow = true;
                    break;
                }
                stack[top++] = children[k];
            }
        }
    }
    if (overflow) {
        const unsigned leaves = (p.num_elements + LEAF_SIZE - 1) / LEAF_SIZE;
        for (unsigned leaf = 0; leaf < leaves; ++leaf) test_leaf(p.geometry, p.num_elements, leaf, q, best);
    }
    write_result(p, i, best, __int_as_float(0x7F800000));
}

__global__ void __launch_bounds__(CLOSEST_BLOCK)
apply_winding_sign_kernel(float* distance, float const* winding, unsigned count) {
    const unsigned i = blockIdx.x * CLOSEST_BLOCK + threadIdx.x;
    if (i >= count) return;
    const float w = __ldg(winding + i);
    if (w > 0.5f) distance[i] = -distance[i];
}

}  // namespace

template <typename T>
void compute_closest_points_thread_walk(ClosestPointParams<T> const& params, cudaStream_t const& stream) {
    CHECK_CUDA(torvex::launch_1d(closest_points_kernel<T>, params.num_queries, CLOSEST_BLOCK, 0, stream,
                                 params));
}

template <typename T>
void compute_closest_points(ClosestPointParams<T> const& params, cudaStream_t const& stream) {
    if constexpr (torvex::CPU_BUILD)
        if (params.cpu_tree.nodes != nullptr) {
            compute_closest_points_cpu_walk(params, stream);
            return;
        }
    compute_closest_points_thread_walk(params, stream);
}

void apply_winding_sign(float* distance, float const* winding, unsigned count, cudaStream_t const& stream) {
    CHECK_CUDA(torvex::launch_1d(apply_winding_sign_kernel, count, CLOSEST_BLOCK, 0, stream, distance, winding,
                                 count));
}

template void compute_closest_points<Triangle>(ClosestPointParams<Triangle> const&, cudaStream_t const&);
template void compute_closest_points<PointNormal>(ClosestPointParams<PointNormal> const&, cudaStream_t const&);
template void compute_closest_points_thread_walk<Triangle>(ClosestPointParams<Triangle> const&,
                                                           cudaStream_t const&);
template void compute_closest_points_thread_walk<PointNormal>(ClosestPointParams<PointNormal> const&,
                                                              cudaStream_t const&);
