// The parallel-for and the solvers on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "nelo/nelo.hpp"

namespace {

// Installs a solve context with n threads and small chunks for one scope.
struct threads_scope {
    // Declared before scope because members are built in declaration order: scope takes a
    // reference to ctx, and it is destroyed first, while ctx still exists.
    nelo::run_context ctx;
    nelo::run_scope scope;
    explicit threads_scope(int n, std::function<void()> poll = nullptr) : ctx(n, std::move(poll)), scope(ctx) {
        nelo::set_chunk_scale(1e-7);
    }
    // Puts the scale back to 1.0, not to the value found on entry, so an inner scope that ends
    // would also end the small chunks of an outer one.
    ~threads_scope() { nelo::set_chunk_scale(1.0); }
};

}  // namespace

TEST(ParallelFor, EveryItemOnceInAnyThreadCount) {
    for (int n : {1, 2, 3, 7}) {
        threads_scope scope(n);
        // 1000 is a multiple of neither 3 nor 64, so some chunk must come out shorter than the
        // grain; with 0 items there is nothing to hit.
        for (std::size_t items : {0u, 1u, 5u, 1000u}) {
            for (std::size_t grain : {1u, 3u, 64u}) {
                std::vector<std::atomic<int>> hits(items);
                nelo::parallel_for(items, grain, [&](std::size_t b, std::size_t e) {
                    // A failed ASSERT returns from the lambda only, so an overlong chunk also
                    // leaves its items at 0 hits and fails the count below.
                    ASSERT_LE(e - b, grain);
                    for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
                });
                for (auto& h : hits) EXPECT_EQ(h.load(), 1);
            }
        }
    }
}

TEST(ParallelFor, ExceptionsStopTheLoopAndReachTheCaller) {
    threads_scope scope(3);
    std::atomic<int> after{0};
    EXPECT_THROW(nelo::parallel_for(10000, 1,
                                    [&](std::size_t b, std::size_t) {
                                        // With a grain of 1, b is the item's index, so exactly one
                                        // chunk throws.
                                        if (b == 50) throw std::runtime_error("chunk 50");
                                        // slow chunks after the throw, so that a thrower the OS
                                        // deschedules for a while cannot watch the others finish
                                        if (b > 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                        if (b > 5000) after.fetch_add(1);
                                    }),
                 std::runtime_error);
    // Items 5001 to 9999 would count 4999 in a full run, so a value below 4000 means at least 1000
    // of them were skipped.
    EXPECT_LT(after.load(), 4000);  // stopped early, not run to the end
    // the pool is usable afterwards, and nested loops run inside one chunk
    std::atomic<int> total{0};
    nelo::parallel_for(8, 1, [&](std::size_t, std::size_t) {
        // Adding chunk lengths makes the total 8 * 10 = 80 however the inner range is cut.
        nelo::parallel_for(10, 1, [&](std::size_t b, std::size_t e) { total.fetch_add(int(e - b)); });
    });
    EXPECT_EQ(total.load(), 80);
}

TEST(ParallelFor, PollRunsOnTheCallingThreadAndCanStop) {
    const auto caller = std::this_thread::get_id();
    // A plain int is enough, since the poll may run only on the calling thread, which the callback
    // itself checks.
    int polls = 0;
    threads_scope scope(3, [&] {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        if (++polls == 2) throw std::runtime_error("interrupted");
    });
    std::atomic<std::size_t> ran{0};
    // A million chunks sleeping 200 us each need over a minute on 3 threads, which leaves ample
    // time for a second poll.
    EXPECT_THROW(nelo::parallel_for(1000000, 1,
                                    [&](std::size_t, std::size_t) {
                                        ran.fetch_add(1);
                                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                                    }),
                 std::runtime_error);
    EXPECT_EQ(polls, 2);
    EXPECT_LT(ran.load(), 100000u);
}

// Every solver, weighted and unweighted, in both M2L modes: the same bits on
// 1, 2, 3 and 7 threads.
template <class T, int DIM>
void check_solvers_thread_invariant() {
    std::mt19937 g(7);
    std::uniform_real_distribution<T> u(0, 1);
    std::vector<std::array<T, DIM>> t(500), s(600);
    for (auto& p : t)
        for (auto& c : p) c = u(g);
    for (auto& p : s)
        for (auto& c : p) c = u(g);
    std::vector<T> w(s.size());
    for (auto& x : w) x = u(g) + T(0.5);
    struct setup {
        const char* solver;
        int poly_ord, trans_sym;
    };
    for (const setup& c : {setup{"exact", 1, 0}, setup{"exact_matvec", 1, 0}, setup{"fmm", 3, 1},
                           setup{"fmm", 2, 0}, setup{"tree", 2, 0}, setup{"nrnmm", 2, 0}}) {
        for (bool weighted : {true, false}) {
            // Filled by the one-thread run, so 1 must stay first in the list of thread counts.
            std::vector<T> ref;
            for (int n : {1, 2, 3, 7}) {
                nelo::NELO<T, DIM> solver;
                solver.set_solver_type(c.solver);
                solver.set_poly_ord(c.poly_ord);
                solver.set_trans_sym_flag(c.trans_sym);
                solver.set_Depth(DIM == 1 ? 6 : 3);
                solver.set_threads(n);
                nelo::set_chunk_scale(1e-7);
                std::vector<T> ans;
                if (weighted)
                    solver.solve(t, w, s, ans);
                else
                    solver.solve(t, s, ans);
                nelo::set_chunk_scale(1.0);
                // Comparing bytes catches a change in the last bit or in the sign of a zero, such
                // as a thread-dependent order of summation could cause.
                if (n == 1)
                    ref = ans;
                else
                    EXPECT_EQ(0, std::memcmp(ref.data(), ans.data(), ans.size() * sizeof(T)))
                        << c.solver << " threads " << n << " weighted " << weighted;
            }
        }
    }
}

// Each call runs 6 setups * 2 weightings * 4 thread counts = 48 solves, and results are compared
// only within one setup and weighting.
TEST(ParallelSolvers, BitIdenticalAcrossThreadCounts) {
    check_solvers_thread_invariant<double, 1>();
    check_solvers_thread_invariant<float, 2>();
    check_solvers_thread_invariant<double, 3>();
    check_solvers_thread_invariant<float, 3>();
}
