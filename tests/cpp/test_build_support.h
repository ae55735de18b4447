// Read-back helpers of the tree-construction tests: stages driven one by one,
// host copies of a backend's buffers, and the invariants every finished
// 8-wide tree must satisfy.
#pragma once

#include "build_pipeline.h"
#include "test_switches.h"
#include "bvh8.h"
#include "geometry.h"
#include "kernels/binary2bvh8.h"
#include "kernels/build_binary_tree.h"
#include "kernels/bvh8_m2m.h"
#include "tailor_coefficients.h"
#include "test_build_inputs.h"
#include "torvex_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tree_test {

// Loads a shared mesh or skips the calling test with the reason.
#define TREE_TEST_LOAD_MESH_OR_SKIP(name, mesh)                                                  \
    do {                                                                                          \
        if (!::tree_test::load_obj(::tree_test::mesh_dir() + "/" + (name), (mesh))) {             \
            GTEST_SKIP() << "shared mesh folder not available: " << ::tree_test::mesh_dir() << "/" \
                         << (name);                                                               \
        }                                                                                         \
    } while (0)

// A device array for driving one stage directly; freed on scope exit.
template <typename T>
class DeviceArray {
public:
    explicit DeviceArray(std::size_t count) : count_(count) {
        if (count != 0) cudaMalloc(reinterpret_cast<void**>(&data_), count * sizeof(T));
    }
    explicit DeviceArray(std::vector<T> const& host) : DeviceArray(host.size()) {
        if (count_ != 0) cudaMemcpy(data_, host.data(), count_ * sizeof(T), cudaMemcpyHostToDevice);
    }
    DeviceArray(DeviceArray const&) = delete;
    DeviceArray& operator=(DeviceArray const&) = delete;
    ~DeviceArray() {
        if (data_ != nullptr) cudaFree(data_);
    }
    T* get() const { return data_; }
    std::vector<T> read() const {
        std::vector<T> host(count_);
        cudaDeviceSynchronize();
        if (count_ != 0) cudaMemcpy(host.data(), data_, count_ * sizeof(T), cudaMemcpyDeviceToHost);
        return host;
    }
    // Waits for the device, then copies `count` entries of any device array.
    static std::vector<T> read_from(T const* data, std::size_t count) {
        std::vector<T> host(count);
        cudaDeviceSynchronize();
        if (count != 0) cudaMemcpy(host.data(), data, count * sizeof(T), cudaMemcpyDeviceToHost);
        return host;
    }
    void fill_bytes(int value) {
        if (count_ != 0) cudaMemset(data_, value, count_ * sizeof(T));
    }

private:
    T* data_ = nullptr;
    std::size_t count_ = 0;
};

// The CPU build runs the query tests twice: in torvex_tests through its own
// walks and brute force, and in torvex_gpu_path_tests (built with
// TORVEX_TEST_GPU_PATH) through the CUDA build's query path. The engines
// below take that path, at every size: the CPU build's choice of the brute
// force where the walk would be slower is off for them (its own tests turn
// it on).
using ::TESTS_CPU_WALK;

template <typename G>
std::unique_ptr<TorvexBackend<G>> for_tested_walk(std::unique_ptr<TorvexBackend<G>> engine) {
    TorvexBackendTestSwitches::cpu_walk(*engine) = TESTS_CPU_WALK;
    TorvexBackendTestSwitches::walk_choice(*engine) = false;
    return engine;
}

// Engines built from host data copied to device memory first: the factories
// read their inputs on the device.
inline std::unique_ptr<TorvexBackend<Triangle>> mesh_engine(Mesh const& mesh, int device = 0) {
    const DeviceArray<float> vertices(mesh.vertices);
    const DeviceArray<unsigned> indices(mesh.indices);
    return for_tested_walk(TorvexBackend<Triangle>::CreateFromMesh(vertices.get(), mesh.vertices.size() / 3,
                                                                   indices.get(), mesh.triangle_count(), device));
}

inline std::unique_ptr<TorvexBackend<PointNormal>> cloud_engine(Cloud const& cloud, int device = 0) {
    const DeviceArray<float> points(cloud.points), normals(cloud.normals);
    return for_tested_walk(
        TorvexBackend<PointNormal>::CreateFromPoints(points.get(), normals.get(), cloud.size(), device));
}

inline std::unique_ptr<TorvexBackend<PointNormal>> solver_engine(Cloud const& cloud, int device = 0) {
    const DeviceArray<float> points(cloud.points);
    return TorvexBackend<PointNormal>::CreateForSolver(points.get(), cloud.size(), device);
}

// brute_force on the legacy default stream for host queries (x, y, z rows).
template <typename G>
std::vector<float> brute_force(TorvexBackend<G> const& backend, std::vector<float> const& queries,
                               float epsilon = -1.0f) {
    const DeviceArray<float> d_queries(queries);
    const device_ptr<float> result = backend.brute_force(d_queries.get(), queries.size() / 3, epsilon, 0);
    return DeviceArray<float>::read_from(result.get(), queries.size() / 3);
}

template <typename T>
std::vector<T> read_device(T const* data, std::size_t count) {
    std::vector<T> host(count);
    if (count != 0) cudaMemcpy(host.data(), data, count * sizeof(T), cudaMemcpyDeviceToHost);
    return host;
}

// Host copy of a finished backend (after build_done).
template <typename G>
struct TreeCopy {
    std::size_t n = 0;            // elements
    unsigned leaves = 0;          // L
    unsigned node_count = 0;      // BVH8 nodes
    float scale = 1.0f;
    std::vector<unsigned> sorted_indices;
    std::vector<float> geometry;  // structure of arrays, stored (scaled) units
    std::vector<AABB> node_boxes;
    std::vector<BVH8Node> nodes;
    std::vector<TailorCoefficientsF16> leaf_coefficients;
    std::vector<LeafPointers> leaf_pointers;

    G element(std::size_t i) const {
        return G::load(SoAView<G>{geometry.data(), n}, static_cast<unsigned>(i), static_cast<unsigned>(n));
    }
};

template <typename G>
TreeCopy<G> copy_tree(TorvexBackend<G> const& backend) {
    cudaEventSynchronize(backend.build_done);
    TreeCopy<G> t;
    t.n = backend.count;
    t.leaves = static_cast<unsigned>(backend.leaf_count());
    t.scale = backend.scale;
    t.sorted_indices = read_device(backend.sorted_indices, t.n);
    t.geometry = read_device(backend.geometry, t.n * sizeof(G) / sizeof(float));
    t.node_boxes = read_device(backend.node_boxes, backend.node_box_count());
    t.leaf_coefficients = read_device(backend.leaf_coefficients, t.leaves);
    t.leaf_pointers = read_device(backend.leaf_pointers, backend.internal_node_count());
    if (t.n != 0) t.node_count = read_device(backend.bvh8_node_count, 1)[0];
    t.nodes = read_device(backend.bvh8_nodes, t.node_count);
    return t;
}

inline unsigned occupied_slots(BVH8Node const& node) {
    unsigned c = 0;
    while (c < 8 && node.getChildMeta(c) != ChildType::Empty) ++c;
    return c;
}

// The 30 values of a node's packed block, decoded as the traversal decodes them.
inline std::vector<double> decoded_coefficients(BVH8Node const& node) {
    const Vec3_f16 z = node.tailor.get_tailor_zero_order();
    const Mat3x3_f16 f = node.tailor.get_tailor_first_order();
    const Tensor3_f16_compressed s = node.tailor.get_tailor_second_order();
    std::vector<double> v = {__half2float(z.x), __half2float(z.y), __half2float(z.z)};
    for (int k = 0; k < 9; ++k) v.push_back(__half2float(f.data[k]));
    for (int k = 0; k < 18; ++k) v.push_back(__half2float(s.data[k]));
    return v;
}

inline double largest_magnitude(std::vector<double> const& v, std::size_t first, std::size_t count) {
    double m = 0;
    for (std::size_t k = first; k < first + count; ++k) m = std::max(m, std::fabs(v[k]));
    return m;
}

// The structure of a finished tree: node 0 the root, nodes numbered level by
// level, occupied slots first with 2 to 8 children, internal children at
// consecutive indices from child_base, every node the child of exactly one
// node, every leaf in exactly one slot. Fills `owner_of_node` and
// `owner_of_leaf` (INVALID_INDEX for the root) for further checks.
template <typename G>
void expect_tree_structure(TreeCopy<G> const& t, std::vector<unsigned>& owner_of_node,
                           std::vector<unsigned>& owner_of_leaf) {
    owner_of_node.assign(t.node_count, INVALID_INDEX);
    owner_of_leaf.assign(t.leaves, INVALID_INDEX);
    std::vector<int> depth(t.node_count, -1);
    std::vector<int> referenced(t.node_count, 0), leaf_referenced(t.leaves, 0);
    if (t.node_count == 0) return;
    depth[0] = 0;
    for (unsigned i = 0; i < t.node_count; ++i) {
        BVH8Node const& node = t.nodes[i];
        const unsigned c = occupied_slots(node);
        EXPECT_GE(c, 2u) << "node " << i;
        unsigned k = 0;
        for (unsigned s = 0; s < 8; ++s) {
            const ChildType type = node.getChildMeta(s);
            const unsigned leaf = t.leaf_pointers[i].leaf_index[s];
            if (s >= c) {
                EXPECT_EQ(type, ChildType::Empty) << "node " << i << " slot " << s;
                EXPECT_EQ(leaf, INVALID_INDEX);
                continue;
            }
            if (type == ChildType::Leaf) {
                ASSERT_LT(leaf, t.leaves) << "node " << i << " slot " << s;
                ++leaf_referenced[leaf];
                owner_of_leaf[leaf] = i;
            } else {
                ASSERT_EQ(type, ChildType::Internal) << "node " << i << " slot " << s;
                EXPECT_EQ(leaf, INVALID_INDEX);
                const unsigned child = node.child_base + k++;
                ASSERT_LT(child, t.node_count);
                ASSERT_GT(child, i);
                ++referenced[child];
                owner_of_node[child] = i;
                ASSERT_GE(depth[i], 0);
                depth[child] = depth[i] + 1;
            }
        }
    }
    EXPECT_EQ(referenced[0], 0) << "the root is nobody's child";
    for (unsigned i = 1; i < t.node_count; ++i) {
        EXPECT_EQ(referenced[i], 1) << "node " << i;
        EXPECT_GE(depth[i], depth[i - 1]) << "node " << i << " breaks the level order";
    }
    for (unsigned l = 0; l < t.leaves; ++l) EXPECT_EQ(leaf_referenced[l], 1) << "leaf " << l;
}

// Decoded 8-bit child boxes lie within half a step (1/510 of the parent's
// extent, plus float rounding) of the true child boxes.
template <typename G>
void expect_child_boxes_within_half_step(TreeCopy<G> const& t) {
    for (unsigned i = 0; i < t.node_count; ++i) {
        BVH8Node const& node = t.nodes[i];
        const Vec3 ext = node.bounds.diagonal();
        unsigned k = 0;
        for (unsigned s = 0; s < occupied_slots(node); ++s) {
            const AABB truth = node.getChildMeta(s) == ChildType::Leaf
                                   ? t.node_boxes[t.leaves - 1 + t.leaf_pointers[i].leaf_index[s]]
                                   : t.nodes[node.child_base + k++].bounds;
            const AABB decoded = AABB::from_approximation(node.bounds, node.child_boxes[s]);
            for (int a = 0; a < 3; ++a) {
                const double tol = ext[a] / 510.0 * (1 + 1e-4) + 1e-6 * std::fabs(node.bounds.min[a]);
                EXPECT_NEAR(decoded.min[a], truth.min[a], tol) << "node " << i << " slot " << s << " axis " << a;
                EXPECT_NEAR(decoded.max[a], truth.max[a], tol) << "node " << i << " slot " << s << " axis " << a;
            }
        }
    }
}

// Element index range [first, last) of the leaves below each node.
template <typename G>
std::vector<std::pair<std::size_t, std::size_t>> element_ranges(TreeCopy<G> const& t) {
    std::vector<std::pair<std::size_t, std::size_t>> range(t.node_count, {SIZE_MAX, 0});
    for (unsigned i = t.node_count; i-- > 0;) {
        BVH8Node const& node = t.nodes[i];
        unsigned k = 0;
        for (unsigned s = 0; s < occupied_slots(node); ++s) {
            std::pair<std::size_t, std::size_t> child;
            if (node.getChildMeta(s) == ChildType::Leaf) {
                const std::size_t leaf = t.leaf_pointers[i].leaf_index[s];
                child = {leaf * 32, std::min(t.n, leaf * 32 + 32)};
            } else {
                child = range[node.child_base + k++];
            }
            range[i].first = std::min(range[i].first, child.first);
            range[i].second = std::max(range[i].second, child.second);
        }
    }
    return range;
}

// Every element's farthest point lies inside the node's decoded radius plus
// half a step (|diagonal| / 510), and each node's zero order is the sum of the
// scaled normals below it. Leaves of a node are contiguous in sorted order.
template <typename G>
void expect_radii_and_zero_orders(TreeCopy<G> const& t) {
    const auto range = element_ranges(t);
    for (unsigned i = 0; i < t.node_count; ++i) {
        AABB const& b = t.nodes[i].bounds;
        const float diag = b.diagonal().length();
        const double radius = b.com.getMaxDistance(diag) + diag / 510.0;
        const Vec3 c = b.center();
        double zsum[3] = {0, 0, 0}, area = 0;
        double farthest = 0;
        for (std::size_t e = range[i].first; e < range[i].second; ++e) {
            const G element = t.element(e);
            farthest = std::max(farthest, static_cast<double>(element.max_distance_to(c)));
            const Vec3 n = element.get_scaled_normal();
            zsum[0] += n.x;
            zsum[1] += n.y;
            zsum[2] += n.z;
            area += n.length();
        }
        EXPECT_LE(farthest, radius * (1 + 1e-5)) << "node " << i;
        const std::vector<double> v = decoded_coefficients(t.nodes[i]);
        // 11-bit fields: half a step of 1/512 of the group's largest value, then
        // rounding to half; leaf halves and float sums: 2^-10 of the total area.
        const double tol = 1.5 * largest_magnitude(v, 0, 12) / 1024 + area / 1024 + 1e-30;
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(v[a], zsum[a], tol) << "node " << i << " axis " << a;
    }
}

// The whole build of `cloud` into `engine` (made for it, buffers allocated),
// with `hook` after every stage; returns once the engine's stream is idle.
inline void build_cloud_with_hook(TorvexBackend<PointNormal>& engine, Cloud const& cloud,
                                  BuildHook<PointNormal> const& hook) {
    DeviceArray<float> points(cloud.points), normals(cloud.normals);
    BuildState<PointNormal> state(engine);
    state.elements = points.get();
    state.normals = normals.get();
    run_build_stages<PointNormal>(state, BuildStage::morton_codes, hook);
    cudaStreamSynchronize(engine.stream);
}

// The build from its topology stage on, on given sorted geometry and leaf
// keys, keeping the intermediate arrays that the build releases (read through
// the build's hook before their release).
template <typename G>
struct StageRun {
    TreeCopy<G> tree;
    std::vector<BinaryNode> binary_nodes;
    std::vector<unsigned> parents;
    std::vector<unsigned> node_parents;  // first tree.node_count entries are meaningful
    std::vector<unsigned> leaf_parents;
    std::vector<float> max_distances;
};

template <typename G>
StageRun<G> run_stages(std::vector<float> const& soa, std::size_t n, std::vector<unsigned long> const& keys,
                       int device = 0) {
    TorvexBackend<G> engine(n, device);
    EXPECT_EQ(engine.leaf_count(), keys.size()) << "one key per leaf of 32 elements";
    if (engine.leaf_count() != keys.size() || !engine.buffers_allocated()) return {};
    cudaMemcpy(engine.geometry, soa.data(), soa.size() * sizeof(float), cudaMemcpyHostToDevice);
    BuildState<G> state(engine);
    state.leaf_codes = ScratchBuffer<unsigned long>(keys.size(), engine.stream);
    cudaMemcpyAsync(state.leaf_codes.get(), keys.data(), keys.size() * sizeof(unsigned long), cudaMemcpyHostToDevice,
                    engine.stream);
    cudaStreamSynchronize(engine.stream);
    StageRun<G> run;
    run_build_stages<G>(state, BuildStage::topology, [&](BuildStage stage, BuildState<G>& s) {
        cudaStreamSynchronize(engine.stream);
        if (stage == BuildStage::topology) {
            run.binary_nodes = read_device(s.binary_nodes.get(), engine.internal_node_count());
            run.parents = read_device(s.parents.get(), engine.node_box_count());
        } else if (stage == BuildStage::radii) {
            run.max_distances = read_device(s.max_distances.get(), s.node_count);
        } else if (stage == BuildStage::upward_pass) {
            run.node_parents = read_device(s.node_parents.get(), engine.internal_node_count());
            run.leaf_parents = read_device(s.leaf_parents.get(), engine.leaf_count());
        }
    });
    run.tree = copy_tree(engine);
    return run;
}

// Structure-of-arrays copy of elements given in sorted order.
template <typename G>
std::vector<float> to_soa(std::vector<G> const& elements) {
    constexpr std::size_t components = sizeof(G) / sizeof(float);
    std::vector<float> soa(components * elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i)
        for (std::size_t k = 0; k < components; ++k)
            soa[i + k * elements.size()] = reinterpret_cast<float const*>(&elements[i])[k];
    return soa;
}

// Points in Morton order (codes from the points' own box, as the build
// computes them) and the leaf keys: the code of each leaf's first point.
struct SortedPoints {
    std::vector<PointNormal> elements;
    std::vector<unsigned long> leaf_keys;
};

inline SortedPoints sort_points(Cloud const& cloud) {
    const std::size_t n = cloud.size();
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], cloud.points[3 * i + k]);
            hi[k] = std::max(hi[k], cloud.points[3 * i + k]);
        }
    const float extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    const float inv = extent > 1e-9f ? 1.0f / extent : 0.0f;
    auto cell = [](float t) {
        const float c = std::min(std::max(t * 2097151.0f, 0.0f), 2097151.0f);
        return static_cast<unsigned>(c);
    };
    std::vector<std::pair<unsigned long, unsigned>> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned q[3];
        for (int k = 0; k < 3; ++k) q[k] = cell(inv * (cloud.points[3 * i + k] - lo[k]));
        order[i] = {morton3D_63bit(q[0], q[1], q[2]), static_cast<unsigned>(i)};
    }
    std::stable_sort(order.begin(), order.end(),
                     [](auto const& a, auto const& b) { return a.first < b.first; });
    SortedPoints sorted;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned s = order[i].second;
        sorted.elements.push_back({{cloud.points[3 * s], cloud.points[3 * s + 1], cloud.points[3 * s + 2]},
                                   {cloud.normals[3 * s], cloud.normals[3 * s + 1], cloud.normals[3 * s + 2]}});
        if (i % 32 == 0) sorted.leaf_keys.push_back(order[i].first);
    }
    return sorted;
}

}  // namespace tree_test
