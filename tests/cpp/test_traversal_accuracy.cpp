// Accuracy of compute at the default beta against brute_force, on the shared
// meshes (open and closed) and on point clouds.
//
// Targets: a mean absolute error of at most 2e-3, and the inside/outside
// decision at 0.5 agreeing with brute_force for at least 99.9% of the queries
// farther than 1% of the box diagonal from the surface. Queries: 1500 uniform
// in the box grown by a quarter of its extent per side, and 500 at 0.2% of
// the diagonal in front of or behind random elements, where the field changes
// fastest. The checks allow the targets themselves; the errors measured on
// these inputs stay well below them (bench/compute_bench.cpp reports them).
#include "test_traversal_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace traversal_test;

struct Accuracy {
    double mean_error;
    double agreement;    // share of clear queries with the same side of 0.5
    std::size_t clear;   // queries farther than 1% of the diagonal from the surface
};

template <typename E>
Accuracy measure(TorvexBackend<E> const& engine, std::vector<E> const& elements, unsigned seed) {
    const Box box = box_of(elements);
    const double diagonal = box.diagonal();
    const auto queries = concatenate(spread_queries(box, 1500, seed),
                                     near_surface_queries(elements, 500, 0.002f * float(diagonal), seed + 1));
    const std::vector<float> values = compute(engine, queries, -1.0f);
    const std::vector<float> reference = brute_test::brute_force(engine, queries);
    std::vector<double> distance(queries.size());
#pragma omp parallel for schedule(dynamic, 8)
    for (std::size_t i = 0; i < queries.size(); ++i) distance[i] = distance_to_surface(queries[i], elements);
    Accuracy a{0, 0, 0};
    std::size_t agree = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        a.mean_error += std::fabs(double(values[i]) - reference[i]);
        if (distance[i] > 0.01 * diagonal) {
            ++a.clear;
            agree += (values[i] > 0.5f) == (reference[i] > 0.5f) ? 1 : 0;
        }
    }
    a.mean_error /= queries.size();
    a.agreement = a.clear ? double(agree) / a.clear : 1.0;
    return a;
}

void expect_targets(Accuracy const& a, std::string const& what) {
    ::testing::Test::RecordProperty("mean_absolute_error", std::to_string(a.mean_error));
    ::testing::Test::RecordProperty("agreement", std::to_string(a.agreement));
    EXPECT_LE(a.mean_error, 2e-3) << what << ": mean absolute error";
    EXPECT_GE(a.agreement, 0.999) << what << ": inside/outside agreement over " << a.clear << " queries";
    EXPECT_GT(a.clear, 1000u) << what;
}

class MeshAccuracy : public ::testing::TestWithParam<const char*> {};

TEST_P(MeshAccuracy, MeetsTheTargetsAtTheDefaultBeta) {
    tree_test::Mesh mesh;
    TREE_TEST_LOAD_MESH_OR_SKIP(GetParam(), mesh);
    const auto engine = mesh_engine(mesh);
    expect_targets(measure(*engine, triangles_of(mesh), 40), GetParam());
}

INSTANTIATE_TEST_SUITE_P(SharedMeshes, MeshAccuracy,
                         ::testing::Values("stanford-bunny.obj", "teapot.obj", "spot.obj", "fandisk.obj", "cow.obj"),
                         [](::testing::TestParamInfo<const char*> const& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find_first_of("-."));
                         });

// Oriented points at a mesh's triangle centres with its scaled normals.
tree_test::Cloud centre_cloud(tree_test::Mesh const& mesh) {
    tree_test::Cloud cloud;
    for (Triangle const& t : triangles_of(mesh)) {
        const Vec3 c = t.centroid(), n = t.get_scaled_normal();
        cloud.points.insert(cloud.points.end(), {c.x, c.y, c.z});
        cloud.normals.insert(cloud.normals.end(), {n.x, n.y, n.z});
    }
    return cloud;
}

class CloudAccuracy : public ::testing::TestWithParam<const char*> {};

TEST_P(CloudAccuracy, MeetsTheTargetsAtTheDefaultBeta) {
    tree_test::Mesh mesh;
    TREE_TEST_LOAD_MESH_OR_SKIP(GetParam(), mesh);
    const tree_test::Cloud cloud = centre_cloud(mesh);
    const auto engine = cloud_engine(cloud);
    expect_targets(measure(*engine, points_of(cloud), 50), std::string(GetParam()) + " as points");
}

INSTANTIATE_TEST_SUITE_P(SharedMeshes, CloudAccuracy, ::testing::Values("stanford-bunny.obj", "spot.obj"),
                         [](::testing::TestParamInfo<const char*> const& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find_first_of("-."));
                         });

TEST(CloudAccuracy, SphereCloudMeetsTheTargets) {
    const tree_test::Cloud cloud = tree_test::sphere_cloud(20000, 60);
    const auto engine = cloud_engine(cloud);
    expect_targets(measure(*engine, points_of(cloud), 61), "sphere cloud");
}

}  // namespace
