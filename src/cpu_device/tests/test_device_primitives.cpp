// The CUB-shaped device-wide primitives: the temporary-storage protocol, the
// stable radix sort over a bit range (both forms) against std::stable_sort,
// and the reductions against host folds.
#include "test_runtime_fixture.h"

#include "cpu_device/cpu_device.h"

#include <cub/device/device_radix_sort.cuh>
#include <cub/device/device_reduce.cuh>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

template <typename T>
struct Device {
    T* data = nullptr;
    std::size_t n = 0;
    explicit Device(const std::vector<T>& host) : n(host.size()) {
        EXPECT_EQ(cudaMalloc(&data, std::max<std::size_t>(n, 1) * sizeof(T)), cudaSuccess);
        if (n) {
            EXPECT_EQ(cudaMemcpy(data, host.data(), n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
        }
    }
    ~Device() { cudaFree(data); }
    std::vector<T> get(const T* from) const {
        std::vector<T> host(n);
        if (n) {
            EXPECT_EQ(cudaMemcpy(host.data(), from, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        }
        return host;
    }
};

struct SortCase {
    const char* name;
    std::size_t n;
    int begin_bit, end_bit;
    unsigned distinct_low;  // keys repeat their low bits this often (ties test stability)
};

class RadixSort : public RuntimeTest, public testing::WithParamInterface<SortCase> {};

std::vector<std::uint64_t> keys_for(const SortCase& c) {
    std::mt19937_64 rng(c.n * 31 + static_cast<unsigned>(c.begin_bit));
    std::vector<std::uint64_t> keys(c.n);
    for (auto& k : keys) k = (rng() & ~std::uint64_t(c.distinct_low - 1)) | (rng() % c.distinct_low);
    return keys;
}

// The order std::stable_sort gives on the bits [begin, end).
std::vector<unsigned> reference_order(const std::vector<std::uint64_t>& keys, int begin, int end) {
    std::vector<unsigned> order(keys.size());
    std::iota(order.begin(), order.end(), 0u);
    const std::uint64_t mask = end - begin >= 64 ? ~0ull : ((1ull << (end - begin)) - 1);
    std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) {
        return ((keys[a] >> begin) & mask) < ((keys[b] >> begin) & mask);
    });
    return order;
}

TEST_P(RadixSort, DoubleBufferFormIsStableOverTheBitRange) {
    const SortCase& c = GetParam();
    const std::vector<std::uint64_t> keys = keys_for(c);
    std::vector<unsigned> identity(c.n);
    std::iota(identity.begin(), identity.end(), 0u);
    Device<std::uint64_t> k0(keys), k1(keys);
    Device<unsigned> v0(identity), v1(identity);
    cub::DoubleBuffer<std::uint64_t> dk(k0.data, k1.data);
    cub::DoubleBuffer<unsigned> dv(v0.data, v1.data);
    std::size_t bytes = 0;
    ASSERT_EQ(cub::DeviceRadixSort::SortPairs(nullptr, bytes, dk, dv, c.n, c.begin_bit, c.end_bit), cudaSuccess);
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(dk.Current(), k0.data);  // the size query sorts nothing
    void* temp = nullptr;
    ASSERT_EQ(cudaMalloc(&temp, bytes), cudaSuccess);
    ASSERT_EQ(cub::DeviceRadixSort::SortPairs(temp, bytes, dk, dv, c.n, c.begin_bit, c.end_bit), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<unsigned> order = reference_order(keys, c.begin_bit, c.end_bit);
    const std::vector<unsigned> got = v0.get(dv.Current());
    EXPECT_EQ(got, order);
    const std::vector<std::uint64_t> sorted = k0.get(dk.Current());
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(sorted[i], keys[order[i]]) << i;
    cudaFree(temp);
}

TEST_P(RadixSort, PointerFormLeavesTheInputs) {
    const SortCase& c = GetParam();
    const std::vector<std::uint64_t> keys = keys_for(c);
    std::vector<unsigned> identity(c.n);
    std::iota(identity.begin(), identity.end(), 0u);
    Device<std::uint64_t> kin(keys), kout(std::vector<std::uint64_t>(c.n, 0));
    Device<unsigned> vin(identity), vout(std::vector<unsigned>(c.n, 0));
    std::size_t bytes = 0;
    ASSERT_EQ(cub::DeviceRadixSort::SortPairs(nullptr, bytes, kin.data, kout.data, vin.data, vout.data, c.n,
                                              c.begin_bit, c.end_bit),
              cudaSuccess);
    void* temp = nullptr;
    ASSERT_EQ(cudaMalloc(&temp, std::max<std::size_t>(bytes, 1)), cudaSuccess);
    ASSERT_EQ(cub::DeviceRadixSort::SortPairs(temp, bytes, kin.data, kout.data, vin.data, vout.data, c.n,
                                              c.begin_bit, c.end_bit),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(vout.get(vout.data), reference_order(keys, c.begin_bit, c.end_bit));
    EXPECT_EQ(kin.get(kin.data), keys);
    EXPECT_EQ(vin.get(vin.data), identity);
    cudaFree(temp);
}

INSTANTIATE_TEST_SUITE_P(Cases, RadixSort,
                         testing::Values(SortCase{"empty", 0, 0, 64, 2}, SortCase{"one", 1, 0, 64, 2},
                                         SortCase{"below_a_tile", cpu_device::primitives::kTile - 1, 0, 64, 16},
                                         SortCase{"tiles_and_a_part", 3 * cpu_device::primitives::kTile + 17, 0, 63, 4},
                                         SortCase{"morton_bits", 20000, 0, 30, 8},
                                         SortCase{"middle_bits", 9000, 8, 17, 2},
                                         SortCase{"no_bits", 100, 5, 5, 2}),
                         [](const testing::TestParamInfo<SortCase>& info) { return std::string(info.param.name); });

TEST_F(RuntimeTest, RadixSortRefusesTooLittleStorageAndBadBits) {
    std::vector<std::uint64_t> keys(5000, 3);
    Device<std::uint64_t> k0(keys), k1(keys);
    Device<unsigned> v0(std::vector<unsigned>(5000, 0)), v1(std::vector<unsigned>(5000, 0));
    cub::DoubleBuffer<std::uint64_t> dk(k0.data, k1.data);
    cub::DoubleBuffer<unsigned> dv(v0.data, v1.data);
    std::size_t bytes = 0;
    ASSERT_EQ(cub::DeviceRadixSort::SortPairs(nullptr, bytes, dk, dv, 5000), cudaSuccess);
    void* temp = nullptr;
    ASSERT_EQ(cudaMalloc(&temp, bytes), cudaSuccess);
    std::size_t too_few = 64;
    EXPECT_EQ(cub::DeviceRadixSort::SortPairs(temp, too_few, dk, dv, 5000), cudaErrorInvalidValue);
    EXPECT_EQ(cub::DeviceRadixSort::SortPairs(temp, bytes, dk, dv, 5000, 0, 65), cudaErrorInvalidValue);
    EXPECT_EQ(dk.selector, 0);
    cudaFree(temp);
}

struct ReduceCase {
    const char* name;
    std::size_t n;
};

class Reduction : public RuntimeTest, public testing::WithParamInterface<ReduceCase> {};

TEST_P(Reduction, SumMaxMinACustomOperatorAndATransform) {
    const std::size_t n = GetParam().n;
    std::vector<long long> values(n);
    std::mt19937 rng(static_cast<unsigned>(n));
    for (auto& v : values) v = static_cast<long long>(rng() % 2000001) - 1000000;
    Device<long long> in(values), out(std::vector<long long>(5, 0));
    const auto run = [&](auto&& call) {
        std::size_t bytes = 0;
        EXPECT_EQ(call(nullptr, bytes), cudaSuccess);
        void* temp = nullptr;
        EXPECT_EQ(cudaMalloc(&temp, bytes), cudaSuccess);
        EXPECT_EQ(call(temp, bytes), cudaSuccess);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        cudaFree(temp);
    };
    run([&](void* t, std::size_t& b) { return cub::DeviceReduce::Sum(t, b, in.data, out.data + 0, n); });
    run([&](void* t, std::size_t& b) { return cub::DeviceReduce::Max(t, b, in.data, out.data + 1, n); });
    run([&](void* t, std::size_t& b) { return cub::DeviceReduce::Min(t, b, in.data, out.data + 2, n); });
    // An operator of the caller's, with an initial value of its own.
    run([&](void* t, std::size_t& b) {
        return cub::DeviceReduce::Reduce(t, b, in.data, out.data + 3, n,
                                         [](long long a, long long x) { return a | (x & 0x7ff0); }, 7ll);
    });
    // Each item transformed before the fold (its square's residue), the
    // initial value added once.
    const auto residue = [](long long x) { return (x * x) % 1009; };
    run([&](void* t, std::size_t& b) {
        return cub::DeviceReduce::TransformReduce(t, b, in.data, out.data + 4, n, cub::Sum(), residue, -3ll);
    });
    const std::vector<long long> got = out.get(out.data);
    EXPECT_EQ(got[0], std::accumulate(values.begin(), values.end(), 0ll));
    EXPECT_EQ(got[1], n ? *std::max_element(values.begin(), values.end()) : std::numeric_limits<long long>::lowest());
    EXPECT_EQ(got[2], n ? *std::min_element(values.begin(), values.end()) : std::numeric_limits<long long>::max());
    long long bits = 7;
    for (long long v : values) bits |= v & 0x7ff0;
    EXPECT_EQ(got[3], bits);
    long long residues = -3;
    for (long long v : values) residues += residue(v);
    EXPECT_EQ(got[4], residues);
}

INSTANTIATE_TEST_SUITE_P(Cases, Reduction,
                         testing::Values(ReduceCase{"empty", 0}, ReduceCase{"one", 1},
                                         ReduceCase{"one_tile", cpu_device::primitives::kTile},
                                         ReduceCase{"many_tiles", 3 * cpu_device::primitives::kTile + 5}),
                         [](const testing::TestParamInfo<ReduceCase>& info) { return std::string(info.param.name); });

}  // namespace
