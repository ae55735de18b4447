// Small matrices of the expansion records. Index convention: row i is a
// component of the position offset, column j a component of the normal.
#pragma once

#include "platform.h"

#include <type_traits>

// 9 floats, row-major: value 3i + j is row i, column j.
struct Mat3x3_f16;

struct Mat3x3 {
    float data[9];

    __host__ __device__ float& operator()(int i, int j) { return data[3 * i + j]; }
    __host__ __device__ float operator()(int i, int j) const { return data[3 * i + j]; }

    __host__ __device__ Mat3x3 operator+(Mat3x3 const& o) const {
        Mat3x3 r;
        for (int k = 0; k < 9; ++k) r.data[k] = data[k] + o.data[k];
        return r;
    }
    __host__ __device__ Mat3x3& operator+=(Mat3x3 const& o) {
        for (int k = 0; k < 9; ++k) data[k] += o.data[k];
        return *this;
    }

    // Exact widening (every half is a float).
    __host__ __device__ static Mat3x3 from_f16(Mat3x3_f16 const& m);
};

// 9 halves, same order as Mat3x3.
struct Mat3x3_f16 {
    __half data[9];

    // Narrowing with round-to-nearest-even (overflow to infinity, underflow to
    // signed zero).
    __host__ __device__ Mat3x3_f16& operator=(Mat3x3 const& m) {
        for (int k = 0; k < 9; ++k) data[k] = __float2half_rn(m.data[k]);
        return *this;
    }
};

__host__ __device__ inline Mat3x3 Mat3x3::from_f16(Mat3x3_f16 const& m) {
    Mat3x3 r;
    for (int k = 0; k < 9; ++k) r.data[k] = __half2float(m.data[k]);
    return r;
}

// Symmetric 3x3 matrix: 6 floats in pair order xx, xy, xz, yy, yz, zz.
struct SymMat3x3 {
    float data[6];

    __host__ __device__ SymMat3x3 operator+(SymMat3x3 const& o) const {
        SymMat3x3 r;
        for (int p = 0; p < 6; ++p) r.data[p] = data[p] + o.data[p];
        return r;
    }
    __host__ __device__ SymMat3x3 operator*(float s) const {
        SymMat3x3 r;
        for (int p = 0; p < 6; ++p) r.data[p] = data[p] * s;
        return r;
    }
};

static_assert(sizeof(Mat3x3) == 36 && std::is_trivially_copyable<Mat3x3>::value, "Mat3x3 is 9 floats");
static_assert(sizeof(Mat3x3_f16) == 18 && std::is_trivially_copyable<Mat3x3_f16>::value, "Mat3x3_f16 is 9 halves");
static_assert(sizeof(SymMat3x3) == 24 && std::is_trivially_copyable<SymMat3x3>::value, "SymMat3x3 is 6 floats");
