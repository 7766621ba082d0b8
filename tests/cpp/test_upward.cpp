// P2M: binning and leaf coefficients against the plain formula.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "nelo/nelo.hpp"

namespace {

// Leaf coefficients by the defining formula with SChebyshev, node first.
template <class T, int DIM>
typename nelo::NELO<T, DIM>::level naive_p2m(nelo::NELO<T, DIM>& s, const std::vector<T>& w,
                                             const typename nelo::NELO<T, DIM>::points& src, int N,
                                             const std::array<T, DIM>& origin, T h,
                                             std::vector<std::vector<std::uint64_t>>& boxes) {
    const int n = s.poly_ord + 1;
    const auto nodes = nelo::cheb_nodes<T, DIM>(n);
    std::size_t nbox = 1;
    for (int d = 0; d < DIM; ++d) nbox *= N;
    typename nelo::NELO<T, DIM>::level leaf(nbox, std::vector<T>(nodes.size()));
    boxes.assign(nbox, {});
    // Reference coordinates of each source within its box, filled while binning and read again in
    // the accumulation loop below.
    std::vector<std::array<T, DIM>> u(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) {
        std::uint64_t b = 0;
        for (int d = 0; d < DIM; ++d) {
            const std::int32_t c = nelo::detail::bin_coordinate<T>(src[i][d], origin[d], h, N, u[i][d]);
            // Row-major box index with the first dimension most significant: for N = 4,
            // coordinates (1, 2) give 1 * 4 + 2 = 6.
            b = b * N + c;
        }
        boxes[b].push_back(i);
    }
    // Sources are added in ascending index order within each box. Floating-point sums depend on
    // that order, so changing it could break the bitwise comparison in check_p2m.
    for (std::size_t b = 0; b < nbox; ++b)
        for (auto i : boxes[b])
            for (std::size_t k = 0; k < nodes.size(); ++k) {
                T prod = 1;
                for (int d = 0; d < DIM; ++d) prod = nelo::SChebyshev<T>(n, nodes[k][d], u[i][d]) * prod;
                leaf[b][k] = prod * w[i] + leaf[b][k];
            }
    return leaf;
}

template <class T, int DIM>
void check_p2m(int poly_ord, int N) {
    // The fixed seed gives every run the same points and weights.
    std::mt19937 g(5);
    std::uniform_real_distribution<double> u(0, 1);
    typename nelo::NELO<T, DIM>::points src(300);
    std::vector<T> w(300);
    for (auto& p : src)
        for (auto& c : p) c = T(u(g));
    // Weights fall in about -0.3 to 0.7, so both signs occur and terms can cancel.
    for (auto& x : w) x = T(u(g) - 0.3);
    src[0].fill(T(1));  // upper face: last box, reference coordinate 1
    src[1].fill(T(0.5));  // inner box boundary when N is even
    nelo::NELO<T, DIM> s;
    s.poly_ord = poly_ord;
    std::array<T, DIM> origin{};
    const T h = T(1) / T(N);
    std::vector<std::vector<std::uint64_t>> bs, bs_ref;
    typename nelo::NELO<T, DIM>::level leaf;
    typename nelo::NELO<T, DIM>::points nodes;
    nelo::operators::P2M<T, DIM>(s.poly_ord, w, src, N, origin, h, bs, leaf, nodes);
    const auto ref = naive_p2m<T, DIM>(s, w, src, N, origin, h, bs_ref);
    // The box lists must match in order as well as content, since the coefficients are summed in
    // that order.
    ASSERT_EQ(bs, bs_ref);
    ASSERT_EQ(leaf.size(), ref.size());
    for (std::size_t b = 0; b < ref.size(); ++b) {
        ASSERT_EQ(leaf[b].size(), ref[b].size());
        // Comparing bytes is stricter than ==, which would accept 0.0 for -0.0.
        for (std::size_t k = 0; k < ref[b].size(); ++k)
            ASSERT_EQ(std::memcmp(&leaf[b][k], &ref[b][k], sizeof(T)), 0) << b << " " << k;
    }
    std::uint64_t last = 0;
    // Builds the index of the far corner box, N^DIM - 1: for N = 4 in 2D, last goes 0, 3, 15.
    for (int d = 0; d < DIM; ++d) last = last * N + (N - 1);
    // Source 0 sits on the upper face, where 1 / h is N, one past the last valid coordinate, so it
    // has to be clamped to N - 1. It leads the list because indices are stored in ascending order.
    EXPECT_EQ(bs[last].front(), 0u);
}

}  // namespace

TEST(P2M, BitIdenticalToDefiningFormula) {
    check_p2m<double, 1>(3, 8);
    check_p2m<float, 1>(1, 3);
    check_p2m<double, 2>(4, 4);
    check_p2m<float, 2>(2, 4);
    check_p2m<double, 3>(2, 4);
    check_p2m<float, 3>(5, 2);
    // Order 0 is the smallest with a node: n = 1.
    check_p2m<double, 3>(0, 2);
}

TEST(P2M, NoNodesStillBinsSources) {
    nelo::NELO<double, 2> s;
    s.poly_ord = -1;
    std::vector<std::vector<std::uint64_t>> bs;
    nelo::NELO<double, 2>::level leaf;
    // With h = 0.5, 0.1 falls in coordinate 0 and 0.9 in coordinate 1, giving boxes 0 and 1 * 2 +
    // 1 = 3.
    nelo::NELO<double, 2>::points nodes, src{{0.1, 0.1}, {0.9, 0.9}};
    nelo::operators::P2M<double, 2>(s.poly_ord, {1, 1}, src, 2, {0, 0}, 0.5, bs, leaf, nodes);
    EXPECT_TRUE(nodes.empty());
    ASSERT_EQ(leaf.size(), 4u);
    EXPECT_TRUE(leaf[0].empty());
    EXPECT_EQ(bs[0], std::vector<std::uint64_t>{0});
    EXPECT_EQ(bs[3], std::vector<std::uint64_t>{1});
    s.poly_ord = -2;
    // The extra parentheses keep the commas in the template arguments and braces from splitting
    // the macro's arguments.
    EXPECT_THROW((nelo::operators::P2M<double, 2>(s.poly_ord, {1, 1}, src, 2, {0, 0}, 0.5, bs, leaf, nodes)),
                 std::length_error);
}
