// Mesh expansion and the structure-of-arrays gathers of the sorted geometry.
#include "test_brute_force_support.h"

#include "kernels/build_binary_tree.h"
#include "kernels/mesh.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace {

using brute_test::flatten;
using brute_test::to_device;
using brute_test::to_host;

std::vector<float> random_floats(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-10.0f, 10.0f);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// A unit cube: 8 shared corners, 12 outward triangles.
const std::vector<float> kCubeVertices = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0,
                                          0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
const std::vector<unsigned> kCubeIndices = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                                            2, 3, 7, 2, 7, 6, 1, 2, 6, 1, 6, 5, 0, 4, 7, 0, 7, 3};

std::vector<float> expand_on_host(std::vector<float> const& vertices, std::vector<unsigned> const& indices) {
    std::vector<float> soup;
    for (unsigned index : indices) soup.insert(soup.end(), vertices.begin() + 3 * index, vertices.begin() + 3 * index + 3);
    return soup;
}

TEST(GatherTriangles, MeshExpandsToTheSoupWithSharedCornersRepeated) {
    const auto d_vertices = to_device(kCubeVertices);
    const auto d_indices = to_device(kCubeIndices);
    auto d_soup = to_device(std::vector<float>(9 * 12, -1.0f));
    gather_triangles(d_vertices.get(), d_indices.get(), 12, d_soup.get(), nullptr);
    const auto soup = to_host(d_soup.get(), 9 * 12);
    EXPECT_EQ(soup, expand_on_host(kCubeVertices, kCubeIndices));
    // Corner 0 is shared by six triangles and appears verbatim in each.
    int corners_at_origin = 0;
    for (std::size_t c = 0; c < soup.size(); c += 3)
        corners_at_origin += soup[c] == 0.0f && soup[c + 1] == 0.0f && soup[c + 2] == 0.0f;
    EXPECT_EQ(corners_at_origin, 6);
}

TEST(GatherTriangles, WritesExactlyTheTrianglesThatExist) {
    // Counts around the block size of 256: the last block stages only the
    // index words that exist and writes only its own triangles.
    const std::size_t vertex_count = 97;
    const auto vertices = random_floats(3 * vertex_count, 1);
    const auto d_vertices = to_device(vertices);
    for (unsigned count : {0u, 1u, 255u, 256u, 257u, 700u}) {
        std::mt19937 rng(count);
        std::vector<unsigned> indices(3 * count);
        for (unsigned& i : indices) i = rng() % vertex_count;
        const std::size_t guard = 64;
        const auto d_indices = to_device(indices);
        auto d_soup = to_device(std::vector<float>(9 * count + guard, 12345.0f));
        gather_triangles(d_vertices.get(), d_indices.get(), count, d_soup.get(), nullptr);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << count;
        auto expected = expand_on_host(vertices, indices);
        expected.resize(9 * count + guard, 12345.0f);
        EXPECT_EQ(to_host(d_soup.get(), 9 * count + guard), expected) << count << " triangles";
    }
}

TEST(GatherSoA, IdentityOrderTransposesTheInput) {
    for (unsigned n : {1u, 300u}) {
        std::vector<unsigned> identity(n);
        std::iota(identity.begin(), identity.end(), 0u);
        const auto d_order = to_device(identity);

        const auto soup = random_floats(9 * n, n);
        const auto d_soup = to_device(soup);
        auto d_out = to_device(std::vector<float>(9 * n));
        gather_triangles_soa(d_soup.get(), d_order.get(), d_out.get(), n, 1.0f, nullptr);
        const auto triangles = to_host(d_out.get(), 9 * n);

        const auto points = random_floats(3 * n, n + 1), normals = random_floats(3 * n, n + 2);
        const auto d_points = to_device(points), d_normals = to_device(normals);
        auto d_cloud = to_device(std::vector<float>(6 * n));
        gather_point_normals_soa(d_points.get(), d_normals.get(), d_order.get(), d_cloud.get(), n, 1.0f, nullptr);
        const auto cloud = to_host(d_cloud.get(), 6 * n);

        for (unsigned i = 0; i < n; ++i) {
            for (unsigned k = 0; k < 9; ++k) ASSERT_EQ(triangles[i + k * n], soup[9 * i + k]) << i << "," << k;
            for (unsigned k = 0; k < 3; ++k) {
                ASSERT_EQ(cloud[i + k * n], points[3 * i + k]) << i << "," << k;
                ASSERT_EQ(cloud[i + (k + 3) * n], normals[3 * i + k]) << i << "," << k;
            }
        }
    }
}

TEST(GatherSoA, FollowsTheOrderAndAppliesTheScale) {
    // Positions scale by s, scaled normals (areas) by s^2; powers of two are exact.
    const unsigned n = 513;
    std::vector<unsigned> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937(2));
    const auto d_order = to_device(order);
    const auto soup = random_floats(9 * n, 3), points = random_floats(3 * n, 4), normals = random_floats(3 * n, 5);
    const auto d_soup = to_device(soup), d_points = to_device(points), d_normals = to_device(normals);
    for (float scale : {0.125f, 1.0f, 32.0f, std::ldexp(1.0f, 20)}) {
        auto d_triangles = to_device(std::vector<float>(9 * n));
        auto d_cloud = to_device(std::vector<float>(6 * n));
        gather_triangles_soa(d_soup.get(), d_order.get(), d_triangles.get(), n, scale, nullptr);
        gather_point_normals_soa(d_points.get(), d_normals.get(), d_order.get(), d_cloud.get(), n, scale, nullptr);
        const auto triangles = to_host(d_triangles.get(), 9 * n);
        const auto cloud = to_host(d_cloud.get(), 6 * n);
        for (unsigned i = 0; i < n; ++i) {
            const unsigned s = order[i];
            for (unsigned k = 0; k < 9; ++k) ASSERT_EQ(triangles[i + k * n], soup[9 * s + k] * scale) << scale;
            for (unsigned k = 0; k < 3; ++k) {
                ASSERT_EQ(cloud[i + k * n], points[3 * s + k] * scale) << scale;
                ASSERT_EQ(cloud[i + (k + 3) * n], normals[3 * s + k] * (scale * scale)) << scale;
            }
        }
    }
}

TEST(GatherSoA, MeshEngineStoresWhatTheSoupEngineStores) {
    // Cube corners shared by several triangles, plus random triangles over
    // shared vertices spanning several blocks of the expansion.
    std::vector<float> vertices = kCubeVertices;
    std::vector<unsigned> indices = kCubeIndices;
    const auto extra = random_floats(3 * 200, 8);
    vertices.insert(vertices.end(), extra.begin(), extra.end());
    std::mt19937 rng(6);
    for (int i = 0; i < 3 * 600; ++i) indices.push_back(rng() % (vertices.size() / 3));
    const std::size_t n = indices.size() / 3;

    const auto d_vertices = to_device(vertices);
    const auto d_indices = to_device(indices);
    const auto mesh = TorvexBackend<Triangle>::CreateFromMesh(d_vertices.get(), vertices.size() / 3,
                                                              d_indices.get(), n, 0);
    const auto d_soup = to_device(expand_on_host(vertices, indices));
    const auto soup = TorvexBackend<Triangle>::CreateFromTriangles(d_soup.get(), n, 0);
    EXPECT_EQ(to_host(mesh->sorted_indices, n), to_host(soup->sorted_indices, n));
    EXPECT_EQ(to_host(mesh->geometry, 9 * n), to_host(soup->geometry, 9 * n));
}

}  // namespace
