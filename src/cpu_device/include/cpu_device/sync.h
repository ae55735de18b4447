// Block barriers, warp shuffles and votes, and the cooperative groups the
// kernels use. A warp operation parks the calling fiber until every lane of
// its mask has arrived; the last lane computes all results at once.
#pragma once

#include "cpu_device/detail/scheduler.h"
#include "cpu_device/execution.h"

#include <cstring>
#include <type_traits>

#pragma GCC visibility push(hidden)

namespace cpu_device {
namespace detail {

template <typename T>
inline unsigned long long to_bits(const T& value) {
    static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= 8,
                  "warp shuffles move trivially copyable values of at most 8 bytes");
    unsigned long long bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    return bits;
}

template <typename T>
inline T from_bits(unsigned long long bits) {
    T value;
    std::memcpy(&value, &bits, sizeof(T));
    return value;
}

template <typename T>
inline T shuffle(WarpOp op, unsigned mask, const T& value, int param, int width) {
    return from_bits<T>(warp_exchange(op, mask, to_bits(value), param, width));
}

}  // namespace detail
}  // namespace cpu_device

inline void __syncthreads() { ::cpu_device::detail::block_barrier(0); }
// Exited threads do not take part: "all" and "any" are over the threads that arrived.
inline int __syncthreads_count(int predicate) {
    return static_cast<int>(::cpu_device::detail::block_barrier(predicate != 0) & 0xffffffffu);
}
inline int __syncthreads_and(int predicate) {
    const unsigned long long r = ::cpu_device::detail::block_barrier(predicate != 0);
    return (r & 0xffffffffu) == (r >> 32);
}
inline int __syncthreads_or(int predicate) {
    return (::cpu_device::detail::block_barrier(predicate != 0) & 0xffffffffu) != 0;
}

inline void __syncwarp(unsigned mask = 0xffffffffu) {
    ::cpu_device::detail::warp_exchange(::cpu_device::detail::kSyncWarp, mask, 0, 0, 32);
}

template <typename T>
inline T __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize) {
    return ::cpu_device::detail::shuffle(::cpu_device::detail::kShflIdx, mask, var, src_lane, width);
}
template <typename T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned int delta, int width = warpSize) {
    return ::cpu_device::detail::shuffle(::cpu_device::detail::kShflUp, mask, var,
                                         static_cast<int>(delta), width);
}
template <typename T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned int delta, int width = warpSize) {
    return ::cpu_device::detail::shuffle(::cpu_device::detail::kShflDown, mask, var,
                                         static_cast<int>(delta), width);
}
template <typename T>
inline T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize) {
    return ::cpu_device::detail::shuffle(::cpu_device::detail::kShflXor, mask, var, lane_mask, width);
}

inline unsigned __ballot_sync(unsigned mask, int predicate) {
    return static_cast<unsigned>(::cpu_device::detail::warp_exchange(
        ::cpu_device::detail::kBallot, mask, predicate != 0, 0, 32));
}
inline int __any_sync(unsigned mask, int predicate) {
    return static_cast<int>(::cpu_device::detail::warp_exchange(
        ::cpu_device::detail::kAny, mask, predicate != 0, 0, 32));
}
inline int __all_sync(unsigned mask, int predicate) {
    return static_cast<int>(::cpu_device::detail::warp_exchange(
        ::cpu_device::detail::kAll, mask, predicate != 0, 0, 32));
}
// The lanes that reach this call together, told apart from other calls by a
// marker of the call site.
#define __activemask()                                                                     \
    ::cpu_device::detail::active_lanes([]() -> const void* {                               \
        static const char cpu_device_activemask_site = 0;                                  \
        return &cpu_device_activemask_site;                                                \
    }())

template <typename T>
inline unsigned __match_any_sync(unsigned mask, T value) {
    return static_cast<unsigned>(::cpu_device::detail::warp_exchange(
        ::cpu_device::detail::kMatchAny, mask, ::cpu_device::detail::to_bits(value), 0, 32));
}
template <typename T>
inline unsigned __match_all_sync(unsigned mask, T value, int* predicate) {
    const unsigned result = static_cast<unsigned>(::cpu_device::detail::warp_exchange(
        ::cpu_device::detail::kMatchAll, mask, ::cpu_device::detail::to_bits(value), 0, 32));
    *predicate = result != 0;
    return result;
}

#define CPU_DEVICE_WARP_REDUCE(NAME, T, OP)                                                  \
    inline T NAME(unsigned mask, T value) {                                                \
        return static_cast<T>(::cpu_device::detail::warp_exchange(                         \
            ::cpu_device::detail::OP, mask, static_cast<unsigned>(value), 0, 32));          \
    }
CPU_DEVICE_WARP_REDUCE(__reduce_add_sync, unsigned, kReduceAdd)
CPU_DEVICE_WARP_REDUCE(__reduce_add_sync, int, kReduceAdd)
CPU_DEVICE_WARP_REDUCE(__reduce_min_sync, unsigned, kReduceMinU)
CPU_DEVICE_WARP_REDUCE(__reduce_min_sync, int, kReduceMinS)
CPU_DEVICE_WARP_REDUCE(__reduce_max_sync, unsigned, kReduceMaxU)
CPU_DEVICE_WARP_REDUCE(__reduce_max_sync, int, kReduceMaxS)
CPU_DEVICE_WARP_REDUCE(__reduce_and_sync, unsigned, kReduceAnd)
CPU_DEVICE_WARP_REDUCE(__reduce_or_sync, unsigned, kReduceOr)
CPU_DEVICE_WARP_REDUCE(__reduce_xor_sync, unsigned, kReduceXor)
#undef CPU_DEVICE_WARP_REDUCE

namespace cooperative_groups {

class thread_block {
public:
    void sync() const { __syncthreads(); }
    unsigned long long thread_rank() const {
        return ::cpu_device::detail::current_thread->linear;
    }
    unsigned long long size() const { return num_threads(); }
    unsigned long long num_threads() const {
        const dim3& d = ::cpu_device::detail::current_block->block_dim;
        return 1ull * d.x * d.y * d.z;
    }
    dim3 group_index() const { return ::cpu_device::detail::current_block->block_idx; }
    dim3 thread_index() const { return ::cpu_device::detail::current_thread->thread_idx; }
    dim3 group_dim() const { return ::cpu_device::detail::current_block->block_dim; }
    bool is_valid() const { return true; }
};

class grid_group {
public:
    void sync() const { ::cpu_device::detail::grid_barrier(); }
    bool is_valid() const { return ::cpu_device::detail::current_block->cooperative; }
    unsigned long long num_blocks() const {
        const dim3& g = ::cpu_device::detail::current_block->grid_dim;
        return 1ull * g.x * g.y * g.z;
    }
    unsigned long long block_rank() const {
        return ::cpu_device::detail::current_block->block_rank;
    }
    unsigned long long num_threads() const { return num_blocks() * thread_block().num_threads(); }
    unsigned long long size() const { return num_threads(); }
    unsigned long long thread_rank() const {
        return block_rank() * thread_block().num_threads() + thread_block().thread_rank();
    }
    dim3 group_dim() const { return ::cpu_device::detail::current_block->grid_dim; }
};

inline grid_group this_grid() { return grid_group(); }
inline thread_block this_thread_block() { return thread_block(); }
inline void sync(const thread_block& block) { block.sync(); }
inline void sync(const grid_group& grid) { grid.sync(); }

}  // namespace cooperative_groups

#pragma GCC visibility pop
