// The branch-free atan2 against the double-precision function: its stated
// bound of 4e-7 radians over a dense table of directions and magnitudes, the
// quadrant and sign rules, and the special inputs.
#include "fast_atan2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

constexpr double kBound = 4e-7;

TEST(FastAtan2, WithinTheBoundOverADenseTableOfDirections) {
    // 2^21 angles over the full circle, each at radii from 1e-30 to 1e30, so
    // every octant, both reflections and every exponent range are covered.
    constexpr int kAngles = 1 << 21;
    const double radii[] = {1e-30, 3e-12, 1.0, 7.5e5, 1e30};
    double worst = 0.0;
    for (double radius : radii) {
        for (int k = 0; k < kAngles; ++k) {
            const double angle = -M_PI + 2.0 * M_PI * (k + 0.5) / kAngles;
            const float y = static_cast<float>(radius * std::sin(angle));
            const float x = static_cast<float>(radius * std::cos(angle));
            const double error = std::fabs(double(atan2_branch_free(y, x)) - std::atan2(double(y), double(x)));
            worst = std::max(worst, error);
            ASSERT_LE(error, kBound) << "y " << y << " x " << x;
        }
    }
    RecordProperty("worst_error", std::to_string(worst));
}

TEST(FastAtan2, WithinTheBoundForRandomPairsOfAnyMagnitude) {
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-120, 120);
    for (int k = 0; k < 1000000; ++k) {
        const float y = std::ldexp(mantissa(rng), exponent(rng));
        const float x = std::ldexp(mantissa(rng), exponent(rng));
        ASSERT_LE(std::fabs(double(atan2_branch_free(y, x)) - std::atan2(double(y), double(x))), kBound)
            << "y " << y << " x " << x;
    }
}

TEST(FastAtan2, AxesZerosAndSignsFollowTheLibraryFunction) {
    const float zero = 0.0f;
    struct Case {
        float y, x;
    };
    const Case cases[] = {{zero, 1.0f},  {-zero, 1.0f}, {zero, -1.0f}, {-zero, -1.0f}, {1.0f, zero},
                          {-1.0f, zero}, {1.0f, -zero}, {zero, zero},  {-zero, zero},  {zero, -zero},
                          {-zero, -zero}, {1.0f, 1.0f}, {-1.0f, -1.0f}, {3.0f, -3.0f}, {1e-45f, 1.0f}};
    for (Case const& c : cases) {
        const float fast = atan2_branch_free(c.y, c.x);
        const float library = std::atan2(c.y, c.x);
        EXPECT_NEAR(fast, library, kBound) << "y " << c.y << " x " << c.x;
        EXPECT_EQ(std::signbit(fast), std::signbit(library)) << "y " << c.y << " x " << c.x;
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(atan2_branch_free(nan, 1.0f)));
    EXPECT_TRUE(std::isnan(atan2_branch_free(1.0f, nan)));
}

}  // namespace
