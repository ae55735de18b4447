// Runtime utilities shared by every host-side part: the one error check, the
// device scope guard, the stream-ordered deleter and plain memory helpers.
#pragma once

#include "platform.h"

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

// The one error policy. A failed runtime call or launch prints
// "CUDA Runtime Error: file:line:code = text" to stderr, clears the runtime's
// last error (so no later check reports it again) and raises: CudaOutOfMemory
// (MemoryError in Python) for an out-of-memory status, CudaError
// (RuntimeError) otherwise, each carrying the printed line. Destructors and
// deleters use check_cuda_noexcept, which prints and clears but never raises.
class CudaError : public std::runtime_error {
public:
    CudaError(cudaError_t status, std::string const& message) : std::runtime_error(message), status_(status) {}
    cudaError_t status() const noexcept { return status_; }

private:
    cudaError_t status_;
};

class CudaOutOfMemory : public std::bad_alloc {
public:
    explicit CudaOutOfMemory(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The printed line without its line break.
std::string cuda_error_line(cudaError_t status, const char* file, int line);

void check_cuda(cudaError_t status, const char* file, int line);
void check_cuda_noexcept(cudaError_t status, const char* file, int line) noexcept;

#define CHECK_CUDA(call) ::check_cuda((call), __FILE__, __LINE__)
#define CHECK_CUDA_NOEXCEPT(call) ::check_cuda_noexcept((call), __FILE__, __LINE__)

// Raises std::invalid_argument (ValueError in Python) unless `device` is the
// ordinal of an existing device.
void require_device(int device);

// Raises CudaError naming the handle unless `stream` is a stream the runtime
// knows (0, the legacy default stream, always is).
void require_stream(cudaStream_t stream);

// A caller's raw stream handle as a stream, checked as require_stream does.
cudaStream_t checked_stream(unsigned long stream_handle);

// Element and query counts go to the kernels as 32-bit values: raises
// std::length_error (ValueError in Python) naming the limit for larger ones.
constexpr unsigned long long MAX_COUNT = 0xFFFFFFFFull;
void require_count(unsigned long long count, const char* what);

// Makes `device` current for the scope and restores the previous device on
// every way out. Neither runtime call is checked (ordinals are checked by
// require_device first); a failure's last error is cleared.
class DeviceGuard {
public:
    explicit DeviceGuard(int device) {
        if (cudaGetDevice(&previous) != cudaSuccess) cudaGetLastError();
        if (cudaSetDevice(device) != cudaSuccess) cudaGetLastError();
    }
    ~DeviceGuard() {
        if (cudaSetDevice(previous) != cudaSuccess) cudaGetLastError();
    }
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
        CHECK_CUDA_NOEXCEPT(cudaFree(pointer));
    }
};

template <typename T>
using device_ptr = std::unique_ptr<T, CudaDeleter>;

// A temporary device buffer, allocated stream-ordered and released the same
// way: explicitly right after its last reader has been queued, or when an
// exception leaves the scope. A failed allocation raises (CHECK_CUDA), so no
// kernel runs on a missing buffer.
template <typename T>
class ScratchBuffer {
public:
    ScratchBuffer() = default;
    ScratchBuffer(unsigned long long count, cudaStream_t stream) : stream_(stream) {
        void* memory = nullptr;
        CHECK_CUDA(cudaMallocAsync(&memory, count * sizeof(T), stream));
        data_ = static_cast<T*>(memory);
    }
    ScratchBuffer(ScratchBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), stream_(other.stream_) {}
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(ScratchBuffer&& other) noexcept {
        if (this != &other) {
            if (data_ != nullptr) CHECK_CUDA_NOEXCEPT(cudaFreeAsync(data_, stream_));
            data_ = std::exchange(other.data_, nullptr);
            stream_ = other.stream_;
        }
        return *this;
    }
    ~ScratchBuffer() {
        if (data_ != nullptr) CHECK_CUDA_NOEXCEPT(cudaFreeAsync(std::exchange(data_, nullptr), stream_));
    }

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

// A query's result of `count` entries, stream-ordered on the caller's stream
// and owned by a deleter that frees it there. A failed allocation raises:
// launching into it would write through a null pointer.
template <typename T = float>
device_ptr<T> allocate_result(unsigned long long count, cudaStream_t stream) {
    ScratchBuffer<T> memory(count, stream);
    return device_ptr<T>(memory.take(), CudaDeleter{stream});
}

namespace torvex_cuda {
float* cuda_allocate(unsigned long bytes);
void cuda_free(void* pointer);
void fill_float(float* pointer, unsigned long count, float value);
int get_cuda_device_from_ndarray(void const* pointer);
}  // namespace torvex_cuda
