// Queries of a built engine, queued on the caller's stream.
#include "torvex_cuda.h"

#include "geometry.h"
#include "kernels/brute_force.h"
#include "kernels/common.h"
#include "kernels/launch.h"
#include "cpu/cpu_contains.h"
#include "cpu/cpu_crossing.h"
#include "kernels/morton.h"
#include "kernels/traversal.h"
#include "vec3.h"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Accuracy defaults per geometry kind, applied for a negative beta (NaN is not
// negative: it stays NaN and sums every leaf exactly). For triangles, the
// smallest beta at which both walks keep their mean error at least 5 times
// below libigl's fast winding number at its default on every shared mesh,
// with a margin (bench/results/default_beta.md).
template <typename T>
constexpr float default_beta();
template <>
constexpr float default_beta<Triangle>() {
    return DEFAULT_BETA_TRIANGLES;
}
template <>
constexpr float default_beta<PointNormal>() {
    return DEFAULT_BETA_POINTS;
}

}  // namespace

// Reads only the sorted geometry, yet waits for the build like the walk does,
// so that nothing depends on the factory having blocked somewhere; the result
// is ready when the caller's stream gets here.
template <typename T>
device_ptr<float> TorvexBackend<T>::brute_force(float const* queries, unsigned long query_count,
                                                float epsilon, unsigned long stream_handle) const {
    require_count(query_count, "queries");
    DeviceGuard guard(device_id);
    const cudaStream_t query_stream = checked_stream(stream_handle);
    device_ptr<float> result = allocate_result(query_count, query_stream);
    if (epsilon < 0.0f) epsilon = DEFAULT_EPSILON;
    CHECK_CUDA(cudaStreamWaitEvent(query_stream, build_done, 0));
    auto sums = compute_brute_force<T>;
    // The CPU build's own sums, unless a test takes the GPU's path.
    if constexpr (torvex::CPU_BUILD)
        if (cpu_walk) sums = compute_brute_force_cpu<T>;
    sums(reinterpret_cast<Vec3 const*>(queries), geometry, static_cast<unsigned>(query_count),
         static_cast<unsigned>(count), result.get(), epsilon, scale, query_stream);
    order_after_query(query_stream);
    return result;
}

template device_ptr<float> TorvexBackend<Triangle>::brute_force(float const*, unsigned long, float,
                                                                unsigned long) const;
template device_ptr<float> TorvexBackend<PointNormal>::brute_force(float const*, unsigned long,
                                                                   float, unsigned long) const;

// Orders the queries along the Morton curve, then queues the walk after the
// build and returns at once: nothing here waits for the device. The
// permutation and the counter are released in stream order after the walk.
// The CPU build first decides whether the brute force is the faster path
// (takes_brute_force); the first call with a given beta and epsilon waits for
// the build there, since the estimate reads the finished records.
template <typename T>
device_ptr<float> TorvexBackend<T>::compute(float const* queries, unsigned long query_count,
                                            float beta, float epsilon,
                                            unsigned long stream_handle) const {
    require_count(query_count, "queries");
    DeviceGuard guard(device_id);
    const cudaStream_t query_stream = checked_stream(stream_handle);
    if (beta < 0.0f) beta = default_beta<T>();
    if (epsilon < 0.0f) epsilon = DEFAULT_EPSILON;
    if constexpr (torvex::CPU_BUILD)
        if (cpu_walk && walk_choice && takes_brute_force(beta, epsilon))
            return brute_force(queries, query_count, epsilon, stream_handle);
    device_ptr<float> result = allocate_result(query_count, query_stream);
    ScratchBuffer<unsigned> order(query_count, query_stream);

    // The order only decides which queries share a warp (a packet on the
    // CPU); no value depends on it.
    Vec3 const* points = reinterpret_cast<Vec3 const*>(queries);
    order_queries(points, query_count, frame, order.get(), query_stream);

    CHECK_CUDA(cudaStreamWaitEvent(query_stream, build_done, 0));
    ScratchBuffer<unsigned long long> work_counter(1, query_stream);

    ComputeWindingNumbersParams<T> params{points,
                                                order.get(),
                                                bvh8_nodes,
                                                leaf_pointers,
                                                leaf_coefficients,
                                                SoAView<T>{geometry, count},
                                                static_cast<unsigned>(query_count),
                                                static_cast<unsigned>(count),
                                                result.get(),
                                                work_counter.get(),
                                                beta,
                                                epsilon,
                                                scale};
    if (cpu_walk && cpu_nodes != nullptr) params.cpu_tree = CpuTreeView{cpu_nodes, cpu_leaves, cpu_root};
    compute_winding_numbers<T>(params, walk_grid, query_stream);
    order_after_query(query_stream);
    return result;
}

template device_ptr<float> TorvexBackend<Triangle>::compute(float const*, unsigned long, float,
                                                            float, unsigned long) const;

template device_ptr<float> TorvexBackend<PointNormal>::compute(float const*, unsigned long, float,
                                                               float, unsigned long) const;

namespace {

// The bounded passes of the CPU build's contains (cpu/cpu_contains.h), by
// the error allowed per accepted cluster: the first decides nearly every
// query, the finer ones nearly all of the rest, and the exact sum what is
// left. Closed surfaces, whose margins are twice as wide, start coarser: the
// first tolerances measured fastest over the shared meshes at 3 * 10^5
// queries (bench/contains_vs_peers.py's queries).
constexpr std::size_t CONTAINS_PASSES = 4;
constexpr float CONTAINS_TOLERANCES[2][CONTAINS_PASSES] = {
    {1.953125e-3f, 2.44140625e-4f, 3.0517578125e-05f, 2.384185791015625e-07f},  // open: 2^-9, -12, -15, -22
    {7.8125e-3f, 9.765625e-4f, 1.220703125e-4f, 2.384185791015625e-07f},      // closed: 2^-7, -10, -13, -22
};

// Crossing passes over trees of at least this many triangles take their queries
// in Morton order (see contains).
constexpr unsigned long CONTAINS_SORTED_ELEMENTS = 1ul << 18;

// The result of every decided query (1 inside, 0 outside), and the count of
// the undecided: when none is left, contains returns without a host loop.
__global__ void decision_results_kernel(std::uint8_t const* decision, unsigned long count, float* result,
                                        unsigned* undecided) {
    const unsigned long i = blockIdx.x * static_cast<unsigned long>(blockDim.x) + threadIdx.x;
    if (i >= count) return;
    result[i] = decision[i] == CONTAINS_INSIDE ? 1.0f : 0.0f;
    if (decision[i] == CONTAINS_UNDECIDED) atomicAdd(undecided, 1u);
}

// The caller's order, for walks whose tree stays in cache.
__global__ void identity_kernel(unsigned* out, unsigned long n) {
    const unsigned long i = blockIdx.x * static_cast<unsigned long>(blockDim.x) + threadIdx.x;
    if (i < n) out[i] = static_cast<unsigned>(i);
}

}  // namespace

template <typename T>
struct TorvexBackend<T>::ContainsSetup {
    // The bounded passes' acceptance distances, worked out when a call first
    // leaves queries to them (the crossing pass leaves none on most meshes).
    mutable std::once_flag radii_made;
    mutable device_ptr<float> radii[CONTAINS_PASSES];
    bool closed = false;
    float tolerance(std::size_t pass) const { return CONTAINS_TOLERANCES[closed ? 1 : 0][pass]; }
    // Triangles with finite coordinates: the crossing pass (cpu/cpu_crossing.h).
    bool rays = false;
    device_ptr<float> margins;
    device_ptr<FanChunk> fan_chunks;
    device_ptr<Vec3> fan_corners;
    device_ptr<float> fan_soa;
    device_ptr<float> fan_balls;
    unsigned fan_chunk_count = 0;
    std::size_t fan_corners_count = 0;
    float box_lo[3] = {}, box_hi[3] = {};
};

// Once per engine, under contains_mutex; the build has finished on query_stream.
template <typename T>
std::shared_ptr<typename TorvexBackend<T>::ContainsSetup const> TorvexBackend<T>::contains_setup(
    cudaStream_t query_stream) const {
    std::lock_guard<std::mutex> lock(contains_mutex);
    if (contains_state) return contains_state;
    auto setup = std::make_shared<ContainsSetup>();
    if constexpr (torvex::CPU_BUILD) if (cpu_nodes != nullptr) {
        const CpuTreeView tree =
            cpu_tree_view(cpu_nodes, cpu_leaves, cpu_root, cpu_mass, internal_node_count(), cpu_leaf_count());
        if constexpr (std::is_same<T, Triangle>::value) {
            const SoAView<Triangle> triangles{geometry, count};
            std::vector<Vec3> boundary;
            setup->rays = triangle_boundary(triangles, count, boundary, query_stream);
            setup->closed = setup->rays && boundary.empty();
            if (setup->rays) {
                const HostFan fan = build_fan(boundary);
                setup->fan_chunk_count = static_cast<unsigned>(fan.chunks.size());
                setup->fan_corners_count = fan.corners.size();
                if (!fan.chunks.empty()) {
                    const auto upload = [&](auto const& host) {
                        using U = typename std::decay_t<decltype(host)>::value_type;
                        device_ptr<U> on_device = allocate_result<U>(host.size(), query_stream);
                        CHECK_CUDA(cudaMemcpyAsync(on_device.get(), host.data(), host.size() * sizeof(U),
                                                   cudaMemcpyHostToDevice, query_stream));
                        return on_device;
                    };
                    const std::vector<float> soa = fan.soa(), balls = fan.balls();
                    setup->fan_chunks = upload(fan.chunks);
                    setup->fan_corners = upload(fan.corners);
                    setup->fan_soa = upload(soa);
                    setup->fan_balls = upload(balls);
                    CHECK_CUDA(cudaStreamSynchronize(query_stream));  // soa and balls are freed on return
                }
                setup->margins = allocate_result<float>(
                    8 * internal_node_count() + CPU_GROUPS_PER_LEAF * cpu_leaf_count(), query_stream);
                crossing_margins(tree, triangles, cpu_node_count, internal_node_count(), cpu_leaf_count(),
                                 setup->margins.get(), query_stream);
                ClusterLanes<1> root{};
                CHECK_CUDA(cudaMemcpyAsync(&root, cpu_root, sizeof(root), cudaMemcpyDeviceToHost, query_stream));
                CHECK_CUDA(cudaStreamSynchronize(query_stream));
                setup->box_lo[0] = root.box_min_x[0], setup->box_lo[1] = root.box_min_y[0];
                setup->box_lo[2] = root.box_min_z[0];
                setup->box_hi[0] = root.box_max_x[0], setup->box_hi[1] = root.box_max_y[0];
                setup->box_hi[2] = root.box_max_z[0];
                // Infinite coordinates: no ray test holds; the passes decide.
                for (int a = 0; a < 3; ++a)
                    setup->rays = setup->rays && std::isfinite(setup->box_lo[a]) && std::isfinite(setup->box_hi[a]);
            }
        }
        (void)tree;
        CHECK_CUDA(cudaStreamSynchronize(query_stream));
    }
    contains_state = std::move(setup);
    return contains_state;
}

template <typename T>
bool TorvexBackend<T>::crossing_pass(Vec3 const* queries, unsigned const* index, unsigned query_count,
                                     bool any_orientation, std::uint8_t* decision, cudaStream_t stream) const {
    if constexpr (torvex::CPU_BUILD && std::is_same<T, Triangle>::value) {
        if (cpu_nodes == nullptr) return false;
        CHECK_CUDA(cudaStreamWaitEvent(stream, build_done, 0));
        const std::shared_ptr<ContainsSetup const> setup = contains_setup(stream);
        if (!setup->rays) return false;
        const CrossingInputs in{queries,
                                index,
                                query_count,
                                cpu_tree_view(cpu_nodes, cpu_leaves, cpu_root, cpu_mass, internal_node_count(),
                                              cpu_leaf_count()),
                                SoAView<Triangle>{geometry, count},
                                setup->margins.get(),
                                setup->margins.get() + 8 * internal_node_count(),
                                FanView{setup->fan_chunks.get(), setup->fan_corners.get(), setup->fan_chunk_count,
                                        setup->fan_soa.get(), static_cast<unsigned>(setup->fan_corners_count / 3),
                                        setup->fan_balls.get()},
                                {setup->box_lo[0], setup->box_lo[1], setup->box_lo[2]},
                                {setup->box_hi[0], setup->box_hi[1], setup->box_hi[2]},
                                scale,
                                any_orientation,
                                decision};
        contains_crossing_pass(in, stream);
        return true;
    } else {
        (void)queries, (void)index, (void)query_count, (void)any_orientation, (void)decision, (void)stream;
        return false;
    }
}

template bool TorvexBackend<Triangle>::crossing_pass(Vec3 const*, unsigned const*, unsigned, bool, std::uint8_t*,
                                                     cudaStream_t) const;
template bool TorvexBackend<PointNormal>::crossing_pass(Vec3 const*, unsigned const*, unsigned, bool,
                                                        std::uint8_t*, cudaStream_t) const;

template <typename T>
device_ptr<float> TorvexBackend<T>::contains(float const* queries, unsigned long query_count, bool any_orientation,
                                             float epsilon, unsigned long stream_handle) const {
    require_count(query_count, "queries");
    DeviceGuard guard(device_id);
    const cudaStream_t query_stream = checked_stream(stream_handle);
    if (epsilon < 0.0f) epsilon = DEFAULT_EPSILON;
    device_ptr<float> result = allocate_result(query_count, query_stream);
    if (query_count == 0) return result;
    Vec3 const* points = reinterpret_cast<Vec3 const*>(queries);
    std::vector<std::uint8_t> decision(query_count, CONTAINS_UNDECIDED);
    CHECK_CUDA(cudaStreamWaitEvent(query_stream, build_done, 0));
    // The CPU build's crossing pass (triangles) and bounded passes over its
    // own records (cpu/cpu_crossing.h, cpu/cpu_contains.h).
    if constexpr (torvex::CPU_BUILD) if (cpu_nodes != nullptr) {
        const std::shared_ptr<ContainsSetup const> setup = contains_setup(query_stream);
        ScratchBuffer<unsigned> order(query_count, query_stream);
        ScratchBuffer<std::uint8_t> decided(query_count, query_stream);
        // The rays of neighbouring queries share nodes, which matters once the
        // tree outgrows the caches; below that the Morton sort costs more than
        // it saves.
        if (setup->rays && count < CONTAINS_SORTED_ELEMENTS)
            CHECK_CUDA(torvex::launch_1d(identity_kernel, query_count, 256, 0, query_stream, order.get(),
                                         query_count));
        else
            order_queries(points, query_count, frame, order.get(), query_stream);
        const CpuTreeView tree =
            cpu_tree_view(cpu_nodes, cpu_leaves, cpu_root, cpu_mass, internal_node_count(), cpu_leaf_count());
        unsigned pending = static_cast<unsigned>(query_count);
        // Reads the decisions back and keeps the undecided, still in the walk's
        // order, for the next pass.
        std::vector<unsigned> all, left;
        const auto keep_undecided = [&] {
            CHECK_CUDA(cudaMemcpyAsync(decision.data(), decided.get(), query_count, cudaMemcpyDeviceToHost,
                                       query_stream));
            all.resize(pending);
            CHECK_CUDA(cudaMemcpyAsync(all.data(), order.get(), pending * sizeof(unsigned), cudaMemcpyDeviceToHost,
                                       query_stream));
            CHECK_CUDA(cudaStreamSynchronize(query_stream));
            left.clear();
            for (unsigned q : all)
                if (decision[q] == CONTAINS_UNDECIDED) left.push_back(q);
            pending = static_cast<unsigned>(left.size());
            if (pending != 0)
                CHECK_CUDA(cudaMemcpyAsync(order.get(), left.data(), pending * sizeof(unsigned),
                                           cudaMemcpyHostToDevice, query_stream));
        };
        if (crossing_pass(points, order.get(), pending, any_orientation, decided.get(), query_stream)) {
            ScratchBuffer<unsigned> undecided(1, query_stream);
            CHECK_CUDA(cudaMemsetAsync(undecided.get(), 0, sizeof(unsigned), query_stream));
            CHECK_CUDA(torvex::launch_1d(decision_results_kernel, query_count, 256, 0, query_stream, decided.get(),
                                         query_count, result.get(), undecided.get()));
            unsigned left_over = 0;
            CHECK_CUDA(cudaMemcpyAsync(&left_over, undecided.get(), sizeof(unsigned), cudaMemcpyDeviceToHost,
                                       query_stream));
            CHECK_CUDA(cudaStreamSynchronize(query_stream));
            if (left_over == 0) return result;
            keep_undecided();
        }
        if (pending != 0)
            std::call_once(setup->radii_made, [&] {
                const unsigned long n = cpu_mass_count(internal_node_count(), cpu_leaf_count());
                for (std::size_t k = 0; k < CONTAINS_PASSES; ++k) {
                    setup->radii[k] = allocate_result<float>(n, query_stream);
                    contains_acceptance_radii(tree, internal_node_count(), cpu_node_count, cpu_leaf_count(),
                                              setup->tolerance(k), setup->radii[k].get(), query_stream);
                }
                CHECK_CUDA(cudaStreamSynchronize(query_stream));
            });
        for (std::size_t k = 0; k < CONTAINS_PASSES && pending != 0; ++k) {
            contains_bounded_pass<T>(points, order.get(), pending, tree,
                                     contains_radii_view(setup->radii[k].get(), internal_node_count(),
                                                         cpu_leaf_count()),
                                     SoAView<T>{geometry, count}, scale, epsilon, setup->tolerance(k),
                                     setup->closed, any_orientation, decided.get(), query_stream);
            keep_undecided();
        }
    }
    // The exact sum, brute_force's own, for every query left undecided.
    std::vector<unsigned> left;
    for (unsigned long q = 0; q < query_count; ++q)
        if (decision[q] == CONTAINS_UNDECIDED) left.push_back(static_cast<unsigned>(q));
    if (!left.empty()) {
        std::vector<Vec3> host(query_count);
        CHECK_CUDA(cudaMemcpyAsync(host.data(), points, query_count * sizeof(Vec3), cudaMemcpyDeviceToHost,
                                   query_stream));
        CHECK_CUDA(cudaStreamSynchronize(query_stream));
        std::vector<Vec3> picked(left.size());
        for (std::size_t i = 0; i < left.size(); ++i) picked[i] = host[left[i]];
        ScratchBuffer<Vec3> subset(left.size(), query_stream);
        CHECK_CUDA(cudaMemcpyAsync(subset.get(), picked.data(), left.size() * sizeof(Vec3), cudaMemcpyHostToDevice,
                                   query_stream));
        device_ptr<float> exact =
            brute_force(reinterpret_cast<float const*>(subset.get()), left.size(), epsilon, stream_handle);
        std::vector<float> values(left.size());
        CHECK_CUDA(cudaMemcpyAsync(values.data(), exact.get(), left.size() * sizeof(float), cudaMemcpyDeviceToHost,
                                   query_stream));
        CHECK_CUDA(cudaStreamSynchronize(query_stream));
        for (std::size_t i = 0; i < left.size(); ++i) {
            const float w = any_orientation ? std::fabs(values[i]) : values[i];
            decision[left[i]] = w > 0.5f ? CONTAINS_INSIDE : CONTAINS_OUTSIDE;
        }
    }
    std::vector<float> inside(query_count);
    for (unsigned long q = 0; q < query_count; ++q) inside[q] = decision[q] == CONTAINS_INSIDE ? 1.0f : 0.0f;
    CHECK_CUDA(cudaMemcpyAsync(result.get(), inside.data(), query_count * sizeof(float), cudaMemcpyHostToDevice,
                               query_stream));
    CHECK_CUDA(cudaStreamSynchronize(query_stream));
    return result;
}

template device_ptr<float> TorvexBackend<Triangle>::contains(float const*, unsigned long, bool, float,
                                                             unsigned long) const;
template device_ptr<float> TorvexBackend<PointNormal>::contains(float const*, unsigned long, bool, float,
                                                                unsigned long) const;
