// Axis-aligned box with its quantised centre of mass and radius.
#pragma once

#include "platform.h"

#include <type_traits>
#include "vec3.h"
#include "center_of_mass.h"

struct AABB8BitApprox;

struct AABB {
    Vec3 min;
    Vec3 max;
    CenterOfMass_quantized com;

    // The identity of joins: min = +inf, max = -inf on every axis.
    __host__ __device__ static AABB empty() {
        return {{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}, {0, 0, 0, 0}};
    }

    __host__ __device__ Vec3 diagonal() const { return max - min; }
    __host__ __device__ float radius_sq() const { return 0.25f * diagonal().length2(); }

    // Decoded centre of mass against this box.
    __host__ __device__ Vec3 center() const { return com.get(min, diagonal()); }

    // Join of the two boxes; the centre is the weighted mean of the two decoded
    // centres, quantised anew into the joined box. max_distance is left 0.
    __host__ __device__ static AABB merge(AABB const& a, AABB const& b, unsigned wa, unsigned wb) {
        const float total = static_cast<float>(wa + wb);
        const float fa = static_cast<float>(wa) / total;
        const float fb = static_cast<float>(wb) / total;
        return join_with_center(a, b, a.center() * fa + b.center() * fb);
    }

    // As merge, with float weights; a zero total weighs both centres by one half.
    __host__ __device__ static AABB merge_weighted(AABB const& a, AABB const& b, float wa, float wb) {
        const float total = wa + wb;
        const float fa = total > 0.0f ? wa / total : 0.5f;
        const float fb = total > 0.0f ? wb / total : 0.5f;
        return join_with_center(a, b, a.center() * fa + b.center() * fb);
    }

    // Decodes an 8-bit child box against this parent; defined in bvh8.h.
    __host__ __device__ static AABB from_approximation(AABB const& parent,
                                                       AABB8BitApprox const& approx);

private:
    __host__ __device__ static AABB join_with_center(AABB const& a, AABB const& b, Vec3 const& c) {
        AABB r;
        r.min = {fminf(a.min.x, b.min.x), fminf(a.min.y, b.min.y), fminf(a.min.z, b.min.z)};
        r.max = {fmaxf(a.max.x, b.max.x), fmaxf(a.max.y, b.max.y), fmaxf(a.max.z, b.max.z)};
        r.com.set(c, r.min, 1.0f / r.diagonal());
        r.com.max_distance = 0;
        return r;
    }
};

__host__ __device__ inline AABB Vec3::get_aabb() const { return {*this, *this, {0, 0, 0, 0}}; }

static_assert(sizeof(AABB) == 28 && std::is_trivially_copyable<AABB>::value, "AABB is 28 bytes");
