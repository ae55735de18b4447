// The CPU build's first pass of `contains` for triangles: the exact winding
// number by ray crossings over the CPU tree's boxes, closed by the boundary
// fan (kernels/ray_crossing.h). A query is decided where its ray's every
// predicate was certain, it lies in no triangle's principal-value band and
// the fan's share is bounded away from the threshold; the rest are left
// undecided for the bounded passes (cpu_contains.h) and the exact sum.
#pragma once

#include "../platform.h"

#include "../geometry.h"
#include "../kernels/ray_crossing.h"
#include "cpu_tree.h"

#include <cstdint>
#include <vector>

// The band margins of every cluster (kernels/ray_crossing.h): for each node
// slot (8 per node) and leaf group (CPU_GROUPS_PER_LEAF per leaf), the largest
// margin of its triangles, rounded up to float; one array, node slots first.
// Slots the build never wrote (beyond written_nodes) or that are empty get 0.
void crossing_margins(CpuTreeView const& tree, SoAView<Triangle> geometry, unsigned long written_nodes,
                      unsigned long node_count, unsigned long leaf_count, float* margins, cudaStream_t const& stream);

struct CrossingInputs {
    Vec3 const* queries;    // caller's units, times `scale`
    unsigned const* index;  // the queries to walk, in walk order
    unsigned count;
    CpuTreeView tree;
    SoAView<Triangle> geometry;
    float const* node_margins;   // 8 per node
    float const* group_margins;  // CPU_GROUPS_PER_LEAF per leaf
    FanView fan;
    float box_lo[3], box_hi[3];  // the scene box, stored units
    float scale;
    bool any_orientation;
    std::uint8_t* decision;  // CONTAINS_OUTSIDE, CONTAINS_INSIDE or CONTAINS_UNDECIDED per query
};

// Decides queries index[0 .. count) as above.
void contains_crossing_pass(CrossingInputs const& inputs, cudaStream_t const& stream);

// The unmatched directed edges of the triangles, with multiplicity, as pairs
// of points (start, end) in `edges`; false where a coordinate is NaN.
bool triangle_boundary(SoAView<Triangle> geometry, unsigned long count, std::vector<Vec3>& edges,
                       cudaStream_t const& stream);
