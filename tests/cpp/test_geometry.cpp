// Bounding cube, box numbering, binning, Morton keys, offsets, near and
// interaction lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <type_traits>
#include <vector>

#include "geometry/boxes.hpp"
#include "geometry/offsets.hpp"
#include "nelo/nelo.hpp"

using nelo::NELO;

namespace {

template <int DIM>
using Solver = NELO<double, DIM>;

// Box coordinates of number k on an N^DIM grid, last coordinate fastest.
template <int DIM>
std::array<std::int64_t, DIM> coords_of(std::uint64_t k, std::int64_t N) {
    std::array<std::int64_t, DIM> c{};
    for (int d = DIM - 1; d >= 0; --d) {
        c[d] = static_cast<std::int64_t>(k % N);
        k /= N;
    }
    return c;
}

template <int DIM>
std::int64_t box_count(std::int64_t N) {
    std::int64_t n = 1;
    for (int d = 0; d < DIM; ++d) n *= N;
    return n;
}

template <int DIM>
std::int64_t cheb_dist(const std::array<std::int64_t, DIM>& a, const std::array<std::int64_t, DIM>& b) {
    std::int64_t m = 0;
    for (int d = 0; d < DIM; ++d) m = std::max(m, std::abs(a[d] - b[d]));
    return m;
}

template <int DIM>
std::array<std::int64_t, DIM> parent(std::array<std::int64_t, DIM> c) {
    for (auto& v : c) v /= 2;
    return c;
}

}  // namespace

TEST(Geometry, OriginAndLength) {
    NELO<double, 3> s;
    std::array<double, 3> o;
    double len;
    s.get_origin_and_length({{0, 0, 0}}, {{2, 1, 0}}, o, len);
    EXPECT_EQ(len, 2.0);
    EXPECT_EQ(o, (std::array<double, 3>{0, -0.5, -1}));

    s.get_origin_and_length({{1.5, -2, 3}, {1.5, -2, 3}}, {{1.5, -2, 3}}, o, len);
    EXPECT_EQ(len, 0.0);
    EXPECT_EQ(o, (std::array<double, 3>{1.5, -2, 3}));

    // One list empty: the cube covers the other list alone, in either order.
    const std::vector<std::array<double, 3>> none, pts{{1, 5, 2}, {3, 4, 2}};
    for (bool targets_empty : {true, false}) {
        if (targets_empty)
            s.get_origin_and_length(none, pts, o, len);
        else
            s.get_origin_and_length(pts, none, o, len);
        EXPECT_EQ(len, 2.0);
        EXPECT_EQ(o, (std::array<double, 3>{1, 3.5, 1}));
    }
}

TEST(Geometry, MinmaxScansTargetsThenSourcesAndSkipsNaN) {
    NELO<float, 2> s;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::array<float, 2> mn{7, 7}, mx{7, 7};
    s.get_minmax({{0, 1}, {nan, -3}}, {{2, nan}, {-1, 4}}, mn, mx);
    EXPECT_EQ(mn, (std::array<float, 2>{-1, -3}));
    EXPECT_EQ(mx, (std::array<float, 2>{2, 4}));

    mn = {7, 7};
    mx = {8, 8};
    s.get_minmax({}, {}, mn, mx);  // nothing to scan: outputs untouched
    EXPECT_EQ(mn, (std::array<float, 2>{7, 7}));
    EXPECT_EQ(mx, (std::array<float, 2>{8, 8}));
}

TEST(Geometry, BoxNumberingExamples) {
    NELO<double, 3> s3;
    EXPECT_EQ(s3.get_ind_of_box_ind({1, 2, 3}, 4), 27u);
    EXPECT_EQ(s3.get_box_ind_of_ind(27, 4), (std::array<std::uint64_t, 3>{1, 2, 3}));
    NELO<float, 2> s2;
    EXPECT_EQ(s2.get_box_ind_of_ind(21, 4), s2.get_box_ind_of_ind(5, 4));
    EXPECT_EQ(s2.get_box_ind_of_ind(21, 4), (std::array<std::uint64_t, 2>{1, 1}));
    NELO<double, 1> s1;
    for (std::int32_t N : {0, 1, 4, -3}) EXPECT_EQ(s1.get_ind_of_box_ind({9}, N), 9u);
    EXPECT_EQ(s1.get_box_ind_of_ind(9, 4), (std::array<std::uint64_t, 1>{1}));
}

template <int DIM>
void check_numbering(std::int32_t N) {
    Solver<DIM> s;
    const std::int64_t nb = box_count<DIM>(N);
    for (std::int64_t k = 0; k < nb; ++k) {
        const auto c = coords_of<DIM>(k, N);
        typename Solver<DIM>::ibox ib;
        for (int d = 0; d < DIM; ++d) ib[d] = static_cast<std::int32_t>(c[d]);
        ASSERT_EQ(s.get_ind_of_box_ind(ib, N), static_cast<std::uint64_t>(k));
        const auto u = s.get_box_ind_of_ind(k, N);
        for (int d = 0; d < DIM; ++d) ASSERT_EQ(u[d], static_cast<std::uint64_t>(c[d]));
        // Numbers beyond the grid wrap around to the same coordinates.
        ASSERT_EQ(s.get_box_ind_of_ind(k + 3 * nb, N), u);
    }
}

// f(dim, N) for DIM = 1..3 (as an integral_constant) and N = 1 .. 16.
template <class F>
void for_every_grid(F&& f) {
    for (std::int32_t N : {1, 2, 4, 8, 16}) {
        f(std::integral_constant<int, 1>{}, N);
        f(std::integral_constant<int, 2>{}, N);
        f(std::integral_constant<int, 3>{}, N);
    }
}

TEST(Geometry, NumberingRoundTripsOnEveryGrid) {
    for_every_grid([](auto dim, std::int32_t N) { check_numbering<decltype(dim)::value>(N); });
}

// Both lists of every box against their definitions: near = every box within
// distance 1; interaction = boxes further than 1 whose parents are within 1.
template <int DIM>
void check_lists(std::int32_t N) {
    Solver<DIM> s;
    const std::int64_t nb = box_count<DIM>(N);
    for (std::int64_t k = 0; k < nb; ++k) {
        const auto b = coords_of<DIM>(k, N);
        std::vector<std::uint64_t> near, inter;
        for (std::int64_t j = 0; j < nb; ++j) {
            const auto c = coords_of<DIM>(j, N);
            if (cheb_dist<DIM>(c, b) <= 1)
                near.push_back(j);
            else if (cheb_dist<DIM>(parent<DIM>(c), parent<DIM>(b)) <= 1)
                inter.push_back(j);
        }
        typename Solver<DIM>::ibox ib;
        std::array<std::uint64_t, DIM> ub;
        for (int d = 0; d < DIM; ++d) {
            ib[d] = static_cast<std::int32_t>(b[d]);
            ub[d] = static_cast<std::uint64_t>(b[d]);
        }
        ASSERT_EQ(s.exact_calc_box_indices(ib, N), near) << "N=" << N << " box " << k;
        ASSERT_EQ(s.multipole_calc_box_indices(ib, N), inter) << "N=" << N << " box " << k;
        ASSERT_EQ(s.multipole_calc_box_indices(ub, N), inter) << "N=" << N << " box " << k;
    }
}

TEST(Geometry, ListsMatchBruteForceOnEveryGrid) {
    for_every_grid([](auto dim, std::int32_t N) { check_lists<decltype(dim)::value>(N); });
}

// The solvers rely on this: for a leaf, the near list plus the interaction
// lists of the leaf and of its ancestors on levels 2 .. depth-1 cover every leaf
// exactly once.
template <int DIM>
void check_cover(int depth) {
    Solver<DIM> s;
    const std::int32_t NL = 1 << (depth - 1);
    const std::int64_t nb = box_count<DIM>(NL);
    for (std::int64_t k = 0; k < nb; ++k) {
        std::vector<int> hits(nb, 0);
        const auto leaf = coords_of<DIM>(k, NL);
        typename Solver<DIM>::ibox ib;
        for (int d = 0; d < DIM; ++d) ib[d] = static_cast<std::int32_t>(leaf[d]);
        for (auto j : s.exact_calc_box_indices(ib, NL)) ++hits[j];
        for (int l = 2; l < depth; ++l) {
            const int shift = depth - 1 - l;
            const std::int32_t N = 1 << l;
            for (int d = 0; d < DIM; ++d) ib[d] = static_cast<std::int32_t>(leaf[d] >> shift);
            for (auto j : s.multipole_calc_box_indices(ib, N)) {
                // every leaf below box j of level l
                const auto c = coords_of<DIM>(j, N);
                const std::int64_t span = std::int64_t(1) << shift;
                for (std::int64_t q = 0; q < box_count<DIM>(span); ++q) {
                    const auto o = coords_of<DIM>(q, span);
                    std::int64_t idx = 0;
                    for (int d = 0; d < DIM; ++d) idx = idx * NL + (c[d] * span + o[d]);
                    ++hits[idx];
                }
            }
        }
        for (std::int64_t j = 0; j < nb; ++j) ASSERT_EQ(hits[j], 1) << "depth " << depth << " leaf " << k << " box " << j;
    }
}

TEST(Geometry, ListsOverTheLevelsCoverEveryLeafOnce) {
    for (int depth = 1; depth <= 5; ++depth) {
        check_cover<1>(depth);
        check_cover<2>(depth);
        if (depth <= 4) check_cover<3>(depth);
    }
}

TEST(Geometry, ListExamples) {
    NELO<double, 1> s1;
    using V = std::vector<std::uint64_t>;
    const V near1[] = {{0, 1}, {0, 1, 2}, {1, 2, 3}, {2, 3}};
    const V inter1[] = {{2, 3}, {3}, {0}, {0, 1}};
    for (std::int32_t b = 0; b < 4; ++b) {
        EXPECT_EQ(s1.exact_calc_box_indices({b}, 4), near1[b]);
        EXPECT_EQ(s1.multipole_calc_box_indices(std::array<std::int32_t, 1>{b}, 4), inter1[b]);
    }
    EXPECT_EQ(s1.exact_calc_box_indices({0}, 1), V{0});
    EXPECT_TRUE(s1.multipole_calc_box_indices(std::array<std::uint64_t, 1>{0}, 1).empty());

    NELO<double, 2> s2;
    EXPECT_EQ(s2.exact_calc_box_indices({0, 0}, 4), (V{0, 1, 4, 5}));
    EXPECT_EQ(s2.multipole_calc_box_indices(std::array<std::int32_t, 2>{0, 0}, 4),
              (V{2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));

    // Offsets of the interaction list span -3..2 for an odd box, -2..3 for an even one.
    NELO<float, 3> s3;
    for (std::int32_t c : {3, 2}) {
        EXPECT_EQ(s3.exact_calc_box_indices({c, c, c}, 8).size(), 27u);
        const V inter = s3.multipole_calc_box_indices(std::array<std::int32_t, 3>{c, c, c}, 8);
        ASSERT_EQ(inter.size(), 189u);
        std::set<std::int64_t> offsets;
        for (auto j : inter)
            for (auto v : coords_of<3>(j, 8)) offsets.insert(v - c);
        const std::int64_t lo = c % 2 ? -3 : -2;
        EXPECT_EQ(*offsets.begin(), lo);
        EXPECT_EQ(*offsets.rbegin(), lo + 5);
    }
}

namespace {

// Every fast solver on points whose cube is degenerate or far out: the direct
// sum's infinities, no NaN, no box outside the grid (ASan checks the last).
template <class T, int DIM>
void expect_direct_sum(const std::vector<std::array<T, DIM>>& t, const std::vector<std::array<T, DIM>>& s) {
    std::vector<T> w(s.size(), T(1)), ref, ans;
    NELO<T, DIM> exact;
    exact.solve(t, w, s, ref);
    for (const char* type : {"fmm", "tree", "nrnmm", "adaptive_fmm"}) {
        NELO<T, DIM> o;
        o.set_solver_type(type);
        o.set_poly_ord(2);
        o.set_Depth(4);
        o.set_nrn_N(5);
        o.set_leaf_size(2);
        o.solve(t, w, s, ans);
        for (std::size_t i = 0; i < t.size(); ++i) {
            ASSERT_FALSE(std::isnan(ans[i])) << type << " " << i;
            ASSERT_EQ(std::isinf(ans[i]), std::isinf(ref[i])) << type << " " << i;
        }
    }
}

template <class T, int DIM>
void extreme_cases() {
    using P = std::array<T, DIM>;
    const T tiny = std::numeric_limits<T>::denorm_min(), huge = std::numeric_limits<T>::max() / T(1e6);
    P zero{}, sub{}, big{}, big2{};
    sub.fill(tiny);
    big.fill(huge);
    big2.fill(huge);
    big2[0] = -huge;
    expect_direct_sum<T, DIM>({zero, zero}, {sub, sub, sub});              // differences underflow
    expect_direct_sum<T, DIM>({big, big}, {big, big});                     // every point at one huge place
    expect_direct_sum<T, DIM>({zero, big, big2}, {sub, big2, big});        // tiny and huge together
}

}  // namespace

TEST(Geometry, BoxCoordinateClampsBeforeConverting) {
    using nelo::detail::box_coordinate;
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    for (const auto& [t, want] : std::vector<std::pair<double, int>>{
             {0.0, 0}, {-0.0, 0}, {-0.5, 0}, {-3.0, 0}, {2.99, 2}, {3.0, 3}, {7.5, 7}, {8.0, 7}, {1e300, 7},
             {inf, 7}, {-inf, 0}, {nan, 0}, {-1e300, 0}})
        EXPECT_EQ(box_coordinate(t, 8), want) << t;
    EXPECT_EQ(box_coordinate(std::nextafter(1024.0f, 0.0f), 1024), 1023);
}

TEST(Geometry, DegenerateCubes) {
    using nelo::detail::fix_degenerate_cube;
    std::array<double, 2> o{0.25, -3.0};
    double len = 0;  // every point at one place: side 1 from the same corner
    fix_degenerate_cube(o, len, 1 << 20);
    EXPECT_EQ(len, 1.0);
    len = 2.0;  // a normal cube stays as it is
    fix_degenerate_cube(o, len, 1 << 30);
    EXPECT_EQ(len, 2.0);
    len = 1e-300;  // too small to cut into 2^10 boxes
    fix_degenerate_cube(o, len, 1 << 10);
    EXPECT_EQ(len, 1.0);
    std::array<double, 2> far{1e300, 0};
    len = 0;  // boxes resolved by the coordinates: a power of two, boxes above 4 ulps of 1e300
    fix_degenerate_cube(far, len, 8);
    EXPECT_GE(len / 8, 4 * 1e300 * std::numeric_limits<double>::epsilon());
    EXPECT_LT(len / 8, 8 * 1e300 * std::numeric_limits<double>::epsilon());
    EXPECT_EQ(std::exp2(std::round(std::log2(len))), len);
}

TEST(Geometry, ExtremeCoordinatesGiveTheDirectSum) {
    extreme_cases<double, 1>();
    extreme_cases<float, 1>();
    extreme_cases<double, 2>();
    extreme_cases<float, 3>();
    extreme_cases<double, 3>();
}

TEST(Geometry, TinyDomainsAreRefused) {
    NELO<double, 2> o;
    o.set_solver_type("fmm");
    o.set_Depth(3);
    o.set_domain({0, 0}, 1e-305);
    std::vector<std::array<double, 2>> p{{0, 0}};
    std::vector<double> ans;
    try {
        o.solve(p, p, ans);
        ADD_FAILURE() << "a domain of side 1e-305 cut into 4 boxes was accepted";
    } catch (const nelo::error& e) {
        EXPECT_NE(std::string(e.what()).find("the domain side 1e-305 is too small for 4 boxes per side"),
                  std::string::npos)
            << e.what();
    }
}

// Morton keys against their definition: bit j of coordinate d is bit
// j * DIM + (DIM - 1 - d) of the key.
TEST(Geometry, MortonKeysInterleaveBits) {
    std::srand(7);
    for (int n = 0; n < 200; ++n) {
        const int bits = 1 + n % 21;
        std::array<std::int32_t, 3> c;
        for (auto& v : c) v = static_cast<std::int32_t>(std::rand() & ((1 << bits) - 1));
        std::uint64_t want = 0;
        for (int j = 0; j < bits; ++j)
            for (int d = 0; d < 3; ++d) want |= static_cast<std::uint64_t>((c[d] >> j) & 1) << (j * 3 + (2 - d));
        ASSERT_EQ(nelo::geometry::morton_key<3>(c, bits), want) << n;
    }
    EXPECT_EQ(nelo::geometry::morton_key<2>(std::array<std::uint64_t, 2>{0x7fffffffu, 0}, 31), 0x2aaaaaaaaaaaaaaaull);
    EXPECT_EQ(nelo::geometry::morton_key<1>(std::array<std::uint64_t, 1>{~0ull}, 64), ~0ull);
}

// Slots and offsets are inverse, the far slots are those of the 7^DIM - 3^DIM
// offsets beyond the neighbours, and every box number has its parent's.
template <int DIM>
void check_offsets() {
    namespace g = nelo::geometry;
    int far = 0;
    for (int s = 0; s < g::offset_slots<DIM>; ++s) {
        const auto d = g::slot_offset<DIM>(s);
        std::array<int, DIM> zero{};
        ASSERT_EQ(g::offset_slot<DIM>(d, zero), s);
        std::int64_t m = 0;
        for (int k = 0; k < DIM; ++k) {
            ASSERT_LE(std::abs(d[k]), g::far_reach);
            m = std::max<std::int64_t>(m, std::abs(d[k]));
        }
        ASSERT_EQ(g::is_far<DIM>(d), m > g::near_reach);
        far += m > g::near_reach;
    }
    EXPECT_EQ(g::far_slot_count<DIM>(), far);
    EXPECT_EQ(far, box_count<DIM>(7) - box_count<DIM>(3));
    EXPECT_EQ(g::near_boxes<DIM>, box_count<DIM>(3));
    EXPECT_EQ(g::parent_near_children<DIM>, box_count<DIM>(6));
    for (std::int64_t N : {2, 8}) {
        for (std::int64_t k = 0; k < box_count<DIM>(N); ++k) {
            const auto p = parent<DIM>(coords_of<DIM>(k, N));
            std::int64_t want = 0;
            for (int d = 0; d < DIM; ++d) want = want * (N / 2) + p[d];
            ASSERT_EQ(g::parent_box<DIM>(k, N), static_cast<std::uint64_t>(want));
        }
    }
}

TEST(Geometry, OffsetSlotsAndParents) {
    check_offsets<1>();
    check_offsets<2>();
    check_offsets<3>();
}

// Binning of points: a point on a box boundary goes to the upper box, one on
// the cube's upper face (or beyond it, or infinite) to the last box, one below
// the origin or NaN to box 0; bin_point, point_box and box_index agree.
TEST(Geometry, BinningAtBoundaries) {
    namespace g = nelo::geometry;
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const std::array<double, 2> origin{-1.0, 2.0};
    const double h = 0.25;  // 4 boxes over [-1, 0] x [2, 3]
    struct row {
        std::array<double, 2> x;
        std::array<std::int32_t, 2> c;
    };
    for (const row& r : std::vector<row>{{{-1.0, 2.0}, {0, 0}},
                                         {{-0.75, 2.5}, {1, 2}},
                                         {{std::nextafter(-0.75, -1.0), 2.5}, {0, 2}},
                                         {{0.0, 3.0}, {3, 3}},
                                         {{5.0, 1.0}, {3, 0}},
                                         {{inf, -inf}, {3, 0}},
                                         {{nan, nan}, {0, 0}}}) {
        EXPECT_EQ((g::point_box<double, 2>(r.x, origin, h, 4)), r.c) << r.x[0] << " " << r.x[1];
        std::array<double, 2> u;
        const std::uint64_t b = g::bin_point<double, 2>(r.x, origin, h, 4, u);
        EXPECT_EQ(b, static_cast<std::uint64_t>(r.c[0] * 4 + r.c[1]));
        EXPECT_EQ(b, g::box_index<2>(r.c, 4));
        if (!std::isnan(r.x[0])) {
            for (double v : u) EXPECT_TRUE(v >= -1.0 && v <= 1.0) << v;
        }
    }
}
