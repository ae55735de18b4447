#include "torvex_cuda.h"

#include "aabb.h"
#include "bvh8.h"
#include "geometry.h"
#include "kernels/mesh.h"
#include "kernels/traversal.h"
#include "tailor_coefficients.h"

#include <iostream>
#include <new>
#include <stdexcept>
#include <string>

namespace {

// Stream-ordered allocation of `count` elements; nothing is allocated for an
// empty buffer, so its pointer stays null.
template <typename T>
void allocate_on_stream(T*& pointer, unsigned long count, unsigned long element_bytes,
                        cudaStream_t stream) {
    if (count == 0) return;
    CHECK_CUDA(cudaMallocAsync(reinterpret_cast<void**>(&pointer), count * element_bytes, stream));
}

template <typename T>
void free_on_stream(T* pointer, cudaStream_t stream) {
    if (pointer != nullptr) CHECK_CUDA(cudaFreeAsync(pointer, stream));
}

// Runs the build stages of a freshly constructed backend. A backend whose
// buffers could not all be allocated is not built (no stage may write into a
// missing buffer): the factory raises MemoryError instead. An empty engine has
// no stage to run; its events still mark a (trivially finished) build so that
// queries can wait for it like for any other.
template <typename Geometry, typename Stages>
void run_build(TorvexBackend<Geometry>& backend, Stages&& stages) {
    if (!backend.buffers_allocated()) throw std::bad_alloc();
    backend.order_after_callers_work();
    if (backend.count == 0) {
        CHECK_CUDA(cudaEventRecord(backend.build_start, backend.stream));
        CHECK_CUDA(cudaMemsetAsync(backend.bvh8_node_count, 0, sizeof(unsigned), backend.stream));
        CHECK_CUDA(cudaEventRecord(backend.build_done, backend.stream));
        return;
    }
    stages();
}

}  // namespace

template <typename Geometry>
TorvexBackend<Geometry>::TorvexBackend(unsigned long count, int device_id)
    : device_id(device_id), count(count) {
    CHECK_CUDA(cudaStreamCreate(&stream));
    CHECK_CUDA(cudaEventCreate(&build_start));
    CHECK_CUDA(cudaEventCreate(&build_done));
    allocate_on_stream(sorted_indices, count, sizeof(unsigned), stream);
    allocate_on_stream(geometry, count, sizeof(Geometry), stream);
    allocate_on_stream(node_boxes, node_box_count(), sizeof(AABB), stream);
    allocate_on_stream(bvh8_node_count, 1, sizeof(unsigned), stream);
    allocate_on_stream(bvh8_nodes, internal_node_count(), sizeof(BVH8Node), stream);
    allocate_on_stream(leaf_coefficients, leaf_count(), sizeof(TailorCoefficientsF16), stream);
    allocate_on_stream(leaf_pointers, internal_node_count(), sizeof(LeafPointers), stream);
    walk_grid = persistent_grid_size<Geometry>();
}

template <typename Geometry>
TorvexBackend<Geometry>::~TorvexBackend() {
    CHECK_CUDA(cudaStreamSynchronize(stream));
    CHECK_CUDA(cudaEventDestroy(build_start));
    CHECK_CUDA(cudaEventDestroy(build_done));
    free_on_stream(sorted_indices, stream);
    free_on_stream(geometry, stream);
    free_on_stream(node_boxes, stream);
    free_on_stream(bvh8_node_count, stream);
    free_on_stream(bvh8_nodes, stream);
    free_on_stream(leaf_coefficients, stream);
    free_on_stream(leaf_pointers, stream);
    CHECK_CUDA(cudaStreamSynchronize(stream));
    CHECK_CUDA(cudaStreamDestroy(stream));
}

template <typename Geometry>
bool TorvexBackend<Geometry>::buffers_allocated() const {
    const auto present = [](const void* pointer, unsigned long entries) {
        return entries == 0 || pointer != nullptr;
    };
    return present(sorted_indices, count) && present(geometry, count) &&
           present(node_boxes, node_box_count()) && present(bvh8_node_count, 1) &&
           present(bvh8_nodes, internal_node_count()) &&
           present(leaf_coefficients, leaf_count()) &&
           present(leaf_pointers, internal_node_count());
}

namespace {

// An event that lives for one ordering: recorded on `from` and waited for by
// `to` at once, so concurrent callers never share (or re-record) one event.
void order_stream_after(cudaStream_t to, cudaStream_t from) {
    cudaEvent_t event = nullptr;
    CHECK_CUDA(cudaEventCreateWithFlags(&event, cudaEventDisableTiming));
    CHECK_CUDA(cudaEventRecord(event, from));
    CHECK_CUDA(cudaStreamWaitEvent(to, event, 0));
    CHECK_CUDA(cudaEventDestroy(event));
}

}  // namespace

template <typename Geometry>
void TorvexBackend<Geometry>::order_after_callers_work() const {
    order_stream_after(stream, nullptr);
}

template <typename Geometry>
void TorvexBackend<Geometry>::order_after_query(cudaStream_t query_stream) const {
    order_stream_after(stream, query_stream);
}

template <>
std::unique_ptr<TorvexBackend<Triangle>> TorvexBackend<Triangle>::CreateFromTriangles(
    float const* triangles, unsigned long N, int device) {
    DeviceGuard guard(device);
    std::cout << "CreateFromTriangles!" << std::endl;
    auto backend = std::make_unique<TorvexBackend<Triangle>>(N, device);
    run_build(*backend, [&] { backend->initialize_triangle_data(triangles); });
    return backend;
}

template <>
std::unique_ptr<TorvexBackend<Triangle>> TorvexBackend<Triangle>::CreateFromMesh(
    float const* vertices, unsigned long M, unsigned int const* indices, unsigned long N,
    int device) {
    DeviceGuard guard(device);
    std::cout << "CreateFromMesh!" << std::endl;
    auto backend = std::make_unique<TorvexBackend<Triangle>>(N, device);
    // Without triangles there is no index that could exceed the vertex count
    // (an empty mesh of zero vertices is valid, too).
    if (N > 0 && backend->buffers_allocated()) {
        backend->order_after_callers_work();
        const unsigned max_index = largest_index(indices, 3ull * N, backend->stream);
        if (max_index >= M) {
            throw std::runtime_error(
                "The triangle indices are not allowed to exceed the number of vertices. "
                "Vertex count is " + std::to_string(M) + ", max index is " +
                std::to_string(max_index) + ".");
        }
    }
    run_build(*backend, [&] {
        // Nine floats per triangle, released on the stream however the build ends.
        ScratchBuffer<float> soup(9ull * N, backend->stream);
        gather_triangles(vertices, indices, static_cast<unsigned>(N), soup.get(), backend->stream);
        backend->initialize_triangle_data(soup.get());
    });
    return backend;
}

template <>
std::unique_ptr<TorvexBackend<PointNormal>> TorvexBackend<PointNormal>::CreateFromPoints(
    float const* points, float const* normals, unsigned long N, int device) {
    DeviceGuard guard(device);
    std::cout << "CreateFromPoints!" << std::endl;
    auto backend = std::make_unique<TorvexBackend<PointNormal>>(N, device);
    run_build(*backend, [&] { backend->initialize_point_data(points, normals); });
    return backend;
}

template <>
std::unique_ptr<TorvexBackend<PointNormal>> TorvexBackend<PointNormal>::CreateForSolver(
    float const* points, unsigned long N, int device) {
    DeviceGuard guard(device);
    auto backend = std::make_unique<TorvexBackend<PointNormal>>(N, device);
    run_build(*backend, [&] {
        ScratchBuffer<float> zeros(3ull * N, backend->stream);
        CHECK_CUDA(cudaMemsetAsync(zeros.get(), 0, 3ull * N * sizeof(float), backend->stream));
        backend->initialize_point_data(points, zeros.get());
    });
    return backend;
}

template <typename Geometry>
device_ptr<float> TorvexBackend<Geometry>::get_normals() const {
    throw std::runtime_error("get_normals is not implemented yet!");
}

template <typename Geometry>
device_ptr<float> TorvexBackend<Geometry>::grad_normals(float const*, unsigned long) const {
    throw std::runtime_error("grad_normals not implemented yet!");
}

template <typename Geometry>
device_ptr<float> TorvexBackend<Geometry>::grad_points(float const*, unsigned long) const {
    throw std::runtime_error("grad_points not implemented yet!");
}

template <typename Geometry>
void TorvexBackend<Geometry>::solve_for_normals(float const*, unsigned long, float const*,
                                                float const*, float) {
    throw std::runtime_error("solve_for_normals not implemented yet!");
}

template class TorvexBackend<Triangle>;
template class TorvexBackend<PointNormal>;
