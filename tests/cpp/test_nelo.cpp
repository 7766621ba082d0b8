// Solver object: defaults, kernels, dispatch, timings and direct summation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "expect_error.hpp"
#include "nelo/nelo.hpp"

using nelo::NELO;

TEST(Nelo, DefaultsAndExample) {
    NELO<double, 3> s;
    EXPECT_EQ(s.solver_type, "exact");
    EXPECT_EQ(s.nrn_N, -1);
    EXPECT_EQ(s.poly_ord, 1);
    EXPECT_EQ(s.Depth, -1);
    EXPECT_EQ(s.trans_sym_flag, 0);
    EXPECT_FALSE(s.check_blas());
    EXPECT_TRUE(s.has_default_kernel());
    std::vector<std::array<double, 3>> t{{0, 0, 0}}, src{{1, 0, 0}, {0, 2, 0}};
    std::vector<double> ans;
    // The distances are 1 and 2, so the sum is 1/1 + 1/2 = 1.5; with the weights 2 and 4 below it
    // becomes 2/1 + 4/2 = 4.
    s.solve(t, src, ans);
    EXPECT_EQ(ans, std::vector<double>{1.5});
    EXPECT_TRUE(s.timings.empty());  // the unweighted form records no total time
    s.solve(t, std::vector<double>{2, 4}, src, ans);
    EXPECT_EQ(ans, std::vector<double>{4.0});
    EXPECT_EQ(s.timings.count("total time(exact)"), 1u);
}

// set_solver_type accepts any name; the error comes from solve. Both forms of solve must throw
// before they touch ans or record a time.
TEST(Nelo, UnknownSolverTypeThrowsFormattedError) {
    NELO<float, 2> s;
    s.set_solver_type("FMM");
    std::vector<std::array<float, 2>> t{{0, 0}};
    std::vector<float> ans{7.f};
    expect_error([&] { s.solve(t, t, ans); }, "src/nelo", "solve type FMM not undefined");
    EXPECT_EQ(ans, std::vector<float>{7.f});
    EXPECT_THROW(s.solve(t, std::vector<float>{1.f}, t, ans), std::runtime_error);
    EXPECT_TRUE(s.timings.empty());
}

TEST(Nelo, OnePointKernelIsTargetMinusSourceAndEmptyKernelThrows) {
    NELO<double, 1> s;
    // The kernel returns the signed difference, so the result shows the order: 3 - 1 = 2, where
    // source minus target would give -2.
    s.set_fn(NELO<double, 1>::kernel1([](const std::array<double, 1>& d) { return d[0]; }));
    EXPECT_FALSE(s.has_default_kernel());
    std::vector<std::array<double, 1>> t{{3}}, src{{1}};
    std::vector<double> ans;
    s.solve(t, src, ans);
    EXPECT_EQ(ans[0], 2.0);
    // An empty kernel can be set without an error; the next solve reports it and leaves ans alone.
    s.set_fn(NELO<double, 1>::kernel());
    ans.assign(1, 7.0);
    expect_error([&] { s.solve(t, src, ans); }, "src/nelo",
                 "the solver has no kernel: set one with set_kernel, set_fn1 or set_fn2");
    EXPECT_EQ(ans[0], 7.0);
    // Wrapping a default_kernel object counts as the default again, so the answer depends on what
    // was set, not on whether set_fn was called.
    s.set_fn(NELO<double, 1>::kernel(nelo::default_kernel<double, 1>{}));
    EXPECT_TRUE(s.has_default_kernel());
}

// The vectorised default-kernel loop must give the bits of the plain loop.
template <class T, int DIM>
void check_inlined_equals_generic(std::size_t nt, std::size_t ns) {
    std::mt19937 g(42);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<std::array<T, DIM>> t(nt), s(ns);
    std::vector<T> w(ns);
    for (auto& p : t)
        for (auto& c : p) c = T(u(g));
    for (auto& p : s)
        for (auto& c : p) c = T(u(g));
    for (auto& x : w) x = T(u(g));
    if (ns > 0 && nt > 0) s[0] = t[0];  // one coincident pair: +inf must propagate alike
    NELO<T, DIM> fast, slow;
    nelo::default_kernel<T, DIM> k;
    // The lambda computes the same values but hides the type default_kernel, which keeps slow on
    // the loop that calls the kernel for each pair.
    slow.set_fn(typename NELO<T, DIM>::kernel([k](const auto& x, const auto& y) { return k(x, y); }));
    std::vector<T> a, b;
    fast.exact(t, w, s, a);
    slow.exact(t, w, s, b);
    // Both loops below index by nt, so a wrong length has to stop the test first.
    ASSERT_EQ(a.size(), nt);
    // The bytes are compared because == would fail on equal NaNs and let 0.0 pass for -0.0.
    for (std::size_t i = 0; i < nt; ++i) ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(T)), 0) << i;
    fast.exact(t, s, a);
    slow.exact(t, s, b);
    for (std::size_t i = 0; i < nt; ++i) ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(T)), 0) << i;
}

// The sizes include a single target and a single source. In the last case the only source
// coincides with target 0, so that target's sum is nothing but the infinite term.
TEST(Nelo, InlinedKernelBitIdenticalToGeneric) {
    check_inlined_equals_generic<double, 1>(37, 5000);
    check_inlined_equals_generic<float, 1>(65, 300);
    check_inlined_equals_generic<double, 2>(1, 7);
    check_inlined_equals_generic<float, 2>(33, 4100);
    check_inlined_equals_generic<double, 3>(100, 129);
    check_inlined_equals_generic<float, 3>(17, 1);
}

// The target count alone sets the length of ans: no targets empty it, while no sources leave one
// zero per target in place of the old values.
TEST(Nelo, EmptyListsAndStaleAns) {
    NELO<double, 2> s;
    std::vector<std::array<double, 2>> none, two{{0, 0}, {1, 1}};
    std::vector<double> ans{5, 5, 5};
    s.exact(none, two, ans);
    EXPECT_TRUE(ans.empty());
    ans = {5, 5, 5};
    s.exact(two, none, ans);
    EXPECT_EQ(ans, (std::vector<double>{0, 0}));
}
