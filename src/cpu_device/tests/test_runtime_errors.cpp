// Status codes, their names and texts, and the per-thread last error.
#include "test_runtime_fixture.h"

#include <cstring>
#include <thread>

namespace {

struct ErrorCase {
    cudaError_t code;
    int value;
    const char* name;
    const char* text;
};

// Numbers and texts as NVIDIA's runtime documents and reports them.
const ErrorCase error_cases[] = {
    {cudaSuccess, 0, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, 1, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, 2, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, 3, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, 9, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidSymbol, 13, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidMemcpyDirection, 21, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInvalidDeviceFunction, 98, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, 100, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, 101, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, 400, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, 600, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, 700, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, 701, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchFailure, 719, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorCooperativeLaunchTooLarge, 720, "cudaErrorCooperativeLaunchTooLarge", "too many blocks in cooperative launch"},
    {cudaErrorNotSupported, 801, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, 999, "cudaErrorUnknown", "unknown error"},
};

using RuntimeErrors = RuntimeTest;

TEST_F(RuntimeErrors, CodesNamesAndTexts) {
    for (const ErrorCase& c : error_cases) {
        EXPECT_EQ(static_cast<int>(c.code), c.value) << c.name;
        EXPECT_STREQ(cudaGetErrorName(c.code), c.name);
        EXPECT_STREQ(cudaGetErrorString(c.code), c.text) << c.name;
    }
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

TEST_F(RuntimeErrors, LastErrorIsReturnedOnceAndPeekKeepsIt) {
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(57), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
    // A later successful call does not clear it.
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // The newest failure wins.
    EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaFree(reinterpret_cast<void*>(0x1234)), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(RuntimeErrors, RecordErrorIgnoresSuccess) {
    EXPECT_EQ(cpu_device::detail::record_error(cudaErrorLaunchFailure), cudaErrorLaunchFailure);
    EXPECT_EQ(cpu_device::detail::record_error(cudaSuccess), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
}

TEST_F(RuntimeErrors, LastErrorBelongsToTheHostThread) {
    EXPECT_EQ(cudaSetDevice(99), cudaErrorInvalidDevice);
    cudaError_t seen_elsewhere = cudaErrorUnknown;
    cudaError_t set_elsewhere = cudaSuccess;
    std::thread other([&] {
        seen_elsewhere = cudaGetLastError();
        cudaStreamSynchronize(reinterpret_cast<cudaStream_t>(0xBAD0));
        set_elsewhere = cudaGetLastError();
    });
    other.join();
    EXPECT_EQ(seen_elsewhere, cudaSuccess);
    EXPECT_EQ(set_elsewhere, cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

}  // namespace
