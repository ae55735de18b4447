// Streams and events: order of queued work, the default streams, events, and
// validation of handles.
#include "test_runtime_fixture.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using RuntimeStreams = RuntimeTest;

cudaStream_t fake_stream() { return reinterpret_cast<cudaStream_t>(std::uintptr_t{0xDEAD0}); }
cudaEvent_t fake_event() { return reinterpret_cast<cudaEvent_t>(std::uintptr_t{0xBEEF0}); }

// A chain of dependent operations on one stream: each reads what the one
// before it wrote, so the final contents show the order they ran in.
void run_chain(cudaStream_t stream) {
    unsigned char* a = nullptr;
    unsigned char* b = nullptr;
    ASSERT_EQ(cudaMallocAsync(&a, 64, stream), cudaSuccess);
    ASSERT_EQ(cudaMallocAsync(&b, 64, stream), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(a, 1, 64, stream), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(b, a, 32, cudaMemcpyDeviceToDevice, stream), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(a, 2, 64, stream), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(b + 32, a, 32, cudaMemcpyDeviceToDevice, stream), cudaSuccess);
    unsigned char host[64] = {};
    ASSERT_EQ(cudaMemcpyAsync(host, b, 64, cudaMemcpyDeviceToHost, stream), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(a, stream), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(b, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    ASSERT_EQ(cudaStreamQuery(stream), cudaSuccess);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(host[i], i < 32 ? 1 : 2) << i;
}

TEST_F(RuntimeStreams, WorkRunsInQueueOrderOnEveryKindOfStream) {
    cudaStream_t created = nullptr, non_blocking = nullptr;
    ASSERT_EQ(cudaStreamCreate(&created), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&non_blocking, cudaStreamNonBlocking), cudaSuccess);
    EXPECT_NE(created, nullptr);
    EXPECT_NE(created, non_blocking);
    const cudaStream_t streams[] = {nullptr, cudaStreamLegacy, cudaStreamPerThread, created, non_blocking};
    for (cudaStream_t s : streams) {
        SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(s));
        run_chain(s);
        EXPECT_EQ(cpu_device::detail::check_stream(s), cudaSuccess);
    }
    EXPECT_EQ(cudaStreamDestroy(created), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(non_blocking), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cpu_device::control::live_allocations(0), 0u);
}

TEST_F(RuntimeStreams, EventsCompleteWhenTheirStreamGetsThere) {
    cudaStream_t producer = nullptr, consumer = nullptr;
    cudaEvent_t start = nullptr, done = nullptr;
    ASSERT_EQ(cudaStreamCreate(&producer), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&consumer), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&done, cudaEventDisableTiming), cudaSuccess);
    // Never recorded: complete, as in CUDA.
    EXPECT_EQ(cudaEventQuery(start), cudaSuccess);

    int* value = nullptr;
    ASSERT_EQ(cudaMallocAsync(&value, sizeof(int), producer), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(start, producer), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(value, 0x7F, sizeof(int), producer), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(done, producer), cudaSuccess);
    if (cpu_device::control::asynchronous_streams()) EXPECT_EQ(cudaEventQuery(done), cudaErrorNotReady);
    ASSERT_EQ(cudaStreamWaitEvent(consumer, done, 0), cudaSuccess);
    int host = 0;
    ASSERT_EQ(cudaMemcpyAsync(&host, value, sizeof(int), cudaMemcpyDeviceToHost, consumer), cudaSuccess);
    EXPECT_EQ(host, 0x7F7F7F7F);
    EXPECT_EQ(cudaEventQuery(done), cudaSuccess);  // the copy waited for it
    EXPECT_EQ(cudaEventSynchronize(done), cudaSuccess);

    cudaEvent_t end = nullptr;
    ASSERT_EQ(cudaEventCreate(&end), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(end), cudaSuccess);  // the legacy default stream
    float ms = -1.0f;
    ASSERT_EQ(cudaEventSynchronize(end), cudaSuccess);
    ASSERT_EQ(cudaEventElapsedTime(&ms, start, end), cudaSuccess);
    EXPECT_GE(ms, 0.0f);
    // Timing needs two timed, recorded events.
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, done), cudaErrorInvalidResourceHandle);
    cudaEvent_t unrecorded = nullptr;
    ASSERT_EQ(cudaEventCreate(&unrecorded), cudaSuccess);
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, unrecorded), cudaErrorInvalidResourceHandle);

    EXPECT_EQ(cudaFreeAsync(value, consumer), cudaSuccess);
    for (cudaEvent_t e : {start, done, end, unrecorded}) EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(producer), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(consumer), cudaSuccess);
}

struct HandleCase {
    const char* operation;
    std::function<cudaError_t(cudaStream_t, cudaEvent_t)> call;
};

// Every call that takes a handle rejects unknown and destroyed ones without
// touching them, and reports the failure as the last error.
TEST_F(RuntimeStreams, UnknownAndDestroyedHandlesAreRejected) {
    cudaStream_t destroyed_stream = nullptr;
    cudaEvent_t destroyed_event = nullptr;
    ASSERT_EQ(cudaStreamCreate(&destroyed_stream), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&destroyed_event), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(destroyed_stream), cudaSuccess);
    ASSERT_EQ(cudaEventDestroy(destroyed_event), cudaSuccess);
    // New handles never reuse a destroyed one.
    cudaStream_t fresh_stream = nullptr;
    cudaEvent_t fresh_event = nullptr;
    ASSERT_EQ(cudaStreamCreate(&fresh_stream), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&fresh_event), cudaSuccess);
    EXPECT_NE(fresh_stream, destroyed_stream);
    EXPECT_NE(fresh_event, destroyed_event);

    int host = 0;
    void* device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, 16), cudaSuccess);
    const HandleCase stream_cases[] = {
        {"cudaStreamSynchronize", [](cudaStream_t s, cudaEvent_t) { return cudaStreamSynchronize(s); }},
        {"cudaStreamQuery", [](cudaStream_t s, cudaEvent_t) { return cudaStreamQuery(s); }},
        {"cudaStreamDestroy", [](cudaStream_t s, cudaEvent_t) { return cudaStreamDestroy(s); }},
        {"cudaStreamWaitEvent", [&](cudaStream_t s, cudaEvent_t) { return cudaStreamWaitEvent(s, fresh_event, 0); }},
        {"cudaEventRecord", [&](cudaStream_t s, cudaEvent_t) { return cudaEventRecord(fresh_event, s); }},
        {"cudaMemcpyAsync", [&](cudaStream_t s, cudaEvent_t) { return cudaMemcpyAsync(&host, device, 4, cudaMemcpyDeviceToHost, s); }},
        {"cudaMemsetAsync", [&](cudaStream_t s, cudaEvent_t) { return cudaMemsetAsync(device, 0, 4, s); }},
        {"cudaMallocAsync", [](cudaStream_t s, cudaEvent_t) { void* p = nullptr; return cudaMallocAsync(&p, 4, s); }},
        {"cudaFreeAsync", [&](cudaStream_t s, cudaEvent_t) { return cudaFreeAsync(device, s); }},
        {"cudaMemcpyToSymbolAsync", [&](cudaStream_t s, cudaEvent_t) { return cudaMemcpyToSymbolAsync(host, &host, 4, 0, cudaMemcpyHostToDevice, s); }},
    };
    for (cudaStream_t bad : {destroyed_stream, fake_stream()}) {
        EXPECT_EQ(cpu_device::detail::check_stream(bad), cudaErrorInvalidResourceHandle);
        for (const HandleCase& c : stream_cases) {
            EXPECT_EQ(c.call(bad, nullptr), cudaErrorInvalidResourceHandle) << c.operation;
            EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle) << c.operation;
        }
    }
    const HandleCase event_cases[] = {
        {"cudaEventRecord", [](cudaStream_t, cudaEvent_t e) { return cudaEventRecord(e, nullptr); }},
        {"cudaEventQuery", [](cudaStream_t, cudaEvent_t e) { return cudaEventQuery(e); }},
        {"cudaEventSynchronize", [](cudaStream_t, cudaEvent_t e) { return cudaEventSynchronize(e); }},
        {"cudaEventDestroy", [](cudaStream_t, cudaEvent_t e) { return cudaEventDestroy(e); }},
        {"cudaStreamWaitEvent", [&](cudaStream_t, cudaEvent_t e) { return cudaStreamWaitEvent(fresh_stream, e, 0); }},
        {"cudaEventElapsedTime", [&](cudaStream_t, cudaEvent_t e) { float ms; return cudaEventElapsedTime(&ms, e, fresh_event); }},
    };
    for (cudaEvent_t bad : {destroyed_event, fake_event(), static_cast<cudaEvent_t>(nullptr)}) {
        for (const HandleCase& c : event_cases) {
            EXPECT_EQ(c.call(nullptr, bad), cudaErrorInvalidResourceHandle) << c.operation;
            EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle) << c.operation;
        }
    }
    // The built-in streams cannot be destroyed.
    for (cudaStream_t builtin : {static_cast<cudaStream_t>(nullptr), cudaStreamLegacy, cudaStreamPerThread})
        EXPECT_EQ(cudaStreamDestroy(builtin), cudaErrorInvalidResourceHandle);
    // Rejected calls had no effect: the allocation is still live and intact.
    EXPECT_EQ(cpu_device::control::live_allocations(0), 1u);
    EXPECT_EQ(cudaFree(device), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(fresh_stream), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(fresh_event), cudaSuccess);
}

TEST_F(RuntimeStreams, StreamsAndEventsBelongToTheDeviceCurrentAtCreation) {
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    cudaStream_t on_one = nullptr;
    cudaEvent_t event_on_one = nullptr;
    ASSERT_EQ(cudaStreamCreate(&on_one), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&event_on_one), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    cudaEvent_t event_on_zero = nullptr;
    ASSERT_EQ(cudaEventCreate(&event_on_zero), cudaSuccess);

    // Stream-ordered memory comes from the stream's device, not the current one.
    void* p = nullptr;
    ASSERT_EQ(cudaMallocAsync(&p, 100, on_one), cudaSuccess);
    cudaPointerAttributes attributes;
    ASSERT_EQ(cudaPointerGetAttributes(&attributes, p), cudaSuccess);
    EXPECT_EQ(attributes.type, cudaMemoryTypeDevice);
    EXPECT_EQ(attributes.device, 1);
    EXPECT_EQ(cpu_device::control::live_allocations(1), 1u);
    EXPECT_EQ(cpu_device::control::live_allocations(0), 0u);

    // An event is recorded only on a stream of its own device.
    EXPECT_EQ(cudaEventRecord(event_on_one, on_one), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(event_on_zero, on_one), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventRecord(event_on_one, nullptr), cudaErrorInvalidResourceHandle);  // device 0's default stream
    EXPECT_EQ(cudaEventRecord(event_on_zero, nullptr), cudaSuccess);
    // Waiting across devices is allowed.
    EXPECT_EQ(cudaStreamWaitEvent(on_one, event_on_zero, 0), cudaSuccess);

    EXPECT_EQ(cudaFreeAsync(p, on_one), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(on_one), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(event_on_one), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(event_on_zero), cudaSuccess);
}

TEST_F(RuntimeStreams, InvalidFlagsAndOutPointers) {
    cudaStream_t s = nullptr;
    cudaEvent_t e = nullptr;
    EXPECT_EQ(cudaStreamCreate(nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaStreamCreateWithFlags(&s, 0x80), cudaErrorInvalidValue);
    EXPECT_EQ(cudaEventCreate(nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaEventCreateWithFlags(&e, 0x100), cudaErrorInvalidValue);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(e, nullptr);
}

}  // namespace
