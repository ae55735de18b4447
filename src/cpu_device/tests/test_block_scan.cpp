// Block-wide exclusive sums against a sequential reference.
#include "test_block_scan_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using namespace device_test;

template <int BLOCK>
void check_scan(unsigned blocks, int rounds, unsigned max_value, unsigned seed) {
    const std::size_t n = static_cast<std::size_t>(blocks) * BLOCK * rounds;
    std::vector<unsigned> in(n), out(n, ~0u), totals(blocks * rounds, ~0u);
    std::mt19937 rng(seed);
    for (auto& v : in) v = max_value == 0xffffffffu ? rng() : rng() % (max_value + 1);
    ASSERT_EQ(launch_and_wait(&block_scan_kernel<BLOCK>, dim3(blocks), dim3(BLOCK), 0, nullptr,
                                 static_cast<const unsigned*>(in.data()), out.data(), totals.data(), rounds),
              cudaSuccess);
    for (std::size_t segment = 0; segment < n / BLOCK; ++segment) {
        unsigned running = 0;
        for (int t = 0; t < BLOCK; ++t) {
            ASSERT_EQ(out[segment * BLOCK + t], running) << "segment " << segment << " thread " << t;
            running += in[segment * BLOCK + t];
        }
        ASSERT_EQ(totals[segment], running) << "segment " << segment;
    }
}

TEST(BlockScan, Block256SmallValues) { check_scan<256>(37, 3, 9, 1); }
TEST(BlockScan, Block256Flags) { check_scan<256>(20, 4, 1, 2); }
TEST(BlockScan, Block256AllZero) { check_scan<256>(5, 2, 0, 3); }
TEST(BlockScan, Block256WrapsModulo32Bits) { check_scan<256>(8, 2, 0xffffffffu, 4); }
TEST(BlockScan, Block128) { check_scan<128>(30, 2, 1000, 5); }
TEST(BlockScan, Block1024) { check_scan<1024>(4, 2, 8, 6); }

}  // namespace
