// The dump's one device step: unpacking the nodes' packed expansions.
#pragma once

#include "../platform.h"

struct BVH8Node;
struct TailorCoefficientsF16;

// out[i] = halves 0-29 of node i's packed block, for i < n; the last four bytes
// of each record are not written (a node keeps its centre in its bounds).
// Queued on `stream`.
void unpack_node_coefficients(BVH8Node const* nodes, TailorCoefficientsF16* out, unsigned n,
                              cudaStream_t stream);
