// The order of the queries by Morton cell (both builds: CUB's radix sort over
// the cells' 30 bits), against a stable sort by cells computed on the host.
#include "test_brute_force_support.h"

#include "kernels/morton.h"
#include "vec3.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>

namespace {

using brute_test::flatten;
using brute_test::to_device;
using brute_test::to_host;

// Cell of a point in a grid of n cells per axis over the frame's cube, the
// axes interleaved x lowest, as in the 63-bit codes; written independently of
// the kernels: truncated, clamped, NaN to cell 0.
unsigned reference_cell(Vec3 p, MortonFrame f, unsigned n) {
    auto axis = [&](float v, float lo) {
        const float c = f.inv_extent * (v - lo) * static_cast<float>(n);
        if (!(c > 0.0f)) return 0u;
        return c >= static_cast<float>(n) ? n - 1 : static_cast<unsigned>(c);
    };
    const unsigned q[3] = {axis(p.x, f.min_x), axis(p.y, f.min_y), axis(p.z, f.min_z)};
    unsigned cell = 0;
    for (unsigned i = 0; (1u << i) < n; ++i)
        for (unsigned a = 0; a < 3; ++a) cell |= ((q[a] >> i) & 1u) << (3 * i + a);
    return cell;
}

std::vector<unsigned> device_order(std::vector<Vec3> const& points, MortonFrame frame) {
    const auto d_points = to_device(flatten(points));
    auto d_order = to_device(std::vector<unsigned>(points.size(), ~0u));
    order_queries(reinterpret_cast<Vec3 const*>(d_points.get()), points.size(), frame, d_order.get(),
                  nullptr);
    return to_host(d_order.get(), points.size());
}

// Counts from one query to many tiles, points
// inside, on and outside the frame, repeats (stability inside a cell), NaN
// and infinite coordinates, and a frame of no size (every point in cell 0).
TEST(QueryOrder, IsTheStableSortByCell) {
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> inside(-1.0f, 3.0f), wide(-4.0f, 6.0f);
    const MortonFrame frame{-1.0f, -1.0f, -1.0f, 0.25f};
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (unsigned long count : {1ul, 7ul, 100ul, 1000ul, 5000ul, 40000ul, 150001ul}) {
        std::vector<Vec3> points;
        for (unsigned long i = 0; i < count; ++i) {
            switch (rng() % 8) {
                case 0: points.push_back({wide(rng), wide(rng), wide(rng)}); break;
                case 1: points.push_back(points.empty() ? Vec3{3.0f, -1.0f, 3.0f} : points[rng() % points.size()]);
                        break;
                case 2: points.push_back({rng() % 2 ? nan : inf, inside(rng), rng() % 2 ? -inf : 3.0f}); break;
                default: points.push_back({inside(rng), inside(rng), inside(rng)});
            }
        }
        for (const MortonFrame& f : {frame, MortonFrame{0.0f, 0.0f, 0.0f, 0.0f}}) {
            const unsigned n = 1024;
            std::vector<unsigned> expected(count);
            std::iota(expected.begin(), expected.end(), 0u);
            std::stable_sort(expected.begin(), expected.end(), [&](unsigned a, unsigned b) {
                return reference_cell(points[a], f, n) < reference_cell(points[b], f, n);
            });
            EXPECT_EQ(device_order(points, f), expected) << count << " queries, inv_extent " << f.inv_extent;
        }
    }
}

}  // namespace
