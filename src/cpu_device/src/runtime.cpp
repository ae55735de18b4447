// The runtime half of the CPU device: devices, streams, events, memory and
// errors. One mutex guards the registries and the stream queues; launches call
// in from many host threads. Handles are numbers from a counter that never
// repeats, so a destroyed handle can never become valid again and is never
// dereferenced. Queued work runs on the host thread that waits for it (or on
// one background thread after a query), with the mutex released.
#include "cpu_device/runtime.h"
#include "cpu_device/control.h"
#include "cpu_device/detail/quiet_sync.h"
#include "cpu_device/detail/scheduler.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cpu_device {

using RuntimeLock = std::unique_lock<detail::QuietMutex>;
using RuntimeGuard = std::lock_guard<detail::QuietMutex>;

namespace {

constexpr std::size_t alignment = 256;
constexpr int default_device_count = 2;
// A stream holding this many queued operations makes the next one wait for
// the oldest half, as a GPU's full launch queue makes the host wait.
constexpr std::size_t queue_limit = 1024;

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
#if defined(CPU_DEVICE_RACECHECK)
    // Every resident GPU thread holds a sanitizer fiber and its mappings: a
    // smaller device keeps a full cooperative grid inside the process's limit.
    p.multiProcessorCount = static_cast<int>(std::min(detail::usable_cores(), 4u));
#else
    p.multiProcessorCount = static_cast<int>(detail::usable_cores());
#endif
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
    // sm_80's shared memory: 164 KiB per multiprocessor, of which a block may
    // opt in to 163 KiB; 1 KiB of it is reserved for every resident block.
    p.sharedMemPerMultiprocessor = 164 * 1024;
    p.regsPerMultiprocessor = 65536;
    p.managedMemory = 0;
    p.cooperativeLaunch = 1;
    p.sharedMemPerBlockOptin = 163 * 1024;
    p.maxBlocksPerMultiProcessor = 32;
    p.memoryPoolsSupported = 1;
    p.reservedSharedMemPerBlock = 1024;
    return p;
}

struct Allocation {
    std::size_t bytes;  // as requested
    std::size_t reserved;  // rounded up to the alignment
    int device;
    bool host;  // from cudaMallocHost
    bool freeing;  // a stream-ordered free is queued
};

// ---------------------------------------------------------------------------
// Streams

struct Stream;

// Work queued after this point waits until `stream` has completed `sequence` operations.
struct Dependency {
    std::shared_ptr<Stream> stream;
    std::uint64_t sequence;
};

enum class OpKind { launch, copy, fill, record, wait, free, host_function };

struct Operation {
    OpKind kind;
    std::vector<Dependency> after;
    // launch
    detail::LaunchRequest request{};
    void* closure = nullptr;
    void (*destroy)(void*, bool) = nullptr;
    bool closure_in_buffer = false;
    alignas(std::max_align_t) unsigned char buffer[192];  // most closures fit
    // copy, fill, free
    void* dst = nullptr;
    const void* src = nullptr;
    std::size_t count = 0;
    int value = 0;
    std::unique_ptr<unsigned char[]> staged;  // a pageable source, copied when queued
    // record
    cudaEvent_t event = nullptr;
    std::uint64_t record_generation = 0;
    // host function
    cudaHostFn_t function = nullptr;
    void* user_data = nullptr;
#if defined(CPU_DEVICE_RACECHECK)
    // CUDA's ordering of the operation, for the sanitizer: the enqueuing
    // context releases into `race_done` and so does the operation when done;
    // it starts after `race_after` (its stream's previous operation, the
    // legacy stream's implicit synchronisation, an event waited for).
    detail::RaceMark race_done;
    std::vector<detail::RaceMark> race_after;
    const void* race_caller = nullptr;  // the program's call that queued it
#endif

    Operation(OpKind k) : kind(k) {}
    Operation(Operation&& o) noexcept { *this = std::move(o); }
    // Moves everything but a closure in the buffer: queued launches are built
    // in place (Runtime::acquire) and never moved.
    Operation& operator=(Operation&& o) noexcept {
        kind = o.kind;
        after = std::move(o.after);
        request = o.request;
        closure = o.closure_in_buffer ? nullptr : std::exchange(o.closure, nullptr);
        destroy = o.destroy;
        closure_in_buffer = false;
        dst = o.dst;
        src = o.src;
        count = o.count;
        value = o.value;
        staged = std::move(o.staged);
        event = o.event;
        record_generation = o.record_generation;
        function = o.function;
        user_data = o.user_data;
#if defined(CPU_DEVICE_RACECHECK)
        race_done = std::move(o.race_done);
        race_after = std::move(o.race_after);
        race_caller = o.race_caller;
#endif
        return *this;
    }
    // The launch's closure and a staged source: gone once the operation is.
    void drop_payload() {
        if (closure != nullptr && destroy != nullptr) destroy(closure, closure_in_buffer);
        closure = nullptr;
        closure_in_buffer = false;
        staged.reset();
    }
    void clear() {
        drop_payload();
        after.clear();
#if defined(CPU_DEVICE_RACECHECK)
        race_done = detail::RaceMark();
        race_after.clear();
        race_caller = nullptr;
#endif
    }
    ~Operation() { clear(); }
};

struct Stream {
    int device;
    bool blocking;  // synchronises with the legacy default stream
    bool legacy;
    std::deque<Operation*> queue;  // from Runtime::acquire
    std::uint64_t queued = 0;     // operations ever queued
    std::uint64_t completed = 0;  // of them, finished
    bool running = false;         // a host thread executes the head
    bool destroyed = false;
#if defined(CPU_DEVICE_RACECHECK)
    detail::RaceMark race_last{};  // the end of the latest operation queued
#endif

    bool idle() const { return completed == queued; }
};

struct DeviceState {
    cudaDeviceProp properties{};
    std::size_t capacity = 0;
    std::size_t live_bytes = 0;
    std::size_t live_allocations = 0;
    std::shared_ptr<Stream> legacy;
    std::vector<std::shared_ptr<Stream>> streams;  // every stream with work or a handle
    // Written under the runtime's mutex; read without it by the launch fast path.
    std::atomic<std::uint64_t> unfinished{0};  // operations queued on the device's streams and not completed
    std::atomic<cudaError_t> failure{cudaSuccess};  // a kernel failed: sticky, as on a GPU
#if defined(CPU_DEVICE_RACECHECK)
    // The work of blocking streams destroyed and forgotten, which the legacy
    // stream and a device synchronisation are still ordered after.
    detail::RaceMark race_retired;
#endif
};

struct EventInfo {
    int device;
    unsigned int flags;
    bool recorded;
    std::shared_ptr<Stream> stream;  // of the latest record
    std::uint64_t sequence = 0;      // complete once the stream has completed this many
    std::uint64_t generation = 0;    // of the latest record
    std::chrono::steady_clock::time_point time;
#if defined(CPU_DEVICE_RACECHECK)
    detail::RaceMark race_record{};  // the end of the latest record
#endif
};

// Synchronous streams by default until the engine orders all of its host-side
// work (Thrust's host backend) after its streams; CPU_DEVICE_CHECKS=async.
struct Checks {
    bool asynchronous = false;  // mirrored in Runtime::asynchronous for the launch fast path
    bool poison = false;
    control::Order order = control::Order::forward;
};

Checks checks_from_environment() {
    Checks c;
    const char* text = std::getenv("CPU_DEVICE_CHECKS");
    if (text == nullptr) return c;
    std::string list(text);
    std::size_t begin = 0;
    while (begin <= list.size()) {
        std::size_t end = list.find(',', begin);
        if (end == std::string::npos) end = list.size();
        const std::string word = list.substr(begin, end - begin);
        if (word == "sync") c.asynchronous = false;
        else if (word == "async") c.asynchronous = true;
        else if (word == "poison") c.poison = true;
        else if (word == "reverse") c.order = control::Order::reversed;
        else if (word == "shuffle") c.order = control::Order::shuffled;
        else if (!word.empty()) {
            std::fprintf(stderr, "cpu_device: CPU_DEVICE_CHECKS names an unknown check '%s' "
                                 "(known: sync, async, poison, reverse, shuffle)\n", word.c_str());
            std::abort();
        }
        begin = end + 1;
    }
    return c;
}

struct Runtime {
    detail::QuietMutex mutex;
    detail::QuietCondition progress;  // an operation finished
    int device_count = default_device_count;
    std::array<DeviceState, control::max_devices> devices;
    std::map<std::uintptr_t, Allocation> allocations;  // by start address
    std::unordered_map<cudaStream_t, std::shared_ptr<Stream>> streams;
    std::unordered_map<cudaEvent_t, EventInfo> events;
    std::uintptr_t next_handle = 0x1000;
    cudaError_t pending_failure = cudaSuccess;
    std::size_t host_limit = physical_memory();
    Checks checks;
    std::atomic<bool> asynchronous{false};

    // The background host thread that finishes queued work after a query.
    std::thread finisher;
    detail::QuietCondition finisher_wake;
    // What the queries asked about, as of each query: later work is left to wait.
    std::vector<std::pair<std::shared_ptr<Stream>, std::uint64_t>> finisher_targets;

    Runtime() {
        for (int d = 0; d < control::max_devices; ++d) {
            DeviceState& state = devices[static_cast<std::size_t>(d)];
            state.legacy = std::make_shared<Stream>(Stream{d, true, true, {}, 0, 0, false, false});
            state.streams.push_back(state.legacy);
        }
        restore_defaults();
    }

    void restore_defaults() {
        device_count = default_device_count;
        for (int d = 0; d < control::max_devices; ++d) {
            DeviceState& state = devices[static_cast<std::size_t>(d)];
            state.capacity = host_limit;
            state.properties = default_properties(d, state.capacity);
            state.failure = cudaSuccess;
        }
        pending_failure = cudaSuccess;
        checks = checks_from_environment();
        asynchronous.store(checks.asynchronous);
        detail::set_start_order(static_cast<int>(checks.order));
        detail::set_poison_shared_memory(checks.poison);
    }

    bool valid_device(int device) const { return device >= 0 && device < device_count; }
    DeviceState& device(int d) { return devices[static_cast<std::size_t>(std::clamp(d, 0, control::max_devices - 1))]; }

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

    enum class Memory { pageable, pinned, device };
    Memory memory_of(const void* address) {
        const auto* entry = containing(address);
        if (entry == nullptr) return Memory::pageable;
        return entry->second.host ? Memory::pinned : Memory::device;
    }

    cudaError_t check_stream_locked(cudaStream_t s) const {
        if (s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread) return cudaSuccess;
        return streams.count(s) != 0 ? cudaSuccess : cudaErrorInvalidResourceHandle;
    }

    // The stream behind a valid handle, for the calling thread's current device.
    const std::shared_ptr<Stream>& stream_of(cudaStream_t s);

    // Queues `op` on `stream` behind the implicit synchronisation of the legacy
    // default stream; runs it at once when streams are synchronous.
    void push(RuntimeLock& lock, const std::shared_ptr<Stream>& stream, Operation&& op);
    void push_slot(RuntimeLock& lock, const std::shared_ptr<Stream>& stream, Operation* op);
    // Queue entries are reused: no allocation per operation once warm.
    std::vector<Operation*> spare;
    Operation* acquire(OpKind kind) {
        if (spare.empty()) return new Operation(kind);
        Operation* op = spare.back();
        spare.pop_back();
        op->kind = kind;
        return op;
    }
    void recycle(Operation* op) {
        op->clear();
        spare.push_back(op);
    }
    // Runs queued work until `stream` has completed `sequence` operations.
    void finish(RuntimeLock& lock, const std::shared_ptr<Stream>& stream,
                std::uint64_t sequence);
    void finish_all(RuntimeLock& lock, const std::shared_ptr<Stream>& stream) {
        finish(lock, stream, stream->queued);
    }
    // Runs everything queued on `device` so far (every device for -1).
    void finish_device(RuntimeLock& lock, int device);
    void execute(RuntimeLock& lock, Stream& stream, Operation& op);
    void release_locked(std::map<std::uintptr_t, Allocation>::iterator it);
    void forget_drained_streams(DeviceState& state);
    void request_finisher(const std::shared_ptr<Stream>& stream, std::uint64_t sequence);
};

// Never destroyed: objects with static lifetime may free memory at exit.
Runtime& runtime() {
    static Runtime* instance = new Runtime();
    return *instance;
}

thread_local cudaError_t last_error = cudaSuccess;
thread_local int current = 0;
thread_local int in_host_function = 0;

#if defined(CPU_DEVICE_RACECHECK)
// The program's call that is queueing work (set on entry to the calls that
// queue copies, fills, records, waits, frees and host functions), for naming
// the operation in race reports.
thread_local const void* race_caller = nullptr;
#define CPU_DEVICE_RACE_CALLER() (::cpu_device::race_caller = __builtin_return_address(0))

const char* race_operation_name(OpKind kind) {
    switch (kind) {
        case OpKind::launch: return "a kernel launch";
        case OpKind::copy: return "a copy";
        case OpKind::fill: return "a memset";
        case OpKind::record: return "an event record";
        case OpKind::wait: return "an event wait";
        case OpKind::free: return "a cudaFreeAsync";
        case OpKind::host_function: return "a host function";
    }
    return "an operation";
}

// The context a stream operation runs in for the sanitizer: a fiber of its
// own (on the executing host thread's stack), ordered after its enqueuing and
// whatever CUDA orders it after, and not after the host thread that happens to
// run it. Its end is released into the operation's mark.
class OperationContext {
public:
    explicit OperationContext(Operation& op) : op_(op), host_(__tsan_get_current_fiber()) {
        {
            detail::HiddenSync hidden;
            fiber_ = __tsan_create_fiber(0);
        }
        // Named in the executing host thread's context (the racecheck summary
        // reads the address of the call that queued it back from the name).
        char name[64];
        std::snprintf(name, sizeof name, "%s in stream order, queued at %p", race_operation_name(op.kind),
                      op.race_caller);
        __tsan_set_fiber_name(fiber_, name);
        __tsan_switch_to_fiber(fiber_, __tsan_switch_to_fiber_no_sync);
        op.race_done.acquire();
        for (const detail::RaceMark& m : op.race_after) m.acquire();
        // Only the operation's own accesses of memory (OperationContext::Visible)
        // are seen: the device's code that runs it, and the C library's
        // interceptions (a clock read into a local), use a stack that other
        // contexts use too.
        detail::__tsan_ignore_thread_begin();
    }
    // The operation's accesses of the program's memory.
    struct Visible {
        Visible() { detail::__tsan_ignore_thread_end(); }
        ~Visible() { detail::__tsan_ignore_thread_begin(); }
    };
    ~OperationContext() {
        // What the operation held (the kernel's arguments, a staged source)
        // goes in its own context, after the kernel's threads have ended.
        op_.drop_payload();
        detail::__tsan_ignore_thread_end();
        op_.race_done.release();
        __tsan_switch_to_fiber(host_, __tsan_switch_to_fiber_no_sync);
        __tsan_destroy_fiber(fiber_);
    }
    OperationContext(const OperationContext&) = delete;
    OperationContext& operator=(const OperationContext&) = delete;

private:
    Operation& op_;
    void* host_;
    void* fiber_ = nullptr;
};

extern "C" void AnnotateNewMemory(const char* file, int line, const volatile void* memory, std::size_t size);

// A host function runs on the executing host thread's stack in its
// operation's context: the sanitizer forgets what either did in the unused
// part of that stack before and after, as it would for a stack of its own.
__attribute__((noinline)) void race_forget_unused_stack() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* low = nullptr;
    std::size_t size = 0;
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t bottom = std::max(reinterpret_cast<std::uintptr_t>(low), here - (std::uintptr_t{1} << 20));
    if (here > bottom) AnnotateNewMemory(__FILE__, __LINE__, reinterpret_cast<void*>(bottom), here - bottom);
}

// One mark ordered after both (either may be empty).
detail::RaceMark race_join_marks(const detail::RaceMark& a, const detail::RaceMark& b) {
    if (!a) return b;
    if (!b) return a;
    void* host = __tsan_get_current_fiber();
    void* fiber;
    {
        detail::HiddenSync hidden;
        fiber = __tsan_create_fiber(0);
    }
    __tsan_switch_to_fiber(fiber, __tsan_switch_to_fiber_no_sync);
    a.acquire();
    b.acquire();
    detail::RaceMark joined = detail::RaceMark::fresh();
    joined.release();
    __tsan_switch_to_fiber(host, __tsan_switch_to_fiber_no_sync);
    __tsan_destroy_fiber(fiber);
    return joined;
}
#else
#define CPU_DEVICE_RACE_CALLER() ((void)0)
#endif

// The per-thread default stream of each device, made on first use; it keeps
// running its work after the thread ends.
struct PerThreadStreams {
    std::array<std::shared_ptr<Stream>, control::max_devices> streams;
    ~PerThreadStreams() {
        Runtime& rt = runtime();
        RuntimeGuard lock(rt.mutex);
        for (auto& s : streams)
            if (s) s->destroyed = true;
    }
};
thread_local PerThreadStreams per_thread_streams;

const std::shared_ptr<Stream>& Runtime::stream_of(cudaStream_t s) {
    if (s == nullptr || s == cudaStreamLegacy) return device(current).legacy;
    if (s == cudaStreamPerThread) {
        auto& slot = per_thread_streams.streams[static_cast<std::size_t>(std::clamp(current, 0, control::max_devices - 1))];
        if (!slot) {
            slot = std::make_shared<Stream>(Stream{current, true, false, {}, 0, 0, false, false});
            device(current).streams.push_back(slot);
        }
        return slot;
    }
    return streams.at(s);
}

void Runtime::push(RuntimeLock& lock, const std::shared_ptr<Stream>& stream, Operation&& op) {
    Operation* slot = acquire(op.kind);
    *slot = std::move(op);
    push_slot(lock, stream, slot);
}

void Runtime::push_slot(RuntimeLock& lock, const std::shared_ptr<Stream>& stream, Operation* op) {
    DeviceState& state = device(stream->device);
    if (stream->legacy) {
        for (const auto& other : state.streams)
            if (other.get() != stream.get() && other->blocking && !other->idle())
                op->after.push_back(Dependency{other, other->queued});
    } else if (stream->blocking && !state.legacy->idle()) {
        op->after.push_back(Dependency{state.legacy, state.legacy->queued});
    }
#if defined(CPU_DEVICE_RACECHECK)
    // Stream order and the legacy stream's implicit synchronisation, as CUDA
    // defines them (whether or not the work waited for has run yet).
    op->race_done = detail::RaceMark::fresh();
    op->race_done.release();
    op->race_caller = race_caller;
    race_caller = nullptr;
    if (stream->race_last) op->race_after.push_back(stream->race_last);
    if (stream->legacy) {
        for (const auto& other : state.streams)
            if (other.get() != stream.get() && other->blocking && other->race_last)
                op->race_after.push_back(other->race_last);
        if (state.race_retired) op->race_after.push_back(state.race_retired);
    } else if (stream->blocking && state.legacy->race_last) {
        op->race_after.push_back(state.legacy->race_last);
    }
    stream->race_last = op->race_done;
#endif
    stream->queue.push_back(op);
    ++stream->queued;
    ++state.unfinished;
    if (!checks.asynchronous) {
        finish_all(lock, stream);
    } else if (stream->queue.size() >= queue_limit) {
        finish(lock, stream, stream->queued - queue_limit / 2);
    }
}

void Runtime::finish(RuntimeLock& lock, const std::shared_ptr<Stream>& stream,
                     std::uint64_t sequence) {
    while (stream->completed < sequence) {
        if (stream->running) {
            progress.wait(lock);
            continue;
        }
        Operation& head = *stream->queue.front();
        // Whatever the head waits for runs first, on this host thread.
        bool waited = false;
        for (std::size_t i = 0; i < head.after.size(); ++i) {
            if (head.after[i].stream->completed < head.after[i].sequence) {
                const Dependency d = head.after[i];
                finish(lock, d.stream, d.sequence);
                waited = true;
                break;
            }
        }
        if (waited) continue;
        Operation* op = stream->queue.front();
        stream->queue.pop_front();
        stream->running = true;
        execute(lock, *stream, *op);
        recycle(op);
        ++stream->completed;
        --device(stream->device).unfinished;
        stream->running = false;
        progress.notify_all();
    }
}

void Runtime::finish_device(RuntimeLock& lock, int device_index) {
    for (int d = 0; d < control::max_devices; ++d) {
        if (device_index >= 0 && d != device_index) continue;
        DeviceState& state = devices[static_cast<std::size_t>(d)];
#if defined(CPU_DEVICE_RACECHECK)
        // The caller is ordered after all the device's work queued so far
        // (not after what other host threads queue meanwhile).
        std::vector<detail::RaceMark> race_marks;
        for (const auto& s : state.streams)
            if (s->race_last) race_marks.push_back(s->race_last);
        if (state.race_retired) race_marks.push_back(state.race_retired);
#endif
        // Newest streams first: work that nothing orders runs out of queue order.
        std::vector<std::pair<std::shared_ptr<Stream>, std::uint64_t>> targets;
        for (auto it = state.streams.rbegin(); it != state.streams.rend(); ++it)
            if (!(*it)->idle()) targets.emplace_back(*it, (*it)->queued);
        for (auto& t : targets) finish(lock, t.first, t.second);
        forget_drained_streams(state);
#if defined(CPU_DEVICE_RACECHECK)
        for (const detail::RaceMark& m : race_marks) m.acquire();
#endif
    }
}

void Runtime::forget_drained_streams(DeviceState& state) {
    auto& list = state.streams;
#if defined(CPU_DEVICE_RACECHECK)
    for (const auto& s : list)
        if (s->destroyed && s->idle() && !s->running && s->blocking && !s->legacy && s->race_last)
            state.race_retired = race_join_marks(state.race_retired, s->race_last);
#endif
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const std::shared_ptr<Stream>& s) { return s->destroyed && s->idle() && !s->running; }),
               list.end());
}

// Filling touches every page: allocations past this size (which tests make
// only to see them fail later) are poisoned in their first and last part only.
constexpr std::size_t poison_limit = std::size_t{128} << 20;

void fill_words(void* pointer, std::size_t count, std::uint32_t word) {
    unsigned char* bytes = static_cast<unsigned char*>(pointer);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) std::memcpy(bytes + i, &word, 4);
    for (; i < count; ++i) bytes[i] = static_cast<unsigned char>(word >> (8 * (i % 4)));
}

void poison_allocation(void* pointer, std::size_t bytes) {
    if (bytes <= poison_limit) {
        fill_words(pointer, bytes, control::poison_word);
        return;
    }
    const std::size_t part = poison_limit / 2;  // a multiple of 4: the tail stays word-aligned
    fill_words(pointer, part, control::poison_word);
    fill_words(static_cast<unsigned char*>(pointer) + (bytes - part) / 4 * 4, bytes - (bytes - part) / 4 * 4,
               control::poison_word);
}

void Runtime::release_locked(std::map<std::uintptr_t, Allocation>::iterator it) {
    if (!it->second.host) {
        DeviceState& state = devices[static_cast<std::size_t>(it->second.device)];
        state.live_bytes -= it->second.bytes;
        --state.live_allocations;
    }
    void* pointer = reinterpret_cast<void*>(it->first);
#if defined(CPU_DEVICE_RACECHECK)
    if (it->second.host) detail::race_note_pinned(pointer, it->second.bytes, false);
#endif
    if (checks.poison && !it->second.host) poison_allocation(pointer, it->second.bytes);
    allocations.erase(it);
    std::free(pointer);
}

// In the race-checking build the operation's work runs in its own context
// (OperationContext), entered only while the runtime's lock is in the state
// the host thread left it in: a lock is taken and given back by one context.
void Runtime::execute(RuntimeLock& lock, Stream& stream, Operation& op) {
    DeviceState& state = device(stream.device);
    switch (op.kind) {
        case OpKind::free: {
#if defined(CPU_DEVICE_RACECHECK)
            OperationContext context(op);
#endif
            const auto it = allocations.find(reinterpret_cast<std::uintptr_t>(op.dst));
            if (it != allocations.end()) {
#if defined(CPU_DEVICE_RACECHECK)
                OperationContext::Visible seen;  // the free, ordered after the stream's work
#endif
                release_locked(it);
            }
            return;
        }
        case OpKind::record: {
#if defined(CPU_DEVICE_RACECHECK)
            OperationContext context(op);
#endif
            const auto it = events.find(op.event);
            if (it != events.end() && it->second.generation == op.record_generation)
                it->second.time = std::chrono::steady_clock::now();
            return;
        }
        case OpKind::wait: {
#if defined(CPU_DEVICE_RACECHECK)
            OperationContext context(op);
#endif
            return;
        }
        default: break;
    }
    // A failed device runs no more work, as a GPU's broken context does not.
    if (state.failure != cudaSuccess) {
#if defined(CPU_DEVICE_RACECHECK)
        OperationContext context(op);
#endif
        return;
    }
    lock.unlock();
    cudaError_t status = cudaSuccess;
    {
#if defined(CPU_DEVICE_RACECHECK)
        OperationContext context(op);
#endif
#if defined(CPU_DEVICE_RACECHECK)
        // The launch's threads are seen in contexts of their own.
        const bool visible = op.kind == OpKind::copy || op.kind == OpKind::fill;
        std::optional<OperationContext::Visible> seen;
        if (visible) seen.emplace();
#endif
        switch (op.kind) {
            case OpKind::launch: status = detail::run_launch(op.request); break;
            case OpKind::copy: std::memmove(op.dst, op.staged ? op.staged.get() : op.src, op.count); break;
            case OpKind::fill: std::memset(op.dst, static_cast<unsigned char>(op.value), op.count); break;
            case OpKind::host_function: {
                ++in_host_function;
#if defined(CPU_DEVICE_RACECHECK)
                OperationContext::Visible seen_function;
                race_forget_unused_stack();
#endif
                op.function(op.user_data);
#if defined(CPU_DEVICE_RACECHECK)
                race_forget_unused_stack();
#endif
                --in_host_function;
                break;
            }
            default: break;
        }
    }
    lock.lock();
    if (status != cudaSuccess && state.failure == cudaSuccess) state.failure = status;
}

void Runtime::request_finisher(const std::shared_ptr<Stream>& stream, std::uint64_t sequence) {
    finisher_targets.emplace_back(stream, sequence);
    if (!finisher.joinable()) {
        finisher = detail::quiet_thread([this] {
            RuntimeLock lock(mutex);
            for (;;) {
                finisher_wake.wait(lock, [this] { return !finisher_targets.empty(); });
                auto targets = std::move(finisher_targets);
                finisher_targets.clear();
                for (auto& t : targets) finish(lock, t.first, t.second);
            }
        });
        finisher.detach();
    }
    finisher_wake.notify_one();
}

// The failure of `device`, recorded as the calling thread's last error.
cudaError_t device_failure(Runtime& rt, int device) {
    const cudaError_t e = rt.device(device).failure;
    return e == cudaSuccess ? e : detail::record_error(e);
}

cudaError_t allocate(void** pointer, std::size_t size, int device, bool host) {
    if (pointer == nullptr) return detail::record_error(cudaErrorInvalidValue);
    Runtime& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    if (rt.pending_failure != cudaSuccess) {
        const cudaError_t failure = rt.pending_failure;
        rt.pending_failure = cudaSuccess;
        return detail::record_error(failure);
    }
    if (!rt.valid_device(device)) return detail::record_error(cudaErrorInvalidDevice);
    if (const cudaError_t e = device_failure(rt, device); e != cudaSuccess) return e;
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
    if (rt.checks.poison && !host) poison_allocation(memory, size);
    rt.allocations.emplace(reinterpret_cast<std::uintptr_t>(memory),
                           Allocation{size, reserved, device, host, false});
#if defined(CPU_DEVICE_RACECHECK)
    if (host) detail::race_note_pinned(memory, size, true);
#endif
    if (!host) {
        state.live_bytes += size;
        ++state.live_allocations;
    }
    *pointer = memory;
    return cudaSuccess;
}

// The plain frees wait for the allocation's device first.
cudaError_t release(void* pointer, bool host) {
    if (pointer == nullptr) return cudaSuccess;
    Runtime& rt = runtime();
    RuntimeLock lock(rt.mutex);
    auto it = rt.allocations.find(reinterpret_cast<std::uintptr_t>(pointer));
    if (it == rt.allocations.end() || it->second.host != host || it->second.freeing)
        return detail::record_error(cudaErrorInvalidValue);
    if (in_host_function != 0) return detail::record_error(cudaErrorNotPermitted);
    const int device = it->second.device;
    rt.finish_device(lock, device);
    it = rt.allocations.find(reinterpret_cast<std::uintptr_t>(pointer));
    if (it == rt.allocations.end()) return detail::record_error(cudaErrorInvalidValue);
    rt.release_locked(it);
    return device_failure(rt, device);
}

bool valid_kind(cudaMemcpyKind kind) {
    return static_cast<int>(kind) >= cudaMemcpyHostToHost && static_cast<int>(kind) <= cudaMemcpyDefault;
}

// A copy in stream order. It returns before the copy is done only where CUDA's
// does: device to device, pinned host memory and the device, and (for the
// asynchronous form) pageable host memory to the device, whose source is
// staged at once. `synchronous` is the plain cudaMemcpy.
cudaError_t copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                 cudaStream_t stream, bool synchronous, bool dst_is_symbol = false,
                 bool src_is_symbol = false) {
    Runtime& rt = runtime();
    RuntimeLock lock(rt.mutex);
    if (const cudaError_t e = rt.check_stream_locked(stream); e != cudaSuccess)
        return detail::record_error(e);
    if (!valid_kind(kind)) return detail::record_error(cudaErrorInvalidMemcpyDirection);
    const std::shared_ptr<Stream> s = rt.stream_of(stream);
    if (const cudaError_t e = device_failure(rt, s->device); e != cudaSuccess) return e;
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr || !rt.range_ok(dst, count) || !rt.range_ok(src, count))
        return detail::record_error(cudaErrorInvalidValue);
    const Runtime::Memory from = src_is_symbol ? Runtime::Memory::device : rt.memory_of(src);
    const Runtime::Memory to = dst_is_symbol ? Runtime::Memory::device : rt.memory_of(dst);
    const bool device_to_device = from == Runtime::Memory::device && to == Runtime::Memory::device;
    const bool host_to_host = from != Runtime::Memory::device && to != Runtime::Memory::device;
    bool wait;
    Operation op(OpKind::copy);
    op.dst = dst;
    op.src = src;
    op.count = count;
    if (device_to_device) {
        wait = false;
    } else if (host_to_host) {
        wait = true;
    } else if (to == Runtime::Memory::device) {
        wait = synchronous;
        if (!synchronous && from == Runtime::Memory::pageable) {
            op.staged.reset(new unsigned char[count]);
            std::memcpy(op.staged.get(), src, count);
        }
    } else {
        wait = synchronous || to == Runtime::Memory::pageable;
    }
    if (wait && in_host_function != 0) return detail::record_error(cudaErrorNotPermitted);
    rt.push(lock, s, std::move(op));
    if (!wait) return cudaSuccess;
#if defined(CPU_DEVICE_RACECHECK)
    // The call returns once the operation is done: the caller is ordered after it.
    const detail::RaceMark done = s->race_last;
#endif
    rt.finish_all(lock, s);
#if defined(CPU_DEVICE_RACECHECK)
    done.acquire();
#endif
    return device_failure(rt, s->device);
}

cudaError_t fill(void* pointer, int value, std::size_t count, cudaStream_t stream) {
    Runtime& rt = runtime();
    RuntimeLock lock(rt.mutex);
    if (const cudaError_t e = rt.check_stream_locked(stream); e != cudaSuccess)
        return detail::record_error(e);
    const std::shared_ptr<Stream> s = rt.stream_of(stream);
    if (const cudaError_t e = device_failure(rt, s->device); e != cudaSuccess) return e;
    if (count == 0) return cudaSuccess;
    if (pointer == nullptr || !rt.range_ok(pointer, count))
        return detail::record_error(cudaErrorInvalidValue);
    Operation op(OpKind::fill);
    op.dst = pointer;
    op.value = value;
    op.count = count;
    // Host memory is filled before the call returns.
    const bool wait = rt.memory_of(pointer) != Runtime::Memory::device;
    if (wait && in_host_function != 0) return detail::record_error(cudaErrorNotPermitted);
    rt.push(lock, s, std::move(op));
    if (!wait) return cudaSuccess;
#if defined(CPU_DEVICE_RACECHECK)
    // The call returns once the operation is done: the caller is ordered after it.
    const detail::RaceMark done = s->race_last;
#endif
    rt.finish_all(lock, s);
#if defined(CPU_DEVICE_RACECHECK)
    done.acquire();
#endif
    return device_failure(rt, s->device);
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
    RuntimeGuard lock(rt.mutex);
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
                           cudaStream_t stream, bool synchronous) {
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return record_error(e);
    if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
        return record_error(cudaErrorInvalidMemcpyDirection);
    if (offset > symbol_size || count > symbol_size - offset) return record_error(cudaErrorInvalidValue);
    if (count == 0) return cudaSuccess;
    if (src == nullptr) return record_error(cudaErrorInvalidValue);
    CPU_DEVICE_RACE_CALLER();
    return copy(static_cast<char*>(symbol) + offset, src, count, kind, stream, synchronous, true, false);
}

cudaError_t copy_from_symbol(void* dst, const void* symbol, std::size_t symbol_size,
                             std::size_t count, std::size_t offset, cudaMemcpyKind kind,
                             cudaStream_t stream, bool synchronous) {
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return record_error(e);
    if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
        return record_error(cudaErrorInvalidMemcpyDirection);
    if (offset > symbol_size || count > symbol_size - offset) return record_error(cudaErrorInvalidValue);
    if (count == 0) return cudaSuccess;
    if (dst == nullptr) return record_error(cudaErrorInvalidValue);
    CPU_DEVICE_RACE_CALLER();
    return copy(dst, static_cast<const char*>(symbol) + offset, count, kind, stream, synchronous, false, true);
}

cudaError_t submit_launch(const LaunchRequest& request, cudaStream_t stream,
                          void* (*clone)(const void*, void*, std::size_t), void (*destroy)(void*, bool)) {
    Runtime& rt = runtime();
#if defined(CPU_DEVICE_RACECHECK)
    // Every launch is a stream operation here, for its place in stream order.
    constexpr bool fast_paths = false;
    CPU_DEVICE_RACE_CALLER();
#else
    constexpr bool fast_paths = true;
#endif
    if (fast_paths && (stream == nullptr || stream == cudaStreamLegacy) &&
        !rt.asynchronous.load(std::memory_order_relaxed)) {
        // Synchronous streams and nothing on the device to wait for: run it
        // from the caller's closure without a queue entry (or a lock), the
        // common case. The launch completes within this call, so it is never
        // waited for.
        DeviceState& state = rt.device(current);
        if (state.unfinished.load(std::memory_order_acquire) == 0 &&
            state.failure.load(std::memory_order_relaxed) == cudaSuccess) {
            const cudaError_t status = run_launch(request);
            if (status == cudaSuccess) return status;
            RuntimeGuard lock(rt.mutex);
            if (state.failure == cudaSuccess) state.failure = status;
            return record_error(state.failure);
        }
    }
    RuntimeLock lock(rt.mutex);
    if (const cudaError_t e = rt.check_stream_locked(stream); e != cudaSuccess) return record_error(e);
    const std::shared_ptr<Stream>& entry = rt.stream_of(stream);
    Stream* const s = entry.get();
    // A created stream may be destroyed by another thread while this one runs the kernel.
    const std::shared_ptr<Stream> hold = s->legacy ? nullptr : entry;
    if (const cudaError_t e = device_failure(rt, s->device); e != cudaSuccess) return e;
    DeviceState& state = rt.device(s->device);
    if (fast_paths && !rt.checks.asynchronous && state.unfinished == 0) {
        lock.unlock();
        const cudaError_t status = run_launch(request);
        if (status == cudaSuccess) return status;
        lock.lock();
        if (state.failure == cudaSuccess) state.failure = status;
        return device_failure(rt, s->device);
    }
    const std::shared_ptr<Stream>& target = hold ? hold : entry;
    Operation* op = rt.acquire(OpKind::launch);
    op->request = request;
    if (rt.checks.asynchronous || !fast_paths) {
        // The caller's closure is gone by the time the stream gets here (and
        // in the race-checking build the kernel's threads must not read the
        // caller's stack, which the caller goes on using unordered with them).
        op->closure = clone(request.closure, op->buffer, fast_paths ? sizeof op->buffer : 0);
        op->closure_in_buffer = op->closure == static_cast<void*>(op->buffer);
        op->destroy = destroy;
        op->request.closure = op->closure;
        rt.push_slot(lock, target, op);
        return fast_paths ? cudaSuccess : device_failure(rt, s->device);
    }
    // Synchronous streams run it before returning, from the caller's closure.
    rt.push_slot(lock, target, op);
    return device_failure(rt, s->device);
}

}  // namespace detail

// ---------------------------------------------------------------------------
namespace control {

void reset() {
    Runtime& rt = runtime();
    RuntimeLock lock(rt.mutex);
    rt.finish_device(lock, -1);
    rt.restore_defaults();
}

void set_device_count(int n) {
    Runtime& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    rt.device_count = std::clamp(n, 0, max_devices);
}

void set_memory_capacity(int device, std::size_t bytes) {
    if (device < 0 || device >= max_devices) return;
    Runtime& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    DeviceState& state = rt.devices[static_cast<std::size_t>(device)];
    state.capacity = bytes;
    state.properties.totalGlobalMem = bytes;
}

void set_cooperative_launch(int device, bool supported) {
    if (device < 0 || device >= max_devices) return;
    Runtime& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    rt.devices[static_cast<std::size_t>(device)].properties.cooperativeLaunch = supported ? 1 : 0;
}

void fail_next_allocation(cudaError_t error) {
    Runtime& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    rt.pending_failure = error;
}

std::size_t live_allocations(int device) {
    if (device < 0 || device >= max_devices) return 0;
    Runtime& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    return rt.devices[static_cast<std::size_t>(device)].live_allocations;
}

std::size_t live_bytes(int device) {
    if (device < 0 || device >= max_devices) return 0;
    Runtime& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    return rt.devices[static_cast<std::size_t>(device)].live_bytes;
}

void set_asynchronous_streams(bool on) {
    Runtime& rt = runtime();
    RuntimeLock lock(rt.mutex);
    if (!on) rt.finish_device(lock, -1);
    rt.checks.asynchronous = on;
    rt.asynchronous.store(on);
}

bool asynchronous_streams() {
    Runtime& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    return rt.checks.asynchronous;
}

void set_poison(bool on) {
    Runtime& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    rt.checks.poison = on;
    detail::set_poison_shared_memory(on);
}

bool poison() {
    Runtime& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    return rt.checks.poison;
}

void set_order(Order order) {
    Runtime& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    rt.checks.order = order;
    detail::set_start_order(static_cast<int>(order));
}

Order order() {
    Runtime& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    return rt.checks.order;
}

}  // namespace control
}  // namespace cpu_device

using cpu_device::detail::record_error;
using cpu_device::runtime;
using cpu_device::RuntimeGuard;
using cpu_device::RuntimeLock;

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

// A failed device's error is sticky: it is the last error of every thread
// whose current device it is, and reading it does not clear it.
cudaError_t cudaGetLastError() {
    const cudaError_t e = cpu_device::last_error;
    cpu_device::last_error = cudaSuccess;
    auto& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    const cudaError_t failure = rt.device(cpu_device::current).failure;
    return failure != cudaSuccess ? failure : e;
}

cudaError_t cudaPeekAtLastError() {
    auto& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    const cudaError_t failure = rt.device(cpu_device::current).failure;
    return failure != cudaSuccess ? failure : cpu_device::last_error;
}

// ---------------------------------------------------------------------------
// Devices.
cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) return record_error(cudaErrorInvalidValue);
    auto& rt = runtime();
    RuntimeGuard lock(rt.mutex);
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
    RuntimeGuard lock(rt.mutex);
    if (!rt.valid_device(device)) return record_error(cudaErrorInvalidDevice);
    cpu_device::current = device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (prop == nullptr) return record_error(cudaErrorInvalidValue);
    auto& rt = runtime();
    RuntimeGuard lock(rt.mutex);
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
        case cudaDevAttrReservedSharedMemoryPerBlock: *value = static_cast<int>(p.reservedSharedMemPerBlock); break;
        default: return record_error(cudaErrorInvalidValue);
    }
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
    auto& rt = runtime();
    RuntimeLock lock(rt.mutex);
    if (cpu_device::in_host_function != 0) return record_error(cudaErrorNotPermitted);
    rt.finish_device(lock, cpu_device::current);
    return cpu_device::device_failure(rt, cpu_device::current);
}

// Finishes the current device's work, then frees its allocations and drops its
// streams and events. A failure stays: on a GPU only a new process recovers.
cudaError_t cudaDeviceReset() {
    auto& rt = runtime();
    RuntimeLock lock(rt.mutex);
    if (cpu_device::in_host_function != 0) return record_error(cudaErrorNotPermitted);
    const int device = cpu_device::current;
    rt.finish_device(lock, device);
    for (auto it = rt.allocations.begin(); it != rt.allocations.end();) {
        if (it->second.device == device && !it->second.host) {
            std::free(reinterpret_cast<void*>(it->first));
            it = rt.allocations.erase(it);
        } else {
            ++it;
        }
    }
    auto& state = rt.device(device);
    state.live_bytes = 0;
    state.live_allocations = 0;
    for (auto it = rt.streams.begin(); it != rt.streams.end();) {
        if (it->second->device == device) {
            it->second->destroyed = true;
            it = rt.streams.erase(it);
        } else {
            ++it;
        }
    }
    rt.forget_drained_streams(state);
    for (auto it = rt.events.begin(); it != rt.events.end();)
        it = it->second.device == device ? rt.events.erase(it) : std::next(it);
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(std::size_t* free_bytes, std::size_t* total_bytes) {
    if (free_bytes == nullptr || total_bytes == nullptr) return record_error(cudaErrorInvalidValue);
    auto& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    if (!rt.valid_device(cpu_device::current)) return record_error(cudaErrorInvalidDevice);
    if (const cudaError_t e = cpu_device::device_failure(rt, cpu_device::current); e != cudaSuccess) return e;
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
    RuntimeGuard lock(rt.mutex);
    if (!rt.valid_device(cpu_device::current)) return record_error(cudaErrorInvalidDevice);
    if (const cudaError_t e = cpu_device::device_failure(rt, cpu_device::current); e != cudaSuccess) return e;
    const cudaStream_t handle = rt.new_handle<cudaStream_t>();
    auto state = std::make_shared<cpu_device::Stream>(cpu_device::Stream{
        cpu_device::current, (flags & cudaStreamNonBlocking) == 0, false, {}, 0, 0, false, false});
    rt.device(cpu_device::current).streams.push_back(state);
    rt.streams.emplace(handle, std::move(state));
    *stream = handle;
    return cudaSuccess;
}

// Returns at once; work already queued still runs.
cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    auto& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    const auto it = rt.streams.find(stream);
    if (it == rt.streams.end()) return record_error(cudaErrorInvalidResourceHandle);
    it->second->destroyed = true;
    const int device = it->second->device;
    rt.streams.erase(it);
    rt.forget_drained_streams(rt.device(device));
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    auto& rt = runtime();
#if defined(CPU_DEVICE_RACECHECK)
    constexpr bool fast_path = false;  // the caller must acquire the stream's work
#else
    constexpr bool fast_path = true;
#endif
    if (fast_path && (stream == nullptr || stream == cudaStreamLegacy) && cpu_device::in_host_function == 0) {
        // Nothing queued on the device (as after every call with synchronous streams).
        auto& state = rt.device(cpu_device::current);
        if (state.unfinished.load(std::memory_order_acquire) == 0) {
            const cudaError_t failure = state.failure.load(std::memory_order_relaxed);
            return failure == cudaSuccess ? failure : record_error(failure);
        }
    }
    RuntimeLock lock(rt.mutex);
    if (const cudaError_t e = rt.check_stream_locked(stream); e != cudaSuccess) return record_error(e);
    if (cpu_device::in_host_function != 0) return record_error(cudaErrorNotPermitted);
    // The legacy streams live as long as the runtime; a created one is held,
    // as another thread may destroy its handle while this one runs its work.
    const std::shared_ptr<cpu_device::Stream>& entry = rt.stream_of(stream);
    const std::shared_ptr<cpu_device::Stream> hold = entry->legacy ? nullptr : entry;
    const std::shared_ptr<cpu_device::Stream>& s = hold ? hold : entry;
#if defined(CPU_DEVICE_RACECHECK)
    const cpu_device::detail::RaceMark done = s->race_last;
#endif
    rt.finish_all(lock, s);
#if defined(CPU_DEVICE_RACECHECK)
    if (done) done.acquire();
#endif
    return cpu_device::device_failure(rt, s->device);
}

// Never runs work itself: pending work is left to the background thread, so
// a caller polling the query sees the work finish.
cudaError_t cudaStreamQuery(cudaStream_t stream) {
    auto& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    if (const cudaError_t e = rt.check_stream_locked(stream); e != cudaSuccess) return record_error(e);
    const auto s = rt.stream_of(stream);
    if (const cudaError_t e = cpu_device::device_failure(rt, s->device); e != cudaSuccess) return e;
    if (s->idle()) {
#if defined(CPU_DEVICE_RACECHECK)
        // Seen complete: the caller is ordered after the stream's work.
        if (s->race_last) s->race_last.acquire();
#endif
        return cudaSuccess;
    }
    rt.request_finisher(s, s->queued);
    return cudaErrorNotReady;
}

// Work queued on `stream` after the wait starts once the event's latest record
// (as of this call) has been reached.
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    auto& rt = runtime();
    RuntimeLock lock(rt.mutex);
    if (const cudaError_t e = rt.check_stream_locked(stream); e != cudaSuccess) return record_error(e);
    const auto it = rt.events.find(event);
    if (it == rt.events.end()) return record_error(cudaErrorInvalidResourceHandle);
    if (flags > 1u) return record_error(cudaErrorInvalidValue);
    const auto s = rt.stream_of(stream);
    if (const cudaError_t e = cpu_device::device_failure(rt, s->device); e != cudaSuccess) return e;
    if (!it->second.recorded) return cudaSuccess;
    const bool reached = it->second.stream->completed >= it->second.sequence;
#if !defined(CPU_DEVICE_RACECHECK)
    if (reached) return cudaSuccess;
#endif
    CPU_DEVICE_RACE_CALLER();
    cpu_device::Operation op(cpu_device::OpKind::wait);
    if (!reached) op.after.push_back(cpu_device::Dependency{it->second.stream, it->second.sequence});
#if defined(CPU_DEVICE_RACECHECK)
    // Reached or not, the work queued after the wait is ordered after the record.
    op.race_after.push_back(it->second.race_record);
#endif
    rt.push(lock, s, std::move(op));
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    constexpr unsigned int known = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
    if (event == nullptr || (flags & ~known) != 0) return record_error(cudaErrorInvalidValue);
    auto& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    if (!rt.valid_device(cpu_device::current)) return record_error(cudaErrorInvalidDevice);
    if (const cudaError_t e = cpu_device::device_failure(rt, cpu_device::current); e != cudaSuccess) return e;
    const cudaEvent_t handle = rt.new_handle<cudaEvent_t>();
    rt.events.emplace(handle, cpu_device::EventInfo{cpu_device::current, flags, false, nullptr, 0, 0, {}});
    *event = handle;
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    auto& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    if (rt.events.erase(event) == 0) return record_error(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

// The event completes when the stream reaches the record, and takes its time then.
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    auto& rt = runtime();
    RuntimeLock lock(rt.mutex);
    if (const cudaError_t e = rt.check_stream_locked(stream); e != cudaSuccess) return record_error(e);
    const auto it = rt.events.find(event);
    if (it == rt.events.end()) return record_error(cudaErrorInvalidResourceHandle);
    const auto s = rt.stream_of(stream);
    if (it->second.device != s->device) return record_error(cudaErrorInvalidResourceHandle);
    if (const cudaError_t e = cpu_device::device_failure(rt, s->device); e != cudaSuccess) return e;
    cpu_device::EventInfo& info = it->second;
    info.recorded = true;
    info.stream = s;
    info.sequence = s->queued + 1;
    ++info.generation;
    CPU_DEVICE_RACE_CALLER();
    cpu_device::Operation op(cpu_device::OpKind::record);
    op.event = event;
    op.record_generation = info.generation;
    rt.push(lock, s, std::move(op));
#if defined(CPU_DEVICE_RACECHECK)
    info.race_record = s->race_last;
#endif
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    auto& rt = runtime();
    RuntimeLock lock(rt.mutex);
    const auto it = rt.events.find(event);
    if (it == rt.events.end()) return record_error(cudaErrorInvalidResourceHandle);
    if (cpu_device::in_host_function != 0) return record_error(cudaErrorNotPermitted);
    const int device = it->second.device;
    if (it->second.recorded) {
        const auto s = it->second.stream;
#if defined(CPU_DEVICE_RACECHECK)
        const cpu_device::detail::RaceMark record = it->second.race_record;
#endif
        rt.finish(lock, s, it->second.sequence);
#if defined(CPU_DEVICE_RACECHECK)
        record.acquire();
#endif
    }
    return cpu_device::device_failure(rt, device);
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
    auto& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    const auto it = rt.events.find(event);
    if (it == rt.events.end()) return record_error(cudaErrorInvalidResourceHandle);
    if (const cudaError_t e = cpu_device::device_failure(rt, it->second.device); e != cudaSuccess) return e;
    if (!it->second.recorded) return cudaSuccess;
    if (it->second.stream->completed >= it->second.sequence) {
#if defined(CPU_DEVICE_RACECHECK)
        // Seen complete: the caller is ordered after the record.
        it->second.race_record.acquire();
#endif
        return cudaSuccess;
    }
    rt.request_finisher(it->second.stream, it->second.sequence);
    return cudaErrorNotReady;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    if (ms == nullptr) return record_error(cudaErrorInvalidValue);
    auto& rt = runtime();
    RuntimeGuard lock(rt.mutex);
    const auto a = rt.events.find(start);
    const auto b = rt.events.find(end);
    if (a == rt.events.end() || b == rt.events.end()) return record_error(cudaErrorInvalidResourceHandle);
    if (!a->second.recorded || !b->second.recorded || ((a->second.flags | b->second.flags) & cudaEventDisableTiming))
        return record_error(cudaErrorInvalidResourceHandle);
    for (const auto* info : {&a->second, &b->second})
        if (info->stream->completed < info->sequence) return cudaErrorNotReady;
    *ms = std::chrono::duration<float, std::milli>(b->second.time - a->second.time).count();
    return cudaSuccess;
}

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* user_data) {
    if (fn == nullptr) return record_error(cudaErrorInvalidValue);
    auto& rt = runtime();
    RuntimeLock lock(rt.mutex);
    if (const cudaError_t e = rt.check_stream_locked(stream); e != cudaSuccess) return record_error(e);
    const auto s = rt.stream_of(stream);
    if (const cudaError_t e = cpu_device::device_failure(rt, s->device); e != cudaSuccess) return e;
    CPU_DEVICE_RACE_CALLER();
    cpu_device::Operation op(cpu_device::OpKind::host_function);
    op.function = fn;
    op.user_data = user_data;
    rt.push(lock, s, std::move(op));
    return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Memory.
cudaError_t cudaMalloc(void** pointer, std::size_t size) {
    return cpu_device::allocate(pointer, size, cpu_device::current, false);
}

cudaError_t cudaFree(void* pointer) { return cpu_device::release(pointer, false); }

// The memory is usable at once by work queued after the call, on any stream.
cudaError_t cudaMallocAsync(void** pointer, std::size_t size, cudaStream_t stream) {
    int device;
    {
        auto& rt = runtime();
        RuntimeGuard lock(rt.mutex);
        if (const cudaError_t e = rt.check_stream_locked(stream); e != cudaSuccess) return record_error(e);
        device = rt.stream_of(stream)->device;
    }
    return cpu_device::allocate(pointer, size, device, false);
}

// The memory goes back when the stream reaches the free.
cudaError_t cudaFreeAsync(void* pointer, cudaStream_t stream) {
    auto& rt = runtime();
    RuntimeLock lock(rt.mutex);
    if (const cudaError_t e = rt.check_stream_locked(stream); e != cudaSuccess) return record_error(e);
    if (pointer == nullptr) return cudaSuccess;
    const auto it = rt.allocations.find(reinterpret_cast<std::uintptr_t>(pointer));
    if (it == rt.allocations.end() || it->second.host || it->second.freeing)
        return record_error(cudaErrorInvalidValue);
    const auto s = rt.stream_of(stream);
    if (const cudaError_t e = cpu_device::device_failure(rt, s->device); e != cudaSuccess) return e;
    it->second.freeing = true;
    CPU_DEVICE_RACE_CALLER();
    cpu_device::Operation op(cpu_device::OpKind::free);
    op.dst = pointer;
    rt.push(lock, s, std::move(op));
    return cudaSuccess;
}

cudaError_t cudaMallocHost(void** pointer, std::size_t size) {
    return cpu_device::allocate(pointer, size, cpu_device::current, true);
}

cudaError_t cudaFreeHost(void* pointer) { return cpu_device::release(pointer, true); }

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    CPU_DEVICE_RACE_CALLER();
    return cpu_device::copy(dst, src, count, kind, nullptr, true);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
    CPU_DEVICE_RACE_CALLER();
    return cpu_device::copy(dst, src, count, kind, stream, false);
}

cudaError_t cudaMemset(void* pointer, int value, std::size_t count) {
    CPU_DEVICE_RACE_CALLER();
    return cpu_device::fill(pointer, value, count, nullptr);
}

cudaError_t cudaMemsetAsync(void* pointer, int value, std::size_t count, cudaStream_t stream) {
    CPU_DEVICE_RACE_CALLER();
    return cpu_device::fill(pointer, value, count, stream);
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* pointer) {
    if (attributes == nullptr) return record_error(cudaErrorInvalidValue);
    auto& rt = runtime();
    RuntimeGuard lock(rt.mutex);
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
