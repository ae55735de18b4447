// Kernels that build the binary radix tree over the Morton-sorted elements,
// and the gathers that store the elements in that order as structure of arrays.
#pragma once

#include "../platform.h"

// Sorted element i of the soup goes to out[i + k * n] for its 9 components k
// (p0.x, p0.y, p0.z, p1.x, ..., p2.z), each multiplied by `scale`.
void gather_triangles_soa(const float* triangles, const unsigned* order, float* out, unsigned n,
                          float scale, cudaStream_t const& stream);

// Sorted point i goes to out[i + k * n] for k = 0 ... 5 (position x, y, z times
// `scale`, scaled normal x, y, z times scale^2: the normal's length is an area).
void gather_point_normals_soa(const float* points, const float* normals, const unsigned* order,
                              float* out, unsigned n, float scale, cudaStream_t const& stream);
