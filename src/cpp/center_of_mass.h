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

    // inv_diag_len = inv_length() of the box diagonal.
    __host__ __device__ void setMaxDistance(float d, float inv_diag_len) {
        max_distance = static_cast<std::uint8_t>(quantize_value(d, 0.0f, inv_diag_len));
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
