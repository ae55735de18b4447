// Exact winding numbers: the brute-force sum over all elements.
#include "test_brute_force_support.h"

#include "kernels/brute_force.h"

#if defined(TORVEX_CPU_DEVICE)
#include <cpu_device/control.h>
#endif

#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <string>
#include <utility>

namespace {

using brute_test::brute_force;
using brute_test::tested_brute_force;
using brute_test::flatten;
using brute_test::to_device;
using brute_test::to_host;

// Checks exact winding-number sums against closed forms, against host-side reference sums, and
// against themselves when geometry is reversed or rescaled. Tests reach the sum by two routes. The
// brute_force helper queries an engine built from triangles or points, while tested_brute_force
// launches directly on a structure-of-arrays buffer that the test fills, which lets it choose
// scale, stream and initial output. Results land in device memory, so to_host synchronizes the
// device before copying them back.
constexpr double kPi = 3.14159265358979323846;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The factor that damps a dipole near its point, with t = r / epsilon. It falls off like t^3,
// which cancels the dipole's 1 / r^3 as r goes to 0; S(0.5) is about 0.0811.
double s_regularization(double t) { return std::erf(t) - 2.0 / std::sqrt(kPi) * t * std::exp(-t * t); }

// Swapping p1 and p2 negates the cross product of the edges, so the normal and the sign of the
// winding number flip while the corners stay put.
Triangle reversed(Triangle const& t) { return {t.p0, t.p2, t.p1}; }

// Outward icosphere of radius 1 about the origin, `levels` times subdivided.
std::vector<Triangle> icosphere(int levels) {
    // The golden ratio: the twelve points built from 1 and g are the corners of a regular
    // icosahedron, at distance sqrt(1 + g * g), about 1.902, hence the later normalization.
    const float g = 1.6180339887f;
    std::vector<Vec3> v = {{-1, g, 0}, {1, g, 0}, {-1, -g, 0}, {1, -g, 0}, {0, -1, g}, {0, 1, g},
                           {0, -1, -g}, {0, 1, -g}, {g, 0, -1}, {g, 0, 1}, {-g, 0, -1}, {-g, 0, 1}};
    const int f[20][3] = {{0, 11, 5}, {0, 5, 1}, {0, 1, 7}, {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                          {11, 10, 2}, {10, 7, 6}, {7, 1, 8}, {3, 9, 4}, {3, 4, 2}, {3, 2, 6}, {3, 6, 8},
                          {3, 8, 9}, {4, 9, 5}, {2, 4, 11}, {6, 2, 10}, {8, 6, 7}, {9, 8, 1}};
    auto unit = [](Vec3 p) { return p * (1.0f / p.length()); };
    std::vector<Triangle> mesh;
    for (const auto& t : f) mesh.push_back({unit(v[t[0]]), unit(v[t[1]]), unit(v[t[2]])});
    for (int l = 0; l < levels; ++l) {
        std::vector<Triangle> finer;
        for (const Triangle& t : mesh) {
            // Edge midpoints are pushed out to the sphere. Two triangles sharing an edge add the
            // same two corners, in either order, and so get the same midpoint; the surface stays
            // closed without an index of shared vertices.
            const Vec3 a = unit((t.p0 + t.p1) * 0.5f), b = unit((t.p1 + t.p2) * 0.5f), c = unit((t.p2 + t.p0) * 0.5f);
            // Three corner triangles and the middle one, each wound like its parent. The count
            // goes 20, 80, 320 for levels 0, 1, 2.
            finer.insert(finer.end(), {{t.p0, a, c}, {a, t.p1, b}, {c, b, t.p2}, {a, b, c}});
        }
        mesh = finer;
    }
    // The origin lies inside this convex mesh, so an outward normal has a positive dot product
    // with the centroid. Flipping the others makes the winding number inside +1 whatever order the
    // face table uses.
    for (Triangle& t : mesh)
        if (Vec3::cross(t.p1 - t.p0, t.p2 - t.p0).dot(t.centroid()) < 0) t = reversed(t);
    return mesh;
}

// The normal points along +z, so a query at negative z is behind the face and gets a positive
// value.
const Triangle kUnitTriangle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
const PointNormal kUnitPoint{{0, 0, 0}, {0, 0, 1}};

TEST(BruteForce, WorkedValuesAndTheirReversedTwins) {
    // Solid angle over 4 pi. Seen from (0, 0, -1) the corners are (0,0,1), (1,0,1) and (0,1,1):
    // their determinant is 1 and the denominator is 2 + sqrt(2) + sqrt(2) + 1.
    const double tri = std::atan2(1.0, 3 + 2 * std::sqrt(2.0)) / (2 * kPi);  // about 0.027043
    const double c = 1 / (4 * kPi);
    // At t = 0.025 the full S(t) lies below this limit by a relative 0.6 * t^2, about 3.7e-4. The
    // 1e-5 tolerance of the cases using it therefore pins the constant limit, not the erf formula.
    const double smooth = 4 / (3 * std::sqrt(kPi)) * 250.0 * 250.0 * 250.0;  // limit of S(t) / r^3, eps = 0.004
    struct Case {
        const char* name;
        bool triangle;
        Vec3 query;
        float epsilon;
        double expected;
        double tolerance;  // relative to the expected magnitude, or absolute for zero
    };
    const Case cases[] = {
        {"triangle, behind", true, {0, 0, -1}, -1, tri, 1e-6},
        {"triangle, in front", true, {0, 0, 1}, -1, -tri, 1e-6},
        {"triangle, on a vertex: principal value", true, {1, 0, 0}, -1, 0.0, 0},
        {"triangle, on an edge: principal value", true, {0.5f, 0, 0}, -1, 0.0, 0},
        {"triangle, on the face: principal value", true, {0.25f, 0.5f, 0}, -1, 0.0, 0},
        {"point, distance 1", false, {0, 0, -1}, 0.004f, c, 1e-6},
        {"point, in front", false, {0, 0, 1}, 0.004f, -c, 1e-6},
        {"point, t = 0.025", false, {0, 0, -1e-4f}, 0.004f, 1e-4 * c * smooth, 1e-5},
        {"point, t = 0.5", false, {0, 0, -0.002f}, 0.004f, 0.002 * c * s_regularization(0.5) / std::pow(0.002, 3), 1e-5},
        {"point, at the point", false, {0, 0, 0}, 0.004f, 0.0, 0},
        {"point, epsilon 0: plain dipole", false, {0, 0, -1e-4f}, 0.0f, c / 1e-8, 1e-6},
        {"point, negative epsilon: 0.004", false, {0, 0, -1e-4f}, -0.5f, 1e-4 * c * smooth, 1e-5},
        {"point, NaN epsilon stays NaN: plain dipole", false, {0, 0, -1e-4f}, kNaN, c / 1e-8, 1e-6},
    };
    // Each case runs a second time with the element's orientation flipped, which must change
    // nothing but the sign.
    for (bool reverse : {false, true}) {
        const auto triangles = brute_test::triangle_engine({reverse ? reversed(kUnitTriangle) : kUnitTriangle});
        const PointNormal point{kUnitPoint.position, kUnitPoint.normal * (reverse ? -1.0f : 1.0f)};
        const auto points = brute_test::point_engine({point});
        for (const Case& k : cases) {
            const float got = k.triangle ? brute_force(*triangles, {k.query}, k.epsilon)[0]
                                         : brute_force(*points, {k.query}, k.epsilon)[0];
            const double expected = reverse ? -k.expected : k.expected;
            // An expected 0 makes the allowed error 0 too, so the principal-value cases and the
            // query at the point must return exactly zero.
            EXPECT_NEAR(got, expected, k.tolerance * std::fabs(expected))
                << k.name << (reverse ? " (reversed)" : "");
        }
    }
}

TEST(BruteForce, ClosedSurfaceIsOneInsideAndZeroOutside) {
    // 320 triangles: each contribution carries a few float roundings of at
    // most 1e-7, so the sum is within 1e-5 of the exact 1 or 0.
    const auto sphere = icosphere(2);
    const auto engine = brute_test::triangle_engine(sphere);
    const Triangle& face = sphere[17];
    const Vec3 n = Vec3::cross(face.p1 - face.p0, face.p2 - face.p0);
    // Unit outward normal of one face. Crossing that face moves its own contribution from near
    // +0.5 to near -0.5 while the rest of the sphere stays near 0.5, so the sum jumps from 1 to 0
    // within 2e-3.
    const Vec3 out = n * (1.0f / n.length());
    struct Case {
        const char* name;
        Vec3 query;
        double expected, tolerance;
    } cases[] = {
        {"centre", {0, 0, 0}, 1.0, 1e-5},
        {"off centre", {0.3f, -0.2f, 0.4f}, 1.0, 1e-5},
        {"far outside", {100, -50, 30}, 0.0, 1e-6},
        {"just outside a face", face.centroid() + out * 1e-3f, 0.0, 1e-4},
        {"just inside a face", face.centroid() - out * 1e-3f, 1.0, 1e-4},
    };
    std::vector<Vec3> queries;
    for (const Case& c : cases) queries.push_back(c.query);
    const auto result = brute_force(*engine, queries);
    for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_NEAR(result[i], cases[i].expected, cases[i].tolerance) << cases[i].name;

    // With each face reversed, the same queries must give -1 inside and still 0 outside.
    std::vector<Triangle> inverted;
    for (const Triangle& t : sphere) inverted.push_back(reversed(t));
    const auto negated = brute_force(*brute_test::triangle_engine(inverted), queries);
    for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_NEAR(negated[i], -cases[i].expected, cases[i].tolerance) << cases[i].name;
}

TEST(BruteForce, EmptyEngineGivesZeroAndNoQueriesGiveAnEmptyResult) {
    // Null geometry is valid input here because the count is 0.
    const auto triangles = TorvexBackend<Triangle>::CreateFromTriangles(nullptr, 0, 0);
    const auto points = TorvexBackend<PointNormal>::CreateFromPoints(nullptr, nullptr, 0, 0);
    const std::vector<Vec3> queries = {{0, 0, 0}, {1, 2, 3}, {-1e6f, 0, 0}};
    EXPECT_EQ(brute_force(*triangles, queries), std::vector<float>(3, 0.0f));
    EXPECT_EQ(brute_force(*points, queries), std::vector<float>(3, 0.0f));

    const auto engine = brute_test::triangle_engine(icosphere(0));
    const auto d_query = to_device(flatten(std::vector<Vec3>{{0, 0, 0}}));
    const device_ptr<float> none = engine->brute_force(d_query.get(), 0, -1.0f, 0);
    // Synchronizing first lets a failure of queued work surface before the last error is read.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(BruteForce, CompensatedSumKeepsContributionsBelowHalfAnUlp) {
    // One point contributing about 1, then 100000 points each contributing
    // about 2e-8, less than half an ulp of 1: a plain float sum would never
    // move off the first value; the compensated sum keeps all of them.
    const unsigned small_count = 100000;
    const unsigned n = small_count + 1;
    // Six runs of n floats: x, y, z, then the three normal components. Component k of point i sits
    // at i + k * n.
    std::vector<float> soa(6 * n, 0.0f);
    for (unsigned i = 0; i < n; ++i) {
        soa[i + 2 * n] = -1.0f;                                       // position (0, 0, -1)
        // At distance 1 a point contributes its normal's length over 4 pi: 12.566371 gives 1 and
        // 2.5e-7 gives about 1.99e-8. Half an ulp of 1 is about 5.96e-8.
        soa[i + 5 * n] = i == 0 ? -12.566371f : -2.5e-7f;             // scaled normal along -z
    }
    const Vec3 query{0, 0, 0};
    const auto d_soa = to_device(soa);
    const auto d_query = to_device(flatten(std::vector<Vec3>{query}));
    auto d_out = to_device(std::vector<float>(1));
    tested_brute_force<PointNormal>(reinterpret_cast<Vec3 const*>(d_query.get()), d_soa.get(), 1, n,
                                    d_out.get(), 0.004f, 1.0f, nullptr);
    const float got = to_host(d_out.get(), 1)[0];

    const SoAView<PointNormal> view{soa.data(), n};
    double exact = 0.0;
    float plain = 0.0f;
    for (unsigned i = 0; i < n; ++i) {
        // 250 is 1 / 0.004, the inverse of the epsilon given to the launch. Each term is rounded
        // to float before the double sum, so the comparison isolates the error of summation.
        const float x = PointNormal::load(view, i, n).contributionToQuery(query, 250.0f);
        exact += x;
        plain += x;
    }
    // The small terms add up to about 0.002, which the plain sum loses. Without this gap the next
    // check would prove nothing about compensation.
    ASSERT_GT(std::fabs(plain - exact), 1e-3);  // the case really defeats a plain sum
    // Two ulps at 1, about 2.4e-7.
    EXPECT_NEAR(got, exact, 2.0 * std::ldexp(1.0, -23));
}

// A launch that fails (here on a destroyed stream) raises with the printed
// line instead of leaving the result unwritten, and leaves no last error for
// the next check; the same launch on a live stream then succeeds.
TEST(BruteForce, FailedLaunchRaisesAndIsCleared) {
    const std::vector<float> soa(6, 0.0f);
    const auto d_soa = to_device(soa);
    const auto d_query = to_device(flatten(std::vector<Vec3>{{0, 0, 0}}));
    // 7 is a marker: the point has a zero normal, so a launch that ran would overwrite it with 0.
    auto d_out = to_device(std::vector<float>(1, 7.0f));
    cudaStream_t gone = nullptr;
    ASSERT_EQ(cudaStreamCreate(&gone), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(gone), cudaSuccess);
    testing::internal::CaptureStderr();
    std::string message;
    try {
        tested_brute_force<PointNormal>(reinterpret_cast<Vec3 const*>(d_query.get()), d_soa.get(), 1, 1, d_out.get(),
                                        0.004f, 1.0f, gone);
    } catch (CudaError const& e) {
        message = e.what();
    }
    // Capture ends before the first expectation. Had nothing been raised, message would be empty
    // and the comparison with a lone newline would fail.
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, message + "\n");
    EXPECT_NE(message.find("brute_force.cu:"), std::string::npos) << message;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(to_host(d_out.get(), 1)[0], 7.0f) << "nothing ran";
    tested_brute_force<PointNormal>(reinterpret_cast<Vec3 const*>(d_query.get()), d_soa.get(), 1, 1, d_out.get(),
                                    0.004f, 1.0f, nullptr);
    EXPECT_EQ(to_host(d_out.get(), 1)[0], 0.0f);
}

TEST(BruteForce, PowerOfTwoScaleGivesBitwiseTheSameSums) {
    // The engine stores geometry times s and multiplies queries by s where it
    // reads them; every value scales exactly, including the thresholds.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const unsigned n = 300;
    std::vector<float> triangles(9 * n), points(6 * n);
    for (float& x : triangles) x = u(rng);
    for (float& x : points) x = u(rng);
    std::vector<Vec3> queries;
    for (int i = 0; i < 200; ++i) queries.push_back({u(rng), u(rng), u(rng)});
    queries.push_back({triangles[0], triangles[n], triangles[2 * n]});  // a vertex: 0.5
    queries.push_back({points[1], points[1 + n], points[1 + 2 * n]});     // on a point: 0
    // Offsets run from 0.0002 to 0.0256, which is t from 0.05 to 6.4 for epsilon 0.004.
    for (int i = 0; i < 8; ++i)  // every branch of the smoothing radius
        queries.push_back(Vec3{points[2], points[2 + n], points[2 + 2 * n]} + Vec3{0.0002f * float(1 << i), 0, 0});
    const auto d_queries = to_device(flatten(queries));
    const unsigned q = static_cast<unsigned>(queries.size());

    auto sums = [&](std::vector<float> soa, bool is_triangle, float s) {
        // Point normals carry area and scale by s * s, coordinates by s. A dipole term is normal
        // times distance over distance cubed, so s = 2 gives 4 * 2 / 8 = 1 and the units cancel.
        // The buffer is taken by value, leaving the caller's arrays unscaled for the next
        // exponent.
        for (std::size_t k = 0; k < soa.size(); ++k) soa[k] *= (!is_triangle && k >= 3 * n) ? s * s : s;
        const auto d_soa = to_device(soa);
        auto d_out = to_device(std::vector<float>(q));
        if (is_triangle)
            tested_brute_force<Triangle>(reinterpret_cast<Vec3 const*>(d_queries.get()), d_soa.get(), q, n, d_out.get(), 0.004f, s, nullptr);
        else
            tested_brute_force<PointNormal>(reinterpret_cast<Vec3 const*>(d_queries.get()), d_soa.get(), q, n, d_out.get(), 0.004f, s, nullptr);
        return to_host(d_out.get(), q);
    };
    for (bool is_triangle : {true, false}) {
        const auto unscaled = sums(is_triangle ? triangles : points, is_triangle, 1.0f);
        for (int e : {-20, -6, 10, 20}) {
            // A power of two changes just the exponent of a float, not its mantissa, which is why
            // equality is demanded instead of a tolerance.
            const auto scaled = sums(is_triangle ? triangles : points, is_triangle, std::ldexp(1.0f, e));
            for (unsigned i = 0; i < q; ++i)
                ASSERT_EQ(scaled[i], unscaled[i]) << (is_triangle ? "triangles" : "points") << ", scale 2^" << e << ", query " << i;
        }
    }
}

TEST(BruteForce, RunsOnTheEngineDeviceAndTheCallersStream) {
    int device_count = 0;
    ASSERT_EQ(cudaGetDeviceCount(&device_count), cudaSuccess);
    const int device = device_count > 1 ? 1 : 0;
    // Makes the engine's device current so that the query buffer and the stream are created there.
    ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
    const auto engine = brute_test::triangle_engine(icosphere(1), device);
    const std::vector<Vec3> queries = {{0, 0, 0}, {5, 5, 5}};
    const auto d_queries = to_device(flatten(queries));
    cudaStream_t stream = nullptr;  // a stream of the engine's device
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    // Device 0 is current during the call. With two or more devices this differs from the
    // engine's, so the call has to switch devices and then restore the caller's choice; with one
    // device both are 0.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);

    device_ptr<float> result = engine->brute_force(d_queries.get(), queries.size(), -1.0f,
                                                         reinterpret_cast<unsigned long>(stream));
    int current = -1;
    EXPECT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, 0);
    EXPECT_EQ(result.get_deleter().stream, stream);
    cudaPointerAttributes attributes{};
    EXPECT_EQ(cudaPointerGetAttributes(&attributes, result.get()), cudaSuccess);
    EXPECT_EQ(attributes.device, device);
    // The sum may still be queued on this stream, so wait before copying.
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    std::vector<float> values(queries.size());
    EXPECT_EQ(cudaMemcpy(values.data(), result.get(), values.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_NEAR(values[0], 1.0, 1e-5);
    EXPECT_NEAR(values[1], 0.0, 1e-6);
    // The result frees itself on its stream: release it while the stream lives.
    result.reset();
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

#if defined(TORVEX_CPU_DEVICE)
TEST(BruteForce, FailedResultAllocationRaisesAndLaunchesNothing) {
    cpu_device::control::reset();
    const auto engine = brute_test::triangle_engine(icosphere(1));
    // The engine and the query buffer are allocated before the failure is armed, so that it
    // strikes an allocation made inside brute_force.
    const auto d_queries = to_device(flatten(std::vector<Vec3>(1000, Vec3{0, 0, 0})));
    const std::size_t live = cpu_device::control::live_allocations(0);
    cpu_device::control::fail_next_allocation();
    EXPECT_THROW(engine->brute_force(d_queries.get(), 1000, -1.0f, 0), std::bad_alloc);
    // An unchanged count shows that the failed call leaked nothing.
    EXPECT_EQ(cpu_device::control::live_allocations(0), live);
    // Clears any error left by the failed allocation so that later checks do not pick it up.
    cudaGetLastError();
    // The engine is unharmed: the next query succeeds.
    EXPECT_NEAR(brute_force(*engine, {{0, 0, 0}})[0], 1.0, 1e-5);
}
#endif

}  // namespace
