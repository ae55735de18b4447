// The CPU build's stages of the engine (cpu_build.h): its records and the
// choice between the walk and the brute force.
#include "cpu_build.h"

#include "../build_pipeline.h"
#include "../geometry.h"
#include "../kernels/common.h"
#include "../torvex_cuda.h"
#include "cpu_tree_build.h"
#include "cpu_walk_choice.h"

#include <algorithm>
#include <mutex>

template <typename G>
void make_cpu_records(BuildState<G>& s) {
    TorvexBackend<G>& e = s.engine;
    const unsigned leaves = static_cast<unsigned>(e.leaf_count());
    const CpuTreeView view = cpu_tree_view(e.cpu_nodes, e.cpu_leaves, e.cpu_root, e.cpu_mass,
                                           e.internal_node_count(), e.cpu_leaf_count());
    e.cpu_node_count = s.node_count;
    build_cpu_tree<G>(e.geometry, static_cast<unsigned>(e.count), e.bvh8_nodes, e.leaf_pointers, s.node_count,
                      leaves, e.cpu_nodes, e.cpu_leaves, e.cpu_root, const_cast<float*>(view.node_mass),
                      const_cast<float*>(view.group_mass), const_cast<float*>(view.root_mass), e.stream);
}

template void make_cpu_records<Triangle>(BuildState<Triangle>&);
template void make_cpu_records<PointNormal>(BuildState<PointNormal>&);

// Without nodes (one leaf of at most 32 elements) the sum is the cheaper one
// at once. Otherwise the walk's work at this beta and epsilon is estimated
// once per pair, after the build (whose records it reads) has finished.
template <typename T>
bool TorvexBackend<T>::takes_brute_force(float beta, float epsilon) const {
    if (cpu_nodes == nullptr) return true;
    const float beta_squared = beta * beta;
    const float clearance_squared = T::far_field_clearance_squared(1.0f / (epsilon * scale));
    CpuWalkWork work;
    {
        std::lock_guard<std::mutex> lock(walk_work_mutex);
        // Bit patterns, so that a NaN beta finds its entry too.
        auto found = std::find_if(walk_work.begin(), walk_work.end(), [&](WalkWorkEntry const& e) {
            return float_as_bits(e.beta_squared) == float_as_bits(beta_squared) &&
                   float_as_bits(e.clearance_squared) == float_as_bits(clearance_squared);
        });
        if (found == walk_work.end()) {
            CHECK_CUDA(cudaEventSynchronize(build_done));
            if (walk_work.size() == WALK_WORK_ENTRIES) walk_work.erase(walk_work.begin());
            walk_work.push_back({beta_squared, clearance_squared,
                                 estimate_cpu_walk_work(CpuTreeView{cpu_nodes, cpu_leaves, cpu_root},
                                                        static_cast<unsigned>(leaf_count()), count, beta_squared,
                                                        clearance_squared)});
            found = walk_work.end() - 1;
        }
        work = found->work;
    }
    return brute_force_is_cheaper(work, count);
}

template bool TorvexBackend<Triangle>::takes_brute_force(float, float) const;
template bool TorvexBackend<PointNormal>::takes_brute_force(float, float) const;
