// The build as one sequence of named stages. The factories run all of it; the
// tests and the build benchmark run it too, watching each stage through a hook
// (to read an intermediate array before it is released, or to time a stage),
// and may start it part-way on arrays they prepared themselves.
#pragma once

#include "torvex_cuda.h"

#include <array>
#include <cstddef>
#include <functional>
#include <iterator>

struct BinaryNode;

// In build order. Each stage queues its work on the engine's stream.
enum class BuildStage {
    morton_codes,     // scene box, storage scale, Morton frame, one code per element
    sort,             // sorted_indices: the elements along the Morton curve
    gather,           // geometry: the sorted elements as scaled structure of arrays
    leaf_codes,       // each leaf's key, the code of its first element
    topology,         // binary radix tree over the leaves, parents of every node
    leaf_expansions,  // leaf boxes and expansions, internal boxes bottom-up
    bvh8,             // the 8-wide tree with its child boxes and parent arrays
    node_count,       // the host reads the number of 8-wide nodes
    radii,            // distance bounds of every node
    upward_pass,      // node expansions translated from the leaves upwards
    cpu_records,      // CPU build only: the CPU walk's node and leaf-group records
};

// The stages this build runs, in build order: all of them on the CPU build,
// all but its own records on the GPU.
inline constexpr auto BUILD_STAGES = [] {
    constexpr BuildStage every[] = {
        BuildStage::morton_codes, BuildStage::sort,   BuildStage::gather,     BuildStage::leaf_codes,
        BuildStage::topology,     BuildStage::leaf_expansions, BuildStage::bvh8, BuildStage::node_count,
        BuildStage::radii,        BuildStage::upward_pass,     BuildStage::cpu_records,
    };
    std::array<BuildStage, std::size(every) - (torvex::CPU_BUILD ? 0 : 1)> stages{};
    for (std::size_t k = 0; k < stages.size(); ++k) stages[k] = every[k];
    return stages;
}();

// Short lower-case name of a stage ("morton_codes", ...), for reports.
const char* build_stage_name(BuildStage stage);

// Everything the stages hand to one another. Scratch arrays exist from the
// stage that writes them until the hook of the stage that reads them last has
// returned; the hook may read any of them (after waiting for the stream).
template <typename G>
struct BuildState {
    explicit BuildState(TorvexBackend<G>& engine) : engine(engine) {}

    TorvexBackend<G>& engine;
    // The caller's elements on the engine's device: 9 floats per triangle, or
    // 3 floats per point with 3 floats per scaled normal.
    float const* elements = nullptr;
    float const* normals = nullptr;

    ScratchBuffer<unsigned long> morton_codes;  // count, input order, then sorted
    ScratchBuffer<unsigned long> leaf_codes;    // leaf_count()
    ScratchBuffer<BinaryNode> binary_nodes;     // internal_node_count()
    ScratchBuffer<unsigned> parents;            // node_box_count()
    ScratchBuffer<unsigned> node_parents;       // internal_node_count()
    ScratchBuffer<unsigned> leaf_parents;       // leaf_count()
    ScratchBuffer<float> max_distances;         // node_count
    unsigned node_count = 0;                    // read back by BuildStage::node_count
};

template <typename G>
using BuildHook = std::function<void(BuildStage, BuildState<G>&)>;

// Runs the stages from `first` to the end on a non-empty engine with all its
// buffers, between the build_start and build_done records. A stage that starts
// later than BuildStage::morton_codes expects the arrays written before it in
// `state` or in the engine. `hook`, when set, runs after every stage. Returns
// while the last stages may still run on the engine's stream.
template <typename G>
void run_build_stages(BuildState<G>& state, BuildStage first = BuildStage::morton_codes,
                      BuildHook<G> const& hook = {});
