// Solver "adaptive_fmm": its tree and lists against their definitions written
// as brute-force searches, the coverage of every (target, source) pair, and the
// solver's bits across thread counts and kernel paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "expect_error.hpp"
#include "nelo/nelo.hpp"

using nelo::NELO;

namespace {

// Compares the box lists of trees over clustered points with slow searches written straight from
// geometry, then compares whole solves bit for bit. check_tree passes two point sets from
// clustered to build_adaptive_tree, walks the boxes for their structure, matches U, V, W and X
// with brute, and counts the ways each source leaf reaches each target leaf. check_bits takes a
// one-thread solve as the reference for solves with more threads and with a wrapped kernel. It
// changes the chunk scale through a free function, not through its solver, so it has to put the
// scale back itself.
template <int DIM>
using Tree = nelo::detail::adaptive_tree<DIM>;

// Uniform points plus a tight cluster and a few exact duplicates, so that the
// tree has leaves on many levels side by side.
template <int DIM>
std::vector<std::array<double, DIM>> clustered(std::size_t n, unsigned seed) {
    // The seed alone fixes the points; check_tree and check_bits use neighbouring seeds, so
    // targets and sources differ apart from the shared duplicates.
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<std::array<double, DIM>> p(n);
    for (std::size_t i = 0; i < n; ++i)
        for (int d = 0; d < DIM; ++d) {
            // x is drawn even where it goes unused. Of the indices not divisible by 3, the
            // multiples of 7 put the point at exactly 0.71 in every coordinate: for n = 400 that
            // is i = 7, 14, 28 and so on, 38 copies of one point, which no subdivision can
            // separate.
            const double x = u(g);
            p[i][d] = i % 3 == 0 ? 0.3 + 0.01 * x : i % 7 == 0 ? 0.71 : x;
        }
    return p;
}

// The definitions, with no use of the tree's own helpers.
template <int DIM>
struct brute {
    // A reference, so the tree must outlive this object.
    const Tree<DIM>& tr;
    using box = typename Tree<DIM>::box;

    // Boxes are closed, so a shared corner counts as touching, and a box touches itself. Both are
    // measured in boxes of the finer level: a at level 1 with c = 0 and b at level 3 with c = 4
    // give [0, 4] and [4, 5], which touch; with c = 5 the test 4 < 5 separates them. One separated
    // axis is enough.
    bool touch(const box& a, const box& b) const {
        const int L = std::max(a.level, b.level);
        for (int d = 0; d < DIM; ++d) {
            const double sa = std::ldexp(1.0, L - a.level), sb = std::ldexp(1.0, L - b.level);
            const double a0 = a.c[d] * sa, a1 = a0 + sa, b0 = b.c[d] * sb, b1 = b0 + sb;
            if (a1 < b0 || b1 < a0) return false;
        }
        return true;
    }
    // Every box is its own colleague.
    bool colleague(std::size_t a, std::size_t b) const {
        return tr.boxes[a].level == tr.boxes[b].level && touch(tr.boxes[a], tr.boxes[b]);
    }
    // a is b or an ancestor of b
    bool contains(std::size_t a, std::int64_t b) const {
        // The climb ends at the negative parent of the root, which is why b is signed.
        for (; b >= 0; b = tr.boxes[b].parent)
            if (static_cast<std::size_t>(b) == a) return true;
        return false;
    }
    // b in W(a) without regard to points: a strict descendant of a colleague of
    // a, not adjacent to a, its parent adjacent to a.
    bool w_pair(std::size_t a, std::size_t b) const {
        const box &A = tr.boxes[a], &B = tr.boxes[b];
        // The level test comes first: it rules out the root as B, so B.parent is a valid index in
        // the last test. In 1D, A at level 2 with c = 1 covers [4, 8] in level 4 units. B = 9 at
        // level 4 is apart from it while its parent [8, 10] touches, so it passes; 8 touches A
        // itself, and the parent of 10 is already apart.
        if (B.level <= A.level || touch(A, B) || !touch(A, tr.boxes[B.parent])) return false;
        // Climb to the ancestor of b on the level of a; it exists because b is strictly deeper.
        std::size_t c = b;
        while (tr.boxes[c].level > A.level) c = tr.boxes[c].parent;
        return colleague(c, a);
    }
    // Near list of a target leaf: the adjacent source leaves of any level, b itself included if it
    // holds sources.
    std::vector<std::uint32_t> U(std::size_t b) const {
        std::vector<std::uint32_t> out;
        if (!tr.boxes[b].leaf() || !tr.boxes[b].has_targets()) return out;
        for (std::size_t a = 0; a < tr.boxes.size(); ++a)
            if (tr.boxes[a].leaf() && tr.boxes[a].has_sources() && touch(tr.boxes[a], tr.boxes[b])) out.push_back(a);
        return out;
    }
    // Same-level boxes that are apart although their parents touch or coincide. Both indices leave
    // out box 0, the root, because parents are looked up. The result is in index order, while the
    // tree keeps V by offset slot.
    std::vector<std::uint32_t> V(std::size_t b) const {
        std::vector<std::uint32_t> out;
        if (b == 0 || !tr.boxes[b].has_targets()) return out;
        for (std::size_t a = 1; a < tr.boxes.size(); ++a)
            if (tr.boxes[a].level == tr.boxes[b].level && tr.boxes[a].has_sources() &&
                colleague(tr.boxes[a].parent, tr.boxes[b].parent) && !touch(tr.boxes[a], tr.boxes[b]))
                out.push_back(a);
        return out;
    }
    // Entries need not be leaves: a whole subtree is taken through its topmost box that is apart
    // from b.
    std::vector<std::uint32_t> W(std::size_t b) const {
        std::vector<std::uint32_t> out;
        if (!tr.boxes[b].leaf() || !tr.boxes[b].has_targets()) return out;
        for (std::size_t a = 1; a < tr.boxes.size(); ++a)
            if (tr.boxes[a].has_sources() && w_pair(b, a)) out.push_back(a);
        return out;
    }
    // The mirror image of W: a is a source leaf that would have b in its own W list. Here b need
    // not be a leaf, so the arguments of w_pair are swapped and the leaf test moves to a.
    std::vector<std::uint32_t> X(std::size_t b) const {
        std::vector<std::uint32_t> out;
        if (b == 0 || !tr.boxes[b].has_targets()) return out;
        for (std::size_t a = 0; a < tr.boxes.size(); ++a)
            if (tr.boxes[a].leaf() && tr.boxes[a].has_sources() && w_pair(a, b)) out.push_back(a);
        return out;
    }
};

// Sorts a copy, since V is not stored in index order. Repeated entries stay, so a box listed twice
// still fails the comparison with brute.
std::vector<std::uint32_t> sorted_list(const nelo::detail::box_lists& l, std::size_t b) {
    std::vector<std::uint32_t> v(l.begin(b), l.end(b));
    std::sort(v.begin(), v.end());
    return v;
}

template <int DIM>
void check_tree(std::size_t nt, std::size_t ns, std::size_t leaf, unsigned seed) {
    const auto t = clustered<DIM>(nt, seed), s = clustered<DIM>(ns, seed + 1);
    std::array<double, DIM> origin{};
    const auto tr = nelo::detail::build_adaptive_tree<double, DIM>(t, s, origin, 1.0, leaf);
    const brute<DIM> bf{tr};
    // Guards against a shallow tree, on which the list checks would prove little.
    ASSERT_GT(tr.levels(), 4);
    for (std::size_t b = 0; b < tr.boxes.size(); ++b) {
        const auto& B = tr.boxes[b];
        // Empty boxes are not kept: each box has sources, targets or both.
        ASSERT_TRUE(B.has_sources() || B.has_targets()) << b;
        if (B.leaf()) {
            // The bound holds for sources and targets separately, not for their sum. Larger leaves
            // do occur on the finest level: the 38 equal targets of the 1D case exceed its bound
            // of 3 at every depth.
            EXPECT_TRUE(std::max(B.s1 - B.s0, B.t1 - B.t0) <= leaf || B.level == nelo::detail::adaptive_max_level<DIM>);
        }
        // children: the parent's ranges cut in Morton order
        std::size_t s0 = B.s0, t0 = B.t0;
        // Children are contiguous in boxes, and s0 and t0 carry the end of one child to the start
        // of the next, so a gap or an overlap fails here.
        for (std::uint32_t c = B.child0; c < B.child0 + B.nchild; ++c) {
            const auto& C = tr.boxes[c];
            ASSERT_EQ(C.parent, static_cast<std::int64_t>(b));
            ASSERT_EQ(C.s0, s0);
            ASSERT_EQ(C.t0, t0);
            s0 = C.s1;
            t0 = C.t1;
            // Halving a child's coordinate gives its parent's: 4 and 5 both give 2.
            for (int d = 0; d < DIM; ++d) ASSERT_EQ(C.c[d] >> 1, B.c[d]);
        }
        // The last child must end where the parent ends, so no point is lost. In a leaf s0 and t0
        // still mark the start of its ranges, hence the condition.
        if (!B.leaf()) {
            ASSERT_TRUE(s0 == B.s1 && t0 == B.t1);
        }
        EXPECT_EQ(sorted_list(tr.U, b), bf.U(b)) << "U of box " << b;
        EXPECT_EQ(sorted_list(tr.V, b), bf.V(b)) << "V of box " << b;
        EXPECT_EQ(sorted_list(tr.W, b), bf.W(b)) << "W of box " << b;
        EXPECT_EQ(sorted_list(tr.X, b), bf.X(b)) << "X of box " << b;
        // the order of the sums: U, W, X ascending, V by offset slot
        EXPECT_TRUE(std::is_sorted(tr.U.begin(b), tr.U.end(b)));
        EXPECT_TRUE(std::is_sorted(tr.W.begin(b), tr.W.end(b)));
        EXPECT_TRUE(std::is_sorted(tr.X.begin(b), tr.X.end(b)));
        // Slots are taken relative to B, so the order depends on where the source boxes lie around
        // it and not on their indices.
        EXPECT_TRUE(std::is_sorted(tr.V.begin(b), tr.V.end(b), [&](std::uint32_t x, std::uint32_t y) {
            return nelo::detail::offset_slot<DIM>(tr.boxes[x], B) < nelo::detail::offset_slot<DIM>(tr.boxes[y], B);
        }));
    }
    // Every source leaf reaches every target leaf exactly once: as a near
    // pair (U), through a multipole of it or an ancestor (V of the target
    // leaf or an ancestor, W), or through a local of the target leaf or an
    // ancestor (X).
    for (std::size_t tb = 0; tb < tr.boxes.size(); ++tb) {
        if (!tr.boxes[tb].leaf() || !tr.boxes[tb].has_targets()) continue;
        for (std::size_t sb = 0; sb < tr.boxes.size(); ++sb) {
            if (!tr.boxes[sb].leaf() || !tr.boxes[sb].has_sources()) continue;
            int paths = 0;
            // Entries of U and X are source leaves and are compared directly; entries of V and W
            // may be ancestors of sb, which contains accepts.
            for (const std::uint32_t* a = tr.U.begin(tb); a != tr.U.end(tb); ++a) paths += *a == sb;
            for (const std::uint32_t* a = tr.W.begin(tb); a != tr.W.end(tb); ++a) paths += bf.contains(*a, sb);
            // Starts at the target leaf itself and goes up to the root, since what an ancestor's
            // local receives is handed down to the leaf.
            for (std::int64_t q = tb; q >= 0; q = tr.boxes[q].parent) {
                for (const std::uint32_t* a = tr.V.begin(q); a != tr.V.end(q); ++a) paths += bf.contains(*a, sb);
                for (const std::uint32_t* a = tr.X.begin(q); a != tr.X.end(q); ++a) paths += *a == sb;
            }
            // 0 would be a lost contribution, 2 one that is counted twice.
            ASSERT_EQ(paths, 1) << "target leaf " << tb << ", source leaf " << sb;
        }
    }
}

// Arguments are targets, sources, leaf bound and seed. The small bounds force deep trees from a
// few hundred points, which keeps the quadratic searches affordable.
TEST(AdaptiveTree, ListsMatchTheirDefinitionsAndCoverEveryPairOnce) {
    check_tree<1>(400, 300, 3, 1);
    check_tree<2>(700, 500, 4, 2);
    check_tree<3>(900, 800, 6, 3);
}

// 200 equal points never fall to a bound of 8, so every split yields one non-empty child until
// level 20: 21 levels with one box each.
TEST(AdaptiveTree, CoincidentPointsStopAtTheFinestLevel) {
    const std::vector<std::array<double, 3>> p(200, std::array<double, 3>{0.5, 0.25, 0.125});
    const auto tr = nelo::detail::build_adaptive_tree<double, 3>(p, p, {0.0, 0.0, 0.0}, 1.0, 8);
    EXPECT_EQ(tr.levels(), nelo::detail::adaptive_max_level<3> + 1);
    EXPECT_EQ(tr.boxes.size(), static_cast<std::size_t>(tr.levels()));  // one chain
}

template <class T, int DIM>
NELO<T, DIM> adaptive(int p, int flag, int leaf) {
    NELO<T, DIM> s;
    s.set_solver_type("adaptive_fmm");
    s.set_poly_ord(p);
    s.set_trans_sym_flag(flag);
    s.set_leaf_size(leaf);
    return s;
}

// memcmp tells -0.0 from 0.0 and accepts equal NaN patterns, unlike ==. A failed ASSERT leaves
// this helper only; the caller goes on.
template <class T>
void expect_same_bits(const std::vector<T>& a, const std::vector<T>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(T)), 0) << what << ", target " << i << ": " << a[i] << " vs " << b[i];
}

template <class T, int DIM>
void check_bits(int flag) {
    const auto pd = clustered<DIM>(1500, 7), sd = clustered<DIM>(1200, 8);
    std::vector<std::array<T, DIM>> t(pd.size()), s(sd.size());
    for (std::size_t i = 0; i < t.size(); ++i)
        for (int d = 0; d < DIM; ++d) t[i][d] = static_cast<T>(pd[i][d]);
    for (std::size_t i = 0; i < s.size(); ++i)
        for (int d = 0; d < DIM; ++d) s[i][d] = static_cast<T>(sd[i][d]);
    // Weights run from 0.5 to about 1.42 and repeat every 13 sources.
    std::vector<T> w(s.size());
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<T>(0.5 + (i % 13) / 13.0);
    auto solver = adaptive<T, DIM>(3, flag, 10);
    std::vector<T> ref;
    solver.set_threads(1);
    solver.solve(t, w, s, ref);
    // A small scale cuts the work into tiny chunks, so that the threads really share it. It stays
    // in force for the wrapped kernel below, which also runs with the last thread count, 7.
    nelo::set_chunk_scale(1e-4);
    for (int threads : {2, 3, 7}) {
        std::vector<T> out;
        solver.set_threads(threads);
        solver.solve(t, w, s, out);
        expect_same_bits(ref, out, "threads");
    }
    // A kernel the solver does not know: the pair path, the same arithmetic.
    solver.set_fn(typename NELO<T, DIM>::kernel(
        [](const std::array<T, DIM>& x, const std::array<T, DIM>& y) { return nelo::default_kernel<T, DIM>{}(x, y); }));
    std::vector<T> generic;
    solver.solve(t, w, s, generic);
    // Reset before the comparison, so later tests start from the normal scale.
    nelo::set_chunk_scale(1);
    expect_same_bits(ref, generic, "pair path");
}

TEST(AdaptiveFmm, SameBitsAtEveryThreadCountAndOnThePairPath) {
    for (int flag : {0, 1}) {
        check_bits<double, 1>(flag);
        check_bits<float, 2>(flag);
        check_bits<double, 3>(flag);
        check_bits<float, 3>(flag);
    }
}

// With 300 targets and 400 sources a leaf bound of 400 leaves the root unsplit, so its only near
// box is itself. The reference solver keeps the default type "exact"; the comparison allows a
// relative 1e-13 instead of asking for equal bits.
TEST(AdaptiveFmm, OneLeafIsTheDirectSum) {
    std::mt19937 g(11);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<std::array<double, 3>> t(300), s(400);
    for (auto* set : {&t, &s})
        for (auto& p : *set) p = {u(g), u(g), u(g)};
    std::vector<double> w(s.size(), 1.5), exact, fast;
    NELO<double, 3> e;
    e.solve(t, w, s, exact);
    auto a = adaptive<double, 3>(2, 1, 400);
    a.solve(t, w, s, fast);
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(fast[i], exact[i], 1e-13 * std::abs(exact[i]));
}

TEST(AdaptiveFmm, Errors) {
    NELO<double, 2> s;
    expect_error([&] { s.set_leaf_size(0); }, "src/nelo", "leaf_size should be >= 1 but 0");
    // The rejected value must not have replaced the default.
    EXPECT_EQ(s.get_leaf_size(), 192);
    s.set_solver_type("adaptive_fmm");
    std::vector<std::array<double, 2>> p{{0, 0}, {1, 1}};
    std::vector<double> w{1}, ans{7, 8};
    expect_error([&] { s.solve(p, w, p, ans); }, "src/adaptive_fmm", "source_weight size (1) != source size (2)");
    p[1][0] = NAN;
    // The second weight makes the sizes agree, so the solve gets past that check and reaches the
    // coordinates. The NaN is in targets and sources alike, and the target is reported, counted
    // from 0.
    w.push_back(1);
    expect_error_prefix([&] { s.solve(p, w, p, ans); }, "src/adaptive_fmm", "target 1 has a non-finite");
    // Both failed solves must leave the caller's answer untouched.
    EXPECT_EQ(ans, (std::vector<double>{7, 8}));
}

}  // namespace
