// Devices: count, current device per host thread, properties, attributes and
// the controls that change them.
#include "test_runtime_fixture.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

using RuntimeDevices = RuntimeTest;

TEST_F(RuntimeDevices, TwoDevicesByDefault) {
    int count = 0;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 2);
    cpu_device::control::set_device_count(3);
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(cudaSetDevice(2), cudaSuccess);
    cpu_device::control::set_device_count(0);
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    EXPECT_EQ(count, 0);
    cpu_device::control::reset();
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 2);
}

TEST_F(RuntimeDevices, InvalidOrdinals) {
    const int ordinals[] = {-1, 2, 16, 1000};
    for (int d : ordinals) {
        EXPECT_EQ(cudaSetDevice(d), cudaErrorInvalidDevice) << d;
        cudaDeviceProp prop;
        EXPECT_EQ(cudaGetDeviceProperties(&prop, d), cudaErrorInvalidDevice) << d;
        int value = 0;
        EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, d), cudaErrorInvalidDevice) << d;
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    }
    int device = -1;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 0);  // a failed switch leaves the current device alone
    EXPECT_EQ(cudaGetDevice(nullptr), cudaErrorInvalidValue);
}

TEST_F(RuntimeDevices, CurrentDeviceIsPerHostThread) {
    int seen_by_other = -1, other_after_set = -1;
    std::thread other([&] {
        cudaGetDevice(&seen_by_other);
        cudaSetDevice(1);
        cudaGetDevice(&other_after_set);
    });
    other.join();
    int here = -1;
    ASSERT_EQ(cudaGetDevice(&here), cudaSuccess);
    EXPECT_EQ(seen_by_other, 0);
    EXPECT_EQ(other_after_set, 1);
    EXPECT_EQ(here, 0);
    EXPECT_EQ(cpu_device::detail::current_device(), 0);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cpu_device::detail::current_device(), 1);
}

TEST_F(RuntimeDevices, Properties) {
    for (int d = 0; d < 2; ++d) {
        cudaDeviceProp prop;
        std::memset(&prop, 0xFF, sizeof prop);
        ASSERT_EQ(cudaGetDeviceProperties(&prop, d), cudaSuccess);
        EXPECT_STREQ(prop.name, "CPU device");
        EXPECT_EQ(prop.warpSize, 32);
        EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
        EXPECT_EQ(prop.sharedMemPerBlock, 48u * 1024u);
        // One multiprocessor per core of the process's affinity mask (taskset
        // -c 0-1 gives 2), not per core of the machine.
        cpu_set_t mask;
        CPU_ZERO(&mask);
        ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
#if defined(CPU_DEVICE_RACECHECK)
        // At most four in the race-checking build, which holds a sanitizer fiber per resident thread.
        EXPECT_EQ(prop.multiProcessorCount, std::min(CPU_COUNT(&mask), 4));
#else
        EXPECT_EQ(prop.multiProcessorCount, CPU_COUNT(&mask));
#endif
        EXPECT_EQ(prop.maxThreadsPerMultiProcessor, 2048);
        EXPECT_EQ(prop.maxBlocksPerMultiProcessor, 32);
        EXPECT_EQ(prop.cooperativeLaunch, 1);
        EXPECT_EQ(prop.concurrentKernels, 1);
        EXPECT_EQ(prop.maxThreadsDim[0], 1024);
        EXPECT_EQ(prop.maxThreadsDim[2], 64);
        EXPECT_EQ(prop.maxGridSize[0], 2147483647);
        EXPECT_GE(prop.sharedMemPerMultiprocessor, prop.sharedMemPerBlock);
        EXPECT_GT(prop.totalGlobalMem, 0u);
        EXPECT_EQ(std::memcmp(&prop, &cpu_device::detail::device_properties(d), sizeof prop), 0);
    }
    EXPECT_EQ(cudaGetDeviceProperties(nullptr, 0), cudaErrorInvalidValue);
}

TEST_F(RuntimeDevices, AttributesMatchProperties) {
    cudaDeviceProp prop;
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 1), cudaSuccess);
    const struct {
        cudaDeviceAttr attr;
        int expected;
    } cases[] = {
        {cudaDevAttrMultiProcessorCount, prop.multiProcessorCount},
        {cudaDevAttrCooperativeLaunch, prop.cooperativeLaunch},
        {cudaDevAttrMaxThreadsPerBlock, prop.maxThreadsPerBlock},
        {cudaDevAttrWarpSize, 32},
        {cudaDevAttrMaxSharedMemoryPerBlock, 48 * 1024},
        {cudaDevAttrMaxBlockDimZ, prop.maxThreadsDim[2]},
        {cudaDevAttrMaxGridDimX, prop.maxGridSize[0]},
        {cudaDevAttrMaxThreadsPerMultiProcessor, prop.maxThreadsPerMultiProcessor},
        {cudaDevAttrMaxBlocksPerMultiprocessor, prop.maxBlocksPerMultiProcessor},
        {cudaDevAttrComputeCapabilityMajor, prop.major},
    };
    for (const auto& c : cases) {
        int value = -12345;
        EXPECT_EQ(cudaDeviceGetAttribute(&value, c.attr, 1), cudaSuccess) << c.attr;
        EXPECT_EQ(value, c.expected) << c.attr;
    }
    int value = 0;
    EXPECT_EQ(cudaDeviceGetAttribute(&value, static_cast<cudaDeviceAttr>(9999), 0), cudaErrorInvalidValue);
}

TEST_F(RuntimeDevices, CooperativeLaunchControlIsReflected) {
    cpu_device::control::set_cooperative_launch(1, false);
    cudaDeviceProp prop;
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 1), cudaSuccess);
    EXPECT_EQ(prop.cooperativeLaunch, 0);
    EXPECT_EQ(cpu_device::detail::device_properties(1).cooperativeLaunch, 0);
    int value = -1;
    ASSERT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrCooperativeLaunch, 1), cudaSuccess);
    EXPECT_EQ(value, 0);
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    EXPECT_EQ(prop.cooperativeLaunch, 1);  // the other device is untouched
    cpu_device::control::reset();
    EXPECT_EQ(cpu_device::detail::device_properties(1).cooperativeLaunch, 1);
}

TEST_F(RuntimeDevices, MemoryCapacityControlIsReflected) {
    cpu_device::control::set_memory_capacity(0, std::size_t{1} << 20);
    cudaDeviceProp prop;
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    EXPECT_EQ(prop.totalGlobalMem, std::size_t{1} << 20);
    std::size_t free_bytes = 0, total_bytes = 0;
    ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
    EXPECT_EQ(total_bytes, std::size_t{1} << 20);
    EXPECT_EQ(free_bytes, std::size_t{1} << 20);
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 1000), cudaSuccess);
    ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
    EXPECT_EQ(free_bytes, (std::size_t{1} << 20) - 1000);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST_F(RuntimeDevices, ResetReleasesOnlyTheCurrentDevicesState) {
    void* keep = nullptr;
    ASSERT_EQ(cudaMalloc(&keep, 64), cudaSuccess);
    cudaStream_t keep_stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&keep_stream), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    void* dropped = nullptr;
    ASSERT_EQ(cudaMalloc(&dropped, 128), cudaSuccess);
    cudaStream_t dropped_stream = nullptr;
    cudaEvent_t dropped_event = nullptr;
    ASSERT_EQ(cudaStreamCreate(&dropped_stream), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&dropped_event), cudaSuccess);

    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cpu_device::control::live_allocations(1), 0u);
    EXPECT_EQ(cpu_device::control::live_bytes(1), 0u);
    EXPECT_EQ(cudaFree(dropped), cudaErrorInvalidValue);
    EXPECT_EQ(cudaStreamSynchronize(dropped_stream), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventQuery(dropped_event), cudaErrorInvalidResourceHandle);

    EXPECT_EQ(cpu_device::control::live_allocations(0), 1u);
    EXPECT_EQ(cudaStreamSynchronize(keep_stream), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(keep_stream), cudaSuccess);
    EXPECT_EQ(cudaFree(keep), cudaSuccess);
}

}  // namespace
