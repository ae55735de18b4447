// Barriers and warp operations that can never complete end the launch with
// cudaErrorLaunchFailure and a report on standard error that names the kernel
// and the reason, instead of hanging. The device stays usable afterwards.
#include "test_deadlock_kernels.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace device_test;

struct DeadlockCase {
    const char* name;
    std::function<cudaError_t(int*)> launch;
    const char* kernel;   // expected in the report
    const char* reason;   // expected in the report
};

class DeadlockReport : public testing::TestWithParam<DeadlockCase> {};

TEST_P(DeadlockReport, LaunchFailsWithAReport) {
    const DeadlockCase& c = GetParam();
    std::vector<int> out(64 * 64, 0);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    testing::internal::CaptureStderr();
    const cudaError_t status = c.launch(out.data());
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_NE(report.find(c.kernel), std::string::npos) << report;
    EXPECT_NE(report.find(c.reason), std::string::npos) << report;
    EXPECT_NE(report.find("unspecified launch failure"), std::string::npos) << report;

    // Fibers left behind are reclaimed: the next launches work.
    unsigned wrong = 0;
    EXPECT_EQ(cpu_device::launch(&healthy_after_failure_kernel, dim3(20), dim3(256), 0, nullptr, &wrong),
              cudaSuccess);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

cudaError_t cooperative(void (*kernel)(int*), unsigned blocks, unsigned threads, int* out) {
    void* args[] = {&out};
    return cudaLaunchCooperativeKernel(kernel, dim3(blocks), dim3(threads), args, 0, nullptr);
}

const DeadlockCase kDeadlockCases[] = {
    {"shuffle_exited_lane",
     [](int* out) {
         return cpu_device::launch(&shuffle_with_exited_lane_kernel, dim3(1), dim3(64), 0, nullptr, 0u, out);
     },
     "shuffle_with_exited_lane_kernel", "lanes 0 of the mask have exited"},
    {"shuffle_exited_lane_later_block",
     [](int* out) {
         return cpu_device::launch(&shuffle_with_exited_lane_kernel, dim3(40), dim3(64), 0, nullptr, 17u, out);
     },
     "block (17,0,0)", "__shfl_xor_sync"},
    {"syncwarp_exited_lane",
     [](int* out) { return cpu_device::launch(&syncwarp_with_exited_lane_kernel, dim3(1), dim3(32), 0, nullptr, out); },
     "syncwarp_with_exited_lane_kernel", "lane 5 of warp 0 exited while lanes"},
    {"barrier_against_warp_op",
     [](int* out) { return cpu_device::launch(&barrier_against_warp_op_kernel, dim3(1), dim3(32), 0, nullptr, out); },
     "barrier_against_warp_op_kernel", "__syncthreads has 16 of 32 live threads"},
    {"mismatched_warp_ops",
     [](int* out) { return cpu_device::launch(&mismatched_warp_ops_kernel, dim3(1), dim3(32), 0, nullptr, out); },
     "mismatched_warp_ops_kernel", "reached different warp operations"},
    {"grid_sync_exited_block",
     [](int* out) { return cooperative(&grid_sync_with_exited_block_kernel, 8, 64, out); },
     "grid_sync_with_exited_block_kernel", "whose threads have all exited"},
    {"grid_sync_not_cooperative",
     [](int* out) {
         return cpu_device::launch(&grid_sync_without_cooperative_launch_kernel, dim3(2), dim3(32), 0, nullptr, out);
     },
     "grid_sync_without_cooperative_launch_kernel", "not cooperative"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DeadlockReport, testing::ValuesIn(kDeadlockCases),
                         [](const testing::TestParamInfo<DeadlockCase>& info) { return std::string(info.param.name); });

}  // namespace
