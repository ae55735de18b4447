// Device memory: alignment, tracking, capacity, failures, copies, symbols and
// pointer attributes.
#include "test_runtime_fixture.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using RuntimeMemory = RuntimeTest;
using cpu_device::control::live_allocations;
using cpu_device::control::live_bytes;

TEST_F(RuntimeMemory, AllocationsAreAlignedAndTracked) {
    std::vector<void*> pointers;
    std::size_t bytes = 0;
    const std::size_t sizes[] = {1, 3, 255, 256, 257, 4096, 1000000};
    for (std::size_t size : sizes) {
        void* p = nullptr;
        ASSERT_EQ(cudaMalloc(&p, size), cudaSuccess) << size;
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u) << size;
        std::memset(p, 0xAB, size);  // the whole requested range is usable
        pointers.push_back(p);
        bytes += size;
        EXPECT_EQ(live_allocations(0), pointers.size());
        EXPECT_EQ(live_bytes(0), bytes);
    }
    void* async = nullptr;
    ASSERT_EQ(cudaMallocAsync(&async, 77, nullptr), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(async) % 256, 0u);
    EXPECT_EQ(live_allocations(0), pointers.size() + 1);
    EXPECT_EQ(live_allocations(1), 0u);
    EXPECT_EQ(cudaFreeAsync(async, nullptr), cudaSuccess);
    for (std::size_t i = 0; i < pointers.size(); ++i) {
        EXPECT_EQ(cudaFree(pointers[i]), cudaSuccess);
        bytes -= sizes[i];
        EXPECT_EQ(live_bytes(0), bytes);
    }
    EXPECT_EQ(live_allocations(0), 0u);
    EXPECT_EQ(live_bytes(0), 0u);
}

TEST_F(RuntimeMemory, AllocationsGoToTheCurrentDevice) {
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 512), cudaSuccess);
    EXPECT_EQ(live_allocations(1), 1u);
    EXPECT_EQ(live_bytes(1), 512u);
    EXPECT_EQ(live_allocations(0), 0u);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaSuccess);  // freeing does not depend on the current device
    EXPECT_EQ(live_allocations(1), 0u);
}

TEST_F(RuntimeMemory, ZeroBytesAndNullPointers) {
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_EQ(cudaMallocAsync(&p, 0, nullptr), cudaSuccess);
    EXPECT_EQ(cudaFreeAsync(p, nullptr), cudaSuccess);
    EXPECT_EQ(live_allocations(0), 0u);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaFreeAsync(nullptr, nullptr), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(nullptr), cudaSuccess);
    EXPECT_EQ(cudaMalloc(static_cast<void**>(nullptr), 16), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(RuntimeMemory, FreeingWhatIsNotALiveAllocationIsRejected) {
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 1024), cudaSuccess);
    void* host = nullptr;
    ASSERT_EQ(cudaMallocHost(&host, 64), cudaSuccess);
    int on_stack = 0;
    std::vector<char> heap(100);
    struct Case {
        const char* what;
        void* pointer;
    };
    const Case cases[] = {
        {"interior pointer", static_cast<char*>(p) + 256},
        {"stack memory", &on_stack},
        {"foreign heap memory", heap.data()},
        {"pinned host memory through cudaFree", host},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cudaFree(c.pointer), cudaErrorInvalidValue) << c.what;
        EXPECT_EQ(cudaFreeAsync(c.pointer, nullptr), cudaErrorInvalidValue) << c.what;
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << c.what;
    }
    EXPECT_EQ(cudaFreeHost(p), cudaErrorInvalidValue);  // device memory through the host free
    EXPECT_EQ(live_allocations(0), 1u);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);  // double free
    EXPECT_EQ(cudaFreeAsync(p, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(host), cudaErrorInvalidValue);
    EXPECT_EQ(live_allocations(0), 0u);
}

TEST_F(RuntimeMemory, CapacityLimitsLiveBytes) {
    cpu_device::control::set_memory_capacity(1, 1000000);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    void* first = nullptr;
    ASSERT_EQ(cudaMalloc(&first, 600000), cudaSuccess);
    void* second = reinterpret_cast<void*>(0x5A5A);
    EXPECT_EQ(cudaMalloc(&second, 400001), cudaErrorMemoryAllocation);
    EXPECT_EQ(second, reinterpret_cast<void*>(0x5A5A));  // left as the caller set it
    EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "out of memory");
    EXPECT_EQ(cudaMallocAsync(&second, 400001, nullptr), cudaErrorMemoryAllocation);
    ASSERT_EQ(cudaMalloc(&second, 400000), cudaSuccess);  // exactly the rest fits
    EXPECT_EQ(live_bytes(1), 1000000u);
    // The other device has its own capacity.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    void* elsewhere = nullptr;
    ASSERT_EQ(cudaMalloc(&elsewhere, 600000), cudaSuccess);
    EXPECT_EQ(cudaFree(elsewhere), cudaSuccess);
    // Freed bytes are available again.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaFree(first), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&first, 600000), cudaSuccess);
    EXPECT_EQ(cudaFree(first), cudaSuccess);
    EXPECT_EQ(cudaFree(second), cudaSuccess);
}

TEST_F(RuntimeMemory, HugeAllocationFailsWithOutOfMemory) {
    const std::size_t huge = std::size_t{1} << 62;
    for (int device : {0, 1}) {
        ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
        void* p = nullptr;
        EXPECT_EQ(cudaMalloc(&p, huge), cudaErrorMemoryAllocation);
        EXPECT_EQ(p, nullptr);
        const cudaError_t e = cudaGetLastError();
        EXPECT_EQ(static_cast<int>(e), 2);
        EXPECT_STREQ(cudaGetErrorString(e), "out of memory");
        EXPECT_EQ(cudaMallocAsync(&p, huge, nullptr), cudaErrorMemoryAllocation);
        EXPECT_EQ(cudaMallocHost(&p, huge), cudaErrorMemoryAllocation);
        EXPECT_EQ(cudaMalloc(&p, SIZE_MAX), cudaErrorMemoryAllocation);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(live_allocations(device), 0u);
    }
}

TEST_F(RuntimeMemory, FailNextAllocationFailsExactlyOnce) {
    struct Case {
        const char* what;
        cudaError_t (*allocate)(void**);
    };
    const Case cases[] = {
        {"cudaMalloc", [](void** p) { return cudaMalloc(p, 64); }},
        {"cudaMallocAsync", [](void** p) { return cudaMallocAsync(p, 64, nullptr); }},
        {"cudaMallocHost", [](void** p) { return cudaMallocHost(p, 64); }},
    };
    for (const Case& c : cases) {
        for (cudaError_t injected : {cudaErrorMemoryAllocation, cudaErrorUnknown}) {
            cpu_device::control::fail_next_allocation(injected);
            void* p = nullptr;
            EXPECT_EQ(c.allocate(&p), injected) << c.what;
            EXPECT_EQ(p, nullptr) << c.what;
            EXPECT_EQ(cudaGetLastError(), injected) << c.what;
            ASSERT_EQ(c.allocate(&p), cudaSuccess) << c.what;
            EXPECT_NE(p, nullptr);
            EXPECT_EQ(c.what[10] == 'H' ? cudaFreeHost(p) : cudaFree(p), cudaSuccess) << c.what;
        }
    }
    // Any device: armed while device 0 is current, hit by an allocation on device 1.
    cpu_device::control::fail_next_allocation();
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 8), cudaErrorMemoryAllocation);
    // reset() disarms it.
    cpu_device::control::fail_next_allocation();
    cpu_device::control::reset();
    ASSERT_EQ(cudaMalloc(&p, 8), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST_F(RuntimeMemory, ResetKeepsLiveAllocations) {
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 300), cudaSuccess);
    cpu_device::control::reset();
    EXPECT_EQ(live_allocations(0), 1u);
    EXPECT_EQ(live_bytes(0), 300u);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST_F(RuntimeMemory, PointerAttributesNameTheOwner) {
    void* on_zero = nullptr;
    void* on_one = nullptr;
    void* pinned = nullptr;
    ASSERT_EQ(cudaMalloc(&on_zero, 1000), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&on_one, 1000), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned, 64), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    int foreign = 0;
    struct Case {
        const void* pointer;
        cudaMemoryType type;
        int device;
    };
    const Case cases[] = {
        {on_zero, cudaMemoryTypeDevice, 0},
        {static_cast<char*>(on_zero) + 999, cudaMemoryTypeDevice, 0},  // interior address
        {on_one, cudaMemoryTypeDevice, 1},
        {static_cast<char*>(on_one) + 500, cudaMemoryTypeDevice, 1},
        {pinned, cudaMemoryTypeHost, 1},  // the device current when it was allocated
        {&foreign, cudaMemoryTypeUnregistered, -2},
        {nullptr, cudaMemoryTypeUnregistered, -2},
    };
    for (const Case& c : cases) {
        cudaPointerAttributes a;
        std::memset(&a, 0x55, sizeof a);
        ASSERT_EQ(cudaPointerGetAttributes(&a, c.pointer), cudaSuccess);
        EXPECT_EQ(a.type, c.type) << c.pointer;
        EXPECT_EQ(a.device, c.device) << c.pointer;
        if (c.type == cudaMemoryTypeDevice) {
            EXPECT_EQ(a.devicePointer, c.pointer);
            EXPECT_EQ(a.hostPointer, nullptr);
        }
    }
    EXPECT_EQ(cudaPointerGetAttributes(nullptr, on_zero), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(on_zero), cudaSuccess);
    cudaPointerAttributes a;
    ASSERT_EQ(cudaPointerGetAttributes(&a, on_zero), cudaSuccess);
    EXPECT_EQ(a.type, cudaMemoryTypeUnregistered);  // freed memory is no longer ours
    EXPECT_EQ(cudaFree(on_one), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

TEST_F(RuntimeMemory, CopiesAndFills) {
    std::vector<std::uint32_t> host(256);
    for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<std::uint32_t>(i * 2654435761u);
    std::uint32_t* device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, host.size() * 4), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(device, host.data(), host.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemset(device + 10, 0xFF, 8), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(device + 20, 0x01, 4, nullptr), cudaSuccess);
    std::vector<std::uint32_t> back(host.size());
    ASSERT_EQ(cudaMemcpy(back.data(), device, back.size() * 4, cudaMemcpyDefault), cudaSuccess);
    for (std::size_t i = 0; i < host.size(); ++i) {
        const std::uint32_t expected = (i == 10 || i == 11) ? 0xFFFFFFFFu : i == 20 ? 0x01010101u : host[i];
        ASSERT_EQ(back[i], expected) << i;
    }
    EXPECT_EQ(cudaMemcpy(back.data(), device, 0, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaFree(device), cudaSuccess);
}

TEST_F(RuntimeMemory, CopyAndFillErrors) {
    char* device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, 100), cudaSuccess);
    char host[200] = {};
    struct Case {
        const char* what;
        cudaError_t got;
        cudaError_t expected;
    };
    const Case cases[] = {
        {"bad direction", cudaMemcpy(device, host, 10, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection},
        {"null destination", cudaMemcpy(nullptr, host, 10, cudaMemcpyHostToDevice), cudaErrorInvalidValue},
        {"null source", cudaMemcpyAsync(host, nullptr, 10, cudaMemcpyDeviceToHost, nullptr), cudaErrorInvalidValue},
        {"past the end of the destination", cudaMemcpy(device + 50, host, 51, cudaMemcpyHostToDevice), cudaErrorInvalidValue},
        {"past the end of the source", cudaMemcpy(host, device, 101, cudaMemcpyDeviceToHost), cudaErrorInvalidValue},
        {"fill past the end", cudaMemset(device + 1, 0, 100), cudaErrorInvalidValue},
        {"fill of null", cudaMemsetAsync(nullptr, 0, 4, nullptr), cudaErrorInvalidValue},
        {"exactly to the end", cudaMemcpy(device + 50, host, 50, cudaMemcpyHostToDevice), cudaSuccess},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_EQ(cudaFree(device), cudaSuccess);
}

struct SceneParamsLike {
    float scale[3];
    unsigned int count;
};
SceneParamsLike d_symbol;

TEST_F(RuntimeMemory, SymbolCopies) {
    std::memset(&d_symbol, 0, sizeof d_symbol);
    const SceneParamsLike value{{1.0f, 2.0f, 3.0f}, 42u};
    ASSERT_EQ(cudaMemcpyToSymbol(d_symbol, &value, sizeof value), cudaSuccess);
    EXPECT_EQ(d_symbol.scale[2], 3.0f);
    EXPECT_EQ(d_symbol.count, 42u);
    const unsigned int count = 7;
    ASSERT_EQ(cudaMemcpyToSymbolAsync(d_symbol, &count, sizeof count, offsetof(SceneParamsLike, count),
                                      cudaMemcpyHostToDevice, nullptr), cudaSuccess);
    // The source is staged at once; the symbol changes when the stream gets there.
    if (cpu_device::control::asynchronous_streams()) EXPECT_EQ(d_symbol.count, 42u);
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(d_symbol.count, 7u);
    float second = 0.0f;
    ASSERT_EQ(cudaMemcpyFromSymbol(&second, d_symbol, sizeof second, sizeof(float)), cudaSuccess);
    EXPECT_EQ(second, 2.0f);

    const struct {
        const char* what;
        cudaError_t got;
        cudaError_t expected;
    } cases[] = {
        {"larger than the symbol", cudaMemcpyToSymbol(d_symbol, &value, sizeof value + 1), cudaErrorInvalidValue},
        {"offset plus count beyond", cudaMemcpyToSymbol(d_symbol, &count, 4, 13), cudaErrorInvalidValue},
        {"offset beyond", cudaMemcpyFromSymbol(&second, d_symbol, 0, 17), cudaErrorInvalidValue},
        {"huge offset", cudaMemcpyToSymbol(d_symbol, &count, 4, SIZE_MAX - 1), cudaErrorInvalidValue},
        {"wrong direction", cudaMemcpyToSymbol(d_symbol, &count, 4, 0, cudaMemcpyDeviceToHost), cudaErrorInvalidMemcpyDirection},
        {"wrong direction back", cudaMemcpyFromSymbol(&second, d_symbol, 4, 0, cudaMemcpyHostToDevice), cudaErrorInvalidMemcpyDirection},
        {"last bytes exactly", cudaMemcpyToSymbol(d_symbol, &count, 4, 12), cudaSuccess},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_EQ(d_symbol.count, 7u);  // none of the failed copies wrote
    EXPECT_EQ(d_symbol.scale[0], 1.0f);
}

// Many host threads allocating, writing and freeing at once: every live block
// is distinct (the pattern written survives until its free) and the counts
// return to zero.
TEST_F(RuntimeMemory, ConcurrentAllocationIsSafe) {
    constexpr int threads = 8;
    constexpr int rounds = 2000;
    std::vector<int> corrupted(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &corrupted] {
            std::mt19937 rng(static_cast<unsigned>(t) + 100u);
            std::vector<std::pair<unsigned char*, std::size_t>> live;
            for (int r = 0; r < rounds; ++r) {
                if (live.size() < 16 && (rng() % 3 != 0 || live.empty())) {
                    const std::size_t size = 1 + rng() % 3000;
                    void* p = nullptr;
                    if (cudaMallocAsync(&p, size, nullptr) != cudaSuccess) continue;
                    std::memset(p, t + 1, size);
                    live.emplace_back(static_cast<unsigned char*>(p), size);
                } else {
                    const std::size_t i = rng() % live.size();
                    const auto [p, size] = live[i];
                    if (std::any_of(p, p + size, [t](unsigned char c) { return c != t + 1; })) ++corrupted[t];
                    cudaFreeAsync(p, nullptr);
                    live.erase(live.begin() + static_cast<long>(i));
                }
            }
            for (const auto& [p, size] : live) cudaFree(p);
        });
    }
    for (std::thread& w : workers) w.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(corrupted[t], 0) << t;
    EXPECT_EQ(live_allocations(0), 0u);
    EXPECT_EQ(live_bytes(0), 0u);
}

}  // namespace
