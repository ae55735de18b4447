// The host-side engine for one kind of geometry: it owns the engine's stream,
// its two build events and the device buffers of the sorted geometry and the
// finished tree. Factories create and build it; queries and the dump read it.
#pragma once

#include "cpu/cpu_walk_choice.h"
#include "kernels/morton.h"
#include "utils.h"

#include <memory>
#include <type_traits>
#include <mutex>
#include <string>
#include <vector>

// The records stay incomplete here: the Python binding includes this header
// from host-only C++, where their device intrinsics are not available. Sources
// that size or read them include vec3.h, geometry.h, aabb.h, bvh8.h and
// tailor_coefficients.h themselves.
struct Vec3;
struct Triangle;
struct PointNormal;
struct AABB;
struct BVH8Node;
struct LeafPointers;
struct TailorCoefficientsF16;
struct CpuNode;
struct CpuLeaf;
template <unsigned N>
struct ClusterLanes;

// What `closest` returns per query, each array owned by a deleter holding the
// caller's stream: distance (Q), point (Q x 3), element (Q, the caller's index
// or 0xFFFFFFFF for none) and barycentric (Q x 3, NaN for point clouds).
struct ClosestResult {
    device_ptr<float> distance;
    device_ptr<float> point;
    device_ptr<unsigned> element;
    device_ptr<float> barycentric;
};

// What a negative beta or epsilon stands for in `compute` and `brute_force`:
// the accuracy default of each geometry kind and the point clouds' smoothing
// radius. The module and the torvex package read them from here.
inline constexpr float DEFAULT_BETA_TRIANGLES = 2.0f;
inline constexpr float DEFAULT_BETA_POINTS = 2.0f;
inline constexpr float DEFAULT_EPSILON = 0.004f;

// Members are defined in the source of their subject (torvex_cuda.cu: object,
// factories; torvex_cuda_build.cu: build; torvex_cuda_query.cu: queries;
// torvex_cuda_dump.cu: dump), each instantiating its own for both kinds.
template <typename Geometry>
class TorvexBackend {
public:
    // The caller has already made `device_id` current. Every runtime call is
    // checked and printed on failure; the constructor never raises but keeps
    // the first failure, which require_constructed() raises. A buffer of zero
    // entries is not allocated and stays null (sizes: leaf_count() below).
    TorvexBackend(unsigned long count, int device_id);
    // Waits for the stream, destroys the events, frees the buffers on the
    // stream and destroys it. Runs on whatever device is current. Every query
    // made the stream wait for its own work (order_after_query), so nothing is
    // freed under a query still running on another stream.
    ~TorvexBackend();

    TorvexBackend(const TorvexBackend&) = delete;
    TorvexBackend& operator=(const TorvexBackend&) = delete;
    TorvexBackend(TorvexBackend&&) = delete;
    TorvexBackend& operator=(TorvexBackend&&) = delete;

    // Factories: each checks the ordinal and the count, makes `device` current
    // for its duration and restores the previous device on every way out. They
    // raise the construction's failure (CudaOutOfMemory for a missing buffer)
    // instead of building, and run no build stage for an empty
    // engine (its events are recorded, its node count reads 0; queries answer
    // 0). Each prints its line ("CreateFromTriangles!", ...) unless
    // `announce` is false (the torvex package's builds). Triangle engines only:
    static std::unique_ptr<TorvexBackend> CreateFromTriangles(float const* triangles,
                                                              unsigned long N, int device,
                                                              bool announce = true);
    static std::unique_ptr<TorvexBackend> CreateFromMesh(float const* vertices, unsigned long M,
                                                         unsigned int const* indices,
                                                         unsigned long N, int device,
                                                         bool announce = true);
    // Point-cloud engines only:
    static std::unique_ptr<TorvexBackend> CreateFromPoints(float const* points,
                                                           float const* normals,
                                                           unsigned long N, int device,
                                                           bool announce = true);
    static std::unique_ptr<TorvexBackend> CreateForSolver(float const* points, unsigned long N,
                                                          int device);

    // The build pipeline (build_pipeline.h), run once by the factories with the
    // device current.
    void initialize_triangle_data(float const* triangles);                  // Triangle only
    void initialize_point_data(float const* points, float const* normals);  // PointNormal only

    // Scene box, storage scale and Morton frame of this engine, then one 63-bit
    // code per element; instantiated for <Triangle> (triangle engines) and
    // <Vec3> (point engines). The host waits for the scene box.
    template <typename T>
    void initializeMortonCodes(T const* elements, unsigned long* codes);

    // Queries run on the caller's raw stream handle (0: legacy default stream)
    // and return `count` floats owned by a deleter holding that stream. They
    // queue everything, wait for the build on that stream and return at once.
    device_ptr<float> compute(float const* queries, unsigned long count, float beta,
                              float epsilon, unsigned long stream) const;
    device_ptr<float> brute_force(float const* queries, unsigned long count, float epsilon,
                                  unsigned long stream) const;

    // 1 where the query lies inside (w > 0.5, or |w| > 0.5 with
    // any_orientation), 0 elsewhere (also for NaN queries), exactly as
    // brute_force's value decides it: the one coarse-then-exact pass, for
    // `contains` and the sign of `signed_distance`. The CPU build decides
    // triangle queries by exact ray crossings first (cpu/cpu_crossing.h),
    // what those leave (and point clouds) by walks with a proven error bound
    // (cpu/cpu_contains.h), and sums the rest exactly; the CUDA build sums
    // every query exactly for now. Waits for its work: the result is ready
    // when it returns.
    device_ptr<float> contains(float const* queries, unsigned long count, bool any_orientation, float epsilon,
                               unsigned long stream) const;

    // CPU build, triangles: the crossing pass of contains alone, deciding
    // queries[index[i]] for i < count into `decision` (cpu/cpu_crossing.h);
    // false, with nothing queued, where the engine has none (point clouds,
    // engines without a CPU tree, coordinates that are not finite).
    bool crossing_pass(Vec3 const* queries, unsigned const* index, unsigned count, bool any_orientation,
                       std::uint8_t* decision, cudaStream_t stream) const;

    // The nearest element of every query (torvex_cuda_closest.cu). A negative
    // max_distance searches everything; zero or NaN raise std::invalid_argument,
    // as does an engine without elements.
    ClosestResult closest(float const* queries, unsigned long count, float max_distance,
                          unsigned long stream) const;
    // Distances with the sign of 0.5 - w (negative inside), decided by
    // `contains` with this epsilon; beta is not used (the decision is exact).
    device_ptr<float> signed_distance(float const* queries, unsigned long count, float beta,
                                      float epsilon, unsigned long stream) const;

    std::string dump() const;

    unsigned long point_count() const { return count; }
    // The engine's device ordinal (the field of the same name cannot share it
    // with a member function in C++).
    int get_device_id() const { return device_id; }

    // Derivatives (torvex_cuda_gradient.cu). The gradient of the field at
    // `count` query points, three floats each, caller's units and order:
    // through the tree at `beta` (the rules of compute), or the exact sums.
    device_ptr<float> gradient(float const* queries, unsigned long count, float beta, float epsilon,
                               unsigned long stream, bool exact) const;
    // Point clouds: the backward of compute at `count` queries with the loss
    // gradient grad_output (one float a query), three floats a row each.
    struct VjpResult {
        device_ptr<float> grad_points;   // count() rows, caller's order
        device_ptr<float> grad_normals;  // count() rows, caller's order
        device_ptr<float> grad_queries;  // `count` rows
    };
    // `normals_only` leaves grad_points and grad_queries unset (the solver's adjoint).
    VjpResult vjp(float const* queries, unsigned long count, float const* grad_output, float beta,
                  float epsilon, unsigned long stream, bool exact, bool normals_only = false) const;
    // Keeps a copy of the queries, beta and epsilon of a compute call for
    // grad_normals and grad_points (which take only grad_output).
    void keep_compute_queries(float const* queries, unsigned long count, float beta, float epsilon,
                              unsigned long stream);
    // Point clouds: the scaled normals (N rows, caller's order and units);
    // the backward of the kept compute call. Triangles raise.
    device_ptr<float> get_normals() const;
    device_ptr<float> grad_normals(float const* grad_output, unsigned long length) const;
    device_ptr<float> grad_points(float const* grad_output, unsigned long length) const;
    // Point clouds: solves for the scaled normals (see the source) and rebuilds
    // this engine with them. Raises when the iteration does not converge.
    void solve_for_normals(float const* extra_points, unsigned long K, float const* extra_wn,
                           float const* pc_wn, float alpha_extra);
    void solve_for_normals(float const* extra_points, unsigned long K, float const* extra_wn,
                           float const* pc_wn, float alpha_extra, float tolerance,
                           unsigned max_iterations);
    // Point clouds: consistent signs for unoriented normal directions (see
    // the source); rebuilds this engine with the oriented scaled normals
    // areas_i s_i directions_i and returns the number of sweeps taken.
    unsigned orient_normals(float const* directions, float const* areas, float epsilon, unsigned max_sweeps);
    static constexpr float SOLVE_TOLERANCE = 1e-3f;
    static constexpr unsigned SOLVE_MAX_ITERATIONS = 300;

    // Number of binary leaves, L = ceil(count / 32). The tree arrays hold L - 1
    // (BVH8 nodes, leaf pointers) and 2L - 1 (node boxes) entries; for an empty
    // engine L = 0 and those sizes are taken as 0, never as wrapped values.
    unsigned long leaf_count() const { return (count + 31) / 32; }
    unsigned long internal_node_count() const { return count == 0 ? 0 : leaf_count() - 1; }
    unsigned long node_box_count() const { return count == 0 ? 0 : 2 * leaf_count() - 1; }
    // The CPU walk's leaf records exist only beside nodes (more than one leaf).
    unsigned long cpu_leaf_count() const { return internal_node_count() == 0 ? 0 : leaf_count(); }

    // True when every buffer of non-zero size was allocated; the factories
    // raise std::bad_alloc instead of building into a missing buffer.
    bool buffers_allocated() const;
    // Raises the first failure of the constructor, if any (CudaOutOfMemory for
    // a missing buffer, CudaError otherwise).
    void require_constructed() const;

    // Makes the engine's stream wait for the work queued so far on the legacy
    // default stream, where the caller's arrays are ready by the DLPack rules,
    // before the build reads them on the engine's stream.
    void order_after_callers_work() const;
    // Makes the engine's stream wait for the work queued so far on a query's
    // stream, so the engine's buffers are freed only after every query that
    // reads them.
    void order_after_query(cudaStream_t query_stream) const;

    int device_id = 0;
    cudaStream_t stream = nullptr;
    cudaEvent_t build_start = nullptr;
    cudaEvent_t build_done = nullptr;
    unsigned long count = 0;
    unsigned* sorted_indices = nullptr;             // count entries
    float* geometry = nullptr;                      // count * sizeof(Geometry) bytes, SoA floats
    AABB* node_boxes = nullptr;                     // node_box_count() entries
    unsigned* bvh8_node_count = nullptr;            // one entry
    BVH8Node* bvh8_nodes = nullptr;                 // internal_node_count() entries
    TailorCoefficientsF16* leaf_coefficients = nullptr;  // leaf_count() entries
    LeafPointers* leaf_pointers = nullptr;          // internal_node_count() entries
    // Power of two by which the build multiplies the stored geometry.
    float scale = 1.0f;
    // CPU build only (null in the CUDA build): the CPU walk's records, made by
    // the build's last stage.
    CpuNode* cpu_nodes = nullptr;                   // internal_node_count() entries
    unsigned long cpu_node_count = 0;               // of which the build wrote the first (8-wide nodes)
    CpuLeaf* cpu_leaves = nullptr;                  // leaf_count() entries
    ClusterLanes<1>* cpu_root = nullptr;            // one entry
    float* cpu_mass = nullptr;                      // cpu_mass_count() floats (cpu_tree.h)
    // CPU build: whether queries take the CPU build's own walks and brute
    // force (else the CUDA build's warp walk, tiled brute force, closest and
    // gradient kernels, run on the CPU device) and whether `compute` may take the brute force where
    // it expects the walk to be slower (cpu_walk_choice.h). Both hold unless
    // a test switches them (TorvexBackendTestSwitches, tests only).
    bool uses_cpu_walk() const { return cpu_walk; }
    bool uses_walk_choice() const { return walk_choice; }
    // The frame of the Morton codes of the elements and the queries.
    MortonFrame frame;
    // Grid of the walk's persistent warps on this engine's device.
    unsigned walk_grid = 0;

private:
    friend struct TorvexBackendTestSwitches;
    bool cpu_walk = true;
    bool walk_choice = true;

    // CPU build: whether this call of `compute` takes the brute force, from
    // the walk's estimated work at its beta and epsilon (kept for the last
    // few pairs, since a caller tends to use one or two).
    bool takes_brute_force(float beta, float epsilon) const;
    struct WalkWorkEntry {
        float beta_squared;
        float clearance_squared;
        CpuWalkWork work;
    };
    static constexpr std::size_t WALK_WORK_ENTRIES = 8;
    mutable std::mutex walk_work_mutex;
    mutable std::vector<WalkWorkEntry> walk_work;

    // CPU build: what contains works out once per engine (at its first call):
    // the acceptance distances of its bounded passes and whether the
    // triangles are closed (cpu/cpu_contains.h).
    struct ContainsSetup;
    std::shared_ptr<ContainsSetup const> contains_setup(cudaStream_t query_stream) const;
    mutable std::mutex contains_mutex;
    mutable std::shared_ptr<ContainsSetup const> contains_state;

    // The queries of the last compute call kept for the gradients.
    // `ready` is recorded on the compute call's stream after the copy; it is
    // waited for (and the copy done) before the copy is freed.
    struct KeptQueries {
        device_ptr<float> queries;
        std::shared_ptr<std::remove_pointer_t<cudaEvent_t>> ready;
        unsigned long count = 0;
        float beta = -1.0f;
        float epsilon = -1.0f;
        bool valid = false;
    };
    mutable std::mutex kept_mutex;
    KeptQueries kept;
    VjpResult kept_vjp(float const* grad_output, unsigned long length) const;

    void keep_failure(cudaError_t status, const char* file, int line) noexcept;
    cudaError_t construction_status = cudaSuccess;
    std::string construction_error;  // its printed line
};

// The factories and build entry points exist for one geometry kind each; they
// are defined as explicit specializations (declared here before any use).
template <>
std::unique_ptr<TorvexBackend<Triangle>> TorvexBackend<Triangle>::CreateFromTriangles(
    float const* triangles, unsigned long N, int device, bool announce);
template <>
std::unique_ptr<TorvexBackend<Triangle>> TorvexBackend<Triangle>::CreateFromMesh(
    float const* vertices, unsigned long M, unsigned int const* indices, unsigned long N,
    int device, bool announce);
template <>
std::unique_ptr<TorvexBackend<PointNormal>> TorvexBackend<PointNormal>::CreateFromPoints(
    float const* points, float const* normals, unsigned long N, int device, bool announce);
template <>
std::unique_ptr<TorvexBackend<PointNormal>> TorvexBackend<PointNormal>::CreateForSolver(
    float const* points, unsigned long N, int device);
template <>
void TorvexBackend<Triangle>::initialize_triangle_data(float const* triangles);
template <>
void TorvexBackend<PointNormal>::initialize_point_data(float const* points,
                                                       float const* normals);
