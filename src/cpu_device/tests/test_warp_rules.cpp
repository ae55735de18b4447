// CUDA's rules that the CPU device follows since sm_70: exited lanes are not
// waited for, __activemask names the lanes at the call, shuffle offsets use
// their low five bits; sm_80's opt-in to large dynamic shared memory and its
// shared-memory occupancy; the untyped cooperative launch.
#include "test_runtime_fixture.h"
#include "test_warp_rules_kernels.h"

#include <cpu_device/detail/launch_state.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace device_test;
using cpu_device::control::Order;

const int kExitedPattern = static_cast<int>(cpu_device::control::poison_word);

struct ExitedCase {
    const char* name;
    int op;
    unsigned live;
    std::function<int(unsigned lane, unsigned live)> expected;
};

int live_sum(unsigned live) {
    int sum = 0;
    for (unsigned l = 0; l < 32; ++l)
        if ((live >> l) & 1u) sum += static_cast<int>(l);
    return sum;
}

const ExitedCase kExitedCases[] = {
    {"ballot_tail_exited", kExitBallot, 0x3ffu, [](unsigned, unsigned) { return 0x155; }},
    {"ballot_holes", kExitBallot, 0x0f0f0f0fu, [](unsigned, unsigned) { return 0x05050505; }},
    {"all_tail_exited", kExitAll, 0x1u, [](unsigned, unsigned) { return 1; }},
    {"reduce_add_live_lanes", kExitReduceAdd, 0xfffffff0u, [](unsigned, unsigned live) { return live_sum(live); }},
    {"shfl_down_into_exited_lane", kExitShflDown, 0x3ffu,
     [](unsigned lane, unsigned) { return lane == 9 ? kExitedPattern : static_cast<int>(lane + 1) * 10; }},
    {"shfl_xor_with_exited_partner", kExitShflXor, 0xfffffffeu,
     [](unsigned lane, unsigned) { return lane == 1 ? kExitedPattern : static_cast<int>(lane ^ 1u) * 10; }},
    {"shfl_idx_from_live_lane", kExitShflIdx, 0x0000fff0u, [](unsigned, unsigned) { return 40; }},
    {"syncwarp_with_exited_lanes", kExitSyncWarp, 0xffffffdfu, [](unsigned, unsigned) { return 1; }},
};

struct OrderedExitedCase {
    ExitedCase c;
    Order order;
};

class ExitedLanes : public RuntimeTest, public testing::WithParamInterface<OrderedExitedCase> {};

// Forward order: the live lanes wait first and the last exit completes the
// operation. Reversed: the lanes have exited before the others arrive.
TEST_P(ExitedLanes, FullMaskWaitsOnlyForLiveLanes) {
    const ExitedCase& c = GetParam().c;
    cpu_device::control::set_order(GetParam().order);
    std::vector<int> out(64, -1);
    ASSERT_EQ(launch_and_wait(&exited_lanes_kernel, dim3(1), dim3(64), 0, nullptr, c.op, c.live, out.data()),
              cudaSuccess);
    for (unsigned t = 0; t < 64; ++t) {
        const unsigned lane = t % 32;
        const int expected = (c.live >> lane) & 1u ? c.expected(lane, c.live) : -1;
        EXPECT_EQ(out[t], expected) << "thread " << t;
    }
}

std::vector<OrderedExitedCase> exited_cases() {
    std::vector<OrderedExitedCase> cases;
    for (Order order : {Order::forward, Order::reversed, Order::shuffled})
        for (const ExitedCase& c : kExitedCases) cases.push_back({c, order});
    return cases;
}

const char* order_name(Order order) {
    return order == Order::forward ? "forward" : order == Order::reversed ? "reversed" : "shuffled";
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitedLanes, testing::ValuesIn(exited_cases()),
                         [](const testing::TestParamInfo<OrderedExitedCase>& info) {
                             return std::string(info.param.c.name) + "_" + order_name(info.param.order);
                         });

struct ActiveMaskTestCase {
    const char* name;
    int variant;
    unsigned threads;
    std::function<unsigned(unsigned t)> expected;  // 0: the thread writes nothing
};

unsigned multiples_of_three() {
    unsigned m = 0;
    for (unsigned l = 0; l < 32; l += 3) m |= 1u << l;
    return m;
}

const ActiveMaskTestCase kActiveMaskCases[] = {
    {"converged", kConverged, 64, [](unsigned) { return 0xffffffffu; }},
    {"converged_partial_warp", kConverged, 40, [](unsigned t) { return t < 32 ? 0xffffffffu : 0xffu; }},
    {"two_branches", kTwoBranches, 32, [](unsigned t) { return t < 10 ? 0x3ffu : 0xfffffc00u; }},
    {"after_exit", kAfterExit, 32, [](unsigned t) { return t < 20 ? 0xfffffu : 0u; }},
    {"one_branch", kOneBranch, 32, [](unsigned t) { return t % 3 == 0 ? multiples_of_three() : 0u; }},
};

class ActiveMask : public RuntimeTest, public testing::WithParamInterface<ActiveMaskTestCase> {};

TEST_P(ActiveMask, NamesTheLanesAtTheCall) {
    const ActiveMaskTestCase& c = GetParam();
    for (Order order : {Order::forward, Order::reversed}) {
        cpu_device::control::set_order(order);
        std::vector<unsigned> out(c.threads, 0);
        ASSERT_EQ(launch_and_wait(&activemask_kernel, dim3(1), dim3(c.threads), 0, nullptr, c.variant, out.data()),
                  cudaSuccess);
        for (unsigned t = 0; t < c.threads; ++t)
            EXPECT_EQ(out[t], c.expected(t)) << "thread " << t << ", " << order_name(order);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ActiveMask, testing::ValuesIn(kActiveMaskCases),
                         [](const testing::TestParamInfo<ActiveMaskTestCase>& info) {
                             return std::string(info.param.name);
                         });

struct OffsetCase {
    const char* name;
    int op;
    int param;
};

class ShuffleOffsets : public RuntimeTest, public testing::WithParamInterface<OffsetCase> {};

// PTX reads the lane operand's low five bits: an offset of 33 is an offset of 1.
TEST_P(ShuffleOffsets, UseTheLowFiveBits) {
    const OffsetCase& c = GetParam();
    std::vector<int> wide(32), low(32);
    ASSERT_EQ(launch_and_wait(&shuffle_offset_kernel, dim3(1), dim3(32), 0, nullptr, c.op, c.param, wide.data()),
              cudaSuccess);
    ASSERT_EQ(launch_and_wait(&shuffle_offset_kernel, dim3(1), dim3(32), 0, nullptr, c.op, c.param & 31, low.data()),
              cudaSuccess);
    EXPECT_EQ(wide, low);
    unsigned moved = 0;
    for (unsigned t = 0; t < 32; ++t) moved += wide[t] != static_cast<int>(t) * 7 + 1;
    EXPECT_GT(moved, 0u);  // the low bits do move values
}

INSTANTIATE_TEST_SUITE_P(Cases, ShuffleOffsets,
                         testing::Values(OffsetCase{"down_33", kDown, 33}, OffsetCase{"up_34", kUp, 34},
                                         OffsetCase{"xor_40", kXor, 40}, OffsetCase{"idx_37", kIdx, 37},
                                         OffsetCase{"down_minus_31", kDown, -31}),
                         [](const testing::TestParamInfo<OffsetCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Shared memory

using SharedMemoryLimits = RuntimeTest;

std::vector<unsigned> big_shared_reference(unsigned words, unsigned threads) {
    std::vector<unsigned> sums(threads, 0);
    for (unsigned t = 0; t < threads; ++t)
        for (unsigned i = words - 1 - t; i < words; i -= threads) sums[t] += i * 3u + 1u;
    return sums;
}

TEST_F(SharedMemoryLimits, SixtyFourKibibytesAfterOptIn) {
    cudaDeviceProp p;
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_EQ(p.sharedMemPerBlock, 48u * 1024);
    EXPECT_EQ(p.sharedMemPerBlockOptin, 163u * 1024);
    EXPECT_EQ(p.sharedMemPerMultiprocessor, 164u * 1024);
    int optin = 0;
    ASSERT_EQ(cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0), cudaSuccess);
    EXPECT_EQ(optin, 163 * 1024);

    constexpr std::size_t bytes = 64 * 1024;
    constexpr unsigned words = bytes / 4;
    std::vector<unsigned> out(128, 0);
    EXPECT_EQ(cpu_device::launch(&big_shared_kernel, dim3(1), dim3(128), bytes, nullptr, words, out.data()),
              cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaFuncSetAttribute(big_shared_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 163 * 1024 + 1),
              cudaErrorInvalidValue);
    cudaGetLastError();
    ASSERT_EQ(cudaFuncSetAttribute(big_shared_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, int(bytes)),
              cudaSuccess);
    std::vector<unsigned> three_blocks(3 * 128, 0);
    ASSERT_EQ(launch_and_wait(&big_shared_kernel, dim3(3), dim3(128), bytes, nullptr, words, three_blocks.data()),
              cudaSuccess);
    std::vector<unsigned> expected;
    for (int b = 0; b < 3; ++b) {
        const std::vector<unsigned> one = big_shared_reference(words, 128);
        expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_EQ(three_blocks, expected);
    // Only up to the opted-in size.
    EXPECT_EQ(cpu_device::launch(&big_shared_kernel, dim3(1), dim3(128), bytes + 4, nullptr, words, out.data()),
              cudaErrorInvalidConfiguration);
    cudaGetLastError();
    ASSERT_EQ(cudaFuncSetAttribute(big_shared_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 48 * 1024),
              cudaSuccess);
}

struct SharedOccupancyCase {
    std::size_t shared_bytes;
    int expected;  // blocks of 128 threads per multiprocessor
};

class SharedOccupancy : public RuntimeTest, public testing::WithParamInterface<SharedOccupancyCase> {};

// 164 KiB per multiprocessor, 1 KiB reserved per block: three blocks of 48 KiB.
TEST_P(SharedOccupancy, SharedMemoryLimitsResidency) {
    const SharedOccupancyCase& c = GetParam();
    ASSERT_EQ(cudaFuncSetAttribute(big_shared_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 163 * 1024),
              cudaSuccess);
    int blocks = -1;
    ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, big_shared_kernel, 128, c.shared_bytes),
              cudaSuccess);
    EXPECT_EQ(blocks, c.expected) << c.shared_bytes;
    ASSERT_EQ(cudaFuncSetAttribute(big_shared_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 48 * 1024),
              cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedOccupancy,
                         testing::Values(SharedOccupancyCase{0, 16}, SharedOccupancyCase{8 * 1024, 16},
                                         SharedOccupancyCase{16 * 1024, 9}, SharedOccupancyCase{48 * 1024, 3},
                                         SharedOccupancyCase{64 * 1024, 2}, SharedOccupancyCase{100 * 1024, 1},
                                         SharedOccupancyCase{163 * 1024, 1}, SharedOccupancyCase{163 * 1024 + 4, 0}));

// ---------------------------------------------------------------------------
// The untyped cooperative launch

__global__ void untyped_kernel(int value, int* out) { out[blockIdx.x * blockDim.x + threadIdx.x] = value; }
__global__ void never_named_kernel(int* out) { out[0] = 1; }

using UntypedLaunch = RuntimeTest;

TEST_F(UntypedLaunch, KernelsNamedBeforeLaunchFromAnArgumentArray) {
    int blocks = 0;
    ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, untyped_kernel, 64, 0), cudaSuccess);
    std::vector<int> out(4 * 64, 0);
    int value = 17;
    int* pointer = out.data();
    void* args[] = {&value, &pointer};
    ASSERT_EQ(cudaLaunchCooperativeKernel(reinterpret_cast<const void*>(&untyped_kernel), dim3(4), dim3(64), args, 0,
                                          nullptr),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(std::count(out.begin(), out.end(), 17), 4 * 64);

    void* other_args[] = {&pointer};
    EXPECT_EQ(cudaLaunchCooperativeKernel(reinterpret_cast<const void*>(&never_named_kernel), dim3(1), dim3(32),
                                          other_args, 0, nullptr),
              cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);
}

}  // namespace
