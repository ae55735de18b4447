// The Morton order of elements and queries: the scene box, one 63-bit code per
// element or query in the engine's frame, the sort along the curve and the
// leaf keys.
#pragma once

#include "../platform.h"

struct AABB;

// The frame an engine codes its elements and queries in: the cube of side
// 1 / inv_extent anchored at the scene box's minimum corner. Each engine keeps
// its own and passes it by value, so engines built one after the other never
// share (or race on) a device-wide copy.
struct MortonFrame {
    float min_x = 0.0f, min_y = 0.0f, min_z = 0.0f;
    float inv_extent = 0.0f;
};

// Box of `count` elements (every corner of a triangle, or the points). The host
// waits for the result, after the work already queued on `stream`.
template <typename T>
AABB scene_box(T const* elements, unsigned long count, cudaStream_t stream);

// The frame of a scene box: its minimum corner and the inverse of its largest
// extent (0 for a box of no size or a NaN extent, which codes everything as 0).
MortonFrame morton_frame(AABB const& box);

// codes[i] = the code of element i's centroid (T = Triangle or Vec3), in input
// order; points outside the frame are clamped onto it. Queued on `stream`.
template <typename T>
void morton_codes(T const* elements, unsigned long count, MortonFrame frame, unsigned long* codes,
                  cudaStream_t stream);

// Sets order to 0 ... count - 1 and sorts codes ascending carrying order; equal
// codes keep their input order. Queued on `stream`.
void sort_by_morton_code(unsigned long* codes, unsigned* order, unsigned long count, cudaStream_t stream);

// leaf_codes[j] = codes[32 j] for the `leaf_count` leaves: a leaf's key is the
// code of its first element. Queued on `stream`.
void leaf_codes(unsigned long const* codes, unsigned long* leaf_codes, unsigned long leaf_count,
                cudaStream_t stream);
