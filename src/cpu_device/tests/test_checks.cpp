// The checks that make faults visible: poisoned new memory, and threads and
// blocks started in reversed or shuffled order.
#include "test_runtime_fixture.h"
#include "test_checks_kernels.h"

#include <cpu_device/detail/launch_state.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace device_test;
using cpu_device::control::Order;

using Poison = RuntimeTest;

TEST_F(Poison, NewDeviceMemoryHoldsSignallingNaNs) {
    cpu_device::control::set_poison(true);
    constexpr unsigned n = 1000;
    float* plain = nullptr;
    float* ordered = nullptr;
    ASSERT_EQ(cudaMalloc(&plain, n * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMallocAsync(&ordered, n * sizeof(float) + 3, nullptr), cudaSuccess);
    for (const float* p : {plain, ordered}) {
        std::vector<std::uint32_t> words(n);
        ASSERT_EQ(cudaMemcpy(words.data(), p, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
        for (unsigned i = 0; i < n; ++i) ASSERT_EQ(words[i], cpu_device::control::poison_word) << i;
        float f;
        std::memcpy(&f, &words[0], 4);
        EXPECT_TRUE(std::isnan(f));
    }
    // A kernel that reads memory nobody wrote computes NaN.
    float* result = nullptr;
    ASSERT_EQ(cudaMalloc(&result, n * sizeof(float)), cudaSuccess);
    ASSERT_EQ(launch_and_wait(&copy_float_kernel, dim3(4), dim3(256), 0, nullptr, static_cast<const float*>(plain),
                              result, n),
              cudaSuccess);
    std::vector<float> host(n);
    ASSERT_EQ(cudaMemcpy(host.data(), result, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(std::count_if(host.begin(), host.end(), [](float v) { return std::isnan(v); }), long(n));
    // Pinned host memory is the host's: not poisoned.
    unsigned char* pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, 64), cudaSuccess);
    std::memset(pinned, 0, 64);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFree(plain), cudaSuccess);
    EXPECT_EQ(cudaFreeAsync(ordered, nullptr), cudaSuccess);
    EXPECT_EQ(cudaFree(result), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_F(Poison, EveryBlockStartsWithPoisonedDynamicSharedMemory) {
    cpu_device::control::set_poison(true);
    std::vector<unsigned> out(4 * 64, 0);
    ASSERT_EQ(launch_and_wait(&unwritten_shared_kernel, dim3(4), dim3(64), 64 * sizeof(unsigned), nullptr,
                              out.data()),
              cudaSuccess);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], cpu_device::control::poison_word) << i;
}

struct StartOrderCase {
    const char* name;
    Order order;
    unsigned threads;
};

class StartOrder : public RuntimeTest, public testing::WithParamInterface<StartOrderCase> {};

TEST_P(StartOrder, ThreadsStartInTheChosenOrder) {
    const StartOrderCase& c = GetParam();
    cpu_device::control::set_order(c.order);
    unsigned counter = 0;
    std::vector<unsigned> ticket(c.threads, ~0u);
    ASSERT_EQ(launch_and_wait(&start_order_kernel, dim3(1), dim3(c.threads), 0, nullptr, &counter, ticket.data()),
              cudaSuccess);
    std::vector<unsigned> sorted = ticket;
    std::sort(sorted.begin(), sorted.end());
    std::vector<unsigned> all(c.threads);
    std::iota(all.begin(), all.end(), 0u);
    ASSERT_EQ(sorted, all);  // every thread ran once
    unsigned in_place = 0;
    for (unsigned t = 0; t < c.threads; ++t) {
        if (c.order == Order::forward) EXPECT_EQ(ticket[t], t);
        if (c.order == Order::reversed) EXPECT_EQ(ticket[t], c.threads - 1 - t);
        in_place += ticket[t] == t;
    }
    if (c.order == Order::shuffled) EXPECT_LT(in_place, c.threads / 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartOrder,
                         testing::Values(StartOrderCase{"forward", Order::forward, 96},
                                         StartOrderCase{"reversed", Order::reversed, 96},
                                         StartOrderCase{"reversed_partial_warp", Order::reversed, 45},
                                         StartOrderCase{"shuffled", Order::shuffled, 256}),
                         [](const testing::TestParamInfo<StartOrderCase>& info) { return std::string(info.param.name); });

// The permutation behind the shuffled order (of threads and of blocks) is a
// permutation for every size.
TEST(StartOrderPermutation, IsABijection) {
    for (unsigned long long n : {1ull, 2ull, 3ull, 31ull, 32ull, 33ull, 1000ull, 4097ull}) {
        for (std::uint64_t seed : {0ull, 1ull, 0x5EEDull, 0x9E3779B97F4A7C15ull}) {
            std::vector<char> hit(n, 0);
            for (unsigned long long x = 0; x < n; ++x) {
                const unsigned long long y = cpu_device::detail::permute(x, n, seed);
                ASSERT_LT(y, n);
                ASSERT_EQ(hit[y], 0) << n << " " << seed;
                hit[y] = 1;
            }
        }
    }
}

struct NeighbourCase {
    const char* name;
    Order order;
    int with_syncwarp;
    bool correct;
};

class MissingSyncwarp : public RuntimeTest, public testing::WithParamInterface<NeighbourCase> {};

// A kernel that reads its neighbour's shared slot without __syncwarp passes in
// the forward order by luck; the reversed order shows the fault.
TEST_P(MissingSyncwarp, ReversedOrderCatchesIt) {
    const NeighbourCase& c = GetParam();
#if defined(CPU_DEVICE_RACECHECK)
    if (!c.with_syncwarp) GTEST_SKIP() << "the race checker reports this deliberate race (its own tests show that)";
#endif
    cpu_device::control::set_order(c.order);
    static int salt = 1000;
    salt += 1000;
    std::vector<int> out(32, -1);
    ASSERT_EQ(launch_and_wait(&neighbour_kernel, dim3(1), dim3(32), 0, nullptr, c.with_syncwarp, salt, out.data()),
              cudaSuccess);
    unsigned wrong = 0;
    for (unsigned lane = 1; lane < 32; ++lane) wrong += out[lane] != static_cast<int>(lane - 1) * 3 + salt;
    if (c.correct) {
        EXPECT_EQ(wrong, 0u);
    } else {
        EXPECT_GT(wrong, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingSyncwarp,
                         testing::Values(NeighbourCase{"forward_without", Order::forward, 0, true},
                                         NeighbourCase{"reversed_without", Order::reversed, 0, false},
                                         NeighbourCase{"reversed_with", Order::reversed, 1, true},
                                         NeighbourCase{"shuffled_with", Order::shuffled, 1, true}),
                         [](const testing::TestParamInfo<NeighbourCase>& info) { return std::string(info.param.name); });

}  // namespace
