// Host side of the CPU device: the runtime types and calls the engine uses,
// declared from NVIDIA's public runtime documentation. Device memory is host
// memory. Streams are ordered queues with CUDA's implicit synchronisation of
// the legacy default stream. With asynchronous streams (a test check, see
// control.h) queued work starts only when the host waits for it (a
// synchronising call, a query, a full queue), so a missing wait shows as
// unwritten memory instead of passing by luck; otherwise it runs when queued.
// Kernel failures surface at the next synchronising call or query and stay,
// as on a GPU.
// Every function is hidden: a process that also loads NVIDIA's runtime never
// binds its calls to ours, nor ours to its.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Thrust and CUB would otherwise pull NVIDIA's half-precision headers from the
// installed toolkit; the CPU device has its own __half (half.h).
#ifndef CCCL_DISABLE_FP16_SUPPORT
#define CCCL_DISABLE_FP16_SUPPORT
#endif
#ifndef CCCL_DISABLE_BF16_SUPPORT
#define CCCL_DISABLE_BF16_SUPPORT
#endif

// Status codes, numbered as the CUDA runtime numbers them.
enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorCudartUnloading = 4,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidPitchValue = 12,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInvalidHostPointer = 16,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInsufficientDriver = 35,
    cudaErrorMissingConfiguration = 52,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorNoKernelImageForDevice = 209,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorSymbolNotFound = 500,
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchTimeout = 702,
    cudaErrorAssert = 710,
    cudaErrorMisalignedAddress = 716,
    cudaErrorLaunchFailure = 719,
    cudaErrorCooperativeLaunchTooLarge = 720,
    cudaErrorNotPermitted = 800,
    cudaErrorNotSupported = 801,
    cudaErrorUnknown = 999
};
typedef enum cudaError cudaError_t;

// ---------------------------------------------------------------------------
// Vector types. Alignments follow the CUDA layout so records that embed them
// have the same size on both devices.
#define CPU_DEVICE_VECTOR_TYPES(T, NAME, A2, A4)                                        \
    struct NAME##1 { T x; };                                                           \
    struct alignas(A2) NAME##2 { T x, y; };                                            \
    struct NAME##3 { T x, y, z; };                                                     \
    struct alignas(A4) NAME##4 { T x, y, z, w; };                                      \
    inline NAME##1 make_##NAME##1(T x) { return NAME##1{x}; }                          \
    inline NAME##2 make_##NAME##2(T x, T y) { return NAME##2{x, y}; }                  \
    inline NAME##3 make_##NAME##3(T x, T y, T z) { return NAME##3{x, y, z}; }          \
    inline NAME##4 make_##NAME##4(T x, T y, T z, T w) { return NAME##4{x, y, z, w}; }

CPU_DEVICE_VECTOR_TYPES(signed char, char, 2, 4)
CPU_DEVICE_VECTOR_TYPES(unsigned char, uchar, 2, 4)
CPU_DEVICE_VECTOR_TYPES(short, short, 4, 8)
CPU_DEVICE_VECTOR_TYPES(unsigned short, ushort, 4, 8)
CPU_DEVICE_VECTOR_TYPES(int, int, 8, 16)
CPU_DEVICE_VECTOR_TYPES(unsigned int, uint, 8, 16)
CPU_DEVICE_VECTOR_TYPES(long, long, 16, 16)
CPU_DEVICE_VECTOR_TYPES(unsigned long, ulong, 16, 16)
CPU_DEVICE_VECTOR_TYPES(long long, longlong, 16, 16)
CPU_DEVICE_VECTOR_TYPES(unsigned long long, ulonglong, 16, 16)
CPU_DEVICE_VECTOR_TYPES(float, float, 8, 16)
CPU_DEVICE_VECTOR_TYPES(double, double, 16, 16)
#undef CPU_DEVICE_VECTOR_TYPES

// Grid and block extents; unspecified dimensions are 1.
struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
        : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};

// ---------------------------------------------------------------------------
// Streams and events are opaque handles. They are never dereferenced: the
// runtime looks them up in its registry of live handles.
namespace cpu_device {
struct StreamHandle;
struct EventHandle;
}  // namespace cpu_device
typedef ::cpu_device::StreamHandle* cudaStream_t;
typedef ::cpu_device::EventHandle* cudaEvent_t;

#define cudaStreamLegacy (reinterpret_cast<cudaStream_t>(static_cast<std::uintptr_t>(1)))
#define cudaStreamPerThread (reinterpret_cast<cudaStream_t>(static_cast<std::uintptr_t>(2)))

#define cudaStreamDefault 0x00u
#define cudaStreamNonBlocking 0x01u
#define cudaEventDefault 0x00u
#define cudaEventBlockingSync 0x01u
#define cudaEventDisableTiming 0x02u
#define cudaEventInterprocess 0x04u
#define cudaHostAllocDefault 0x00u

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4
};

enum cudaMemoryType {
    cudaMemoryTypeUnregistered = 0,
    cudaMemoryTypeHost = 1,
    cudaMemoryTypeDevice = 2,
    cudaMemoryTypeManaged = 3
};

struct cudaPointerAttributes {
    enum cudaMemoryType type;
    int device;
    void* devicePointer;
    void* hostPointer;
};

struct cudaDeviceProp {
    char name[256];
    std::size_t totalGlobalMem;
    std::size_t sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    std::size_t memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    std::size_t totalConstMem;
    int major;
    int minor;
    std::size_t textureAlignment;
    int multiProcessorCount;
    int integrated;
    int canMapHostMemory;
    int concurrentKernels;
    int ECCEnabled;
    int pciBusID;
    int pciDeviceID;
    int asyncEngineCount;
    int unifiedAddressing;
    int l2CacheSize;
    int maxThreadsPerMultiProcessor;
    std::size_t sharedMemPerMultiprocessor;
    int regsPerMultiprocessor;
    int managedMemory;
    int cooperativeLaunch;
    std::size_t sharedMemPerBlockOptin;
    int maxBlocksPerMultiProcessor;
    int memoryPoolsSupported;
    std::size_t reservedSharedMemPerBlock;
};

// Attribute numbers as the CUDA runtime numbers them.
enum cudaDeviceAttr {
    cudaDevAttrMaxThreadsPerBlock = 1,
    cudaDevAttrMaxBlockDimX = 2,
    cudaDevAttrMaxBlockDimY = 3,
    cudaDevAttrMaxBlockDimZ = 4,
    cudaDevAttrMaxGridDimX = 5,
    cudaDevAttrMaxGridDimY = 6,
    cudaDevAttrMaxGridDimZ = 7,
    cudaDevAttrMaxSharedMemoryPerBlock = 8,
    cudaDevAttrTotalConstantMemory = 9,
    cudaDevAttrWarpSize = 10,
    cudaDevAttrMaxRegistersPerBlock = 12,
    cudaDevAttrMultiProcessorCount = 16,
    cudaDevAttrConcurrentKernels = 31,
    cudaDevAttrMaxThreadsPerMultiProcessor = 39,
    cudaDevAttrComputeCapabilityMajor = 75,
    cudaDevAttrComputeCapabilityMinor = 76,
    cudaDevAttrMaxSharedMemoryPerMultiprocessor = 81,
    cudaDevAttrCooperativeLaunch = 95,
    cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
    cudaDevAttrReservedSharedMemoryPerBlock = 111,
    cudaDevAttrMaxBlocksPerMultiprocessor = 106
};

// Per-kernel attributes that cudaFuncSetAttribute changes.
enum cudaFuncAttribute {
    cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
    cudaFuncAttributePreferredSharedMemoryCarveout = 9
};

// A host function queued on a stream (cudaLaunchHostFunc).
typedef void (*cudaHostFn_t)(void* user_data);

// Functions and objects from here on are hidden (types stay visible, so that
// records holding a stream or a dim3 need no attribute of their own).
#pragma GCC visibility push(hidden)

// ---------------------------------------------------------------------------
// Errors. A failed call also becomes the calling host thread's last error.
const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();

// Devices. The current device is per host thread and starts at 0.
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaDeviceReset();
cudaError_t cudaMemGetInfo(std::size_t* free_bytes, std::size_t* total_bytes);

// Streams and events. A stream or event belongs to the device current when it
// was created.
cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags = 0);
cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);
// Runs `fn(user_data)` on a host thread when the stream reaches it; it must not
// call the runtime (synchronising calls from it fail with cudaErrorNotPermitted).
cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* user_data);

// Memory. Allocations are 256-byte aligned and tracked per device.
cudaError_t cudaMalloc(void** pointer, std::size_t size);
cudaError_t cudaFree(void* pointer);
cudaError_t cudaMallocAsync(void** pointer, std::size_t size, cudaStream_t stream);
cudaError_t cudaFreeAsync(void* pointer, cudaStream_t stream);
cudaError_t cudaMallocHost(void** pointer, std::size_t size);
cudaError_t cudaFreeHost(void* pointer);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
cudaError_t cudaMemset(void* pointer, int value, std::size_t count);
cudaError_t cudaMemsetAsync(void* pointer, int value, std::size_t count,
                            cudaStream_t stream = nullptr);
cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* pointer);

// Typed allocation overloads, as the CUDA runtime offers them for C++ callers.
template <typename T>
inline cudaError_t cudaMalloc(T** pointer, std::size_t size) {
    return cudaMalloc(reinterpret_cast<void**>(pointer), size);
}
template <typename T>
inline cudaError_t cudaMallocAsync(T** pointer, std::size_t size, cudaStream_t stream) {
    return cudaMallocAsync(reinterpret_cast<void**>(pointer), size, stream);
}
template <typename T>
inline cudaError_t cudaMallocHost(T** pointer, std::size_t size) {
    return cudaMallocHost(reinterpret_cast<void**>(pointer), size);
}

namespace cpu_device {
namespace detail {
// Sets the calling thread's last error when `e` is a failure; returns `e`.
cudaError_t record_error(cudaError_t e);
// cudaSuccess for the default, legacy and per-thread streams and for live
// streams; cudaErrorInvalidResourceHandle for anything else.
cudaError_t check_stream(cudaStream_t s);
struct LaunchRequest;
// Queues a validated launch on `stream`. The closure `request.closure` lives
// on the caller's stack; `clone` copies it (into the buffer given when it
// fits) when the launch has to wait, `destroy` ends such a copy. Returns the
// device's failure if it has one (kernel failures are reported by the
// synchronising calls).
cudaError_t submit_launch(const LaunchRequest& request, cudaStream_t stream,
                          void* (*clone)(const void*, void*, std::size_t), void (*destroy)(void*, bool));
// The calling host thread's current device.
int current_device();
// Properties of a valid device ordinal, reflecting the test controls.
const cudaDeviceProp& device_properties(int device);
// Copies between a device symbol of `symbol_size` bytes and host memory.
// `synchronous` for the plain forms, which wait as cudaMemcpy does.
cudaError_t copy_to_symbol(void* symbol, std::size_t symbol_size, const void* src,
                           std::size_t count, std::size_t offset, cudaMemcpyKind kind,
                           cudaStream_t stream, bool synchronous);
cudaError_t copy_from_symbol(void* dst, const void* symbol, std::size_t symbol_size,
                             std::size_t count, std::size_t offset, cudaMemcpyKind kind,
                             cudaStream_t stream, bool synchronous);
}  // namespace detail
}  // namespace cpu_device

// Device symbols (`__constant__` and `__device__` variables) are ordinary
// host objects here; the copies write into them directly.
template <typename T>
inline cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, std::size_t count,
                                      std::size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
    return ::cpu_device::detail::copy_to_symbol(
        const_cast<void*>(static_cast<const void*>(&symbol)), sizeof(T), src, count, offset,
        kind, nullptr, true);
}
template <typename T>
inline cudaError_t cudaMemcpyToSymbolAsync(const T& symbol, const void* src, std::size_t count,
                                           std::size_t offset = 0,
                                           cudaMemcpyKind kind = cudaMemcpyHostToDevice,
                                           cudaStream_t stream = nullptr) {
    return ::cpu_device::detail::copy_to_symbol(
        const_cast<void*>(static_cast<const void*>(&symbol)), sizeof(T), src, count, offset,
        kind, stream, false);
}
template <typename T>
inline cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, std::size_t count,
                                        std::size_t offset = 0,
                                        cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
    return ::cpu_device::detail::copy_from_symbol(dst, static_cast<const void*>(&symbol),
                                                  sizeof(T), count, offset, kind, nullptr, true);
}
template <typename T>
inline cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const T& symbol, std::size_t count,
                                             std::size_t offset = 0,
                                             cudaMemcpyKind kind = cudaMemcpyDeviceToHost,
                                             cudaStream_t stream = nullptr) {
    return ::cpu_device::detail::copy_from_symbol(dst, static_cast<const void*>(&symbol),
                                                  sizeof(T), count, offset, kind, stream, false);
}

#pragma GCC visibility pop
