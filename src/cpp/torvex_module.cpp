// The Python entry point: the module torvex_module and its class TorvexEngine,
// which checks and unpacks DLPack arrays (binding_arrays.h), forwards to the
// backend of its geometry kind and hands results back as arrays that own
// their memory.
//
// Members that compute on the host (the CPU build) or wait for the device let
// go of the interpreter lock while they do and touch no Python object
// meanwhile; what concurrent calls share lives in the backend behind its own
// locks. On the CPU build host arrays are taken as they are: a host-array
// call runs in chunks, each with the lock released, checks for signals
// between chunks and returns a finished host array of the caller's framework.
#include "binding_arrays.h"
#include "torvex_cuda.h"
#include "utils.h"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using torvex_binding::Producer;

namespace {

// Argument kinds. The engine never writes its inputs, so arrays that DLPack
// marks read-only match as well.
using TriangleSoupArray = torvex_binding::Array<float, -1, 3, 3>;
using FloatRowsArray = torvex_binding::Array<float, -1, 3>;
using IndexRowsArray = torvex_binding::Array<std::uint32_t, -1, 3>;
using FlatFloatArray = torvex_binding::Array<float, -1>;

// Results on the device: exported as nanobind's own array object
// (nanobind.nb_ndarray, which speaks DLPack), owned by a capsule.
using ResultArray =
    nb::ndarray<nb::array_api, float, nb::ndim<1>, nb::c_contig, nb::device::cuda>;
using ResultRowsArray =
    nb::ndarray<nb::array_api, float, nb::shape<-1, 3>, nb::c_contig, nb::device::cuda>;
using ResultIndexArray =
    nb::ndarray<nb::array_api, std::uint32_t, nb::ndim<1>, nb::c_contig, nb::device::cuda>;

// Queries per chunk of a host-array call: a chunk takes well under a second,
// so an interrupt is seen within about one. No value depends on the chunk.
constexpr unsigned long long QUERY_CHUNK = 1ull << 18;
// The brute force costs queries x elements; its chunk is about this many pairs.
constexpr unsigned long long BRUTE_FORCE_PAIRS = 1ull << 28;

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

// The names in braces are placeholders that with_defaults fills in when the member is registered,
// so this text has to go through it and not straight to nanobind.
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
            Default for point clouds is {beta_points}.
            Default flor triangles is {beta_triangles}
        epsilon : float, optional
            Regularization scale (smoothing radius) used to prevent numerical
            singularities (NaN/infinity) when queries land near points in point clouds.
            Only applies to point cloud backends.
            - distance >= 2*epsilon: Acts as standard unregularized potential.
            - distance < 2*epsilon: Smoothly dampens potential to a finite maximum.
            Use any negative number to use the default value (1/{epsilon_inverse}).
        stream  : int, optional
            The raw 64-bit identifier (handle) of a CUDA stream.
            Allows enqueuing operations asynchronously within deep learning frameworks.
            For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.
            Default is 0 (the default/null stream).

        Returns
        -------
        (N,) float32 CUDA array holding the winding numbers.)";

// Of the placeholders this text uses {epsilon_inverse} alone; with_defaults does nothing for a key
// it does not find.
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
            Use any negative number to use the default value (1/{epsilon_inverse}).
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

// This text is registered without with_defaults, so its 1/250 is written by hand and has to be
// changed together with DEFAULT_EPSILON.
constexpr const char* contains_doc = R"(
        Decides at the given query locations whether they lie inside: the
        winding number above 0.5 (orientation "outward"), or its magnitude
        above 0.5 ("any", for geometry of unknown orientation), exactly as
        brute_force's value decides it. Walks with a proven bound on their
        error decide most queries; the rest are summed exactly.

        Parameters
        ----------
        queries : Array
            (N, 3) CUDA array of query points.
        orientation : str, optional
            "outward" (the default) or "any".
        epsilon : float, optional
            Regularization scale of point clouds, as in compute.
            Use any negative number to use the default value (1/250).
        stream  : int, optional
            The raw 64-bit identifier (handle) of a CUDA stream. The call
            waits for its work: the result is ready when it returns.

        Returns
        -------
        (N,) float32 CUDA array, 1 inside and 0 outside (0 for NaN queries).)";

constexpr const char* signed_distance_doc = R"(
        Computes the signed distance to the geometry at the given query locations.

        The distance to the closest point, negative where the winding number
        is above 0.5 (inside), positive elsewhere. The sign is decided as
        contains decides it: exactly as brute_force's winding number would.

        Parameters
        ----------
        queries : Array
            (N, 3) CUDA array of query points.
        beta    : float
            Not used: the sign is decided exactly, whatever its value.
        epsilon : float, optional
            Regularization scale of point clouds for the sign, as in compute.
            Use any negative number to use the default value (1/{epsilon_inverse}).
        stream  : int, optional
            The raw 64-bit identifier (handle) of a CUDA stream.
            Allows enqueuing operations asynchronously within deep learning frameworks.
            For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.
            Default is 0 (the default/null stream).

        Returns
        -------
        (N,) float32 CUDA array holding the signed distances (NaN for NaN queries).)";

constexpr const char* gradient_doc = R"(
        Computes the gradient of the winding number at the given query locations.

        The gradient with respect to the query point, through the tree with
        the same beta and epsilon rules as compute (nodes far enough from a
        query contribute the derivative of their second-order far field).

        Parameters
        ----------
        queries : Array
            (Q, 3) float32 CUDA array of query points.
        beta : float
            As in compute. Use any negative number to get default values.
        epsilon : float, optional
            As in compute (point clouds only).
        stream : int, optional
            As in compute.

        Returns
        -------
        (Q, 3) float32 CUDA array holding dw/dq at each query.)";

constexpr const char* brute_force_gradient_doc = R"(
        Computes the gradient of the winding number at the given query locations
        exactly, by summing every element's derivative. This is O(N * Q) but precise.

        Parameters
        ----------
        queries : Array
            (Q, 3) float32 CUDA array of query points.
        epsilon : float, optional
            As in compute (point clouds only).
        stream : int, optional
            As in compute.

        Returns
        -------
        (Q, 3) float32 CUDA array holding dw/dq at each query.)";

constexpr const char* vjp_doc = R"(
        Vector-Jacobian product of compute for a point cloud, without state.

        For the loss gradient g = dL/dw at the queries, returns the three
        gradients of L through w = compute(queries, beta, epsilon):
        dL/dp_i = sum_q g_q dw(q)/dp_i, dL/dn_i = sum_q g_q dw(q)/dn_i and
        dL/dq = g_q dw(q)/dq. The sums over the queries run through trees
        built over the queries (the accuracy of compute at the same beta).

        Parameters
        ----------
        queries : Array
            (Q, 3) float32 CUDA array of query points.
        grad_output : Array
            (Q,) float32 CUDA array, dL/dw.
        beta, epsilon, stream :
            As in compute.

        Returns
        -------
        (grad_points, grad_scaled_normals, grad_queries): float32 CUDA arrays
        of shapes (N, 3), (N, 3) and (Q, 3).)";

constexpr const char* brute_force_vjp_doc = R"(
        The exact vector-Jacobian product of brute_force for a point cloud: as
        vjp, every sum taken over every point and every query. O(N * Q).

        Returns
        -------
        (grad_points, grad_scaled_normals, grad_queries): float32 CUDA arrays
        of shapes (N, 3), (N, 3) and (Q, 3).)";

// The 1/250 here is literal too: the text is registered as it stands and does not follow
// DEFAULT_EPSILON by itself.
constexpr const char* orient_normals_doc = R"(
        Orients a point cloud's normal directions consistently.

        Given unit directions known up to sign (a local PCA, say) and the area
        each point stands for, chooses the signs s_i so that the scaled normals
        areas_i * s_i * directions_i make a consistent field: starting from the
        field of a uniform source layer on the points, each sweep sets every sign
        from the field's gradient at the point, until no sign changes, the signs
        repeat those of two sweeps before (a few points swapping back and forth),
        or after max_sweeps sweeps.

        Parameters
        ----------
        points : Array
            (N, 3) float32 CUDA array of points.
        directions : Array
            (N, 3) float32 CUDA array of unit normal directions (any signs).
        areas : Array
            (N,) float32 CUDA array of the area each point stands for.
        epsilon : float, optional
            Smoothing radius of the field (as in compute); about the points'
            spacing works best. Use any negative number for the default (1/250).
        max_sweeps : int, optional
            Most sweeps to make. Default is 100.

        Returns
        -------
        TorvexEngine
            A new point-cloud engine holding the oriented scaled normals.)";

constexpr const char* dump_doc = R"(
        Returns a detailed string representation of the internal BVH8 Tree.)";

// A docstring with the defaults of torvex_cuda.h written in, so that they are
// stated once: {beta_points}, {beta_triangles} (as "2.0") and
// {epsilon_inverse} (as "250"). The text lives as long as the module.
const char* with_defaults(const char* text) {
    // Each text sits in its own heap string because the returned pointer must stay valid while
    // later calls grow the vector. Strings stored in the vector directly could move on growth, and
    // with them the characters of a short string.
    static std::vector<std::unique_ptr<std::string>> texts;
    // %g drops a trailing fraction, so 2.0f comes out as "2" and gets ".0" appended to read "2.0".
    // A result that already has a point or an exponent, such as "0.5" or "1e-05", is left alone.
    const auto number = [](float value) {
        char out[32];
        std::snprintf(out, sizeof out, "%g", static_cast<double>(value));
        std::string written = out;
        if (written.find_first_of(".e") == std::string::npos) written += ".0";
        return written;
    };
    // The inverse is written without the ".0" rule. DEFAULT_EPSILON is a float slightly above
    // 0.004, so 1 / epsilon is about 249.99999; the six significant digits of %g round that to
    // "250".
    char inverse[32];
    std::snprintf(inverse, sizeof inverse, "%g", 1.0 / static_cast<double>(DEFAULT_EPSILON));
    std::string doc = text;
    // Each key is replaced wherever it occurs. The search goes on behind the inserted value, so
    // inserted text is not scanned again and the loop ends even if a value were to contain its
    // key.
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{beta_points}", number(DEFAULT_BETA_POINTS)},
                                     {"{beta_triangles}", number(DEFAULT_BETA_TRIANGLES)},
                                     {"{epsilon_inverse}", inverse}})
        for (std::size_t at = doc.find(key); at != std::string::npos; at = doc.find(key, at + value.size()))
            doc.replace(at, key.size(), value);
    texts.push_back(std::make_unique<std::string>(std::move(doc)));
    return texts.back()->c_str();
}

// One query result: the device memory and the deleter that frees it on the
// stream of the call that produced it. It does not refer to the engine, so a
// result outlives the engine that made it.
struct ResultBuffer {
    // Untyped, so that one record type and one kind of capsule destructor serve float and index
    // results alike.
    void* data;
    // A copy of the result's own deleter, which carries the stream; the capsule calls it long
    // after the device_ptr is gone.
    CudaDeleter deleter;
};

// Turns a device_ptr into an array whose capsule frees the memory. The entries that `shape`
// describes must exist in `result`, since nothing here compares the two, and `device` must be the
// ordinal the memory lives on. Creating the capsule and the array needs the interpreter lock.
template <typename Array, typename T>
Array export_result(device_ptr<T> result, std::initializer_list<size_t> shape, int device) {
    // For a moment both the record and `result` know the memory, but the record has no destructor
    // that frees it. If the capsule cannot be made, the unique_ptr drops just the record and
    // `result` frees the memory once.
    auto record = std::make_unique<ResultBuffer>(ResultBuffer{result.get(), result.get_deleter()});
    // The capsule exists before ownership moves into it, so a failure to make
    // it still frees the memory through `result`.
    nb::capsule owner(record.get(), [](void* pointer) noexcept {
        // The memory goes first and the record second, because the deleter being called is stored
        // inside the record. Nothing may be thrown from here: the interpreter calls it through a C
        // interface.
        auto* buffer = static_cast<ResultBuffer*>(pointer);
        buffer->deleter(buffer->data);
        delete buffer;
    });
    // From this line the capsule is the sole owner. Without the release, `result` would free the
    // memory on return while the Python array still points at it.
    result.release();
    // The record passes to the capsule as well, which deletes it; the released pointer is used
    // once more to read the data address.
    T* data = static_cast<T*>(record.release()->data);
    // The empty strides mean contiguous rows. The array takes its own reference to the capsule, so
    // the memory survives the local `owner` going out of scope and lives until the last array
    // referring to it is gone.
    return Array(data, shape, owner, {}, nb::dtype<T>(), nb::device::cuda::value, device);
}

// A finished result in host memory, freed with the array that owns it.
struct HostFree {
    // Has to match the malloc in allocate_host; export_host's capsule uses the same free once it
    // has taken the memory over.
    void operator()(void* pointer) const noexcept { std::free(pointer); }
};
template <typename T>
using HostBuffer = std::unique_ptr<T, HostFree>;

// Gives uninitialised memory for `count` values, or throws std::bad_alloc. The caller has to write
// every entry before handing it to Python, which the chunk loop does by covering the rows without
// gaps.
template <typename T>
HostBuffer<T> allocate_host(unsigned long long count) {
    // Keeps the byte count from wrapping to a small number: for a 4-byte T, counts above 2^62 - 1
    // are refused before the multiplication below.
    if (count > (~0ull) / sizeof(T)) throw std::bad_alloc();
    // At least one entry is requested because malloc(0) may return null, which the next line would
    // take for a failure. An empty result therefore still has a valid pointer.
    void* memory = std::malloc(std::max<unsigned long long>(count, 1) * sizeof(T));
    if (memory == nullptr) throw std::bad_alloc();
    return HostBuffer<T>(static_cast<T*>(memory));
}

// Wraps host memory without copying it. `owner` is what keeps the memory alive, so `data` must be
// exactly what that capsule frees or lie within it.
template <typename Framework, typename T>
nb::object host_array_of(T* data, std::initializer_list<size_t> shape, nb::handle owner) {
    // The reference policy tells nanobind to pass the array on as it is instead of copying the
    // values.
    return nb::cast(nb::ndarray<Framework, T, nb::c_contig>(data, shape, owner), nb::rv_policy::reference);
}

// A host result as an array of the framework its input came from (NumPy for
// NumPy, a PyTorch tensor for one, ...; nanobind's array, which speaks DLPack,
// for any other producer).
template <typename T>
nb::object export_host(HostBuffer<T> values, std::initializer_list<size_t> shape, Producer producer) {
    // The capsule is made from get() while `values` still owns the memory, so a throw here frees
    // it through `values`. Only afterwards does release() leave the capsule as the one owner,
    // which also covers a failing conversion in the switch below.
    nb::capsule owner(values.get(), [](void* pointer) noexcept { std::free(pointer); });
    T* data = values.release();
    // nanobind imports the target framework to make its array. Following the input's producer
    // means a package is asked for only when the caller has already used it to make the queries.
    switch (producer) {
        case Producer::numpy: return host_array_of<nb::numpy>(data, shape, owner);
        case Producer::torch: return host_array_of<nb::pytorch>(data, shape, owner);
        case Producer::jax: return host_array_of<nb::jax>(data, shape, owner);
        case Producer::tensorflow: return host_array_of<nb::tensorflow>(data, shape, owner);
        default: return host_array_of<nb::array_api>(data, shape, owner);
    }
}

// Arguments whose stream has passed the work that reads them: a host function
// queued after that work moves them here (it may run on any thread, without
// the interpreter lock) and the next call with the lock lets go of them. So an
// input lives exactly as long as the work that reads it, on every stream and
// thread, as stream-ordered memory would on a GPU.
std::mutex passed_mutex;
// Every entry stands for one reference taken in hold_until_passed and not yet given back. The list
// and the flag below are touched by stream threads and by Python threads, so both are read and
// written under passed_mutex.
std::vector<PyObject*> passed_inputs;
// True while a pending call that will empty the list is registered with the interpreter. It keeps
// many finished inputs from each taking a place in the interpreter's bounded queue of pending
// calls.
bool drain_scheduled = false;

// Gives back the references of all inputs collected so far. It needs the interpreter lock, which
// holds both for direct calls from the members and when the interpreter runs it as a pending call;
// the unused parameter and the int result are the signature such a call must have.
int release_passed_inputs(void* = nullptr) {
    std::vector<PyObject*> done;
    {
        std::lock_guard<std::mutex> lock(passed_mutex);
        // The list is taken out under the mutex and the references are dropped after it is
        // released. Py_DECREF can run arbitrary Python code, which may come back into this
        // function, and locking the same mutex twice on one thread would hang.
        done.swap(passed_inputs);
        // Cleared together with the list, so an input that arrives right after schedules a call
        // again. If a direct call empties the list first, the pending call that is still
        // registered later finds nothing to do, which is harmless.
        drain_scheduled = false;
    }
    for (PyObject* object : done) Py_DECREF(object);
    // Zero reports success to the interpreter; -1 would mean that a Python exception is set.
    return 0;
}

// Runs as a host function of the stream, without the interpreter lock, so it must not touch the
// object's reference count. It just files the pointer, and the reference is dropped later by
// release_passed_inputs.
void input_passed(void* object) {
    std::lock_guard<std::mutex> lock(passed_mutex);
    passed_inputs.push_back(static_cast<PyObject*>(object));
    // Py_AddPendingCall may be called without the interpreter lock and returns 0 on success. If
    // its queue is full the flag stays false, so the next input tries again; until then the object
    // waits in the list for the next direct release.
    if (!drain_scheduled) drain_scheduled = Py_AddPendingCall(release_passed_inputs, nullptr) == 0;
}

// Keeps `keep` alive until `stream` has passed the work queued on it so far.
// A GPU caller keeps its arrays until its stream has passed the call (the
// DLPack contract): nothing is held there.
void hold_until_passed(const nb::object& keep, cudaStream_t stream, int device) {
    // `keep` without an object means there is nothing whose lifetime could be extended.
    if (!torvex_binding::HOST_ARRAYS || !keep.is_valid()) return;
    // This extra reference must be taken while the lock is held. It is given back exactly once:
    // through passed_inputs when the host function was queued, or by the Py_DECREF below when it
    // was not.
    PyObject* held = keep.inc_ref().ptr();
    cudaError_t status;
    {
        // The lock is let go for the runtime calls because the fallback may wait for the whole
        // stream, and other Python threads can run meanwhile.
        nb::gil_scoped_release unlocked;
        DeviceGuard guard(device);
        // A host function runs after the work queued before it on the same stream. This is why
        // callers queue the query or build first and come here second; the other way round the
        // input could be let go before it is read.
        status = cudaLaunchHostFunc(stream, input_passed, held);
        // If the function could not be queued, nothing will tell when the stream has passed.
        // Waiting for the stream here reaches the same point, after which the reference can be
        // dropped directly.
        if (status != cudaSuccess) {
            CHECK_CUDA_NOEXCEPT(status);
            CHECK_CUDA_NOEXCEPT(cudaStreamSynchronize(stream));
        }
    }
    // The status is tested a second time out here because Py_DECREF needs the interpreter lock,
    // which comes back only at the end of the block above.
    if (status != cudaSuccess) Py_DECREF(held);
    // Short work may already be done by now, so its input can go at once instead of waiting for
    // the next call.
    release_passed_inputs();
}

}  // namespace

// Owns exactly one backend, of the geometry kind it was built from.
struct TorvexEngine {
    using Backend = std::variant<std::unique_ptr<TorvexBackend<PointNormal>>,
                                 std::unique_ptr<TorvexBackend<Triangle>>>;
    // The point-cloud backend is alternative 0, and the members for point clouds reach it with
    // std::get<0>, so the order of the alternatives must not change. The pointer is non-null in a
    // usable engine; it is null only after the engine was moved from or while it is being
    // destroyed.
    Backend backend;

    explicit TorvexEngine(Backend b) : backend(std::move(b)) {}
    // The moves are spelled out because declaring a destructor suppresses the implicit ones.
    // Copying is impossible through the unique_ptr. A moved-from engine keeps its alternative with
    // a null pointer, so visit() must not be called on it.
    TorvexEngine(TorvexEngine&&) = default;
    TorvexEngine& operator=(TorvexEngine&&) = default;
    // The backend waits for its stream, which runs the host functions that
    // let go of inputs its build still read; they are released here at once
    // when the lock is held (always, unless a moved-from temporary dies in a
    // member that released it).
    ~TorvexEngine() {
        // Destroying the backend here, rather than after the destructor's body, puts things in the
        // needed order: its destructor waits for the stream, the stream's host functions file the
        // last inputs, and the next line can then release them.
        backend = Backend{};
        // Dropping Python references without the lock would corrupt the interpreter's state. When
        // the lock is not held, the filed inputs stay in the list for the pending call or the next
        // direct release.
        if (PyGILState_Check()) release_passed_inputs();
    }

    // Calls `f` with the active backend.
    template <typename F>
    decltype(auto) visit(F&& f) const {
        // Dereferences without a null check, so it needs an engine that still owns its backend.
        // `f` is compiled for both geometry kinds and must return the same type for each, as
        // std::visit demands; decltype(auto) hands that type on unchanged, references included.
        return std::visit([&](auto const& b) -> decltype(auto) { return f(*b); }, backend);
    }
    bool uses_triangles() const { return std::holds_alternative<std::unique_ptr<TorvexBackend<Triangle>>>(backend); }
    int device_id() const {
        return visit([](auto const& b) { return b.get_device_id(); });
    }
    // Elements as given to the constructor: triangles for a triangle engine, points for a point
    // cloud. The derivative results with one row per point take their row count from here.
    unsigned long element_count() const {
        return visit([](auto const& b) { return b.point_count(); });
    }
};

namespace {

// What DLPack can describe but no kernel can read: rows behind a null data
// pointer (the pointer itself, whatever the byte offset), or data (pointer
// plus byte offset) not aligned to its element type. Counts beyond the
// kernels' 32-bit limit are refused first (std::length_error: ValueError), so
// such an array is never read either.
template <typename Array>
void require_readable(Array const& array, const char* name, const char* counted = nullptr) {
    // `counted` is the word for what the rows are; leaving it null skips the count check. The
    // callers in this file pass it each time, so the sizes computed later, such as 3 * count, stay
    // far from overflowing 64 bits.
    if (counted != nullptr) require_count(array.rows(), counted);
    using Element = typename Array::element_type;
    // An empty array may well come with a null pointer, so null is refused only when there are
    // rows to read.
    if (array.size() != 0 && array.raw_data == nullptr)
        throw std::invalid_argument(std::string(name) + ": an array of " + std::to_string(array.rows()) +
                                    " rows has a null data pointer.");
    // For float or uint32 the address must be a multiple of 4: a byte offset of 2 on an aligned
    // pointer leaves a remainder of 2 and is refused, an offset of 4 passes.
    if (reinterpret_cast<std::uintptr_t>(array.data) % alignof(Element) != 0)
        throw std::invalid_argument(std::string(name) + ": the data address (pointer plus byte offset) is not "
                                    "aligned to " + std::to_string(alignof(Element)) + " bytes.");
}

// A query array on another device than the engine would be read by kernels
// that may not touch its memory. Host arrays (CPU build) are every device's.
void require_engine_device(const TorvexEngine& engine, const torvex_binding::ArrayArg& array) {
    if (!array.on_host() && array.device_id != engine.device_id())
        throw std::invalid_argument("queries must reside on the same CUDA device as the engine.");
}

// The device of a construction: that of its CUDA arrays, else `host_device`
// (0 unless the package asks for another) for host arrays (CPU build).
int device_of(const torvex_binding::ArrayArg& array, int host_device = 0) {
    return array.on_host() ? host_device : array.device_id;
}
bool same_device(const torvex_binding::ArrayArg& a, const torvex_binding::ArrayArg& b) {
    // A host array agrees with whatever it is compared with, in either position; two CUDA arrays
    // must have the same ordinal.
    return a.on_host() || b.on_host() || a.device_id == b.device_id;
}

// `data` already includes the DLPack byte offset. The argument's base type has forgotten its
// element type, so the caller must name the type the array was declared with; the cast does not
// check it.
template <typename T>
const T* pointer(const torvex_binding::ArrayArg& array) {
    return static_cast<const T*>(array.data);
}

// The construction's inputs stay alive until the build has read them.
template <typename Backend>
TorvexEngine finish_build(std::unique_ptr<Backend> backend, std::initializer_list<const nb::object*> inputs) {
    // The hold is placed on the backend's own stream, since that is where the build reads the
    // arrays, and not on the caller's stream. It changes reference counts, so callers come here
    // after taking the lock back.
    for (const nb::object* input : inputs) hold_until_passed(*input, backend->stream, backend->get_device_id());
    return TorvexEngine{std::move(backend)};
}

// The order is the same in the three build functions: check the arguments under the lock, build
// without it, then tie the inputs to the engine's stream with the lock held again. `host_device`
// matters only for host arrays.
TorvexEngine build_from_triangles(const TriangleSoupArray& triangles, bool announce, int host_device = 0) {
    require_readable(triangles, "triangles", "triangles");
    // Declared outside the block so that the finished backend survives it. If the factory throws,
    // leaving the block takes the lock back before the exception reaches nanobind.
    std::unique_ptr<TorvexBackend<Triangle>> backend;
    {
        nb::gil_scoped_release unlocked;
        backend = TorvexBackend<Triangle>::CreateFromTriangles(pointer<float>(triangles), triangles.rows(),
                                                                device_of(triangles, host_device), announce);
    }
    return finish_build(std::move(backend), {&triangles.keep});
}

TorvexEngine build_from_mesh(const FloatRowsArray& vertices, const IndexRowsArray& triangle_indices, bool announce,
                             int host_device = 0) {
    require_readable(vertices, "vertices", "vertices");
    // The rows of the index array are the engine's elements, hence counted as triangles; the
    // vertices have a count check of their own.
    require_readable(triangle_indices, "triangle_indices", "triangles");
    if (!same_device(vertices, triangle_indices))
        throw std::runtime_error("Vertices and triangle_indices must be on the same CUDA device.");
    // A CUDA array decides the device, whichever argument it is. Host vertices with indices on
    // device 1 build on device 1; with both on the host, device_of falls through to `host_device`.
    const int device = vertices.on_host() ? device_of(triangle_indices, host_device) : device_of(vertices);
    std::unique_ptr<TorvexBackend<Triangle>> backend;
    {
        nb::gil_scoped_release unlocked;
        backend = TorvexBackend<Triangle>::CreateFromMesh(pointer<float>(vertices), vertices.rows(),
                                                           pointer<unsigned>(triangle_indices),
                                                           triangle_indices.rows(), device, announce);
    }
    // Both arrays are held, because the build gathers the triangles' corners from the vertices
    // through the indices.
    return finish_build(std::move(backend), {&vertices.keep, &triangle_indices.keep});
}

TorvexEngine build_from_points(const FloatRowsArray& points, const FloatRowsArray& normals, bool announce,
                               int host_device = 0) {
    require_readable(points, "points", "points");
    require_readable(normals, "normals", "points");
    if (!same_device(points, normals))
        throw std::runtime_error("Points and Normals must be on the same CUDA device.");
    // The factory gets a single N for both arrays, so fewer normals than points would be read past
    // their end.
    if (points.rows() != normals.rows())
        throw std::runtime_error("Shape of points must be equal to shape of normals.");
    // Chosen as for a mesh: a CUDA array among the two wins, and `host_device` counts only if both
    // are host arrays.
    const int device = points.on_host() ? device_of(normals, host_device) : device_of(points);
    std::unique_ptr<TorvexBackend<PointNormal>> backend;
    {
        nb::gil_scoped_release unlocked;
        backend = TorvexBackend<PointNormal>::CreateFromPoints(pointer<float>(points), pointer<float>(normals),
                                                                points.rows(), device, announce);
    }
    // Each input gets a reference of its own, so points and normals may come from different Python
    // objects or from the same one.
    return finish_build(std::move(backend), {&points.keep, &normals.keep});
}

// The host-array path of a query member (CPU build): `run(points, n, stream)`
// queues the backend's query of n points and `keep(result, start, n)` copies
// the finished chunk out. Each chunk runs with the lock released and is
// finished before the next; an interrupt between two chunks raises
// KeyboardInterrupt with everything freed.
template <typename Run, typename Keep>
void run_host_chunks(const TorvexEngine& engine, const FloatRowsArray& queries, std::uint64_t stream_handle,
                     unsigned long long chunk, Run&& run, Keep&& keep) {
    const unsigned long long count = queries.rows();
    const float* points = pointer<float>(queries);
    unsigned long long start = 0;
    // The body runs at least once. An empty query array therefore still reaches the backend with n
    // = 0, and errors in the other arguments, such as a max_distance of zero in closest, are
    // raised just as for a filled one.
    do {
        // The last chunk takes what remains: 600000 queries with a chunk of 262144 run as 262144,
        // 262144 and 75712.
        const unsigned long long n = std::min(chunk, count - start);
        {
            // Declared first in the block, so it is destroyed last: the chunk's result is freed
            // before the lock is taken back, and just one chunk's result exists at a time.
            nb::gil_scoped_release unlocked;
            // A query is three floats, so the chunk begins 3 * start floats into the array. The
            // backend sees each chunk as a complete call of its own.
            auto part = run(points + 3 * start, n, stream_handle);
            // A stream handle of 0 means the default stream of whichever device is current, so the
            // engine's device has to be current for the wait below.
            DeviceGuard guard(engine.device_id());
            // The query returns once its work is queued. The copy that follows reads the result
            // directly from the host and must not start before that work has finished.
            CHECK_CUDA(cudaStreamSynchronize(reinterpret_cast<cudaStream_t>(stream_handle)));
            // An empty chunk may come back without memory, and memcpy must not be given a null
            // pointer even for zero bytes.
            if (n != 0) keep(part, start, n);
        }
        start += n;
        // Signals can be checked only with the lock held, which is the case between chunks. No
        // check follows the last chunk, so a finished answer is still returned. The throw carries
        // the exception already set by the signal handler, and unwinding frees the caller's host
        // buffers.
        if (start < count && PyErr_CheckSignals() != 0) throw nb::python_error();
    } while (start < count);
}

// Copies one finished chunk to its place in the full result. `from` is read by plain memcpy, so
// this belongs to the host-array path alone, where the device's memory is host memory.
template <typename T>
void copy_rows(T* to, const device_ptr<T>& from, unsigned long long start, unsigned long long n, int columns) {
    // Offsets count values, not bytes: the second chunk of a three-column result, start = 262144,
    // is written from value 786432 on.
    std::memcpy(to + columns * start, from.get(), n * columns * sizeof(T));
}

// One query member with one result per query: `run(queries, count, stream)`
// queues the backend's query and returns its result. Device arrays return at
// once with the result on the device; host arrays (CPU build) are answered
// chunk by chunk (run_host_chunks) into a finished host array.
template <typename Run>
nb::object run_query(const TorvexEngine& engine, const FloatRowsArray& queries, std::uint64_t stream_handle,
                     unsigned long long chunk, Run&& run) {
    // The lock is held here, so inputs of earlier calls whose work has finished are let go before
    // this call adds its own.
    release_passed_inputs();
    require_readable(queries, "queries", "queries");
    const unsigned long long count = queries.rows();
    if (queries.on_host()) {
        // Allocated for all queries before the first chunk runs, so a lack of memory shows before
        // any work is done. The chunks fill neighbouring ranges that together cover the whole
        // buffer.
        HostBuffer<float> values = allocate_host<float>(count);
        run_host_chunks(engine, queries, stream_handle, chunk, run,
                        [&](const device_ptr<float>& part, unsigned long long start, unsigned long long n) {
                            copy_rows(values.get(), part, start, n, 1);
                        });
        return export_host(std::move(values), {static_cast<size_t>(count)}, queries.producer);
    }
    // Checked only after the host branch has returned, and before the backend gets the pointer.
    require_engine_device(engine, queries);
    device_ptr<float> result;
    {
        nb::gil_scoped_release unlocked;
        result = run(pointer<float>(queries), count, stream_handle);
    }
    // Comes after the query has been queued, so that the hold ends behind the work reading the
    // queries, and before the export, so that a failure there does not cut the queries' lifetime
    // short.
    hold_until_passed(queries.keep, reinterpret_cast<cudaStream_t>(stream_handle), engine.device_id());
    return nb::cast(export_result<ResultArray>(std::move(result), {static_cast<size_t>(count)}, engine.device_id()),
                    nb::rv_policy::reference);
}

// `closest`: four results per query (distance, point, element, barycentric).
nb::tuple run_closest(const TorvexEngine& engine, const FloatRowsArray& queries, float max_distance,
                      std::uint64_t stream_handle) {
    release_passed_inputs();
    require_readable(queries, "queries", "queries");
    const unsigned long long count = queries.rows();
    const auto Q = static_cast<size_t>(count);
    // Shared by the chunked host path and the device path. max_distance is captured, since the
    // chunk loop passes on only points, count and stream.
    const auto run = [&](const float* points, unsigned long n, unsigned long s) {
        return engine.visit([&](auto const& b) { return b.closest(points, n, max_distance, s); });
    };
    if (queries.on_host()) {
        // Four separate buffers, because each becomes an array with an owner of its own. If a
        // later allocation fails, the earlier ones are freed by their unique_ptrs.
        auto distance = allocate_host<float>(count);
        auto point = allocate_host<float>(3 * count);
        auto element = allocate_host<std::uint32_t>(count);
        auto barycentric = allocate_host<float>(3 * count);
        // A chunk yields all four results together; each is copied with its own number of columns,
        // one or three, at the same starting row.
        run_host_chunks(engine, queries, stream_handle, QUERY_CHUNK, run,
                        [&](const ClosestResult& part, unsigned long long start, unsigned long long n) {
                            copy_rows(distance.get(), part.distance, start, n, 1);
                            copy_rows(point.get(), part.point, start, n, 3);
                            copy_rows(element.get(), part.element, start, n, 1);
                            copy_rows(barycentric.get(), part.barycentric, start, n, 3);
                        });
        const Producer p = queries.producer;
        return nb::make_tuple(export_host(std::move(distance), {Q}, p), export_host(std::move(point), {Q, 3}, p),
                              export_host(std::move(element), {Q}, p),
                              export_host(std::move(barycentric), {Q, 3}, p));
    }
    require_engine_device(engine, queries);
    // The optional lets the result be constructed inside the unlocked block and still be alive
    // after it, where exporting needs the lock.
    std::optional<ClosestResult> result;
    {
        nb::gil_scoped_release unlocked;
        result.emplace(run(pointer<float>(queries), count, stream_handle));
    }
    hold_until_passed(queries.keep, reinterpret_cast<cudaStream_t>(stream_handle), engine.device_id());
    const int device = engine.device_id();
    // Every array gets its own capsule, so a caller who keeps just the distances holds on to just
    // that memory. The element indices keep their integer type through ResultIndexArray.
    return nb::make_tuple(export_result<ResultArray>(std::move(result->distance), {Q}, device),
                          export_result<ResultRowsArray>(std::move(result->point), {Q, 3}, device),
                          export_result<ResultIndexArray>(std::move(result->element), {Q}, device),
                          export_result<ResultRowsArray>(std::move(result->barycentric), {Q, 3}, device));
}

// The derivatives' results: device arrays for device queries, host arrays
// of the queries' framework for host queries (CPU build), after the work is done.
nb::object export_rows(device_ptr<float> result, size_t rows, const FloatRowsArray& like, const TorvexEngine& engine,
                       std::uint64_t stream_handle) {
    // Only the placement of `like` is used, not its values. A device result is exported without
    // waiting, so its values become valid in the order of the caller's stream.
    if (!like.on_host())
        return nb::cast(export_result<ResultRowsArray>(std::move(result), {rows, 3}, engine.device_id()),
                        nb::rv_policy::reference);
    // Unlike the chunked queries, the result is already queued as a whole; it is waited for and
    // copied once into host memory.
    HostBuffer<float> values = allocate_host<float>(3 * rows);
    {
        nb::gil_scoped_release unlocked;
        DeviceGuard guard(engine.device_id());
        // The result is written on the caller's stream, so the copy below has to wait for it. As
        // in the chunk loop, the guard makes a handle of 0 mean the engine device's default
        // stream.
        CHECK_CUDA(cudaStreamSynchronize(reinterpret_cast<cudaStream_t>(stream_handle)));
        // Zero rows may come with a null result, and there is nothing to copy then.
        if (rows != 0)
            CHECK_CUDA(cudaMemcpy(values.get(), result.get(), 3 * rows * sizeof(float), cudaMemcpyDeviceToHost));
    }
    return export_host(std::move(values), {rows, 3}, like.producer);
}

// `gradient` and `brute_force_gradient`: three values per query, host queries
// chunk by chunk as run_query takes them.
template <typename Run>
nb::object run_rows_query(const TorvexEngine& engine, const FloatRowsArray& queries, std::uint64_t stream_handle,
                          unsigned long long chunk, Run&& run) {
    release_passed_inputs();
    require_readable(queries, "queries", "queries");
    const unsigned long long count = queries.rows();
    if (queries.on_host()) {
        HostBuffer<float> values = allocate_host<float>(3 * count);
        // The same loop as for one value per query; only the copy differs, with three values a
        // row.
        run_host_chunks(engine, queries, stream_handle, chunk, run,
                        [&](const device_ptr<float>& part, unsigned long long start, unsigned long long n) {
                            copy_rows(values.get(), part, start, n, 3);
                        });
        return export_host(std::move(values), {static_cast<size_t>(count), 3}, queries.producer);
    }
    require_engine_device(engine, queries);
    device_ptr<float> result;
    {
        nb::gil_scoped_release unlocked;
        result = run(pointer<float>(queries), count, stream_handle);
    }
    hold_until_passed(queries.keep, reinterpret_cast<cudaStream_t>(stream_handle), engine.device_id());
    // The queries are a device array at this point, so export_rows takes its first branch and
    // returns without waiting.
    return export_rows(std::move(result), static_cast<size_t>(count), queries, engine, stream_handle);
}

// The backward of compute (or of brute_force, `exact`) for a point cloud: the
// sums run over every query at once, so host arrays are not chunked.
nb::tuple run_vjp(const TorvexEngine& engine, const FloatRowsArray& queries, const FlatFloatArray& grad_output,
                  float beta, float epsilon, std::uint64_t stream_handle, bool exact) {
    release_passed_inputs();
    require_readable(queries, "queries", "queries");
    require_readable(grad_output, "grad_output", "values");
    // The two inputs are checked one by one, so in the CPU build a host array may be combined with
    // a device array. The kind of the queries alone decides where the results go.
    if (!queries.on_host()) require_engine_device(engine, queries);
    if (!grad_output.on_host() && grad_output.device_id != engine.device_id())
        throw std::invalid_argument("grad_output must reside on the same CUDA device as the engine.");
    const size_t Q = queries.rows();
    // The backend is given one count for both arrays, so a shorter grad_output would be read past
    // its end.
    if (grad_output.rows() != Q)
        throw std::runtime_error("grad_output must have one value per query: got " +
                                 std::to_string(grad_output.rows()) + " values for " + std::to_string(Q) +
                                 " queries.");
    // This has to come before std::get<0> below, which would otherwise throw
    // std::bad_variant_access, with a message that tells the Python caller nothing.
    if (engine.uses_triangles())
        throw std::runtime_error("vjp is implemented for point clouds only, not for triangle geometry.");
    std::optional<TorvexBackend<PointNormal>::VjpResult> result;
    {
        nb::gil_scoped_release unlocked;
        result.emplace(std::get<0>(engine.backend)
                           ->vjp(pointer<float>(queries), Q, pointer<float>(grad_output), beta, epsilon,
                                 stream_handle, exact));
    }
    // Both arrays are read by the queued sums, so each needs a hold of its own, placed after the
    // call that queues the work.
    hold_until_passed(queries.keep, reinterpret_cast<cudaStream_t>(stream_handle), engine.device_id());
    hold_until_passed(grad_output.keep, reinterpret_cast<cudaStream_t>(stream_handle), engine.device_id());
    const size_t N = engine.element_count();
    // The first two results have a row per point and the third a row per query. For host queries
    // each export waits for the stream; the first wait covers the work of all three, since vjp
    // queued it in one call.
    return nb::make_tuple(export_rows(std::move(result->grad_points), N, queries, engine, stream_handle),
                          export_rows(std::move(result->grad_normals), N, queries, engine, stream_handle),
                          export_rows(std::move(result->grad_queries), Q, queries, engine, stream_handle));
}

}  // namespace

NB_MODULE(torvex_module, m) {
    m.attr("__doc__") = module_doc;

    // Installed inside the torvex package, the module still registers the
    // class as torvex_module's (the top-level shim gives that name).
    nb::class_<TorvexEngine> engine_class(m, "TorvexEngine");
    engine_class.attr("__module__") = "torvex_module";
    engine_class
        .def(
            "__init__",
            [](TorvexEngine* self, const TriangleSoupArray& triangles) {
                // nanobind hands over raw storage for the object, so the engine is constructed in
                // place and not assigned. If the build throws, no engine exists in that storage
                // and no destructor is due. `true` makes the factory print its line.
                new (self) TorvexEngine(build_from_triangles(triangles, true));
            },
            "triangles"_a,
            nb::sig("def __init__(self, triangles: Array[N, 3, 3; float32; cuda]) -> None"),
            init_triangles_doc)
        .def(
            "__init__",
            [](TorvexEngine* self, const FloatRowsArray& vertices, const IndexRowsArray& triangle_indices) {
                // This constructor and the one for point clouds both take two arrays with rows of
                // three. The element type of the second, uint32 here and float there, and its
                // keyword tell them apart.
                new (self) TorvexEngine(build_from_mesh(vertices, triangle_indices, true));
            },
            "vertices"_a, "triangle_indices"_a,
            nb::sig("def __init__(self, vertices: Array[M, 3; float32; cuda], "
                    "triange_indices: Array[N, 3; uint32; cuda]) -> None"),
            init_mesh_doc)
        .def(
            "__init__",
            [](TorvexEngine* self, const FloatRowsArray& points, const FloatRowsArray& normals) {
                new (self) TorvexEngine(build_from_points(points, normals, true));
            },
            "points"_a, "normals"_a,
            nb::sig("def __init__(self, points: Array[N, 3; float32; cuda], "
                    "normals: Array[N, 3; float32; cuda]) -> None"),
            init_points_doc)
        .def_static(
            "solve_normals",
            [](const FloatRowsArray& pc, const FloatRowsArray& extra_points, const FlatFloatArray& extra_wn,
               const std::optional<FlatFloatArray>& pc_wn, float alpha_extra) -> TorvexEngine {
                require_readable(pc, "pc", "points");
                require_readable(extra_points, "extra_points", "points");
                require_readable(extra_wn, "extra_wn", "values");
                if (pc_wn) require_readable(*pc_wn, "pc_wn", "values");
                // pc decides the device. If it is a host array this gives 0, as no other host
                // device can be asked for here.
                const int device = device_of(pc);
                // The ordinal is checked before the memory for default targets is allocated on
                // that device.
                require_device(device);
                if (!same_device(pc, extra_points) || !same_device(pc, extra_wn))
                    throw std::runtime_error("All input arrays must reside on the same CUDA device.");
                const size_t N = pc.rows();
                // The solver reads one target per extra point: a shorter array would be read past its end.
                if (extra_wn.rows() != extra_points.rows())
                    throw std::runtime_error("extra_wn must have one value per extra point.");
                if (pc_wn) {
                    if (!same_device(*pc_wn, pc))
                        throw std::runtime_error("pc_wn must reside on the same CUDA device as pc.");
                    // The solver takes the targets as a bare pointer with one value per point, so
                    // the length has to be settled here.
                    if (pc_wn->rows() != N)
                        throw std::runtime_error("pc_wn must have one value per point.");
                }
                // Released up to the end of the function, so nothing below may touch a Python
                // object. The locals declared after it are destroyed before the lock returns, and
                // the returned engine is created without the lock, which is why ~TorvexEngine
                // checks for it.
                nb::gil_scoped_release unlocked;
                // Lets a unique_ptr own the default targets, so they are also freed when the
                // factory or the solver throws.
                struct Free {
                    void operator()(float* pointer) const { torvex_cuda::cuda_free(pointer); }
                };
                // Stays null when the caller gives pc_wn. Otherwise `targets` points into it, so
                // it must live until solve_for_normals has returned; being declared out here, it
                // does.
                std::unique_ptr<float, Free> default_targets;
                const float* targets = nullptr;
                if (pc_wn) {
                    targets = pointer<float>(*pc_wn);
                } else {
                    // The allocation and the fill use the current device, which must be the one
                    // the engine is built on. The guard ends with this branch because the factory
                    // makes the device current itself.
                    DeviceGuard guard(device);
                    default_targets.reset(torvex_cuda::cuda_allocate(N * sizeof(float)));
                    // One 0.5 per point, the level at which contains separates inside from
                    // outside.
                    torvex_cuda::fill_float(default_targets.get(), N, 0.5f);
                    targets = default_targets.get();
                }
                // Normals are unknown at this point, so the engine is created from positions only.
                // solve_for_normals then rebuilds it with its solution; if the iteration does not
                // converge it raises, and no engine is returned.
                auto backend = TorvexBackend<PointNormal>::CreateForSolver(pointer<float>(pc), N, device);
                backend->solve_for_normals(pointer<float>(extra_points), extra_points.rows(),
                                           pointer<float>(extra_wn), targets, alpha_extra);
                return TorvexEngine{std::move(backend)};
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
                // Has to precede std::get<0> below, because a triangle engine holds the other
                // alternative.
                if (engine.uses_triangles())
                    throw std::runtime_error(
                        "Normals are not explicitly stored for triangle based geometry.");
                device_ptr<float> normals;
                {
                    nb::gil_scoped_release unlocked;
                    normals = std::get<0>(engine.backend)->get_normals();
                }
                return export_result<ResultRowsArray>(std::move(normals), {engine.element_count(), 3},
                                                      engine.device_id());
            },
            // The result owns its memory (a capsule), not the engine.
            nb::for_getter(nb::rv_policy::reference),
            nb::for_getter(nb::sig("@property\ndef scaled_normals(self) -> Array[N, 3]")),
            nb::for_getter(scaled_normals_doc))
        .def(
            "compute",
            [](const TorvexEngine& engine, const FloatRowsArray& queries, float beta, float epsilon,
               std::uint64_t stream) -> nb::object {
                // Point clouds keep the queries for grad_scaled_normals and grad_points.
                if (!engine.uses_triangles()) {
                    // run_query repeats these checks, but the copy below reads the queries before
                    // run_query is reached, so the array must be checked here first.
                    require_readable(queries, "queries", "queries");
                    if (!queries.on_host()) require_engine_device(engine, queries);
                    // Lasts to the end of this if block only. run_query, which follows, starts
                    // with the interpreter lock held and releases it by itself.
                    nb::gil_scoped_release unlocked;
                    // All queries are kept in one call, outside the chunk loop. Kept chunk by
                    // chunk, each chunk would replace the one before, and the gradients would see
                    // only the last. The call changes the backend although the engine is const,
                    // since a const unique_ptr still gives access to a mutable object.
                    std::get<0>(engine.backend)
                        ->keep_compute_queries(pointer<float>(queries), queries.rows(), beta, epsilon, stream);
                }
                return run_query(engine, queries, stream, QUERY_CHUNK,
                                 [&](const float* points, unsigned long n, unsigned long s) {
                                     return engine.visit([&](auto const& b) {
                                         return b.compute(points, n, beta, epsilon, s);
                                     });
                                 });
            },
            "queries"_a, "beta"_a = -1.0f, "epsilon"_a = -1.0f, "stream"_a = 0,
            nb::sig("def compute(self, queries: Array[N, 3; flaot32; cuda], beta: float32 = -1, "
                    "epsilon: float32 = -1, stream: uint64_t = 0) -> Array"),
            with_defaults(compute_doc))
        .def(
            "brute_force",
            [](const TorvexEngine& engine, const FloatRowsArray& queries, float epsilon,
               std::uint64_t stream) -> nb::object {
                // Aims at 2^28 query-element pairs a chunk, within 1024 to 262144 queries. With
                // 10000 elements that is 26843 queries; with 1000000 it would be 268 and is raised
                // to 1024; with 100 it would be 2684354 and is lowered to 262144. The inner max
                // avoids a division by zero for an empty engine.
                const unsigned long long chunk = std::clamp<unsigned long long>(
                    BRUTE_FORCE_PAIRS / std::max<unsigned long long>(engine.element_count(), 1), 1024, QUERY_CHUNK);
                return run_query(engine, queries, stream, chunk,
                                 [&](const float* points, unsigned long n, unsigned long s) {
                                     return engine.visit([&](auto const& b) {
                                         return b.brute_force(points, n, epsilon, s);
                                     });
                                 });
            },
            "queries"_a, "epsilon"_a = -1.0f, "stream"_a = 0,
            nb::sig("def brute_force(self, queries: Array[N, 3; float32, cuda], "
                    "epsilon: float32 = -1, stream: uint64_t = 0)-> Array"),
            with_defaults(brute_force_doc))
        // The gradient operations read no backend state; each mode calls its
        // own backend, so no null backend is ever dereferenced.
        .def(
            "grad_scaled_normals",
            [](const TorvexEngine& engine, const FlatFloatArray& grad_output) -> ResultRowsArray {
                require_readable(grad_output, "grad_output", "values");
                // On a point-cloud engine grad_output is only half of the input: the queries, beta
                // and epsilon come from the copy that the last compute call left in the backend.
                // So compute has to run first, and its queries must be the ones these values
                // belong to.
                device_ptr<float> result = engine.visit([&](auto const& b) {
                    return b.grad_normals(pointer<float>(grad_output), grad_output.rows());
                });
                return export_result<ResultRowsArray>(std::move(result), {engine.element_count(), 3},
                                                      engine.device_id());
            },
            "grad_output"_a,
            nb::sig("def grad_scaled_normals(self, grad_output: Array[Q; float32; cuda]) "
                    "-> Array[N, 3; float32; cuda]"),
            grad_scaled_normals_doc)
        .def(
            "grad_points",
            [](const TorvexEngine& engine, const FlatFloatArray& grad_output) -> ResultRowsArray {
                require_readable(grad_output, "grad_output", "values");
                // Uses the same kept compute call as grad_scaled_normals, so after one compute
                // both gradients can be asked for in either order.
                device_ptr<float> result = engine.visit([&](auto const& b) {
                    return b.grad_points(pointer<float>(grad_output), grad_output.rows());
                });
                return export_result<ResultRowsArray>(std::move(result), {engine.element_count(), 3},
                                                      engine.device_id());
            },
            "grad_output"_a,
            nb::sig("def grad_points(self, grad_output: Array[Q; float32; cuda]) "
                    "-> Array[N, 3; float32; cucda]"),
            grad_points_doc)
        .def(
            "dump",
            [](const TorvexEngine& engine) -> std::string {
                // Building the text touches no Python object; the returned std::string is
                // converted after the lambda has ended and the lock is back.
                nb::gil_scoped_release unlocked;
                return engine.visit([](auto const& b) { return b.dump(); });
            },
            nb::sig("def dump(self) -> str"), dump_doc)
        .def(
            "closest",
            [](const TorvexEngine& engine, const FloatRowsArray& queries, float max_distance,
               std::uint64_t stream) -> nb::tuple {
                return run_closest(engine, queries, max_distance, stream);
            },
            "queries"_a, "max_distance"_a = -1.0f, "stream"_a = 0,
            nb::sig("def closest(self, queries: Array[N, 3; float32; cuda], max_distance: float32 = -1, "
                    "stream: uint64_t = 0) -> tuple[Array[N; float32; cuda], Array[N, 3; float32; cuda], "
                    "Array[N; uint32; cuda], Array[N, 3; float32; cuda]]"),
            closest_doc)
        .def(
            "signed_distance",
            [](const TorvexEngine& engine, const FloatRowsArray& queries, float beta, float epsilon,
               std::uint64_t stream) -> nb::object {
                // Every query is answered on its own, so host arrays can be split into chunks as
                // for compute. Nothing is kept for the gradients here.
                return run_query(engine, queries, stream, QUERY_CHUNK,
                                 [&](const float* points, unsigned long n, unsigned long s) {
                                     return engine.visit([&](auto const& b) {
                                         return b.signed_distance(points, n, beta, epsilon, s);
                                     });
                                 });
            },
            "queries"_a, "beta"_a = -1.0f, "epsilon"_a = -1.0f, "stream"_a = 0,
            nb::sig("def signed_distance(self, queries: Array[N, 3; float32; cuda], beta: float32 = -1, "
                    "epsilon: float32 = -1, stream: uint64_t = 0) -> Array[N; float32; cuda]"),
            with_defaults(signed_distance_doc))
        .def(
            "contains",
            [](const TorvexEngine& engine, const FloatRowsArray& queries, std::string const& orientation,
               float epsilon, std::uint64_t stream) -> nb::object {
                // Checked before any work is queued. The comparison is exact, so "Any" or an empty
                // string is refused instead of being taken for the default.
                if (orientation != "outward" && orientation != "any")
                    throw std::invalid_argument("orientation must be \"outward\" or \"any\", not \"" +
                                                orientation + "\"");
                // The backend knows only the flag: false compares the winding number with 0.5,
                // true compares its magnitude, so a cloud with all normals turned inward, w near
                // -1 inside, still counts as inside.
                const bool any = orientation == "any";
                return run_query(engine, queries, stream, QUERY_CHUNK,
                                 [&](const float* points, unsigned long n, unsigned long s) {
                                     return engine.visit([&](auto const& b) {
                                         return b.contains(points, n, any, epsilon, s);
                                     });
                                 });
            },
            "queries"_a, "orientation"_a = "outward", "epsilon"_a = -1.0f, "stream"_a = 0,
            nb::sig("def contains(self, queries: Array[N, 3; float32; cuda], orientation: str = 'outward', "
                    "epsilon: float32 = -1, stream: uint64_t = 0) -> Array[N; float32; cuda]"),
            contains_doc)
        // Beyond the declared members: the derivatives and the orientation.
        .def(
            "gradient",
            [](const TorvexEngine& engine, const FloatRowsArray& queries, float beta, float epsilon,
               std::uint64_t stream) -> nb::object {
                return run_rows_query(engine, queries, stream, QUERY_CHUNK,
                                      [&](const float* points, unsigned long n, unsigned long s) {
                                          return engine.visit([&](auto const& b) {
                                              // `false` asks for the walk through the tree, with
                                              // the accuracy set by beta; brute_force_gradient
                                              // calls the same backend method with `true`.
                                              return b.gradient(points, n, beta, epsilon, s, false);
                                          });
                                      });
            },
            "queries"_a, "beta"_a = -1.0f, "epsilon"_a = -1.0f, "stream"_a = 0,
            nb::sig("def gradient(self, queries: Array[Q, 3; float32; cuda], beta: float32 = -1, "
                    "epsilon: float32 = -1, stream: uint64_t = 0) -> Array[Q, 3; float32; cuda]"),
            gradient_doc)
        .def(
            "brute_force_gradient",
            [](const TorvexEngine& engine, const FloatRowsArray& queries, float epsilon,
               std::uint64_t stream) -> nb::object {
                // The same bounds as in brute_force, since this also visits every element for
                // every query: fewer queries a chunk as the element count grows, so that
                // interrupts are still noticed in large engines.
                const unsigned long long chunk = std::clamp<unsigned long long>(
                    BRUTE_FORCE_PAIRS / std::max<unsigned long long>(engine.element_count(), 1), 1024, QUERY_CHUNK);
                return run_rows_query(engine, queries, stream, chunk,
                                      [&](const float* points, unsigned long n, unsigned long s) {
                                          return engine.visit([&](auto const& b) {
                                              // The exact sums do not go through the tree, so no
                                              // beta is offered to the caller and the negative
                                              // default is passed in its place.
                                              return b.gradient(points, n, -1.0f, epsilon, s, true);
                                          });
                                      });
            },
            "queries"_a, "epsilon"_a = -1.0f, "stream"_a = 0,
            nb::sig("def brute_force_gradient(self, queries: Array[Q, 3; float32; cuda], "
                    "epsilon: float32 = -1, stream: uint64_t = 0) -> Array[Q, 3; float32; cuda]"),
            brute_force_gradient_doc)
        .def(
            "vjp",
            [](const TorvexEngine& engine, const FloatRowsArray& queries, const FlatFloatArray& grad_output,
               float beta, float epsilon, std::uint64_t stream) {
                return run_vjp(engine, queries, grad_output, beta, epsilon, stream, false);
            },
            "queries"_a, "grad_output"_a, "beta"_a = -1.0f, "epsilon"_a = -1.0f, "stream"_a = 0,
            nb::sig("def vjp(self, queries: Array[Q, 3; float32; cuda], grad_output: Array[Q; float32; cuda], "
                    "beta: float32 = -1, epsilon: float32 = -1, stream: uint64_t = 0) "
                    "-> tuple[Array[N, 3; float32; cuda], Array[N, 3; float32; cuda], Array[Q, 3; float32; cuda]]"),
            vjp_doc)
        .def(
            "brute_force_vjp",
            [](const TorvexEngine& engine, const FloatRowsArray& queries, const FlatFloatArray& grad_output,
               float epsilon, std::uint64_t stream) {
                // Shares run_vjp with vjp; the last argument selects the exact sums, and the
                // negative beta only fills its place.
                return run_vjp(engine, queries, grad_output, -1.0f, epsilon, stream, true);
            },
            "queries"_a, "grad_output"_a, "epsilon"_a = -1.0f, "stream"_a = 0,
            nb::sig("def brute_force_vjp(self, queries: Array[Q, 3; float32; cuda], "
                    "grad_output: Array[Q; float32; cuda], epsilon: float32 = -1, stream: uint64_t = 0) "
                    "-> tuple[Array[N, 3; float32; cuda], Array[N, 3; float32; cuda], Array[Q, 3; float32; cuda]]"),
            brute_force_vjp_doc)
        .def_static(
            "orient_normals",
            [](const FloatRowsArray& points, const FloatRowsArray& directions, const FlatFloatArray& areas,
               float epsilon, unsigned max_sweeps) -> TorvexEngine {
                require_readable(points, "points", "points");
                require_readable(directions, "directions", "points");
                require_readable(areas, "areas", "values");
                // As in solve_normals, the first array decides the device, and a host array means
                // device 0.
                const int device = device_of(points);
                require_device(device);
                if (!same_device(points, directions) || !same_device(points, areas))
                    throw std::runtime_error("All input arrays must reside on the same CUDA device.");
                const size_t N = points.rows();
                // All three arrays are read with the single count N, one direction and one area
                // per point.
                if (directions.rows() != N || areas.rows() != N)
                    throw std::runtime_error("directions and areas must have one row per point.");
                // Holds for the rest of the function: the sweeps run without the lock and may use
                // only the raw pointers and counts.
                nb::gil_scoped_release unlocked;
                auto backend = TorvexBackend<PointNormal>::CreateForSolver(pointer<float>(points), N, device);
                // The engine starts from bare positions and is rebuilt by this call with the
                // oriented scaled normals. The call returns the number of sweeps, which is not
                // passed on to Python.
                backend->orient_normals(pointer<float>(directions), pointer<float>(areas), epsilon, max_sweeps);
                return TorvexEngine{std::move(backend)};
            },
            "points"_a, "directions"_a, "areas"_a, "epsilon"_a = -1.0f, "max_sweeps"_a = 100,
            nb::sig("def orient_normals(points: Array[N, 3; float32; cuda], directions: Array[N, 3; float32; cuda], "
                    "areas: Array[N; float32; cuda], epsilon: float32 = -1, max_sweeps: int = 100) -> TorvexEngine"),
            orient_normals_doc);


    // For the torvex package and the tests, not part of the module's face:
    // factories that do not print their line (`device`: where an engine of
    // host arrays lives, CPU build), the defaults that a negative
    // beta or epsilon stands for, and the device count.
    nb::module_ internal = m.def_submodule("_internal", "Entries of torvex_module for the torvex package and its tests.");
    internal.def("engine_from_triangles",
                 [](const TriangleSoupArray& triangles, int device) {
                     // `device` is used for host arrays only; a CUDA array is built on the device
                     // it lives on, whatever is passed here.
                     return build_from_triangles(triangles, false, device);
                 },
                 "triangles"_a, "device"_a = 0, "A TorvexEngine of a triangle soup, built without printing the factory's line.");
    internal.def("engine_from_mesh",
                 [](const FloatRowsArray& vertices, const IndexRowsArray& triangle_indices, int device) {
                     return build_from_mesh(vertices, triangle_indices, false, device);
                 },
                 "vertices"_a, "triangle_indices"_a, "device"_a = 0,
                 "A TorvexEngine of an indexed mesh, built without printing the factory's line.");
    internal.def("engine_from_points",
                 [](const FloatRowsArray& points, const FloatRowsArray& normals, int device) {
                     return build_from_points(points, normals, false, device);
                 },
                 "points"_a, "normals"_a, "device"_a = 0,
                 "A TorvexEngine of an oriented point cloud, built without printing the factory's line.");
    internal.attr("DEFAULT_BETA_TRIANGLES") = DEFAULT_BETA_TRIANGLES;
    internal.attr("DEFAULT_BETA_POINTS") = DEFAULT_BETA_POINTS;
    // Python receives the float widened to double, so it reads as about 0.00400000019 and does not
    // compare equal to 0.004.
    internal.attr("DEFAULT_EPSILON") = DEFAULT_EPSILON;
    // Lets the package find out whether this build takes host arrays, and so whether `device`
    // above has an effect.
    internal.attr("HOST_ARRAYS") = torvex_binding::HOST_ARRAYS;
    internal.def("device_count", [] {
        int count = 0;
        // A failing call, as on a machine without a usable device, is answered with 0 instead of
        // an exception, so the package can ask before it does anything else.
        if (cudaGetDeviceCount(&count) != cudaSuccess) {
            // Clears the error that the failed call left behind, so that a later check of the last
            // error does not report it for an unrelated call.
            cudaGetLastError();
            count = 0;
        }
        return count;
    }, "Number of CUDA devices (of the CPU device, in the CPU build).");
    internal.def("wait_for_device", [](int device) {
        // An unusable ordinal is refused here, before the guard tries to make it current.
        require_device(device);
        {
            nb::gil_scoped_release unlocked;
            // The legacy default stream belongs to the current device, so `device` must be current
            // for the wait to concern its work.
            DeviceGuard guard(device);
            CHECK_CUDA(cudaStreamSynchronize(cudaStreamLegacy));
        }
        // After the wait, the host functions queued on that stream have filed their inputs. With
        // the lock held again these can be released now, so arrays read by that work are free when
        // the call returns.
        release_passed_inputs();
    }, "device"_a,
       "Waits as a blocking copy on the legacy default stream would: for the work queued on `device` so far.");
}
