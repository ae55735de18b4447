// Barriers and warp operations that can never complete end the launch with
// cudaErrorLaunchFailure and a report on standard error that names the kernel
// and the reason, instead of hanging. As on a GPU the failure shows at the
// next synchronising call, not at the launch, and the device stays failed:
// every later call that touches it reports the same error, until the test
// control resets the device.
#include "test_deadlock_kernels.h"

#include <cpu_device/control.h>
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
    cpu_device::control::reset();
    std::vector<int> out(64 * 64, 0);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    testing::internal::CaptureStderr();
    const cudaError_t status = c.launch(out.data());
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, cudaErrorLaunchFailure);
    EXPECT_NE(report.find(c.kernel), std::string::npos) << report;
    EXPECT_NE(report.find(c.reason), std::string::npos) << report;
    EXPECT_NE(report.find("unspecified launch failure"), std::string::npos) << report;

    // Sticky: reading the error does not clear it, and the device refuses work.
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    unsigned wrong = 0;
    EXPECT_EQ(cpu_device::launch(&healthy_after_failure_kernel, dim3(1), dim3(32), 0, nullptr, &wrong),
              cudaErrorLaunchFailure);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorLaunchFailure);
    // The other device is not affected.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(launch_and_wait(&healthy_after_failure_kernel, dim3(2), dim3(64), 0, nullptr, &wrong), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);

    // Fibers left behind are reclaimed: after the reset the next launches work.
    cpu_device::control::reset();
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);  // the refused calls' own last error
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(launch_and_wait(&healthy_after_failure_kernel, dim3(20), dim3(256), 0, nullptr, &wrong),
              cudaSuccess);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

cudaError_t cooperative(void (*kernel)(int*), unsigned blocks, unsigned threads, int* out) {
    void* args[] = {&out};
    return cooperative_and_wait(kernel, dim3(blocks), dim3(threads), args, 0, nullptr);
}

const DeadlockCase kDeadlockCases[] = {
    {"live_lane_never_arrives",
     [](int* out) { return launch_and_wait(&live_lane_never_arrives_kernel, dim3(1), dim3(32), 0, nullptr, out); },
     "live_lane_never_arrives_kernel", "__syncthreads has 1 of 32 live threads"},
    {"late_block",
     [](int* out) {
         return launch_and_wait(&one_block_deadlocks_kernel, dim3(40), dim3(64), 0, nullptr, 17u, out);
     },
     "block (17,0,0)", "__syncwarp"},
    {"barrier_against_warp_op",
     [](int* out) { return launch_and_wait(&barrier_against_warp_op_kernel, dim3(1), dim3(32), 0, nullptr, out); },
     "barrier_against_warp_op_kernel", "__syncthreads has 16 of 32 live threads"},
    {"mismatched_warp_ops",
     [](int* out) { return launch_and_wait(&mismatched_warp_ops_kernel, dim3(1), dim3(32), 0, nullptr, out); },
     "mismatched_warp_ops_kernel", "reached different warp operations"},
    {"grid_sync_exited_block",
     [](int* out) { return cooperative(&grid_sync_with_exited_block_kernel, 8, 64, out); },
     "grid_sync_with_exited_block_kernel", "whose threads have all exited"},
    {"grid_sync_not_cooperative",
     [](int* out) {
         return launch_and_wait(&grid_sync_without_cooperative_launch_kernel, dim3(2), dim3(32), 0, nullptr, out);
     },
     "grid_sync_without_cooperative_launch_kernel", "not cooperative"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DeadlockReport, testing::ValuesIn(kDeadlockCases),
                         [](const testing::TestParamInfo<DeadlockCase>& info) { return std::string(info.param.name); });

}  // namespace
