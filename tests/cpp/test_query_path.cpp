// The query path of the walk this executable tests, end to end through the
// engine, against float64 sums and distances computed here: the CPU walk in
// torvex_tests, and in the CPU build's torvex_gpu_path_tests the CUDA build's
// own path run on the CPU device (the query order through CUB's radix sort,
// the warp walk, the tiled brute force, the closest-point and gradient
// kernels). Scenes: an open, curved, non-symmetric patch as triangles and as
// oriented points, a sphere cloud, and the open teapot and the bunny from the
// shared meshes (skipped with the reason when the folder is absent).
#include "test_switches.h"
#include "test_traversal_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace traversal_test;

struct Scene {
    std::string name;
    std::vector<Triangle> triangles;     // empty for a cloud
    std::vector<PointNormal> points;     // empty for a mesh
};

// Queries spread over the box and near the surface; for clouds only those
// farther than 2.5 epsilon from every point, where the float64 reference (the
// plain dipole) holds.
template <typename E>
std::vector<Vec3> scene_queries(std::vector<E> const& elements, std::size_t spread, std::size_t near, unsigned seed) {
    const Box box = box_of(elements);
    auto queries = concatenate(spread_queries(box, spread, seed),
                               near_surface_queries(elements, near, 0.01f * box.diagonal(), seed + 1));
    if constexpr (std::is_same<E, PointNormal>::value) {
        std::vector<Vec3> kept;
        for (Vec3 const& q : queries) {
            double nearest = INFINITY;
            for (E const& p : elements) nearest = std::min(nearest, double((p.position - q).length2()));
            if (std::sqrt(nearest) > 2.5 * 0.004) kept.push_back(q);
        }
        queries = kept;
    }
    return queries;
}

double mean_error(std::vector<float> const& values, std::vector<ExactSum> const& exact) {
    double sum = 0;
    for (std::size_t i = 0; i < values.size(); ++i) sum += std::fabs(values[i] - exact[i].value);
    return sum / values.size();
}

// compute at three betas and the brute force against the float64 sums.
template <typename E>
void expect_winding_numbers(TorvexBackend<E> const& engine, std::vector<E> const& elements,
                            std::vector<Vec3> const& queries, std::string const& what) {
    ASSERT_FALSE(queries.empty()) << what;
    const std::vector<ExactSum> exact = exact_sums(elements, queries);

    // The compensated brute force, at queries farther than 2% of the diagonal
    // from the surface (nearer, the float coordinates' own rounding, relative
    // to the distance, decides): the sum adds no error that grows with the
    // element count, and the float terms carry their own rounding (det and
    // denom to 16 units of 2^-24 of la lb lc, geometry.h), which the summed
    // magnitudes scale only roughly: within 64 units of 2^-24 of them (up to
    // 40 measured on the shared meshes). A sum that lost its compensation is
    // off by about sqrt(N) units of its partial sums, several times more on
    // the bunny.
    const std::vector<float> brute = brute_test::brute_force(engine, queries);
    const double diagonal = box_of(elements).diagonal();
    std::size_t failures = 0, compared = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (distance_to_surface(queries[i], elements) < 0.02 * diagonal) continue;
        ++compared;
        const double bound = 64 * std::ldexp(1.0, -24) * exact[i].magnitude + 1e-7;
        if (std::fabs(brute[i] - exact[i].value) > bound && failures++ < 5)
            ADD_FAILURE() << what << " brute force, query " << i << ": " << brute[i] << " vs " << exact[i].value
                          << " (bound " << bound << ")";
    }
    EXPECT_EQ(failures, 0u) << what << " brute force";
    EXPECT_GT(compared, queries.size() / 4) << what << " brute force";

    // A very large beta sums every leaf exactly: a float sum over L leaf
    // totals (each a 32-term sum), within (L + 7) units of 2^-24 of the
    // summed magnitudes.
    const std::vector<float> exact_walk = compute(engine, queries, 1e6f);
    const double leaves = std::ceil(elements.size() / 32.0);
    failures = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const double bound = (leaves + 7) * std::ldexp(1.0, -24) * exact[i].magnitude + 1e-7;
        if (std::fabs(exact_walk[i] - exact[i].value) > bound && failures++ < 5)
            ADD_FAILURE() << what << " walk at a large beta, query " << i << ": " << exact_walk[i] << " vs "
                          << exact[i].value << " (bound " << bound << ")";
    }
    EXPECT_EQ(failures, 0u) << what << " walk at a large beta";

    // The far fields: the project's accuracy target at the default beta, and
    // a larger beta never less accurate on average than a smaller one by more
    // than the expansions' rounding.
    const double at_1 = mean_error(compute(engine, queries, 1.0f), exact);
    const double at_default = mean_error(compute(engine, queries, -1.0f), exact);
    const double at_4 = mean_error(compute(engine, queries, 4.0f), exact);
    ::testing::Test::RecordProperty(what + "_mean_errors", std::to_string(at_1) + " " + std::to_string(at_default) +
                                                               " " + std::to_string(at_4));
    EXPECT_LE(at_default, 2e-3) << what << ": mean absolute error at the default beta";
    EXPECT_LE(at_4, at_1) << what << ": beta 4 against beta 1";
    EXPECT_GT(at_1, 0.0) << what << ": beta 1 approximates nothing";
}

// closest: the float64 distance to the nearest element, and the element
// returned lies at that distance.
template <typename E>
void expect_closest(TorvexBackend<E> const& engine, std::vector<E> const& elements, std::vector<Vec3> const& queries,
                    std::string const& what) {
    const auto d_queries = brute_test::to_device(brute_test::flatten(queries));
    const ClosestResult result = engine.closest(d_queries.get(), queries.size(), -1.0f, 0);
    const std::vector<float> distance = brute_test::to_host(result.distance.get(), queries.size());
    const std::vector<unsigned> element = brute_test::to_host(result.element.get(), queries.size());
    const double tolerance = 1e-6 * box_of(elements).diagonal();
    for (std::size_t i = 0; i < queries.size(); ++i) {
        double best = INFINITY;
        for (E const& e : elements) {
            if constexpr (std::is_same<E, Triangle>::value)
                best = std::min(best, distance_to_triangle(queries[i], e));
            else
                best = std::min(best, std::sqrt(double((e.position - queries[i]).length2())));
        }
        ASSERT_NEAR(distance[i], best, tolerance) << what << " query " << i;
        ASSERT_LT(element[i], elements.size()) << what << " query " << i;
        E const& hit = elements[element[i]];
        double at_hit;
        if constexpr (std::is_same<E, Triangle>::value)
            at_hit = distance_to_triangle(queries[i], hit);
        else
            at_hit = std::sqrt(double((hit.position - queries[i]).length2()));
        ASSERT_NEAR(at_hit, best, tolerance) << what << " query " << i << ": the element returned";
    }
}

// gradient at a large beta against central differences of the float64 sums,
// relative to the gradients' RMS: the differences' own error (h^2 of the
// third derivative, over a step of 1e-3 of the diagonal, at queries farther
// than 5% of it from the surface) stays far below the bound.
template <typename E>
void expect_gradient(TorvexBackend<E> const& engine, std::vector<E> const& elements, std::vector<Vec3> const& queries,
                     std::string const& what) {
    const double diagonal = box_of(elements).diagonal();
    std::vector<Vec3> far;
    for (Vec3 const& q : queries) {
        double nearest = INFINITY;
        for (E const& e : elements) {
            if constexpr (std::is_same<E, Triangle>::value)
                nearest = std::min(nearest, distance_to_triangle(q, e));
            else
                nearest = std::min(nearest, std::sqrt(double((e.position - q).length2())));
        }
        if (nearest > 0.05 * diagonal) far.push_back(q);
    }
    ASSERT_GT(far.size(), 20u) << what;
    const float h = static_cast<float>(1e-3 * diagonal);
    std::vector<Vec3> shifted;
    for (Vec3 const& q : far)
        for (Vec3 const& d : {Vec3{h, 0, 0}, Vec3{0, h, 0}, Vec3{0, 0, h}}) {
            shifted.push_back(q + d);
            shifted.push_back(q - d);
        }
    const std::vector<ExactSum> w = exact_sums(elements, shifted);
    const auto d_queries = brute_test::to_device(brute_test::flatten(far));
    const device_ptr<float> result = engine.gradient(d_queries.get(), far.size(), 16.0f, -1.0f, 0, false);
    const std::vector<float> gradient = brute_test::to_host(result.get(), 3 * far.size());
    std::vector<double> reference(3 * far.size());
    double rms = 0;
    for (std::size_t i = 0; i < far.size(); ++i)
        for (int k = 0; k < 3; ++k) {
            // Both steps in float, as the shifted queries are.
            const double step = double(shifted[6 * i + 2 * k][k]) - double(shifted[6 * i + 2 * k + 1][k]);
            reference[3 * i + k] = (w[6 * i + 2 * k].value - w[6 * i + 2 * k + 1].value) / step;
            rms += reference[3 * i + k] * reference[3 * i + k];
        }
    rms = std::sqrt(rms / far.size());
    ASSERT_GT(rms, 0.0) << what;
    std::vector<double> error(far.size());
    for (std::size_t i = 0; i < far.size(); ++i) {
        double e = 0;
        for (int k = 0; k < 3; ++k) e += std::pow(gradient[3 * i + k] - reference[3 * i + k], 2);
        error[i] = std::sqrt(e) / rms;
    }
    std::sort(error.begin(), error.end());
    EXPECT_LT(error[error.size() / 2], 1e-3) << what << ": median gradient error over the RMS";
    EXPECT_LT(error.back(), 2e-2) << what << ": largest gradient error over the RMS";
}

template <typename E>
void expect_query_path(TorvexBackend<E> const& engine, std::vector<E> const& elements, std::size_t spread,
                       std::size_t near, std::string const& what) {
    const std::vector<Vec3> queries = scene_queries(elements, spread, near, 17);
    expect_winding_numbers(engine, elements, queries, what);
    const std::vector<Vec3> few(queries.begin(), queries.begin() + std::min<std::size_t>(queries.size(), 97));
    expect_closest(engine, elements, few, what);
    expect_gradient(engine, elements, few, what);
}

TEST(QueryPath, OpenPatchAsTriangles) {
    const tree_test::Mesh patch = warped_patch(32);
    expect_query_path(*mesh_engine(patch), triangles_of(patch), 300, 200, "patch");
}

TEST(QueryPath, OpenPatchAsPoints) {
    const tree_test::Mesh patch = warped_patch(32);
    const tree_test::Cloud cloud = cloud_on(patch);
    expect_query_path(*cloud_engine(cloud), points_of(cloud), 300, 200, "patch cloud");
}

TEST(QueryPath, SphereCloud) {
    const tree_test::Cloud cloud = tree_test::sphere_cloud(3000, 23);
    expect_query_path(*cloud_engine(cloud), points_of(cloud), 300, 200, "sphere cloud");
}

class QueryPathOnMeshes : public ::testing::TestWithParam<const char*> {};

TEST_P(QueryPathOnMeshes, MatchesTheFloat64References) {
    tree_test::Mesh mesh;
    TREE_TEST_LOAD_MESH_OR_SKIP(GetParam(), mesh);
    expect_query_path(*mesh_engine(mesh), triangles_of(mesh), 200, 100, GetParam());
}

INSTANTIATE_TEST_SUITE_P(SharedMeshes, QueryPathOnMeshes, ::testing::Values("teapot.obj", "stanford-bunny.obj"),
                         [](::testing::TestParamInfo<const char*> const& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find_first_of("-."));
                         });

}  // namespace
