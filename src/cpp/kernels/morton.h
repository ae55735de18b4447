// The Morton order of elements and queries: the scene box, one 63-bit code per
// element or query in the engine's frame, the sort along the curve and the
// leaf keys.
#pragma once

#include "../platform.h"

struct AABB;
struct Vec3;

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

// The order of the queries: their cells in a grid of 2^QUERY_CELL_BITS_PER_AXIS
// per axis over the engine's frame, interleaved as the elements' codes are.
// 30 bits keep neighbouring queries together as well as the elements' 63 do
// (a batch of 32 queries spans far more than a cell of 1/1024 of the scene),
// in 4 passes of the radix sort instead of 8 and with 32-bit keys.
constexpr int QUERY_CELL_BITS_PER_AXIS = 10;
constexpr int QUERY_CELL_BITS = 3 * QUERY_CELL_BITS_PER_AXIS;

// cells[i] = the cell of queries[i] (caller's units; outside points clamped
// onto the grid, NaN coordinates to 0). One thread per query, queued on `stream`.
void query_cells(Vec3 const* queries, unsigned long count, MortonFrame frame, unsigned* cells, cudaStream_t stream);

// Sets order to 0 ... count - 1 and sorts it by `cells` (CUB's radix sort over
// QUERY_CELL_BITS bits, stable: a cell's queries keep their input order);
// `cells` is scratch afterwards. Queued on `stream`.
void sort_queries_by_cell(unsigned* cells, unsigned* order, unsigned long count, cudaStream_t stream);

// order = the permutation listing the queries cell by cell along the curve,
// within a cell in input order: query_cells, then sort_queries_by_cell.
// No value of a query depends on it. Queued on `stream`.
void order_queries(Vec3 const* queries, unsigned long count, MortonFrame frame, unsigned* order,
                   cudaStream_t stream);

// leaf_codes[j] = codes[32 j] for the `leaf_count` leaves: a leaf's key is the
// code of its first element. Queued on `stream`.
void leaf_codes(unsigned long const* codes, unsigned long* leaf_codes, unsigned long leaf_count,
                cudaStream_t stream);
