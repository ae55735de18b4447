// A branch-free atan2 for lane loops: one division, a polynomial and three
// selects, so a loop over elements that calls it stays one vector loop (libm's
// atan2f is a call with branches, ~30 ns an element on the CPU device).
//
// Error bound: |atan2_branch_free(y, x) - atan2(y, x)| <= 4e-7 radians for all
// finite y, x (checked against the double-precision function over a dense
// table in tests/cpp/test_fast_atan2.cpp). atan(a) on [0, 1] is a * P(a^2)
// with P of degree 8 (Horner steps written as a * b + c, which the compiler
// fuses where the instruction set has fused multiply-add), fitted for the least maximum absolute error in float
// evaluation (1.1e-7); the two reflections add at most one rounding each.
// atan2(0, 0) gives 0 and a NaN input gives NaN.
#pragma once

#include "platform.h"

__host__ __device__ __forceinline__ float atan2_branch_free(float y, float x) {
    const float ax = fabsf(x);
    const float ay = fabsf(y);
    const float big = ax > ay ? ax : ay;
    const float small = ax > ay ? ay : ax;
    // Both zero: a = 0; a NaN input reaches a through the sum.
    const float a = big > 0.0f ? small / big : small + big;
    const float s = a * a;
    float p = 0.00245672534f;
    p = p * s + -0.0144013613f;
    p = p * s + 0.0397812314f;
    p = p * s + -0.0723485798f;
    p = p * s + 0.104989462f;
    p = p * s + -0.141612291f;
    p = p * s + 0.199859068f;
    p = p * s + -0.333325982f;
    p = p * s + 0.999999881f;
    float r = p * a;
    r = ay > ax ? 1.57079637f - r : r;
    // x < 0, or x = -0: the reflection to the left half-plane.
    r = copysignf(1.0f, x) < 0.0f ? 3.14159274f - r : r;
    return copysignf(r, y);
}
