#include "torvex_cuda.h"

#include "aabb.h"
#include "bvh8.h"
#include "cpu/cpu_tree.h"
#include "geometry.h"
#include "kernels/mesh.h"
#include "kernels/traversal.h"
#include "tailor_coefficients.h"

#include <iostream>
#include <new>
#include <stdexcept>
#include <string>

namespace {

// Runs the build stages of a freshly constructed backend. A backend whose
// construction failed (a missing buffer, stream or event) is not built: the
// factory raises the first failure instead (MemoryError for a missing buffer).
// An empty engine has no stage to run; its events still mark a (trivially
// finished) build so that queries can wait for it like for any other.
template <typename Geometry, typename Stages>
void run_build(TorvexBackend<Geometry>& backend, Stages&& stages) {
    backend.require_constructed();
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

#define KEEP_FAILURE(call) keep_failure((call), __FILE__, __LINE__)

template <typename Geometry>
void TorvexBackend<Geometry>::keep_failure(cudaError_t status, const char* file, int line) noexcept {
    if (status == cudaSuccess) return;
    check_cuda_noexcept(status, file, line);
    if (construction_status != cudaSuccess) return;
    construction_status = status;
    try {
        construction_error = cuda_error_line(status, file, line);
    } catch (...) {
        construction_error.clear();
    }
}

template <typename Geometry>
void TorvexBackend<Geometry>::require_constructed() const {
    if (construction_status == cudaErrorMemoryAllocation || (construction_status == cudaSuccess && !buffers_allocated()))
        throw CudaOutOfMemory(construction_error.empty() ? "out of device memory" : construction_error);
    if (construction_status != cudaSuccess) throw CudaError(construction_status, construction_error);
}

// Never raises (a half-made object would not be destroyed): the first failure
// is printed and kept, and the factories raise it before building.
template <typename Geometry>
TorvexBackend<Geometry>::TorvexBackend(unsigned long count, int device_id)
    : device_id(device_id), count(count) {
    KEEP_FAILURE(cudaStreamCreate(&stream));
    KEEP_FAILURE(cudaEventCreate(&build_start));
    KEEP_FAILURE(cudaEventCreate(&build_done));
    const auto allocate = [&](auto*& pointer, unsigned long entries, unsigned long entry_bytes, int line) {
        if (entries != 0)
            keep_failure(cudaMallocAsync(reinterpret_cast<void**>(&pointer), entries * entry_bytes, stream), __FILE__,
                         line);
    };
    allocate(sorted_indices, count, sizeof(unsigned), __LINE__);
    allocate(geometry, count, sizeof(Geometry), __LINE__);
    allocate(node_boxes, node_box_count(), sizeof(AABB), __LINE__);
    allocate(bvh8_node_count, 1, sizeof(unsigned), __LINE__);
    allocate(bvh8_nodes, internal_node_count(), sizeof(BVH8Node), __LINE__);
    allocate(leaf_coefficients, leaf_count(), sizeof(TailorCoefficientsF16), __LINE__);
    allocate(leaf_pointers, internal_node_count(), sizeof(LeafPointers), __LINE__);
    if constexpr (torvex::CPU_BUILD) {
        allocate(cpu_nodes, internal_node_count(), sizeof(CpuNode), __LINE__);
        allocate(cpu_leaves, cpu_leaf_count(), sizeof(CpuLeaf), __LINE__);
        allocate(cpu_root, internal_node_count() == 0 ? 0 : 1, sizeof(ClusterLanes<1>), __LINE__);
        allocate(cpu_mass, cpu_mass_count(internal_node_count(), cpu_leaf_count()), sizeof(float), __LINE__);
    }
    try {
        walk_grid = persistent_grid_size<Geometry>();
    } catch (CudaError const& e) {
        keep_failure(e.status(), __FILE__, __LINE__);
    }
}

// Every query made the stream wait for its own work, so synchronising the
// stream also waits for every query still reading the buffers.
template <typename Geometry>
TorvexBackend<Geometry>::~TorvexBackend() {
    CHECK_CUDA_NOEXCEPT(cudaStreamSynchronize(stream));
    contains_state.reset();  // its buffers, before the stream they may be freed on goes
    CHECK_CUDA_NOEXCEPT(cudaEventDestroy(build_start));
    CHECK_CUDA_NOEXCEPT(cudaEventDestroy(build_done));
    for (void* buffer : {static_cast<void*>(sorted_indices), static_cast<void*>(geometry),
                         static_cast<void*>(node_boxes), static_cast<void*>(bvh8_node_count),
                         static_cast<void*>(bvh8_nodes), static_cast<void*>(leaf_coefficients),
                         static_cast<void*>(leaf_pointers), static_cast<void*>(cpu_nodes),
                         static_cast<void*>(cpu_leaves), static_cast<void*>(cpu_root),
                         static_cast<void*>(cpu_mass)})
        if (buffer != nullptr) CHECK_CUDA_NOEXCEPT(cudaFreeAsync(buffer, stream));
    CHECK_CUDA_NOEXCEPT(cudaStreamSynchronize(stream));
    CHECK_CUDA_NOEXCEPT(cudaStreamDestroy(stream));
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
           present(leaf_pointers, internal_node_count()) &&
           (!torvex::CPU_BUILD ||
            (present(cpu_nodes, internal_node_count()) && present(cpu_leaves, cpu_leaf_count()) &&
             present(cpu_root, internal_node_count() == 0 ? 0 : 1) &&
             present(cpu_mass, cpu_mass_count(internal_node_count(), cpu_leaf_count()))));
}

namespace {

// An event that lives for one ordering: recorded on `from` and waited for by
// `to` at once, so concurrent callers never share (or re-record) one event.
void order_stream_after(cudaStream_t to, cudaStream_t from) {
    cudaEvent_t event = nullptr;
    CHECK_CUDA(cudaEventCreateWithFlags(&event, cudaEventDisableTiming));
    // The event is destroyed however the ordering ends (it may be destroyed
    // right after the wait is queued: the wait keeps what it needs).
    struct Destroy {
        cudaEvent_t event;
        ~Destroy() { CHECK_CUDA_NOEXCEPT(cudaEventDestroy(event)); }
    } destroy{event};
    CHECK_CUDA(cudaEventRecord(event, from));
    CHECK_CUDA(cudaStreamWaitEvent(to, event, 0));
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
    float const* triangles, unsigned long N, int device, bool announce) {
    require_device(device);
    require_count(N, "triangles");
    DeviceGuard guard(device);
    if (announce) std::cout << "CreateFromTriangles!" << std::endl;
    auto backend = std::make_unique<TorvexBackend<Triangle>>(N, device);
    run_build(*backend, [&] { backend->initialize_triangle_data(triangles); });
    return backend;
}

template <>
std::unique_ptr<TorvexBackend<Triangle>> TorvexBackend<Triangle>::CreateFromMesh(
    float const* vertices, unsigned long M, unsigned int const* indices, unsigned long N,
    int device, bool announce) {
    require_device(device);
    require_count(N, "triangles");
    DeviceGuard guard(device);
    if (announce) std::cout << "CreateFromMesh!" << std::endl;
    auto backend = std::make_unique<TorvexBackend<Triangle>>(N, device);
    // Without triangles there is no index that could exceed the vertex count
    // (an empty mesh of zero vertices is valid, too).
    backend->require_constructed();
    if (N > 0) {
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
    float const* points, float const* normals, unsigned long N, int device, bool announce) {
    require_device(device);
    require_count(N, "points");
    DeviceGuard guard(device);
    if (announce) std::cout << "CreateFromPoints!" << std::endl;
    auto backend = std::make_unique<TorvexBackend<PointNormal>>(N, device);
    run_build(*backend, [&] { backend->initialize_point_data(points, normals); });
    return backend;
}

template <>
std::unique_ptr<TorvexBackend<PointNormal>> TorvexBackend<PointNormal>::CreateForSolver(
    float const* points, unsigned long N, int device) {
    require_device(device);
    require_count(N, "points");
    DeviceGuard guard(device);
    auto backend = std::make_unique<TorvexBackend<PointNormal>>(N, device);
    run_build(*backend, [&] {
        ScratchBuffer<float> zeros(3ull * N, backend->stream);
        CHECK_CUDA(cudaMemsetAsync(zeros.get(), 0, 3ull * N * sizeof(float), backend->stream));
        backend->initialize_point_data(points, zeros.get());
    });
    return backend;
}

template class TorvexBackend<Triangle>;
template class TorvexBackend<PointNormal>;
