// The backend object: buffer sizes, factories (printed lines, devices, the mesh
// index check, empty and failed builds) and the operations that raise.
#include "geometry.h"
#include "torvex_cuda.h"
#include "cpu/cpu_tree.h"
#include "utils.h"
#include "test_devices.h"

#include <gtest/gtest.h>

#if defined(TORVEX_CPU_DEVICE)
#include <cpu_device/control.h>
#endif

#include <functional>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test_devices::current_device;
using test_devices::device_count;

// Device copy of host values, allocated on the device current at creation.
template <typename T>
class DeviceCopy {
public:
    explicit DeviceCopy(const std::vector<T>& values) : count_(values.size()) {
        if (count_ == 0) return;
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&data_), count_ * sizeof(T)), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(data_, values.data(), count_ * sizeof(T), cudaMemcpyHostToDevice),
                  cudaSuccess);
    }
    ~DeviceCopy() {
        if (data_ != nullptr) cudaFree(data_);
    }
    DeviceCopy(const DeviceCopy&) = delete;
    DeviceCopy& operator=(const DeviceCopy&) = delete;
    const T* get() const { return data_; }

private:
    T* data_ = nullptr;
    size_t count_;
};

std::vector<float> random_floats(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& v : values) v = coordinate(generator);
    return values;
}

unsigned read_node_count(const unsigned* device_value) {
    unsigned value = 0xFFFFFFFFu;
    EXPECT_EQ(cudaMemcpy(&value, device_value, sizeof(unsigned), cudaMemcpyDeviceToHost),
              cudaSuccess);
    return value;
}

#if defined(TORVEX_CPU_DEVICE)
// Record sizes of the buffers: sorted index 4, Triangle 36, PointNormal 24,
// AABB 28, node count 4, BVH8Node 132, TailorCoefficientsF16 64, LeafPointers 32.
size_t expected_buffer_bytes(unsigned long n, size_t geometry_bytes) {
    if (n == 0) return 4;
    const unsigned long leaves = (n + 31) / 32;
    // The CPU walk's records: one per node, one per leaf and the root, when
    // there are nodes; and their clusters' masses.
    const std::size_t cpu_records =
        leaves == 1 ? 0
                    : (leaves - 1) * sizeof(CpuNode) + leaves * sizeof(CpuLeaf) + sizeof(ClusterLanes<1>) +
                          cpu_mass_count(leaves - 1, leaves) * sizeof(float);
    return n * 4 + n * geometry_bytes + (2 * leaves - 1) * 28 + 4 + (leaves - 1) * 132 +
           leaves * 64 + (leaves - 1) * 32 + cpu_records;
}

size_t expected_buffer_count(unsigned long n) {
    if (n == 0) return 1;                  // only the node count
    return (n + 31) / 32 == 1 ? 5 : 11;    // one leaf: no BVH8 nodes, leaf pointers or CPU records
}
#endif

template <typename Backend>
void expect_sizes(const Backend& backend, unsigned long n) {
    const unsigned long leaves = (n + 31) / 32;
    EXPECT_EQ(backend.point_count(), n);
    EXPECT_EQ(backend.leaf_count(), leaves);
    EXPECT_EQ(backend.internal_node_count(), n == 0 ? 0 : leaves - 1);
    EXPECT_EQ(backend.node_box_count(), n == 0 ? 0 : 2 * leaves - 1);
    EXPECT_EQ(backend.sorted_indices != nullptr, n > 0);
    EXPECT_EQ(backend.geometry != nullptr, n > 0);
    EXPECT_EQ(backend.node_boxes != nullptr, n > 0);
    EXPECT_NE(backend.bvh8_node_count, nullptr);
    EXPECT_EQ(backend.bvh8_nodes != nullptr, leaves > 1);
    EXPECT_EQ(backend.leaf_coefficients != nullptr, n > 0);
    EXPECT_EQ(backend.leaf_pointers != nullptr, leaves > 1);
    EXPECT_TRUE(backend.buffers_allocated());
}

}  // namespace

TEST(Backend, ConstructorAllocatesEveryNonEmptyBufferAndDestructorFreesThem) {
    DeviceGuard guard(0);
    for (const unsigned long n : {0ul, 1ul, 32ul, 33ul, 100ul, 1025ul}) {
        SCOPED_TRACE("N = " + std::to_string(n));
#if defined(TORVEX_CPU_DEVICE)
        const size_t allocations = cpu_device::control::live_allocations(0);
        const size_t bytes = cpu_device::control::live_bytes(0);
#endif
        testing::internal::CaptureStderr();
        {
            TorvexBackend<Triangle> triangles(n, 0);
            expect_sizes(triangles, n);
            EXPECT_EQ(triangles.get_device_id(), 0);
            EXPECT_NE(triangles.stream, nullptr);
#if defined(TORVEX_CPU_DEVICE)
            EXPECT_EQ(cpu_device::control::live_allocations(0) - allocations,
                      expected_buffer_count(n));
            EXPECT_EQ(cpu_device::control::live_bytes(0) - bytes, expected_buffer_bytes(n, 36));
#endif
        }
        {
            TorvexBackend<PointNormal> points(n, 0);
            expect_sizes(points, n);
#if defined(TORVEX_CPU_DEVICE)
            EXPECT_EQ(cpu_device::control::live_bytes(0) - bytes, expected_buffer_bytes(n, 24));
#endif
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
#if defined(TORVEX_CPU_DEVICE)
        EXPECT_EQ(cpu_device::control::live_allocations(0), allocations);
        EXPECT_EQ(cpu_device::control::live_bytes(0), bytes);
#endif
    }
}

// Every factory, called from device 0 for device 1: its line on stdout, its
// buffers on device 1 only, device 0 current again afterwards, and nothing
// left behind once the engine is destroyed right after its build.
TEST(Backend, FactoriesPrintTheirLineBuildOnTheRequestedDeviceAndRestoreTheCaller) {
    if (device_count() < 2) GTEST_SKIP() << "needs two devices";
    const unsigned long n = 40;
    const int target = 1;
    ASSERT_EQ(cudaSetDevice(target), cudaSuccess);
    DeviceCopy<float> soup(random_floats(9 * n, 1));
    DeviceCopy<float> vertices(random_floats(3 * n, 2));
    std::vector<unsigned> index_values(3 * n);
    for (unsigned i = 0; i < 3 * n; ++i) index_values[i] = (7 * i + 3) % n;
    DeviceCopy<unsigned> indices(index_values);
    DeviceCopy<float> points(random_floats(3 * n, 3));
    DeviceCopy<float> normals(random_floats(3 * n, 4));

    struct Case {
        const char* name;
        const char* line;
        std::function<void()> create_and_destroy;
    };
    const auto check_built = [&](const auto& backend) {
        EXPECT_EQ(current_device(), 0);
        EXPECT_EQ(backend->get_device_id(), target);
        EXPECT_EQ(backend->point_count(), n);
        EXPECT_EQ(backend->count, n);
#if defined(TORVEX_CPU_DEVICE)
        EXPECT_GE(cpu_device::control::live_allocations(target), expected_buffer_count(n));
#endif
    };
    const std::vector<Case> cases = {
        {"CreateFromTriangles", "CreateFromTriangles!\n",
         [&] { check_built(TorvexBackend<Triangle>::CreateFromTriangles(soup.get(), n, target)); }},
        {"CreateFromMesh", "CreateFromMesh!\n",
         [&] {
             check_built(TorvexBackend<Triangle>::CreateFromMesh(vertices.get(), n, indices.get(),
                                                                 n, target));
         }},
        {"CreateFromPoints", "CreateFromPoints!\n",
         [&] {
             check_built(TorvexBackend<PointNormal>::CreateFromPoints(points.get(), normals.get(),
                                                                      n, target));
         }},
        {"CreateForSolver", "",
         [&] { check_built(TorvexBackend<PointNormal>::CreateForSolver(points.get(), n, target)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
#if defined(TORVEX_CPU_DEVICE)
        const size_t on_caller = cpu_device::control::live_allocations(0);
        const size_t on_target = cpu_device::control::live_allocations(target);
#endif
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        c.create_and_destroy();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(current_device(), 0);
#if defined(TORVEX_CPU_DEVICE)
        EXPECT_EQ(cpu_device::control::live_allocations(0), on_caller);
        EXPECT_EQ(cpu_device::control::live_allocations(target), on_target);
#endif
    }
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

TEST(Backend, MeshIndexNotBelowTheVertexCountIsRejectedAfterTheLine) {
    const unsigned long vertex_count = 4;
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    DeviceCopy<float> vertices(random_floats(3 * vertex_count, 5));
    struct Case {
        std::vector<unsigned> indices;
        const char* message;  // nullptr: builds
    };
    const std::vector<Case> cases = {
        {{0, 1, 2, 0, 2, 4, 1, 2, 3},
         "The triangle indices are not allowed to exceed the number of vertices. Vertex count is "
         "4, max index is 4."},
        {{1000, 1, 2},
         "The triangle indices are not allowed to exceed the number of vertices. Vertex count is "
         "4, max index is 1000."},
        {{4294967295u, 0, 0, 1, 2, 3},
         "The triangle indices are not allowed to exceed the number of vertices. Vertex count is "
         "4, max index is 4294967295."},
        {{0, 1, 2, 0, 2, 3, 1, 2, 3, 3, 2, 1}, nullptr},
    };
    const int target = device_count() >= 2 ? 1 : 0;
    for (const Case& c : cases) {
        DeviceCopy<unsigned> indices(c.indices);
        const unsigned long triangles = c.indices.size() / 3;
#if defined(TORVEX_CPU_DEVICE)
        const size_t live = cpu_device::control::live_allocations(target);
#endif
        testing::internal::CaptureStdout();
        std::string error;
        try {
            auto backend = TorvexBackend<Triangle>::CreateFromMesh(vertices.get(), vertex_count,
                                                                   indices.get(), triangles, target);
            EXPECT_EQ(backend->point_count(), triangles);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "CreateFromMesh!\n");
        EXPECT_EQ(error, c.message ? c.message : "");
        EXPECT_EQ(current_device(), 0);
#if defined(TORVEX_CPU_DEVICE)
        EXPECT_EQ(cpu_device::control::live_allocations(target), live);
#endif
    }
}

// Empty input builds an engine without a tree: nothing is allocated but the
// node count, which reads 0, and the build counts as done.
TEST(Backend, EmptyInputBuildsAnEmptyEngine) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    std::vector<std::unique_ptr<TorvexBackend<Triangle>>> triangle_engines;
    std::vector<std::unique_ptr<TorvexBackend<PointNormal>>> point_engines;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    triangle_engines.push_back(TorvexBackend<Triangle>::CreateFromTriangles(nullptr, 0, 0));
    triangle_engines.push_back(TorvexBackend<Triangle>::CreateFromMesh(nullptr, 0, nullptr, 0, 0));
    triangle_engines.push_back(TorvexBackend<Triangle>::CreateFromMesh(nullptr, 5, nullptr, 0, 0));
    point_engines.push_back(TorvexBackend<PointNormal>::CreateFromPoints(nullptr, nullptr, 0, 0));
    point_engines.push_back(TorvexBackend<PointNormal>::CreateForSolver(nullptr, 0, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CreateFromTriangles!\nCreateFromMesh!\nCreateFromMesh!\nCreateFromPoints!\n");
    const auto check = [](const auto& backend) {
        expect_sizes(*backend, 0);
        EXPECT_EQ(cudaEventSynchronize(backend->build_done), cudaSuccess);
        EXPECT_EQ(cudaEventQuery(backend->build_done), cudaSuccess);
        EXPECT_EQ(read_node_count(backend->bvh8_node_count), 0u);
    };
    for (const auto& backend : triangle_engines) check(backend);
    for (const auto& backend : point_engines) check(backend);
}

#if defined(TORVEX_CPU_DEVICE)
// A buffer that cannot be had stops the factory before any stage runs: the
// runtime's failure is printed, std::bad_alloc leaves, nothing stays allocated
// and the caller's device is current again.
TEST(Backend, FailedAllocationRaisesBadAllocAndLeavesNothingBehind) {
    const unsigned long n = 40;
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    DeviceCopy<float> soup(random_floats(9 * n, 6));
    DeviceCopy<float> vertices(random_floats(3 * n, 7));
    std::vector<unsigned> index_values(3 * n);
    for (unsigned i = 0; i < 3 * n; ++i) index_values[i] = i % n;
    DeviceCopy<unsigned> indices(index_values);
    const std::vector<std::pair<const char*, std::function<void()>>> factories = {
        {"CreateFromTriangles",
         [&] { TorvexBackend<Triangle>::CreateFromTriangles(soup.get(), n, 1); }},
        {"CreateFromMesh",
         [&] { TorvexBackend<Triangle>::CreateFromMesh(vertices.get(), n, indices.get(), n, 1); }},
        {"CreateFromPoints",
         [&] { TorvexBackend<PointNormal>::CreateFromPoints(vertices.get(), vertices.get(), n, 1); }},
        {"CreateForSolver", [&] { TorvexBackend<PointNormal>::CreateForSolver(vertices.get(), n, 1); }},
    };
    for (const auto& [name, factory] : factories) {
        SCOPED_TRACE(name);
        const size_t live0 = cpu_device::control::live_allocations(0);
        const size_t live1 = cpu_device::control::live_allocations(1);
        cpu_device::control::fail_next_allocation();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_THROW(factory(), std::bad_alloc);
        const std::string printed = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("CUDA Runtime Error: "), std::string::npos) << printed;
        EXPECT_NE(printed.find(":2 = "), std::string::npos) << printed;
        EXPECT_EQ(current_device(), 0);
        EXPECT_EQ(cpu_device::control::live_allocations(0), live0);
        EXPECT_EQ(cpu_device::control::live_allocations(1), live1);
        cudaGetLastError();
    }
    cpu_device::control::reset();
}
#endif

TEST(Backend, NotImplementedOperationsRaiseTheirMessages) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    TorvexBackend<Triangle> triangles(0, 0);
    TorvexBackend<PointNormal> points(0, 0);
    const auto message_of = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("<no exception>");
    };
    const float value = 0.0f;
    const std::vector<std::pair<std::function<void()>, const char*>> cases = {
        {[&] { triangles.get_normals(); }, "Normals are not explicitly stored for triangle based geometry."},
        {[&] { triangles.grad_normals(&value, 1); },
         "grad_scaled_normals needs a point-cloud engine: triangle geometry has no scaled normals."},
        {[&] { points.grad_normals(&value, 1); },
         "grad_scaled_normals and grad_points differentiate the last compute call on this engine, and there "
         "was none: call compute(queries) first (or use vjp(queries, grad_output))."},
        {[&] { triangles.grad_points(&value, 1); },
         "grad_points is computed for point clouds only; the gradient with respect to triangle vertices is not "
         "implemented."},
        {[&] { points.grad_points(&value, 1); },
         "grad_scaled_normals and grad_points differentiate the last compute call on this engine, and there "
         "was none: call compute(queries) first (or use vjp(queries, grad_output))."},
        {[&] { triangles.solve_for_normals(&value, 1, &value, &value, 0.2f); },
         "solve_for_normals needs a point-cloud engine."},
    };
    for (const auto& [call, message] : cases) EXPECT_EQ(message_of(call), message);
}

// The solver's engine carries zero normals: every leaf expansion is zero (up
// to sign), while the same points with real normals give non-zero ones.
TEST(Backend, SolverEngineHasZeroLeafExpansions) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    const unsigned long n = 100;
    DeviceCopy<float> points(random_floats(3 * n, 8));
    DeviceCopy<float> normals(random_floats(3 * n, 9));
    const auto nonzero_halves = [](const auto& backend) {
        EXPECT_EQ(cudaEventSynchronize(backend->build_done), cudaSuccess);
        const size_t leaves = backend->leaf_count();
        EXPECT_EQ(leaves, 4u);
        std::vector<unsigned short> words(leaves * 32);  // 64 bytes per leaf
        EXPECT_EQ(cudaMemcpy(words.data(), backend->leaf_coefficients, leaves * 64,
                             cudaMemcpyDeviceToHost),
                  cudaSuccess);
        size_t count = 0;
        for (size_t leaf = 0; leaf < leaves; ++leaf)
            for (size_t k = 0; k < 30; ++k)  // the 30 halves; the centre bytes follow
                count += (words[leaf * 32 + k] & 0x7FFFu) != 0;
        return count;
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(nonzero_halves(TorvexBackend<PointNormal>::CreateForSolver(points.get(), n, 0)), 0u);
    EXPECT_GT(nonzero_halves(TorvexBackend<PointNormal>::CreateFromPoints(points.get(),
                                                                          normals.get(), n, 0)),
              100u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CreateFromPoints!\n");
}

namespace {

std::vector<float> read_results(const device_ptr<float>& result, size_t count) {
    std::vector<float> host(count);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(host.data(), result.get(), count * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
}

}  // namespace

// Queries on a non-blocking stream of their own, the engine destroyed as soon
// as they are queued: its buffers are freed only after the queries' work, so
// both queries still give the values the engine gives on the default stream.
TEST(Backend, EngineDestroyedRightAfterQueriesOnAnotherStream) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    const unsigned long n = 3000, q = 777;
    DeviceCopy<float> points(random_floats(3 * n, 10));
    DeviceCopy<float> normals(random_floats(3 * n, 11));
    DeviceCopy<float> queries(random_floats(3 * q, 12));
    testing::internal::CaptureStdout();
    auto engine = TorvexBackend<PointNormal>::CreateFromPoints(points.get(), normals.get(), n, 0);
    const std::vector<float> fast = read_results(engine->compute(queries.get(), q, -1.0f, -1.0f, 0), q);
    const std::vector<float> exact = read_results(engine->brute_force(queries.get(), q, -1.0f, 0), q);

    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    const unsigned long handle = reinterpret_cast<unsigned long>(stream);
    auto later = TorvexBackend<PointNormal>::CreateFromPoints(points.get(), normals.get(), n, 0);
    device_ptr<float> fast_result = later->compute(queries.get(), q, -1.0f, -1.0f, handle);
    device_ptr<float> exact_result = later->brute_force(queries.get(), q, -1.0f, handle);
    later.reset();
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(read_results(fast_result, q), fast);
    EXPECT_EQ(read_results(exact_result, q), exact);
    fast_result.reset();
    exact_result.reset();
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    testing::internal::GetCapturedStdout();
}

#if defined(TORVEX_CPU_DEVICE)
// A result whose stream was destroyed before the result is dropped cannot be
// freed on that stream; it is freed at once instead of leaking.
TEST(Backend, ResultOutlivingItsStreamIsStillFreed) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    const unsigned long n = 500, q = 1017;
    DeviceCopy<float> points(random_floats(3 * n, 13));
    DeviceCopy<float> normals(random_floats(3 * n, 14));
    DeviceCopy<float> queries(random_floats(3 * q, 15));
    testing::internal::CaptureStdout();
    const auto engine = TorvexBackend<PointNormal>::CreateFromPoints(points.get(), normals.get(), n, 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const size_t allocations = cpu_device::control::live_allocations(0);
    const size_t bytes = cpu_device::control::live_bytes(0);
    for (bool tree : {true, false}) {
        SCOPED_TRACE(tree ? "compute" : "brute_force");
        cudaStream_t stream = nullptr;
        ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
        const unsigned long handle = reinterpret_cast<unsigned long>(stream);
        device_ptr<float> result = tree ? engine->compute(queries.get(), q, -1.0f, -1.0f, handle)
                                        : engine->brute_force(queries.get(), q, -1.0f, handle);
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        EXPECT_GT(cpu_device::control::live_bytes(0), bytes);
        ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
        result.reset();
        EXPECT_EQ(cpu_device::control::live_allocations(0), allocations);
        EXPECT_EQ(cpu_device::control::live_bytes(0), bytes);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "no error is left behind";
    }
}
#endif

// Arguments the kernels could not take are refused before anything is
// printed or allocated: device ordinals that do not exist, and counts beyond
// the 32-bit limit (queries too, before the stream is touched).
TEST(Backend, NonexistentDevicesAndOversizedCountsAreRefused) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    const int devices = device_count();
    const unsigned long too_many = 1ul << 32;
    DeviceCopy<float> values(random_floats(9 * 4, 16));
    DeviceCopy<unsigned> indices(std::vector<unsigned>(12, 0));
    const auto message_of = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const std::invalid_argument& e) {
            return std::string("invalid_argument: ") + e.what();
        } catch (const std::length_error& e) {
            return std::string("length_error: ") + e.what();
        }
        return std::string("<no exception>");
    };
    for (int device : {-1, devices, 7, 16}) {
        if (device >= 0 && device < devices) continue;
        SCOPED_TRACE("device " + std::to_string(device));
        const std::string expected = "invalid_argument: CUDA device " + std::to_string(device) +
                                     " does not exist (" + std::to_string(devices) +
                                     (devices == 1 ? " device" : " devices") + " present).";
        testing::internal::CaptureStdout();
        EXPECT_EQ(message_of([&] { TorvexBackend<Triangle>::CreateFromTriangles(values.get(), 4, device); }),
                  expected);
        EXPECT_EQ(message_of([&] { TorvexBackend<Triangle>::CreateFromMesh(values.get(), 12, indices.get(), 4, device); }),
                  expected);
        EXPECT_EQ(message_of([&] { TorvexBackend<PointNormal>::CreateFromPoints(values.get(), values.get(), 4, device); }),
                  expected);
        EXPECT_EQ(message_of([&] { TorvexBackend<PointNormal>::CreateForSolver(values.get(), 4, device); }), expected);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(current_device(), 0);
    }
    const std::string limit = " (the limit is 4294967295).";
    testing::internal::CaptureStdout();
    EXPECT_EQ(message_of([&] { TorvexBackend<Triangle>::CreateFromTriangles(values.get(), too_many, 0); }),
              "length_error: too many triangles: 4294967296" + limit);
    EXPECT_EQ(message_of([&] { TorvexBackend<PointNormal>::CreateFromPoints(values.get(), values.get(), too_many + 5, 0); }),
              "length_error: too many points: 4294967301" + limit);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    const auto engine = TorvexBackend<Triangle>::CreateFromTriangles(values.get(), 4, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(message_of([&] { engine->compute(values.get(), too_many, -1.0f, -1.0f, 0); }),
              "length_error: too many queries: 4294967296" + limit);
    EXPECT_EQ(message_of([&] { engine->brute_force(values.get(), too_many, -1.0f, 0); }),
              "length_error: too many queries: 4294967296" + limit);
}

// A query on a stream handle the runtime does not know raises a runtime error
// naming the handle and carrying the printed line; nothing stale is left for
// the next call, which succeeds.
TEST(Backend, QueriesOnAnInvalidStreamRaiseNamingTheHandle) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    const unsigned long n = 100, q = 10;
    DeviceCopy<float> points(random_floats(3 * n, 17));
    DeviceCopy<float> queries(random_floats(3 * q, 18));
    testing::internal::CaptureStdout();
    const auto engine = TorvexBackend<PointNormal>::CreateFromPoints(points.get(), points.get(), n, 0);
    testing::internal::GetCapturedStdout();
    cudaStream_t destroyed = nullptr;
    ASSERT_EQ(cudaStreamCreate(&destroyed), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(destroyed), cudaSuccess);
    for (unsigned long handle : {reinterpret_cast<unsigned long>(destroyed), 0x1234ul}) {
        for (bool tree : {true, false}) {
            SCOPED_TRACE(std::to_string(handle) + (tree ? " compute" : " brute_force"));
            testing::internal::CaptureStderr();
            std::string message;
            try {
                tree ? engine->compute(queries.get(), q, -1.0f, -1.0f, handle)
                     : engine->brute_force(queries.get(), q, -1.0f, handle);
            } catch (const CudaError& e) {
                message = e.what();
                EXPECT_EQ(e.status(), cudaErrorInvalidResourceHandle);
            }
            const std::string printed = testing::internal::GetCapturedStderr();
            EXPECT_EQ(message.rfind("invalid CUDA stream handle " + std::to_string(handle) + ": CUDA Runtime Error: ", 0),
                      0u)
                << message;
            EXPECT_EQ(message.substr(message.find("CUDA Runtime Error: ")) + "\n", printed);
            EXPECT_NE(printed.find(" = invalid resource handle"), std::string::npos) << printed;
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            testing::internal::CaptureStderr();
            EXPECT_NO_THROW(tree ? engine->compute(queries.get(), q, -1.0f, -1.0f, 0)
                                 : engine->brute_force(queries.get(), q, -1.0f, 0));
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no stale error is reported";
        }
    }
}

// The factories read their inputs after the work queued before them on the
// legacy default stream: normals cleared there just before the call are the
// normals the build sees, so every leaf expansion is zero.
TEST(Backend, FactoriesReadTheirInputsAfterTheLegacyStreamsWork) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    const unsigned long n = 20000;
    DeviceCopy<float> points(random_floats(3 * n, 19));
    DeviceCopy<float> normals(random_floats(3 * n, 20));
    ASSERT_EQ(cudaMemsetAsync(const_cast<float*>(normals.get()), 0, 3 * n * sizeof(float), nullptr), cudaSuccess);
    testing::internal::CaptureStdout();
    const auto engine = TorvexBackend<PointNormal>::CreateFromPoints(points.get(), normals.get(), n, 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(cudaEventSynchronize(engine->build_done), cudaSuccess);
    std::vector<unsigned short> halves(engine->leaf_count() * 32);  // 64 bytes per leaf
    ASSERT_EQ(cudaMemcpy(halves.data(), engine->leaf_coefficients, halves.size() * 2, cudaMemcpyDeviceToHost),
              cudaSuccess);
    for (size_t leaf = 0; leaf < engine->leaf_count(); ++leaf)
        for (size_t k = 0; k < 30; ++k)
            ASSERT_EQ(halves[leaf * 32 + k] & 0x7FFFu, 0u) << "leaf " << leaf << " value " << k;
}
