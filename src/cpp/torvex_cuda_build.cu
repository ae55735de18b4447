// The build pipeline: every stage in order, each queued on the engine's
// stream, with the scratch arrays it hands on and the point after which each
// one is released.
#include "build_pipeline.h"

#include "aabb.h"
#include "binary_node.h"
#include "bvh8.h"
#include "geometry.h"
#include "kernels/binary2bvh8.h"
#include "kernels/build_binary_tree.h"
#include "kernels/bvh8_m2m.h"
#include "kernels/morton.h"
#include "cpu/cpu_build.h"
#include "tailor_coefficients.h"
#include "vec3.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace {

// The stored geometry is the caller's multiplied by s = 2^k, chosen so that the
// scene's largest extent lands in [4, 8), or in [8, 16) from 2^20 elements on.
// Expansion values grow with powers of the size (zero order ~ size^2, first
// ~ size^3, second ~ size^4) and are held in half precision or decoded to it:
// the upper nodes' values set the ceiling (they overflow half range from
// [32, 64) on), the leaves' the floor (size^2 / count), so small scenes keep
// the wide margin and large ones buy their leaves' precision.
constexpr int SCALED_EXTENT_EXPONENT = 3;
constexpr unsigned long LARGE_SCENE_ELEMENTS = 1ul << 20;
// No term of a winding number depends on the scale (the element rules are
// relative to each element's own magnitudes), so only the build's constants
// bound it: the empty-leaf weight 1e-10 s^2 stays a normal float for k >= -44,
// which keeps models up to about 2^47 (1.4e14) across in range; upwards
// k <= 44 reaches down to about 2^-41 (4.5e-13). Scaling up never takes a coordinate beyond 2^40, so that
// the products of three distances (la lb lc) near the model stay finite.
constexpr int MIN_SCALE_EXPONENT = -44;
constexpr int MAX_SCALE_EXPONENT = 44;
constexpr int MAX_SCALED_COORDINATE_EXPONENT = 40;

// Multiplying by a power of two is exact, and k(2^m X) = k(X) - m, so a model
// and its power-of-two copies store the same geometry.
float geometry_scale(AABB const& box, unsigned long count) {
    const Vec3 extent = box.diagonal();
    const float largest = fmaxf(fmaxf(extent.y, extent.z), extent.x);
    // One point, no element or non-finite coordinates: keep the caller's units.
    if (!(largest > 0.0f) || !std::isfinite(largest)) return 1.0f;
    int extent_exponent = 0;
    std::frexp(largest, &extent_exponent);  // largest in [2^(e-1), 2^e)
    const int target = SCALED_EXTENT_EXPONENT + (count >= LARGE_SCENE_ELEMENTS ? 1 : 0);
    int k = std::clamp(target - extent_exponent, MIN_SCALE_EXPONENT, MAX_SCALE_EXPONENT);
    const float farthest = std::max({fabsf(box.min.x), fabsf(box.min.y), fabsf(box.min.z), fabsf(box.max.x),
                                     fabsf(box.max.y), fabsf(box.max.z)});
    int coordinate_exponent = 0;
    std::frexp(farthest, &coordinate_exponent);
    if (k > 0) k = std::min(k, std::max(0, MAX_SCALED_COORDINATE_EXPONENT - coordinate_exponent));
    return std::ldexp(1.0f, k);
}

template <typename G>
using Elements = std::conditional_t<std::is_same_v<G, Triangle>, Triangle, Vec3>;

// Stage bodies. Scratch arrays that only one stage uses live in its scope and
// are released (in stream order) when it returns; the ones it hands on go into
// the state.

template <typename G>
void code_elements(BuildState<G>& s) {
    TorvexBackend<G>& e = s.engine;
    s.morton_codes = ScratchBuffer<unsigned long>(e.count, e.stream);
    e.initializeMortonCodes(reinterpret_cast<Elements<G> const*>(s.elements), s.morton_codes.get());
}

template <typename G>
void sort_elements(BuildState<G>& s) {
    TorvexBackend<G>& e = s.engine;
    sort_by_morton_code(s.morton_codes.get(), e.sorted_indices, e.count, e.stream);
}

template <typename G>
void gather_elements(BuildState<G>& s) {
    TorvexBackend<G>& e = s.engine;
    const unsigned n = static_cast<unsigned>(e.count);
    if constexpr (std::is_same_v<G, Triangle>)
        gather_triangles_soa(s.elements, e.sorted_indices, e.geometry, n, e.scale, e.stream);
    else
        gather_point_normals_soa(s.elements, s.normals, e.sorted_indices, e.geometry, n, e.scale, e.stream);
}

template <typename G>
void extract_leaf_codes(BuildState<G>& s) {
    TorvexBackend<G>& e = s.engine;
    s.leaf_codes = ScratchBuffer<unsigned long>(e.leaf_count(), e.stream);
    leaf_codes(s.morton_codes.get(), s.leaf_codes.get(), e.leaf_count(), e.stream);
}

template <typename G>
void build_topology(BuildState<G>& s) {
    TorvexBackend<G>& e = s.engine;
    s.binary_nodes = ScratchBuffer<BinaryNode>(e.internal_node_count(), e.stream);
    s.parents = ScratchBuffer<unsigned>(e.node_box_count(), e.stream);
    build_binary_topology(s.leaf_codes.get(), s.binary_nodes.get(), s.parents.get(),
                          static_cast<unsigned>(e.leaf_count()), e.stream);
}

template <typename G>
void expand_leaves(BuildState<G>& s) {
    TorvexBackend<G>& e = s.engine;
    const unsigned long internal = e.internal_node_count();
    ScratchBuffer<float> arrival_weights(internal, e.stream);
    CHECK_CUDA(cudaMemsetAsync(arrival_weights.get(), 0, internal * sizeof(float), e.stream));
    // The empty-leaf weight is an area: 1e-10 in the caller's units.
    populate_binary_tree_aabb_and_leaf_coefficients<G>(
        e.geometry, e.leaf_coefficients, static_cast<unsigned>(e.leaf_count()), s.binary_nodes.get(),
        e.node_boxes, s.parents.get(), arrival_weights.get(), static_cast<unsigned>(e.count),
        1e-10f * (e.scale * e.scale), e.stream);
}

template <typename G>
void convert_to_bvh8(BuildState<G>& s) {
    TorvexBackend<G>& e = s.engine;
    const unsigned long internal = e.internal_node_count();
    ScratchBuffer<unsigned> queue_a(internal, e.stream);
    ScratchBuffer<unsigned> queue_b(internal, e.stream);
    ScratchBuffer<unsigned> next_count(1, e.stream);
    s.node_parents = ScratchBuffer<unsigned>(internal, e.stream);
    s.leaf_parents = ScratchBuffer<unsigned>(e.leaf_count(), e.stream);
    const ConvertBinary2BVH8Params params{queue_a.get(),          queue_b.get(),
                                          s.node_parents.get(),   next_count.get(),
                                          static_cast<unsigned>(e.leaf_count()), e.node_boxes,
                                          s.binary_nodes.get(),   s.leaf_parents.get(),
                                          e.bvh8_nodes,           e.leaf_pointers,
                                          e.bvh8_node_count};
    convert_binary_tree_to_bvh8(params, e.device_id, e.stream);
}

template <typename G>
void read_node_count(BuildState<G>& s) {
    TorvexBackend<G>& e = s.engine;
    unsigned node_count = 0;
    CHECK_CUDA(cudaMemcpyAsync(&node_count, e.bvh8_node_count, sizeof(unsigned), cudaMemcpyDeviceToHost, e.stream));
    CHECK_CUDA(cudaStreamSynchronize(e.stream));
    // After a failed conversion launch the count is whatever the buffer held;
    // the later stages must never index past the node array's capacity.
    s.node_count = std::min<unsigned>(node_count, static_cast<unsigned>(e.internal_node_count()));
}

template <typename G>
void bound_distances(BuildState<G>& s) {
    TorvexBackend<G>& e = s.engine;
    s.max_distances = ScratchBuffer<float>(s.node_count, e.stream);
    CHECK_CUDA(cudaMemsetAsync(s.max_distances.get(), 0, s.node_count * sizeof(float), e.stream));
    compute_max_distances<G>(e.bvh8_nodes, e.geometry, s.leaf_parents.get(), s.node_parents.get(),
                             s.max_distances.get(), static_cast<unsigned>(e.count), s.node_count, e.stream);
}

template <typename G>
void translate_upwards(BuildState<G>& s) {
    TorvexBackend<G>& e = s.engine;
    const unsigned long internal = e.internal_node_count();
    ScratchBuffer<unsigned> arrival_counts(internal, e.stream);
    CHECK_CUDA(cudaMemsetAsync(arrival_counts.get(), 0, internal * sizeof(unsigned), e.stream));
    ScratchBuffer<TailorCoefficients> node_coefficients(internal, e.stream);
    recentre_leaf_expansions<G>(e.geometry, static_cast<unsigned>(e.count), e.bvh8_nodes, e.leaf_pointers,
                                s.leaf_parents.get(), e.leaf_coefficients, static_cast<unsigned>(e.leaf_count()),
                                e.stream);
    compute_internal_tailor_coefficients_m2m(e.bvh8_nodes, s.node_parents.get(),
                                             e.leaf_coefficients, s.leaf_parents.get(), e.leaf_pointers,
                                             node_coefficients.get(), static_cast<unsigned>(e.leaf_count()),
                                             arrival_counts.get(), e.stream);
}

// The CPU build's own records (cpu/cpu_build.h); nothing on the GPU, which
// runs one stage fewer (BUILD_STAGES).
template <typename G>
void cpu_records(BuildState<G>& s) {
    if constexpr (torvex::CPU_BUILD) make_cpu_records(s);
}

// One stage: its body, then (after the hook) the release of the arrays it was
// the last reader of.
template <typename G>
struct BuildStep {
    BuildStage stage;
    void (*run)(BuildState<G>&);
    void (*retire)(BuildState<G>&);
};

template <typename G>
constexpr BuildStep<G> BUILD_STEPS[] = {
    {BuildStage::morton_codes, code_elements<G>, nullptr},
    {BuildStage::sort, sort_elements<G>, nullptr},
    {BuildStage::gather, gather_elements<G>, nullptr},
    {BuildStage::leaf_codes, extract_leaf_codes<G>, [](BuildState<G>& s) { s.morton_codes.release(); }},
    {BuildStage::topology, build_topology<G>, [](BuildState<G>& s) { s.leaf_codes.release(); }},
    {BuildStage::leaf_expansions, expand_leaves<G>, [](BuildState<G>& s) { s.parents.release(); }},
    {BuildStage::bvh8, convert_to_bvh8<G>, [](BuildState<G>& s) { s.binary_nodes.release(); }},
    {BuildStage::node_count, read_node_count<G>, nullptr},
    {BuildStage::radii, bound_distances<G>, [](BuildState<G>& s) { s.max_distances.release(); }},
    {BuildStage::upward_pass, translate_upwards<G>,
     [](BuildState<G>& s) {
         s.node_parents.release();
         s.leaf_parents.release();
     }},
    {BuildStage::cpu_records, cpu_records<G>, nullptr},
};

}  // namespace

const char* build_stage_name(BuildStage stage) {
    switch (stage) {
        case BuildStage::morton_codes: return "morton_codes";
        case BuildStage::sort: return "sort";
        case BuildStage::gather: return "gather";
        case BuildStage::leaf_codes: return "leaf_codes";
        case BuildStage::topology: return "topology";
        case BuildStage::leaf_expansions: return "leaf_expansions";
        case BuildStage::bvh8: return "bvh8";
        case BuildStage::node_count: return "node_count";
        case BuildStage::radii: return "radii";
        case BuildStage::upward_pass: return "upward_pass";
        case BuildStage::cpu_records: return "cpu_records";
    }
    return "unknown";
}

template <typename G>
void run_build_stages(BuildState<G>& state, BuildStage first, BuildHook<G> const& hook) {
    TorvexBackend<G>& e = state.engine;
    static_assert(std::size(BUILD_STEPS<G>) == static_cast<std::size_t>(BuildStage::cpu_records) + 1,
                  "every stage has one step");
    CHECK_CUDA(cudaEventRecord(e.build_start, e.stream));
    for (std::size_t k = 0; k < std::size(BUILD_STAGES); ++k) {
        BuildStep<G> const& step = BUILD_STEPS<G>[k];
        if (step.stage < first) continue;
        step.run(state);
        if (hook) hook(step.stage, state);
        if (step.retire != nullptr) step.retire(state);
    }
    CHECK_CUDA(cudaEventRecord(e.build_done, e.stream));
}

template void run_build_stages<Triangle>(BuildState<Triangle>&, BuildStage, BuildHook<Triangle> const&);
template void run_build_stages<PointNormal>(BuildState<PointNormal>&, BuildStage, BuildHook<PointNormal> const&);

template <typename G>
template <typename T>
void TorvexBackend<G>::initializeMortonCodes(T const* elements, unsigned long* codes) {
    const AABB box = scene_box(elements, count, stream);
    scale = geometry_scale(box, count);
    frame = morton_frame(box);
    morton_codes(elements, count, frame, codes, stream);
}

template void TorvexBackend<Triangle>::initializeMortonCodes<Triangle>(Triangle const*, unsigned long*);
template void TorvexBackend<PointNormal>::initializeMortonCodes<Vec3>(Vec3 const*, unsigned long*);

// The factories run these only for a non-empty engine with all its buffers.
template <>
void TorvexBackend<Triangle>::initialize_triangle_data(float const* triangles) {
    BuildState<Triangle> state(*this);
    state.elements = triangles;
    run_build_stages(state);
}

template <>
void TorvexBackend<PointNormal>::initialize_point_data(float const* points, float const* normals) {
    BuildState<PointNormal> state(*this);
    state.elements = points;
    state.normals = normals;
    run_build_stages(state);
}
