// Cooperative launches: the grid barrier orders phases across all blocks,
// also with the largest co-resident grid (more blocks than host threads);
// the launch checks support and size like a GPU.
#include "test_cooperative_kernels.h"

#include <cpu_device/control.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace device_test;

int max_cooperative_blocks(int block_size) {
    int per_mp = 0;
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&per_mp, grid_phases_kernel,
                                                                     block_size, 0, 0),
              cudaSuccess);
    cudaDeviceProp prop;
    EXPECT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    return per_mp * prop.multiProcessorCount;
}

struct PhaseCase {
    const char* name;
    int blocks;  // 0: the occupancy maximum
    int threads;
    unsigned n;
    int phases;
};

class GridPhases : public testing::TestWithParam<PhaseCase> {};

TEST_P(GridPhases, EachPhaseSeesThePreviousOne) {
    const PhaseCase c = GetParam();
    const int blocks = c.blocks != 0 ? c.blocks : max_cooperative_blocks(c.threads);
    std::vector<int> a(c.n), b(c.n, 0), ra(c.n), rb(c.n, 0);
    for (unsigned i = 0; i < c.n; ++i) a[i] = ra[i] = static_cast<int>(i % 1000);
    for (int p = 0; p < c.phases; ++p) {
        const std::vector<int>& src = p % 2 == 0 ? ra : rb;
        std::vector<int>& dst = p % 2 == 0 ? rb : ra;
        for (unsigned i = 0; i < c.n; ++i) dst[i] = src[c.n - 1 - i] * 2 + p;
    }
    int phases = c.phases;
    unsigned n = c.n;
    int* pa = a.data();
    int* pb = b.data();
    void* args[] = {&phases, &n, &pa, &pb};
    ASSERT_EQ(cooperative_and_wait(grid_phases_kernel, dim3(blocks), dim3(c.threads), args, 0, nullptr),
              cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(a, ra) << c.name;
    EXPECT_EQ(b, rb) << c.name;
}

const PhaseCase kPhaseCases[] = {
    {"one_block", 1, 256, 5000, 6},
    {"few_blocks", 4, 128, 20000, 8},
    {"occupancy_maximum_256", 0, 256, 100000, 5},
    {"occupancy_maximum_64", 0, 64, 50000, 4},
};

INSTANTIATE_TEST_SUITE_P(Cases, GridPhases, testing::ValuesIn(kPhaseCases),
                         [](const testing::TestParamInfo<PhaseCase>& info) { return std::string(info.param.name); });

TEST(GridBarrier, CounterIsCompleteAfterEveryBarrier) {
    const int blocks = max_cooperative_blocks(128);
    ASSERT_GT(blocks, static_cast<int>(std::thread::hardware_concurrency()));
    unsigned counter = 0, mismatches = 0;
    int rounds = 10;
    unsigned* pc = &counter;
    unsigned* pm = &mismatches;
    void* args[] = {&rounds, &pc, &pm};
    ASSERT_EQ(cooperative_and_wait(grid_counter_kernel, dim3(blocks), dim3(128), args, 0, nullptr),
              cudaSuccess);
    EXPECT_EQ(counter, static_cast<unsigned>(blocks) * 128u * 10u);
    EXPECT_EQ(mismatches, 0u);
}

TEST(GridBarrier, GroupsReportRanks) {
    const unsigned blocks = 6, threads = 96;
    std::vector<unsigned long long> grid_rank(blocks * threads, ~0ull);
    std::vector<unsigned> block_rank(blocks * threads, ~0u);
    std::vector<int> valid(blocks * threads, -1);
    unsigned long long* pg = grid_rank.data();
    unsigned* pb = block_rank.data();
    int* pv = valid.data();
    void* args[] = {&pg, &pb, &pv};
    ASSERT_EQ(cooperative_and_wait(group_ranks_kernel, dim3(blocks), dim3(threads), args, 0, nullptr),
              cudaSuccess);
    for (unsigned i = 0; i < blocks * threads; ++i) {
        EXPECT_EQ(grid_rank[i], i);
        EXPECT_EQ(block_rank[i], i % threads);
        EXPECT_EQ(valid[i], 1);
    }
    // An ordinary launch is not a cooperative grid.
    std::fill(valid.begin(), valid.end(), -1);
    ASSERT_EQ(launch_and_wait(&group_ranks_kernel, dim3(blocks), dim3(threads), 0, nullptr, pg, pb, pv),
              cudaSuccess);
    for (unsigned i = 0; i < blocks * threads; ++i) EXPECT_EQ(valid[i], 0);
}

TEST(CooperativeLaunch, TooLargeGridIsRejected) {
    const int blocks = max_cooperative_blocks(256);
    int phases = 1;
    unsigned n = 1;
    int x = 0, y = 0;
    int* pa = &x;
    int* pb = &y;
    void* args[] = {&phases, &n, &pa, &pb};
    EXPECT_EQ(cudaLaunchCooperativeKernel(grid_phases_kernel, dim3(blocks + 1), dim3(256), args, 0, nullptr),
              cudaErrorCooperativeLaunchTooLarge);
    EXPECT_EQ(cudaGetLastError(), cudaErrorCooperativeLaunchTooLarge);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(CooperativeLaunch, UnsupportedDeviceIsRejected) {
    cpu_device::control::set_cooperative_launch(0, false);
    int phases = 1;
    unsigned n = 1;
    int x = 0, y = 0;
    int* pa = &x;
    int* pb = &y;
    void* args[] = {&phases, &n, &pa, &pb};
    const cudaError_t status =
        cudaLaunchCooperativeKernel(grid_phases_kernel, dim3(1), dim3(32), args, 0, nullptr);
    cpu_device::control::set_cooperative_launch(0, true);
    EXPECT_EQ(status, cudaErrorNotSupported);
    EXPECT_EQ(cudaGetLastError(), cudaErrorNotSupported);
    EXPECT_EQ(x, 0);
}

struct OccupancyCase {
    int block_size;
    std::size_t shared_bytes;
    int expected;
};

class Occupancy : public testing::TestWithParam<OccupancyCase> {};

// min(maxThreadsPerMultiProcessor / threads rounded to warps, maxBlocksPerMultiProcessor,
// shared memory per multiprocessor / (dynamic shared memory + the reserved share))
TEST_P(Occupancy, FollowsTheDeviceLimits) {
    const OccupancyCase c = GetParam();
    cudaDeviceProp prop;
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    ASSERT_EQ(prop.maxThreadsPerMultiProcessor, 2048);
    ASSERT_EQ(prop.maxBlocksPerMultiProcessor, 32);
    int blocks = -1;
    ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, grid_phases_kernel, c.block_size,
                                                            c.shared_bytes),
              cudaSuccess);
    int expected = c.expected;
    if (c.expected != 0)
        expected = std::min<long long>(expected, static_cast<long long>(prop.sharedMemPerMultiprocessor /
                                                                        (c.shared_bytes + prop.reservedSharedMemPerBlock)));
    EXPECT_EQ(blocks, expected) << c.block_size << " threads, " << c.shared_bytes << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Cases, Occupancy,
                         testing::Values(OccupancyCase{256, 0, 8}, OccupancyCase{128, 0, 16},
                                         OccupancyCase{1024, 0, 2}, OccupancyCase{32, 0, 32},
                                         OccupancyCase{100, 0, 16}, OccupancyCase{1, 0, 32},
                                         OccupancyCase{256, 40000, 8}, OccupancyCase{1025, 0, 0},
                                         OccupancyCase{64, 49153, 0}));

TEST(Occupancy, InvalidArgumentsAreRejected) {
    int blocks = 0;
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, grid_phases_kernel, 0, 0),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, grid_phases_kernel, 128, 0, 0x10u),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

}  // namespace
