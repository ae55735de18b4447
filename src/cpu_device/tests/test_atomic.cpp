// Atomics on global and shared memory over large grids whose blocks run at
// the same time on several host threads, against plain C++ references.
#include "test_atomic_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

namespace {

using namespace device_test;

TEST(Atomics, CountersOverALargeGrid) {
    const unsigned n = 1u << 18;
    std::vector<int> values(n);
    std::mt19937 rng(13);
    for (auto& v : values) v = static_cast<int>(rng() % 2001) - 1000;
    AtomicCounters c{};
    c.max_int = INT_MIN;
    c.min_int = INT_MAX;
    c.min_uint = UINT_MAX;
    c.and_bits = 0xffffffffu;
    ASSERT_EQ(launch_and_wait(&atomic_counters_kernel, dim3((n + 255) / 256), dim3(256), 0, nullptr,
                                 &c, static_cast<const int*>(values.data()), n),
              cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    long long sum = 0;
    unsigned long long sum_shifted = 0;
    unsigned max_u = 0, min_u = UINT_MAX;
    for (int v : values) {
        sum += v;
        sum_shifted += static_cast<unsigned long long>(v) << 20;
        max_u = std::max(max_u, static_cast<unsigned>(v) * 3u);
        min_u = std::min(min_u, static_cast<unsigned>(v) + 7u);
    }
    EXPECT_EQ(c.add_int, static_cast<int>(sum));
    EXPECT_EQ(c.add_uint, n);
    EXPECT_EQ(c.add_ull, sum_shifted);
    EXPECT_EQ(c.add_float, 0.5f * n);  // exact: every partial sum is a multiple of 0.5 below 2^24
    EXPECT_EQ(c.max_int, *std::max_element(values.begin(), values.end()));
    EXPECT_EQ(c.min_int, *std::min_element(values.begin(), values.end()));
    EXPECT_EQ(c.max_uint, max_u);
    EXPECT_EQ(c.min_uint, min_u);
    EXPECT_EQ(c.cas_count, n);
    EXPECT_LT(c.exch_seen, n);
    EXPECT_EQ(c.or_bits, 0xffffffffu);
    EXPECT_EQ(c.and_bits, 0x80000000u);
    EXPECT_EQ(c.xor_bits, 0u);  // every bit toggled n/8 times, an even number
    EXPECT_EQ(c.sub_int, -2 * static_cast<int>(n));
    EXPECT_EQ(c.inc_wrap, n % 1000u);
}

TEST(Atomics, SharedMemoryHistogram) {
    const unsigned n = 300000;
    std::vector<unsigned> keys(n), histogram(64, 0), expected(64, 0);
    std::mt19937 rng(17);
    for (auto& k : keys) {
        k = rng();
        ++expected[k % 64];
    }
    ASSERT_EQ(launch_and_wait(&shared_histogram_kernel, dim3(96), dim3(128), 0, nullptr,
                                 static_cast<const unsigned*>(keys.data()), n, histogram.data()),
              cudaSuccess);
    EXPECT_EQ(histogram, expected);
}

TEST(Atomics, LastArrivingBlockSeesEveryPartialSum) {
    const unsigned blocks = 500, threads = 64;
    std::vector<unsigned> values(blocks * threads), partial(blocks, 0);
    std::mt19937 rng(19);
    unsigned expected = 0;
    for (auto& v : values) {
        v = rng() % 1000;
        expected += v;
    }
    unsigned arrivals = 0, total = 0;
    ASSERT_EQ(launch_and_wait(&last_block_sum_kernel, dim3(blocks), dim3(threads), 0, nullptr,
                                 static_cast<const unsigned*>(values.data()), partial.data(), &arrivals,
                                 &total),
              cudaSuccess);
    EXPECT_EQ(arrivals, blocks);
    EXPECT_EQ(total, expected);
}

}  // namespace
