// The CPU build's choice between its walk and the brute-force sum for an
// engine at one beta and epsilon. The walk pays per node and per leaf it visits and per
// element it sums exactly; the brute force pays per element, in long vector
// loops. Where the tree cannot separate the geometry (a soup of large
// overlapping triangles, a mesh of a few hundred elements) the walk opens
// nearly everything and costs more than the sum it approximates. Taking the
// brute force there keeps the meaning of beta and epsilon: its result is the
// exact sum the walk approximates, never less accurate.
#pragma once

// Plain numbers only: the engine's header keeps its estimates, and the Python
// binding includes that header from host-only C++.
struct CpuTreeView;

// What the walk does per query, on average over a fixed sample of points
// (half near the elements, half spread over the scene box grown by a tenth):
// the nodes and leaves it visits, the far fields it evaluates and the
// elements it sums exactly. Found by
// walking the records with the walk's own acceptance tests, evaluating no
// far field and no element. These are the counts of a walk of one query;
// compute's packet walk shares its visits among a packet's queries, which the
// cost model's fitted costs take in.
struct CpuWalkWork {
    double node_visits = 0;
    double leaf_visits = 0;
    // Far-field lanes evaluated: the walk evaluates all 8 children of a node
    // (4 groups of a leaf) once any of them is far enough.
    double far_field_lanes = 0;
    double exact_elements = 0;
};

// The estimate for one tree of `elements` elements (nodes, leaves and root as
// the walk reads them, after the build has finished) and one beta and
// clearance (in stored units, as the walk tests them). Where the first
// samples already cost the walk well over the brute force it stops there.
CpuWalkWork estimate_cpu_walk_work(CpuTreeView const& tree, unsigned leaf_count, unsigned long elements,
                                   float beta_squared, float clearance_squared);

// The walk's cost per query for that work, in units of one brute-force
// element term.
double cpu_walk_cost(CpuWalkWork const& work);

// True when the brute force is expected to take no longer per query than the
// walk over `elements` elements, by that cost model. It depends only on the
// engine, beta and epsilon, never on the call: the walk and the brute force
// give a query different values, and a query's value must not depend on the
// other queries of its call or on the call's size.
bool brute_force_is_cheaper(CpuWalkWork const& work, unsigned long elements);
