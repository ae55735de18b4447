// The race checker's tests. Every case runs in a child process (this
// executable again, told the case by CPU_DEVICE_RACE_CASE), since a reported
// race fails the whole run: racy kernels must fail it with a report naming
// the kernel, both GPU threads, the address space and both source lines;
// their corrected versions and the correct idioms must pass it silently with
// the right results.
#include "race_kernels.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace {

using device_test::cooperative_and_wait;
using device_test::launch_and_wait;

// Owns one device buffer of size elements from construction to destruction; the cases hand kernels
// the raw data pointer, so the object has to outlive the launch that uses it. Any failed
// allocation or copy aborts the process instead of returning an error, which run_case turns into
// exit code 134 (128 + SIGABRT), apart from the 3 that means wrong results.
template <typename T>
struct DeviceArray {
    T* data = nullptr;
    std::size_t size = 0;
    explicit DeviceArray(std::size_t n, T fill = T()) : size(n) {
        // cudaMalloc leaves memory uninitialised, so the fill goes through a host vector of n
        // copies; with the default argument the buffer starts as zeros.
        if (cudaMalloc(&data, n * sizeof(T)) != cudaSuccess) std::abort();
        std::vector<T> host(n, fill);
        upload(host);
    }
    ~DeviceArray() { cudaFree(data); }
    // Copies size elements, whatever the vector's own length, so host must hold at least that
    // many.
    void upload(const std::vector<T>& host) {
        if (cudaMemcpy(data, host.data(), size * sizeof(T), cudaMemcpyHostToDevice) != cudaSuccess) std::abort();
    }
    // Returns a fresh host copy, so the checks below read plain vectors and never touch device
    // memory directly.
    std::vector<T> download() const {
        std::vector<T> host(size);
        if (cudaMemcpy(host.data(), data, size * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess) std::abort();
        return host;
    }
};

// Each case returns whether the kernel's results are right (racy kernels may
// still compute them: the CPU device runs a block's threads one by one).
bool shared_neighbour(bool fixed) {
    // One block of 64 threads matches the kernel's tile[64]: each thread owns one slot and reads
    // the next one.
    DeviceArray<int> out(64);
    const cudaError_t e = fixed ? launch_and_wait(&race_test::shared_neighbour_kernel<true>, 1, 64, 0, nullptr, out.data)
                                : launch_and_wait(&race_test::shared_neighbour_kernel<false>, 1, 64, 0, nullptr, out.data);
    const std::vector<int> r = out.download();
    bool ok = e == cudaSuccess;
    // Thread t expects its neighbour's value, 3 * (t + 1): thread 5 gets 18, and thread 63 wraps
    // round to slot 0 and gets 0.
    for (int t = 0; t < 64; ++t) ok &= r[t] == ((t + 1) % 64) * 3;
    return ok;
}

// Of the 2 * 32 threads only thread 0 of each block adds, so the counter ends at 2, not 64. Two
// blocks are the least that make the plain += race, as one block has a single writer.
bool global_counter(bool fixed) {
    DeviceArray<unsigned> counter(1, 0u);
    const cudaError_t e = fixed ? launch_and_wait(&race_test::global_counter_kernel<true>, 2, 32, 0, nullptr, counter.data)
                                : launch_and_wait(&race_test::global_counter_kernel<false>, 2, 32, 0, nullptr, counter.data);
    return e == cudaSuccess && counter.download()[0] == 2u;
}

// A block of exactly one warp, so that __syncwarp alone is enough to order the fixed version's
// accesses.
bool warp_neighbour(bool fixed) {
    DeviceArray<int> out(32);
    const cudaError_t e = fixed ? launch_and_wait(&race_test::warp_neighbour_kernel<true>, 1, 32, 0, nullptr, out.data)
                                : launch_and_wait(&race_test::warp_neighbour_kernel<false>, 1, 32, 0, nullptr, out.data);
    const std::vector<int> r = out.download();
    bool ok = e == cudaSuccess;
    // Lane 4 expects lane 5's value, 105; lane 31 wraps to lane 0 and expects 100.
    for (int t = 0; t < 32; ++t) ok &= r[t] == (t + 1) % 32 + 100;
    return ok;
}

// The kernel folds the upper half onto the lower one with s = 64, 32, ... 1, which leaves the sum
// of all 128 inputs in slot 0; the host's own sum is the reference. The block size has to stay a
// power of two no larger than the kernel's partial[128].
bool divergent_reduction(bool fixed) {
    std::vector<int> values(128);
    // Uneven values of both signs (i = 0 gives -5, i = 4 gives 11), so that a skipped or doubled
    // element is likely to change the sum.
    for (int i = 0; i < 128; ++i) values[i] = i * i % 17 - 5;
    DeviceArray<int> in(128);
    in.upload(values);
    DeviceArray<int> out(1);
    const cudaError_t e =
        fixed ? launch_and_wait(&race_test::divergent_reduction_kernel<true>, 1, 128, 0, nullptr,
                                static_cast<const int*>(in.data), out.data)
              : launch_and_wait(&race_test::divergent_reduction_kernel<false>, 1, 128, 0, nullptr,
                                static_cast<const int*>(in.data), out.data);
    return e == cudaSuccess && out.download()[0] == std::accumulate(values.begin(), values.end(), 0);
}

// One warp, whose halves exchange values. The mask only decides which lanes wait for each other,
// so both versions are held to the same results.
bool half_warp(bool whole) {
    DeviceArray<int> out(32);
    const cudaError_t e = whole ? launch_and_wait(&race_test::half_warp_kernel<true>, 1, 32, 0, nullptr, out.data)
                                : launch_and_wait(&race_test::half_warp_kernel<false>, 1, 32, 0, nullptr, out.data);
    const std::vector<int> r = out.download();
    bool ok = e == cudaSuccess;
    // t ^ 16 names the same position in the other half: thread 3 expects lane 19's 38, thread 20
    // expects lane 4's 8.
    for (int t = 0; t < 32; ++t) ok &= r[t] == (t ^ 16) * 2;
    return ok;
}

// Two blocks, since the race is between block 0's writes and block 1's reads. The expected values
// follow the flag, because the two kernels read different slots by design.
bool barrier_blocks(bool own_block) {
    const unsigned blocks = 2, threads = 32;
    DeviceArray<int> slots(blocks * threads), out(blocks * threads);
    const cudaError_t e =
        own_block ? launch_and_wait(&race_test::barrier_blocks_kernel<true>, blocks, threads, 0, nullptr, slots.data,
                                    out.data)
                  : launch_and_wait(&race_test::barrier_blocks_kernel<false>, blocks, threads, 0, nullptr, slots.data,
                                    out.data);
    const std::vector<int> r = out.download();
    bool ok = e == cudaSuccess;
    // Block b's slot t holds b * 1000 + t. With own_block, thread 31 of block 1 wraps to its
    // block's slot 0 and expects 1000; without it, thread 5 of block 1 reads block 0's slot 6 and
    // expects 6.
    for (unsigned b = 0; b < blocks; ++b)
        for (unsigned t = 0; t < threads; ++t)
            ok &= r[b * threads + t] == static_cast<int>((own_block ? b : 0u) * 1000 + (t + 1) % threads);
    return ok;
}

// Three blocks of 64 make 192 grid ranks, and adding one block's width to a rank always lands in
// another block, so only a grid-wide barrier can order the write before the read.
bool grid_phases(bool grid_sync) {
    const unsigned blocks = 3, threads = 64, n = blocks * threads;
    DeviceArray<int> slots(n), out(n);
    // A cooperative launch takes an array of pointers to the arguments, not the arguments
    // themselves, so the two device pointers need named variables that live across the call.
    int* s = slots.data;
    int* o = out.data;
    void* args[] = {&s, &o};
    const cudaError_t e =
        grid_sync ? cooperative_and_wait(&race_test::grid_phases_kernel<true>, dim3(blocks), dim3(threads), args, 0,
                                         nullptr)
                  : cooperative_and_wait(&race_test::grid_phases_kernel<false>, dim3(blocks), dim3(threads), args, 0,
                                         nullptr);
    // Without the barrier the values read depend on the schedule: only the
    // launch itself is checked then.
    if (e != cudaSuccess || !grid_sync) return e == cudaSuccess;
    const std::vector<int> r = out.download();
    // Rank 150 reads slot (150 + 64) % 192 = 22 and expects 22 * 7 = 154.
    for (unsigned i = 0; i < n; ++i)
        if (r[i] != static_cast<int>((i + threads) % n) * 7) return false;
    return true;
}

// Checks an exclusive scan and its total per block against a running sum on the host. The 128 here
// must match the literal 128 in the kernel, both as the scan's width and as the stride between
// blocks.
bool block_scan() {
    const unsigned blocks = 3;
    std::vector<int> values(blocks * 128);
    // The cast comes before the subtraction to keep the arithmetic signed: i = 0 gives -3 with no
    // unsigned wrap on the way.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(i % 11) - 3;
    DeviceArray<int> in(values.size()), out(values.size()), total(blocks);
    in.upload(values);
    if (launch_and_wait(&race_test::block_scan_kernel, blocks, 128, 0, nullptr, static_cast<const int*>(in.data),
                        out.data, total.data) != cudaSuccess)
        return false;
    const std::vector<int> r = out.download(), t = total.download();
    for (unsigned b = 0; b < blocks; ++b) {
        // Restarts for each block, as the blocks scan independently.
        int running = 0;
        for (unsigned i = 0; i < 128; ++i) {
            // Compared before the element is added, which is what makes the scan exclusive: inputs
            // -3, -2, -1 expect prefixes 0, -3, -5. After the loop running holds the whole block's
            // sum, the value total must have.
            if (r[b * 128 + i] != running) return false;
            running += values[b * 128 + i];
        }
        if (t[b] != running) return false;
    }
    return true;
}

// The kernel's stride, slot count and first half width are literals for 256 threads, so the launch
// and the input size here have to use 256 too.
bool tree_reduction() {
    const unsigned blocks = 4;
    std::vector<int> values(blocks * 256);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(i * 7 % 23) - 9;
    DeviceArray<int> in(values.size()), out(blocks);
    in.upload(values);
    if (launch_and_wait(&race_test::tree_reduction_kernel, blocks, 256, 0, nullptr, static_cast<const int*>(in.data),
                        out.data) != cudaSuccess)
        return false;
    const std::vector<int> r = out.download();
    // Block b sums its own slice alone: block 1 covers elements 256 to 511.
    for (unsigned b = 0; b < blocks; ++b)
        if (r[b] != std::accumulate(values.begin() + b * 256, values.begin() + (b + 1) * 256, 0)) return false;
    return true;
}

bool histogram() {
    // Not a multiple of the 4 * 128 = 512 threads: 5000 = 9 * 512 + 392, so threads 0 to 391 take
    // ten values and the rest nine, which exercises the end test of the kernel's strided loop.
    const unsigned n = 5000;
    std::vector<unsigned> values(n);
    std::vector<unsigned> expected(16, 0);
    for (unsigned i = 0; i < n; ++i) {
        // The product wraps modulo 2^32 before the shift, which scatters neighbouring indices over
        // the bins: i = 0 falls in bin 0, i = 1 in bin 3.
        values[i] = i * 2654435761u >> 7;
        ++expected[values[i] % 16];
    }
    // The kernel only adds to the global bins, so they must start at zero.
    DeviceArray<unsigned> in(n), bins(16, 0u);
    in.upload(values);
    // The && keeps the order: the bins are downloaded only once the launch has returned success.
    return launch_and_wait(&race_test::histogram_kernel, 4, 128, 0, nullptr, static_cast<const unsigned*>(in.data), n,
                           bins.data) == cudaSuccess &&
           bins.download() == expected;
}

// 2 blocks of 128 threads are 8 warps, hence 8 outputs. Offsets 16, 8, 4, 2, 1 double the span
// that lane 0 has summed each time until it covers all 32 lanes; the other lanes hold partial sums
// that the kernel does not write out.
bool warp_shuffle_sum() {
    std::vector<int> values(256);
    for (int i = 0; i < 256; ++i) values[i] = i % 13 - 6;
    DeviceArray<int> in(256), out(8);
    in.upload(values);
    if (launch_and_wait(&race_test::warp_shuffle_sum_kernel, 2, 128, 0, nullptr, static_cast<const int*>(in.data),
                        out.data) != cudaSuccess)
        return false;
    const std::vector<int> r = out.download();
    // Warp w owns elements w * 32 to w * 32 + 31, counted across both blocks.
    for (int w = 0; w < 8; ++w)
        if (r[w] != std::accumulate(values.begin() + w * 32, values.begin() + (w + 1) * 32, 0)) return false;
    return true;
}

// The same exchange between blocks as grid_phases, from a kernel that syncs unconditionally, so
// the values are always checked.
bool grid_two_phase() {
    const unsigned blocks = 3, threads = 64, n = blocks * threads;
    DeviceArray<int> slots(n), out(n);
    int* s = slots.data;
    int* o = out.data;
    void* args[] = {&s, &o};
    if (cooperative_and_wait(&race_test::grid_two_phase_kernel, dim3(blocks), dim3(threads), args, 0, nullptr) !=
        cudaSuccess)
        return false;
    const std::vector<int> r = out.download();
    for (unsigned i = 0; i < n; ++i)
        if (r[i] != static_cast<int>((i + threads) % n) * 7) return false;
    return true;
}

// A producer kernel fills a buffer on one stream, a consumer kernel reads it
// on another; the host waits for the device before it looks. What CUDA orders
// (one stream, the legacy stream and a blocking stream either way, an event
// waited for) is silent; the rest is reported.
enum class Kind { legacy, blocking, non_blocking, per_thread };

// Returns a built-in handle for legacy and per_thread and a newly created stream for the other
// two, so two calls with the same created kind give two distinct streams. The caller destroys the
// created ones.
cudaStream_t make_stream(Kind kind) {
    cudaStream_t s = nullptr;
    switch (kind) {
        case Kind::legacy: return cudaStreamLegacy;
        case Kind::per_thread: return cudaStreamPerThread;
        // A stream created without flags synchronises with the legacy stream;
        // cudaStreamNonBlocking in the next case switches that off. The ordered and unordered
        // pairs in cases() rest on this difference.
        case Kind::blocking: cudaStreamCreate(&s); return s;
        case Kind::non_blocking: cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking); return s;
    }
    return s;
}

// Launches fill_kernel and then add_one_kernel on the same buffer, with nothing but the stream
// kinds and the optional event to order them. Nothing waits between the two launches, as a host
// wait there would order them and hide the race.
bool stream_pair(Kind producer_kind, Kind consumer_kind, bool event_wait) {
    const unsigned blocks = 2, threads = 64, n = blocks * threads;
    DeviceArray<int> data(n), out(n);
    const cudaStream_t producer = make_stream(producer_kind);
    const cudaStream_t consumer = make_stream(consumer_kind);
    cudaEvent_t written = nullptr;
    if (cudaEventCreateWithFlags(&written, cudaEventDisableTiming) != cudaSuccess) return false;
    bool ok = cpu_device::launch(&race_test::fill_kernel, blocks, threads, 0, producer, data.data, 3) == cudaSuccess;
    if (event_wait) {
        // Recorded after the producer's launch, so the event covers that kernel, and waited for
        // before the consumer's launch, as a stream wait holds back only work submitted later.
        ok &= cudaEventRecord(written, producer) == cudaSuccess;
        ok &= cudaStreamWaitEvent(consumer, written, 0) == cudaSuccess;
    }
    ok &= cpu_device::launch(&race_test::add_one_kernel, blocks, threads, 0, consumer,
                             static_cast<const int*>(data.data), out.data) == cudaSuccess;
    // Orders both kernels before the host's download, so a report can only concern the two
    // kernels.
    ok &= cudaDeviceSynchronize() == cudaSuccess;
    const std::vector<int> r = out.download();
    // The producer stores i * 3 and the consumer adds 1: element 5 expects 16.
    for (unsigned i = 0; i < n; ++i) ok &= r[i] == static_cast<int>(i) * 3 + 1;
    cudaEventDestroy(written);
    // Only the streams that make_stream created are destroyed; the legacy and per-thread handles
    // belong to the runtime.
    for (const auto& [kind, stream] : {std::pair{producer_kind, producer}, std::pair{consumer_kind, consumer}})
        if (kind == Kind::blocking || kind == Kind::non_blocking) ok &= cudaStreamDestroy(stream) == cudaSuccess;
    return ok;
}

// A kernel's results copied to pinned host memory in stream order; the host
// reads them with or without waiting for the stream.
constexpr int HOST_COPY_LINE = __LINE__ + 11;
constexpr int HOST_READ_LINE = __LINE__ + 14;
bool host_read_after_copy(bool synchronise) {
    const unsigned threads = 64;
    DeviceArray<int> data(threads);
    int* pinned = nullptr;
    cudaStream_t stream = nullptr;
    if (cudaMallocHost(&pinned, threads * sizeof(int)) != cudaSuccess ||
        cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking) != cudaSuccess)
        return false;
    bool ok = cpu_device::launch(&race_test::fill_kernel, 1, threads, 0, stream, data.data, 2) == cudaSuccess;
    ok &= cudaMemcpyAsync(pinned, data.data, threads * sizeof(int), cudaMemcpyDeviceToHost, stream) ==
          cudaSuccess;
    if (synchronise) ok &= cudaStreamSynchronize(stream) == cudaSuccess;
    long long sum = 0;
    for (unsigned i = 0; i < threads; ++i) sum += pinned[i];
    // The kernel stored 2 * i, so 64 elements sum to 64 * 63 = 4032. HOST_COPY_LINE and
    // HOST_READ_LINE count lines from their own definitions down to the async copy and to the
    // summing loop above, so adding or removing a line in that stretch, even a comment, means
    // adjusting the offsets.
    ok &= sum == 2ll * threads * (threads - 1) / 2;
    // Needed even when synchronise is false: the copy must have finished before its destination is
    // freed.
    ok &= cudaStreamSynchronize(stream) == cudaSuccess;
    cudaFreeHost(pinned);
    cudaStreamDestroy(stream);
    return ok;
}

// Maps each case's name to the code the child runs. The names are the only link between the
// parent's test tables and this one: run_case passes a name through the environment and main looks
// it up here. A new case needs an entry here and one in either racy_cases or the SilentKernel
// list.
const std::map<std::string, std::function<bool()>>& cases() {
    // Built on the first call and kept until the process ends, so the returned reference and
    // main's iterators into it stay valid.
    static const std::map<std::string, std::function<bool()>> table = {
        {"shared_neighbour", [] { return shared_neighbour(false); }},
        {"shared_neighbour_fixed", [] { return shared_neighbour(true); }},
        {"global_counter", [] { return global_counter(false); }},
        {"global_counter_fixed", [] { return global_counter(true); }},
        {"warp_neighbour", [] { return warp_neighbour(false); }},
        {"warp_neighbour_fixed", [] { return warp_neighbour(true); }},
        {"divergent_reduction", [] { return divergent_reduction(false); }},
        {"divergent_reduction_fixed", [] { return divergent_reduction(true); }},
        {"half_warp", [] { return half_warp(false); }},
        {"half_warp_fixed", [] { return half_warp(true); }},
        {"barrier_blocks", [] { return barrier_blocks(false); }},
        {"barrier_blocks_fixed", [] { return barrier_blocks(true); }},
        {"grid_phases", [] { return grid_phases(false); }},
        {"grid_phases_fixed", [] { return grid_phases(true); }},
        {"block_scan", block_scan},
        {"tree_reduction", tree_reduction},
        {"histogram", histogram},
        {"warp_shuffle_sum", warp_shuffle_sum},
        {"grid_two_phase", grid_two_phase},
        // Unordered by CUDA.
        {"two_non_blocking_streams", [] { return stream_pair(Kind::non_blocking, Kind::non_blocking, false); }},
        {"two_blocking_streams", [] { return stream_pair(Kind::blocking, Kind::blocking, false); }},
        {"non_blocking_then_legacy", [] { return stream_pair(Kind::non_blocking, Kind::legacy, false); }},
        {"legacy_then_non_blocking", [] { return stream_pair(Kind::legacy, Kind::non_blocking, false); }},
        // Ordered by CUDA.
        {"same_stream", [] { return stream_pair(Kind::legacy, Kind::legacy, false); }},
        {"blocking_then_legacy", [] { return stream_pair(Kind::blocking, Kind::legacy, false); }},
        {"legacy_then_blocking", [] { return stream_pair(Kind::legacy, Kind::blocking, false); }},
        {"per_thread_then_legacy", [] { return stream_pair(Kind::per_thread, Kind::legacy, false); }},
        {"legacy_then_per_thread", [] { return stream_pair(Kind::legacy, Kind::per_thread, false); }},
        {"event_between_non_blocking_streams", [] { return stream_pair(Kind::non_blocking, Kind::non_blocking, true); }},
        {"event_between_blocking_streams", [] { return stream_pair(Kind::blocking, Kind::blocking, true); }},
        {"event_from_non_blocking_to_legacy", [] { return stream_pair(Kind::non_blocking, Kind::legacy, true); }},
        {"event_from_legacy_to_non_blocking", [] { return stream_pair(Kind::legacy, Kind::non_blocking, true); }},
        {"host_read_after_copy", [] { return host_read_after_copy(false); }},
        {"host_read_after_copy_synchronised", [] { return host_read_after_copy(true); }},
    };
    return table;
}

struct ChildRun {
    // Stays -1 if no pipe could be made; with the output empty as well, both kinds of test then
    // fail.
    int exit_code = -1;
    std::string output;  // the child's standard error
};

// Starts this executable again for one case and collects its standard error and exit status. A
// fresh process image gives each case its own sanitizer state, so one race neither fails the
// parent nor colours the next case.
ChildRun run_case(const std::string& name) {
    ChildRun run;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        // Only standard error is captured; the child's standard output still goes where the
        // parent's goes.
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        // Set after the fork, so the parent's own environment stays without the variable and later
        // children each get their own name.
        setenv("CPU_DEVICE_RACE_CASE", name.c_str(), 1);
        execl("/proc/self/exe", "cpu_device_racecheck_tests", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and stream buffers inherited
        // from the parent, which would otherwise run or be flushed twice.
        _exit(127);
    }
    // The parent's copy of the write end must go first: read reports end of file only when no
    // writer is left, so the loop below would never finish.
    close(pipe_fds[1]);
    char buffer[4096];
    // The pipe is drained before waitpid, not after: a report longer than the pipe's capacity
    // would block the child in write while the parent waited for it to exit.
    ssize_t got;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<std::size_t>(got));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is folded into the same number the way shells do it: SIGABRT (6) becomes
    // 134.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// What a racy case's report must contain. The strings are matched as parts of the report's text,
// so a change in the checker's wording has to be followed here.
struct RacyCase {
    const char* name;
    const char* kernel;      // as the summary's first line names it
    const char* space;       // the address space the summary names
    int line_a, line_b;      // the two accesses' lines (equal when one line races with itself)
    // A prefix of the text after " by " in the report. It is cut short where the schedule decides
    // which thread is caught: "block (" accepts any GPU thread.
    const char* thread_a;    // a thread the report names
    const char* thread_b;
    const char* file = "race_kernels.h";  // of the two lines
};

// Gives the form file:line, such as race_kernels.h:40; as it is searched for inside the report, a
// directory in front of the file name does no harm.
std::string at_line(const RacyCase& c, int line) { return std::string(c.file) + ":" + std::to_string(line); }

// The lines come from the *_LINE constants, so they follow edits elsewhere in the files. Only
// global_counter can name both threads in full, since thread 0 of each of its two blocks are the
// only ones to touch the counter.
const RacyCase racy_cases[] = {
    {"shared_neighbour", "shared_neighbour_kernel<false>", "on shared memory", race_test::SHARED_WRITE_LINE,
     race_test::SHARED_READ_LINE, "block (0,0,0) thread (", "block (0,0,0) thread ("},
    {"global_counter", "global_counter_kernel<false>", "on global memory", race_test::GLOBAL_UPDATE_LINE,
     race_test::GLOBAL_UPDATE_LINE, "block (0,0,0) thread (0,0,0)", "block (1,0,0) thread (0,0,0)"},
    {"warp_neighbour", "warp_neighbour_kernel<false>", "on shared memory", race_test::WARP_WRITE_LINE,
     race_test::WARP_READ_LINE, "block (0,0,0) thread (", "block (0,0,0) thread ("},
    {"divergent_reduction", "divergent_reduction_kernel<false>", "on shared memory", race_test::DIVERGENT_STORE_LINE,
     race_test::DIVERGENT_SUM_LINE, "block (0,0,0) thread (", "block (0,0,0) thread ("},
    // A synchronisation orders its own participants only.
    {"half_warp", "half_warp_kernel<false>", "on shared memory", race_test::HALF_WARP_WRITE_LINE,
     race_test::HALF_WARP_READ_LINE, "block (0,0,0) thread (", "block (0,0,0) thread ("},
    {"barrier_blocks", "barrier_blocks_kernel<false>", "on global memory", race_test::BARRIER_WRITE_LINE,
     race_test::BARRIER_READ_LINE, "block (", "block ("},
    {"grid_phases", "grid_phases_kernel<false>", "on global memory", race_test::GRID_WRITE_LINE,
     race_test::GRID_READ_LINE, "block (", "block ("},
    // Stream order and host copies: what the GPU's streams and copies leave unordered.
    {"two_non_blocking_streams", "add_one_kernel", "on global memory", race_test::STREAM_WRITE_LINE,
     race_test::STREAM_READ_LINE, "block (", "block ("},
    {"two_blocking_streams", "add_one_kernel", "on global memory", race_test::STREAM_WRITE_LINE,
     race_test::STREAM_READ_LINE, "block (", "block ("},
    {"non_blocking_then_legacy", "add_one_kernel", "on global memory", race_test::STREAM_WRITE_LINE,
     race_test::STREAM_READ_LINE, "block (", "block ("},
    {"legacy_then_non_blocking", "add_one_kernel", "on global memory", race_test::STREAM_WRITE_LINE,
     race_test::STREAM_READ_LINE, "block (", "block ("},
    {"host_read_after_copy", "outside kernels", "on pinned host memory", HOST_READ_LINE, HOST_COPY_LINE,
     "the main host thread", "a copy in stream order", "test_racecheck.cpp"},
};

class RacyKernel : public testing::TestWithParam<RacyCase> {};

// Runs the case in a child and checks the outcome from coarse to fine: exit status, presence of
// both reports, then the summary's kernel, address space, lines and threads.
TEST_P(RacyKernel, IsReportedAndFailsTheRun) {
    const RacyCase& c = GetParam();
    const ChildRun run = run_case(c.name);
    EXPECT_NE(run.exit_code, 0) << run.output;
    // main returns 3 when the case itself returned false, which would be a non-zero status with no
    // race behind it.
    EXPECT_NE(run.exit_code, 3) << "the case itself went wrong:\n" << run.output;
    const std::size_t summary = run.output.find("cpu_device race check: data race ");
    // An ASSERT, as the rest cannot go on without the summary: substr at npos would throw.
    ASSERT_NE(summary, std::string::npos) << run.output;
    EXPECT_NE(run.output.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << run.output;
    // Cut at the summary so that the sanitizer's own report before it cannot satisfy the checks
    // that follow.
    const std::string report = run.output.substr(summary);
    const std::string first_line = report.substr(0, report.find('\n'));
    EXPECT_NE(first_line.find(c.kernel), std::string::npos) << report;
    EXPECT_NE(first_line.find(c.space), std::string::npos) << report;
    EXPECT_NE(report.find(at_line(c, c.line_a)), std::string::npos) << report;
    EXPECT_NE(report.find(at_line(c, c.line_b)), std::string::npos) << report;
    // Two GPU threads, each named by block and thread (in either order).
    std::vector<std::string> who;
    // Takes the rest of the line after each of the first two " by " marks; the 4 is the length of
    // that mark. A line ending in " by block (0,0,0) thread (3,0,0)" yields "block (0,0,0) thread
    // (3,0,0)".
    for (std::size_t at = report.find(" by "); at != std::string::npos && who.size() < 2; at = report.find(" by ", at + 1))
        who.push_back(report.substr(at + 4, report.find('\n', at) - at - 4));
    ASSERT_EQ(who.size(), 2u) << report;
    // Where both prefixes are the same, this is the check that two different threads are named.
    EXPECT_NE(who[0], who[1]) << report;
    // True if line starts with prefix: rfind with position 0 can match only at the start.
    const auto names = [](const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; };
    EXPECT_TRUE((names(who[0], c.thread_a) && names(who[1], c.thread_b)) ||
                (names(who[0], c.thread_b) && names(who[1], c.thread_a)))
        << report;
}

// The case name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, RacyKernel, testing::ValuesIn(racy_cases),
                         [](const testing::TestParamInfo<RacyCase>& info) { return std::string(info.param.name); });

class SilentKernel : public testing::TestWithParam<const char*> {};

// Exit status 0 already means right results and no reported race; the two searches also reject any
// message from the sanitizer or the checker printed along the way.
TEST_P(SilentKernel, RunsCleanWithRightResults) {
    const ChildRun run = run_case(GetParam());
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output.find("ThreadSanitizer"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("race check"), std::string::npos) << run.output;
}

// These names are looked up in cases() by the child; a misspelt one comes back as exit code 2 and
// fails its test.
INSTANTIATE_TEST_SUITE_P(Table, SilentKernel,
                         testing::Values("shared_neighbour_fixed", "global_counter_fixed", "warp_neighbour_fixed",
                                         "divergent_reduction_fixed", "half_warp_fixed", "barrier_blocks_fixed",
                                         "grid_phases_fixed", "block_scan", "tree_reduction", "histogram",
                                         "warp_shuffle_sum", "grid_two_phase", "same_stream",
                                         "blocking_then_legacy", "legacy_then_blocking", "per_thread_then_legacy",
                                         "legacy_then_per_thread", "event_between_non_blocking_streams",
                                         "event_between_blocking_streams", "event_from_non_blocking_to_legacy",
                                         "event_from_legacy_to_non_blocking", "host_read_after_copy_synchronised"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace

// Plays both roles: with CPU_DEVICE_RACE_CASE set it runs that one case and exits without touching
// GoogleTest, otherwise it is the parent that runs the tests and starts the children.
int main(int argc, char** argv) {
    if (const char* name = std::getenv("CPU_DEVICE_RACE_CASE")) {
        const auto it = cases().find(name);
        if (it == cases().end()) {
            std::fprintf(stderr, "unknown race case %s\n", name);
            return 2;
        }
        // A reported race makes the sanitizer's exit status non-zero.
        return it->second() ? 0 : 3;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
