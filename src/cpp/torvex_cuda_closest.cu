// Distances of a built engine, queued on the caller's stream like the winding
// numbers: closest points and signed distances.
#include "torvex_cuda.h"

#include "bvh8.h"
#include "geometry.h"
#include "kernels/closest.h"
#include "kernels/morton.h"
#include "vec3.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

// Arguments every closest-point search of `engine` shares; the caller fills in
// the queries and the outputs.
template <typename T>
ClosestPointParams<T> engine_params(TorvexBackend<T> const& engine, float const* queries, unsigned long count,
                                    float max_distance) {
    ClosestPointParams<T> params{};
    params.queries = reinterpret_cast<Vec3 const*>(queries);
    params.num_queries = static_cast<unsigned>(count);
    params.nodes = engine.internal_node_count() == 0 ? nullptr : engine.bvh8_nodes;
    params.leaf_pointers = engine.leaf_pointers;
    params.geometry = SoAView<T>{engine.geometry, engine.count};
    params.num_elements = static_cast<unsigned>(engine.count);
    params.element_order = engine.sorted_indices;
    params.scale = engine.scale;
    params.max_distance = max_distance < 0.0f ? std::numeric_limits<float>::infinity() : max_distance;
    if (engine.uses_cpu_walk() && engine.cpu_nodes != nullptr)
        params.cpu_tree = CpuTreeView{engine.cpu_nodes, engine.cpu_leaves, engine.cpu_root};
    return params;
}

template <typename T>
void require_elements(TorvexBackend<T> const& engine) {
    if (engine.count == 0)
        throw std::invalid_argument("the engine has no elements, so no point is closest to a query.");
}

}  // namespace

// Reads the sorted geometry and the tree, so the caller's stream first waits
// for the build; returns once the search is queued.
template <typename T>
ClosestResult TorvexBackend<T>::closest(float const* queries, unsigned long query_count, float max_distance,
                                        unsigned long stream_handle) const {
    require_count(query_count, "queries");
    require_elements(*this);
    if (!(max_distance < 0.0f) && !(max_distance > 0.0f))
        throw std::invalid_argument("max_distance must be positive (or negative for no limit), not " +
                                    std::to_string(max_distance) + ".");
    DeviceGuard guard(device_id);
    const cudaStream_t query_stream = checked_stream(stream_handle);
    ClosestResult result{allocate_result<float>(query_count, query_stream),
                         allocate_result<float>(3 * query_count, query_stream),
                         allocate_result<unsigned>(query_count, query_stream),
                         allocate_result<float>(3 * query_count, query_stream)};
    // Neighbouring queries together, as `compute` takes them; no value depends on the order.
    Vec3 const* points = reinterpret_cast<Vec3 const*>(queries);
    ScratchBuffer<unsigned> order(query_count, query_stream);
    order_queries(points, query_count, frame, order.get(), query_stream);
    CHECK_CUDA(cudaStreamWaitEvent(query_stream, build_done, 0));
    ClosestPointParams<T> params = engine_params(*this, queries, query_count, max_distance);
    params.sorted_query_indices = order.get();
    params.distance = result.distance.get();
    params.point = result.point.get();
    params.element = result.element.get();
    params.barycentric = result.barycentric.get();
    compute_closest_points<T>(params, query_stream);
    order.release();
    order_after_query(query_stream);
    return result;
}

// The distance of each query, then the sign from the one inside decision of
// `contains` (w > 0.5 exactly as brute_force's sum decides it), applied in
// place. beta has no part in an exact decision; it stays in the signature.
template <typename T>
device_ptr<float> TorvexBackend<T>::signed_distance(float const* queries, unsigned long query_count, float /*beta*/,
                                                    float epsilon, unsigned long stream_handle) const {
    require_count(query_count, "queries");
    require_elements(*this);
    ClosestResult nearest = closest(queries, query_count, -1.0f, stream_handle);
    device_ptr<float> inside = contains(queries, query_count, false, epsilon, stream_handle);
    DeviceGuard guard(device_id);
    const cudaStream_t query_stream = reinterpret_cast<cudaStream_t>(stream_handle);
    apply_winding_sign(nearest.distance.get(), inside.get(), static_cast<unsigned>(query_count), query_stream);
    order_after_query(query_stream);
    return std::move(nearest.distance);
}

template ClosestResult TorvexBackend<Triangle>::closest(float const*, unsigned long, float, unsigned long) const;
template ClosestResult TorvexBackend<PointNormal>::closest(float const*, unsigned long, float,
                                                           unsigned long) const;
template device_ptr<float> TorvexBackend<Triangle>::signed_distance(float const*, unsigned long, float, float,
                                                                    unsigned long) const;
template device_ptr<float> TorvexBackend<PointNormal>::signed_distance(float const*, unsigned long, float, float,
                                                                       unsigned long) const;
