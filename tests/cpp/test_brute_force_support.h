// Device arrays and engines for the Morton, gather and brute-force tests.
#pragma once

#include "geometry.h"
#include "kernels/brute_force.h"
#include "test_switches.h"
#include "torvex_cuda.h"
#include "utils.h"
#include "vec3.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace brute_test {

// A device copy of a host vector, freed on the legacy default stream.
template <typename T>
device_ptr<T> to_device(std::vector<T> const& host) {
    if (host.empty()) return device_ptr<T>(nullptr, CudaDeleter{nullptr});
    void* memory = nullptr;
    EXPECT_EQ(cudaMalloc(&memory, host.size() * sizeof(T)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(memory, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice),
              cudaSuccess);
    return device_ptr<T>(static_cast<T*>(memory), CudaDeleter{nullptr});
}

template <typename T>
std::vector<T> to_host(T const* device, std::size_t count) {
    std::vector<T> host(count);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(host.data(), device, count * sizeof(T), cudaMemcpyDeviceToHost),
              cudaSuccess);
    return host;
}

// Packed float triples of a list of vectors or triangles.
inline std::vector<float> flatten(std::vector<Vec3> const& vectors) {
    std::vector<float> out;
    for (const Vec3& v : vectors) out.insert(out.end(), {v.x, v.y, v.z});
    return out;
}

inline std::vector<float> flatten(std::vector<Triangle> const& triangles) {
    std::vector<float> out;
    for (const Triangle& t : triangles)
        for (const Vec3& v : {t.p0, t.p1, t.p2}) out.insert(out.end(), {v.x, v.y, v.z});
    return out;
}

// The brute force's launcher that this executable tests: the CPU build's own
// in its torvex_tests, the GPU's tiled kernel elsewhere.
template <typename T>
void tested_brute_force(Vec3 const* queries, float const* geometry_soa, unsigned num_queries, unsigned num_elements,
                        float* out, float epsilon, float scale, cudaStream_t stream) {
#if defined(TORVEX_CPU_DEVICE)
    if (TESTS_CPU_WALK) {
        compute_brute_force_cpu<T>(queries, geometry_soa, num_queries, num_elements, out, epsilon, scale, stream);
        return;
    }
#endif
    compute_brute_force<T>(queries, geometry_soa, num_queries, num_elements, out, epsilon, scale, stream);
}

// Engines whose queries take the path this executable tests.
template <typename G>
std::unique_ptr<TorvexBackend<G>> on_tested_path(std::unique_ptr<TorvexBackend<G>> engine) {
    TorvexBackendTestSwitches::cpu_walk(*engine) = TESTS_CPU_WALK;
    return engine;
}

inline std::unique_ptr<TorvexBackend<Triangle>> triangle_engine(std::vector<Triangle> const& soup,
                                                                int device = 0) {
    const auto d_soup = to_device(flatten(soup));
    return on_tested_path(TorvexBackend<Triangle>::CreateFromTriangles(d_soup.get(), soup.size(), device));
}

inline std::unique_ptr<TorvexBackend<PointNormal>> point_engine(std::vector<PointNormal> const& cloud,
                                                                int device = 0) {
    std::vector<Vec3> positions, normals;
    for (const PointNormal& p : cloud) {
        positions.push_back(p.position);
        normals.push_back(p.normal);
    }
    const auto d_positions = to_device(flatten(positions));
    const auto d_normals = to_device(flatten(normals));
    return on_tested_path(
        TorvexBackend<PointNormal>::CreateFromPoints(d_positions.get(), d_normals.get(), cloud.size(), device));
}

// brute_force on the legacy default stream, read back to the host.
template <typename G>
std::vector<float> brute_force(TorvexBackend<G> const& engine, std::vector<Vec3> const& queries,
                               float epsilon = -1.0f) {
    const auto d_queries = to_device(flatten(queries));
    const device_ptr<float> result = engine.brute_force(d_queries.get(), queries.size(), epsilon, 0);
    return to_host(result.get(), queries.size());
}

}  // namespace brute_test
