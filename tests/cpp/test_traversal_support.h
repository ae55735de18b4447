// Inputs, queries and references of the traversal tests: compute and
// brute_force read back to the host, query sets in, around and near a shape,
// double-precision sums and distances, and the stack a full walk needs.
#pragma once

#include "test_brute_force_support.h"
#include "test_build_support.h"

#include "bvh8.h"
#include "geometry.h"
#include "torvex_cuda.h"
#include "vec3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace traversal_test {

using brute_test::flatten;
using brute_test::to_device;
using brute_test::to_host;

// compute on `stream` (0: the legacy default stream), read back to the host.
template <typename G>
std::vector<float> compute(TorvexBackend<G> const& engine, std::vector<Vec3> const& queries,
                           float beta, float epsilon = -1.0f, cudaStream_t stream = nullptr) {
    const auto d_queries = to_device(flatten(queries));
    const device_ptr<float> result = engine.compute(d_queries.get(), queries.size(), beta, epsilon,
                                                    reinterpret_cast<unsigned long>(stream));
    return to_host(result.get(), queries.size());
}

// Engines from host meshes and clouds (copied to the device first), for the
// walk this test executable tests.
using tree_test::cloud_engine;
using tree_test::for_tested_walk;
using tree_test::mesh_engine;
using tree_test::TESTS_CPU_WALK;

inline std::vector<Triangle> triangles_of(tree_test::Mesh const& mesh) {
    const std::vector<float> s = tree_test::soup(mesh);
    std::vector<Triangle> out(mesh.triangle_count());
    for (std::size_t t = 0; t < out.size(); ++t)
        out[t] = {{s[9 * t], s[9 * t + 1], s[9 * t + 2]},
                  {s[9 * t + 3], s[9 * t + 4], s[9 * t + 5]},
                  {s[9 * t + 6], s[9 * t + 7], s[9 * t + 8]}};
    return out;
}

inline std::vector<PointNormal> points_of(tree_test::Cloud const& cloud) {
    std::vector<PointNormal> out(cloud.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = {{cloud.points[3 * i], cloud.points[3 * i + 1], cloud.points[3 * i + 2]},
                  {cloud.normals[3 * i], cloud.normals[3 * i + 1], cloud.normals[3 * i + 2]}};
    return out;
}

struct Box {
    Vec3 min, max;
    Vec3 extent() const { return max - min; }
    float diagonal() const { return std::sqrt(extent().length2()); }
};

template <typename E>
Box box_of(std::vector<E> const& elements) {
    Box b{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
    auto add = [&](Vec3 const& p) {
        b.min = {std::min(b.min.x, p.x), std::min(b.min.y, p.y), std::min(b.min.z, p.z)};
        b.max = {std::max(b.max.x, p.x), std::max(b.max.y, p.y), std::max(b.max.z, p.z)};
    };
    for (E const& e : elements) {
        if constexpr (std::is_same<E, Triangle>::value) {
            add(e.p0);
            add(e.p1);
            add(e.p2);
        } else {
            add(e.position);
        }
    }
    return b;
}

// Uniform points in the box grown by `margin` of its extent on every side.
inline std::vector<Vec3> spread_queries(Box const& box, std::size_t n, unsigned seed,
                                        float margin = 0.25f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(-margin, 1.0f + margin);
    const Vec3 e = box.extent();
    std::vector<Vec3> q(n);
    for (Vec3& p : q) p = {box.min.x + unit(rng) * e.x, box.min.y + unit(rng) * e.y, box.min.z + unit(rng) * e.z};
    return q;
}

// Points at `distance` in front of or behind random elements (along the
// element's normal), alternating sides.
template <typename E>
std::vector<Vec3> near_surface_queries(std::vector<E> const& elements, std::size_t n, float distance,
                                       unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Vec3> q;
    while (q.size() < n) {
        E const& e = elements[rng() % elements.size()];
        const Vec3 normal = e.get_scaled_normal();
        const float length = std::sqrt(normal.length2());
        if (!(length > 0.0f)) continue;
        const float side = (q.size() % 2 == 0) ? 1.0f : -1.0f;
        q.push_back(e.centroid() + normal * (side * distance / length));
    }
    return q;
}

template <typename T>
std::vector<T> concatenate(std::vector<T> a, std::vector<T> const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// z = f(x, y) over the unit square: open, curved and without symmetry.
inline tree_test::Mesh warped_patch(int n) {
    tree_test::Mesh m;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            const float x = float(i) / n, y = float(j) / n;
            m.vertices.insert(m.vertices.end(),
                              {x, y, 0.3f * std::sin(3.0f * x + 1.0f) * std::cos(2.0f * y) + 0.1f * x * x * y});
        }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const unsigned a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            m.indices.insert(m.indices.end(), {a, b, d, a, d, c});
        }
    return m;
}

// A mesh made of copies of `parts` (each shifted by its offset), as one mesh.
inline tree_test::Mesh joined(std::vector<std::pair<tree_test::Mesh, Vec3>> const& parts) {
    tree_test::Mesh out;
    for (auto const& [mesh, offset] : parts) {
        const unsigned base = static_cast<unsigned>(out.vertices.size() / 3);
        for (std::size_t v = 0; v < mesh.vertices.size(); v += 3) {
            out.vertices.push_back(mesh.vertices[v] + offset.x);
            out.vertices.push_back(mesh.vertices[v + 1] + offset.y);
            out.vertices.push_back(mesh.vertices[v + 2] + offset.z);
        }
        for (unsigned i : mesh.indices) out.indices.push_back(base + i);
    }
    return out;
}

// The patch's triangle centroids with their scaled normals.
inline tree_test::Cloud cloud_on(tree_test::Mesh const& mesh) {
    tree_test::Cloud c;
    for (Triangle const& t : triangles_of(mesh)) {
        const Vec3 p = t.centroid(), n = t.get_scaled_normal();
        c.points.insert(c.points.end(), {p.x, p.y, p.z});
        c.normals.insert(c.normals.end(), {n.x, n.y, n.z});
    }
    return c;
}

// Exact winding number and the sum of the contributions' magnitudes (the scale
// of a float sum's rounding), in double, in the caller's units.
struct ExactSum {
    double value;
    double magnitude;
};

inline double contribution_in_double(Triangle const& t, Vec3 const& q, double /*epsilon*/) {
    double a[3] = {double(t.p0.x) - q.x, double(t.p0.y) - q.y, double(t.p0.z) - q.z};
    double b[3] = {double(t.p1.x) - q.x, double(t.p1.y) - q.y, double(t.p1.z) - q.z};
    double c[3] = {double(t.p2.x) - q.x, double(t.p2.y) - q.y, double(t.p2.z) - q.z};
    auto dot = [](double const* u, double const* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
    const double bc[3] = {b[1] * c[2] - b[2] * c[1], b[2] * c[0] - b[0] * c[2], b[0] * c[1] - b[1] * c[0]};
    const double la = std::sqrt(dot(a, a)), lb = std::sqrt(dot(b, b)), lc = std::sqrt(dot(c, c));
    const double det = dot(a, bc);
    const double denom = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
    // on the triangle (det and denom vanish against la lb lc): the principal value
    const double noise = la * lb * lc * 1e-12;
    if (std::fabs(det) <= noise && denom <= noise) return 0.0;
    return std::atan2(det, denom) / (2.0 * M_PI);
}

// The plain dipole (queries here stay farther than 2 epsilon from every point).
inline double contribution_in_double(PointNormal const& p, Vec3 const& q, double /*epsilon*/) {
    const double d[3] = {double(p.position.x) - q.x, double(p.position.y) - q.y, double(p.position.z) - q.z};
    const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    return (p.normal.x * d[0] + p.normal.y * d[1] + p.normal.z * d[2]) / (4.0 * M_PI * r2 * std::sqrt(r2));
}

template <typename E>
std::vector<ExactSum> exact_sums(std::vector<E> const& elements, std::vector<Vec3> const& queries) {
    std::vector<ExactSum> out(queries.size());
#pragma omp parallel for schedule(dynamic, 16)
    for (std::size_t i = 0; i < queries.size(); ++i) {
        double value = 0, magnitude = 0;
        for (E const& e : elements) {
            const double x = contribution_in_double(e, queries[i], 0.0);
            value += x;
            magnitude += std::fabs(x);
        }
        out[i] = {value, magnitude};
    }
    return out;
}

// Distance from a point to a triangle (closest point by region tests).
inline double distance_to_triangle(Vec3 const& p, Triangle const& t) {
    auto sub = [](Vec3 const& u, Vec3 const& v) {
        return std::array<double, 3>{double(u.x) - v.x, double(u.y) - v.y, double(u.z) - v.z};
    };
    auto dot = [](std::array<double, 3> const& u, std::array<double, 3> const& v) {
        return u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    };
    const auto ab = sub(t.p1, t.p0), ac = sub(t.p2, t.p0), ap = sub(p, t.p0);
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    auto length_of = [&](std::array<double, 3> const& v) { return std::sqrt(dot(v, v)); };
    auto point_at = [&](double v, double w) {
        return std::array<double, 3>{ap[0] - v * ab[0] - w * ac[0], ap[1] - v * ab[1] - w * ac[1],
                                     ap[2] - v * ab[2] - w * ac[2]};
    };
    if (d1 <= 0 && d2 <= 0) return length_of(ap);
    const auto bp = sub(p, t.p1);
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return length_of(bp);
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return length_of(point_at(d1 / (d1 - d3), 0));
    const auto cp = sub(p, t.p2);
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return length_of(cp);
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return length_of(point_at(0, d2 / (d2 - d6)));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        const auto bc = sub(t.p2, t.p1);
        return length_of({bp[0] - w * bc[0], bp[1] - w * bc[1], bp[2] - w * bc[2]});
    }
    const double denom = 1.0 / (va + vb + vc);
    return length_of(point_at(vb * denom, vc * denom));
}

inline double distance_to_surface(Vec3 const& p, std::vector<Triangle> const& triangles) {
    double best = INFINITY;
    for (Triangle const& t : triangles) best = std::min(best, distance_to_triangle(p, t));
    return best;
}

inline double distance_to_surface(Vec3 const& p, std::vector<PointNormal> const& points) {
    double best = INFINITY;
    for (PointNormal const& e : points)
        best = std::min(best, std::sqrt(double((e.position - p).length2())));
    return best;
}

// The stack entries a walk that visits every node needs: when a node is popped,
// the entries below it are the internal children that its ancestors pushed
// before the child leading to it, and the visit pushes the node's own internal
// children on top.
template <typename G>
unsigned stack_entries_needed(tree_test::TreeCopy<G> const& t) {
    if (t.node_count == 0) return 0;
    std::vector<unsigned> below(t.node_count, 0);
    unsigned most = 1;
    for (unsigned i = 0; i < t.node_count; ++i) {  // parents come before children
        BVH8Node const& node = t.nodes[i];
        unsigned internal = 0;
        for (unsigned s = 0; s < 8; ++s) {
            const ChildType type = node.getChildMeta(s);
            if (type == ChildType::Empty || type == ChildType::Leaf) continue;
            below[node.child_base + internal] = below[i] + internal;
            ++internal;
        }
        most = std::max(most, below[i] + internal);
    }
    return most;
}

// Points in a chain of shrinking clusters: level k fills seven of the eight
// octants of its cube with a cluster of 64 points (two leaves) in the middle
// half of the octant, and puts level k + 1 into the middle half of the eighth
// octant, the one towards the far corner. Each cube is a quarter of the one
// before, and leaves of 32 points at the corners (0, 0, 0) and (2, 2, 2) make
// the scene box [0, 2]^3, so the Morton grid splits exactly between the
// octants of every level. Every level of the tree then has seven internal
// children besides the one that goes deeper, which is the smallest and is
// opened last, so it takes the last slot and is visited first: a full walk
// leaves seven entries behind per level.
inline tree_test::Cloud shrinking_clusters(int levels, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    tree_test::Cloud cloud;
    auto add = [&](double x, double y, double z, double area) {
        cloud.points.insert(cloud.points.end(), {float(x), float(y), float(z)});
        cloud.normals.insert(cloud.normals.end(),
                             {float(area * normal(rng)), float(area * normal(rng)), float(area * normal(rng))});
    };
    for (int i = 0; i < 32; ++i) add(0, 0, 0, 0);
    double origin[3] = {0, 0, 0};
    double octant = 1.0;
    for (int level = 0; level < levels; ++level) {
        for (int corner = 0; corner < 7; ++corner) {
            const double offset[3] = {double(corner & 1), double((corner >> 1) & 1), double((corner >> 2) & 1)};
            for (int i = 0; i < 64; ++i) {
                double p[3];
                for (int k = 0; k < 3; ++k) p[k] = origin[k] + octant * (offset[k] + 0.25 + 0.5 * unit(rng));
                add(p[0], p[1], p[2], 1e-2 * octant * octant);
            }
        }
        for (int k = 0; k < 3; ++k) origin[k] += 1.25 * octant;  // middle half of the eighth octant
        octant *= 0.25;
    }
    for (int i = 0; i < 32; ++i) add(2, 2, 2, 0);
    return cloud;
}

}  // namespace traversal_test
