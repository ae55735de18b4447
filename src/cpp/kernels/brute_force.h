// The exact winding number: every query sums the contributions of all elements.
#pragma once

#include "../platform.h"

struct Vec3;

// One thread per query in blocks of 256; the elements are streamed through
// shared memory in tiles of 256. `geometry_soa` is the engine's sorted
// structure-of-arrays geometry, stored multiplied by the power of two `scale`;
// queries are in the caller's units. Nothing is launched for zero queries.
// Instantiated for Triangle and PointNormal.
template <typename T>
void compute_brute_force(Vec3 const* queries, float const* geometry_soa, unsigned num_queries,
                         unsigned num_elements, float* out, float epsilon, float scale,
                         cudaStream_t stream);

// CPU build only (cpu/cpu_brute_force.cu): the same sums, one query per
// thread with the elements in SIMD lanes; the CPU build's queries take it
// unless a test switches the engine to the GPU's path.
template <typename T>
void compute_brute_force_cpu(Vec3 const* queries, float const* geometry_soa, unsigned num_queries,
                             unsigned num_elements, float* out, float epsilon, float scale,
                             cudaStream_t stream);
