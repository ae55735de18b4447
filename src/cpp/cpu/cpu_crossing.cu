// The crossing pass of cpu_crossing.h: one ray per query through the CPU
// tree, each node's eight boxes and a group's eight triangles tested in lane
// loops, the few triangles the ray may cross then decided in double.
#include "cpu_crossing.h"

#include "../kernels/launch.h"
#include "../utils.h"
#include "cpu_contains.h"
#include "cpu_targets.h"

#include <cmath>
#include <cstdint>

namespace {

constexpr unsigned CROSSING_BLOCK = 64;
constexpr unsigned CROSSING_STACK = 128;

template <int A, unsigned N>
__device__ __forceinline__ float const* box_min(ClusterLanes<N> const& c) {
    if constexpr (A == 0) return c.box_min_x;
    else if constexpr (A == 1) return c.box_min_y;
    else return c.box_min_z;
}
template <int A, unsigned N>
__device__ __forceinline__ float const* box_max(ClusterLanes<N> const& c) {
    if constexpr (A == 0) return c.box_max_x;
    else if constexpr (A == 1) return c.box_max_y;
    else return c.box_max_z;
}

// What one ray found: the signed count of its crossings, unless a predicate
// was unsure (another ray may do) or the query lies in a principal-value
// band (no ray will).
struct RayCount {
    int crossings = 0;
    double brute_error = 0.0;  // brute_force's own error beyond its floor, at the triangles q is near
    bool unsure = false;
    bool banded = false;
};

// Bit j where the ray from q along K (upwards when UP) may meet cluster j's
// box grown by margin[j].
template <int K, bool UP, unsigned N>
__device__ __forceinline__ unsigned ray_hits(ClusterLanes<N> const& c, float const* margin, Vec3 const& q) {
    constexpr int U = (K + 1) % 3, V = (K + 2) % 3;
    const float qu = axis_value<U>(q), qv = axis_value<V>(q), qk = axis_value<K>(q);
    float const *lu = box_min<U>(c), *hu = box_max<U>(c), *lv = box_min<V>(c), *hv = box_max<V>(c);
    float const* reach = UP ? box_max<K>(c) : box_min<K>(c);
    unsigned mask = 0;
#pragma omp simd reduction(| : mask)
    for (unsigned j = 0; j < N; ++j) {
        const float m = margin[j];
        const bool ahead = UP ? reach[j] + m >= qk : reach[j] - m <= qk;
        const bool hit = lu[j] - m <= qu && qu <= hu[j] + m && lv[j] - m <= qv && qv <= hv[j] + m && ahead;
        mask |= (hit ? 1u : 0u) << j;
    }
    return mask;
}

// Plain selects, so that the lane loop stays vector code (libm's fminf is a
// call); the coordinates are finite (the setup checked).
__device__ __forceinline__ float min3(float a, float b, float c) {
    const float m = a < b ? a : b;
    return m < c ? m : c;
}
__device__ __forceinline__ float max3(float a, float b, float c) {
    const float m = a > b ? a : b;
    return m > c ? m : c;
}

// The triangles first .. first + count - 1 whose grown boxes the ray meets,
// then each of those exactly.
template <int K, bool UP>
__device__ __forceinline__ void group_crossings(SoAView<Triangle> const& g, unsigned first, unsigned count,
                                                float margin, Vec3 const& q, RayCount& ray) {
    constexpr int U = (K + 1) % 3, V = (K + 2) % 3;
    const float qu = axis_value<U>(q), qv = axis_value<V>(q), qk = axis_value<K>(q);
    const float* d = g.data + first;
    const std::uint64_t s = g.stride;
    unsigned mask = 0;
#pragma omp simd reduction(| : mask)
    for (unsigned e = 0; e < count; ++e) {
        const float u0 = d[e + U * s], u1 = d[e + (3 + U) * s], u2 = d[e + (6 + U) * s];
        const float v0 = d[e + V * s], v1 = d[e + (3 + V) * s], v2 = d[e + (6 + V) * s];
        const float k0 = d[e + K * s], k1 = d[e + (3 + K) * s], k2 = d[e + (6 + K) * s];
        const bool ahead = UP ? max3(k0, k1, k2) + margin >= qk : min3(k0, k1, k2) - margin <= qk;
        const bool hit = min3(u0, u1, u2) - margin <= qu && qu <= max3(u0, u1, u2) + margin &&
                         min3(v0, v1, v2) - margin <= qv && qv <= max3(v0, v1, v2) + margin && ahead;
        mask |= (hit ? 1u : 0u) << e;
    }
    for (; mask != 0; mask &= mask - 1) {
        const Triangle t = Triangle::load_unchecked(g, first + static_cast<unsigned>(__builtin_ctz(mask)));
        const NearTriangle near = near_triangle(t.p0, t.p1, t.p2, q, margin);
        if (near.banded) {
            ray.banded = true;
            return;
        }
        ray.brute_error += near.brute_error;
        const int x = ray_crossing<K>(t.p0, t.p1, t.p2, q, UP);
        if (x == CROSSING_UNSURE) {
            ray.unsure = true;
            return;
        }
        ray.crossings += x;
    }
}

template <int K, bool UP>
__device__ void leaf_crossings(CrossingInputs const& in, unsigned leaf, Vec3 const& q, RayCount& ray) {
    CpuLeaf const& record = in.tree.leaves[leaf];
    float const* margin = in.group_margins + CPU_GROUPS_PER_LEAF * leaf;
    unsigned hit = ray_hits<K, UP>(record.groups, margin, q) & record.group_mask;
    for (; hit != 0 && !ray.unsure && !ray.banded; hit &= hit - 1) {
        const unsigned group = static_cast<unsigned>(__builtin_ctz(hit));
        group_crossings<K, UP>(in.geometry, record.first + group * CPU_GROUP_SIZE, record.count[group],
                               margin[group], q, ray);
    }
}

// The fan's crossings (no bands: brute_force never sees the fan).
template <int K, bool UP>
__device__ void fan_crossings(FanView const& fan, Vec3 const& q, RayCount& ray) {
    constexpr int U = (K + 1) % 3, V = (K + 2) % 3;
    const float qu = axis_value<U>(q), qv = axis_value<V>(q), qk = axis_value<K>(q);
    for (unsigned c = 0; c < fan.chunk_count && !ray.unsure; ++c) {
        FanChunk const& chunk = fan.chunks[c];
        const bool ahead = UP ? chunk.hi[K] >= qk : chunk.lo[K] <= qk;
        if (!(ahead && chunk.lo[U] <= qu && qu <= chunk.hi[U] && chunk.lo[V] <= qv && qv <= chunk.hi[V])) continue;
        for (unsigned t = chunk.first; t < chunk.first + chunk.count; ++t) {
            const int x = ray_crossing<K>(fan.corners[3 * t], fan.corners[3 * t + 1], fan.corners[3 * t + 2], q, UP);
            if (x == CROSSING_UNSURE) {
                ray.unsure = true;
                return;
            }
            ray.crossings += x;
        }
    }
}

template <int K, bool UP>
__device__ RayCount cast_ray(CrossingInputs const& in, Vec3 const& q) {
    RayCount ray;
    unsigned stack[CROSSING_STACK];
    unsigned count = 1;
    stack[0] = 0;
    while (count > 0 && !ray.unsure && !ray.banded) {
        const unsigned index = stack[--count];
        CpuNode const& node = in.tree.nodes[index];
        unsigned hit = ray_hits<K, UP>(node.children, in.node_margins + 8 * index, q) &
                       (node.internal_mask | node.leaf_mask);
        for (; hit != 0; hit &= hit - 1) {
            const unsigned j = static_cast<unsigned>(__builtin_ctz(hit));
            if (((node.leaf_mask >> j) & 1u) != 0) {
                leaf_crossings<K, UP>(in, node.child[j], q, ray);
                if (ray.unsure || ray.banded) return ray;
            } else if (count < CROSSING_STACK) {
                stack[count++] = node.child[j];
            } else {
                ray.unsure = ray.banded = true;  // deeper than any tree built: leave it to the passes
                return ray;
            }
        }
    }
    if (!ray.unsure && !ray.banded) fan_crossings<K, UP>(in.fan, q, ray);
    return ray;
}

__device__ RayCount cast_ray(CrossingInputs const& in, Vec3 const& q, unsigned direction) {
    switch (direction) {
        case 0: return cast_ray<0, true>(in, q);
        case 1: return cast_ray<0, false>(in, q);
        case 2: return cast_ray<1, true>(in, q);
        case 3: return cast_ray<1, false>(in, q);
        case 4: return cast_ray<2, true>(in, q);
        default: return cast_ray<2, false>(in, q);
    }
}

// Fans of at most this many chunks choose which chunks to sum from their bounds.
constexpr unsigned FAN_CHUNKS_SORTED = 64;

// The float sum of a chunk's FAN_CHUNK terms of at most 1/2 each errs by at
// most FAN_CHUNK units of 2^-24 of their total.
constexpr double FAST_CHUNK_SUM_ROUNDING = FAN_CHUNK * 0.5 * FAN_CHUNK * 5.9604644775390625e-08;

// A padded chunk's terms with the float arc tangent in one lane loop of a
// fixed count (kept out of line: inlined, GCC leaves it scalar).
__device__ __attribute__((noinline)) float fast_chunk_sum(float const* d, std::uint64_t n, float qx, float qy,
                                                          float qz, float& error) {
    float sum = 0.0f, sum_error = 0.0f;
    const Vec3 q{qx, qy, qz};
#pragma omp simd reduction(+ : sum, sum_error)
    for (unsigned t = 0; t < FAN_CHUNK; ++t) {
        const FastFanTerm term = fast_fan_term({d[t], d[n + t], d[2 * n + t]}, {d[3 * n + t], d[4 * n + t], d[5 * n + t]},
                                               {d[6 * n + t], d[7 * n + t], d[8 * n + t]}, q);
        sum += term.value;
        sum_error += term.error;
    }
    error = sum_error;
    return sum;
}

// The fan's winding number at q and a bound on its error: the chunks whose
// bound exceeds `limit` summed exactly (FAST: with the float arc tangent, in
// a lane loop), the others bounded.
template <bool FAST>
__device__ double fan_winding(FanView const& fan, Vec3 const& q, double limit, double& error) {
    double value = 0.0;
    error = 0.0;
    for (unsigned c = 0; c < fan.chunk_count; ++c) {
        FanChunk const& chunk = fan.chunks[c];
        const double bound = chunk_bound(chunk, q);
        if (bound <= limit) {
            error += bound;
            continue;
        }
        Vec3 const* corners = fan.corners + 3 * chunk.first;
        double sum = 0.0, sum_error = 0.0;
        if constexpr (FAST) {
            float fast_error = 0.0f;
            sum = fast_chunk_sum(fan.soa + chunk.first, fan.stride, q.x, q.y, q.z, fast_error);
            sum_error = double(fast_error) * 1.001 + FAST_CHUNK_SUM_ROUNDING;
        } else {
            for (unsigned t = 0; t < chunk.count; ++t) {
                double e = 0.0;
                sum += fan_term(corners[3 * t], corners[3 * t + 1], corners[3 * t + 2], q, e);
                sum_error += e;
            }
        }
        // The sum of at most FAN_CHUNK terms in double: far below 1e-12 more.
        value += sum;
        error += sum_error + 1e-12;
    }
    return value;
}

// w = crossings - w_F against the threshold, with brute_force's own rounding
// on top of the fan's error (cpu_contains.h).
__device__ std::uint8_t decide(double w, double error, bool any_orientation) {
    if (any_orientation) w = fabs(w);
    const double margin = error + CONTAINS_ROUNDING_FLOOR;
    if (w - margin > 0.5) return CONTAINS_INSIDE;
    if (w + margin < 0.5) return CONTAINS_OUTSIDE;
    return CONTAINS_UNDECIDED;
}

// The decision of a ray's count: the fan bounded as a whole where that
// decides, else its nearest chunks summed with the float arc tangent until
// the others' bounds decide, else all of them summed in double.
__device__ std::uint8_t fan_decision(FanView const& fan, Vec3 const& q, int crossings, double brute_error,
                                     bool any_orientation) {
    if (fan.chunk_count == 0) return decide(double(crossings), brute_error, any_orientation);
    double error = brute_error;
    double bounds[FAN_CHUNKS_SORTED];
    const bool few = fan.chunk_count <= FAN_CHUNKS_SORTED;
    if (few) {
        float lane_bounds[FAN_CHUNKS_SORTED];
        const unsigned n = fan.chunk_count;
        float const* b = fan.balls;
#pragma omp simd
        for (unsigned c = 0; c < n; ++c)
            lane_bounds[c] = fast_chunk_bound(b[c], b[n + c], b[2 * n + c], b[3 * n + c], b[4 * n + c], q);
        for (unsigned c = 0; c < n; ++c) {
            bounds[c] = double(lane_bounds[c]);
            error += bounds[c];
        }
    } else {
        for (unsigned c = 0; c < fan.chunk_count; ++c) error += chunk_bound(fan.chunks[c], q);
    }
    std::uint8_t d = decide(double(crossings), error, any_orientation);
    if (d != CONTAINS_UNDECIDED) return d;
    double value = 0.0;
    if (few) {
        // The chunks by falling bound, summed one by one (float lane loop)
        // until the rest's bounds leave the decision standing.
        unsigned order[FAN_CHUNKS_SORTED];
        for (unsigned c = 0; c < fan.chunk_count; ++c) {
            unsigned j = c;
            for (; j > 0 && bounds[order[j - 1]] < bounds[c]; --j) order[j] = order[j - 1];
            order[j] = c;
        }
        double rest[FAN_CHUNKS_SORTED + 1];
        rest[fan.chunk_count] = 0.0;
        for (unsigned i = fan.chunk_count; i > 0; --i) rest[i - 1] = rest[i] + bounds[order[i - 1]];
        double summed_error = 0.0;
        for (unsigned i = 0; i < fan.chunk_count; ++i) {
            FanChunk const& chunk = fan.chunks[order[i]];
            float fast_error = 0.0f;
            value += fast_chunk_sum(fan.soa + chunk.first, fan.stride, q.x, q.y, q.z, fast_error);
            summed_error += double(fast_error) * 1.001 + FAST_CHUNK_SUM_ROUNDING;
            // The rest's bounds were summed in double from the smallest: 1e-12 covers that.
            d = decide(double(crossings) - value, brute_error + summed_error + rest[i + 1] * (1.0 + 1e-12),
                       any_orientation);
            if (d != CONTAINS_UNDECIDED) return d;
        }
    } else {
        value = fan_winding<true>(fan, q, 0.25 / fan.chunk_count, error);
        d = decide(double(crossings) - value, brute_error + error, any_orientation);
        if (d != CONTAINS_UNDECIDED) return d;
    }
    value = fan_winding<false>(fan, q, -1.0, error);
    return decide(double(crossings) - value, brute_error + error, any_orientation);
}

// The rays in the order of their way out of the scene box, shortest first:
// the shortest meets the fewest boxes.
__device__ void ray_order(CrossingInputs const& in, Vec3 const& q, unsigned (&order)[RAY_DIRECTIONS]) {
    const float p[3] = {q.x, q.y, q.z};
    float way[RAY_DIRECTIONS];
    for (unsigned a = 0; a < 3; ++a) {
        way[2 * a] = in.box_hi[a] - p[a];
        way[2 * a + 1] = p[a] - in.box_lo[a];
    }
    for (unsigned r = 0; r < RAY_DIRECTIONS; ++r) order[r] = r;
    for (unsigned i = 1; i < RAY_DIRECTIONS; ++i)
        for (unsigned j = i; j > 0 && way[order[j]] < way[order[j - 1]]; --j) {
            const unsigned t = order[j];
            order[j] = order[j - 1];
            order[j - 1] = t;
        }
}

// Rays tried before the query is left to the passes.
constexpr unsigned RAYS_TRIED = 3;

__device__ std::uint8_t crossing_decision(CrossingInputs const& in, Vec3 const& q) {
    if (!(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z))) return CONTAINS_UNDECIDED;
    unsigned order[RAY_DIRECTIONS];
    ray_order(in, q, order);
    for (unsigned attempt = 0; attempt < RAYS_TRIED; ++attempt) {
        const RayCount ray = cast_ray(in, q, order[attempt]);
        if (ray.banded) return CONTAINS_UNDECIDED;
        if (ray.unsure) continue;
        return fan_decision(in.fan, q, ray.crossings, ray.brute_error, in.any_orientation);
    }
    return CONTAINS_UNDECIDED;
}

}  // namespace

TORVEX_CPU_ISA_DECLARE(__global__ void crossing_kernel(CrossingInputs in);)

namespace TORVEX_CPU_ISA {

__global__ void crossing_kernel(CrossingInputs in) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= in.count) return;
    const unsigned q = in.index[i];
    in.decision[q] = crossing_decision(in, in.queries[q] * in.scale);
}

}  // namespace TORVEX_CPU_ISA

#if defined(TORVEX_CPU_ISA_BASELINE)

// AVX-512 processors run the AVX2 body, as the bounded passes do (GCC leaves
// the fan's lane loop scalar in the AVX-512 body).
void contains_crossing_pass(CrossingInputs const& inputs, cudaStream_t const& stream) {
    using Kernel = decltype(&cpu_baseline::crossing_kernel);
    const Kernel kernel = cpu_isa_pick<Kernel>(
        cpu_instruction_set(), {&cpu_baseline::crossing_kernel, &cpu_avx2::crossing_kernel, &cpu_avx2::crossing_kernel});
    CHECK_CUDA(torvex::launch_1d(kernel, inputs.count, CROSSING_BLOCK, 0, stream, inputs));
}

namespace {

__global__ void group_margins_kernel(CpuTreeView tree, SoAView<Triangle> geometry, unsigned long leaf_count,
                                     float* margins) {
    const unsigned long i = blockIdx.x * static_cast<unsigned long>(blockDim.x) + threadIdx.x;
    if (i >= CPU_GROUPS_PER_LEAF * leaf_count) return;
    CpuLeaf const& leaf = tree.leaves[i / CPU_GROUPS_PER_LEAF];
    const unsigned g = static_cast<unsigned>(i % CPU_GROUPS_PER_LEAF);
    double margin = 0.0;
    if (((leaf.group_mask >> g) & 1u) != 0)
        for (unsigned e = 0; e < leaf.count[g]; ++e) {
            const Triangle t = Triangle::load_unchecked(geometry, leaf.first + g * CPU_GROUP_SIZE + e);
            margin = fmax(margin, principal_band_margin(t.p0, t.p1, t.p2));
        }
    float f = static_cast<float>(margin);
    if (double(f) < margin) f = nextafterf(f, INFINITY);
    margins[i] = f;
}

// A slot's margin: the largest of the groups of the leaves below it.
__global__ void node_margins_kernel(CpuTreeView tree, unsigned long written_nodes, unsigned long node_count,
                                    float const* group_margins, float* margins) {
    const unsigned long i = blockIdx.x * static_cast<unsigned long>(blockDim.x) + threadIdx.x;
    if (i >= 8 * node_count) return;
    margins[i] = 0.0f;
    if (i / 8 >= written_nodes) return;  // a record the build never wrote
    CpuNode const& node = tree.nodes[i / 8];
    const unsigned s = static_cast<unsigned>(i % 8);
    unsigned first = 0, last = 0;
    if (((node.leaf_mask >> s) & 1u) != 0) {
        first = last = node.child[s];
    } else if (((node.internal_mask >> s) & 1u) != 0) {
        CpuNode const& child = tree.nodes[node.child[s]];
        first = child.first_leaf, last = child.last_leaf;
    } else {
        return;
    }
    float margin = 0.0f;
    for (unsigned long k = CPU_GROUPS_PER_LEAF * static_cast<unsigned long>(first);
         k < CPU_GROUPS_PER_LEAF * (static_cast<unsigned long>(last) + 1); ++k)
        margin = fmaxf(margin, group_margins[k]);
    margins[i] = margin;
}

}  // namespace

void crossing_margins(CpuTreeView const& tree, SoAView<Triangle> geometry, unsigned long written_nodes,
                      unsigned long node_count, unsigned long leaf_count, float* margins, cudaStream_t const& stream) {
    float* groups = margins + 8 * node_count;
    CHECK_CUDA(torvex::launch_1d(group_margins_kernel, CPU_GROUPS_PER_LEAF * leaf_count, CROSSING_BLOCK, 0, stream,
                                 tree, geometry, leaf_count, groups));
    CHECK_CUDA(torvex::launch_1d(node_margins_kernel, 8 * node_count, CROSSING_BLOCK, 0, stream, tree,
                                 written_nodes, node_count, groups, margins));
}

#endif
