// Leaving out coincident pairs (skip_coincident) and the fixed domain of the
// fast solvers: the block loop lane by lane, the inlined and generic paths of
// every solver against each other, the matrix path with an infinite weight,
// and the texts of the domain errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "expect_error.hpp"
#include "nelo/nelo.hpp"

namespace {

template <class T, int DIM>
using S = nelo::NELO<T, DIM>;
template <class T, int DIM>
using pts = typename S<T, DIM>::points;

template <class T>
bool same_bits(T a, T b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }

// Sources in the unit cube, then targets: every source, a second copy of the
// first ten sources among the sources (duplicates), and a few points of their own.
template <class T, int DIM>
void coincident_problem(std::size_t n, unsigned seed, pts<T, DIM>& t, std::vector<T>& w, pts<T, DIM>& s) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0, 1);
    s.resize(n);
    for (auto& p : s)
        for (auto& c : p) c = T(u(g));
    for (std::size_t j = 0; j < 10; ++j) s.push_back(s[j]);
    t.assign(s.begin(), s.begin() + n);
    for (int k = 0; k < 7; ++k) {
        std::array<T, DIM> p;
        for (auto& c : p) c = T(u(g));
        t.push_back(p);
    }
    w.resize(s.size());
    for (auto& x : w) x = T(u(g) + 0.5);
}

// Scalar reference of the block loop: a lane adds K * w for every source that
// is not at its own place, in source order, on top of its starting value.
template <class T, int DIM, int W>
void check_block(unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    constexpr std::size_t ns = 40;
    alignas(64) T tx[DIM][W], start[W];
    std::vector<T> src[DIM], sw(ns);
    for (int d = 0; d < DIM; ++d) src[d].resize(ns);
    for (std::size_t j = 0; j < ns; ++j) {
        for (int d = 0; d < DIM; ++d) src[d][j] = T(u(g));
        sw[j] = T(u(g));
    }
    // Lanes 0 .. W/2 sit on sources, lane 1 on two equal ones (3 and 7).
    for (int d = 0; d < DIM; ++d) src[d][7] = src[d][3];
    for (int l = 0; l < W; ++l) {
        for (int d = 0; d < DIM; ++d) tx[d][l] = l <= W / 2 ? src[d][2 * l + 1] : T(u(g));
        start[l] = T(u(g));
    }
    // Lane W/2 + 1 and source 30 at one place with an infinite coordinate:
    // equal, so left out, where the distance would be NaN.
    tx[0][W / 2 + 1] = std::numeric_limits<T>::infinity();
    for (int d = 0; d < DIM; ++d) src[d][30] = tx[d][W / 2 + 1];
    // The default kernel, and the fast arithmetic's 1/r at eps = 1 (its loop
    // without the scale) and at another eps, each against its value per pair.
    auto check = [&](const auto& k) {
        T a[W];
        for (int l = 0; l < W; ++l) a[l] = start[l];
        const T* sx[DIM];
        for (int d = 0; d < DIM; ++d) sx[d] = src[d].data();
        nelo::direct_block<T, DIM, W, true, true>(tx, a, sx, sw.data(), 0, ns, k);
        for (int l = 0; l < W; ++l) {
            std::array<T, DIM> x, y;
            for (int d = 0; d < DIM; ++d) x[d] = tx[d][l];
            T r = start[l];
            for (std::size_t j = 0; j < ns; ++j) {
                for (int d = 0; d < DIM; ++d) y[d] = src[d][j];
                if (!nelo::same_point<T, DIM>(x, y))
                    r = static_cast<T>(k(nelo::squared_distance<T, DIM>(x, y))) * sw[j] + r;
            }
            EXPECT_TRUE(std::isfinite(a[l])) << "lane " << l;
            EXPECT_TRUE(same_bits(a[l], r)) << "lane " << l << ": " << a[l] << " != " << r;
        }
        return a[W - 1];
    };
    auto every_kernel = [&](auto&& run) {
        run(nelo::inverse_distance_k(1.0));
        run(nelo::inverse_distance_k<true>(1.0));
        run(nelo::inverse_distance_k<true>(0.7));
    };
    every_kernel(check);
    // Every source at the place of the last lane, which starts at -0: adding
    // even a zero would turn it to +0.
    for (int d = 0; d < DIM; ++d) src[d].assign(ns, tx[d][W - 1]);
    start[W - 1] = T(-0.0);
    every_kernel([&](const auto& k) { EXPECT_TRUE(same_bits(check(k), T(-0.0))); });
}

}  // namespace

TEST(SkipCoincident, BlockLoopLeavesOutExactlyTheCoincidentPairs) {
    { SCOPED_TRACE("double, 1, 16"); check_block<double, 1, 16>(1); }
    { SCOPED_TRACE("double, 2, 8"); check_block<double, 2, 8>(2); }
    { SCOPED_TRACE("double, 3, 4"); check_block<double, 3, 4>(3); }
    { SCOPED_TRACE("float, 1, 32"); check_block<float, 1, 32>(4); }
    { SCOPED_TRACE("float, 2, 16"); check_block<float, 2, 16>(5); }
    { SCOPED_TRACE("float, 3, 32"); check_block<float, 3, 32>(6); }
}

// Every solver: the inlined default-kernel path and the generic path (the same
// kernel behind a std::function) leave out the same pairs and give the same
// bits; no result is infinite; the generic path never calls the kernel on a
// left-out pair.
template <class T, int DIM>
void check_paths_agree() {
    pts<T, DIM> t, s;
    std::vector<T> w;
    coincident_problem<T, DIM>(500, 11 + DIM, t, w, s);
    struct setting {
        const char* type;
        int depth, nrn_N;
    };
    for (const setting& c : {setting{"exact", -1, -1}, setting{"exact_matvec", -1, -1}, setting{"fmm", 3, -1},
                             setting{"tree", 3, -1}, setting{"nrnmm", -1, 4}}) {
        SCOPED_TRACE(c.type);
        S<T, DIM> inl, gen;
        std::size_t bad_calls = 0;
        gen.set_fn(typename S<T, DIM>::kernel([&](const std::array<T, DIM>& x, const std::array<T, DIM>& y) {
            bad_calls += nelo::same_point<T, DIM>(x, y);
            return nelo::default_kernel<T, DIM>{}(x, y);
        }));
        for (S<T, DIM>* o : {&inl, &gen}) {
            o->set_solver_type(c.type);
            o->set_poly_ord(3);
            o->set_Depth(c.depth);
            o->set_nrn_N(c.nrn_N);
            o->set_skip_coincident(true);
        }
        std::vector<T> a, b, u;
        inl.solve(t, w, s, a);
        gen.solve(t, w, s, b);
        EXPECT_EQ(bad_calls, 0u);
        ASSERT_EQ(a.size(), t.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_TRUE(std::isfinite(a[i])) << i;
            ASSERT_TRUE(same_bits(a[i], b[i])) << i;
        }
        inl.solve(t, s, u);
        gen.solve(t, s, b);
        for (std::size_t i = 0; i < u.size(); ++i) ASSERT_TRUE(same_bits(u[i], b[i])) << i;
    }
}

TEST(SkipCoincident, InlinedAndGenericPathsAgreeInEverySolver) {
    check_paths_agree<double, 1>();
    check_paths_agree<float, 1>();
    check_paths_agree<double, 2>();
    check_paths_agree<float, 2>();
    check_paths_agree<double, 3>();
    check_paths_agree<float, 3>();
}

// A left-out pair adds nothing at all in the matrix path: an entry of 0 would
// still add 0 * inf = NaN for an infinite weight at the target's own place.
TEST(SkipCoincident, MatrixPathAddsNothingForALeftOutPair) {
    pts<double, 2> p{{0, 0}, {1, 0}, {0, 2}, {3, 3}};
    std::vector<double> w{std::numeric_limits<double>::infinity(), 1, 2, 4};
    for (const bool generic : {false, true}) {
        S<double, 2> e, m;
        e.set_skip_coincident(true);
        m.set_skip_coincident(true);
        m.set_solver_type("exact_matvec");
        if (generic)
            for (S<double, 2>* o : {&e, &m})
                o->set_fn(S<double, 2>::kernel([](const auto& x, const auto& y) {
                    return nelo::default_kernel<double, 2>{}(x, y);
                }));
        std::vector<double> a, b;
        e.solve(p, w, p, a);
        m.solve(p, w, p, b);
        EXPECT_EQ(a[0], 1.0 + 2.0 / 2 + 4 / std::sqrt(18.0));
        for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(a[i], std::numeric_limits<double>::infinity());
        for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(same_bits(a[i], b[i])) << i;
    }
}

TEST(Domain, SettingAndInvalidArguments) {
    S<double, 3> s;
    EXPECT_FALSE(s.get_domain());
    EXPECT_FALSE(s.get_skip_coincident());
    s.set_domain({-1, 0, 2}, 4);
    ASSERT_TRUE(s.get_domain());
    EXPECT_EQ(s.get_domain()->first, (std::array<double, 3>{-1, 0, 2}));
    EXPECT_EQ(s.get_domain()->second, 4.0);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    expect_error([&] { s.set_domain({0, 0, 0}, 0); }, "src/nelo", "domain length must be finite and > 0 but 0");
    expect_error([&] { s.set_domain({0, 0, 0}, -2); }, "src/nelo", "domain length must be finite and > 0 but -2");
    expect_error([&] { s.set_domain({0, 0, 0}, inf); }, "src/nelo", "domain length must be finite and > 0 but inf");
    expect_error([&] { s.set_domain({0, 0, 0}, nan); }, "src/nelo", "domain length must be finite and > 0 but nan");
    expect_error([&] { s.set_domain({0, 0, -inf}, 1); }, "src/nelo",
                 "domain origin coordinate 2 must be finite but -inf");
    EXPECT_EQ(s.get_domain()->second, 4.0);  // a refused domain leaves the old one
    s.clear_domain();
    EXPECT_FALSE(s.get_domain());
}

// Every solver refuses the first point outside the domain with the same text
// (its own path), before touching ans; a bound is printed so that a point
// just outside it does not read as the bound.
TEST(Domain, PointOutsideIsRefusedBySolversAlike) {
    const std::pair<const char*, const char*> solvers[] = {
        {"exact", "src/nelo"}, {"exact_matvec", "src/nelo"}, {"fmm", "src/fmm"}, {"tree", "src/tree"},
        {"nrnmm", "src/nrnmm"}};
    const float above_one = std::nextafter(1.0f, 2.0f);
    pts<float, 3> inside{{0, 0, 0}, {1, 1, 1}, {0.5f, 0.25f, 1}};
    for (const auto& [type, path] : solvers) {
        SCOPED_TRACE(type);
        S<float, 3> s;
        s.set_solver_type(type);
        s.set_domain({0, 0, 0}, 1);
        std::vector<float> ans{7, 7, 7};
        pts<float, 3> t = inside;
        t[2][2] = above_one;
        expect_error([&] { s.solve(t, inside, ans); }, path,
                     "target 2 lies outside the domain (coordinate 2 = 1.0000001 not in [0, 1])");
        pts<float, 3> src = inside;
        src[1][0] = -0.1f;
        std::vector<float> w{1, 1, 1};
        expect_error([&] { s.solve(inside, w, src, ans); }, path,
                     "source 1 lies outside the domain (coordinate 0 = -0.1 not in [0, 1])");
        EXPECT_EQ(ans, (std::vector<float>{7, 7, 7}));
        s.solve(inside, w, inside, ans);  // both faces of the cube belong to it
    }
}

// A domain pinned from points is their bounding cube to the bit; it accepts
// every point of their bounding box, also one the rounded cube misses (found
// by search), and solving with it gives the unpinned solve's bits.
TEST(Domain, PinnedFromPointsIsTheBoundingCubeAndAcceptsItsPoints) {
    std::mt19937 g(3);
    std::uniform_real_distribution<float> u(0, 1);
    pts<float, 2> t(200), s(150);
    std::vector<float> w(150, 1.0f);
    bool missed = false;
    for (int trial = 0; trial < 1000 && !missed; ++trial) {
        const float scale = 7 * u(g), shift = -3 * u(g);
        for (auto& p : t) p = {u(g) * scale + shift, u(g) * scale + shift};
        for (auto& p : s) p = {u(g) * scale + shift, u(g) * scale + shift};
        S<float, 2> plain;
        std::array<float, 2> origin;
        float length;
        plain.get_cube(t, s, origin, length, 1);
        for (const auto& p : t)
            for (int d = 0; d < 2; ++d) missed = missed || p[d] < origin[d] || p[d] > origin[d] + length;
    }
    ASSERT_TRUE(missed);
    for (const char* type : {"fmm", "tree", "nrnmm"}) {
        SCOPED_TRACE(type);
        S<float, 2> free, pinned;
        for (S<float, 2>* o : {&free, &pinned}) {
            o->set_solver_type(type);
            o->set_poly_ord(3);
            o->set_Depth(4);
            o->set_nrn_N(5);
        }
        pinned.set_domain({9, 9}, 1);
        pinned.set_domain_of_points(t, s);
        std::array<float, 2> origin;
        float length;
        free.get_cube(t, s, origin, length, free.finest_boxes(t.size(), s.size()));
        ASSERT_TRUE(pinned.get_domain());
        EXPECT_EQ(pinned.get_domain()->first, origin);
        EXPECT_EQ(pinned.get_domain()->second, length);
        std::vector<float> a, b;
        free.solve(t, w, s, a);
        pinned.solve(t, w, s, b);
        for (std::size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(same_bits(a[i], b[i])) << i;
        pinned.set_domain(origin, length);  // the same cube set by hand refuses the missed point
        EXPECT_THROW(pinned.solve(t, w, s, b), nelo::error);
    }
}
