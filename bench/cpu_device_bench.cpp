// Costs of the CPU device's execution facilities, each beside a plain C++
// loop doing the same data movement in the same run: empty launches, warp
// shuffle reductions, block barriers, a shared-memory tile loop, contended and
// uncontended atomics; and the half conversions (F16C where the processor has
// it) beside the portable bit manipulation. Per-lane (or per-thread) costs are reported as the
// "per_op" counter (seconds per lane and operation). Every launch is waited
// for, so the figures hold for synchronous and asynchronous streams alike
// (CPU_DEVICE_CHECKS=async).
#include <cpu_device/cpu_device.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Kernels

__global__ void empty_kernel() {}

// `rounds` butterfly sums over each warp (5 shuffles each).
__global__ void shuffle_reduce_kernel(const float* in, float* out, int rounds) {
    const unsigned g = blockIdx.x * blockDim.x + threadIdx.x;
    float v = in[g];
    for (int r = 0; r < rounds; ++r) {
        for (int offset = 16; offset > 0; offset /= 2) v += __shfl_xor_sync(0xffffffffu, v, offset);
        v *= 0.03125f;
    }
    out[g] = v;
}

// Each round: write a shared slot, barrier, read the mirror slot, barrier.
__global__ void barrier_kernel(int* out, int rounds) {
    __shared__ int slots[1024];
    const unsigned t = threadIdx.x;
    int v = static_cast<int>(t);
    for (int r = 0; r < rounds; ++r) {
        slots[t] = v;
        __syncthreads();
        v = slots[blockDim.x - 1 - t] + 1;
        __syncthreads();
    }
    out[blockIdx.x * blockDim.x + t] = v;
}

// One barrier per round, every thread at the same call.
__global__ void single_barrier_kernel(int* out, int rounds) {
    int v = static_cast<int>(threadIdx.x);
    for (int r = 0; r < rounds; ++r) {
        __syncthreads();
        v = v * 3 + 1;
    }
    out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

// 32x32 tiles transposed through shared memory by 32x8 threads.
__global__ void transpose_kernel(const float* in, float* out, unsigned n) {
    __shared__ float tile[32][33];
    const unsigned bx = blockIdx.x * 32, by = blockIdx.y * 32;
    for (unsigned y = threadIdx.y; y < 32; y += blockDim.y) tile[y][threadIdx.x] = in[(by + y) * n + bx + threadIdx.x];
    __syncthreads();
    for (unsigned y = threadIdx.y; y < 32; y += blockDim.y) out[(bx + y) * n + by + threadIdx.x] = tile[threadIdx.x][y];
}

__global__ void contended_atomic_kernel(unsigned* counter, int rounds) {
    for (int r = 0; r < rounds; ++r) atomicAdd(counter, 1u);
}

__global__ void uncontended_atomic_kernel(unsigned* counters, int rounds) {
    unsigned* mine = counters + (blockIdx.x * blockDim.x + threadIdx.x) * 16;  // a cache line each
    for (int r = 0; r < rounds; ++r) atomicAdd(mine, 1u);
}

void set_per_op(benchmark::State& state, double ops_per_iteration) {
    state.counters["per_op"] =
        benchmark::Counter(ops_per_iteration, benchmark::Counter::kIsIterationInvariantRate |
                                                  benchmark::Counter::kInvert);
}

// The plain loops run on the calling host thread only, while a launch spreads
// its blocks over all cores: for the whole-device cases the ratio includes the
// device's parallelism.
template <typename Body>
void plain_loop(unsigned count, Body body) {
    for (unsigned t = 0; t < count; ++t) body(t);
}

// ---------------------------------------------------------------------------
// Empty launch

void BM_EmptyLaunch(benchmark::State& state) {
    const unsigned threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        cpu_device::launch(&empty_kernel, dim3(1), dim3(threads), 0, nullptr);
        cudaStreamSynchronize(nullptr);
    }
    set_per_op(state, 1);
}
BENCHMARK(BM_EmptyLaunch)->Arg(1)->Arg(256);

// Many blocks: the host thread pool is woken and every block is started.
void BM_EmptyLaunchManyBlocks(benchmark::State& state) {
    const unsigned blocks = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        cpu_device::launch(&empty_kernel, dim3(blocks), dim3(256), 0, nullptr);
        cudaStreamSynchronize(nullptr);
    }
    set_per_op(state, 1);
}
BENCHMARK(BM_EmptyLaunchManyBlocks)->Arg(16)->Arg(1024)->UseRealTime();

void BM_EmptyLaunchManyBlocksBaseline(benchmark::State& state) {
    void (*volatile kernel)() = &empty_kernel;
    const unsigned blocks = static_cast<unsigned>(state.range(0));
    for (auto _ : state)
        plain_loop(blocks, [&](unsigned) {
            for (int t = 0; t < 256; ++t) kernel();
        });
    set_per_op(state, 1);
}
BENCHMARK(BM_EmptyLaunchManyBlocksBaseline)->Arg(16)->Arg(1024)->UseRealTime();

void BM_EmptyLaunchBaseline(benchmark::State& state) {
    // The same call through a function pointer, once per thread.
    void (*volatile kernel)() = &empty_kernel;
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state)
        for (int t = 0; t < threads; ++t) kernel();
    set_per_op(state, 1);
}
BENCHMARK(BM_EmptyLaunchBaseline)->Arg(1)->Arg(256);

// ---------------------------------------------------------------------------
// Warp shuffle reduction (one block of 256 threads, on one host thread)

constexpr int kShuffleRounds = 64;

void BM_WarpShuffleReduce(benchmark::State& state) {
    std::vector<float> in(256, 1.0f), out(256);
    for (auto _ : state) {
        cpu_device::launch(&shuffle_reduce_kernel, dim3(1), dim3(256), 0, nullptr,
                           static_cast<const float*>(in.data()), out.data(), kShuffleRounds);
        cudaStreamSynchronize(nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    set_per_op(state, 256.0 * kShuffleRounds * 5);
}
BENCHMARK(BM_WarpShuffleReduce);

void BM_WarpShuffleReduceBaseline(benchmark::State& state) {
    // The same butterfly on arrays: every step reads the partner lane's value.
    std::vector<float> in(256, 1.0f), out(256);
    for (auto _ : state) {
        float v[256], next[256];
        for (int t = 0; t < 256; ++t) v[t] = in[t];
        for (int r = 0; r < kShuffleRounds; ++r) {
            for (int offset = 16; offset > 0; offset /= 2) {
                for (int t = 0; t < 256; ++t) next[t] = v[t] + v[t ^ offset];
                for (int t = 0; t < 256; ++t) v[t] = next[t];
            }
            for (int t = 0; t < 256; ++t) v[t] *= 0.03125f;
        }
        for (int t = 0; t < 256; ++t) out[t] = v[t];
        benchmark::DoNotOptimize(out.data());
    }
    set_per_op(state, 256.0 * kShuffleRounds * 5);
}
BENCHMARK(BM_WarpShuffleReduceBaseline);

// ---------------------------------------------------------------------------
// Block barrier (one block, on one host thread)

constexpr int kBarrierRounds = 32;

void BM_BlockBarrier(benchmark::State& state) {
    const unsigned threads = static_cast<unsigned>(state.range(0));
    std::vector<int> out(threads);
    for (auto _ : state) {
        cpu_device::launch(&barrier_kernel, dim3(1), dim3(threads), 0, nullptr, out.data(), kBarrierRounds);
        cudaStreamSynchronize(nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    set_per_op(state, 2.0 * threads * kBarrierRounds);  // per thread and barrier
}
BENCHMARK(BM_BlockBarrier)->Arg(256)->Arg(1024);

// Resuming a thread parked at another call than the one the previous thread
// parked at costs a mispredicted return: the kernel above alternates two
// barriers, this one has a single barrier in its loop.
void BM_BlockBarrierSingleCall(benchmark::State& state) {
    const unsigned threads = static_cast<unsigned>(state.range(0));
    std::vector<int> out(threads);
    for (auto _ : state) {
        cpu_device::launch(&single_barrier_kernel, dim3(1), dim3(threads), 0, nullptr, out.data(),
                           2 * kBarrierRounds);
        cudaStreamSynchronize(nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    set_per_op(state, 2.0 * threads * kBarrierRounds);
}
BENCHMARK(BM_BlockBarrierSingleCall)->Arg(256)->Arg(1024);

void BM_BlockBarrierBaseline(benchmark::State& state) {
    const unsigned threads = static_cast<unsigned>(state.range(0));
    std::vector<int> out(threads), slots(threads), v(threads);
    for (auto _ : state) {
        for (unsigned t = 0; t < threads; ++t) v[t] = static_cast<int>(t);
        for (int r = 0; r < kBarrierRounds; ++r) {
            for (unsigned t = 0; t < threads; ++t) slots[t] = v[t];
            benchmark::ClobberMemory();
            for (unsigned t = 0; t < threads; ++t) v[t] = slots[threads - 1 - t] + 1;
            benchmark::ClobberMemory();
        }
        for (unsigned t = 0; t < threads; ++t) out[t] = v[t];
        benchmark::DoNotOptimize(out.data());
    }
    set_per_op(state, 2.0 * threads * kBarrierRounds);
}
BENCHMARK(BM_BlockBarrierBaseline)->Arg(256)->Arg(1024);

// ---------------------------------------------------------------------------
// Shared-memory tile loop (whole device)

constexpr unsigned kTransposeN = 2048;

void BM_SharedTileTranspose(benchmark::State& state) {
    std::vector<float> in(kTransposeN * kTransposeN, 1.0f), out(kTransposeN * kTransposeN);
    for (auto _ : state) {
        cpu_device::launch(&transpose_kernel, dim3(kTransposeN / 32, kTransposeN / 32), dim3(32, 8), 0, nullptr,
                           static_cast<const float*>(in.data()), out.data(), kTransposeN);
        cudaStreamSynchronize(nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    set_per_op(state, 1.0 * kTransposeN * kTransposeN);  // per element
}
BENCHMARK(BM_SharedTileTranspose)->UseRealTime();

void BM_SharedTileTransposeBaseline(benchmark::State& state) {
    // The same tiles through a local buffer.
    std::vector<float> in(kTransposeN * kTransposeN, 1.0f), out(kTransposeN * kTransposeN);
    const unsigned tiles = kTransposeN / 32;
    for (auto _ : state) {
        plain_loop(tiles * tiles, [&](unsigned b) {
            float tile[32][33];
            const unsigned bx = (b % tiles) * 32, by = (b / tiles) * 32;
            for (unsigned y = 0; y < 32; ++y)
                for (unsigned x = 0; x < 32; ++x) tile[y][x] = in[(by + y) * kTransposeN + bx + x];
            for (unsigned y = 0; y < 32; ++y)
                for (unsigned x = 0; x < 32; ++x) out[(bx + y) * kTransposeN + by + x] = tile[x][y];
        });
        benchmark::DoNotOptimize(out.data());
    }
    set_per_op(state, 1.0 * kTransposeN * kTransposeN);
}
BENCHMARK(BM_SharedTileTransposeBaseline)->UseRealTime();

// ---------------------------------------------------------------------------
// Atomics (whole device: 256 blocks of 256 threads)

constexpr unsigned kAtomicBlocks = 256, kAtomicThreads = 256;
constexpr int kAtomicRounds = 16;
constexpr double kAtomicOps = 1.0 * kAtomicBlocks * kAtomicThreads * kAtomicRounds;

void BM_AtomicContended(benchmark::State& state) {
    unsigned counter = 0;
    for (auto _ : state) {
        cpu_device::launch(&contended_atomic_kernel, dim3(kAtomicBlocks), dim3(kAtomicThreads), 0, nullptr,
                           &counter, kAtomicRounds);
        cudaStreamSynchronize(nullptr);
    }
    benchmark::DoNotOptimize(counter);
    set_per_op(state, kAtomicOps);
}
BENCHMARK(BM_AtomicContended)->UseRealTime();

void BM_AtomicContendedBaseline(benchmark::State& state) {
    std::atomic<unsigned> counter{0};
    for (auto _ : state)
        plain_loop(kAtomicBlocks, [&](unsigned) {
            for (unsigned t = 0; t < kAtomicThreads * kAtomicRounds; ++t) counter.fetch_add(1);
        });
    benchmark::DoNotOptimize(counter.load());
    set_per_op(state, kAtomicOps);
}
BENCHMARK(BM_AtomicContendedBaseline)->UseRealTime();

void BM_AtomicUncontended(benchmark::State& state) {
    std::vector<unsigned> counters(kAtomicBlocks * kAtomicThreads * 16);
    for (auto _ : state) {
        cpu_device::launch(&uncontended_atomic_kernel, dim3(kAtomicBlocks), dim3(kAtomicThreads), 0, nullptr,
                           counters.data(), kAtomicRounds);
        cudaStreamSynchronize(nullptr);
    }
    benchmark::DoNotOptimize(counters.data());
    set_per_op(state, kAtomicOps);
}
BENCHMARK(BM_AtomicUncontended)->UseRealTime();

void BM_AtomicUncontendedBaseline(benchmark::State& state) {
    std::vector<unsigned> counters(kAtomicBlocks * kAtomicThreads * 16);
    for (auto _ : state)
        plain_loop(kAtomicBlocks, [&](unsigned b) {
            for (unsigned t = 0; t < kAtomicThreads; ++t)
                for (int r = 0; r < kAtomicRounds; ++r)
                    __atomic_fetch_add(&counters[(b * kAtomicThreads + t) * 16], 1u, __ATOMIC_SEQ_CST);
        });
    benchmark::DoNotOptimize(counters.data());
    set_per_op(state, kAtomicOps);
}
BENCHMARK(BM_AtomicUncontendedBaseline)->UseRealTime();

// ---------------------------------------------------------------------------
// Half conversions, per value: halves three quarters subnormal (as the
// stored leaf coefficients are), floats spread over the half range.
constexpr int kHalfValues = 4096;

std::vector<unsigned short> sample_halves() {
    std::mt19937 rng(7);
    std::vector<unsigned short> h(kHalfValues);
    for (auto& v : h) {
        const unsigned r = rng();
        v = static_cast<unsigned short>((r & 3u) != 0 ? (r >> 2) & 0x83FFu : ((r >> 2) & 0xFFFFu) % 0x7C00u);
    }
    return h;
}

template <float (*Convert)(unsigned short)>
void half_to_float_bench(benchmark::State& state) {
    const std::vector<unsigned short> h = sample_halves();
    std::vector<float> out(kHalfValues);
    for (auto _ : state) {
        for (int i = 0; i < kHalfValues; ++i) out[i] = Convert(h[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_op"] = benchmark::Counter(double(kHalfValues), benchmark::Counter::kIsIterationInvariantRate |
                                                                         benchmark::Counter::kInvert);
}

template <unsigned short (*Convert)(float)>
void float_to_half_bench(benchmark::State& state) {
    const std::vector<unsigned short> h = sample_halves();
    std::vector<float> in(kHalfValues);
    for (int i = 0; i < kHalfValues; ++i) in[i] = cpu_device::detail::half_to_float_portable(h[i]) * 1.0009765f;
    std::vector<unsigned short> out(kHalfValues);
    for (auto _ : state) {
        for (int i = 0; i < kHalfValues; ++i) out[i] = Convert(in[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_op"] = benchmark::Counter(double(kHalfValues), benchmark::Counter::kIsIterationInvariantRate |
                                                                         benchmark::Counter::kInvert);
}

void BM_HalfToFloat(benchmark::State& state) { half_to_float_bench<cpu_device::detail::half_to_float>(state); }
BENCHMARK(BM_HalfToFloat);
void BM_HalfToFloatPortable(benchmark::State& state) {
    half_to_float_bench<cpu_device::detail::half_to_float_portable>(state);
}
BENCHMARK(BM_HalfToFloatPortable);
void BM_FloatToHalf(benchmark::State& state) { float_to_half_bench<cpu_device::detail::float_to_half_rn>(state); }
BENCHMARK(BM_FloatToHalf);
void BM_FloatToHalfPortable(benchmark::State& state) {
    float_to_half_bench<cpu_device::detail::float_to_half_rn_portable>(state);
}
BENCHMARK(BM_FloatToHalfPortable);

}  // namespace

BENCHMARK_MAIN();
