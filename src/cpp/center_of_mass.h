// Quantised centre of mass and far-field radius of a box: four bytes instead of
// four floats. Centre bytes are fractions of the owning box per axis, the radius
// byte a fraction of the box diagonal's length.
#pragma once

#include "platform.h"

#include <type_traits>
#include "vec3.h"
#include "kernels/common.h"

#include <cstdint>

struct CenterOfMass_quantized {
    std::uint8_t x, y, z;
    std::uint8_t max_distance;

    // inv_extent = 1 / (max - min) per axis.
    __host__ __device__ void set(Vec3 const& com, Vec3 const& min, Vec3 const& inv_extent) {
        x = static_cast<std::uint8_t>(quantize_value(com.x, min.x, inv_extent.x));
        y = static_cast<std::uint8_t>(quantize_value(com.y, min.y, inv_extent.y));
        z = static_cast<std::uint8_t>(quantize_value(com.z, min.z, inv_extent.z));
    }

    // inv_diag_len = inv_length() of the box diagonal. Rounded upwards, with a
    // margin of a few float steps for the rounding of the reciprocal length and
    // of the decode: the decoded radius never undercuts d, so a walk's far-field
    // test on it stays conservative (kernels/acceptance.h). d never exceeds the
    // diagonal of a box that holds both the centre and the geometry, so the
    // saturated byte (the diagonal) bounds it too; a NaN gives 0.
    __host__ __device__ void setMaxDistance(float d, float inv_diag_len) {
        const float t = d * inv_diag_len * (1.0f + 1e-6f);
        const float clamped = t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
        max_distance = static_cast<std::uint8_t>(ceilf(clamped * 255.0f));
    }

    // min + diag * (q * c255), one fused multiply-add per axis.
    __host__ __device__ Vec3 get(Vec3 const& min, Vec3 const& diag) const {
        return {fmaf(diag.x, static_cast<float>(x) * c255, min.x),
                fmaf(diag.y, static_cast<float>(y) * c255, min.y),
                fmaf(diag.z, static_cast<float>(z) * c255, min.z)};
    }

    __host__ __device__ float getMaxDistance(float diag_len) const {
        return diag_len * (static_cast<float>(max_distance) / 255.0f);
    }
};

static_assert(sizeof(CenterOfMass_quantized) == 4, "CenterOfMass_quantized is 4 bytes");
