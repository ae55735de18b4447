// Expansion of an indexed mesh (shared vertices + corner indices) into a
// triangle soup, so that every later stage sees a single geometry form.
#pragma once

#include "../platform.h"

// Writes triangle t as the 9 floats of vertices indices[3t], indices[3t + 1],
// indices[3t + 2] into output[9t ... 9t + 8]. Every index must be below the
// vertex count (the mesh factory checks this first). Queued on `stream`.
void gather_triangles(const float* vertices, const unsigned* indices, unsigned triangle_count,
                      float* output, cudaStream_t const& stream);

// The largest of `count` indices (0 for none), after the work queued on
// `stream`; the host waits for it.
unsigned largest_index(const unsigned* indices, unsigned long long count, cudaStream_t stream);
