// The 3-vector of every record: three packed floats x, y, z.
#pragma once

#include "platform.h"

#include <type_traits>
#include "mat3x3.h"

struct AABB;
struct Vec3_f16;

struct Vec3 {
    float x, y, z;

    __host__ __device__ Vec3 operator+(Vec3 const& b) const { return {x + b.x, y + b.y, z + b.z}; }
    __host__ __device__ Vec3 operator-(Vec3 const& b) const { return {x - b.x, y - b.y, z - b.z}; }
    __host__ __device__ Vec3 operator*(float s) const { return {x * s, y * s, z * s}; }
    __host__ __device__ Vec3& operator+=(Vec3 const& b) {
        x += b.x;
        y += b.y;
        z += b.z;
        return *this;
    }
    // One reciprocal, three multiplications.
    __host__ __device__ Vec3 operator/(float s) const {
        const float inv = 1.0f / s;
        return {x * inv, y * inv, z * inv};
    }

    __host__ __device__ float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }

    __host__ __device__ float length2() const { return x * x + y * y + z * z; }
    __host__ __device__ float length() const { return sqrtf(length2()); }
    __host__ __device__ float inv_length() const { return rsqrtf(length2()); }
    __host__ __device__ float dot(Vec3 const& b) const { return x * b.x + y * b.y + z * b.z; }

    __host__ __device__ static Vec3 cross(Vec3 const& a, Vec3 const& b) {
        return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    }

    // Row i, column j = this[i] * b[j].
    __host__ __device__ Mat3x3 outer_product(Vec3 const& b) const {
        return {{x * b.x, x * b.y, x * b.z,
                 y * b.x, y * b.y, y * b.z,
                 z * b.x, z * b.y, z * b.z}};
    }

    // A bare position stands wherever an element's centre is asked for.
    __host__ __device__ Vec3 centroid() const { return *this; }

    // Both corners at the vector; defined in aabb.h.
    __host__ __device__ AABB get_aabb() const;

    // Exact widening of three halves.
    __host__ __device__ static Vec3 from_f16(Vec3_f16 const& v);
};

// Componentwise s / v (1 / extent: a zero component gives infinity).
__host__ __device__ inline Vec3 operator/(float s, Vec3 const& v) {
    return {s / v.x, s / v.y, s / v.z};
}

struct Vec3_f16 {
    __half x, y, z;

    // Narrowing with round-to-nearest-even.
    __host__ __device__ static Vec3_f16 from_float(Vec3 const& v) {
        Vec3_f16 r;
        r.x = __float2half_rn(v.x);
        r.y = __float2half_rn(v.y);
        r.z = __float2half_rn(v.z);
        return r;
    }
    __host__ __device__ Vec3_f16& operator=(Vec3 const& v) {
        *this = from_float(v);
        return *this;
    }
};

__host__ __device__ inline Vec3 Vec3::from_f16(Vec3_f16 const& v) {
    return {__half2float(v.x), __half2float(v.y), __half2float(v.z)};
}

static_assert(sizeof(Vec3) == 12 && std::is_trivially_copyable<Vec3>::value, "Vec3 is 3 packed floats");
static_assert(sizeof(Vec3_f16) == 6 && std::is_trivially_copyable<Vec3_f16>::value, "Vec3_f16 is 3 halves");
