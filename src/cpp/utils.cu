#include "utils.h"

#include "kernels/launch.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

std::string cuda_error_line(cudaError_t status, const char* file, int line) {
    char text[1024];
    std::snprintf(text, sizeof text, "CUDA Runtime Error: %s:%i:%d = %s", file, line, static_cast<int>(status),
                  cudaGetErrorString(status));
    return text;
}

void check_cuda_noexcept(cudaError_t status, const char* file, int line) noexcept {
    if (status == cudaSuccess) return;
    std::fprintf(stderr, "CUDA Runtime Error: %s:%i:%d = %s\n", file, line, static_cast<int>(status),
                 cudaGetErrorString(status));
    // The status is handled here: a later check must not meet it again.
    cudaGetLastError();
}

void check_cuda(cudaError_t status, const char* file, int line) {
    if (status == cudaSuccess) return;
    check_cuda_noexcept(status, file, line);
    const std::string message = cuda_error_line(status, file, line);
    if (status == cudaErrorMemoryAllocation) throw CudaOutOfMemory(message);
    throw CudaError(status, message);
}

void require_device(int device) {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        cudaGetLastError();
        count = 0;
    }
    if (device < 0 || device >= count)
        throw std::invalid_argument("CUDA device " + std::to_string(device) + " does not exist (" +
                                    std::to_string(count) + (count == 1 ? " device" : " devices") +
                                    " present).");
}

void require_stream(cudaStream_t stream) {
    const cudaError_t status = cudaStreamQuery(stream);
    const int line = __LINE__ - 1;
    if (status == cudaSuccess || status == cudaErrorNotReady) {
        cudaGetLastError();  // a stream with pending work is no failure
        return;
    }
    check_cuda_noexcept(status, __FILE__, line);
    throw CudaError(status, "invalid CUDA stream handle " + std::to_string(reinterpret_cast<std::uintptr_t>(stream)) +
                                ": " + cuda_error_line(status, __FILE__, line));
}

cudaStream_t checked_stream(unsigned long stream_handle) {
    const cudaStream_t stream = reinterpret_cast<cudaStream_t>(stream_handle);
    require_stream(stream);
    return stream;
}

void require_count(unsigned long long count, const char* what) {
    if (count > MAX_COUNT)
        throw std::length_error(std::string("too many ") + what + ": " + std::to_string(count) + " (the limit is " +
                                std::to_string(MAX_COUNT) + ").");
}

namespace {

constexpr unsigned FILL_BLOCK = 256;

__global__ void fill_float_kernel(float* out, unsigned long long count, float value) {
    const unsigned long long i = static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < count) out[i] = value;
}

}  // namespace

namespace torvex_cuda {

float* cuda_allocate(unsigned long bytes) {
    float* result = nullptr;
    CHECK_CUDA(cudaMalloc(reinterpret_cast<void**>(&result), bytes));
    return result;
}

// Called from capsule destructors: prints a failure, never raises.
void cuda_free(void* pointer) {
    if (pointer == nullptr) return;
    CHECK_CUDA_NOEXCEPT(cudaFree(pointer));
}

// On the legacy default stream and waited for: the caller hands the values to
// work on another stream at once.
void fill_float(float* pointer, unsigned long count, float value) {
    CHECK_CUDA(torvex::launch_1d(fill_float_kernel, count, FILL_BLOCK, 0, nullptr, pointer,
                                 static_cast<unsigned long long>(count), value));
    CHECK_CUDA(cudaStreamSynchronize(nullptr));
}

// An address the runtime cannot describe raises (CHECK_CUDA).
int get_cuda_device_from_ndarray(void const* pointer) {
    cudaPointerAttributes attributes{};
    CHECK_CUDA(cudaPointerGetAttributes(&attributes, pointer));
    return attributes.device;
}

}  // namespace torvex_cuda
