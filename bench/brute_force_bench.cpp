// Brute-force throughput (element-query pairs per second) of the engine's
// kernel on the current device, next to a plain multithreaded C++ loop that
// computes one scalar compensated sum per query over the same sorted elements
// in the same run (the CPU build's kernel sums in eight compensated lanes, so
// there the two differ by rounding only). Mesh: the Stanford bunny from TORVEX_MESH_DIR. The plain loop
// uses one std::thread per CPU of the process's affinity mask, so running
// under `taskset -c 0-(k-1)` measures both on k cores.
#include "geometry.h"
#include "torvex_cuda.h"
#include "utils.h"
#include "vec3.h"

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string mesh_path() {
    const char* folder = std::getenv("TORVEX_MESH_DIR");
    return std::string(folder != nullptr ? folder : TORVEX_MESH_DIR) + "/stanford-bunny.obj";
}

// Triangle soup (9 floats per triangle) of an OBJ file; empty if unreadable.
std::vector<float> load_soup(std::string const& path) {
    std::ifstream file(path);
    std::vector<float> vertices, soup;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string tag;
        fields >> tag;
        if (tag == "v") {
            float x, y, z;
            fields >> x >> y >> z;
            vertices.insert(vertices.end(), {x, y, z});
        } else if (tag == "f") {
            std::string corner;
            for (int k = 0; k < 3 && fields >> corner; ++k) {
                const std::size_t index = std::stoul(corner.substr(0, corner.find('/'))) - 1;
                soup.insert(soup.end(), vertices.begin() + 3 * index, vertices.begin() + 3 * index + 3);
            }
        }
    }
    return soup;
}

unsigned affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(CPU_COUNT(&set));
}

template <typename T>
device_ptr<T> upload(std::vector<T> const& host) {
    void* memory = nullptr;
    CHECK_CUDA(cudaMalloc(&memory, host.size() * sizeof(T)));
    CHECK_CUDA(cudaMemcpy(memory, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice));
    return device_ptr<T>(static_cast<T*>(memory), CudaDeleter{nullptr});
}

struct Scene {
    std::unique_ptr<TorvexBackend<Triangle>> engine;
    std::vector<Triangle> sorted;  // the engine's sorted elements, unscaled
    std::vector<Vec3> queries;     // uniform in the bunny's box grown by 20% per side
    device_ptr<float> device_queries;
};

Scene* scene() {
    static std::unique_ptr<Scene> instance = [] {
        const std::vector<float> soup = load_soup(mesh_path());
        if (soup.empty()) return std::unique_ptr<Scene>();
        auto s = std::make_unique<Scene>();
        const auto device_soup = upload(soup);
        const unsigned long n = soup.size() / 9;
        s->engine = TorvexBackend<Triangle>::CreateFromTriangles(device_soup.get(), n, 0);
        std::vector<float> soa(9 * n);
        CHECK_CUDA(cudaDeviceSynchronize());
        CHECK_CUDA(cudaMemcpy(soa.data(), s->engine->geometry, soa.size() * sizeof(float), cudaMemcpyDeviceToHost));
        const float inv_scale = 1.0f / s->engine->scale;
        const SoAView<Triangle> view{soa.data(), n};
        for (unsigned i = 0; i < n; ++i) {
            const Triangle t = Triangle::load(view, i, static_cast<unsigned>(n));
            s->sorted.push_back({t.p0 * inv_scale, t.p1 * inv_scale, t.p2 * inv_scale});
        }
        Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
        for (std::size_t k = 0; k < soup.size(); k += 3) {
            lo = {std::min(lo.x, soup[k]), std::min(lo.y, soup[k + 1]), std::min(lo.z, soup[k + 2])};
            hi = {std::max(hi.x, soup[k]), std::max(hi.y, soup[k + 1]), std::max(hi.z, soup[k + 2])};
        }
        const Vec3 grow = (hi - lo) * 0.2f;
        std::mt19937 rng(2024);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int i = 0; i < 100000; ++i) {
            const Vec3 f{u(rng), u(rng), u(rng)};
            const Vec3 span = (hi - lo) + grow * 2.0f;
            s->queries.push_back({lo.x - grow.x + f.x * span.x, lo.y - grow.y + f.y * span.y,
                                  lo.z - grow.z + f.z * span.z});
        }
        s->device_queries = upload(std::vector<float>(&s->queries[0].x, &s->queries[0].x + 3 * s->queries.size()));
        return s;
    }();
    return instance.get();
}

// The same compensated sum in the same element order as the kernel.
float plain_sum(std::vector<Triangle> const& elements, Vec3 const& q) {
    float sum = 0.0f, compensation = 0.0f;
    for (const Triangle& t : elements) {
        const float y = t.contributionToQuery(q, 250.0f) - compensation;
        const float v = sum + y;
        compensation = (v - sum) - y;
        sum = v;
    }
    return sum;
}

void plain_threads(Scene const& s, unsigned query_count, unsigned threads, std::vector<float>& out) {
    std::vector<std::thread> pool;
    const unsigned chunk = (query_count + threads - 1) / threads;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const unsigned end = std::min(query_count, (t + 1) * chunk);
            for (unsigned i = t * chunk; i < end; ++i) out[i] = plain_sum(s.sorted, s.queries[i]);
        });
    }
    for (std::thread& thread : pool) thread.join();
}

void set_counters(benchmark::State& state, Scene const& s, unsigned query_count, unsigned threads) {
    const double pairs = double(s.sorted.size()) * query_count;
    state.counters["pairs_per_second"] = benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["cpus"] = threads;
    state.counters["elements"] = double(s.sorted.size());
}

void BM_BruteForceEngine(benchmark::State& state) {
    Scene* s = scene();
    if (s == nullptr) return state.SkipWithError(("mesh not found: " + mesh_path()).c_str());
    const unsigned q = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        device_ptr<float> result = s->engine->brute_force(s->device_queries.get(), q, -1.0f, 0);
        CHECK_CUDA(cudaDeviceSynchronize());
        benchmark::DoNotOptimize(result.get());
    }
    set_counters(state, *s, q, affinity_cpus());

    // The plain loop must compute these sums (to rounding), or the comparison is void.
    const unsigned check = std::min(q, 256u);
    device_ptr<float> result = s->engine->brute_force(s->device_queries.get(), check, -1.0f, 0);
    std::vector<float> engine_values(check), plain_values(check);
    CHECK_CUDA(cudaDeviceSynchronize());
    CHECK_CUDA(cudaMemcpy(engine_values.data(), result.get(), check * sizeof(float), cudaMemcpyDeviceToHost));
    plain_threads(*s, check, affinity_cpus(), plain_values);
    double largest = 0.0;
    for (unsigned i = 0; i < check; ++i) largest = std::max(largest, double(std::fabs(engine_values[i] - plain_values[i])));
    state.counters["max_diff_vs_plain"] = largest;
}

void BM_PlainThreads(benchmark::State& state) {
    Scene* s = scene();
    if (s == nullptr) return state.SkipWithError(("mesh not found: " + mesh_path()).c_str());
    const unsigned q = static_cast<unsigned>(state.range(0));
    const unsigned threads = affinity_cpus();
    std::vector<float> out(q);
    for (auto _ : state) {
        plain_threads(*s, q, threads, out);
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state, *s, q, threads);
}

// Registered pairwise per query count, so each pair runs side by side. One
// iteration per run (a run takes seconds); ask for repetitions on the command
// line: --benchmark_repetitions=3 --benchmark_report_aggregates_only=true.
const bool registered = [] {
    for (long queries : {10000L, 100000L}) {
        benchmark::RegisterBenchmark("BM_BruteForceEngine", BM_BruteForceEngine)->Arg(queries)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
        benchmark::RegisterBenchmark("BM_PlainThreads", BM_PlainThreads)->Arg(queries)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    }
    return true;
}();

}  // namespace
