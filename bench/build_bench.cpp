// Build time of a triangle engine for small shared meshes (cow, 5.8k
// triangles; fandisk, 12.9k), the Stanford bunny and the bunny subdivided
// twice (~1.1M triangles) and three times (~4.4M), in one run:
//   BM_Build        the factory until build_done, in total;
//   BM_BuildStages  the same build waited for after each stage through its
//                   hook, each stage timed on the host (stage_*_ms counters;
//                   construct_ms: the engine's constructor, its buffers and
//                   stream, before the first stage),
//                   with the peak of the device allocations (peak_device_MB,
//                   CPU device only);
// then the 4.4M / 1.1M ratios of the medians and the process's peak resident
// memory. Meshes: TORVEX_MESH_DIR.
#include "../tests/cpp/test_build_inputs.h"

#include "geometry.h"
#include "build_pipeline.h"
#include "torvex_cuda.h"

#if defined(TORVEX_CPU_DEVICE)
#include <cpu_device/control.h>
#endif

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The inputs, by benchmark argument: a mesh file and how often it is subdivided.
struct BuildInput {
    char const* file;
    int subdivisions;
};
constexpr BuildInput INPUTS[] = {
    {"cow.obj", 0}, {"fandisk.obj", 0}, {"stanford-bunny.obj", 0}, {"stanford-bunny.obj", 2}, {"stanford-bunny.obj", 3},
};
constexpr int BUNNY_X16 = 3, BUNNY_X64 = 4;

std::vector<float> const& input_soup(int input) {
    static std::map<int, std::vector<float>> cache;
    auto found = cache.find(input);
    if (found != cache.end()) return found->second;
    tree_test::Mesh mesh;
    if (!tree_test::load_obj(tree_test::mesh_dir() + "/" + INPUTS[input].file, mesh)) return cache[input];
    for (int s = 0; s < INPUTS[input].subdivisions; ++s) mesh = tree_test::subdivide(mesh);
    return cache[input] = tree_test::soup(mesh);
}

void skip_missing(benchmark::State& state, int input) {
    state.SkipWithError((std::string(INPUTS[input].file) + " not found in TORVEX_MESH_DIR").c_str());
}

std::size_t device_bytes() {
#if defined(TORVEX_CPU_DEVICE)
    return cpu_device::control::live_bytes(0);
#else
    return 0;
#endif
}

// The soup copied to device memory, as the factories expect their input.
class DeviceSoup {
public:
    explicit DeviceSoup(std::vector<float> const& soup) : count_(soup.size() / 9) {
        if (cudaMalloc(reinterpret_cast<void**>(&data_), soup.size() * sizeof(float)) != cudaSuccess) data_ = nullptr;
        if (data_ != nullptr) cudaMemcpy(data_, soup.data(), soup.size() * sizeof(float), cudaMemcpyHostToDevice);
    }
    DeviceSoup(DeviceSoup const&) = delete;
    DeviceSoup& operator=(DeviceSoup const&) = delete;
    ~DeviceSoup() {
        if (data_ != nullptr) cudaFree(data_);
    }
    float const* get() const { return data_; }
    unsigned long count() const { return count_; }

private:
    float* data_ = nullptr;
    unsigned long count_ = 0;
};

void BM_Build(benchmark::State& state) {
    std::vector<float> const& soup = input_soup(static_cast<int>(state.range(0)));
    if (soup.empty()) {
        skip_missing(state, static_cast<int>(state.range(0)));
        return;
    }
    const DeviceSoup input(soup);
    if (input.get() == nullptr) {
        state.SkipWithError("no device memory for the input");
        return;
    }
    const unsigned long n = input.count();
    for (auto _ : state) {
        auto backend = TorvexBackend<Triangle>::CreateFromTriangles(input.get(), n, 0);
        cudaEventSynchronize(backend->build_done);
        state.PauseTiming();
        backend.reset();
        state.ResumeTiming();
    }
    state.counters["triangles"] = static_cast<double>(n);
    state.counters["ns_per_triangle"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

// The build's stages run by the build itself, each one waited for and timed
// through its hook; the device allocations are sampled at every stage's end,
// before the release of its dead inputs (their peak).
void BM_BuildStages(benchmark::State& state) {
    std::vector<float> const& soup = input_soup(static_cast<int>(state.range(0)));
    if (soup.empty()) {
        skip_missing(state, static_cast<int>(state.range(0)));
        return;
    }
    const DeviceSoup input(soup);
    if (input.get() == nullptr) {
        state.SkipWithError("no device memory for the input");
        return;
    }
    const unsigned long n = input.count();
    std::map<BuildStage, double> sums;
    std::size_t peak = 0;
    double construct = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto b = std::make_unique<TorvexBackend<Triangle>>(n, 0);
        cudaStreamSynchronize(b->stream);
        BuildState<Triangle> build(*b);
        build.elements = input.get();
        auto clock = std::chrono::steady_clock::now();
        construct += std::chrono::duration<double, std::milli>(clock - start).count();
        run_build_stages<Triangle>(build, BuildStage::morton_codes, [&](BuildStage stage, BuildState<Triangle>&) {
            cudaStreamSynchronize(b->stream);
            const auto now = std::chrono::steady_clock::now();
            sums[stage] += std::chrono::duration<double, std::milli>(now - clock).count();
            peak = std::max(peak, device_bytes());
            clock = now;
        });
        cudaStreamSynchronize(b->stream);
        state.PauseTiming();
        b.reset();
        state.ResumeTiming();
    }
    for (auto const& [stage, sum] : sums)
        state.counters[std::string("stage_") + build_stage_name(stage) + "_ms"] =
            sum / static_cast<double>(state.iterations());
    state.counters["construct_ms"] = construct / static_cast<double>(state.iterations());
    state.counters["triangles"] = static_cast<double>(n);
    state.counters["peak_device_MB"] = static_cast<double>(peak) / (1 << 20);
}

// Small builds are dominated by fixed costs and noisy: more repetitions.
void inputs(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(1)->ReportAggregatesOnly(true)->UseRealTime();
}
BENCHMARK(BM_Build)->Apply(inputs)->DenseRange(0, 2)->Repetitions(15);
BENCHMARK(BM_Build)->Apply(inputs)->DenseRange(BUNNY_X16, BUNNY_X64)->Repetitions(3);
BENCHMARK(BM_BuildStages)->Apply(inputs)->DenseRange(0, 2)->Repetitions(15);
BENCHMARK(BM_BuildStages)->Apply(inputs)->DenseRange(BUNNY_X16, BUNNY_X64)->Repetitions(3);

// Keeps the medians so that the ratios can be printed after the run.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (Run const& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[r.run_name.function_name + "/" + r.run_name.args] = r;
    }
    std::map<std::string, Run> medians;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](std::string const& name) {
        const auto small = reporter.medians.find(name + "/" + std::to_string(BUNNY_X16));
        const auto large = reporter.medians.find(name + "/" + std::to_string(BUNNY_X64));
        if (small == reporter.medians.end() || large == reporter.medians.end()) return;
        std::printf("%s: 4.4M / 1.1M median time ratio %.2f (element ratio %.2f)\n", name.c_str(),
                    large->second.GetAdjustedRealTime() / small->second.GetAdjustedRealTime(),
                    large->second.counters.at("triangles").value / small->second.counters.at("triangles").value);
        for (auto const& [key, counter] : large->second.counters)
            if (key.rfind("stage_", 0) == 0 && small->second.counters.at(key).value > 0)
                std::printf("  %-22s %9.1f ms / %9.1f ms = %.2f\n", key.c_str(), counter.value,
                            small->second.counters.at(key).value, counter.value / small->second.counters.at(key).value);
    };
    ratio("BM_Build");
    ratio("BM_BuildStages");
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident memory of the process: %.1f MB\n", usage.ru_maxrss / 1024.0);
    benchmark::Shutdown();
    return 0;
}
