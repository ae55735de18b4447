// Shared memory: static and dynamic arrays stay private to their block while
// blocks run at the same time on different host threads.
#include "test_shared_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace device_test;

struct IsolationCase {
    const char* name;
    unsigned blocks;
    unsigned threads;
    unsigned dynamic_ints;
};

class SharedIsolation : public testing::TestWithParam<IsolationCase> {};

TEST_P(SharedIsolation, BlocksNeverSeeEachOthersData) {
    const IsolationCase c = GetParam();
    int bad = 0;
    ASSERT_EQ(launch_and_wait(&shared_isolation_kernel, dim3(c.blocks), dim3(c.threads),
                                 c.dynamic_ints * sizeof(int), nullptr, 20, c.dynamic_ints, &bad),
              cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(bad, 0) << c.name;
}

const IsolationCase kIsolationCases[] = {
    {"many_small_blocks", 512, 32, 64},
    {"blocks_of_256", 128, 256, 1024},
    {"large_dynamic", 64, 128, 12288},  // the whole 48 KiB
    {"no_dynamic", 256, 64, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, SharedIsolation, testing::ValuesIn(kIsolationCases),
                         [](const testing::TestParamInfo<IsolationCase>& info) { return std::string(info.param.name); });

TEST(SharedTile, TransposeMatchesReference) {
    const unsigned n = 200;
    std::vector<float> in(n * n), out(n * n, -1.0f);
    std::mt19937 rng(5);
    for (auto& v : in) v = static_cast<float>(rng() % 100000);
    ASSERT_EQ(launch_and_wait(&transpose_kernel, dim3((n + 31) / 32, (n + 31) / 32), dim3(32, 8),
                                 0, nullptr, static_cast<const float*>(in.data()), out.data(), n),
              cudaSuccess);
    for (unsigned y = 0; y < n; ++y)
        for (unsigned x = 0; x < n; ++x) ASSERT_EQ(out[y * n + x], in[x * n + y]) << x << "," << y;
}

TEST(SharedTile, DynamicSharedMemoryIsAligned) {
    unsigned long long address = 1;
    ASSERT_EQ(launch_and_wait(&dynamic_alignment_kernel, dim3(1), dim3(32), 100, nullptr, &address),
              cudaSuccess);
    EXPECT_NE(address, 0ull);
    EXPECT_EQ(address % 16, 0ull);
}

}  // namespace
