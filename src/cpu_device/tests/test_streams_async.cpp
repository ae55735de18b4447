// Asynchronous streams: work waits in its queue until the host needs it, in
// CUDA's order (events, the legacy default stream's implicit synchronisation,
// non-blocking streams outside it); queries report pending work; failures of
// kernels surface at the next synchronising call and stay.
#include "test_runtime_fixture.h"
#include "test_stream_kernels.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace device_test;

class AsyncStreams : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        cpu_device::control::set_asynchronous_streams(true);
    }
};

constexpr unsigned kCount = 300;

// How a test names a stream: made fresh for each case.
enum class Kind { legacy, per_thread, blocking, non_blocking };

cudaStream_t make_stream(Kind kind) {
    cudaStream_t s = nullptr;
    switch (kind) {
        case Kind::legacy: return cudaStreamLegacy;
        case Kind::per_thread: return cudaStreamPerThread;
        case Kind::blocking: EXPECT_EQ(cudaStreamCreate(&s), cudaSuccess); return s;
        case Kind::non_blocking:
            EXPECT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
            return s;
    }
    return s;
}

void drop_stream(Kind kind, cudaStream_t s) {
    if (kind == Kind::blocking || kind == Kind::non_blocking) EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

struct OrderCase {
    const char* name;
    Kind producer;
    Kind consumer;
    bool wait_event;    // the consumer waits for an event recorded after the producer
    bool sees_product;  // what the consumer read, once only the consumer was synchronised
};

class StreamOrder : public AsyncStreams, public testing::WithParamInterface<OrderCase> {};

// The producer sets x to 5 on its stream, the consumer computes y = x + 1 on
// its own; then the host synchronises the consumer's stream only. Whatever
// nothing orders before the consumer has not run yet.
TEST_P(StreamOrder, ConsumerSeesWhatItIsOrderedAfter) {
    const OrderCase& c = GetParam();
    int* x = nullptr;
    int* y = nullptr;
    ASSERT_EQ(cudaMalloc(&x, kCount * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&y, kCount * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(x, 0, kCount * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(y, 0, kCount * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

    const cudaStream_t producer = make_stream(c.producer);
    const cudaStream_t consumer = make_stream(c.consumer);
    cudaEvent_t produced = nullptr;
    ASSERT_EQ(cudaEventCreateWithFlags(&produced, cudaEventDisableTiming), cudaSuccess);
    ASSERT_EQ(cpu_device::launch(&set_kernel, dim3(2), dim3(256), 0, producer, x, 5, kCount), cudaSuccess);
    if (c.wait_event) {
        ASSERT_EQ(cudaEventRecord(produced, producer), cudaSuccess);
        ASSERT_EQ(cudaStreamWaitEvent(consumer, produced, 0), cudaSuccess);
    }
    ASSERT_EQ(cpu_device::launch(&increment_copy_kernel, dim3(2), dim3(256), 0, consumer,
                                 static_cast<const int*>(x), y, kCount),
              cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(consumer), cudaSuccess);
    std::vector<int> seen(kCount);
    std::memcpy(seen.data(), y, kCount * sizeof(int));  // the device's memory is host memory
    const int expected = c.sees_product ? 6 : 1;
    for (unsigned i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], expected) << i;

    // Everything runs in the end.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(producer), cudaSuccess);
    std::vector<int> final_x(kCount);
    ASSERT_EQ(cudaMemcpy(final_x.data(), x, kCount * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(final_x[kCount - 1], 5);
    EXPECT_EQ(cudaEventDestroy(produced), cudaSuccess);
    drop_stream(c.producer, producer);
    drop_stream(c.consumer, consumer);
    EXPECT_EQ(cudaFree(x), cudaSuccess);
    EXPECT_EQ(cudaFree(y), cudaSuccess);
}

const OrderCase kOrderCases[] = {
    {"blocking_then_legacy", Kind::blocking, Kind::legacy, false, true},
    {"legacy_then_blocking", Kind::legacy, Kind::blocking, false, true},
    {"per_thread_then_legacy", Kind::per_thread, Kind::legacy, false, true},
    {"legacy_then_per_thread", Kind::legacy, Kind::per_thread, false, true},
    {"non_blocking_then_legacy", Kind::non_blocking, Kind::legacy, false, false},
    {"legacy_then_non_blocking", Kind::legacy, Kind::non_blocking, false, false},
    {"two_blocking_streams", Kind::blocking, Kind::blocking, false, false},
    {"two_non_blocking_streams", Kind::non_blocking, Kind::non_blocking, false, false},
    {"same_stream", Kind::legacy, Kind::legacy, false, true},
    {"event_between_blocking_streams", Kind::blocking, Kind::blocking, true, true},
    {"event_from_non_blocking_to_legacy", Kind::non_blocking, Kind::legacy, true, true},
    {"event_from_legacy_to_non_blocking", Kind::legacy, Kind::non_blocking, true, true},
    {"event_between_non_blocking_streams", Kind::non_blocking, Kind::non_blocking, true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, StreamOrder, testing::ValuesIn(kOrderCases),
                         [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// A wait takes the event's record as of the call: a later record does not
// move it, and an event never recorded is no wait at all.
TEST_F(AsyncStreams, WaitTakesTheRecordOfItsCall) {
    cudaStream_t a = nullptr, b = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking), cudaSuccess);
    cudaEvent_t e = nullptr, never = nullptr;
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&never), cudaSuccess);
    int* x = nullptr;
    ASSERT_EQ(cudaMallocAsync(&x, sizeof(int), a), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(x, 0, sizeof(int), a), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(e, a), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(b, e, 0), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(b, never, 0), cudaSuccess);
    ASSERT_EQ(cpu_device::launch(&set_kernel, dim3(1), dim3(32), 0, a, x, 9, 1u), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(e, a), cudaSuccess);  // too late for b's wait
    int seen = -1;
    ASSERT_EQ(cudaMemcpyAsync(&seen, x, sizeof(int), cudaMemcpyDeviceToHost, b), cudaSuccess);
    EXPECT_EQ(seen, 0);  // after the memset, before the kernel
    EXPECT_EQ(cudaEventQuery(e), cudaErrorNotReady);
    ASSERT_EQ(cudaEventSynchronize(e), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(&seen, x, sizeof(int), cudaMemcpyDeviceToHost, b), cudaSuccess);
    EXPECT_EQ(seen, 9);
    EXPECT_EQ(cudaFreeAsync(x, b), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    for (cudaEvent_t ev : {e, never}) EXPECT_EQ(cudaEventDestroy(ev), cudaSuccess);
    for (cudaStream_t s : {a, b}) EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// Queries report pending work without running it; polling sees it finish.
TEST_F(AsyncStreams, QueriesReportPendingWork) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    cudaEvent_t e = nullptr;
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    unsigned* counter = nullptr;
    ASSERT_EQ(cudaMallocHost(&counter, 2 * sizeof(unsigned)), cudaSuccess);
    unsigned* gate = counter + 1;
    *counter = 0;
    *gate = 0;
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);  // nothing queued yet
    // Gated, so that the work a first query sets going cannot have finished by the second.
    ASSERT_EQ(cpu_device::launch(&gated_count_kernel, dim3(3), dim3(32), 0, s, gate, counter), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
    EXPECT_EQ(cudaEventQuery(e), cudaErrorNotReady);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // not ready is no error
    __atomic_store_n(gate, 1u, __ATOMIC_RELEASE);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    cudaError_t status = cudaErrorNotReady;
    while (status == cudaErrorNotReady && std::chrono::steady_clock::now() < give_up) {
        status = cudaEventQuery(e);
        if (status == cudaErrorNotReady) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_EQ(status, cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
    EXPECT_EQ(*counter, 3u);
    EXPECT_EQ(cudaFreeHost(counter), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// Synchronous calls wait as CUDA's do; the asynchronous copy from pageable
// memory takes the source at the call.
TEST_F(AsyncStreams, CopiesWaitWhereCudaWaits) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, kCount * sizeof(int)), cudaSuccess);
    std::vector<int> host(kCount, 3);
    ASSERT_EQ(cudaMemcpyAsync(d, host.data(), kCount * sizeof(int), cudaMemcpyHostToDevice, s), cudaSuccess);
    std::fill(host.begin(), host.end(), -1);  // the copy took the 3s already
    ASSERT_EQ(cpu_device::launch(&increment_copy_kernel, dim3(2), dim3(256), 0, s, static_cast<const int*>(d), d,
                                 kCount),
              cudaSuccess);
    // Into pageable memory the asynchronous copy returns when the data is there.
    ASSERT_EQ(cudaMemcpyAsync(host.data(), d, kCount * sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
    for (unsigned i = 0; i < kCount; ++i) ASSERT_EQ(host[i], 4) << i;
    // Into pinned memory it does not.
    int* pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, kCount * sizeof(int)), cudaSuccess);
    std::memset(pinned, 0, kCount * sizeof(int));
    ASSERT_EQ(cudaMemcpyAsync(pinned, d, kCount * sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
    EXPECT_EQ(pinned[0], 0);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(pinned[kCount - 1], 4);
    // The plain copy waits for the legacy stream, which waits for blocking streams only.
    ASSERT_EQ(cpu_device::launch(&set_kernel, dim3(2), dim3(256), 0, cudaStreamLegacy, d, 8, kCount), cudaSuccess);
    ASSERT_EQ(cpu_device::launch(&set_kernel, dim3(2), dim3(256), 0, s, d, 7, kCount), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(host.data(), d, kCount * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host[0], 8);  // the non-blocking stream's kernel has not run
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(host.data(), d, kCount * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host[0], 7);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// A stream-ordered free gives the memory back when the stream reaches it; the
// plain free waits for the device first.
TEST_F(AsyncStreams, FreesTakeEffectInStreamOrder) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    const std::size_t before = cpu_device::control::live_allocations(0);
    int* d = nullptr;
    ASSERT_EQ(cudaMallocAsync(&d, 1000, s), cudaSuccess);
    ASSERT_EQ(cpu_device::launch(&set_kernel, dim3(1), dim3(250), 0, s, d, 1, 250u), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(d, s), cudaSuccess);
    EXPECT_EQ(cpu_device::control::live_allocations(0), before + 1);
    EXPECT_EQ(cpu_device::control::live_bytes(0), 1000u);
    EXPECT_EQ(cudaFreeAsync(d, s), cudaErrorInvalidValue);  // already on its way back
    EXPECT_EQ(cudaFree(d), cudaErrorInvalidValue);
    cudaGetLastError();
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(cpu_device::control::live_allocations(0), before);

    ASSERT_EQ(cudaMalloc(&d, 1000), cudaSuccess);
    ASSERT_EQ(cpu_device::launch(&set_kernel, dim3(1), dim3(250), 0, s, d, 2, 250u), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
    ASSERT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);  // the free ran the kernel first
    EXPECT_EQ(cpu_device::control::live_allocations(0), before);
    // A destroyed stream still runs what it holds.
    ASSERT_EQ(cudaMallocAsync(&d, 1000, s), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(d, s), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cpu_device::control::live_allocations(0), before + 1);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cpu_device::control::live_allocations(0), before);
}

struct HostCall {
    unsigned* counter;
    unsigned seen = 0;
    cudaError_t sync_inside = cudaSuccess;
};

void host_call(void* data) {
    auto* call = static_cast<HostCall*>(data);
    call->seen = *call->counter;
    call->sync_inside = cudaDeviceSynchronize();
}

TEST_F(AsyncStreams, HostFunctionsRunInStreamOrder) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    unsigned* counter = nullptr;
    ASSERT_EQ(cudaMallocHost(&counter, sizeof(unsigned)), cudaSuccess);
    *counter = 0;
    HostCall call{counter};
    ASSERT_EQ(cpu_device::launch(&count_kernel, dim3(4), dim3(32), 0, s, counter), cudaSuccess);
    ASSERT_EQ(cudaLaunchHostFunc(s, &host_call, &call), cudaSuccess);
    ASSERT_EQ(cpu_device::launch(&count_kernel, dim3(4), dim3(32), 0, s, counter), cudaSuccess);
    EXPECT_EQ(cudaLaunchHostFunc(s, nullptr, nullptr), cudaErrorInvalidValue);
    cudaGetLastError();
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(call.seen, 4u);
    EXPECT_EQ(call.sync_inside, cudaErrorNotPermitted);  // no runtime calls from a host function
    EXPECT_EQ(*counter, 8u);
    EXPECT_EQ(cudaFreeHost(counter), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// A full queue makes the host run the oldest work; nothing is lost.
TEST_F(AsyncStreams, LongQueuesKeepEveryLaunch) {
    unsigned* counter = nullptr;
    ASSERT_EQ(cudaMallocHost(&counter, sizeof(unsigned)), cudaSuccess);
    *counter = 0;
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(cpu_device::launch(&count_kernel, dim3(1), dim3(1), 0, nullptr, counter), cudaSuccess);
    EXPECT_LT(*counter, 5000u);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(*counter, 5000u);
    EXPECT_EQ(cudaFreeHost(counter), cudaSuccess);
}

// ---------------------------------------------------------------------------
// Deferred and sticky failures

struct FailureCase {
    const char* name;
    std::function<cudaError_t(cudaStream_t, int*)> first_to_see;
};

class DeferredFailure : public AsyncStreams, public testing::WithParamInterface<FailureCase> {};

// The launch succeeds; the first call that waits for the kernel, or asks
// about it, reports the failure; from then on every call on the device does.
TEST_P(DeferredFailure, ShowsAtTheNextSynchronisationAndStays) {
    const FailureCase& c = GetParam();
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    int* out = nullptr;
    ASSERT_EQ(cudaMalloc(&out, 32 * sizeof(int)), cudaSuccess);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cpu_device::launch(&failing_kernel, dim3(1), dim3(32), 0, s, out), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    const cudaError_t seen = c.first_to_see(s, out);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, cudaErrorLaunchFailure);
    EXPECT_NE(report.find("failing_kernel"), std::string::npos) << report;

    void* p = nullptr;
    cudaStream_t other = nullptr;
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaMalloc(&p, 64), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaMemset(out, 0, 4), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaStreamCreate(&other), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(cpu_device::launch(&set_kernel, dim3(1), dim3(32), 0, nullptr, out, 1, 32u), cudaErrorLaunchFailure);
    // Launch-configuration errors stay immediate and are not sticky.
    EXPECT_EQ(cpu_device::launch(&set_kernel, dim3(1), dim3(2000), 0, nullptr, out, 1, 32u),
              cudaErrorInvalidConfiguration);
    // Only the failed device is affected.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    cpu_device::control::reset();
    cudaGetLastError();
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaFree(out), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

cudaError_t poll_stream(cudaStream_t s) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    cudaError_t e = cudaStreamQuery(s);
    while (e == cudaErrorNotReady && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        e = cudaStreamQuery(s);
    }
    return e;
}

const FailureCase kFailureCases[] = {
    {"stream_synchronize", [](cudaStream_t s, int*) { return cudaStreamSynchronize(s); }},
    {"device_synchronize", [](cudaStream_t, int*) { return cudaDeviceSynchronize(); }},
    {"event_synchronize",
     [](cudaStream_t s, int*) {
         cudaEvent_t e = nullptr;
         EXPECT_EQ(cudaEventCreate(&e), cudaSuccess);
         EXPECT_EQ(cudaEventRecord(e, s), cudaSuccess);
         const cudaError_t r = cudaEventSynchronize(e);
         cudaEventDestroy(e);
         return r;
     }},
    {"stream_query", [](cudaStream_t s, int*) { return poll_stream(s); }},
    {"blocking_copy",
     [](cudaStream_t, int* out) {
         int h = 0;
         return cudaMemcpy(&h, out, 4, cudaMemcpyDeviceToHost);  // the legacy stream waits for the blocking one
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, DeferredFailure, testing::ValuesIn(kFailureCases),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
