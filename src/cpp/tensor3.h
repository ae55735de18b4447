// The stored second-order tensor: 6 rows in pair order (xx, xy, xz, yy, yz, zz),
// each row the 3 normal components; value 3r + i is row r, column i. The full
// tensor T[j][k][i] is symmetric in j and k, so only these 18 values are kept.
#pragma once

#include "platform.h"

#include <type_traits>

struct Tensor3_f16_compressed;

struct Tensor3_compressed {
    float data[18];

    __host__ __device__ float& operator()(int pair, int i) { return data[3 * pair + i]; }
    __host__ __device__ float operator()(int pair, int i) const { return data[3 * pair + i]; }

    __host__ __device__ Tensor3_compressed operator+(Tensor3_compressed const& o) const {
        Tensor3_compressed r;
        for (int k = 0; k < 18; ++k) r.data[k] = data[k] + o.data[k];
        return r;
    }
    __host__ __device__ Tensor3_compressed& operator+=(Tensor3_compressed const& o) {
        for (int k = 0; k < 18; ++k) data[k] += o.data[k];
        return *this;
    }

    // Exact widening (every half is a float).
    __host__ __device__ static Tensor3_compressed from_f16(Tensor3_f16_compressed const& t);
};

struct Tensor3_f16_compressed {
    __half data[18];

    // Narrowing with round-to-nearest-even.
    __host__ __device__ Tensor3_f16_compressed& operator=(Tensor3_compressed const& t) {
        for (int k = 0; k < 18; ++k) data[k] = __float2half_rn(t.data[k]);
        return *this;
    }
};

__host__ __device__ inline Tensor3_compressed Tensor3_compressed::from_f16(
    Tensor3_f16_compressed const& t) {
    Tensor3_compressed r;
    for (int k = 0; k < 18; ++k) r.data[k] = __half2float(t.data[k]);
    return r;
}

// Pair number of the index pair (j, k), symmetric in its arguments.
__host__ __device__ inline int pair_index(int j, int k) {
    const int lo = j < k ? j : k;
    const int hi = j < k ? k : j;
    // xx xy xz | yy yz | zz
    return lo == 0 ? hi : (lo == 1 ? 2 + hi : 5);
}

static_assert(sizeof(Tensor3_compressed) == 72 && std::is_trivially_copyable<Tensor3_compressed>::value,
              "Tensor3_compressed is 18 floats");
static_assert(sizeof(Tensor3_f16_compressed) == 36 && std::is_trivially_copyable<Tensor3_f16_compressed>::value,
              "Tensor3_f16_compressed is 18 halves");
