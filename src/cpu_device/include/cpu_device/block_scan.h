// Block-wide prefix sums with CUB's interface: every thread of the block calls
// the same member with a TempStorage that lives in shared memory. One thread
// scans the block's inputs between two barriers; inputs and outputs are kept
// apart so the storage may be reused by the next call without another barrier.
#pragma once

#include "cpu_device/detail/scheduler.h"
#include "cpu_device/sync.h"

namespace cpu_device {

template <typename T, int BLOCK_THREADS>
class BlockScan {
    static_assert(BLOCK_THREADS > 0 && BLOCK_THREADS <= 1024, "a block holds 1 to 1024 threads");

    struct Storage {
        T input[BLOCK_THREADS];
        T exclusive[BLOCK_THREADS];
        T aggregate;
    };

public:
    struct TempStorage {
        alignas(Storage) unsigned char bytes[sizeof(Storage)];
    };

    explicit BlockScan(TempStorage& storage)
        : storage_(*reinterpret_cast<Storage*>(storage.bytes)),
          rank_(detail::current_thread->linear) {}

    void ExclusiveSum(T input, T& output) {
        T aggregate;
        ExclusiveSum(input, output, aggregate);
    }

    void ExclusiveSum(T input, T& output, T& block_aggregate) {
        scan(input);
        output = storage_.exclusive[rank_];
        block_aggregate = storage_.aggregate;
    }

    void InclusiveSum(T input, T& output) {
        T aggregate;
        InclusiveSum(input, output, aggregate);
    }

    void InclusiveSum(T input, T& output, T& block_aggregate) {
        scan(input);
        output = storage_.exclusive[rank_] + input;
        block_aggregate = storage_.aggregate;
    }

private:
    void scan(T input) {
        storage_.input[rank_] = input;
        __syncthreads();
        if (rank_ == 0) {
            T running = T();
            for (int i = 0; i < BLOCK_THREADS; ++i) {
                storage_.exclusive[i] = running;
                running = running + storage_.input[i];
            }
            storage_.aggregate = running;
        }
        __syncthreads();
    }

    Storage& storage_;
    unsigned rank_;
};

}  // namespace cpu_device
