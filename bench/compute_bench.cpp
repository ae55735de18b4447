// compute: accuracy and cost against beta, and throughput against brute_force
// on the same engine and queries, in one run.
//
//   Accuracy/<scene>/beta:<b>   compute at beta b (0.5 ... 8) on 10^5 queries;
//                               counters: mean, p99 and largest absolute error
//                               against brute_force, queries per second.
//   Throughput/<scene>/<query>  compute (default beta) and brute_force on the
//                               same queries: queries per second; the summary
//                               at the end prints their ratio and how long the
//                               host spent in each call before it returned.
//
//   --contract-out FILE         (CPU build) the warp walk, the CUDA build's,
//                               run on the CPU device beside compute (the CPU
//                               walk) on the first three scenes at beta 1, 2.3
//                               and 4: both walks' errors against brute_force
//                               and their times (and, in the statistics build,
//                               the warp walk's work); the table goes to FILE
//                               (bench/results/walk_contract.md).
//
// Scenes: the Stanford bunny (69,451 triangles), the teapot, a point cloud
// made of the bunny's triangle centres with their scaled normals, and the
// bunny subdivided twice (1,111,216 triangles; 10^4 queries there, brute
// force being slow on the CPU device). Queries: 80% uniform in the bounding
// box grown by a quarter of its extent per side, 20% at 0.5% of the box
// diagonal in front of or behind random elements. Meshes from
// TORVEX_MESH_DIR.
//
// Statistics build: configure with -DCMAKE_CXX_FLAGS=-DTORVEX_TRAVERSAL_STATS
// (and the same in CMAKE_CUDA_FLAGS for the CUDA build). The summary then adds
// the work per query (nodes visited, far-field evaluations, exact element
// evaluations, warp operations) and an estimate of the share of the walk's
// time spent in warp operations: their count times the cost of one warp
// operation measured by a kernel that does nothing else, on the same grid.
#include "bench_report.h"
#include "geometry.h"
#include "kernels/launch.h"
#include "kernels/morton.h"
#include "kernels/traversal.h"
#include "torvex_cuda.h"
#include "utils.h"
#include "vec3.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string mesh_path(std::string const& name) {
    const char* folder = std::getenv("TORVEX_MESH_DIR");
    return std::string(folder != nullptr ? folder : TORVEX_MESH_DIR) + "/" + name;
}

// Triangles of an OBJ file (polygons as fans); empty if unreadable.
std::vector<Triangle> load_triangles(std::string const& path) {
    std::ifstream file(path);
    std::vector<Vec3> vertices;
    std::vector<Triangle> triangles;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string tag;
        fields >> tag;
        if (tag == "v") {
            Vec3 v{};
            fields >> v.x >> v.y >> v.z;
            vertices.push_back(v);
        } else if (tag == "f") {
            std::vector<std::size_t> corners;
            std::string corner;
            while (fields >> corner) corners.push_back(std::stoul(corner.substr(0, corner.find('/'))) - 1);
            for (std::size_t k = 2; k < corners.size(); ++k)
                triangles.push_back({vertices[corners[0]], vertices[corners[k - 1]], vertices[corners[k]]});
        }
    }
    return triangles;
}

// Each triangle into four at its edge midpoints: the same surface.
std::vector<Triangle> subdivide(std::vector<Triangle> const& in) {
    std::vector<Triangle> out;
    out.reserve(4 * in.size());
    for (Triangle const& t : in) {
        const Vec3 ab = (t.p0 + t.p1) * 0.5f, bc = (t.p1 + t.p2) * 0.5f, ca = (t.p2 + t.p0) * 0.5f;
        out.push_back({t.p0, ab, ca});
        out.push_back({ab, t.p1, bc});
        out.push_back({ca, bc, t.p2});
        out.push_back({ab, bc, ca});
    }
    return out;
}

std::vector<PointNormal> centre_cloud(std::vector<Triangle> const& triangles) {
    std::vector<PointNormal> points;
    for (Triangle const& t : triangles) points.push_back({t.centroid(), t.get_scaled_normal()});
    return points;
}

template <typename T>
T* to_device(std::vector<T> const& host) {
    void* memory = nullptr;
    CHECK_CUDA(cudaMalloc(&memory, host.size() * sizeof(T)));
    CHECK_CUDA(cudaMemcpy(memory, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice));
    return static_cast<T*>(memory);
}

std::vector<float> to_host(float const* device, std::size_t count) {
    std::vector<float> host(count);
    CHECK_CUDA(cudaDeviceSynchronize());
    CHECK_CUDA(cudaMemcpy(host.data(), device, count * sizeof(float), cudaMemcpyDeviceToHost));
    return host;
}

template <typename E>
std::vector<Vec3> make_queries(std::vector<E> const& elements, std::size_t n, unsigned seed) {
    Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
    for (E const& e : elements) {
        const Vec3 c = e.centroid();
        lo = {std::min(lo.x, c.x), std::min(lo.y, c.y), std::min(lo.z, c.z)};
        hi = {std::max(hi.x, c.x), std::max(hi.y, c.y), std::max(hi.z, c.z)};
    }
    const Vec3 extent = hi - lo;
    const float diagonal = extent.length();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(-0.25f, 1.25f);
    std::vector<Vec3> queries;
    while (queries.size() < n) {
        if (queries.size() % 5 != 4) {
            queries.push_back({lo.x + unit(rng) * extent.x, lo.y + unit(rng) * extent.y, lo.z + unit(rng) * extent.z});
            continue;
        }
        E const& e = elements[rng() % elements.size()];
        const Vec3 normal = e.get_scaled_normal();
        const float length = normal.length();
        if (!(length > 0.0f)) continue;
        const float side = (queries.size() / 5) % 2 == 0 ? 1.0f : -1.0f;
        queries.push_back(e.centroid() + normal * (side * 0.005f * diagonal / length));
    }
    return queries;
}

// One engine with its queries (on the device) and, once asked for, the
// brute-force reference.
struct Scene {
    std::string name;
    std::unique_ptr<TorvexBackend<Triangle>> triangles;
    std::unique_ptr<TorvexBackend<PointNormal>> points;
    std::size_t query_count = 0;
    float* queries = nullptr;
    std::vector<float> reference;

    device_ptr<float> compute(float beta) const {
        return triangles ? triangles->compute(queries, query_count, beta, -1.0f, 0)
                         : points->compute(queries, query_count, beta, -1.0f, 0);
    }
    device_ptr<float> brute_force() const {
        return triangles ? triangles->brute_force(queries, query_count, -1.0f, 0)
                         : points->brute_force(queries, query_count, -1.0f, 0);
    }
    std::vector<float> const& exact() {
        if (reference.empty()) {
            const device_ptr<float> r = brute_force();
            reference = to_host(r.get(), query_count);
        }
        return reference;
    }
};

std::unique_ptr<Scene> triangle_scene(std::string name, std::vector<Triangle> const& triangles, std::size_t n) {
    auto scene = std::make_unique<Scene>();
    scene->name = std::move(name);
    float* soup = reinterpret_cast<float*>(to_device(triangles));
    scene->triangles = TorvexBackend<Triangle>::CreateFromTriangles(soup, triangles.size(), 0);
    CHECK_CUDA(cudaDeviceSynchronize());
    CHECK_CUDA(cudaFree(soup));
    scene->query_count = n;
    scene->queries = reinterpret_cast<float*>(to_device(make_queries(triangles, n, 1)));
    return scene;
}

std::unique_ptr<Scene> point_scene(std::string name, std::vector<PointNormal> const& cloud, std::size_t n) {
    auto scene = std::make_unique<Scene>();
    scene->name = std::move(name);
    std::vector<Vec3> positions, normals;
    for (PointNormal const& p : cloud) {
        positions.push_back(p.position);
        normals.push_back(p.normal);
    }
    float* d_positions = reinterpret_cast<float*>(to_device(positions));
    float* d_normals = reinterpret_cast<float*>(to_device(normals));
    scene->points = TorvexBackend<PointNormal>::CreateFromPoints(d_positions, d_normals, cloud.size(), 0);
    CHECK_CUDA(cudaDeviceSynchronize());
    CHECK_CUDA(cudaFree(d_positions));
    CHECK_CUDA(cudaFree(d_normals));
    scene->query_count = n;
    scene->queries = reinterpret_cast<float*>(to_device(make_queries(cloud, n, 2)));
    return scene;
}

struct Errors {
    double mean, p99, max;
};

Errors errors_of(std::vector<float> const& values, std::vector<float> const& reference) {
    std::vector<double> e(values.size());
    double total = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        e[i] = std::fabs(double(values[i]) - reference[i]);
        total += e[i];
    }
    std::sort(e.begin(), e.end());
    return {total / e.size(), e[static_cast<std::size_t>(0.99 * (e.size() - 1))], e.back()};
}

// Wall seconds of one call, finished on the device.
template <typename F>
double timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    CHECK_CUDA(cudaDeviceSynchronize());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::map<std::string, std::vector<double>> g_seconds;  // per benchmark name, every iteration

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void accuracy(benchmark::State& state, Scene* scene, float beta) {
    std::vector<float> const& reference = scene->exact();
    device_ptr<float> result;
    for (auto _ : state) {
        const double s = timed([&] { result = scene->compute(beta); });
        state.SetIterationTime(s);
    }
    const Errors e = errors_of(to_host(result.get(), scene->query_count), reference);
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(scene->query_count));
    state.counters["mean_err"] = e.mean;
    state.counters["p99_err"] = e.p99;
    state.counters["max_err"] = e.max;
}

// Also keeps the host time until the call returned (the work queued, not
// finished): a query must not wait for the device.
void throughput(benchmark::State& state, Scene* scene, bool tree) {
    const std::string key = scene->name + (tree ? "/compute" : "/brute_force");
    for (auto _ : state) {
        double queued = 0;
        const double s = timed([&] {
            const auto start = std::chrono::steady_clock::now();
            device_ptr<float> r = tree ? scene->compute(-1.0f) : scene->brute_force();
            queued = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            CHECK_CUDA(cudaDeviceSynchronize());
            benchmark::DoNotOptimize(r.get());
        });
        state.SetIterationTime(s);
        g_seconds[key].push_back(s);
        g_seconds[key + "/queued"].push_back(queued);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(scene->query_count));
}

#if defined(TORVEX_TRAVERSAL_STATS)
// The same grid as the walk, every warp doing nothing but warp operations
// (alternating butterfly shuffles and ballots, as in the exact leaf sums).
__global__ void warp_operations_kernel(float* out, unsigned rounds) {
    float v = static_cast<float>(threadIdx.x);
    unsigned votes = 0;
    for (unsigned r = 0; r < rounds; ++r) {
        v += __shfl_xor_sync(0xFFFFFFFFu, v, 1 + (r & 15));
        votes += __ballot_sync(0xFFFFFFFFu, v > 0.0f);
    }
    if (threadIdx.x == 0 && blockIdx.x == 0) out[0] = v + static_cast<float>(votes);
}

double seconds_per_warp_operation() {
    int blocks = 0;
    CHECK_CUDA(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, warp_operations_kernel, 128, 0));
    cudaDeviceProp properties{};
    CHECK_CUDA(cudaGetDeviceProperties(&properties, 0));
    const unsigned grid = static_cast<unsigned>(blocks * properties.multiProcessorCount);
    const unsigned rounds = 2000;
    float* out = nullptr;
    CHECK_CUDA(cudaMalloc(&out, sizeof(float)));
    const double s = timed([&] {
        CHECK_CUDA(torvex::launch_kernel(warp_operations_kernel, dim3(grid), dim3(128), 0, nullptr, out, rounds));
    });
    CHECK_CUDA(cudaFree(out));
    // Per warp operation of one warp, in wall time of the whole grid.
    return s / (2.0 * rounds * grid * 4.0);
}
#endif

void print_summary(std::vector<std::unique_ptr<Scene>>& scenes) {
    std::printf("\ncompute against brute_force, same engine and queries (median seconds per call):\n");
    for (auto const& scene : scenes) {
        const double c = median(g_seconds[scene->name + "/compute"]);
        const double b = median(g_seconds[scene->name + "/brute_force"]);
        if (c > 0 && b > 0)
            std::printf("  %-16s %8zu queries: compute %.4f s (%.3g q/s), brute_force %.4f s (%.3g q/s), ratio %.1f\n",
                        scene->name.c_str(), scene->query_count, c, scene->query_count / c, b,
                        scene->query_count / b, b / c);
    }
    std::printf("\nhost time until the call returns, of the time until its result is ready (medians):\n");
    for (auto const& scene : scenes)
        for (const char* query : {"/compute", "/brute_force"}) {
            const std::string key = scene->name + query;
            if (!g_seconds[key].empty())
                std::printf("  %-28s returns after %.6f s of %.4f s\n", key.c_str(), median(g_seconds[key + "/queued"]),
                            median(g_seconds[key]));
        }
#if defined(TORVEX_TRAVERSAL_STATS)
    const double per_op = seconds_per_warp_operation();
    std::printf("\nwork at the default beta (statistics build); one warp operation of one warp costs %.3g us of wall time"
                " with the whole grid busy\n",
                per_op * 1e6);
    for (auto const& scene : scenes) {
        reset_traversal_stats();
        const double s = timed([&] { device_ptr<float> r = scene->compute(-1.0f); });
        const TraversalStats t = read_traversal_stats();
        const double q = static_cast<double>(scene->query_count);
        const double batches = static_cast<double>(t.batches);
        std::printf("  %-17s per batch of 32: %.1f nodes visited, %.1f exact leaf loads, %.0f warp operations;"
                    " per query: %.1f inner-node tests, %.1f node and %.1f leaf far fields, %.1f exact leaves,"
                    " %.0f exact element evaluations; %llu overflow children; warp operations ~%.0f%% of %.3f s\n",
                    scene->name.c_str(), t.node_visits / batches, t.exact_leaf_visits / batches,
                    t.warp_operations / batches, t.lane_node_tests / q, t.node_far_fields / q, t.leaf_far_fields / q,
                    t.exact_lane_leaves / q, t.exact_element_evaluations / q,
                    static_cast<unsigned long long>(t.overflow_children), 100.0 * t.warp_operations * per_op / s, s);
    }
#endif
}

// The warp walk on `engine` for the scene's queries, in the order compute
// takes them.
template <typename G>
device_ptr<float> warp_walk(TorvexBackend<G> const& engine, Scene const& scene, float beta) {
    const std::size_t n = scene.query_count;
    Vec3 const* queries = reinterpret_cast<Vec3 const*>(scene.queries);
    unsigned* order = nullptr;
    unsigned long long* counter = nullptr;
    CHECK_CUDA(cudaMalloc(&order, n * sizeof(unsigned)));
    CHECK_CUDA(cudaMalloc(&counter, sizeof(unsigned long long)));
    device_ptr<float> out = allocate_result(n, nullptr);
    order_queries(queries, n, engine.frame, order, nullptr);
    const ComputeWindingNumbersParams<G> params{queries,
                                                order,
                                                engine.bvh8_nodes,
                                                engine.leaf_pointers,
                                                engine.leaf_coefficients,
                                                SoAView<G>{engine.geometry, engine.count},
                                                static_cast<unsigned>(n),
                                                static_cast<unsigned>(engine.count),
                                                out.get(),
                                                counter,
                                                beta,
                                                0.004f,
                                                engine.scale};
    compute_winding_numbers_warp_walk(params, engine.walk_grid, nullptr);
    CHECK_CUDA(cudaDeviceSynchronize());
    CHECK_CUDA(cudaFree(order));
    CHECK_CUDA(cudaFree(counter));
    return out;
}

// Both walks of the CPU build on the same engines and queries, one after the
// other at each beta: errors against brute_force and wall times.
void write_contract(std::vector<std::unique_ptr<Scene>>& scenes, std::string const& out_path) {
    std::ostringstream table;
    table << "| scene | beta | CPU walk mean error | warp walk mean error | warp / CPU | CPU walk p99 | warp walk p99"
             " | CPU walk s | warp walk s |"
#if defined(TORVEX_TRAVERSAL_STATS)
             " warp walk nodes per batch of 32 | exact element evaluations per query |"
#endif
             "\n|---|---|---|---|---|---|---|---|---|"
#if defined(TORVEX_TRAVERSAL_STATS)
             "---|---|"
#endif
             "\n";
    for (std::size_t s = 0; s < 3 && s < scenes.size(); ++s) {
        Scene& scene = *scenes[s];
        std::vector<float> const& reference = scene.exact();
        for (float beta : {1.0f, 2.3f, 4.0f}) {
            device_ptr<float> cpu_result, warp_result;
            const double cpu_seconds = timed([&] { cpu_result = scene.compute(beta); });
#if defined(TORVEX_TRAVERSAL_STATS)
            reset_traversal_stats();
#endif
            const double warp_seconds = timed([&] {
                warp_result = scene.triangles ? warp_walk(*scene.triangles, scene, beta)
                                              : warp_walk(*scene.points, scene, beta);
            });
            const Errors cpu = errors_of(to_host(cpu_result.get(), scene.query_count), reference);
            const Errors warp = errors_of(to_host(warp_result.get(), scene.query_count), reference);
            char line[400];
            std::snprintf(line, sizeof(line), "| %s | %.1f | %.3g | %.3g | %.2f | %.3g | %.3g | %.2f | %.2f |",
                          scene.name.c_str(), beta, cpu.mean, warp.mean, warp.mean / cpu.mean, cpu.p99, warp.p99,
                          cpu_seconds, warp_seconds);
            table << line;
#if defined(TORVEX_TRAVERSAL_STATS)
            const TraversalStats t = read_traversal_stats();
            std::snprintf(line, sizeof(line), " %.1f | %.0f |", double(t.node_visits) / double(t.batches),
                          double(t.exact_element_evaluations) / double(scene.query_count));
            table << line;
#endif
            table << "\n";
        }
    }
    std::ostringstream doc;
    doc << "# The warp walk beside the CPU walk\n\n"
        << "Machine: " << command_output("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2") << ", "
        << command_output("nproc") << " cores available, load average " << command_output("cut -d' ' -f1 /proc/loadavg")
        << ". Commit " << command_output("git rev-parse --short HEAD 2>/dev/null") << ", " << now_utc() << ".\n\n"
        << "The CPU build's compute (the CPU walk, float records) and the CUDA build's warp walk (11-bit node and "
           "half leaf records) run on the CPU device, on the same engine and queries (bench/compute_bench.cpp: 80% "
           "uniform in the box grown by a quarter per side, 20% at 0.5% of the diagonal in front of or behind "
           "elements; 10^5 per scene), one call each; errors are absolute, against brute_force."
#if defined(TORVEX_TRAVERSAL_STATS)
           " Statistics build (-DCMAKE_CXX_FLAGS=-DTORVEX_TRAVERSAL_STATS): the warp walk's work counters are its"
           " own (a batch is 32 queries)."
#endif
           " Written by `compute_bench --benchmark_filter=NONE --contract-out FILE`."
           "\n\n"
        << table.str();
    std::printf("\n%s", doc.str().c_str());
    if (!out_path.empty()) std::ofstream(out_path) << doc.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::string contract_out;
    bool contract = false;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--contract-out") == 0) {
            contract = true;
            contract_out = argv[i + 1];
            for (int j = i; j + 2 < argc + 1; ++j) argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    benchmark::Initialize(&argc, argv);
    const std::vector<Triangle> bunny = load_triangles(mesh_path("stanford-bunny.obj"));
    const std::vector<Triangle> teapot = load_triangles(mesh_path("teapot.obj"));
    if (bunny.empty() || teapot.empty()) {
        std::fprintf(stderr, "meshes not found in %s\n", mesh_path("").c_str());
        return 1;
    }
    std::vector<std::unique_ptr<Scene>> scenes;
    scenes.push_back(triangle_scene("bunny", bunny, 100000));
    scenes.push_back(triangle_scene("teapot", teapot, 100000));
    scenes.push_back(point_scene("bunny_points", centre_cloud(bunny), 100000));
    scenes.push_back(triangle_scene("bunny_x16", subdivide(subdivide(bunny)), 10000));
    scenes.push_back(triangle_scene("bunny_1e6_queries", bunny, 1000000));

    for (std::size_t s = 0; s < 3; ++s)
        for (float beta : {0.5f, 1.0f, 2.0f, 2.3f, 3.0f, 4.0f, 8.0f}) {
            char name[96];
            std::snprintf(name, sizeof(name), "Accuracy/%s/beta:%.1f", scenes[s]->name.c_str(), beta);
            benchmark::RegisterBenchmark(name, accuracy, scenes[s].get(), beta)
                ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
        }
    for (std::size_t s = 0; s < scenes.size(); ++s) {
        const bool huge = scenes[s]->query_count >= 1000000;
        // Each call takes seconds on the CPU device: three calls of compute
        // (one for 10^6 queries) and one of brute_force give the medians.
        benchmark::RegisterBenchmark(("Throughput/" + scenes[s]->name + "/compute").c_str(), throughput,
                                     scenes[s].get(), true)
            ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(huge ? 1 : 3);
        if (!huge)
            benchmark::RegisterBenchmark(("Throughput/" + scenes[s]->name + "/brute_force").c_str(), throughput,
                                         scenes[s].get(), false)
                ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
    }
    benchmark::RunSpecifiedBenchmarks();
    print_summary(scenes);
    if constexpr (torvex::CPU_BUILD)
        if (contract) write_contract(scenes, contract_out);
    for (auto const& scene : scenes) CHECK_CUDA(cudaFree(scene->queries));
    benchmark::Shutdown();
    return 0;
}
