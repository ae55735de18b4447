// The CPU walk's records (cpu_tree.h), made from the finished tree and the
// sorted geometry at the end of the build.
#pragma once

#include "../platform.h"

#include "cpu_tree.h"

struct AABB;
struct BVH8Node;
struct LeafPointers;

// Three kernels on `stream`: one thread per leaf makes its groups and its own
// cluster (from the groups), one thread per node its cluster (both kept in
// scratch arrays of the call), then one thread per node copies its children's
// clusters into its record; node 0's thread also writes `root`. Nothing is
// launched for an engine without nodes (at most one leaf). The masses of
// the clusters go to node_mass, group_mass and root_mass (cpu_tree.h).
template <typename T>
void build_cpu_tree(float const* geometry, unsigned num_elements, BVH8Node const* nodes,
                    LeafPointers const* leaf_pointers, unsigned node_count, unsigned num_leaves,
                    CpuNode* cpu_nodes, CpuLeaf* cpu_leaves, ClusterLanes<1>* root, float* node_mass,
                    float* group_mass, float* root_mass, cudaStream_t const& stream);
