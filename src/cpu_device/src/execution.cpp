// Launches: configuration checks, occupancy, the host thread pools that run
// the blocks, and the failure report naming the kernel.
#include "cpu_device/detail/launch_state.h"
#include "cpu_device/execution.h"
#include "cpu_device/runtime.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace cpu_device {
namespace detail {

namespace {

bool exceeds(unsigned value, int limit) { return static_cast<long long>(value) > limit; }

}  // namespace

namespace {

struct KernelInfo {
    int max_dynamic_shared = 48 * 1024;  // until cudaFuncSetAttribute raises it
    PackedLauncher launcher = nullptr;
};

struct KernelRegistry {
    QuietMutex mutex;
    std::unordered_map<const void*, KernelInfo> kernels;
};

KernelRegistry& registry() {
    static KernelRegistry* instance = new KernelRegistry();
    return *instance;
}

// Dynamic shared memory `kernel` may be launched with.
std::size_t dynamic_shared_limit(const void* kernel) {
    KernelRegistry& r = registry();
    std::lock_guard<QuietMutex> lock(r.mutex);
    const auto it = r.kernels.find(kernel);
    return static_cast<std::size_t>(it == r.kernels.end() ? 48 * 1024 : it->second.max_dynamic_shared);
}

}  // namespace

void register_kernel(const void* kernel, PackedLauncher launcher) {
    KernelRegistry& r = registry();
    std::lock_guard<QuietMutex> lock(r.mutex);
    r.kernels[kernel].launcher = launcher;
}

PackedLauncher registered_launcher(const void* kernel) {
    KernelRegistry& r = registry();
    std::lock_guard<QuietMutex> lock(r.mutex);
    const auto it = r.kernels.find(kernel);
    return it == r.kernels.end() ? nullptr : it->second.launcher;
}

cudaError_t set_max_dynamic_shared(const void* kernel, int bytes) {
    const cudaDeviceProp& p = device_properties(current_device());
    if (bytes < 0 || static_cast<std::size_t>(bytes) > p.sharedMemPerBlockOptin)
        return record_error(cudaErrorInvalidValue);
    KernelRegistry& r = registry();
    std::lock_guard<QuietMutex> lock(r.mutex);
    r.kernels[kernel].max_dynamic_shared = bytes;
    return cudaSuccess;
}

cudaError_t validate_launch(const void* kernel, dim3 grid, dim3 block, std::size_t shared_bytes) {
    const cudaDeviceProp& p = device_properties(current_device());
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0 ||
        exceeds(block.x, p.maxThreadsDim[0]) || exceeds(block.y, p.maxThreadsDim[1]) ||
        exceeds(block.z, p.maxThreadsDim[2]) || exceeds(grid.x, p.maxGridSize[0]) ||
        exceeds(grid.y, p.maxGridSize[1]) || exceeds(grid.z, p.maxGridSize[2]) ||
        1ull * block.x * block.y * block.z > static_cast<unsigned long long>(p.maxThreadsPerBlock) ||
        (shared_bytes > p.sharedMemPerBlock && shared_bytes > dynamic_shared_limit(kernel)))
        return record_error(cudaErrorInvalidConfiguration);
    return cudaSuccess;
}

namespace {

// Blocks of `block_size` threads one multiprocessor holds at once: limited by
// threads, by the block count and by shared memory (each block also takes
// the reserved share).
int blocks_per_multiprocessor(const cudaDeviceProp& p, int block_size, std::size_t shared_bytes) {
    const int warps = (block_size + p.warpSize - 1) / p.warpSize;
    long long blocks = std::min(p.maxThreadsPerMultiProcessor / (warps * p.warpSize),
                                p.maxBlocksPerMultiProcessor);
    blocks = std::min<long long>(blocks, static_cast<long long>(p.sharedMemPerMultiprocessor /
                                                                (shared_bytes + p.reservedSharedMemPerBlock)));
    return static_cast<int>(std::max<long long>(blocks, 0));
}

}  // namespace

cudaError_t occupancy(const void* kernel, int* blocks, int block_size, std::size_t dynamic_shared_bytes) {
    if (blocks == nullptr || block_size <= 0) return record_error(cudaErrorInvalidValue);
    const cudaDeviceProp& p = device_properties(current_device());
    if (block_size > p.maxThreadsPerBlock ||
        (dynamic_shared_bytes > p.sharedMemPerBlock && dynamic_shared_bytes > dynamic_shared_limit(kernel))) {
        *blocks = 0;
        return cudaSuccess;
    }
    *blocks = blocks_per_multiprocessor(p, block_size, dynamic_shared_bytes);
    return cudaSuccess;
}

cudaError_t validate_cooperative(dim3 grid, dim3 block, std::size_t shared_bytes) {
    const cudaDeviceProp& p = device_properties(current_device());
    if (p.cooperativeLaunch == 0) return record_error(cudaErrorNotSupported);
    const unsigned long long resident =
        1ull * p.multiProcessorCount *
        blocks_per_multiprocessor(p, static_cast<int>(block.x * block.y * block.z), shared_bytes);
    if (1ull * grid.x * grid.y * grid.z > resident)
        return record_error(cudaErrorCooperativeLaunchTooLarge);
    return cudaSuccess;
}

namespace {

// ---------------------------------------------------------------------------
// Naming the kernel of a failed launch

std::string demangle(const char* name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = status == 0 && text != nullptr ? text : name;
    std::free(text);
    return result;
}

// Looks the address up in the full symbol table of the file that holds it, so
// that kernels with internal linkage or outside the dynamic table are found.
std::string symtab_name(const char* path, std::uintptr_t base, std::uintptr_t address) {
    std::string found;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return found;
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
        close(fd);
        return found;
    }
    const std::size_t size = static_cast<std::size_t>(info.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return found;
    const auto* bytes = static_cast<const unsigned char*>(map);
    const auto* header = static_cast<const Elf64_Ehdr*>(map);
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_ident[EI_CLASS] == ELFCLASS64 &&
        header->e_shoff + 1ull * header->e_shnum * sizeof(Elf64_Shdr) <= size) {
        const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes + header->e_shoff);
        const std::uintptr_t offset = header->e_type == ET_DYN ? base : 0;
        for (unsigned s = 0; s < header->e_shnum && found.empty(); ++s) {
            if (sections[s].sh_type != SHT_SYMTAB || sections[s].sh_link >= header->e_shnum) continue;
            const Elf64_Shdr& strings = sections[sections[s].sh_link];
            if (sections[s].sh_offset + sections[s].sh_size > size ||
                strings.sh_offset + strings.sh_size > size)
                continue;
            const auto* symbols = reinterpret_cast<const Elf64_Sym*>(bytes + sections[s].sh_offset);
            const std::size_t count = sections[s].sh_size / sizeof(Elf64_Sym);
            for (std::size_t i = 0; i < count; ++i) {
                if (ELF64_ST_TYPE(symbols[i].st_info) != STT_FUNC || symbols[i].st_value == 0) continue;
                if (symbols[i].st_value + offset != address || symbols[i].st_name >= strings.sh_size) continue;
                found = demangle(reinterpret_cast<const char*>(bytes + strings.sh_offset + symbols[i].st_name));
                break;
            }
        }
    }
    munmap(map, size);
    return found;
}

std::string kernel_name(const LaunchRequest& request) {
    Dl_info info;
    if (dladdr(request.kernel, &info) != 0) {
        if (info.dli_sname != nullptr && info.dli_saddr == request.kernel) return demangle(info.dli_sname);
        if (info.dli_fname != nullptr) {
            std::string name = symtab_name(info.dli_fname, reinterpret_cast<std::uintptr_t>(info.dli_fbase),
                                           reinterpret_cast<std::uintptr_t>(request.kernel));
            // The main program is named as it was started, which need not be a path from here.
            if (name.empty())
                name = symtab_name("/proc/self/exe", reinterpret_cast<std::uintptr_t>(info.dli_fbase),
                                   reinterpret_cast<std::uintptr_t>(request.kernel));
            if (!name.empty()) return name;
        }
    }
    char address[32];
    std::snprintf(address, sizeof address, "%p", request.kernel);
    return std::string("kernel at ") + address + " launched by " + request.signature;
}

// ---------------------------------------------------------------------------
// Host thread pools

void participate(LaunchState& launch, bool one_block_each);

// Host threads that sleep until a launch needs them. In the ordinary pool a
// participant takes blocks until none are left; in the cooperative pool each
// participant runs exactly one block, so all blocks of the grid are resident.
class HostPool {
public:
    explicit HostPool(bool one_block_each) : one_block_each_(one_block_each) {}

    // Runs every block of `launch` with the caller and up to `helpers` pool threads.
    void run(LaunchState& launch, unsigned helpers) {
        std::lock_guard<QuietMutex> serial(launch_mutex_);
        // A new thread must not take the coming launch for one it has seen.
        const std::uint32_t before = generation_.load(std::memory_order_relaxed);
        while (threads_.size() < helpers) threads_.push_back(quiet_thread([this, before] { serve(before); }));
        {
            std::lock_guard<QuietMutex> lock(mutex_);
            job_ = &launch;
            generation_.fetch_add(1, std::memory_order_release);
        }
        futex_wake(&generation_, static_cast<int>(helpers));
        participate(launch, one_block_each_);
        // Every block must have found its host thread before the launch is
        // withdrawn (in the cooperative pool the caller runs only one of them).
        while (launch.next_block.load(std::memory_order_acquire) < launch.blocks && !launch.failed.load())
            std::this_thread::yield();
        {
            std::lock_guard<QuietMutex> lock(mutex_);
            job_ = nullptr;
        }
        // Helpers finish their last blocks about when the caller does.
        const auto start = std::chrono::steady_clock::now();
        while (joined_.load(std::memory_order_acquire) != 0 &&
               std::chrono::steady_clock::now() - start < std::chrono::microseconds(200))
            cpu_relax();
        std::unique_lock<QuietMutex> lock(mutex_);
        done_.wait(lock, [this] { return joined_.load(std::memory_order_acquire) == 0; });
    }

private:
    void serve(std::uint32_t seen) {
        for (;;) {
            wait_for_work(seen);
            seen = generation_.load(std::memory_order_acquire);
            LaunchState* launch;
            {
                std::lock_guard<QuietMutex> lock(mutex_);
                launch = job_;
                if (launch == nullptr) continue;
                joined_.fetch_add(1, std::memory_order_relaxed);
            }
            {
                [[maybe_unused]] HiddenAccesses unseen;
                participate(*launch, one_block_each_);
            }
            if (joined_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<QuietMutex> lock(mutex_);
                done_.notify_all();
            }
        }
    }

    // Launches tend to come in quick succession: spin a while before sleeping.
    // Long enough to bridge a caller's host work between two launches (a
    // Python loop reading one result and asking for the next): a helper woken
    // from sleep joins the next launch late: with a 50 us spin, compute of
    // 10^3 queries on 16 cores took 7-27% longer.
    static constexpr std::chrono::microseconds spin_before_sleep{400};
    void wait_for_work(std::uint32_t seen) {
        const auto start = std::chrono::steady_clock::now();
        unsigned spins = 0;
        while (generation_.load(std::memory_order_acquire) == seen) {
            cpu_relax();
            if ((++spins & 255) == 0 && std::chrono::steady_clock::now() - start > spin_before_sleep) {
                futex_wait(&generation_, seen);
                spins = 0;
            }
        }
    }

    const bool one_block_each_;
    QuietMutex launch_mutex_;
    QuietMutex mutex_;
    QuietCondition done_;
    std::atomic<std::uint32_t> generation_{0};
    LaunchState* job_ = nullptr;
    std::atomic<int> joined_{0};  // helpers inside the current launch
    std::vector<std::thread> threads_;
};

// Never destroyed: its threads sleep until the process ends.
HostPool*& ordinary_pool_slot() {
    static HostPool* pool = new HostPool(false);
    return pool;
}
HostPool*& cooperative_pool_slot() {
    static HostPool* pool = new HostPool(true);
    return pool;
}
HostPool& ordinary_pool() { return *ordinary_pool_slot(); }
HostPool& cooperative_pool() { return *cooperative_pool_slot(); }

// A child of fork() has only the thread that forked: the pools' threads are
// gone, and a launch would wake nobody and run on one core. The child starts
// fresh pools, which make their threads as launches need them; the old ones
// are abandoned, not destroyed (their std::thread records name threads that
// no longer exist). Forking while another thread launches is not supported,
// as with any multithreaded runtime.
void renew_pools_after_fork() {
    ordinary_pool_slot() = new HostPool(false);
    cooperative_pool_slot() = new HostPool(true);
}
const int fork_handler_registered = pthread_atfork(nullptr, nullptr, renew_pools_after_fork);

unsigned host_threads() {
#if defined(CPU_DEVICE_RACECHECK)
    // Every GPU thread of a running block holds a sanitizer fiber and two
    // stacks (its own and the sanitizer's shadow one); a few blocks at a time
    // keep them well inside the process's limit on mappings.
    static const unsigned count = std::min(usable_cores(), 4u);
#else
    static const unsigned count = usable_cores();
#endif
    return count;
}

#if defined(CPU_DEVICE_RACECHECK)
// The device's function-local statics are made before main: the first use of
// a guarded static orders every later use after it, which CUDA does not.
[[maybe_unused]] const bool statics_made = (registry(), ordinary_pool(), cooperative_pool(), host_threads(), true);
#endif

// In the race-checking build every block runs on a host thread of its own:
// the sanitizer forgets a thread's static shared memory (thread-local here)
// when the thread ends, so the next block's threads never seem to race with
// the last block's on it; and nothing orders one block after another.
bool run_block_checked(LaunchState& launch, unsigned long long rank, std::string* reason) {
#if defined(CPU_DEVICE_RACECHECK)
    bool ok = false;
    // The block's host thread does only the device's own work (its GPU
    // threads are fibers of their own, seen by the sanitizer).
    std::thread block = quiet_thread([&] {
        HiddenAccesses unseen;
        ok = run_block(launch, rank, reason);
    });
    quiet_join(block);
    return ok;
#else
    return run_block(launch, rank, reason);
#endif
}

void run_one(LaunchState& launch, unsigned long long rank) {
    std::string reason;
    if (run_block_checked(launch, rank, &reason)) {
        if (launch.request->cooperative) {
            launch.grid.finished.fetch_add(1);
            futex_wake(&launch.grid.generation, 1 << 30);
        }
        return;
    }
    std::lock_guard<QuietMutex> lock(launch.report_mutex);
    if (!launch.failed.load()) {
        launch.report = reason;
        const dim3 g = launch.request->grid;
        launch.failed_block = uint3{static_cast<unsigned>(rank % g.x),
                                    static_cast<unsigned>((rank / g.x) % g.y),
                                    static_cast<unsigned>(rank / (1ull * g.x * g.y))};
        launch.failed.store(true);
    }
    futex_wake(&launch.grid.generation, 1 << 30);
}

// The block started `n`-th, in the launch's order.
unsigned long long block_in_order(const LaunchState& launch, unsigned long long n) {
    switch (launch.order) {
        case 0: return n;
        case 1: return launch.blocks - 1 - n;
        default: return permute(n, launch.blocks, launch.seed);
    }
}

void participate(LaunchState& launch, bool one_block_each) {
    if (one_block_each) {
        const unsigned long long n = launch.next_block.fetch_add(1);
        if (n < launch.blocks && !launch.failed.load(std::memory_order_relaxed))
            run_one(launch, block_in_order(launch, n));
        return;
    }
    while (!launch.failed.load(std::memory_order_relaxed)) {
        const unsigned long long n = launch.next_block.fetch_add(1);
        if (n >= launch.blocks) break;
        run_one(launch, block_in_order(launch, n));
    }
}

}  // namespace

unsigned usable_cores() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0 && CPU_COUNT(&mask) > 0)
        return static_cast<unsigned>(CPU_COUNT(&mask));
    return std::max(1u, std::thread::hardware_concurrency());
}

cudaError_t run_launch(const LaunchRequest& request) {
    LaunchState launch;
    launch.request = &request;
    launch.order = start_order();
    if (launch.order == 2) launch.seed = next_shuffle_seed();
    launch.threads = request.block.x * request.block.y * request.block.z;
    launch.blocks = 1ull * request.grid.x * request.grid.y * request.grid.z;
    launch.grid.blocks = static_cast<std::uint32_t>(launch.blocks);
    launch.grid.spins = launch.blocks <= host_threads() ? 4096 : 16;
#if defined(CPU_DEVICE_RACECHECK)
    // The launch's threads start after what the calling context (the launch's
    // stream operation) has seen.
    launch.race_start = RaceMark::fresh();
    launch.race_end = RaceMark::fresh();
    for (RaceMark& m : launch.grid.race_sync) m = RaceMark::fresh();
    launch.race_start.release();
    // The rest is the device's own work, on a stack other stream operations
    // use too (code it shares with the program, like std::string's, is
    // instrumented).
    [[maybe_unused]] HiddenAccesses unseen;
    launch.race_kernel = kernel_name(request);
#endif
    if (request.cooperative) {
        if (launch.blocks == 1)
            participate(launch, true);
        else
            cooperative_pool().run(launch, static_cast<unsigned>(launch.blocks - 1));
    } else if (launch.blocks == 1 || host_threads() == 1) {
        participate(launch, false);
    } else {
        ordinary_pool().run(launch, static_cast<unsigned>(
                                        std::min<unsigned long long>(launch.blocks, host_threads()) - 1));
    }
#if defined(CPU_DEVICE_RACECHECK)
    // The kernel boundary: what follows in stream order sees every thread's work.
    launch.race_end.acquire();
#endif
    if (!launch.failed.load()) return cudaSuccess;
    const uint3 b = launch.failed_block;
    std::fprintf(stderr,
                 "cpu_device: kernel %s failed (unspecified launch failure) in block (%u,%u,%u): %s\n",
                 kernel_name(request).c_str(), b.x, b.y, b.z, launch.report.c_str());
    return cudaErrorLaunchFailure;
}

}  // namespace detail
}  // namespace cpu_device

cudaError_t cudaLaunchCooperativeKernel(const void* kernel, dim3 grid, dim3 block, void** args,
                                        std::size_t shared_bytes, cudaStream_t stream) {
    const auto launcher = ::cpu_device::detail::registered_launcher(kernel);
    if (launcher == nullptr) return ::cpu_device::detail::record_error(cudaErrorInvalidDeviceFunction);
    return launcher(kernel, grid, block, args, shared_bytes, stream);
}
