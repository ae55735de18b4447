// Inputs of the tree-construction tests and of the build benchmark: OBJ
// meshes and their subdivision, procedural meshes and point clouds.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tree_test {

struct Mesh {
    std::vector<float> vertices;   // packed x y z
    std::vector<unsigned> indices;  // three per triangle
    std::size_t triangle_count() const { return indices.size() / 3; }
};

struct Cloud {
    std::vector<float> points;   // packed x y z
    std::vector<float> normals;  // scaled normals: direction and represented area
    std::size_t size() const { return points.size() / 3; }
};

// Folder of the shared OBJ meshes: the environment wins over the build's default.
inline std::string mesh_dir() {
    if (const char* dir = std::getenv("TORVEX_MESH_DIR")) return dir;
#if defined(TORVEX_MESH_DIR)
    return TORVEX_MESH_DIR;
#else
    return "../shared/meshes";
#endif
}

// Vertices and faces of an OBJ file; polygons are split into fans. Returns
// false when the file cannot be read.
inline bool load_obj(std::string const& path, Mesh& mesh) {
    std::ifstream in(path);
    if (!in) return false;
    mesh = Mesh{};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag;
        fields >> tag;
        if (tag == "v") {
            float x = 0, y = 0, z = 0;
            fields >> x >> y >> z;
            mesh.vertices.insert(mesh.vertices.end(), {x, y, z});
        } else if (tag == "f") {
            std::vector<unsigned> corners;
            std::string token;
            while (fields >> token) corners.push_back(static_cast<unsigned>(std::stoul(token)) - 1);
            for (std::size_t k = 2; k < corners.size(); ++k)
                mesh.indices.insert(mesh.indices.end(), {corners[0], corners[k - 1], corners[k]});
        }
    }
    return true;
}

// Each triangle into four at its edge midpoints (shared between neighbours):
// the surface stays the same, the element count grows four times.
inline Mesh subdivide(Mesh const& mesh) {
    Mesh out;
    out.vertices = mesh.vertices;
    std::map<std::pair<unsigned, unsigned>, unsigned> midpoints;
    auto midpoint = [&](unsigned a, unsigned b) {
        const auto key = std::minmax(a, b);
        const auto found = midpoints.find(key);
        if (found != midpoints.end()) return found->second;
        const unsigned index = static_cast<unsigned>(out.vertices.size() / 3);
        for (int k = 0; k < 3; ++k)
            out.vertices.push_back(0.5f * (mesh.vertices[3 * a + k] + mesh.vertices[3 * b + k]));
        midpoints.emplace(key, index);
        return index;
    };
    for (std::size_t t = 0; t < mesh.triangle_count(); ++t) {
        const unsigned a = mesh.indices[3 * t], b = mesh.indices[3 * t + 1], c = mesh.indices[3 * t + 2];
        const unsigned ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
        out.indices.insert(out.indices.end(), {a, ab, ca, ab, b, bc, ca, bc, c, ab, bc, ca});
    }
    return out;
}

// 9 floats per triangle.
inline std::vector<float> soup(Mesh const& mesh) {
    std::vector<float> out;
    out.reserve(mesh.indices.size() * 3);
    for (unsigned index : mesh.indices)
        for (int k = 0; k < 3; ++k) out.push_back(mesh.vertices[3 * index + k]);
    return out;
}

// Closed, outward-oriented sphere: an octahedron subdivided `levels` times and
// projected (8 * 4^levels triangles).
inline Mesh sphere_mesh(int levels, float radius = 1.0f) {
    Mesh mesh;
    mesh.vertices = {1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1};
    mesh.indices = {0, 2, 4, 2, 1, 4, 1, 3, 4, 3, 0, 4, 2, 0, 5, 1, 2, 5, 3, 1, 5, 0, 3, 5};
    for (int l = 0; l < levels; ++l) mesh = subdivide(mesh);
    for (std::size_t v = 0; v < mesh.vertices.size() / 3; ++v) {
        float* p = &mesh.vertices[3 * v];
        const float s = radius / std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        p[0] *= s;
        p[1] *= s;
        p[2] *= s;
    }
    return mesh;
}

// The surface of the cube [-1, 1]^3, each face an n x n grid of squares, two
// triangles each, outward: closed, with grid points (vertices, edge and face
// points) on which rays and queries can be made to land exactly.
inline Mesh cube_mesh(int n) {
    Mesh mesh;
    for (int axis = 0; axis < 3; ++axis)
        for (int side : {-1, 1}) {
            const unsigned base = static_cast<unsigned>(mesh.vertices.size() / 3);
            for (int i = 0; i <= n; ++i)
                for (int j = 0; j <= n; ++j) {
                    float p[3];
                    p[axis] = float(side);
                    p[(axis + 1) % 3] = -1.0f + 2.0f * float(i) / float(n);
                    p[(axis + 2) % 3] = -1.0f + 2.0f * float(j) / float(n);
                    mesh.vertices.insert(mesh.vertices.end(), p, p + 3);
                }
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    const unsigned a = base + unsigned(i * (n + 1) + j), b = a + unsigned(n + 1), c = b + 1, d = a + 1;
                    // (u, v, axis) is right-handed: counter-clockwise seen from +axis.
                    if (side > 0) mesh.indices.insert(mesh.indices.end(), {a, b, c, a, c, d});
                    else mesh.indices.insert(mesh.indices.end(), {a, c, b, a, d, c});
                }
        }
    return mesh;
}

// Points spread uniformly over a sphere, each standing for an equal share of its area.
inline Cloud sphere_cloud(std::size_t n, unsigned seed, float radius = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const float area = 4.0f * 3.14159265f * radius * radius / static_cast<float>(n);
    Cloud cloud;
    for (std::size_t i = 0; i < n; ++i) {
        float d[3] = {normal(rng), normal(rng), normal(rng)};
        const float s = 1.0f / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (int k = 0; k < 3; ++k) {
            cloud.points.push_back(radius * d[k] * s);
            cloud.normals.push_back(area * d[k] * s);
        }
    }
    return cloud;
}

// Dense clusters of very different sizes in a unit box, with random scaled
// normals: deep, unbalanced trees with many equal Morton codes.
inline Cloud clustered_cloud(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    constexpr int clusters = 7;
    float centres[clusters][3];
    float spreads[clusters];
    for (int c = 0; c < clusters; ++c) {
        for (int k = 0; k < 3; ++k) centres[c][k] = unit(rng);
        spreads[c] = std::pow(10.0f, -1.0f - 5.0f * unit(rng));  // 1e-1 ... 1e-6
    }
    Cloud cloud;
    for (std::size_t i = 0; i < n; ++i) {
        const int c = static_cast<int>(rng() % clusters);
        for (int k = 0; k < 3; ++k) {
            cloud.points.push_back(centres[c][k] + spreads[c] * normal(rng));
            cloud.normals.push_back(1e-4f * normal(rng));
        }
    }
    return cloud;
}

// Uniform random points in the unit cube with random scaled normals.
inline Cloud random_cloud(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Cloud cloud;
    for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            cloud.points.push_back(unit(rng));
            cloud.normals.push_back(1e-3f * (unit(rng) - 0.5f));
        }
    return cloud;
}

}  // namespace tree_test
