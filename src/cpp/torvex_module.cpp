// The Python entry point: the module torvex_module and its class TorvexEngine,
// which checks and unpacks DLPack arrays, forwards to the backend of its
// geometry kind and hands results back as arrays that own their memory.
#include "torvex_cuda.h"
#include "utils.h"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Argument kinds. The engine never writes its inputs, so the element types are
// const and arrays that DLPack marks read-only match as well.
using TriangleSoupArray = nb::ndarray<const float, nb::shape<-1, 3, 3>, nb::c_contig, nb::device::cuda>;
using FloatRowsArray = nb::ndarray<const float, nb::shape<-1, 3>, nb::c_contig, nb::device::cuda>;
using IndexRowsArray = nb::ndarray<const std::uint32_t, nb::shape<-1, 3>, nb::c_contig, nb::device::cuda>;
using FlatFloatArray = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cuda>;

// Results: exported as nanobind's own array object (nanobind.nb_ndarray, which
// speaks DLPack), owned by a capsule.
using ResultArray =
    nb::ndarray<nb::array_api, float, nb::ndim<1>, nb::c_contig, nb::device::cuda>;
using ResultRowsArray =
    nb::ndarray<nb::array_api, float, nb::shape<-1, 3>, nb::c_contig, nb::device::cuda>;
using ResultIndexArray =
    nb::ndarray<nb::array_api, std::uint32_t, nb::ndim<1>, nb::c_contig, nb::device::cuda>;

constexpr const char* module_doc = R"(
        GPU-accelerated Differentiable Winding Number Field library.

        Compatible with any framework supporting DLPack / Array API
        (PyTorch, JAX, CuPy, etc.). All inputs must reside on the same
        CUDA device.)";

constexpr const char* init_triangles_doc = R"(
        Initialize the engine using a triangle soup.

        Parameters
        ----------
        triangles : Array
            A (N, 3, 3) float32 CUDA array holding N triangles
            which consists of 3 vertices.
            Note: Order the vertices counter-clockwise when seen from the front.)";

constexpr const char* init_mesh_doc = R"(
        Initialize the engine using a triangle soup with N Triangles using M shared vertices.

        Parameters
        ----------
        vertices : Array
            A (M, 3) float32 CUDA array holding M vertices.
        triangle_indices: Array
            A (N, 3) index array, where each row defines the three vertices of a triangle.
            Note: Order the vertices counter-clockwise when seen from the front.)";

constexpr const char* init_points_doc = R"(
        Initialize the engine using a point cloud with scaled normals.

        Parameters
        ----------
        points : Array
            A (N, 3) float32 CUDA array of point positions.
        normals : Array
            A (N, 3) float32 CUDA array of scaled normals.
            The scaled normal direction is the orientation,
            the scale the associated voronoi area.)";

constexpr const char* solve_normals_doc = R"(
        Solves for optimal scaled normals for a point cloud.

        This solver finds the orientation and scale (area) of normals that
        best satisfy the provided winding number constraints.

        Parameters
        ----------
        pc : Array
            (N, 3) CUDA array of source points.
        extra_points : Array
            (K, 3) CUDA array of query points with known winding values.
        extra_wn : Array
            (K,) CUDA array of target winding values at extra_points.
        pc_wn : Array, optional
            (N,) CUDA array of target winding values for the source points.
            If None, defaults to 0.5 for all points.
        alpha_extra : float, optional
            Weighting factor for the 'extra_points' constraints relative to
            the point cloud constraints. A lower value prioritizes the
            pc_wn (0.5) manifold. Default is 0.2.

        Returns
        -------
        TorvexEngine
            A new engine instance initialized with the point cloud and the solved normals.)";

constexpr const char* scaled_normals_doc = R"(
        Returns a copy of the scaled normals currently stored in the engine.

        Returns
        -------
        Array
            (N, 3) float32 CUDA array.

        Note
        ----
        If the engine is in Triangle Mesh mode, this will return an empty array,
        as there are no normals stored for triangle representations.)";

constexpr const char* compute_doc = R"(
        Computes the winding number at the given query locations.

        Parameters
        ----------
        queries : Array
            (N, 3) CUDA array of query points.
        beta    : float
            Scalar that controlls the degree of approximation.
            Larger beta leads to more precise results, but also slower execution.
            Use any negative number to get default values.
            Default for point clouds is 2.0.
            Default flor triangles is 2.0
        epsilon : float, optional
            Regularization scale (smoothing radius) used to prevent numerical
            singularities (NaN/infinity) when queries land near points in point clouds.
            Only applies to point cloud backends.
            - distance >= 2*epsilon: Acts as standard unregularized potential.
            - distance < 2*epsilon: Smoothly dampens potential to a finite maximum.
            Use any negative number to use the default value (1/250).
        stream  : int, optional
            The raw 64-bit identifier (handle) of a CUDA stream.
            Allows enqueuing operations asynchronously within deep learning frameworks.
            For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.
            Default is 0 (the default/null stream).

        Returns
        -------
        (N,) float32 CUDA array holding the winding numbers.)";

constexpr const char* brute_force_doc = R"(
        Computes the winding numbers at the given query location with brute force on GPU.
        This is O(N^2) but precise.

        Parameters
        ----------
        queries : Array
            (N, 3) CUDA array of query points.
        epsilon : float, optional
            Regularization scale (smoothing radius) used to prevent numerical
            singularities (NaN/infinity) when queries land near points in point clouds.
            Only applies to point cloud backends.
            - distance >= 2*epsilon: Acts as standard unregularized potential.
            - distance < 2*epsilon: Smoothly dampens potential to a finite maximum.
            Use any negative number to use the default value (1/250).
        stream  : int, optional
            The raw 64-bit identifier (handle) of a CUDA stream.
            Allows enqueuing operations asynchronously within deep learning frameworks.
            For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.
            Default is 0 (the default/null stream).

        Returns
        -------
        (N,) float32 CUDA array holding the winding numbers.)";

constexpr const char* grad_scaled_normals_doc = R"(
        Compute the Vector-Jacobian Product (VJP) for the scaled normals.

        This function propagates the gradient of a scalar loss function with
        respect to the computed winding numbers back to the input normals.

        Parameters
        ----------
        grad_output : Array
            (Q,) float32 CUDA array representing the gradient of the loss
            with respect to the winding numbers at each query location
            (dL/dw).

        Returns
        -------
        Array
            (N, 3) float32 CUDA array representing the gradient of the loss
            with respect to the input scaled normals (dL/dn).
            Calculated as: dL/dn = (dL/dw)^T * (dw/dn).

        Note
        ----
        If the engine was initialized in Triangle Mesh mode, this returns
        an array of zeros as normals are not primary inputs.
        SUBJECT TO CHANGE)";

constexpr const char* grad_points_doc = R"(
        Compute the Vector-Jacobian Product (VJP) for the source point positions.

        Propagates the gradient of the loss from the query locations back to
        the source geometry positions (vertices or point cloud centers).

        Parameters
        ----------
        grad_output : Array
            (Q,) float32 CUDA array representing the gradient of the loss
            with respect to the winding numbers at each query location
            (dL/dw).

        Returns
        -------
        Array
            (N, 3) float32 CUDA array representing the gradient of the loss
            with respect to the source positions (dL/dp).

        Note
        ----
        For point clouds, this computes the gradient w.r.t. point positions.
        For meshes, this computes the gradient w.r.t triangle vertice positions.
        SUBJECT TO CHANGE)";

constexpr const char* closest_doc = R"(
        Finds the closest point of the geometry to each query location.

        Parameters
        ----------
        queries : Array
            (N, 3) CUDA array of query points.
        max_distance : float, optional
            Search radius. Queries with no element within it get an infinite
            distance and the index 0xFFFFFFFF.
            Use any negative number to search without limit (the default).
            Zero and NaN are refused.
        stream  : int, optional
            The raw 64-bit identifier (handle) of a CUDA stream.
            Allows enqueuing operations asynchronously within deep learning frameworks.
            For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.
            Default is 0 (the default/null stream).

        Returns
        -------
        (distance, point, element, barycentric):
            distance    : (N,) float32 CUDA array of distances to the closest point.
            point       : (N, 3) float32 CUDA array of the closest points.
            element     : (N,) uint32 CUDA array, the index of the closest triangle
                          or point as given to the constructor; 0xFFFFFFFF for none.
                          Of elements at the same distance, any one is taken.
            barycentric : (N, 3) float32 CUDA array of the closest point's barycentric
                          coordinates (u, v, w) on its triangle,
                          point = u * p0 + v * p1 + w * p2; NaN for point clouds.
            A query with a NaN coordinate gets a NaN distance, an infinite one an
            infinite distance; both get the index 0xFFFFFFFF and NaN points.)";

constexpr const char* signed_distance_doc = R"(
        Computes the signed distance to the geometry at the given query locations.

        The distance to the closest point, negative where the winding number
        is above 0.5 (inside), positive elsewhere.

        Parameters
        ----------
        queries : Array
            (N, 3) CUDA array of query points.
        beta    : float
            Accuracy of the winding number that decides the sign, as in compute.
            Use any negative number to get default values.
        epsilon : float, optional
            Regularization scale of point clouds for the sign, as in compute.
            Use any negative number to use the default value (1/250).
        stream  : int, optional
            The raw 64-bit identifier (handle) of a CUDA stream.
            Allows enqueuing operations asynchronously within deep learning frameworks.
            For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.
            Default is 0 (the default/null stream).

        Returns
        -------
        (N,) float32 CUDA array holding the signed distances (NaN for NaN queries).)";

constexpr const char* dump_doc = R"(
        Returns a detailed string representation of the internal BVH8 Tree.)";

// One query result: the device memory and the deleter that frees it on the
// stream of the call that produced it. It does not refer to the engine, so a
// result outlives the engine that made it.
struct ResultBuffer {
    void* data;
    CudaDeleter deleter;
};

template <typename Array, typename T>
Array export_result(device_ptr<T> result, std::initializer_list<size_t> shape, int device) {
    auto record = std::make_unique<ResultBuffer>(ResultBuffer{result.get(), result.get_deleter()});
    // The capsule exists before ownership moves into it, so a failure to make
    // it still frees the memory through `result`.
    nb::capsule owner(record.get(), [](void* pointer) noexcept {
        auto* buffer = static_cast<ResultBuffer*>(pointer);
        buffer->deleter(buffer->data);
        delete buffer;
    });
    result.release();
    T* data = static_cast<T*>(record.release()->data);
    return Array(data, shape, owner, {}, nb::dtype<T>(), nb::device::cuda::value, device);
}

}  // namespace

// Owns exactly one backend. Members are destroyed in reverse order, so the
// triangle backend goes first, then the point backend.
struct TorvexEngine {
    bool uses_triangles = false;
    std::unique_ptr<TorvexBackend<PointNormal>> point_backend;
    std::unique_ptr<TorvexBackend<Triangle>> triangle_backend;

    int device_id() const {
        return uses_triangles ? triangle_backend->get_device_id() : point_backend->get_device_id();
    }
    unsigned long element_count() const {
        return uses_triangles ? triangle_backend->point_count() : point_backend->point_count();
    }
};

namespace {

// What DLPack can describe but no kernel can read: rows behind a null data
// pointer, or data (pointer plus byte offset) not aligned to its element type.
// Counts beyond the kernels' 32-bit limit are refused first (std::length_error:
// ValueError), so such an array is never read either.
template <typename Array>
void require_readable(Array const& array, const char* name, const char* counted = nullptr) {
    if (counted != nullptr) require_count(array.shape(0), counted);
    using Element = std::remove_const_t<std::remove_pointer_t<decltype(array.data())>>;
    if (array.size() != 0 && array.data() == nullptr)
        throw std::invalid_argument(std::string(name) + ": an array of " + std::to_string(array.shape(0)) +
                                    " rows has a null data pointer.");
    if (reinterpret_cast<std::uintptr_t>(array.data()) % alignof(Element) != 0)
        throw std::invalid_argument(std::string(name) + ": the data address (pointer plus byte offset) is not "
                                    "aligned to " + std::to_string(alignof(Element)) + " bytes.");
}

// A query array on another device than the engine would be read by kernels
// that may not touch its memory.
void require_engine_device(const TorvexEngine& engine, int array_device) {
    if (array_device != engine.device_id())
        throw std::runtime_error("queries must reside on the same CUDA device as the engine.");
}

}  // namespace

#if defined(TORVEX_CPU_DEVICE)
// The CPU device's memory is host memory, so torvex_arrays reads results in
// place (through ctypes, as the module holds only TorvexEngine); first it
// waits as a blocking copy on the legacy default stream would, for that
// stream and the device's blocking streams. Returns the runtime's status.
extern "C" __attribute__((visibility("default"))) int torvex_cpu_device_wait_as_blocking_copy(int device) {
    DeviceGuard guard(device);
    return static_cast<int>(cudaStreamSynchronize(cudaStreamLegacy));
}
#endif

NB_MODULE(torvex_module, m) {
    m.attr("__doc__") = module_doc;

    nb::class_<TorvexEngine>(m, "TorvexEngine")
        .def(
            "__init__",
            [](TorvexEngine* self, TriangleSoupArray triangles) {
                require_readable(triangles, "triangles", "triangles");
                auto backend = TorvexBackend<Triangle>::CreateFromTriangles(
                    triangles.data(), triangles.shape(0), triangles.device_id());
                new (self) TorvexEngine{true, nullptr, std::move(backend)};
            },
            "triangles"_a,
            nb::sig("def __init__(self, triangles: Array[N, 3, 3; float32; cuda]) -> None"),
            init_triangles_doc)
        .def(
            "__init__",
            [](TorvexEngine* self, FloatRowsArray vertices, IndexRowsArray triangle_indices) {
                require_readable(vertices, "vertices");
                require_readable(triangle_indices, "triangle_indices", "triangles");
                if (vertices.device_id() != triangle_indices.device_id())
                    throw std::runtime_error(
                        "Vertices and triangle_indices must be on the same CUDA device.");
                auto backend = TorvexBackend<Triangle>::CreateFromMesh(
                    vertices.data(), vertices.shape(0), triangle_indices.data(),
                    triangle_indices.shape(0), vertices.device_id());
                new (self) TorvexEngine{true, nullptr, std::move(backend)};
            },
            "vertices"_a, "triangle_indices"_a,
            nb::sig("def __init__(self, vertices: Array[M, 3; float32; cuda], "
                    "triange_indices: Array[N, 3; uint32; cuda]) -> None"),
            init_mesh_doc)
        .def(
            "__init__",
            [](TorvexEngine* self, FloatRowsArray points, FloatRowsArray normals) {
                require_readable(points, "points", "points");
                require_readable(normals, "normals", "points");
                if (points.device_id() != normals.device_id())
                    throw std::runtime_error("Points and Normals must be on the same CUDA device.");
                if (points.shape(0) != normals.shape(0))
                    throw std::runtime_error("Shape of points must be equal to shape of normals.");
                auto backend = TorvexBackend<PointNormal>::CreateFromPoints(
                    points.data(), normals.data(), points.shape(0), points.device_id());
                new (self) TorvexEngine{false, std::move(backend), nullptr};
            },
            "points"_a, "normals"_a,
            nb::sig("def __init__(self, points: Array[N, 3; float32; cuda], "
                    "normals: Array[N, 3; float32; cuda]) -> None"),
            init_points_doc)
        .def_static(
            "solve_normals",
            [](FloatRowsArray pc, FloatRowsArray extra_points, FlatFloatArray extra_wn,
               std::optional<FlatFloatArray> pc_wn, float alpha_extra) -> TorvexEngine {
                require_readable(pc, "pc", "points");
                require_readable(extra_points, "extra_points");
                require_readable(extra_wn, "extra_wn");
                if (pc_wn) require_readable(*pc_wn, "pc_wn");
                const int device = pc.device_id();
                require_device(device);
                if (device != extra_points.device_id() || device != extra_wn.device_id())
                    throw std::runtime_error("All input arrays must reside on the same CUDA device.");
                const size_t N = pc.shape(0);
                if (pc_wn) {
                    if (pc_wn->device_id() != device)
                        throw std::runtime_error("pc_wn must reside on the same CUDA device as pc.");
                    if (pc_wn->shape(0) != N)
                        throw std::runtime_error("pc_wn must have one value per point.");
                }
                FlatFloatArray targets;
                if (pc_wn) {
                    targets = *pc_wn;
                } else {
                    DeviceGuard guard(device);
                    float* values = torvex_cuda::cuda_allocate(N * sizeof(float));
                    struct Free {
                        void operator()(float* pointer) const { torvex_cuda::cuda_free(pointer); }
                    };
                    std::unique_ptr<float, Free> pending(values);
                    nb::capsule owner(values, [](void* pointer) noexcept {
                        torvex_cuda::cuda_free(pointer);
                    });
                    pending.release();
                    torvex_cuda::thrust_fill_float(values, N, 0.5f);
                    targets = FlatFloatArray(values, {N}, owner, {}, nb::dtype<float>(),
                                             nb::device::cuda::value, device);
                }
                auto backend = TorvexBackend<PointNormal>::CreateForSolver(pc.data(), N, device);
                backend->solve_for_normals(extra_points.data(), extra_points.shape(0),
                                           extra_wn.data(), targets.data(), alpha_extra);
                return TorvexEngine{false, std::move(backend), nullptr};
            },
            "pc"_a, "extra_points"_a, "extra_wn"_a, "pc_wn"_a = nb::none(),
            "alpha_extra"_a = 0.2f,
            nb::sig("def solve_normals(pc: Array[N, 3; float32; cuda], "
                    "extra_points: Array[K, 3; float32; cuda], extra_wn: Array[K; float32; cuda], "
                    "pc_wn: Optional[Array[N; float32; cuda]] = None, "
                    "alpha_extra: float = 0.2) -> TorvexEngine"),
            solve_normals_doc)
        .def_prop_ro(
            "scaled_normals",
            [](const TorvexEngine& engine) -> ResultRowsArray {
                if (engine.uses_triangles)
                    throw std::runtime_error(
                        "Normals are not explicitly stored for triangle based geometry.");
                return export_result<ResultRowsArray>(engine.point_backend->get_normals(),
                                                      {engine.element_count(), 3},
                                                      engine.device_id());
            },
            nb::for_getter(nb::sig("@property\ndef scaled_normals(self) -> Array[N, 3]")),
            nb::for_getter(scaled_normals_doc))
        .def(
            "compute",
            [](const TorvexEngine& engine, FloatRowsArray queries, float beta, float epsilon,
               std::uint64_t stream) -> ResultArray {
                require_readable(queries, "queries", "queries");
                require_engine_device(engine, queries.device_id());
                const size_t Q = queries.shape(0);
                device_ptr<float> result =
                    engine.uses_triangles
                        ? engine.triangle_backend->compute(queries.data(), Q, beta, epsilon, stream)
                        : engine.point_backend->compute(queries.data(), Q, beta, epsilon, stream);
                return export_result<ResultArray>(std::move(result), {Q}, engine.device_id());
            },
            "queries"_a, "beta"_a = -1.0f, "epsilon"_a = -1.0f, "stream"_a = 0,
            nb::sig("def compute(self, queries: Array[N, 3; flaot32; cuda], beta: float32 = -1, "
                    "epsilon: float32 = -1, stream: uint64_t = 0) -> Array"),
            compute_doc)
        .def(
            "brute_force",
            [](const TorvexEngine& engine, FloatRowsArray queries, float epsilon,
               std::uint64_t stream) -> ResultArray {
                require_readable(queries, "queries", "queries");
                require_engine_device(engine, queries.device_id());
                const size_t Q = queries.shape(0);
                device_ptr<float> result =
                    engine.uses_triangles
                        ? engine.triangle_backend->brute_force(queries.data(), Q, epsilon, stream)
                        : engine.point_backend->brute_force(queries.data(), Q, epsilon, stream);
                return export_result<ResultArray>(std::move(result), {Q}, engine.device_id());
            },
            "queries"_a, "epsilon"_a = -1.0f, "stream"_a = 0,
            nb::sig("def brute_force(self, queries: Array[N, 3; float32, cuda], "
                    "epsilon: float32 = -1, stream: uint64_t = 0)-> Array"),
            brute_force_doc)
        // The gradient operations read no backend state; each mode calls its
        // own backend, so no null backend is ever dereferenced.
        .def(
            "grad_scaled_normals",
            [](const TorvexEngine& engine, FlatFloatArray grad_output) -> ResultRowsArray {
                require_readable(grad_output, "grad_output");
                const size_t length = grad_output.shape(0);
                device_ptr<float> result =
                    engine.uses_triangles
                        ? engine.triangle_backend->grad_normals(grad_output.data(), length)
                        : engine.point_backend->grad_normals(grad_output.data(), length);
                return export_result<ResultRowsArray>(std::move(result),
                                                      {engine.element_count(), 3},
                                                      engine.device_id());
            },
            "grad_output"_a,
            nb::sig("def grad_scaled_normals(self, grad_output: Array[Q; float32; cuda]) "
                    "-> Array[N, 3; float32; cuda]"),
            grad_scaled_normals_doc)
        .def(
            "grad_points",
            [](const TorvexEngine& engine, FlatFloatArray grad_output) -> ResultRowsArray {
                require_readable(grad_output, "grad_output");
                const size_t length = grad_output.shape(0);
                device_ptr<float> result =
                    engine.uses_triangles
                        ? engine.triangle_backend->grad_points(grad_output.data(), length)
                        : engine.point_backend->grad_points(grad_output.data(), length);
                return export_result<ResultRowsArray>(std::move(result),
                                                      {engine.element_count(), 3},
                                                      engine.device_id());
            },
            "grad_output"_a,
            nb::sig("def grad_points(self, grad_output: Array[Q; float32; cuda]) "
                    "-> Array[N, 3; float32; cucda]"),
            grad_points_doc)
        .def(
            "dump",
            [](const TorvexEngine& engine) -> std::string {
                return engine.uses_triangles ? engine.triangle_backend->dump()
                                             : engine.point_backend->dump();
            },
            nb::sig("def dump(self) -> str"), dump_doc)
        .def(
            "closest",
            [](const TorvexEngine& engine, FloatRowsArray queries, float max_distance,
               std::uint64_t stream) -> nb::tuple {
                require_readable(queries, "queries", "queries");
                require_engine_device(engine, queries.device_id());
                const size_t Q = queries.shape(0);
                ClosestResult result =
                    engine.uses_triangles
                        ? engine.triangle_backend->closest(queries.data(), Q, max_distance, stream)
                        : engine.point_backend->closest(queries.data(), Q, max_distance, stream);
                const int device = engine.device_id();
                return nb::make_tuple(
                    export_result<ResultArray>(std::move(result.distance), {Q}, device),
                    export_result<ResultRowsArray>(std::move(result.point), {Q, 3}, device),
                    export_result<ResultIndexArray>(std::move(result.element), {Q}, device),
                    export_result<ResultRowsArray>(std::move(result.barycentric), {Q, 3}, device));
            },
            "queries"_a, "max_distance"_a = -1.0f, "stream"_a = 0,
            nb::sig("def closest(self, queries: Array[N, 3; float32; cuda], max_distance: float32 = -1, "
                    "stream: uint64_t = 0) -> tuple[Array[N; float32; cuda], Array[N, 3; float32; cuda], "
                    "Array[N; uint32; cuda], Array[N, 3; float32; cuda]]"),
            closest_doc)
        .def(
            "signed_distance",
            [](const TorvexEngine& engine, FloatRowsArray queries, float beta, float epsilon,
               std::uint64_t stream) -> ResultArray {
                require_readable(queries, "queries", "queries");
                require_engine_device(engine, queries.device_id());
                const size_t Q = queries.shape(0);
                device_ptr<float> result =
                    engine.uses_triangles
                        ? engine.triangle_backend->signed_distance(queries.data(), Q, beta, epsilon, stream)
                        : engine.point_backend->signed_distance(queries.data(), Q, beta, epsilon, stream);
                return export_result<ResultArray>(std::move(result), {Q}, engine.device_id());
            },
            "queries"_a, "beta"_a = -1.0f, "epsilon"_a = -1.0f, "stream"_a = 0,
            nb::sig("def signed_distance(self, queries: Array[N, 3; float32; cuda], beta: float32 = -1, "
                    "epsilon: float32 = -1, stream: uint64_t = 0) -> Array[N; float32; cuda]"),
            signed_distance_doc);
}
