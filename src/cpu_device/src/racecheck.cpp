// The race-checking build's part of the sanitizer's report: after
// ThreadSanitizer has printed a race (both accesses with their stacks), a
// summary in the GPU's terms: the two GPU threads, the address space and the
// kernel's source lines.
#include "cpu_device/detail/racecheck.h"
#include "cpu_device/detail/scheduler.h"

#if defined(CPU_DEVICE_RACECHECK)

#include "cpu_device/detail/quiet_sync.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
int __tsan_get_report_data(void* report, const char** description, int* count, int* stack_count,
                           int* mop_count, int* loc_count, int* mutex_count, int* thread_count,
                           int* unique_tid_count, void** sleep_trace, unsigned long trace_size);
int __tsan_get_report_mop(void* report, unsigned long idx, int* tid, void** addr, int* size, int* write,
                          int* atomic, void** trace, unsigned long trace_size);
int __tsan_get_report_loc(void* report, unsigned long idx, const char** type, void** addr,
                          unsigned long* start, unsigned long* size, int* tid, int* fd, int* suppressable,
                          void** trace, unsigned long trace_size);
int __tsan_get_report_thread(void* report, unsigned long idx, int* tid, unsigned long* os_id, int* running,
                             const char** name, int* parent_tid, void** trace, unsigned long trace_size);
void __sanitizer_symbolize_pc(void* pc, const char* fmt, char* out_buf, unsigned long out_buf_size);
}

namespace {

constexpr unsigned long kTrace = 64;

// The innermost frame outside the CPU device's own headers: the kernel's line.
std::string kernel_line(void* const* trace) {
    for (unsigned long i = 0; i < kTrace && trace[i] != nullptr; ++i) {
        char text[4096];
        text[0] = text[1] = '\0';
        // Frames inlined at this address, innermost first, each ended by a zero byte.
        __sanitizer_symbolize_pc(trace[i], "%s:%l in %f", text, sizeof text - 1);
        text[sizeof text - 1] = '\0';
        for (const char* frame = text; *frame != '\0' && frame < text + sizeof text; frame += std::strlen(frame) + 1)
            if (std::strstr(frame, "/cpu_device/include/") == nullptr && std::strstr(frame, "/cpu_device/src/") == nullptr)
                return frame;
    }
    return "an unknown line";
}

// The first frame outside the CPU device's sources at `pc`, or empty.
std::string program_line(void* pc) {
    char text[4096];
    text[0] = text[1] = '\0';
    __sanitizer_symbolize_pc(pc, "%s:%l in %f", text, sizeof text - 1);
    text[sizeof text - 1] = '\0';
    for (const char* frame = text; *frame != '\0' && frame < text + sizeof text; frame += std::strlen(frame) + 1)
        if (std::strstr(frame, "/cpu_device/include/") == nullptr && std::strstr(frame, "/cpu_device/src/") == nullptr)
            return frame;
    return "";
}

// A stream operation's context is named "<what> in stream order, queued at
// <return address of the call>" (runtime.cpp): its line is that call's.
constexpr const char* kQueuedAt = ", queued at 0x";
std::string queued_line(const std::string& name) {
    const std::size_t at = name.find(kQueuedAt);
    if (at == std::string::npos) return "";
    const unsigned long long pc = std::strtoull(name.c_str() + at + std::strlen(kQueuedAt), nullptr, 16);
    if (pc == 0) return "";
    return program_line(reinterpret_cast<void*>(pc - 1));  // the call, not the return
}

std::string thread_name(void* report, int threads, int tid) {
    for (int i = 0; i < threads; ++i) {
        int id = -1, running = 0, parent = -1;
        unsigned long os_id = 0;
        const char* name = nullptr;
        void* trace[1] = {nullptr};
        if (__tsan_get_report_thread(report, static_cast<unsigned long>(i), &id, &os_id, &running, &name,
                                     &parent, trace, 1) &&
            id == tid)
            return name != nullptr && *name != '\0' ? name : (tid == 0 ? "the main host thread" : "a host thread");
    }
    return tid == 0 ? "the main host thread" : "a host thread";
}

std::string address_space(void* report, int locations, void* address) {
    if (cpu_device::detail::race_in_dynamic_shared(address)) return "shared memory (dynamic)";
    if (cpu_device::detail::race_in_pinned_host_memory(address)) return "pinned host memory (cudaMallocHost)";
    for (int i = 0; i < locations; ++i) {
        const char* type = nullptr;
        void* addr = nullptr;
        unsigned long start = 0, size = 0;
        int tid = -1, fd = -1, suppressable = 0;
        void* trace[1] = {nullptr};
        if (!__tsan_get_report_loc(report, static_cast<unsigned long>(i), &type, &addr, &start, &size, &tid, &fd,
                                   &suppressable, trace, 1) ||
            type == nullptr)
            continue;
        // Static __shared__ variables are thread-local storage of the host thread that runs the block.
        if (std::strcmp(type, "tls") == 0) return "shared memory";
        if (std::strcmp(type, "heap") == 0) return "global memory";
        if (std::strcmp(type, "global") == 0) return "global memory (a static variable)";
        if (std::strcmp(type, "stack") == 0) return "local memory (a thread's stack)";
        return type;
    }
    return "global memory";
}

}  // namespace

// A stack mapped afresh for the next GPU thread has its shadow cleared; with
// the default the sanitizer would remap that shadow, in fragments that soon
// exhaust the process's mappings.
extern "C" const char* __tsan_default_options() { return "clear_shadow_mmap_threshold=4194304:atexit_sleep_ms=0"; }

namespace cpu_device {
namespace detail {

// Each mark is a heap block of its own, made and freed unseen: freeing it
// takes its sync object along, so the next mark at the address starts with an
// empty clock (the sanitizer offers no other way to forget a clock).
struct RaceMarkSlot {
    long long word = 0;
    std::atomic<int> holds{1};
};

RaceMarkSlot* race_mark_take() {
    HiddenAccesses unseen;
    return new RaceMarkSlot;
}

void race_mark_give(RaceMarkSlot* slot) {
    HiddenAccesses unseen;
    delete slot;
}

long long* race_mark_word(RaceMarkSlot* slot) { return &slot->word; }
void race_mark_hold(RaceMarkSlot* slot) { slot->holds.fetch_add(1, std::memory_order_relaxed); }
bool race_mark_drop(RaceMarkSlot* slot) { return slot->holds.fetch_sub(1, std::memory_order_acq_rel) == 1; }

// Pinned host allocations, for naming the address space in reports: read
// without a lock from the sanitizer's report callback (which must take none).
namespace {
constexpr int kPinnedRanges = 256;
std::atomic<std::uintptr_t> pinned_start[kPinnedRanges];
std::atomic<std::uintptr_t> pinned_end[kPinnedRanges];
}  // namespace

void race_note_pinned(const void* start, std::size_t bytes, bool live) {
    const auto a = reinterpret_cast<std::uintptr_t>(start);
    for (int i = 0; i < kPinnedRanges; ++i) {
        if (live && pinned_start[i].load(std::memory_order_relaxed) == 0) {
            pinned_end[i].store(a + bytes, std::memory_order_relaxed);
            pinned_start[i].store(a, std::memory_order_release);
            return;
        }
        if (!live && pinned_start[i].load(std::memory_order_relaxed) == a) {
            pinned_start[i].store(0, std::memory_order_release);
            return;
        }
    }
}

bool race_in_pinned_host_memory(const void* address) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    for (int i = 0; i < kPinnedRanges; ++i) {
        const std::uintptr_t start = pinned_start[i].load(std::memory_order_acquire);
        if (start != 0 && a >= start && a < pinned_end[i].load(std::memory_order_relaxed)) return true;
    }
    return false;
}

// Referenced by the scheduler, so that the linker takes this file's hooks
// over the sanitizer's weak defaults.
void race_hooks_linked() {}
}  // namespace detail
}  // namespace cpu_device

// Called by the sanitizer after it has printed a report.
extern "C" void __tsan_on_report(void* report) {
    const char* description = nullptr;
    int count = 0, stacks = 0, mops = 0, locations = 0, mutexes = 0, threads = 0, unique = 0;
    void* sleep[1] = {nullptr};
    if (!__tsan_get_report_data(report, &description, &count, &stacks, &mops, &locations, &mutexes, &threads,
                                &unique, sleep, 1) ||
        description == nullptr || std::strcmp(description, "data-race") != 0 || mops < 2)
        return;
    std::string who[2], line[2], what[2];
    void* address = nullptr;
    for (int m = 0; m < 2; ++m) {
        int tid = -1, size = 0, write = 0, atomic = 0;
        void* addr = nullptr;
        void* trace[kTrace + 1] = {};
        if (!__tsan_get_report_mop(report, static_cast<unsigned long>(m), &tid, &addr, &size, &write, &atomic, trace,
                                   kTrace))
            return;
        if (m == 0) address = addr;
        who[m] = thread_name(report, threads, tid);
        const std::string queued = queued_line(who[m]);
        if (!queued.empty()) {
            who[m] = who[m].substr(0, who[m].find(kQueuedAt));
            line[m] = queued + " (the call that queued it)";
        } else {
            line[m] = kernel_line(trace);
        }
        what[m] = std::string(atomic ? "atomic " : "") + (write ? "write" : "read") + " of " +
                  std::to_string(size) + " bytes";
    }
    const char* kernel = cpu_device::detail::race_current_kernel();
    const std::string where = kernel != nullptr ? std::string("in kernel ") + kernel
                                                : std::string("outside kernels (host code and stream work)");
    std::fprintf(stderr,
                 "cpu_device race check: data race %s on %s at %p\n"
                 "  %s by %s\n    at %s\n"
                 "  previous %s by %s\n    at %s\n"
                 "  nothing CUDA defines orders them (a barrier, a warp operation, a fence-and-atomic pair, a kernel\n"
                 "  boundary, stream order, an event, a synchronising call)\n",
                 where.c_str(), address_space(report, locations, address).c_str(),
                 address, what[0].c_str(), who[0].c_str(),
                 line[0].c_str(), what[1].c_str(), who[1].c_str(), line[1].c_str());
}

#endif
