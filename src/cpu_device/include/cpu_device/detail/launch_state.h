// State of one launch shared by the host threads that run its blocks, and the
// futex helpers they sleep on. Internal to the scheduler and the launcher.
#pragma once

#include "cpu_device/detail/quiet_sync.h"
#include "cpu_device/detail/scheduler.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#else
#include <thread>
#endif

#pragma GCC visibility push(hidden)

namespace cpu_device {
namespace detail {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Sleeps while `*word == expected`, at most `timeout_ns` (0: no limit).
inline void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                       long timeout_ns = 0) {
#if defined(__linux__)
    timespec limit{timeout_ns / 1000000000L, timeout_ns % 1000000000L};
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
            timeout_ns > 0 ? &limit : nullptr, nullptr, 0);
#else
    (void)timeout_ns;
    if (word->load() == expected) std::this_thread::yield();
#endif
}

inline void futex_wake(std::atomic<std::uint32_t>* word, int count) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
#else
    (void)word;
    (void)count;
#endif
}

// Grid-wide barrier of a cooperative launch: one arrival per block.
struct GridState {
    std::atomic<std::uint32_t> generation{0};
    std::atomic<std::uint32_t> arrived{0};
    std::atomic<std::uint32_t> finished{0};  // blocks whose threads have all exited
    std::uint32_t blocks = 0;
    // Waiting blocks spin this long before sleeping; little when the grid has
    // more blocks than cores, so waiting ones leave the cores to the others.
    unsigned spins = 0;
#if defined(CPU_DEVICE_RACECHECK)
    // Sanitizer tokens of the grid barrier, by its parity: every thread
    // releases into one at arrival and acquires from it at departure.
    RaceMark race_sync[2];
#endif
};

// A permutation of [0, n) chosen by `seed`: an odd multiplier and a shift are
// bijections on the enclosing power of two, and walking the cycle until the
// value falls below n keeps it one on [0, n).
inline unsigned long long permute(unsigned long long x, unsigned long long n, std::uint64_t seed) {
    if (n <= 1) return 0;
    unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(n - 1));
    const unsigned long long mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    const unsigned long long multiplier = (seed * 0x9E3779B97F4A7C15ull) | 1ull;
    const unsigned shift = bits > 1 ? bits / 2 : 1;
    do {
        x = (x * multiplier + (seed >> 17)) & mask;
        x ^= x >> shift;
    } while (x >= n);
    return x;
}

// The start order of the running process (control::Order) and a fresh seed
// for each shuffled launch and block.
int start_order();
std::uint64_t next_shuffle_seed();

struct LaunchState {
    const LaunchRequest* request = nullptr;
    int order = 0;
    std::uint64_t seed = 0;
    unsigned threads = 0;                 // per block
    unsigned long long blocks = 0;
    std::atomic<unsigned long long> next_block{0};
    std::atomic<bool> failed{false};
    QuietMutex report_mutex;
    std::string report;                   // the first failure's reason
    uint3 failed_block{0, 0, 0};
    GridState grid;
#if defined(CPU_DEVICE_RACECHECK)
    // The kernel boundaries: every GPU thread acquires the launch's start when
    // it starts and releases into its end when it exits; the context that runs
    // the launch (its stream operation's) releases the one and acquires the other.
    RaceMark race_start;
    RaceMark race_end;
    std::string race_kernel;   // the kernel's name, for naming its threads in reports
#endif
};

// Runs block `rank` of the launch on the calling host thread. Returns false
// when the block failed; `reason` then says why.
bool run_block(LaunchState& launch, unsigned long long rank, std::string* reason);

}  // namespace detail
}  // namespace cpu_device

#pragma GCC visibility pop
