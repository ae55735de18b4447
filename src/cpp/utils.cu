#include "utils.h"

#include <thrust/execution_policy.h>
#include <thrust/fill.h>

#include <cstdio>

void check_cuda(cudaError_t status, const char* file, int line) {
    if (status == cudaSuccess) return;
    std::fprintf(stderr, "CUDA Runtime Error: %s:%i:%d = %s\n", file, line,
                 static_cast<int>(status), cudaGetErrorString(status));
}

namespace torvex_cuda {

float* cuda_allocate(unsigned long bytes) {
    float* result = nullptr;
    CHECK_CUDA(cudaMalloc(reinterpret_cast<void**>(&result), bytes));
    return result;
}

void cuda_free(void* pointer) {
    if (pointer == nullptr) return;
    CHECK_CUDA(cudaFree(pointer));
}

void cuda_free_async(void* pointer, cudaStream_t stream) {
    if (pointer == nullptr) return;
    CHECK_CUDA(cudaFreeAsync(pointer, stream));
}

void thrust_fill_float(float* pointer, unsigned long count, float value) {
    thrust::fill(thrust::device, pointer, pointer + count, value);
}

int get_cuda_device_from_ndarray(void const* pointer) {
    cudaPointerAttributes attributes{};
    const cudaError_t status = cudaPointerGetAttributes(&attributes, pointer);
    CHECK_CUDA(status);
    // An address the runtime cannot describe belongs to no device.
    return status == cudaSuccess ? attributes.device : -1;
}

}  // namespace torvex_cuda
