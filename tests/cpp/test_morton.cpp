// Scene bounds, Morton codes and the sorted order of the elements.
#include "test_brute_force_support.h"

#include "kernels/common.h"
#include "kernels/morton.h"

#include "aabb.h"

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

// Cell index of a point along each axis, 0 to 2097151 (21 bits), kept as a struct so that a
// decoded code can be compared with hand-computed cells in one step.
struct Cells {
    unsigned x, y, z;
    bool operator==(Cells const& o) const { return x == o.x && y == o.y && z == o.z; }
};

// Undoes the bit interleaving: bit 3i + axis of the code is bit i of the axis.
Cells cells_of(std::uint64_t code) {
    // Starts from zero because the loop only ORs bits in. The highest bit read is 3 * 20 + 2 = 62,
    // so bit 63 of the code is ignored here and has to be checked separately.
    unsigned c[3] = {0, 0, 0};
    for (int i = 0; i < 21; ++i)
        for (int axis = 0; axis < 3; ++axis) c[axis] |= unsigned((code >> (3 * i + axis)) & 1u) << i;
    return {c[0], c[1], c[2]};
}

// The code of a centre, written independently of the engine: the longest
// extent sets one scale for all axes, cells are truncated and clamped.
std::uint64_t reference_code(Vec3 c, Vec3 lo, float inv_extent) {
    auto cell = [&](float v, float l) {
        // The tests compare codes for exact equality, so single-precision rounding matters:
        // regrouping this product or computing it in double could move a value across a cell
        // border.
        const float t = inv_extent * (v - l) * 2097151.0f;
        // Written as a negated comparison so that NaN lands in cell 0 together with zero and
        // negative values; t <= 0 would let NaN through to the integer conversion.
        if (!(t > 0.0f)) return 0u;
        // The clamp comes before the conversion, because turning a float beyond the range of
        // unsigned, or an infinity, into an integer is undefined.
        return t >= 2097151.0f ? 2097151u : unsigned(t);
    };
    const unsigned q[3] = {cell(c.x, lo.x), cell(c.y, lo.y), cell(c.z, lo.z)};
    std::uint64_t code = 0;
    for (int i = 0; i < 21; ++i)
        for (int axis = 0; axis < 3; ++axis) code |= std::uint64_t((q[axis] >> i) & 1u) << (3 * i + axis);
    return code;
}

// Bounds used for the reference codes. inv_extent() returns 0 when all three extents are 0, which
// makes every t in reference_code 0 and so every code 0, instead of dividing by zero.
struct Box {
    Vec3 lo, hi;
    float inv_extent() const {
        const float e = std::max(std::max(hi.y - lo.y, hi.z - lo.z), hi.x - lo.x);
        return e > 0.0f ? 1.0f / e : 0.0f;
    }
};

// Needs at least one point, since both corners start from points[0]; a single point gives a box of
// zero extent.
Box box_of(std::vector<Vec3> const& points) {
    Box b{points[0], points[0]};
    for (const Vec3& p : points) {
        b.lo = {std::min(b.lo.x, p.x), std::min(b.lo.y, p.y), std::min(b.lo.z, p.z)};
        b.hi = {std::max(b.hi.x, p.x), std::max(b.hi.y, p.y), std::max(b.hi.z, p.z)};
    }
    return b;
}

// Runs the engine's own coding of the points, with the scene box taken from those same points. The
// output buffer starts as all ones, a value no 63-bit code can have, so an entry that was not
// written stands out. The iterator pair in the return converts each unsigned long to
// std::uint64_t.
std::vector<std::uint64_t> point_codes(std::vector<Vec3> const& points) {
    TorvexBackend<PointNormal> engine(points.size(), 0);
    const auto d_points = to_device(flatten(points));
    auto d_codes = to_device(std::vector<unsigned long>(points.size(), ~0ul));
    engine.initializeMortonCodes(reinterpret_cast<Vec3 const*>(d_points.get()), d_codes.get());
    const auto codes = to_host(d_codes.get(), points.size());
    return {codes.begin(), codes.end()};
}

// Returns a permutation: entry r is the input index of the element with rank r. Starting from
// ascending indices and sorting stably leaves equal codes in input order, e.g. codes {5, 2, 5}
// give {1, 0, 2}.
std::vector<unsigned> stable_order(std::vector<std::uint64_t> const& codes) {
    std::vector<unsigned> order(codes.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](unsigned a, unsigned b) { return codes[a] < codes[b]; });
    return order;
}

// Gives every point the same normal (0, 0, normal_z), so two clouds built from the same positions
// differ in nothing but that value.
std::vector<PointNormal> with_normals(std::vector<Vec3> const& positions, float normal_z) {
    std::vector<PointNormal> cloud;
    for (const Vec3& p : positions) cloud.push_back({p, {0.0f, 0.0f, normal_z}});
    return cloud;
}

// Draws x from -3 to 5, y from -0.75 to 1.25 and z from -1.5 to 2.5, so for larger n the x axis
// sets the scale and y and z fill only about a quarter and a half of their cells. The seed fixes
// the sequence.
std::vector<Vec3> random_points(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-3.0f, 5.0f);
    std::vector<Vec3> points(n);
    for (Vec3& p : points) p = {u(rng), 0.25f * u(rng), 0.5f * u(rng)};
    return points;
}

TEST(MortonCodes, CellsFollowTheLongestAxis) {
    // Scene box (0,0,0)-(2,1,1): one scale 1/2 for all three axes.
    const std::vector<Vec3> points = {{0, 0, 0}, {2, 1, 1}, {1, 0.5f, 0.5f}, {0.5f, 0.25f, 1}};
    // Each value is the scaled fraction times 2097151, truncated. For y = 1 that is 0.5 * 2097151
    // = 1048575.5, so cell 1048575; for y = 0.25 it is 0.125 * 2097151 = 262143.875, so cell
    // 262143. Only x, the longest axis, reaches 2097151.
    const std::vector<Cells> expected = {{0, 0, 0},
                                         {2097151, 1048575, 1048575},
                                         {1048575, 524287, 524287},
                                         {524287, 262143, 1048575}};
    const auto codes = point_codes(points);
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_TRUE(cells_of(codes[i]) == expected[i]) << "point " << i;
        // Three axes of 21 bits fill bits 0 to 62, so the top bit must stay clear; cells_of would
        // not notice it.
        EXPECT_EQ(codes[i] >> 63, 0u) << "point " << i;
    }
}

TEST(MortonCodes, MatchAnIndependentEncodingOnRandomInput) {
    const auto points = random_points(3000, 7);
    const Box box = box_of(points);
    const auto codes = point_codes(points);
    for (std::size_t i = 0; i < points.size(); ++i)
        ASSERT_EQ(codes[i], reference_code(points[i], box.lo, box.inv_extent())) << "point " << i;

    // Triangles are coded by their centroid; the box spans all corners.
    std::vector<Triangle> soup;
    // 3000 points make exactly 1000 triangles with none left over, so the box computed from the
    // points is also the box of the soup. With a count not divisible by 3 the leftover points
    // could widen the box and spoil the reference codes.
    for (std::size_t i = 0; i + 2 < points.size(); i += 3) soup.push_back({points[i], points[i + 1], points[i + 2]});
    TorvexBackend<Triangle> engine(soup.size(), 0);
    const auto d_soup = to_device(flatten(soup));
    auto d_codes = to_device(std::vector<unsigned long>(soup.size()));
    engine.initializeMortonCodes(reinterpret_cast<Triangle const*>(d_soup.get()), d_codes.get());
    const auto triangle_codes = to_host(d_codes.get(), soup.size());
    for (std::size_t i = 0; i < soup.size(); ++i)
        ASSERT_EQ(triangle_codes[i], reference_code(soup[i].centroid(), box.lo, box.inv_extent()))
            << "triangle " << i;
}

TEST(MortonCodes, DegenerateScenesGiveCodeZeroAndKeepInputOrder) {
    // One single point, and 40 copies of one point: both have zero extent on every axis. All codes
    // then tie, and a stable sort has to return the identity order.
    const std::vector<std::vector<Vec3>> scenes = {
        {{1.5f, -2, 3}},
        std::vector<Vec3>(40, Vec3{0.25f, 0.5f, 0.75f}),
    };
    for (std::size_t s = 0; s < scenes.size(); ++s) {
        for (std::uint64_t code : point_codes(scenes[s])) EXPECT_EQ(code, 0u) << "scene " << s;
        const auto engine = brute_test::point_engine(with_normals(scenes[s], 1.0f));
        std::vector<unsigned> identity(scenes[s].size());
        std::iota(identity.begin(), identity.end(), 0u);
        EXPECT_EQ(to_host(engine->sorted_indices, scenes[s].size()), identity) << "scene " << s;
    }
}

// Codes are fractions of the scene's own cube, so a scene 1e-9 across is
// ordered like its copy 2^30 times larger.
TEST(MortonCodes, TinyScenesAreCodedLikeTheirLargeCopies) {
    const auto points = random_points(500, 13);
    std::vector<Vec3> tiny, large;
    for (Vec3 const& p : points) {
        tiny.push_back(p * 1e-9f);
        // Multiplying by a power of two is exact in float here, so differences and the inverse
        // extent scale exactly as well and the two sets of codes must agree bit for bit. Another
        // factor would bring in rounding.
        large.push_back(p * 1e-9f * std::ldexp(1.0f, 30));
    }
    const auto codes = point_codes(tiny);
    EXPECT_EQ(codes, point_codes(large));
    // Guards the comparison above: if both scenes collapsed to code 0 everywhere, the codes would
    // be equal without showing anything.
    EXPECT_NE(std::count(codes.begin(), codes.end(), 0u), static_cast<long>(codes.size()));
}

TEST(MortonOrder, IsTheStableSortOfTheCodes) {
    // Few distinct positions, many repeats, in shuffled order: equal codes
    // must come out in ascending input order.
    std::mt19937 rng(11);
    const auto sites = random_points(9, 3);
    std::vector<Vec3> points;
    // 700 draws from 9 sites guarantee long runs of equal codes, where only the tie rule decides
    // the order. The second input, 5000 random points, covers mostly spread-out positions.
    for (int i = 0; i < 700; ++i) points.push_back(sites[rng() % sites.size()]);
    for (const auto& input : {points, random_points(5000, 5)}) {
        const auto engine = brute_test::point_engine(with_normals(input, 1.0f));
        const auto order = to_host(engine->sorted_indices, input.size());
        EXPECT_EQ(order, stable_order(point_codes(input)));
    }
}

// The sort itself on raw 63-bit codes against std::stable_sort: codes using
// every digit, codes differing only in the highest or the lowest bits (the
// other digits all equal), many repeats, one code, all codes equal; and
// arrays long enough to be sorted in several tiles (one with few distinct
// codes, where stability across tiles shows).
TEST(MortonOrder, SortMatchesStableSortOnRawCodes) {
    std::mt19937_64 rng(63);
    // Clears bit 63, as real codes use only bits 0 to 62. The shifted cases already fit: the
    // largest value of (rng() % 5) << 58 is 4 * 2^58 = 2^60.
    const std::uint64_t mask63 = (std::uint64_t{1} << 63) - 1;
    auto make = [&](std::size_t n, auto value) {
        std::vector<unsigned long> codes(n);
        for (auto& c : codes) c = static_cast<unsigned long>(value() & mask63);
        return codes;
    };
    const std::vector<std::vector<unsigned long>> cases = {
        make(10007, [&] { return rng(); }),
        make(3001, [&] { return (rng() % 5) << 58; }),
        make(3001, [&] { return rng() % 3; }),
        make(4096, [&] { return (rng() % 7) * 0x0102040810204081ull; }),
        make(1, [&] { return rng(); }),
        make(777, [] { return std::uint64_t{0x123456789ABCDEFull}; }),
        make(200003, [&] { return rng(); }),
        make(150001, [&] { return (rng() % 11) << 40; }),
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& codes = cases[k];
        std::vector<unsigned> expected(codes.size());
        std::iota(expected.begin(), expected.end(), 0u);
        std::stable_sort(expected.begin(), expected.end(), [&](unsigned a, unsigned b) { return codes[a] < codes[b]; });
        auto d_codes = to_device(codes);
        // The order buffer is filled with an index larger than any valid one, so the sort has to
        // produce the indices itself and cannot rely on the caller having set them to 0, 1, 2 and
        // so on.
        auto d_order = to_device(std::vector<unsigned>(codes.size(), 0xFFFFFFFFu));
        sort_by_morton_code(d_codes.get(), d_order.get(), codes.size(), nullptr);
        // Waits for the device and reports errors from the work queued before; the assertion stops
        // the test before buffers of a failed sort are compared.
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const auto order = to_host(d_order.get(), codes.size());
        const auto sorted = to_host(d_codes.get(), codes.size());
        EXPECT_EQ(order, expected) << "case " << k;
        // The codes are sorted in place, so they are checked too: position i must hold the code of
        // the element that the expected order puts there.
        for (std::size_t i = 0; i < codes.size(); ++i) ASSERT_EQ(sorted[i], codes[expected[i]]) << "case " << k << " at " << i;
    }
}

// The scene box: the extremes of every corner (a triangle's three, or the
// points), NaN coordinates skipped, from one item to arrays folded in many
// tiles; infinite coordinates count.
TEST(SceneBox, ExtremesOfTheCornersSkippingNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t n : {std::size_t(1), std::size_t(1000), std::size_t(70001)}) {
        SCOPED_TRACE(testing::Message() << n << " points");
        auto points = random_points(3 * n, static_cast<unsigned>(n));
        // Only y becomes NaN, so x and z of the same corner still have to count. For n = 1 this
        // hits corner 0 alone, and the y bounds come from the other two corners.
        for (std::size_t i = 0; i < points.size(); i += 97) points[i].y = nan;
        points.back().x = 5.0f;  // the last corner of the last tile decides
        std::vector<Triangle> soup(n);
        for (std::size_t i = 0; i < n; ++i) soup[i] = {points[3 * i], points[3 * i + 1], points[3 * i + 2]};
        // The inverted infinite box lets the first number on an axis replace both bounds.
        Vec3 lo = {INFINITY, INFINITY, INFINITY}, hi = {-INFINITY, -INFINITY, -INFINITY};
        for (const Vec3& p : points)
            for (int a = 0; a < 3; ++a) {
                if (std::isnan(p[a])) continue;
                const float lo_a = std::min(lo[a], p[a]), hi_a = std::max(hi[a], p[a]);
                // Rebuilds the whole vector with only component a replaced; the other two keep
                // their running bounds.
                lo = {a == 0 ? lo_a : lo.x, a == 1 ? lo_a : lo.y, a == 2 ? lo_a : lo.z};
                hi = {a == 0 ? hi_a : hi.x, a == 1 ? hi_a : hi.y, a == 2 ? hi_a : hi.z};
            }
        const auto d_soup = to_device(soup);
        const auto d_points = to_device(points);
        // Both calls cover the same 3n corners, once as n triangles and once as 3n points, so one
        // reference box serves both.
        for (const AABB& box : {scene_box(d_soup.get(), n, nullptr), scene_box(d_points.get(), points.size(), nullptr)})
            for (int a = 0; a < 3; ++a) {
                EXPECT_EQ(box.min[a], lo[a]) << "axis " << a;
                EXPECT_EQ(box.max[a], hi[a]) << "axis " << a;
            }
    }
    std::vector<Vec3> with_infinity = {{0.0f, 1.0f, 2.0f}, {-INFINITY, 0.5f, 3.0f}};
    // The temporary device buffer lives until the end of this full expression, which covers the
    // call; the box itself is held by value.
    const AABB box = scene_box(to_device(with_infinity).get(), 2, nullptr);
    EXPECT_EQ(box.min.x, -INFINITY);
    EXPECT_EQ(box.max.z, 3.0f);
}

TEST(MortonOrder, DependsOnPositionsOnly) {
    const auto positions = random_points(1000, 21);
    const auto a = brute_test::point_engine(with_normals(positions, 1.0f));
    // The second normal differs in sign and in length, so either one influencing the codes could
    // change the order.
    const auto b = brute_test::point_engine(with_normals(positions, -7.5f));
    EXPECT_EQ(to_host(a->sorted_indices, positions.size()), to_host(b->sorted_indices, positions.size()));
}

TEST(MortonOrder, InputOrderDoesNotChangeTheSortedGeometry) {
    const auto corners = random_points(3 * 800, 9);
    std::vector<Triangle> soup;
    for (std::size_t i = 0; i < corners.size(); i += 3) soup.push_back({corners[i], corners[i + 1], corners[i + 2]});
    std::vector<Triangle> shuffled = soup;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(4));

    // Holds only when no two centroids share a code.
    std::vector<Vec3> centroids;
    // Equal codes are ordered by input position, which the shuffle changes, so the comparison
    // below is meaningful only if this check passes. Sorting first puts duplicates side by side,
    // where adjacent_find can see them.
    for (const Triangle& t : soup) centroids.push_back(t.centroid());
    const Box box = box_of(corners);
    std::vector<std::uint64_t> codes;
    for (const Vec3& c : centroids) codes.push_back(reference_code(c, box.lo, box.inv_extent()));
    std::sort(codes.begin(), codes.end());
    ASSERT_EQ(std::adjacent_find(codes.begin(), codes.end()), codes.end());

    const auto a = brute_test::triangle_engine(soup);
    const auto b = brute_test::triangle_engine(shuffled);
    // Compares the reordered coordinates, nine floats per triangle, and not the sorted indices,
    // which legitimately differ between the two input orders.
    EXPECT_EQ(to_host(a->geometry, 9 * soup.size()), to_host(b->geometry, 9 * soup.size()));
}

// Each engine codes queries in the frame of its own scene, however many
// engines were built after it (on the same device, with other boxes).
TEST(MortonCodes, EachEngineKeepsItsOwnFrame) {
    const std::vector<Vec3> first = random_points(500, 31);
    std::vector<Vec3> moved = random_points(300, 32);
    // Stretches the second scene 40 times and shifts it, so its box has another origin and another
    // scale; a frame mixed up between the engines would give different codes.
    for (Vec3& p : moved) p = p * 40.0f + Vec3{-100.0f, 7.0f, 3.0f};
    const std::vector<Vec3> second = moved;
    const auto a = brute_test::point_engine(with_normals(first, 1.0f));
    const auto b = brute_test::point_engine(with_normals(second, 1.0f));
    const std::vector<Vec3> queries = random_points(200, 33);
    const auto d_queries = to_device(flatten(queries));
    // Both engines exist before either is used, so the pass over a shows whether building b
    // disturbed its frame. The pairs hold plain pointers; a, b and the two vectors keep ownership.
    for (auto const& [engine, scene] : {std::pair{a.get(), &first}, std::pair{b.get(), &second}}) {
        const Box box = box_of(*scene);
        auto d_codes = to_device(std::vector<unsigned long>(queries.size()));
        morton_codes(reinterpret_cast<Vec3 const*>(d_queries.get()), queries.size(), engine->frame, d_codes.get(),
                     nullptr);
        const auto codes = to_host(d_codes.get(), queries.size());
        for (std::size_t i = 0; i < queries.size(); ++i)
            ASSERT_EQ(codes[i], reference_code(queries[i], box.lo, box.inv_extent()))
                << "engine " << (engine == a.get() ? "a" : "b") << " query " << i;
    }
}

TEST(MortonCodes, QueryPointsOutsideTheBoxAreClamped) {
    const auto engine = brute_test::point_engine(with_normals({{0, 0, 0}, {2, 1, 1}}, 1.0f));
    const float nan = std::nanf("");
    const std::vector<Vec3> queries = {{-5, 0.5f, 10}, {3, -1, 0.25f}, {nan, 2, nan}, {1, 0.5f, 0.5f}};
    // The scale is again 1/2. Clamping is to the cube of the longest extent, not to the box: y = 2
    // lies above the box's 1 but gives 2 * 0.5 = 1, hence cell 2097151 and not 1048575. NaN and
    // negative offsets go to cell 0, and z = 10 to the last cell.
    const std::vector<Cells> expected = {{0, 524287, 2097151},
                                         {2097151, 0, 262143},
                                         {0, 2097151, 0},
                                         {1048575, 524287, 524287}};
    const auto d_queries = to_device(flatten(queries));
    auto d_codes = to_device(std::vector<unsigned long>(queries.size()));
    morton_codes(reinterpret_cast<Vec3 const*>(d_queries.get()), queries.size(), engine->frame, d_codes.get(),
                 nullptr);
    const auto codes = to_host(d_codes.get(), queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i)
        EXPECT_TRUE(cells_of(codes[i]) == expected[i]) << "query " << i;
}

}  // namespace
