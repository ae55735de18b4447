// The runtime half of the CPU device: devices, streams, events, memory and
// errors. One mutex guards the registries; launches call in from many host
// threads. Handles are numbers from a counter that never repeats, so a
// destroyed handle can never become valid again and is never dereferenced.
#include "cpu_device/runtime.h"
#include "cpu_device/control.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace cpu_device {
namespace {

constexpr std::size_t alignment = 256;
constexpr int default_device_count = 2;

std::size_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return std::size_t{64} << 30;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

cudaDeviceProp default_properties(int device, std::size_t capacity) {
    cudaDeviceProp p{};
    std::snprintf(p.name, sizeof p.name, "CPU device");
    p.totalGlobalMem = capacity;
    p.sharedMemPerBlock = 48 * 1024;
    p.regsPerBlock = 65536;
    p.warpSize = 32;
    p.memPitch = 2147483647;
    p.maxThreadsPerBlock = 1024;
    p.maxThreadsDim[0] = 1024;
    p.maxThreadsDim[1] = 1024;
    p.maxThreadsDim[2] = 64;
    p.maxGridSize[0] = 2147483647;
    p.maxGridSize[1] = 65535;
    p.maxGridSize[2] = 65535;
    p.totalConstMem = 65536;
    p.major = 8;
    p.minor = 0;
    p.textureAlignment = 512;
    const unsigned cores = std::thread::hardware_concurrency();
    p.multiProcessorCount = cores == 0 ? 1 : static_cast<int>(cores);
    p.integrated = 1;  // device memory is host memory
    p.canMapHostMemory = 1;
    p.concurrentKernels = 1;
    p.ECCEnabled = 0;
    p.pciBusID = device;
    p.pciDeviceID = 0;
    p.asyncEngineCount = 1;
    p.unifiedAddressing = 1;
    p.l2CacheSize = 0;
    p.maxThreadsPerMultiProcessor = 2048;
    // Shared memory never limits residency below the block limit: every
    // resident block may hold a full 48 KiB.
    p.sharedMemPerMultiprocessor = 32 * p.sharedMemPerBlock;
    p.regsPerMultiprocessor = 65536;
    p.managedMemory = 0;
    p.cooperativeLaunch = 1;
    p.sharedMemPerBlockOptin = p.sharedMemPerBlock;
    p.maxBlocksPerMultiProcessor = 32;
    p.memoryPoolsSupported = 1;
    return p;
}

struct Allocation {
    std::size_t bytes;  // as requested
    std::size_t reserved;  // rounded up to the alignment
    int device;
    bool host;  // from cudaMallocHost
};

struct DeviceState {
    cudaDeviceProp properties{};
    std::size_t capacity = 0;
    std::size_t live_bytes = 0;
    std::size_t live_allocations = 0;
};

struct StreamInfo {
    int device;
};

struct EventInfo {
    int device;
    unsigned int flags;
    bool recorded;
    std::chrono::steady_clock::time_point time;
};

struct Runtime {
    std::mutex mutex;
    int device_count = default_device_count;
    std::array<DeviceState, control::max_devices> devices;
    std::map<std::uintptr_t, Allocation> allocations;  // by start address
    std::unordered_map<cudaStream_t, StreamInfo> streams;
    std::unordered_map<cudaEvent_t, EventInfo> events;
    std::uintptr_t next_handle = 0x1000;
    cudaError_t pending_failure = cudaSuccess;
    std::size_t host_limit = physical_memory();

    Runtime() { restore_defaults(); }

    void restore_defaults() {
        device_count = default_device_count;
        for (int d = 0; d < control::max_devices; ++d) {
            DeviceState& state = devices[static_cast<std::size_t>(d)];
            state.capacity = host_limit;
            state.properties = default_properties(d, state.capacity);
        }
        pending_failure = cudaSuccess;
    }

    bool valid_device(int device) const { return device >= 0 && device < device_count; }

    template <typename Handle>
    Handle new_handle() {
        next_handle += 64;
        return reinterpret_cast<Handle>(next_handle);
    }

    // The allocation holding `address`, or nullptr.
    std::pair<const std::uintptr_t, Allocation>* containing(const void* address) {
        const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address);
        auto it = allocations.upper_bound(a);
        if (it == allocations.begin()) return nullptr;
        --it;
        if (a >= it->first + it->second.reserved) return nullptr;
        return &*it;
    }

    // A range that starts inside one of our allocations must end inside it.
    bool range_ok(const void* address, std::size_t count) {
        const auto* entry = containing(address);
        if (entry == nullptr) return true;
        const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(address) - entry->first;
        return offset <= entry->second.bytes && count <= entry->second.bytes - offset;
    }

    // The device a stream's work belongs to; the stream is known to be valid.
    int stream_device(cudaStream_t stream) {
        const auto it = streams.find(stream);
        return it == streams.end() ? detail::current_device() : it->second.device;
    }

    cudaError_t check_stream_locked(cudaStream_t s) const {
        if (s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread) return cudaSuccess;
        return streams.count(s) != 0 ? cudaSuccess : cudaErrorInvalidResourceHandle;
    }
};

// Never destroyed: objects with static lifetime may free memory at exit.
Runtime& runtime() {
    static Runtime* instance = new Runtime();
    return *instance;
}

thread_local cudaError_t last_error = cudaSuccess;
thread_local int current = 0;

cudaError_t allocate(void** pointer, std::size_t size, int device, bool host) {
    if (pointer == nullptr) return detail::record_error(cudaErrorInvalidValue);
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (rt.pending_failure != cudaSuccess) {
        const cudaError_t failure = rt.pending_failure;
        rt.pending_failure = cudaSuccess;
        return detail::record_error(failure);
    }
    if (!rt.valid_device(device)) return detail::record_error(cudaErrorInvalidDevice);
    if (size == 0) {
        *pointer = nullptr;
        return cudaSuccess;
    }
    DeviceState& state = rt.devices[static_cast<std::size_t>(device)];
    const std::size_t limit = host ? rt.host_limit : state.capacity - std::min(state.capacity, state.live_bytes);
    if (size > limit || size > SIZE_MAX - alignment)
        return detail::record_error(cudaErrorMemoryAllocation);
    const std::size_t reserved = (size + alignment - 1) / alignment * alignment;
    void* memory = std::aligned_alloc(alignment, reserved);
    if (memory == nullptr) return detail::record_error(cudaErrorMemoryAllocation);
    rt.allocations.emplace(reinterpret_cast<std::uintptr_t>(memory),
                           Allocation{size, reserved, device, host});
    if (!host) {
        state.live_bytes += size;
        ++state.live_allocations;
    }
    *pointer = memory;
    return cudaSuccess;
}

cudaError_t release(void* pointer, bool host) {
    if (pointer == nullptr) return cudaSuccess;
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    const auto it = rt.allocations.find(reinterpret_cast<std::uintptr_t>(pointer));
    if (it == rt.allocations.end() || it->second.host != host)
        return detail::record_error(cudaErrorInvalidValue);
    if (!host) {
        DeviceState& state = rt.devices[static_cast<std::size_t>(it->second.device)];
        state.live_bytes -= it->second.bytes;
        --state.live_allocations;
    }
    rt.allocations.erase(it);
    std::free(pointer);
    return cudaSuccess;
}

bool valid_kind(cudaMemcpyKind kind) {
    return static_cast<int>(kind) >= cudaMemcpyHostToHost && static_cast<int>(kind) <= cudaMemcpyDefault;
}

cudaError_t copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                 cudaStream_t stream) {
    Runtime& rt = runtime();
    {
        std::lock_guard<std::mutex> lock(rt.mutex);
        if (const cudaError_t e = rt.check_stream_locked(stream); e != cudaSuccess)
            return detail::record_error(e);
        if (!valid_kind(kind)) return detail::record_error(cudaErrorInvalidMemcpyDirection);
        if (count == 0) return cudaSuccess;
        if (dst == nullptr || src == nullptr || !rt.range_ok(dst, count) || !rt.range_ok(src, count))
            return detail::record_error(cudaErrorInvalidValue);
    }
    std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t fill(void* pointer, int value, std::size_t count, cudaStream_t stream) {
    Runtime& rt = runtime();
    {
        std::lock_guard<std::mutex> lock(rt.mutex);
        if (const cudaError_t e = rt.check_stream_locked(stream); e != cudaSuccess)
            return detail::record_error(e);
        if (count == 0) return cudaSuccess;
        if (pointer == nullptr || !rt.range_ok(pointer, count))
            return detail::record_error(cudaErrorInvalidValue);
    }
    std::memset(pointer, static_cast<unsigned char>(value), count);
    return cudaSuccess;
}

struct ErrorText {
    cudaError_t code;
    const char* name;
    const char* text;
};

constexpr ErrorText error_texts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading", "driver shutting down"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidHostPointer, "cudaErrorInvalidHostPointer", "invalid host pointer"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver", "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorMissingConfiguration, "cudaErrorMissingConfiguration", "__global__ function call is not configured"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorNoKernelImageForDevice, "cudaErrorNoKernelImageForDevice", "no kernel image is available for execution on the device"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorSymbolNotFound, "cudaErrorSymbolNotFound", "named symbol not found"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    {cudaErrorAssert, "cudaErrorAssert", "device-side assert triggered"},
    {cudaErrorMisalignedAddress, "cudaErrorMisalignedAddress", "misaligned address"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorCooperativeLaunchTooLarge, "cudaErrorCooperativeLaunchTooLarge", "too many blocks in cooperative launch"},
    {cudaErrorNotPermitted, "cudaErrorNotPermitted", "operation not permitted"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

const ErrorText* find_error(cudaError_t error) {
    for (const ErrorText& entry : error_texts)
        if (entry.code == error) return &entry;
    return nullptr;
}

}  // namespace

namespace detail {

cudaError_t record_error(cudaError_t e) {
    if (e != cudaSuccess) last_error = e;
    return e;
}

cudaError_t check_stream(cudaStream_t s) {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    return rt.check_stream_locked(s);
}

int current_device() { return current; }

const cudaDeviceProp& device_properties(int device) {
    Runtime& rt = runtime();
    const int clamped = std::clamp(device, 0, control::max_devices - 1);
    return rt.devices[static_cast<std::size_t>(clamped)].properties;
}

cudaError_t copy_to_symbol(void* symbol, std::size_t symbol_size, const void* src,
                           std::size_t count, std::size_t offset, cudaMemcpyKind kind,
                           cudaStream_t stream) {
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return record_error(e);
    if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
        return record_error(cudaErrorInvalidMemcpyDirection);
    if (offset > symbol_size || count > symbol_size - offset) return record_error(cudaErrorInvalidValue);
    if (count == 0) return cudaSuccess;
    if (src == nullptr) return record_error(cudaErrorInvalidValue);
    std::memmove(static_cast<char*>(symbol) + offset, src, count);
    return cudaSuccess;
}

cudaError_t copy_from_symbol(void* dst, const void* symbol, std::size_t symbol_size,
                             std::size_t count, std::size_t offset, cudaMemcpyKind kind,
                             cudaStream_t stream) {
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return record_error(e);
    if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
        return record_error(cudaErrorInvalidMemcpyDirection);
    if (offset > symbol_size || count > symbol_size - offset) return record_error(cudaErrorInvalidValue);
    if (count == 0) return cudaSuccess;
    if (dst == nullptr) return record_error(cudaErrorInvalidValue);
    std::memmove(dst, static_cast<const char*>(symbol) + offset, count);
    return cudaSuccess;
}

}  // namespace detail

// ---------------------------------------------------------------------------
namespace control {

void reset() {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    rt.restore_defaults();
}

void set_device_count(int n) {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    rt.device_count = std::clamp(n, 0, max_devices);
}

void set_memory_capacity(int device, std::size_t bytes) {
    if (device < 0 || device >= max_devices) return;
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    DeviceState& state = rt.devices[static_cast<std::size_t>(device)];
    state.capacity = bytes;
    state.properties.totalGlobalMem = bytes;
}

void set_cooperative_launch(int device, bool supported) {
    if (device < 0 || device >= max_devices) return;
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    rt.devices[static_cast<std::size_t>(device)].properties.cooperativeLaunch = supported ? 1 : 0;
}

void fail_next_allocation(cudaError_t error) {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    rt.pending_failure = error;
}

std::size_t live_allocations(int device) {
    if (device < 0 || device >= max_devices) return 0;
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    return rt.devices[static_cast<std::size_t>(device)].live_allocations;
}

std::size_t live_bytes(int device) {
    if (device < 0 || device >= max_devices) return 0;
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    return rt.devices[static_cast<std::size_t>(device)].live_bytes;
}

}  // namespace control
}  // namespace cpu_device

using cpu_device::detail::record_error;
using cpu_device::runtime;

// ---------------------------------------------------------------------------
// Errors.
const char* cudaGetErrorString(cudaError_t error) {
    const auto* entry = cpu_device::find_error(error);
    return entry != nullptr ? entry->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
    const auto* entry = cpu_device::find_error(error);
    return entry != nullptr ? entry->name : "unrecognized error code";
}

cudaError_t cudaGetLastError() {
    const cudaError_t e = cpu_device::last_error;
    cpu_device::last_error = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError() { return cpu_device::last_error; }

// ---------------------------------------------------------------------------
// Devices.
cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) return record_error(cudaErrorInvalidValue);
    auto& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    *count = rt.device_count;
    return rt.device_count == 0 ? record_error(cudaErrorNoDevice) : cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    if (device == nullptr) return record_error(cudaErrorInvalidValue);
    *device = cpu_device::current;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    auto& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (!rt.valid_device(device)) return record_error(cudaErrorInvalidDevice);
    cpu_device::current = device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (prop == nullptr) return record_error(cudaErrorInvalidValue);
    auto& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (!rt.valid_device(device)) return record_error(cudaErrorInvalidDevice);
    *prop = rt.devices[static_cast<std::size_t>(device)].properties;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    if (value == nullptr) return record_error(cudaErrorInvalidValue);
    cudaDeviceProp p;
    if (const cudaError_t e = cudaGetDeviceProperties(&p, device); e != cudaSuccess) return e;
    switch (attr) {
        case cudaDevAttrMaxThreadsPerBlock: *value = p.maxThreadsPerBlock; break;
        case cudaDevAttrMaxBlockDimX: *value = p.maxThreadsDim[0]; break;
        case cudaDevAttrMaxBlockDimY: *value = p.maxThreadsDim[1]; break;
        case cudaDevAttrMaxBlockDimZ: *value = p.maxThreadsDim[2]; break;
        case cudaDevAttrMaxGridDimX: *value = p.maxGridSize[0]; break;
        case cudaDevAttrMaxGridDimY: *value = p.maxGridSize[1]; break;
        case cudaDevAttrMaxGridDimZ: *value = p.maxGridSize[2]; break;
        case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(p.sharedMemPerBlock); break;
        case cudaDevAttrTotalConstantMemory: *value = static_cast<int>(p.totalConstMem); break;
        case cudaDevAttrWarpSize: *value = p.warpSize; break;
        case cudaDevAttrMaxRegistersPerBlock: *value = p.regsPerBlock; break;
        case cudaDevAttrMultiProcessorCount: *value = p.multiProcessorCount; break;
        case cudaDevAttrConcurrentKernels: *value = p.concurrentKernels; break;
        case cudaDevAttrMaxThreadsPerMultiProcessor: *value = p.maxThreadsPerMultiProcessor; break;
        case cudaDevAttrComputeCapabilityMajor: *value = p.major; break;
        case cudaDevAttrComputeCapabilityMinor: *value = p.minor; break;
        case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *value = static_cast<int>(p.sharedMemPerMultiprocessor); break;
        case cudaDevAttrCooperativeLaunch: *value = p.cooperativeLaunch; break;
        case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = static_cast<int>(p.sharedMemPerBlockOptin); break;
        case cudaDevAttrMaxBlocksPerMultiprocessor: *value = p.maxBlocksPerMultiProcessor; break;
        default: return record_error(cudaErrorInvalidValue);
    }
    return cudaSuccess;
}

// Work completes when it is queued, so there is never anything to wait for.
cudaError_t cudaDeviceSynchronize() { return cudaSuccess; }

// Frees the current device's allocations and drops its streams and events.
cudaError_t cudaDeviceReset() {
    auto& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    const int device = cpu_device::current;
    for (auto it = rt.allocations.begin(); it != rt.allocations.end();) {
        if (it->second.device == device && !it->second.host) {
            std::free(reinterpret_cast<void*>(it->first));
            it = rt.allocations.erase(it);
        } else {
            ++it;
        }
    }
    auto& state = rt.devices[static_cast<std::size_t>(std::clamp(device, 0, cpu_device::control::max_devices - 1))];
    state.live_bytes = 0;
    state.live_allocations = 0;
    for (auto it = rt.streams.begin(); it != rt.streams.end();)
        it = it->second.device == device ? rt.streams.erase(it) : std::next(it);
    for (auto it = rt.events.begin(); it != rt.events.end();)
        it = it->second.device == device ? rt.events.erase(it) : std::next(it);
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(std::size_t* free_bytes, std::size_t* total_bytes) {
    if (free_bytes == nullptr || total_bytes == nullptr) return record_error(cudaErrorInvalidValue);
    auto& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (!rt.valid_device(cpu_device::current)) return record_error(cudaErrorInvalidDevice);
    const auto& state = rt.devices[static_cast<std::size_t>(cpu_device::current)];
    *total_bytes = state.capacity;
    *free_bytes = state.capacity - std::min(state.capacity, state.live_bytes);
    return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Streams and events.
cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
    if (stream == nullptr || (flags & ~cudaStreamNonBlocking) != 0) return record_error(cudaErrorInvalidValue);
    auto& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (!rt.valid_device(cpu_device::current)) return record_error(cudaErrorInvalidDevice);
    const cudaStream_t handle = rt.new_handle<cudaStream_t>();
    rt.streams.emplace(handle, cpu_device::StreamInfo{cpu_device::current});
    *stream = handle;
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    auto& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (rt.streams.erase(stream) == 0) return record_error(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    return record_error(cpu_device::detail::check_stream(stream));
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
    return record_error(cpu_device::detail::check_stream(stream));
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    auto& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (const cudaError_t e = rt.check_stream_locked(stream); e != cudaSuccess) return record_error(e);
    if (rt.events.count(event) == 0) return record_error(cudaErrorInvalidResourceHandle);
    if (flags > 1u) return record_error(cudaErrorInvalidValue);
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    constexpr unsigned int known = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
    if (event == nullptr || (flags & ~known) != 0) return record_error(cudaErrorInvalidValue);
    auto& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (!rt.valid_device(cpu_device::current)) return record_error(cudaErrorInvalidDevice);
    const cudaEvent_t handle = rt.new_handle<cudaEvent_t>();
    rt.events.emplace(handle, cpu_device::EventInfo{cpu_device::current, flags, false, {}});
    *event = handle;
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    auto& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (rt.events.erase(event) == 0) return record_error(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

// Everything queued before the record has completed, so the event is complete
// as soon as it is recorded.
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    auto& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (const cudaError_t e = rt.check_stream_locked(stream); e != cudaSuccess) return record_error(e);
    const auto it = rt.events.find(event);
    if (it == rt.events.end()) return record_error(cudaErrorInvalidResourceHandle);
    if (it->second.device != rt.stream_device(stream)) return record_error(cudaErrorInvalidResourceHandle);
    it->second.recorded = true;
    it->second.time = std::chrono::steady_clock::now();
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    auto& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    return rt.events.count(event) != 0 ? cudaSuccess : record_error(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaEventQuery(cudaEvent_t event) { return cudaEventSynchronize(event); }

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    if (ms == nullptr) return record_error(cudaErrorInvalidValue);
    auto& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    const auto a = rt.events.find(start);
    const auto b = rt.events.find(end);
    if (a == rt.events.end() || b == rt.events.end()) return record_error(cudaErrorInvalidResourceHandle);
    if (!a->second.recorded || !b->second.recorded || ((a->second.flags | b->second.flags) & cudaEventDisableTiming))
        return record_error(cudaErrorInvalidResourceHandle);
    *ms = std::chrono::duration<float, std::milli>(b->second.time - a->second.time).count();
    return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Memory.
cudaError_t cudaMalloc(void** pointer, std::size_t size) {
    return cpu_device::allocate(pointer, size, cpu_device::current, false);
}

cudaError_t cudaFree(void* pointer) { return cpu_device::release(pointer, false); }

cudaError_t cudaMallocAsync(void** pointer, std::size_t size, cudaStream_t stream) {
    int device;
    {
        auto& rt = runtime();
        std::lock_guard<std::mutex> lock(rt.mutex);
        if (const cudaError_t e = rt.check_stream_locked(stream); e != cudaSuccess) return record_error(e);
        device = rt.stream_device(stream);
    }
    return cpu_device::allocate(pointer, size, device, false);
}

cudaError_t cudaFreeAsync(void* pointer, cudaStream_t stream) {
    if (const cudaError_t e = cpu_device::detail::check_stream(stream); e != cudaSuccess) return record_error(e);
    return cpu_device::release(pointer, false);
}

cudaError_t cudaMallocHost(void** pointer, std::size_t size) {
    return cpu_device::allocate(pointer, size, cpu_device::current, true);
}

cudaError_t cudaFreeHost(void* pointer) { return cpu_device::release(pointer, true); }

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    return cpu_device::copy(dst, src, count, kind, nullptr);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
    return cpu_device::copy(dst, src, count, kind, stream);
}

cudaError_t cudaMemset(void* pointer, int value, std::size_t count) {
    return cpu_device::fill(pointer, value, count, nullptr);
}

cudaError_t cudaMemsetAsync(void* pointer, int value, std::size_t count, cudaStream_t stream) {
    return cpu_device::fill(pointer, value, count, stream);
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* pointer) {
    if (attributes == nullptr) return record_error(cudaErrorInvalidValue);
    auto& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    void* const address = const_cast<void*>(pointer);
    const auto* entry = rt.containing(pointer);
    if (entry == nullptr) {
        // Memory the runtime never saw: no device owns it.
        *attributes = cudaPointerAttributes{cudaMemoryTypeUnregistered, -2, nullptr, address};
    } else if (entry->second.host) {
        *attributes = cudaPointerAttributes{cudaMemoryTypeHost, entry->second.device, address, address};
    } else {
        *attributes = cudaPointerAttributes{cudaMemoryTypeDevice, entry->second.device, address, nullptr};
    }
    return cudaSuccess;
}
