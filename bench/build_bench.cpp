// Build time of a triangle engine for the Stanford bunny and for the bunny
// subdivided twice (~1.1M triangles) and three times (~4.4M), in one run:
//   BM_Build        the factory until build_done, in total;
//   BM_BuildStages  the same stages queued one by one, each timed on the host
//                   (stage_*_ms counters), with the peak of the device
//                   allocations (peak_device_MB, CPU device only);
// then the 4.4M / 1.1M ratios of the medians and the process's peak resident
// memory. Mesh: TORVEX_MESH_DIR/stanford-bunny.obj.
#include "../tests/cpp/test_build_inputs.h"

#include "binary_node.h"
#include "bvh8.h"
#include "geometry.h"
#include "kernels/binary2bvh8.h"
#include "kernels/build_binary_tree.h"
#include "kernels/bvh8_m2m.h"
#include "tailor_coefficients.h"
#include "thrust_policy.h"
#include "torvex_cuda.h"

#if defined(TORVEX_CPU_DEVICE)
#include <cpu_device/control.h>
#endif

#include <benchmark/benchmark.h>
#include <thrust/fill.h>
#include <thrust/gather.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/transform_iterator.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<float> const& bunny_soup(int subdivisions) {
    static std::map<int, std::vector<float>> cache;
    auto found = cache.find(subdivisions);
    if (found != cache.end()) return found->second;
    tree_test::Mesh mesh;
    if (!tree_test::load_obj(tree_test::mesh_dir() + "/stanford-bunny.obj", mesh)) return cache[subdivisions];
    for (int s = 0; s < subdivisions; ++s) mesh = tree_test::subdivide(mesh);
    return cache[subdivisions] = tree_test::soup(mesh);
}

std::size_t device_bytes() {
#if defined(TORVEX_CPU_DEVICE)
    return cpu_device::control::live_bytes(0);
#else
    return 0;
#endif
}

void BM_Build(benchmark::State& state) {
    std::vector<float> const& soup = bunny_soup(static_cast<int>(state.range(0)));
    if (soup.empty()) {
        state.SkipWithError("stanford-bunny.obj not found in TORVEX_MESH_DIR");
        return;
    }
    const unsigned long n = soup.size() / 9;
    for (auto _ : state) {
        auto backend = TorvexBackend<Triangle>::CreateFromTriangles(soup.data(), n, 0);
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

struct FirstOfLeaf {
    __host__ __device__ unsigned long operator()(unsigned long leaf) const { return leaf * LEAF_SIZE; }
};

template <typename T>
T* allocate(unsigned long long count, cudaStream_t stream) {
    void* p = nullptr;
    cudaMallocAsync(&p, count * sizeof(T), stream);
    return static_cast<T*>(p);
}

// The build's stages queued one at a time on the engine's stream, each one
// waited for and timed; the device allocations are sampled at their peaks.
void BM_BuildStages(benchmark::State& state) {
    std::vector<float> const& soup = bunny_soup(static_cast<int>(state.range(0)));
    if (soup.empty()) {
        state.SkipWithError("stanford-bunny.obj not found in TORVEX_MESH_DIR");
        return;
    }
    const unsigned long n = soup.size() / 9;
    static const char* names[] = {"stage_1_morton_ms",   "stage_2_3_sort_ms",  "stage_4_gather_ms",
                                  "stage_5_topology_ms", "stage_6_leaves_ms",  "stage_7_bvh8_ms",
                                  "stage_9_radii_ms",    "stage_10_m2m_ms"};
    std::vector<double> sums(8, 0.0);
    std::size_t peak = 0;
    for (auto _ : state) {
        auto b = std::make_unique<TorvexBackend<Triangle>>(n, 0);
        cudaStreamSynchronize(b->stream);
        const cudaStream_t s = b->stream;
        const unsigned leaves = static_cast<unsigned>(b->leaf_count()), internal = leaves - 1;
        auto clock = std::chrono::steady_clock::now();
        int stage = 0;
        auto lap = [&] {
            cudaStreamSynchronize(s);
            const auto now = std::chrono::steady_clock::now();
            sums[stage++] += std::chrono::duration<double, std::milli>(now - clock).count();
            peak = std::max(peak, device_bytes());
            clock = now;
        };
        unsigned long* codes = allocate<unsigned long>(n, s);
        b->initializeMortonCodes(reinterpret_cast<Triangle const*>(soup.data()), codes);
        lap();
        thrust::sequence(b->policy, b->sorted_indices, b->sorted_indices + n, 0u);
        thrust::stable_sort_by_key(b->policy, codes, codes + n, b->sorted_indices);
        lap();
        gather_triangles_soa(soup.data(), b->sorted_indices, b->geometry, static_cast<unsigned>(n), b->scale, s);
        unsigned long* leaf_codes = allocate<unsigned long>(n, s);
        const auto first = thrust::make_transform_iterator(thrust::counting_iterator<unsigned long>(0), FirstOfLeaf{});
        thrust::gather(b->policy, first, first + leaves, codes, leaf_codes);
        lap();
        cudaFreeAsync(codes, s);
        BinaryNode* binary_nodes = allocate<BinaryNode>(internal, s);
        unsigned* parents = allocate<unsigned>(2ull * leaves - 1, s);
        build_binary_topology(leaf_codes, binary_nodes, parents, leaves, s);
        lap();
        cudaFreeAsync(leaf_codes, s);
        float* weights = allocate<float>(internal, s);
        thrust::fill(b->policy, weights, weights + internal, 0.0f);
        populate_binary_tree_aabb_and_leaf_coefficients<Triangle>(b->geometry, b->leaf_coefficients, leaves,
                                                                  binary_nodes, b->node_boxes, parents, weights,
                                                                  static_cast<unsigned>(n),
                                                                  1e-10f * b->scale * b->scale, s);
        lap();
        cudaFreeAsync(parents, s);
        cudaFreeAsync(weights, s);
        unsigned* queue_a = allocate<unsigned>(internal, s);
        unsigned* queue_b = allocate<unsigned>(internal, s);
        unsigned* node_parents = allocate<unsigned>(internal, s);
        unsigned* next_count = allocate<unsigned>(1, s);
        unsigned* leaf_parents = allocate<unsigned>(leaves, s);
        convert_binary_tree_to_bvh8({queue_a, queue_b, node_parents, next_count, leaves, b->node_boxes, binary_nodes,
                                     leaf_parents, b->bvh8_nodes, b->leaf_pointers, b->bvh8_node_count},
                                    0, s);
        lap();
        for (void* p : {static_cast<void*>(queue_a), static_cast<void*>(queue_b), static_cast<void*>(next_count),
                        static_cast<void*>(binary_nodes)})
            cudaFreeAsync(p, s);
        unsigned node_count = 0;
        cudaMemcpyAsync(&node_count, b->bvh8_node_count, sizeof(unsigned), cudaMemcpyDeviceToHost, s);
        float* radii = allocate<float>(node_count, s);
        thrust::fill(b->policy, radii, radii + node_count, 0.0f);
        compute_max_distances<Triangle>(b->bvh8_nodes, b->geometry, leaf_parents, node_parents, radii,
                                        static_cast<unsigned>(n), node_count, s);
        lap();
        cudaFreeAsync(radii, s);
        unsigned* arrivals = allocate<unsigned>(internal, s);
        thrust::fill(b->policy, arrivals, arrivals + internal, 0u);
        TailorCoefficients* scratch = allocate<TailorCoefficients>(internal, s);
        compute_internal_tailor_coefficients_m2m(b->bvh8_nodes, node_parents, b->node_boxes + internal,
                                                 b->leaf_coefficients, leaf_parents, b->leaf_pointers, scratch,
                                                 leaves, arrivals, s);
        lap();
        for (void* p : {static_cast<void*>(scratch), static_cast<void*>(arrivals), static_cast<void*>(node_parents),
                        static_cast<void*>(leaf_parents)})
            cudaFreeAsync(p, s);
        state.PauseTiming();
        b.reset();
        state.ResumeTiming();
    }
    for (int k = 0; k < 8; ++k) state.counters[names[k]] = sums[k] / static_cast<double>(state.iterations());
    state.counters["triangles"] = static_cast<double>(n);
    state.counters["peak_device_MB"] = static_cast<double>(peak) / (1 << 20);
}

BENCHMARK(BM_Build)->Arg(0)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)
    ->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_BuildStages)->Arg(0)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)
    ->ReportAggregatesOnly(true)->UseRealTime();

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
        const auto small = reporter.medians.find(name + "/2"), large = reporter.medians.find(name + "/3");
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
