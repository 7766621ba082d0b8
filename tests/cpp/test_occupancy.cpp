// Boxes with points per level, and the check that allows skipping boxes
// without sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "nelo/nelo.hpp"

namespace {

using nelo::detail::box_mask;

// Level masks against their definition: box b of level l is marked when some
// marked leaf box lies inside it (leaf coordinates >> (depth - 1 - l)).
template <int DIM>
void check_level_masks(std::int32_t depth, double fill, unsigned seed) {
    const std::uint64_t leafN = std::uint64_t(1) << (depth - 1);
    const std::uint64_t nleaf = nelo::detail::box_count<DIM>(leafN);
    std::mt19937 rng(seed);
    std::bernoulli_distribution pick(fill);
    box_mask leaf(nleaf);
    for (auto& m : leaf) m = pick(rng);
    const auto masks = nelo::detail::level_masks<DIM>(leaf, depth);
    ASSERT_EQ(masks.size(), static_cast<std::size_t>(depth));
    for (std::int32_t l = 0; l < depth; ++l) {
        const std::uint64_t N = std::uint64_t(1) << l;
        box_mask want(nelo::detail::box_count<DIM>(N), 0);
        for (std::uint64_t b = 0; b < nleaf; ++b) {
            if (!leaf[b]) continue;
            std::uint64_t q = b, up = 0;
            std::uint64_t c[DIM];
            for (int d = DIM - 1; d >= 0; --d) {
                c[d] = (q % leafN) >> (depth - 1 - l);
                q /= leafN;
            }
            for (int d = 0; d < DIM; ++d) up = up * N + c[d];
            want[up] = 1;
        }
        EXPECT_EQ(masks[l], want) << "level " << l;
    }
}

TEST(Occupancy, LevelMasksMatchTheirDefinition) {
    check_level_masks<1>(6, 0.1, 1);
    check_level_masks<2>(5, 0.05, 2);
    check_level_masks<3>(4, 0.02, 3);
    check_level_masks<3>(3, 0.0, 4);  // nothing anywhere
}

TEST(Occupancy, TargetMaskBinsAsL2P) {
    // A point on the upper face belongs to the last box.
    nelo::NELO<double, 2>::points t{{0.0, 0.0}, {1.0, 1.0}, {0.3, 0.6}};
    const auto m = nelo::detail::target_mask<double, 2>(t, {0.0, 0.0}, 0.25, 4);
    box_mask want(16, 0);
    want[0] = want[15] = want[1 * 4 + 2] = 1;
    EXPECT_EQ(m, want);
}

TEST(Occupancy, FarValuesFiniteOnlyWhenEveryFarValueIs) {
    using nelo::detail::far_values_finite;
    const nelo::inverse_distance_k inv(1.0);
    EXPECT_TRUE((far_values_finite<double, 3>(inv, 1.0 / 64, 1.0, {0.0, 0.0, 0.0})));
    EXPECT_TRUE((far_values_finite<float, 3>(inv, 1.0f / 64, 1.0f, {-0.5f, -0.5f, -0.5f})));
    // epsilon 0: inf at every distance
    EXPECT_FALSE((far_values_finite<double, 3>(nelo::inverse_distance_k(0.0), 0.25, 1.0, {0.0, 0.0, 0.0})));
    // 1/r beyond the largest float
    EXPECT_FALSE((far_values_finite<float, 3>(inv, 1e-40f, 1e-38f, {0.0f, 0.0f, 0.0f})));
    // boxes too small for the coordinates' precision: distances may round to 0
    EXPECT_FALSE((far_values_finite<float, 3>(inv, 1e-3f, 1.0f, {1e4f, 0.0f, 0.0f})));
    EXPECT_FALSE((far_values_finite<double, 1>(inv, 1e-12, 1.0, {1e6})));
    // r^3 beyond the largest float at the far end
    EXPECT_FALSE((far_values_finite<float, 3>(nelo::cubic_k(1.0), 1e11f, 1e13f, {0.0f, 0.0f, 0.0f})));
    EXPECT_TRUE((far_values_finite<double, 3>(nelo::cubic_k(1.0), 1e11, 1e13, {0.0, 0.0, 0.0})));
    // log and the Gaussian are finite at every positive distance
    EXPECT_TRUE((far_values_finite<float, 2>(nelo::log_k(1.0), 1e-20f, 1e-18f, {0.0f, 0.0f})));
    EXPECT_TRUE((far_values_finite<double, 3>(nelo::gaussian_k(30.0), 1e-3, 1.0, {0.0, 0.0, 0.0})));
}

// Clustered sources and targets apart from them: every fast solver gives the
// same bits with and without skipping empty boxes.
template <class T, int DIM>
void check_same_bits(const std::string& solver, int trans_sym, unsigned seed) {
    using S = nelo::NELO<T, DIM>;
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 0.02);
    auto cluster = [&](std::size_t n, std::initializer_list<double> centres) {
        typename S::points p(n);
        const std::vector<double> c(centres);
        for (std::size_t i = 0; i < n; ++i)
            for (int d = 0; d < DIM; ++d) p[i][d] = static_cast<T>(std::clamp(c[(i % 2) * 3 + d] + g(rng), 0.0, 1.0));
        return p;
    };
    const auto src = cluster(700, {0.1, 0.1, 0.1, 0.2, 0.85, 0.3});
    const auto tgt = cluster(300, {0.9, 0.9, 0.9, 0.12, 0.1, 0.15});
    std::vector<T> w(src.size());
    for (auto& x : w) x = static_cast<T>(g(rng));
    std::vector<T> ans[2];
    for (int on = 0; on < 2; ++on) {
        S s;
        s.set_solver_type(solver);
        s.set_poly_ord(2);
        s.set_Depth(5);
        s.set_nrn_N(9);
        s.set_trans_sym_flag(trans_sym);
        s.set_pruning(on == 1);
        s.solve(tgt, w, src, ans[on]);
    }
    ASSERT_EQ(ans[0].size(), tgt.size());
    EXPECT_EQ(0, std::memcmp(ans[0].data(), ans[1].data(), ans[0].size() * sizeof(T))) << solver << trans_sym;
}

TEST(Occupancy, SkippingEmptyBoxesKeepsTheBits) {
    for (const char* solver : {"fmm", "tree", "nrnmm"}) {
        check_same_bits<double, 3>(solver, 1, 5);
        check_same_bits<float, 2>(solver, 1, 6);
        check_same_bits<double, 1>(solver, 0, 7);
    }
    check_same_bits<double, 3>("fmm", 0, 8);
    check_same_bits<float, 3>("fmm", 0, 9);
}

}  // namespace
