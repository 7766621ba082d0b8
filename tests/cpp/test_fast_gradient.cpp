// Gradients and dipoles in the fast solvers ("fmm", "adaptive_fmm", "tree",
// "nrnmm"): the error against "exact" falls with poly_ord, the charges'
// potential keeps its bits when a gradient is asked for, and the results are
// the same bits at one and two threads (tiny chunks).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "base/parallel.hpp"
#include "nelo/nelo.hpp"

namespace {

using nelo::NELO;
using P3 = NELO<double, 3>::points;

struct problem {
    P3 x;
    std::vector<double> w, dip;  // two columns
};

problem make_problem(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0, 1);
    problem p;
    p.x.resize(n);
    for (auto& q : p.x)
        for (auto& c : q) c = u(g);
    p.w.resize(n * 2);
    p.dip.resize(n * 2 * 3);
    for (auto& v : p.w) v = u(g) - 0.3;
    for (auto& v : p.dip) v = u(g) - 0.5;
    return p;
}

struct result {
    std::vector<double> pot, grad;
};

result run(NELO<double, 3>& s, const problem& p, bool charges, bool dipoles) {
    result r;
    s.solve_full(p.x, charges ? &p.w : nullptr, dipoles ? &p.dip : nullptr, p.x, &r.pot, &r.grad, 2);
    return r;
}

double rel_err(const std::vector<double>& a, const std::vector<double>& ref) {
    double num = 0, den = 0;
    for (std::size_t i = 0; i < a.size(); ++i) num += (a[i] - ref[i]) * (a[i] - ref[i]), den += ref[i] * ref[i];
    return std::sqrt(num / den);
}

NELO<double, 3> solver(const std::string& type, const std::string& kernel, int poly_ord) {
    NELO<double, 3> s;
    s.set_kernel(kernel, 1.0);
    s.set_solver_type(type);
    s.poly_ord = poly_ord;
    s.skip_coincident = true;
    if (type == "adaptive_fmm") s.leaf_size = 40;
    if (type == "fmm") s.Depth = 3;
    if (type == "tree") s.Depth = 4;
    if (type == "nrnmm") s.nrn_N = 4;
    return s;
}

const char* const fast_solvers[] = {"fmm", "adaptive_fmm", "tree", "nrnmm"};

// Error of the potential and gradient of charges, and of dipoles, against
// "exact", at a low and a higher order: it falls, and is small at the higher.
TEST(FastGradient, ErrorFallsWithOrder) {
    const problem p = make_problem(1000, 1);
    for (const char* kernel : {"inverse_distance", "gaussian"}) {
        auto ex = solver("exact", kernel, 1);
        const result ref_w = run(ex, p, true, false), ref_n = run(ex, p, false, true);
        for (const char* type : fast_solvers) {
            double prev_w = 1, prev_g = 1, prev_n = 1, prev_ng = 1;
            for (const int poly_ord : {2, 5}) {
                auto s = solver(type, kernel, poly_ord);
                const result w = run(s, p, true, false), n = run(s, p, false, true);
                const double ew = rel_err(w.pot, ref_w.pot), eg = rel_err(w.grad, ref_w.grad);
                const double en = rel_err(n.pot, ref_n.pot), eng = rel_err(n.grad, ref_n.grad);
                SCOPED_TRACE(std::string(type) + " " + kernel + " poly_ord " + std::to_string(poly_ord));
                EXPECT_LT(eg, prev_g / 5);
                EXPECT_LT(en, prev_n / 5);
                EXPECT_LT(eng, prev_ng / 5);
                EXPECT_LE(ew, prev_w);
                prev_w = ew, prev_g = eg, prev_n = en, prev_ng = eng;
            }
            EXPECT_LT(prev_g, 1e-3) << type << " " << kernel;
            EXPECT_LT(prev_n, 1e-3) << type << " " << kernel;
            EXPECT_LT(prev_ng, 1e-2) << type << " " << kernel;
        }
    }
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The charges' potential of solve_full is that of solve, bit for bit; charges
// and dipoles together are the sum of the two apart (to rounding); every
// output has the same bits at one and two threads.
TEST(FastGradient, PotentialBitsAndThreads) {
    const problem p = make_problem(1500, 2);
    for (const char* type : fast_solvers) {
        SCOPED_TRACE(type);
        auto s = solver(type, "inverse_distance", 4);
        std::vector<double> plain;
        s.solve(p.x, p.w, p.x, plain, 2);
        const result w = run(s, p, true, false), both = run(s, p, true, true), n = run(s, p, false, true);
        EXPECT_TRUE(same_bits(plain, w.pot));
        std::vector<double> sum_pot(w.pot.size()), sum_grad(w.grad.size());
        for (std::size_t i = 0; i < sum_pot.size(); ++i) sum_pot[i] = w.pot[i] + n.pot[i];
        for (std::size_t i = 0; i < sum_grad.size(); ++i) sum_grad[i] = w.grad[i] + n.grad[i];
        EXPECT_LT(rel_err(both.pot, sum_pot), 1e-12);
        EXPECT_LT(rel_err(both.grad, sum_grad), 1e-12);

        s.set_threads(2);
        nelo::set_chunk_scale(1e-6);
        const result both2 = run(s, p, true, true);
        nelo::set_chunk_scale(1.0);
        EXPECT_TRUE(same_bits(both.pot, both2.pot));
        EXPECT_TRUE(same_bits(both.grad, both2.grad));
    }
}

// A gradient of a dipole potential needs the kernel's second derivative: a
// user kernel without one is refused, naming what is missing, with the
// outputs untouched.
TEST(FastGradient, UserKernelWithoutGradientIsRefused) {
    const problem p = make_problem(300, 3);
    for (const char* type : fast_solvers) {
        auto s = solver(type, "inverse_distance", 3);
        s.set_fn([](const std::array<double, 3>& x, const std::array<double, 3>& y) {
            double r2 = 0;
            for (int d = 0; d < 3; ++d) r2 += (x[d] - y[d]) * (x[d] - y[d]);
            return std::exp(-r2);
        });
        std::vector<double> pot{1.5}, grad{2.5};
        try {
            s.solve_full(p.x, &p.w, nullptr, p.x, &pot, &grad, 2);
            ADD_FAILURE() << type << " did not refuse";
        } catch (const nelo::error& e) {
            EXPECT_NE(std::string(e.what()).find("set_grad_fn"), std::string::npos) << e.what();
        }
        EXPECT_EQ(pot, std::vector<double>{1.5});
        EXPECT_EQ(grad, std::vector<double>{2.5});
    }
}

}  // namespace
