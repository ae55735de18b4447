// Warp shuffles, votes and warp barriers: full and partial masks, segment
// widths, partial last warps and divergent lanes, against a plain C++ model
// of the documented semantics.
#include "test_warp_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace device_test;

struct WarpOpCase {
    const char* name;
    int op;
    unsigned mask;
    int param;
    int width;
    unsigned block_threads;
    unsigned blocks;
};

// Source lane of a shuffle, or -1 when the lane keeps its own value.
int shuffle_source(int op, unsigned lane, int param, int width) {
    const unsigned w = static_cast<unsigned>(width);
    const unsigned base = lane / w * w;
    switch (op) {
        case kShflIdx: return static_cast<int>(base + static_cast<unsigned>(param) % w);
        case kShflUp: return lane - base >= static_cast<unsigned>(param) ? static_cast<int>(lane) - param : -1;
        case kShflDown: return lane - base + param < w ? static_cast<int>(lane) + param : -1;
        case kShflXor: {
            const unsigned j = lane ^ static_cast<unsigned>(param);
            return j < base + w ? static_cast<int>(j) : -1;
        }
        default: return -1;
    }
}

class WarpOps : public testing::TestWithParam<WarpOpCase> {};

TEST_P(WarpOps, MatchReference) {
    const WarpOpCase c = GetParam();
    const unsigned n = c.block_threads * c.blocks;
    std::vector<int> in(n), out(n, -12345);
    std::mt19937 rng(7);
    for (auto& v : in) v = static_cast<int>(rng() % 1000);
    ASSERT_EQ(launch_and_wait(&warp_op_kernel, dim3(c.blocks), dim3(c.block_threads), 0, nullptr,
                                 c.op, c.mask, c.param, c.width, static_cast<const int*>(in.data()),
                                 out.data()),
              cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (unsigned b = 0; b < c.blocks; ++b) {
        for (unsigned t = 0; t < c.block_threads; ++t) {
            const unsigned lane = t % 32;
            const unsigned warp_base = t - lane;
            const unsigned lanes_in_warp = std::min(32u, c.block_threads - warp_base);
            const unsigned exist = lanes_in_warp == 32 ? 0xffffffffu : (1u << lanes_in_warp) - 1;
            const unsigned mask = c.mask & exist;
            const unsigned g = b * c.block_threads + t;
            if (((c.mask >> lane) & 1u) == 0) {
                EXPECT_EQ(out[g], -12345) << "lane " << lane << " outside the mask ran";
                continue;
            }
            int expected = 0;
            if (c.op <= kShflXor) {
                const int src = shuffle_source(c.op, lane, c.param, c.width);
                if (src >= 0 && ((mask >> src) & 1u) == 0) continue;  // undefined on the GPU
                expected = src < 0 ? in[g] : in[b * c.block_threads + warp_base + src];
            } else if (c.op == kSyncWarpExchange) {
                const unsigned src = (lane + c.param) % 32;
                expected = ((mask >> src) & 1u) ? in[b * c.block_threads + warp_base + src] : in[g];
            } else {
                unsigned ballot = 0;
                for (unsigned l = 0; l < 32; ++l)
                    if (((mask >> l) & 1u) && in[b * c.block_threads + warp_base + l] > c.param) ballot |= 1u << l;
                expected = c.op == kBallot ? static_cast<int>(ballot)
                           : c.op == kAny  ? ballot != 0
                                           : ballot == mask;
            }
            EXPECT_EQ(out[g], expected) << c.name << ": block " << b << " thread " << t;
        }
    }
}

const WarpOpCase kWarpOpCases[] = {
    {"idx_broadcast", kShflIdx, 0xffffffffu, 5, 32, 64, 3},
    {"idx_width8", kShflIdx, 0xffffffffu, 13, 8, 128, 2},
    {"idx_partial_warp", kShflIdx, 0xffffffffu, 3, 32, 48, 4},
    {"up_1", kShflUp, 0xffffffffu, 1, 32, 96, 2},
    {"up_3_width16", kShflUp, 0xffffffffu, 3, 16, 64, 1},
    {"down_16", kShflDown, 0xffffffffu, 16, 32, 256, 3},
    {"down_2_width4", kShflDown, 0xffffffffu, 2, 4, 64, 1},
    {"xor_1", kShflXor, 0xffffffffu, 1, 32, 32, 5},
    {"xor_16", kShflXor, 0xffffffffu, 16, 32, 100, 2},
    {"xor_5_width8", kShflXor, 0xffffffffu, 5, 8, 64, 1},
    {"xor_half_mask", kShflXor, 0x0000ffffu, 4, 32, 64, 2},
    {"idx_odd_lanes", kShflIdx, 0xaaaaaaaau, 7, 32, 64, 1},
    {"ballot_full", kBallot, 0xffffffffu, 500, 32, 128, 2},
    {"ballot_sparse_mask", kBallot, 0x0f0f0f0fu, 300, 32, 64, 2},
    {"ballot_partial_warp", kBallot, 0xffffffffu, 500, 32, 40, 3},
    {"any_full", kAny, 0xffffffffu, 990, 32, 64, 4},
    {"any_single_lane", kAny, 0x00000100u, 200, 32, 32, 4},
    {"all_full", kAll, 0xffffffffu, 10, 32, 64, 4},
    {"all_high_lanes", kAll, 0xffff0000u, 100, 32, 64, 4},
    {"syncwarp_full", kSyncWarpExchange, 0xffffffffu, 3, 32, 128, 2},
    {"syncwarp_even", kSyncWarpExchange, 0x55555555u, 2, 32, 64, 2},
    {"syncwarp_partial_warp", kSyncWarpExchange, 0xffffffffu, 1, 32, 50, 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, WarpOps, testing::ValuesIn(kWarpOpCases),
                         [](const testing::TestParamInfo<WarpOpCase>& info) { return std::string(info.param.name); });

TEST(WarpOps, ButterflySumGivesEveryLaneTheTotal) {
    const unsigned n = 32 * 70;
    std::vector<float> in(n), out(n);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (auto& v : in) v = dist(rng);
    ASSERT_EQ(launch_and_wait(&warp_sum_kernel, dim3(n / 256 + 1), dim3(256), 0, nullptr,
                                 static_cast<const float*>(in.data()), out.data(), n),
              cudaSuccess);
    for (unsigned w = 0; w < n / 32; ++w) {
        double total = 0;
        for (unsigned l = 0; l < 32; ++l) total += in[w * 32 + l];
        for (unsigned l = 0; l < 32; ++l)
            EXPECT_NEAR(out[w * 32 + l], total, 1e-5) << "warp " << w << " lane " << l;
    }
}

TEST(WarpOps, OddAndEvenLanesShuffleSeparately) {
    const unsigned n = 96;
    std::vector<int> in(n), out(n, -1);
    for (unsigned i = 0; i < n; ++i) in[i] = static_cast<int>(1000 + i * 7);
    ASSERT_EQ(launch_and_wait(&divergent_shuffle_kernel, dim3(1), dim3(n), 0, nullptr,
                                 static_cast<const int*>(in.data()), out.data()),
              cudaSuccess);
    for (unsigned t = 0; t < n; ++t) {
        const unsigned lane = t % 32;
        if (lane & 1u) {
            EXPECT_EQ(out[t], in[t ^ 2u]) << t;
        } else if (lane + 4 < 32) {
            EXPECT_EQ(out[t], in[t + 4]) << t;
        } else {
            EXPECT_EQ(out[t], in[t]) << t;
        }
    }
}

TEST(WarpOps, ShufflesMoveEightByteValues) {
    const unsigned n = 64;
    std::vector<double> in(n), out(n);
    std::vector<long long> in_ll(n), out_ll(n);
    for (unsigned i = 0; i < n; ++i) {
        in[i] = 0.1 * i - 3.0;
        in_ll[i] = (static_cast<long long>(i) << 40) - 17;
    }
    ASSERT_EQ(launch_and_wait(&wide_shuffle_kernel, dim3(1), dim3(n), 0, nullptr,
                                 static_cast<const double*>(in.data()), out.data(),
                                 static_cast<const long long*>(in_ll.data()), out_ll.data()),
              cudaSuccess);
    for (unsigned t = 0; t < n; ++t) {
        EXPECT_EQ(out[t], in[t - t % 32 + 31 - t % 32]) << t;
        EXPECT_EQ(out_ll[t], in_ll[t ^ 1u]) << t;
    }
}

TEST(WarpOps, HalfPairsShuffleBitForBit) {
    const unsigned n = 64;
    std::vector<__half2> in(n), out(n);
    for (unsigned i = 0; i < n; ++i) in[i] = __floats2half2_rn(0.25f * i, -1.0f - i);
    ASSERT_EQ(launch_and_wait(&half_shuffle_kernel, dim3(1), dim3(n), 0, nullptr,
                                 static_cast<const __half2*>(in.data()), out.data()),
              cudaSuccess);
    for (unsigned t = 0; t < n; ++t) {
        const unsigned src = t % 32 + 3 < 32 ? t + 3 : t;
        EXPECT_EQ(__low2float(out[t]), __low2float(in[src])) << t;
        EXPECT_EQ(__high2float(out[t]), __high2float(in[src])) << t;
    }
}

}  // namespace
