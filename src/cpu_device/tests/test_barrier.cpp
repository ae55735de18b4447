// Block barriers: phases ordered across all threads of the block, threads that
// exit early, 3-D blocks, barriers in blocks other than the first, and the
// predicate-reducing barriers, against plain C++ references.
#include "test_barrier_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace device_test;

struct BarrierCase {
    const char* name;
    dim3 grid;
    dim3 block;
    unsigned active;  // threads per block that stay
    int rounds;
};

class BarrierRounds : public testing::TestWithParam<BarrierCase> {};

TEST_P(BarrierRounds, EveryRoundSeesThePreviousOne) {
    const BarrierCase c = GetParam();
    const unsigned long long blocks = 1ull * c.grid.x * c.grid.y * c.grid.z;
    std::vector<int> data(blocks * c.active, 0), out(blocks * c.active, -1);
    ASSERT_EQ(launch_and_wait(&barrier_rounds_kernel, c.grid, c.block, 0, nullptr, c.rounds,
                                 c.active, data.data(), out.data()),
              cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    // Reference: the same rounds on plain arrays.
    std::vector<int> v(c.active), next(c.active);
    for (unsigned t = 0; t < c.active; ++t) v[t] = static_cast<int>(t);
    for (int r = 0; r < c.rounds; ++r) {
        for (unsigned t = 0; t < c.active; ++t) next[t] = v[c.active - 1 - t] + 1;
        v = next;
    }
    for (unsigned long long b = 0; b < blocks; ++b)
        for (unsigned t = 0; t < c.active; ++t)
            ASSERT_EQ(out[b * c.active + t], v[t]) << c.name << ": block " << b << " thread " << t;
}

const BarrierCase kBarrierCases[] = {
    {"one_block_256", dim3(1), dim3(256), 256, 5},
    {"many_blocks_128", dim3(40), dim3(128), 128, 4},
    {"half_exit", dim3(8), dim3(256), 128, 3},
    {"all_but_one_exit", dim3(4), dim3(64), 1, 3},
    {"partial_warp_exit", dim3(6), dim3(96), 77, 6},
    {"block_3d", dim3(3, 2, 2), dim3(8, 4, 4), 128, 3},
    {"block_1024", dim3(3), dim3(1024), 1024, 2},
    {"odd_block", dim3(17), dim3(33), 33, 3},
};

INSTANTIATE_TEST_SUITE_P(Cases, BarrierRounds, testing::ValuesIn(kBarrierCases),
                         [](const testing::TestParamInfo<BarrierCase>& info) { return std::string(info.param.name); });

TEST(BarrierVotes, CountAndAndOrOverTheBlock) {
    const unsigned blocks = 12, threads = 160;
    std::vector<int> in(blocks * threads), out(3 * blocks, -1);
    std::mt19937 rng(3);
    for (unsigned b = 0; b < blocks; ++b)
        for (unsigned t = 0; t < threads; ++t)
            // Block 0: none above the threshold; block 1: all; others random.
            in[b * threads + t] = b == 0 ? 0 : b == 1 ? 100 : static_cast<int>(rng() % 100);
    ASSERT_EQ(launch_and_wait(&barrier_vote_kernel, dim3(blocks), dim3(threads), 0, nullptr,
                                 static_cast<const int*>(in.data()), 50, out.data()),
              cudaSuccess);
    for (unsigned b = 0; b < blocks; ++b) {
        int count = 0;
        for (unsigned t = 0; t < threads; ++t) count += in[b * threads + t] > 50;
        EXPECT_EQ(out[3 * b + 0], count) << "block " << b;
        EXPECT_EQ(out[3 * b + 1], count == static_cast<int>(threads) ? 1 : 0) << "block " << b;
        EXPECT_EQ(out[3 * b + 2], count > 0 ? 1 : 0) << "block " << b;
    }
}

}  // namespace
