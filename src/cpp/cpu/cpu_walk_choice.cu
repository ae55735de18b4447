#include "cpu_walk_choice.h"

#include "cpu_traversal.h"
#include "cpu_tree.h"
#include "cpu_cluster_lanes.h"
#include "../vec3.h"

namespace {

constexpr unsigned SAMPLE_POINTS = 64;
// After this many samples (half near the elements, half spread) the estimate
// stops when they cost more than this many times the brute force.
constexpr unsigned EARLY_SAMPLES = 4;
constexpr double EARLY_STOP_RATIO = 1.5;
// Costs in units of one brute-force element term (a node visit, a leaf visit,
// a far-field lane, an element summed exactly), fitted to the times of the
// packet walk and the brute force (bench/compute_vs_brute_force.py).
constexpr double NODE_COST = 16.0;
constexpr double LEAF_COST = 2.0;
constexpr double FAR_FIELD_LANE_COST = 0.5;
constexpr double EXACT_COST = 1.6;

// Index i of the Halton sequence in base b, in [0, 1).
float halton(unsigned i, unsigned b) {
    float f = 1.0f, r = 0.0f;
    for (unsigned k = i + 1; k > 0; k /= b) {
        f /= static_cast<float>(b);
        r += f * static_cast<float>(k % b);
    }
    return r;
}

// The walk's work for one query, counted by a lane policy of the walk's own
// skeleton: its tests, no far field and no element evaluated.
struct CountingLane : CpuLanePolicy {
    Vec3 query;
    float beta2, clearance2;
    CpuWalkWork& work;

    CountingLane(Vec3 const& q, float beta_squared, float clearance_squared, CpuWalkWork& counts)
        : query(q), beta2(beta_squared), clearance2(clearance_squared), work(counts) {}

    template <unsigned N>
    unsigned far(ClusterLanes<N> const& c, unsigned leaf_lanes, unsigned occupied) {
        const unsigned mask = far_lanes(c, leaf_lanes, query, beta2, clearance2) & occupied;
        if (N == 8) work.node_visits += 1;
        if (N == CPU_GROUPS_PER_LEAF) work.leaf_visits += 1;
        // The walk evaluates every lane of a record once any of them is far.
        if (mask != 0) work.far_field_lanes += N;
        return mask;
    }
    template <unsigned N>
    bool take(ClusterLanes<N> const&, unsigned) {
        return true;
    }
    void exact(unsigned, unsigned count) { work.exact_elements += count; }
};

}  // namespace

double cpu_walk_cost(CpuWalkWork const& work) {
    return NODE_COST * work.node_visits + LEAF_COST * work.leaf_visits + FAR_FIELD_LANE_COST * work.far_field_lanes +
           EXACT_COST * work.exact_elements;
}

CpuWalkWork estimate_cpu_walk_work(CpuTreeView const& tree, unsigned leaf_count, unsigned long elements,
                                   float beta_squared, float clearance_squared) {
    CpuWalkWork work;
    if (tree.nodes == nullptr || leaf_count == 0) return work;
    ClusterLanes<1> const& root = *tree.root;
    const Vec3 lo = {root.box_min_x[0], root.box_min_y[0], root.box_min_z[0]};
    const Vec3 hi = {root.box_max_x[0], root.box_max_y[0], root.box_max_z[0]};
    const Vec3 extent = hi - lo;
    unsigned samples = 0;
    while (samples < SAMPLE_POINTS) {
        const unsigned i = samples++;
        Vec3 q;
        if (i % 2 == 0) {
            // The centre of a group spread along the Morton order: near the elements.
            CpuLeaf const& leaf = tree.leaves[static_cast<unsigned long>(i / 2) * leaf_count / (SAMPLE_POINTS / 2)];
            q = {leaf.groups.center_x[0], leaf.groups.center_y[0], leaf.groups.center_z[0]};
        } else {
            q = {lo.x - 0.1f * extent.x + 1.2f * extent.x * halton(i, 2),
                 lo.y - 0.1f * extent.y + 1.2f * extent.y * halton(i, 3),
                 lo.z - 0.1f * extent.z + 1.2f * extent.z * halton(i, 5)};
        }
        CountingLane lane(q, beta_squared, clearance_squared, work);
        cpu_walk_one(tree, lane);
        // A tree that cannot separate its geometry makes every sample walk all
        // of it, the most expensive kind of sample: once the first ones cost
        // far more than the sum, the rest would not change the choice.
        if (samples == EARLY_SAMPLES && cpu_walk_cost(work) > EARLY_STOP_RATIO * samples * double(elements)) break;
    }
    work.node_visits /= samples;
    work.leaf_visits /= samples;
    work.far_field_lanes /= samples;
    work.exact_elements /= samples;
    return work;
}

bool brute_force_is_cheaper(CpuWalkWork const& work, unsigned long elements) {
    return static_cast<double>(elements) <= cpu_walk_cost(work);
}
