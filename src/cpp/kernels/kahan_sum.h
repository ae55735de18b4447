// Compensated summation shared by the exact sums of both builds.
#pragma once

#include "../platform.h"

// Compensated (Kahan) summation. The steps use the round-to-nearest
// intrinsics, which the device compiler never contracts or reassociates, so
// the compensation survives fast-math builds.
struct KahanSum {
    float sum = 0.0f;
    float compensation = 0.0f;

    __device__ __forceinline__ void add(float x) {
        const float y = __fsub_rn(x, compensation);
        const float v = __fadd_rn(sum, y);
        compensation = __fsub_rn(__fsub_rn(v, sum), y);
        sum = v;
    }
};
