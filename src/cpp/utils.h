// Runtime utilities shared by every host-side part: the one error check, the
// device scope guard, the stream-ordered deleter and plain memory helpers.
#pragma once

#include "platform.h"

#include <memory>
#include <new>
#include <utility>

// Prints "CUDA Runtime Error: file:line:code = text" to stderr for a failed
// status and returns; failures of runtime calls are reported, never raised.
void check_cuda(cudaError_t status, const char* file, int line);

#define CHECK_CUDA(call) ::check_cuda((call), __FILE__, __LINE__)

// Makes `device` current for the scope and restores the previous device on
// every way out. Neither runtime call is checked.
class DeviceGuard {
public:
    explicit DeviceGuard(int device) {
        cudaGetDevice(&previous);
        cudaSetDevice(device);
    }
    ~DeviceGuard() { cudaSetDevice(previous); }
    DeviceGuard(const DeviceGuard&) = delete;
    DeviceGuard& operator=(const DeviceGuard&) = delete;

private:
    int previous = 0;
};

// Frees device memory on the stream it was produced on, after the work queued
// there. When that stream is gone (destroyed before the last reference to a
// result), the stream-ordered free fails: the memory is then freed at once
// with a plain free, which waits for the device, instead of leaking.
struct CudaDeleter {
    cudaStream_t stream = nullptr;
    void operator()(void* pointer) const noexcept {
        if (pointer == nullptr) return;
        if (cudaFreeAsync(pointer, stream) == cudaSuccess) return;
        cudaGetLastError();
        cudaFree(pointer);
        cudaGetLastError();
    }
};

template <typename T>
using device_ptr = std::unique_ptr<T, CudaDeleter>;

// A temporary device buffer, allocated stream-ordered and released the same
// way: explicitly right after its last reader has been queued, or when an
// exception leaves the scope. A failed allocation is printed and raised
// (std::bad_alloc), so no kernel runs on a missing buffer.
template <typename T>
class ScratchBuffer {
public:
    ScratchBuffer() = default;
    ScratchBuffer(unsigned long long count, cudaStream_t stream) : stream_(stream) {
        void* memory = nullptr;
        const cudaError_t status = cudaMallocAsync(&memory, count * sizeof(T), stream);
        CHECK_CUDA(status);
        if (status != cudaSuccess) throw std::bad_alloc();
        data_ = static_cast<T*>(memory);
    }
    ScratchBuffer(ScratchBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), stream_(other.stream_) {}
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(ScratchBuffer&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            stream_ = other.stream_;
        }
        return *this;
    }
    ~ScratchBuffer() { release(); }

    T* get() const { return data_; }
    // Hands the memory over to another owner.
    T* take() { return std::exchange(data_, nullptr); }
    void release() {
        if (data_ != nullptr) CHECK_CUDA(cudaFreeAsync(std::exchange(data_, nullptr), stream_));
    }

private:
    T* data_ = nullptr;
    cudaStream_t stream_ = nullptr;
};

namespace torvex_cuda {
float* cuda_allocate(unsigned long bytes);
void cuda_free(void* pointer);
void cuda_free_async(void* pointer, cudaStream_t stream);
void thrust_fill_float(float* pointer, unsigned long count, float value);
int get_cuda_device_from_ndarray(void const* pointer);
}  // namespace torvex_cuda
