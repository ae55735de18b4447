// Launches: every thread runs once with its own indices, arguments arrive as
// the kernel's parameter types, and invalid configurations fail as on a GPU
// with the matching codes from cudaGetLastError.
#include "test_launch_kernels.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace device_test;

struct ShapeCase {
    const char* name;
    dim3 grid;
    dim3 block;
};

class LaunchShapes : public testing::TestWithParam<ShapeCase> {};

TEST_P(LaunchShapes, EveryThreadRunsOnceWithItsIndices) {
    const ShapeCase c = GetParam();
    const unsigned threads = c.block.x * c.block.y * c.block.z;
    const unsigned long long blocks = 1ull * c.grid.x * c.grid.y * c.grid.z;
    std::vector<Indices> out(blocks * threads);
    for (auto& r : out) r.thread[0] = ~0u;
    ASSERT_EQ(launch_and_wait(&record_indices_kernel, c.grid, c.block, 0, nullptr, out.data()), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (unsigned bz = 0; bz < c.grid.z; ++bz)
        for (unsigned by = 0; by < c.grid.y; ++by)
            for (unsigned bx = 0; bx < c.grid.x; ++bx)
                for (unsigned tz = 0; tz < c.block.z; ++tz)
                    for (unsigned ty = 0; ty < c.block.y; ++ty)
                        for (unsigned tx = 0; tx < c.block.x; ++tx) {
                            const unsigned long long b = bx + 1ull * c.grid.x * (by + 1ull * c.grid.y * bz);
                            const unsigned t = tx + c.block.x * (ty + c.block.y * tz);
                            const Indices& r = out[b * threads + t];
                            ASSERT_EQ(std::make_tuple(r.thread[0], r.thread[1], r.thread[2]), std::make_tuple(tx, ty, tz));
                            ASSERT_EQ(std::make_tuple(r.block[0], r.block[1], r.block[2]), std::make_tuple(bx, by, bz));
                            ASSERT_EQ(std::make_tuple(r.block_dim[0], r.block_dim[1], r.block_dim[2]),
                                      std::make_tuple(c.block.x, c.block.y, c.block.z));
                            ASSERT_EQ(std::make_tuple(r.grid_dim[0], r.grid_dim[1], r.grid_dim[2]),
                                      std::make_tuple(c.grid.x, c.grid.y, c.grid.z));
                        }
}

const ShapeCase kShapeCases[] = {
    {"single_thread", dim3(1), dim3(1)},
    {"one_dimensional", dim3(37), dim3(96)},
    {"two_dimensional", dim3(5, 7), dim3(16, 8)},
    {"three_dimensional", dim3(3, 4, 5), dim3(4, 4, 4)},
    {"max_block", dim3(2), dim3(1024)},
    {"tall_block", dim3(2, 2), dim3(1, 1, 64)},
};

INSTANTIATE_TEST_SUITE_P(Cases, LaunchShapes, testing::ValuesIn(kShapeCases),
                         [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(Launch, IndicesFollowTheThreadAcrossWaits) {
    unsigned mismatches = 0;
    ASSERT_EQ(launch_and_wait(&indices_across_waits_kernel, dim3(50), dim3(8, 8, 2), 0, nullptr, &mismatches),
              cudaSuccess);
    EXPECT_EQ(mismatches, 0u);
}

TEST(Launch, ArgumentsArriveByValue) {
    Payload p{-7, 2.5, {1, 2, 3, 4, 5}};
    Payload out{};
    float f = 0;
    long long ll = 0;
    // Arguments convertible to the parameter types are converted, as by a call.
    ASSERT_EQ(launch_and_wait(&arguments_kernel, dim3(3), dim3(4), 0, nullptr, p, 1.25f,
                                 static_cast<long long>(1) << 40, &out, &f, &ll),
              cudaSuccess);
    EXPECT_EQ(out.a, -7);
    EXPECT_EQ(out.b, 2.5);
    EXPECT_EQ(out.c[4], 5);
    EXPECT_EQ(f, 1.25f);
    EXPECT_EQ(ll, 1ll << 40);
}

struct ConfigCase {
    const char* name;
    dim3 grid;
    dim3 block;
    std::size_t shared_bytes;
    cudaError_t expected;
};

class LaunchConfig : public testing::TestWithParam<ConfigCase> {};

TEST_P(LaunchConfig, FailsOrSucceedsLikeAGpu) {
    const ConfigCase c = GetParam();
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(launch_and_wait(&empty_kernel, c.grid, c.block, c.shared_bytes, nullptr), c.expected);
    EXPECT_EQ(cudaGetLastError(), c.expected);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // reading the error cleared it
}

const ConfigCase kConfigCases[] = {
    {"valid", dim3(4), dim3(256), 0, cudaSuccess},
    {"threads_1025", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
    {"threads_2d_over", dim3(1), dim3(64, 17), 0, cudaErrorInvalidConfiguration},
    {"zero_grid_x", dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
    {"zero_grid_z", dim3(1, 1, 0), dim3(32), 0, cudaErrorInvalidConfiguration},
    {"zero_block_y", dim3(1), dim3(32, 0), 0, cudaErrorInvalidConfiguration},
    {"block_z_65", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
    {"grid_y_65536", dim3(1, 65536), dim3(32), 0, cudaErrorInvalidConfiguration},
    {"shared_48k", dim3(1), dim3(32), 48 * 1024, cudaSuccess},
    {"shared_over_48k", dim3(1), dim3(32), 48 * 1024 + 1, cudaErrorInvalidConfiguration},
};

INSTANTIATE_TEST_SUITE_P(Cases, LaunchConfig, testing::ValuesIn(kConfigCases),
                         [](const testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

TEST(Launch, HostThreadsLaunchAtTheSameTime) {
    // Several host threads launch single- and many-block kernels with waits at once.
    constexpr int kHostThreads = 4;
    std::vector<unsigned> mismatches(kHostThreads, 0);
    std::vector<cudaError_t> status(kHostThreads, cudaErrorUnknown);
    std::vector<std::thread> threads;
    for (int h = 0; h < kHostThreads; ++h)
        threads.emplace_back([&, h] {
            cudaError_t s = cudaSuccess;
            for (int round = 0; round < 20 && s == cudaSuccess; ++round)
                s = launch_and_wait(&indices_across_waits_kernel, dim3(round % 2 == 0 ? 1 : 24), dim3(128), 0,
                                       nullptr, &mismatches[h]);
            status[h] = s;
        });
    for (auto& t : threads) t.join();
    for (int h = 0; h < kHostThreads; ++h) {
        EXPECT_EQ(status[h], cudaSuccess) << "host thread " << h;
        EXPECT_EQ(mismatches[h], 0u) << "host thread " << h;
    }
}

TEST(Launch, StreamsAreValidated) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    Indices out{};
    out.thread[0] = 99;
    EXPECT_EQ(launch_and_wait(&record_indices_kernel, dim3(1), dim3(1), 0, stream, &out), cudaSuccess);
    EXPECT_EQ(out.thread[0], 0u);  // the launch ran before returning
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    out.thread[0] = 99;
    EXPECT_EQ(launch_and_wait(&record_indices_kernel, dim3(1), dim3(1), 0, stream, &out),
              cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(out.thread[0], 99u);  // nothing ran
}

}  // namespace
