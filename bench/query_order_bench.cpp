// The query order before a walk: the elements' 63-bit Morton codes sorted over
// all their bits (CUB's radix sort over 64-bit keys, as the query order was)
// against 30-bit cells in 32-bit keys (order_queries, which both builds take
// now), on the CPU device's CUB stand-in.
//
// Locality: the mean diagonal of the box of each batch of 32 consecutive
// ordered queries (a warp's batch), over the scene's diagonal, and the time
// of the warp walk itself (the GPU's walk, run on the CPU device) over the
// queries in each order. Costs: medians of interleaved runs. Usage:
//   query_order_bench [--out FILE] [--runs N]
// A non-symmetric closed surface (a warped sphere) as oriented points; queries
// one half uniform in the box grown by a quarter per side, one half near the
// surface.
#include "bench_report.h"
#include "geometry.h"
#include "kernels/morton.h"
#include "kernels/traversal.h"
#include "torvex_cuda.h"
#include "utils.h"
#include "vec3.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A sphere pushed out along a few low harmonics: closed, curved, no symmetry.
Vec3 warped(float u, float v) {
    // Taking the polar angle as acos(1 - 2v) makes equal steps in v cover equal areas of the plain
    // sphere: v = 0, 0.5 and 1 give 0, pi/2 and pi.
    const float theta = 2.0f * 3.14159265f * u, phi = std::acos(1.0f - 2.0f * v);
    // The two added terms sum to at most 0.5 in size, so r stays between 0.5 and 1.5 and the
    // surface keeps clear of the origin. Both repeat after a full turn of theta, so u = 0 and u =
    // 1 meet.
    const float r = 1.0f + 0.3f * std::sin(3.0f * theta) * std::sin(phi) + 0.2f * std::cos(2.0f * phi + theta);
    return {r * std::sin(phi) * std::cos(theta), 0.7f * r * std::sin(phi) * std::sin(theta), 1.3f * r * std::cos(phi)};
}

// Draws random (u, v) pairs until n points are accepted, so a rejected draw is replaced by a later
// one. The normal comes from finite differences of warped(), not from a formula, and follows any
// change made there. A fixed seed repeats the same cloud.
std::vector<PointNormal> warped_cloud(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<PointNormal> cloud;
    const float h = 1e-3f;
    while (cloud.size() < n) {
        // v stays within 0.01 to 0.99, so v + h below is at most about 0.991 and the argument of
        // acos remains in its domain.
        const float u = unit(rng), v = 0.01f + 0.98f * unit(rng);
        const Vec3 p = warped(u, v), du = warped(u + h, v) - p, dv = warped(u, v + h) - p;
        // The order of the factors gives the outward side. On a plain sphere at u = 0, v = 0.5, dv
        // points along -z and du along +y, and their product points along +x, away from the
        // centre.
        Vec3 normal = Vec3::cross(dv, du);
        const float length = normal.length();
        // Written as a negated comparison so that a NaN length is rejected along with zero, before
        // the division below.
        if (!(length > 0.0f)) continue;
        // Every normal is scaled to the length 12 / n whatever the local stretch of the surface,
        // so the lengths add up to about 12 for any n; with 200000 points each is 6e-5.
        cloud.push_back({p, normal * (12.0f / (length * n))});
    }
    return cloud;
}

// The cloud must not be empty: its box sets the range of the even-numbered queries, and the
// odd-numbered ones pick a point by a remainder modulo its size.
std::vector<Vec3> queries_around(std::vector<PointNormal> const& cloud, std::size_t n, unsigned seed) {
    // The box starts inside out, so the first point replaces both corners.
    Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
    for (PointNormal const& e : cloud) {
        lo = {std::min(lo.x, e.position.x), std::min(lo.y, e.position.y), std::min(lo.z, e.position.z)};
        hi = {std::max(hi.x, e.position.x), std::max(hi.y, e.position.y), std::max(hi.z, e.position.z)};
    }
    const Vec3 extent = hi - lo;
    std::mt19937 rng(seed);
    // On an axis from 0 to 4, the factors -0.25 and 1.25 reach from -1 to 5, a quarter of the
    // extent beyond each side.
    std::uniform_real_distribution<float> unit(-0.25f, 1.25f), offset(-0.02f, 0.02f);
    std::vector<Vec3> queries(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 2 == 0) {
            // Braces evaluate their elements from left to right, so the three draws go to x, y and
            // z in a fixed order and a seed repeats the same queries.
            queries[i] = {lo.x + unit(rng) * extent.x, lo.y + unit(rng) * extent.y, lo.z + unit(rng) * extent.z};
        } else {
            const Vec3 p = cloud[rng() % cloud.size()].position;
            queries[i] = {p.x + offset(rng), p.y + offset(rng), p.z + offset(rng)};
        }
    }
    return queries;
}

// The caller owns the returned memory and releases it with cudaFree. At least one element is
// allocated, so an empty vector does not ask for zero bytes.
template <typename T>
T* to_device(std::vector<T> const& host) {
    void* memory = nullptr;
    CHECK_CUDA(cudaMalloc(&memory, std::max<std::size_t>(1, host.size()) * sizeof(T)));
    CHECK_CUDA(cudaMemcpy(memory, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice));
    return static_cast<T*>(memory);
}

template <typename T>
std::vector<T> to_host(T const* device, std::size_t count) {
    std::vector<T> host(count);
    // Work still writing to the array has to finish before its contents are copied.
    CHECK_CUDA(cudaDeviceSynchronize());
    CHECK_CUDA(cudaMemcpy(host.data(), device, count * sizeof(T), cudaMemcpyDeviceToHost));
    return host;
}

// The first synchronisation keeps earlier work out of the measured time; the second, before the
// clock is read again, brings in work that the callable launched without waiting for it.
double seconds(std::function<void()> const& work) {
    CHECK_CUDA(cudaDeviceSynchronize());
    const auto start = std::chrono::steady_clock::now();
    work();
    CHECK_CUDA(cudaDeviceSynchronize());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy, so the caller's times keep their order. An even count yields the upper of
// the two middle values: four times sorted as 1, 2, 3, 4 give 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The orders compared, each writing the permutation into `order`.
struct Order {
    const char* name;
    // Takes the queries, their count, the frame and the output, which needs room for one index per
    // query. All pointers are to device memory.
    std::function<void(Vec3 const*, unsigned long, MortonFrame, unsigned*)> run;
};

// The position in this list is the key of the result maps in main, and entry 0 is the reference
// for the ratio column, so a new order belongs after it.
std::vector<Order> orders() {
    return {
        {"63-bit codes, 64-bit keys (all bits)",
         [](Vec3 const* q, unsigned long n, MortonFrame f, unsigned* order) {
             // The code buffer is obtained inside the call, so its cost counts towards this
             // order's time.
             ScratchBuffer<unsigned long> codes(n, nullptr);
             morton_codes(q, n, f, codes.get(), nullptr);
             sort_by_morton_code(codes.get(), order, n, nullptr);
         }},
        {"30-bit cells, 32-bit keys",
         [](Vec3 const* q, unsigned long n, MortonFrame f, unsigned* order) { order_queries(q, n, f, order, nullptr); }},
    };
}

// Mean over the batches of 32 of the batch box's diagonal, over the scene's.
double batch_spread(std::vector<Vec3> const& queries, std::vector<unsigned> const& order, double scene_diagonal) {
    // Every batch has the same weight, including a shorter last one: 100 queries make batches of
    // 32, 32, 32 and 4, and the sum is divided by 4. The order must not be empty, as the batch
    // count is the divisor.
    double sum = 0;
    std::size_t batches = 0;
    for (std::size_t b = 0; b < order.size(); b += 32, ++batches) {
        Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
        for (std::size_t i = b; i < std::min(order.size(), b + 32); ++i) {
            // The order holds indices into the unsorted queries, which themselves are never moved.
            const Vec3 p = queries[order[i]];
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        }
        sum += (hi - lo).length() / scene_diagonal;
    }
    return sum / batches;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out_path;
    int runs = 7;
    // Arguments are read in pairs, and unknown pairs are skipped. A last flag without a value is
    // ignored: "--runs 3 --out" sets three runs and no file. A value that atoi reads as 0 becomes
    // one run.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--out") == 0) out_path = argv[i + 1];
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    }
    const std::vector<PointNormal> cloud = warped_cloud(200000, 1);
    // Flattened to x, y, z triples, the layout in which the points and normals are handed to the
    // engine.
    std::vector<float> points, normals;
    for (PointNormal const& p : cloud) {
        points.insert(points.end(), {p.position.x, p.position.y, p.position.z});
        normals.insert(normals.end(), {p.normal.x, p.normal.y, p.normal.z});
    }
    float* d_points = to_device(points);
    float* d_normals = to_device(normals);
    auto engine = TorvexBackend<PointNormal>::CreateFromPoints(d_points, d_normals, cloud.size(), 0, false);
    // The build has to be complete before the frame is read here and the nodes are walked below.
    CHECK_CUDA(cudaEventSynchronize(engine->build_done));
    // Both orders get this one frame, taken from the engine and not fitted to the queries, so they
    // differ only in codes and keys.
    const MortonFrame frame = engine->frame;
    const std::vector<Order> variants = orders();

    std::ostringstream table;
    table << "| queries | order | sort median (ms) | ratio to 63 bits | batch-of-32 box diagonal / scene diagonal |"
             " warp walk median (ms) |\n|---|---|---|---|---|---|\n";
    for (std::size_t count : {std::size_t(10000), std::size_t(100000), std::size_t(1000000)}) {
        // The seed varies with the count, 10007 for 10000 queries, so each size has its own
        // repeatable set.
        const std::vector<Vec3> queries = queries_around(cloud, count, 7 + static_cast<unsigned>(count));
        Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
        for (Vec3 const& p : queries) {
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        }
        const double diagonal = (hi - lo).length();
        Vec3* d_queries = to_device(queries);
        // One set of buffers serves all runs of this size; each order overwrites the permutation
        // left by the one before.
        unsigned* d_order = nullptr;
        float* d_out = nullptr;
        unsigned long long* d_counter = nullptr;
        CHECK_CUDA(cudaMalloc(&d_order, count * sizeof(unsigned)));
        CHECK_CUDA(cudaMalloc(&d_out, count * sizeof(float)));
        CHECK_CUDA(cudaMalloc(&d_counter, sizeof(unsigned long long)));
        // The walk over every query is slow on the CPU device; its time is
        // measured over the first 20000 of the ordered queries of 10^5 only.
        const bool walk = count == 100000;
        std::map<std::size_t, std::vector<double>> sort_times, walk_times;
        std::map<std::size_t, double> spread;
        // The orders alternate within each run, so a slow drift in the machine's load falls on
        // both and not on one alone.
        for (int run = 0; run < runs; ++run)
            for (std::size_t v = 0; v < variants.size(); ++v) {
                sort_times[v].push_back(seconds([&] { variants[v].run(d_queries, count, frame, d_order); }));
                // Taken once per order, outside the timed call, and before the next order
                // overwrites d_order.
                if (run == 0) spread[v] = batch_spread(queries, to_host(d_order, count), diagonal);
                // At most three walks are timed per order, and fewer when --runs is below 3.
                if (walk && run < 3) {
                    // The walk reads d_order as the sort just above left it, so it must stay in
                    // the same pass of the loop.
                    ComputeWindingNumbersParams<PointNormal> params{d_queries,
                                                                    d_order,
                                                                    engine->bvh8_nodes,
                                                                    engine->leaf_pointers,
                                                                    engine->leaf_coefficients,
                                                                    SoAView<PointNormal>{engine->geometry, engine->count},
                                                                    20000u,
                                                                    static_cast<unsigned>(engine->count),
                                                                    d_out,
                                                                    d_counter,
                                                                    2.0f,
                                                                    0.004f,
                                                                    engine->scale};
                    walk_times[v].push_back(seconds(
                        [&] { compute_winding_numbers_warp_walk(params, engine->walk_grid, nullptr); }));
                }
            }
        // The first row divides this median by itself and so shows a ratio of 1.00.
        const double reference = median(sort_times[0]);
        for (std::size_t v = 0; v < variants.size(); ++v) {
            char line[320];
            // The walk time is cut to seven characters, not rounded: 12.345678 becomes 12.3456.
            // The temporary string behind c_str() lives until the end of this statement, long
            // enough for snprintf to copy it.
            std::snprintf(line, sizeof(line), "| %zu | %s | %.3f | %.2f | %.5f | %s |\n", count, variants[v].name,
                          1e3 * median(sort_times[v]), median(sort_times[v]) / reference, spread[v],
                          walk ? std::to_string(1e3 * median(walk_times[v])).substr(0, 7).c_str() : "-");
            table << line;
        }
        // Nothing is still using these buffers, since seconds() synchronised the device after the
        // last work on them.
        CHECK_CUDA(cudaFree(d_queries));
        CHECK_CUDA(cudaFree(d_order));
        CHECK_CUDA(cudaFree(d_out));
        CHECK_CUDA(cudaFree(d_counter));
    }
    // The engine is released first, so the arrays it was created from outlive it.
    engine.reset();
    CHECK_CUDA(cudaFree(d_points));
    CHECK_CUDA(cudaFree(d_normals));

    std::ostringstream doc;
    // The processor name and load come from Linux's /proc, gathered after the measurements; the
    // commit is looked up by running git.
    doc << "# Query order: 63-bit codes against 30-bit cells\n\n"
        << "Machine: " << command_output("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2") << ", "
        << std::thread::hardware_concurrency() << " hardware threads, load average "
        << command_output("cut -d' ' -f1 /proc/loadavg") << ". Commit "
        << command_output("git rev-parse --short HEAD 2>/dev/null") << ", " << now_utc() << ".\n\n"
        << "CPU device (CUB's stand-in for the radix sort); 200000 oriented points on a warped sphere; queries half "
           "uniform in the box grown by a quarter per side, half within 0.02 of the surface. Each order's cost: the "
           "cell or code kernel, the sequence and the sort, median of "
        << runs
        << " interleaved runs. Locality: mean diagonal of the box of each batch of 32 consecutive ordered queries "
           "(a warp's batch) over the queries' diagonal; warp walk: the GPU's walk on the CPU device over the first "
           "20000 ordered queries of 10^5, beta 2, median of 3.\n\n"
        << table.str();
    // Passed as an argument and not as the format, so a percent sign in the report is printed as
    // it stands.
    std::printf("%s", doc.str().c_str());
    // The temporary stream replaces an existing file's contents and closes it at the end of the
    // statement.
    if (!out_path.empty()) std::ofstream(out_path) << doc.str();
    return 0;
}
