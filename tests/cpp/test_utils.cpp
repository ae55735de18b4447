// Runtime utilities: the error line, the device guard, the deleter and the
// plain memory helpers of torvex_cuda.
#include "utils.h"
#include "test_devices.h"

#include <gtest/gtest.h>

#if defined(TORVEX_CPU_DEVICE)
#include <cpu_device/control.h>
#endif

#include <algorithm>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test_devices::current_device;
using test_devices::device_count;

// Lines count from 1, and the loop keeps only the last one read. A file that can't be opened, or a
// number below 1, gives an empty string, so a search in the result finds nothing.
std::string line_of(const std::string& path, int number) {
    std::ifstream file(path);
    std::string line;
    for (int i = 0; i < number && std::getline(file, line); ++i) {
    }
    return line;
}

// `count` is in floats, the copy's size in bytes. A failed copy is recorded as a test failure but
// the vector is still returned, since gtest's ASSERT macros can't be used in a function that
// returns a value.
std::vector<float> read_back(const float* device_pointer, size_t count) {
    std::vector<float> host(count);
    EXPECT_EQ(cudaMemcpy(host.data(), device_pointer, count * sizeof(float), cudaMemcpyDeviceToHost),
              cudaSuccess);
    return host;
}

}  // namespace

TEST(CheckCuda, SuccessPrintsNothing) {
    testing::internal::CaptureStderr();
    check_cuda(cudaSuccess, "file.cu", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A failure prints its one line, clears the runtime's last error and raises
// with that line: CudaOutOfMemory (a std::bad_alloc) for out of memory,
// CudaError (a std::runtime_error) otherwise. The non-throwing variant only
// prints and clears.
TEST(CheckCuda, FailurePrintsOneLineClearsTheLastErrorAndRaisesIt) {
    struct Case {
        cudaError_t status;
        const char* file;
        int line;
    };
    // Only the memory allocation status takes the CudaOutOfMemory branch below; the other two must
    // arrive as CudaError with their status kept. The first case expects a line starting "CUDA
    // Runtime Error: src/some/file.cu:42:1 = ", and the line number -3 must be printed with its
    // sign.
    const Case cases[] = {
        {cudaErrorInvalidValue, "src/some/file.cu", 42},
        {cudaErrorMemoryAllocation, "/abs/path/x.cu", 7},
        {cudaErrorInvalidDevice, "y.cu", -3},
    };
    for (const Case& c : cases) {
        const std::string expected = std::string("CUDA Runtime Error: ") + c.file + ":" +
                                     std::to_string(c.line) + ":" +
                                     std::to_string(static_cast<int>(c.status)) + " = " +
                                     cudaGetErrorString(c.status);
        for (bool throwing : {true, false}) {
            SCOPED_TRACE(expected + (throwing ? " (raising)" : " (not raising)"));
            void* unused = nullptr;
            // Without a pending error, the last check of this loop would pass even if nothing had
            // been cleared. The call comes before the capture starts, so it can't add to the
            // captured text.
            cudaMalloc(&unused, 1ull << 62);  // leaves a last error behind
            testing::internal::CaptureStderr();
            // A marker that differs from an empty message, so "nothing was raised" and "raised
            // without text" can be told apart.
            std::string message = "<none>";
            bool out_of_memory = false;
            try {
                if (throwing) check_cuda(c.status, c.file, c.line);
                else check_cuda_noexcept(c.status, c.file, c.line);
            } catch (CudaOutOfMemory const& e) {
                message = e.what();
                out_of_memory = true;
            } catch (CudaError const& e) {
                message = e.what();
                EXPECT_EQ(e.status(), c.status);
            }
            EXPECT_EQ(testing::internal::GetCapturedStderr(), expected + "\n");
            EXPECT_EQ(message, throwing ? expected : "<none>");
            EXPECT_EQ(out_of_memory, throwing && c.status == cudaErrorMemoryAllocation);
            // cudaGetLastError also resets the error it returns, so the next pass starts clean
            // even when this check fails.
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        }
    }
}

TEST(CheckCuda, HugeAllocationRaisesOutOfMemoryNamingTheAllocatingLine) {
    testing::internal::CaptureStderr();
    std::string message;
    // The inner handler catches by the base class to save the message; the bare rethrow keeps the
    // object's real type, which EXPECT_THROW then checks.
    EXPECT_THROW(
        {
            try {
                torvex_cuda::cuda_allocate(1ul << 62);
            } catch (std::bad_alloc const& e) {
                message = e.what();
                throw;
            }
        },
        CudaOutOfMemory);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, message + "\n");

    std::smatch match;
    // Group 1 is the path and group 2 the line number; both are used below, hence ASSERT. The
    // match points into `printed`, which must outlive it.
    ASSERT_TRUE(std::regex_match(printed, match,
                                 std::regex("CUDA Runtime Error: (.*utils\\.cu):([0-9]+):2 = "
                                            "out of memory\n")))
        << printed;
    // The named line of the named file is the allocation itself.
    EXPECT_NE(line_of(match[1], std::stoi(match[2])).find("cudaMalloc("), std::string::npos)
        << match[1] << ":" << match[2];
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(MemoryHelpers, NullPointersAreIgnoredSilently) {
    testing::internal::CaptureStderr();
    torvex_cuda::cuda_free(nullptr);
    CudaDeleter{}(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(MemoryHelpers, FillWritesExactlyCountValues) {
    float* pointer = torvex_cuda::cuda_allocate(5 * sizeof(float));
    ASSERT_NE(pointer, nullptr);
    torvex_cuda::fill_float(pointer, 5, 1.5f);
    // Sizes are in bytes for the allocation but in elements for the fills. The shorter second fill
    // must leave elements 3 and 4 at 1.5, and the fill of zero elements must not write its 9.0
    // anywhere.
    torvex_cuda::fill_float(pointer, 3, -2.0f);
    torvex_cuda::fill_float(pointer, 0, 9.0f);
    EXPECT_EQ(read_back(pointer, 5), (std::vector<float>{-2.0f, -2.0f, -2.0f, 1.5f, 1.5f}));
    torvex_cuda::cuda_free(pointer);
    // Several blocks, the last one partial, and the value there on return.
    for (unsigned long count : {255ul, 256ul, 257ul, 1000ul}) {
        float* many = torvex_cuda::cuda_allocate((count + 1) * sizeof(float));
        ASSERT_NE(many, nullptr);
        torvex_cuda::fill_float(many, count + 1, 7.0f);
        // The extra element at index `count` keeps 7.0 unless the fill runs too far, and a fill
        // that stops short leaves a 7.0 before it.
        torvex_cuda::fill_float(many, count, 0.25f);
        std::vector<float> expected(count + 1, 0.25f);
        expected[count] = 7.0f;
        EXPECT_EQ(read_back(many, count + 1), expected) << count;
        torvex_cuda::cuda_free(many);
    }
}

TEST(MemoryHelpers, PointerDeviceIsTheAllocatingDevice) {
    // Tries at most the first two devices; with none, the body never runs.
    for (int device = 0; device < std::min(device_count(), 2); ++device) {
        DeviceGuard guard(device);
        float* pointer = torvex_cuda::cuda_allocate(64);
        ASSERT_NE(pointer, nullptr);
        EXPECT_EQ(torvex_cuda::get_cuda_device_from_ndarray(pointer), device);
        torvex_cuda::cuda_free(pointer);
    }
}

#if defined(TORVEX_CPU_DEVICE)
TEST(MemoryHelpers, AllocationsAndReleasesBalance) {
    // Counts are compared with this starting value, so allocations that are already live don't
    // matter.
    const size_t before = cpu_device::control::live_allocations(0);
    float* plain = torvex_cuda::cuda_allocate(256);
    float* ordered = torvex_cuda::cuda_allocate(128);
    float* deleted = torvex_cuda::cuda_allocate(64);
    EXPECT_EQ(cpu_device::control::live_allocations(0), before + 3);
    torvex_cuda::cuda_free(plain);
    ASSERT_EQ(cudaFreeAsync(ordered, nullptr), cudaSuccess);
    CudaDeleter{nullptr}(deleted);
    // cudaFreeAsync releases in stream order, so the count is read only after the stream has
    // finished.
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(cpu_device::control::live_allocations(0), before);
}
#endif

TEST(DeviceGuardTest, RestoresThePreviousDeviceOnEveryWayOut) {
    if (device_count() < 2) GTEST_SKIP() << "needs two devices";
    for (const bool throws : {false, true}) {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        try {
            // Declared inside the try block, so unwinding destroys the guard before the handler
            // runs and both ways out reach the same check below.
            DeviceGuard guard(1);
            EXPECT_EQ(current_device(), 1);
            if (throws) throw std::runtime_error("leaving the scope");
        } catch (const std::runtime_error&) {
            EXPECT_TRUE(throws);
        }
        EXPECT_EQ(current_device(), 0) << (throws ? "exceptional exit" : "normal exit");
    }
    // Nested guards unwind in order.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    {
        // The device goes 1, 0, 1, then back to 0 and 1: each guard must restore the device it
        // found when it was created, not the one the test began with.
        DeviceGuard outer(0);
        {
            DeviceGuard inner(1);
            EXPECT_EQ(current_device(), 1);
        }
        EXPECT_EQ(current_device(), 0);
    }
    EXPECT_EQ(current_device(), 1);
    // The current device belongs to the host thread and outlasts this test, so later tests would
    // otherwise start on device 1.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}
