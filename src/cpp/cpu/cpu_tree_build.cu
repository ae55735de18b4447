// The CPU walk's records. Every expansion comes from the geometry itself,
// never from the half-precision leaf records: leaf groups are summed from their
// elements (in double, about their exact centre of mass), leaves from their
// groups' expansions moved to the leaf's centre, nodes from their leaves'
// moved to the node's decoded centre; every radius is the exact largest
// distance of the cluster's elements, a node's never below the decoded one
// of the warp walk (kernels/acceptance.h).
#include "cpu_tree_build.h"

#include "../aabb.h"
#include "../bvh8.h"
#include "../geometry.h"
#include "../tailor_coefficients.h"
#include "../utils.h"
#include "../kernels/common.h"
#include "../kernels/launch.h"
#include "../kernels/expansion_translate.h"
#include "../kernels/leaf_range.h"

#include <cstring>
#include <type_traits>

namespace {

constexpr unsigned CPU_TREE_BLOCK = 64;
constexpr unsigned CPU_NODE_BLOCK = 4;

// One cluster before it is spread into its lane.
struct Cluster {
    Vec3 center;
    float radius2;
    float reach2;
    Vec3 min, max;
    double coefficients[EXPANSION_VALUES];  // the 30 values of the usual order
    double mass;                            // sum of |scaled normal| (cpu_tree.h)
};

template <unsigned N>
__device__ void set_lane(ClusterLanes<N>& lanes, unsigned j, Cluster const& c) {
    lanes.center_x[j] = c.center.x;
    lanes.center_y[j] = c.center.y;
    lanes.center_z[j] = c.center.z;
    lanes.radius2[j] = c.radius2;
    lanes.reach2[j] = c.reach2;
    lanes.box_min_x[j] = c.min.x;
    lanes.box_min_y[j] = c.min.y;
    lanes.box_min_z[j] = c.min.z;
    lanes.box_max_x[j] = c.max.x;
    lanes.box_max_y[j] = c.max.y;
    lanes.box_max_z[j] = c.max.z;
    double form[FAR_FIELD_VALUES];
    far_field_form<double>([&](int k) { return c.coefficients[k]; }, form);
    for (unsigned k = 0; k < FAR_FIELD_VALUES; ++k) lanes.far_field[k][j] = float(form[k]);
}

// What the leaf test holds the gap to the box [min, max] against.
__device__ float leaf_reach2(Vec3 const& min, Vec3 const& max) {
    return leaf_reach_squared((max - min).length2());
}

// The weighted sums a cluster's centre comes from; they add up over elements.
struct CenterSums {
    double weight = 0.0, wx = 0.0, wy = 0.0, wz = 0.0;
};

// The weighted centre (the box centre when every weight is zero).
__device__ Vec3 center_of(CenterSums const& s, Vec3 const& min, Vec3 const& max) {
    return s.weight > 0.0 ? Vec3{float(s.wx / s.weight), float(s.wy / s.weight), float(s.wz / s.weight)}
                          : (min + max) * 0.5f;
}

// Largest distance from c to elements first ... first + count - 1.
template <typename T>
__device__ float radius_of_elements(SoAView<T> const& view, unsigned first, unsigned count, unsigned n,
                                    Vec3 const& c, float radius) {
    for (unsigned e = first; e < first + count; ++e) radius = fmaxf(radius, T::load(view, e, n).max_distance_to(c));
    return radius;
}

// Distance from c to the farthest corner of the box [min, max]: no element in
// the box lies farther.
__device__ float farthest_corner(Vec3 const& c, Vec3 const& min, Vec3 const& max) {
    const Vec3 lo = c - min, hi = max - c;
    const Vec3 far{fmaxf(fabsf(lo.x), fabsf(hi.x)), fmaxf(fabsf(lo.y), fabsf(hi.y)), fmaxf(fabsf(lo.z), fabsf(hi.z))};
    return far.length();
}

// Elements first ... first + count - 1 (count >= 1): their weighted centre,
// box, radius and expansion; `sums` receives the centre's sums.
template <typename T>
__device__ Cluster cluster_of_elements(SoAView<T> const& view, unsigned first, unsigned count, unsigned n,
                                       CenterSums& sums) {
    Cluster c;
    c.mass = 0.0;
    c.min = {INFINITY, INFINITY, INFINITY};
    c.max = {-INFINITY, -INFINITY, -INFINITY};
    for (unsigned e = first; e < first + count; ++e) {
        const T element = T::load(view, e, n);
        const AABB box = element.get_aabb();
        c.min = {fminf(c.min.x, box.min.x), fminf(c.min.y, box.min.y), fminf(c.min.z, box.min.z)};
        c.max = {fmaxf(c.max.x, box.max.x), fmaxf(c.max.y, box.max.y), fmaxf(c.max.z, box.max.z)};
        const double w = element.get_weight();
        const Vec3 centroid = element.centroid();
        c.mass += double(element.get_scaled_normal().length());
        sums.weight += w;
        sums.wx += w * centroid.x;
        sums.wy += w * centroid.y;
        sums.wz += w * centroid.z;
    }
    c.center = center_of(sums, c.min, c.max);
    double terms_sum[EXPANSION_VALUES] = {};
    for (unsigned e = first; e < first + count; ++e) {
        const T element = T::load(view, e, n);
        TailorCoefficients terms;
        element.get_tailor_terms(c.center, terms.zero_order, terms.first_order, terms.second_order);
        float values[EXPANSION_VALUES];
        memcpy(values, &terms, sizeof(values));
        for (unsigned k = 0; k < EXPANSION_VALUES; ++k) terms_sum[k] += values[k];
    }
    const float radius = radius_of_elements(view, first, count, n, c.center, 0.0f);
    c.radius2 = radius * radius;
    c.reach2 = leaf_reach2(c.min, c.max);
    for (unsigned k = 0; k < EXPANSION_VALUES; ++k) c.coefficients[k] = terms_sum[k];
    return c;
}

// Adds the expansion of `from`, moved to `center`, to sums (in double).
__device__ void add_moved(Cluster const& from, Vec3 const& center, double sums[EXPANSION_VALUES]) {
    const double d[3] = {double(from.center.x) - center.x, double(from.center.y) - center.y,
                         double(from.center.z) - center.z};
    double moved[EXPANSION_VALUES];
    translate_expansion<double>([&](int k) { return from.coefficients[k]; }, d, moved);
    for (unsigned k = 0; k < EXPANSION_VALUES; ++k) sums[k] += moved[k];
}

// A node about its decoded centre: the expansions of its leaves moved there
// and summed in double, and the exact radius of its elements about that
// centre. The elements of a leaf whose box lies within the radius found so
// far cannot raise it and are skipped: near the root that is nearly all.
template <typename T>
__device__ Cluster cluster_of_node(SoAView<T> const& view, unsigned n, BVH8Node const* nodes,
                                   LeafPointers const* leaf_pointers,
                                   Cluster const* leaf_clusters, unsigned index) {
    BVH8Node const& node = nodes[index];
    Cluster c;
    const Vec3 diagonal = node.bounds.diagonal();
    c.center = node.bounds.com.get(node.bounds.min, diagonal);
    c.min = node.bounds.min;
    c.max = node.bounds.max;
    const unsigned first = first_leaf(nodes, leaf_pointers, index);
    const unsigned last = last_leaf(nodes, leaf_pointers, index);
    double sums[EXPANSION_VALUES] = {};
    c.mass = 0.0;
    // Never below the decoded radius the warp walk tests against.
    float radius = node.bounds.com.getMaxDistance(diagonal.length());
    for (unsigned leaf = first; leaf <= last; ++leaf) {
        Cluster const& l = leaf_clusters[leaf];
        add_moved(l, c.center, sums);
        c.mass += l.mass;
        if (farthest_corner(c.center, l.min, l.max) > radius)
            radius = radius_of_elements(view, leaf * LEAF_SIZE, min(LEAF_SIZE, n - leaf * LEAF_SIZE), n,
                                        c.center, radius);
    }
    for (unsigned k = 0; k < EXPANSION_VALUES; ++k) c.coefficients[k] = sums[k];
    c.radius2 = node_reach_squared(radius);
    c.reach2 = leaf_reach2(c.min, c.max);
    return c;
}

template <typename T>
__global__ void build_cpu_leaves_kernel(SoAView<T> view, unsigned n, unsigned num_leaves,
                                        CpuLeaf* leaves, Cluster* leaf_clusters, float* group_mass) {
    const unsigned leaf = blockIdx.x * blockDim.x + threadIdx.x;
    if (leaf >= num_leaves) return;
    const unsigned first = leaf * LEAF_SIZE;
    const unsigned count = min(LEAF_SIZE, n - first);
    CpuLeaf record{};
    record.first = first;
    // The leaf from its groups: their sums, boxes and expansions moved to the
    // leaf's centre, so each element's terms are made once.
    Cluster groups[CPU_GROUPS_PER_LEAF];
    CenterSums total;
    Cluster whole;
    whole.mass = 0.0;
    whole.min = {INFINITY, INFINITY, INFINITY};
    whole.max = {-INFINITY, -INFINITY, -INFINITY};
    for (unsigned g = 0; g < CPU_GROUPS_PER_LEAF; ++g) {
        const unsigned start = g * CPU_GROUP_SIZE;
        const unsigned in_group = start < count ? min(CPU_GROUP_SIZE, count - start) : 0u;
        record.count[g] = static_cast<std::uint8_t>(in_group);
        group_mass[CPU_GROUPS_PER_LEAF * leaf + g] = 0.0f;
        if (in_group == 0) continue;
        record.group_mask |= 1u << g;
        CenterSums sums;
        groups[g] = cluster_of_elements(view, first + start, in_group, n, sums);
        set_lane(record.groups, g, groups[g]);
        group_mass[CPU_GROUPS_PER_LEAF * leaf + g] = float(groups[g].mass);
        whole.mass += groups[g].mass;
        total.weight += sums.weight, total.wx += sums.wx, total.wy += sums.wy, total.wz += sums.wz;
        whole.min = {fminf(whole.min.x, groups[g].min.x), fminf(whole.min.y, groups[g].min.y),
                     fminf(whole.min.z, groups[g].min.z)};
        whole.max = {fmaxf(whole.max.x, groups[g].max.x), fmaxf(whole.max.y, groups[g].max.y),
                     fmaxf(whole.max.z, groups[g].max.z)};
    }
    // A group by its own box, within its leaf's reach (group_reach_squared).
    const float leaf_diagonal2 = (whole.max - whole.min).length2();
    for (unsigned g = 0; g < CPU_GROUPS_PER_LEAF; ++g)
        if ((record.group_mask >> g) & 1u)
            record.groups.reach2[g] = group_reach_squared(leaf_diagonal2, (groups[g].max - groups[g].min).length2(),
                                                          group_diagonals(std::is_same<T, PointNormal>::value));
    leaves[leaf] = record;
    whole.center = center_of(total, whole.min, whole.max);
    double sums[EXPANSION_VALUES] = {};
    for (unsigned g = 0; g < CPU_GROUPS_PER_LEAF; ++g)
        if ((record.group_mask >> g) & 1u) add_moved(groups[g], whole.center, sums);
    for (unsigned k = 0; k < EXPANSION_VALUES; ++k) whole.coefficients[k] = sums[k];
    const float radius = radius_of_elements(view, first, count, n, whole.center, 0.0f);
    whole.radius2 = radius * radius;
    whole.reach2 = leaf_reach2(whole.min, whole.max);
    leaf_clusters[leaf] = whole;
}

template <typename T>
__global__ void build_node_clusters_kernel(SoAView<T> view, unsigned n, BVH8Node const* nodes,
                                           LeafPointers const* leaf_pointers, unsigned node_count,
                                           Cluster const* leaf_clusters, Cluster* node_clusters) {
    const unsigned index = blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= node_count) return;
    node_clusters[index] = cluster_of_node(view, n, nodes, leaf_pointers, leaf_clusters, index);
}

// A leaf in its parent's slot carries its test box: its box grown by one step
// of the parent's 8-bit grid on every side, as in the warp walk's leaf test.
__global__ void build_cpu_nodes_kernel(BVH8Node const* nodes, LeafPointers const* leaf_pointers,
                                       unsigned node_count, Cluster const* leaf_clusters,
                                       Cluster const* node_clusters, CpuNode* cpu_nodes, ClusterLanes<1>* root,
                                       float* node_mass, float* root_mass) {
    const unsigned index = blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= node_count) return;
    BVH8Node const& node = nodes[index];
    CpuNode record{};
    unsigned internal = 0;
    for (unsigned slot = 0; slot < 8; ++slot) {
        const ChildType type = node.getChildMeta(slot);
        node_mass[8 * index + slot] = 0.0f;
        if (type == ChildType::Empty) continue;
        if (type == ChildType::Leaf) {
            const unsigned leaf = leaf_pointers[index].leaf_index[slot];
            record.child[slot] = leaf;
            record.leaf_mask |= 1u << slot;
            Cluster test = leaf_clusters[leaf];
            const Vec3 step = node.bounds.diagonal() * c255;
            test.min = test.min - step;
            test.max = test.max + step;
            test.reach2 = leaf_reach2(test.min, test.max);
            set_lane(record.children, slot, test);
            node_mass[8 * index + slot] = float(test.mass);

        } else {
            const unsigned child = node.child_base + internal++;
            record.child[slot] = child;
            record.internal_mask |= 1u << slot;
            set_lane(record.children, slot, node_clusters[child]);
            node_mass[8 * index + slot] = float(node_clusters[child].mass);
        }
    }
    record.first_leaf = first_leaf(nodes, leaf_pointers, index);
    record.last_leaf = last_leaf(nodes, leaf_pointers, index);
    cpu_nodes[index] = record;
    if (index == 0) {
        set_lane(*root, 0, node_clusters[0]);
        *root_mass = float(node_clusters[0].mass);
    }
}

}  // namespace

template <typename T>
void build_cpu_tree(float const* geometry, unsigned num_elements, BVH8Node const* nodes,
                    LeafPointers const* leaf_pointers, unsigned node_count, unsigned num_leaves,
                    CpuNode* cpu_nodes, CpuLeaf* cpu_leaves, ClusterLanes<1>* root, float* node_mass,
                    float* group_mass, float* root_mass, cudaStream_t const& stream) {
    if (node_count == 0) return;
    // Each leaf's own cluster with its 30 values, which the nodes move upwards.
    ScratchBuffer<Cluster> leaf_clusters(num_leaves, stream);
    CHECK_CUDA(torvex::launch_1d(build_cpu_leaves_kernel<T>, num_leaves, CPU_TREE_BLOCK, 0, stream,
                                 SoAView<T>{geometry, num_elements}, num_elements, num_leaves,
                                 cpu_leaves, leaf_clusters.get(), group_mass));
    // Every node's cluster once, for its parent's record. Nodes near the root
    // take longest: small blocks spread them over the workers.
    ScratchBuffer<Cluster> node_clusters(node_count, stream);
    CHECK_CUDA(torvex::launch_1d(build_node_clusters_kernel<T>, node_count, CPU_NODE_BLOCK, 0, stream,
                                 SoAView<T>{geometry, num_elements}, num_elements, nodes, leaf_pointers,
                                 node_count, leaf_clusters.get(), node_clusters.get()));
    CHECK_CUDA(torvex::launch_1d(build_cpu_nodes_kernel, node_count, CPU_TREE_BLOCK, 0, stream, nodes,
                                 leaf_pointers, node_count, leaf_clusters.get(), node_clusters.get(), cpu_nodes,
                                 root, node_mass, root_mass));
}

template void build_cpu_tree<Triangle>(float const*, unsigned, BVH8Node const*, LeafPointers const*,
                                       unsigned, unsigned, CpuNode*, CpuLeaf*, ClusterLanes<1>*, float*,
                                       float*, float*, cudaStream_t const&);
template void build_cpu_tree<PointNormal>(float const*, unsigned, BVH8Node const*,
                                          LeafPointers const*, unsigned, unsigned, CpuNode*, CpuLeaf*,
                                          ClusterLanes<1>*, float*, float*, float*, cudaStream_t const&);
