// FMM operators (M2M, M2L, L2L, L2P) and the "fmm" driver.
//
// The operators are checked bit for bit against plain loops written from their
// definitions: the fast versions rearrange the work, so these comparisons are
// what shows that every accumulator still receives its terms in order.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <tuple>

#include "expect_error.hpp"
#include "nelo/nelo.hpp"

using nelo::NELO;

namespace {

// Outer index is the box number, inner index the node number inside that box, so a level of N
// boxes per side has N^DIM rows.
template <class T, int DIM>
using Level = typename NELO<T, DIM>::level;
template <class T, int DIM>
using Points = typename NELO<T, DIM>::points;

// Repeated multiplication in std::size_t keeps box and slot counts exact, where a floating pow
// could round. An exponent of 0 gives 1, and ipow(7, 3) gives 343. Overflow is not detected, so
// keep arguments small.
std::size_t ipow(std::size_t b, int e) {
    std::size_t r = 1;
    for (int i = 0; i < e; ++i) r *= b;
    return r;
}

// Compares the stored bytes, not the values: 0.0 and -0.0 count as different, and a NaN equals a
// NaN with the same bits. Both points matter here, because == would hide a lost sign of zero and
// reject matching NaNs.
template <class T>
bool same_bits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class T>
std::uint64_t bits(T v) {
    // Has to start at zero: for float the copy fills only four of the eight bytes, and the rest
    // would otherwise be indeterminate and make the call hash vary. T may not be wider than eight
    // bytes.
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof v);
    return b;
}

// The ASSERT macros return from this helper only, so a caller carries on after a mismatch. Callers
// have to spell out T and DIM, because they cannot be deduced through the Level alias.
template <class T, int DIM>
void expect_same_level(const Level<T, DIM>& a, const Level<T, DIM>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].size(), b[i].size()) << "box " << i;
        for (std::size_t k = 0; k < a[i].size(); ++k)
            ASSERT_TRUE(same_bits(a[i][k], b[i][k])) << "box " << i << " node " << k << ": " << a[i][k] << " vs "
                                                      << b[i][k];
    }
}

// The fixed seed makes each level repeatable, and different seeds keep the inputs of one check
// independent. Values are drawn as double and then narrowed, so float and double runs consume the
// same random stream. Mixed signs cause cancellation, which makes a changed summation order likely
// to show in the last bits.
template <class T, int DIM>
Level<T, DIM> random_level(std::size_t nbox, std::size_t nN, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    Level<T, DIM> l(nbox, std::vector<T>(nN));
    for (auto& v : l)
        for (auto& x : v) x = T(u(g));
    return l;
}

// Child position j of box coordinates c and the parent's box number.
template <class T, int DIM>
std::pair<std::size_t, std::uint64_t> parent_of(const NELO<T, DIM>& s, std::uint64_t C, std::uint64_t N) {
    const auto c = s.get_box_ind_of_ind(C, static_cast<std::int32_t>(N));
    typename NELO<T, DIM>::ibox p;
    std::size_t j = 0;
    // Dropping the low bit of a coordinate gives the parent's coordinate, and the bit itself tells
    // which half of the parent the child fills. Axis 0 supplies the highest bit of j. In 2D, c =
    // (5, 2) gives parent (2, 1) and j = 1 * 2 + 0 = 2.
    for (int d = 0; d < DIM; ++d) {
        p[d] = static_cast<std::int32_t>(c[d] >> 1);
        j += static_cast<std::size_t>(c[d] & 1) << (DIM - 1 - d);
    }
    return {j, s.get_ind_of_box_ind(p, static_cast<std::int32_t>(N / 2))};
}

// M2M and L2L tables straight from the definition; up = true is M2M
// (SChebyshev(n, parent node, mapped child node)), false is L2L
// (SChebyshev(n, mapped child node, parent node)). tab[(m * nN + k) * 2^DIM + j].
template <class T, int DIM>
std::vector<T> ref_table(int n, const Points<T, DIM>& nodes, bool up) {
    const std::size_t nN = nodes.size(), nj = std::size_t(1) << DIM;
    std::vector<T> tab(nN * nN * nj);
    for (std::size_t m = 0; m < nN; ++m)
        for (std::size_t k = 0; k < nN; ++k)
            for (std::size_t j = 0; j < nj; ++j) {
                T t = 1;
                // Runs from the last axis down to axis 0 with the new factor on the left.
                // Floating-point products depend on their grouping, so in 3D another axis order
                // could change the last bit and break the bitwise comparison.
                for (int d = DIM - 1; d >= 0; --d) {
                    // Bit d of j, counted from the top, picks the lower (-1) or upper (+1) half of
                    // the parent. (sigma + x) / 2 then maps a child coordinate in [-1, 1] into
                    // that half. With DIM 2 and j = 2, a child node at 0 lands at 0.5 on axis 0
                    // and at -0.5 on axis 1.
                    const T sigma = ((j >> (DIM - 1 - d)) & 1) ? T(1) : T(-1);
                    t = (up ? nelo::SChebyshev<T>(n, nodes[k][d], (sigma + nodes[m][d]) * T(0.5))
                            : nelo::SChebyshev<T>(n, (sigma + nodes[k][d]) * T(0.5), nodes[m][d])) *
                        t;
                }
                // In both tables m is the node summed over and k the node that receives the sum.
                // That is why the mapped child node is indexed by m for M2M but by k for L2L.
                tab[(m * nN + k) * nj + j] = t;
            }
    return tab;
}

template <class T, int DIM>
Level<T, DIM> ref_m2m(const NELO<T, DIM>& s, std::uint64_t N, const Points<T, DIM>& nodes,
                      const Level<T, DIM>& child) {
    const std::size_t nN = nodes.size(), nj = std::size_t(1) << DIM;
    const auto tab = ref_table<T, DIM>(s.poly_ord + 1, nodes, true);
    Level<T, DIM> parent(child.size() / nj, std::vector<T>(nN, T(0)));
    // Children are visited in ascending box number, and for a fixed k the terms arrive with m
    // ascending. This fixes the sequence of additions into each parent[P][k], which is what the
    // fast M2M must reproduce. Swapping the k and m loops would keep that sequence, while
    // reordering the children would not.
    for (std::uint64_t C = 0; C < child.size(); ++C) {
        const auto [j, P] = parent_of(s, C, N);
        for (std::size_t k = 0; k < nN; ++k)
            for (std::size_t m = 0; m < nN; ++m)
                parent[P][k] = parent[P][k] + child[C][m] * tab[(m * nN + k) * nj + j];
    }
    return parent;
}

// Adds to what child already holds and never clears it, so the caller supplies a sized level with
// the starting values. Each child has one parent, so only the order of m affects the rounding.
template <class T, int DIM>
void ref_l2l(const NELO<T, DIM>& s, std::uint64_t N, const Points<T, DIM>& nodes, const Level<T, DIM>& parent,
             Level<T, DIM>& child) {
    const std::size_t nN = nodes.size(), nj = std::size_t(1) << DIM;
    const auto tab = ref_table<T, DIM>(s.poly_ord + 1, nodes, false);
    for (std::uint64_t C = 0; C < child.size(); ++C) {
        const auto [j, P] = parent_of(s, C, N);
        for (std::size_t k = 0; k < nN; ++k)
            for (std::size_t m = 0; m < nN; ++m)
                child[C][k] = child[C][k] + parent[P][m] * tab[(m * nN + k) * nj + j];
    }
}

template <class T, int DIM>
void ref_l2p(const NELO<T, DIM>& s, const Points<T, DIM>& target, const std::array<T, DIM>& origin, T length,
             const Points<T, DIM>& nodes, const Level<T, DIM>& leaf, std::vector<T>& ans) {
    // The leaf grid has 2^(Depth - 1) boxes per side: Depth 1 is one box, Depth 4 is 8 per side.
    // The leaf level passed in must have been built for that same grid.
    const std::int32_t N = 1 << (s.Depth - 1);
    const T h = length / T(N);
    const int n = s.poly_ord + 1;
    for (std::size_t i = 0; i < target.size(); ++i) {
        std::array<T, DIM> u;
        typename NELO<T, DIM>::ibox c;
        // One call yields two results for an axis: the leaf box index as return value, and through
        // u[d] the position inside that box, at which the interpolation weights are evaluated.
        for (int d = 0; d < DIM; ++d) c[d] = nelo::detail::bin_coordinate<T>(target[i][d], origin[d], h, N, u[d]);
        std::vector<T> W(nodes.size());
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            // This product grows from axis 0 upward, the opposite direction to the one in
            // ref_table, so the two loops are not interchangeable when bits are compared.
            W[k] = 1;
            for (int d = 0; d < DIM; ++d) W[k] = nelo::SChebyshev<T>(n, u[d], nodes[k][d]) * W[k];
        }
        // The result is assigned, not accumulated. Adding T(0) turns a negative zero from the dot
        // product into positive zero, a difference that same_bits would otherwise report.
        ans[i] = nelo::dot(nodes.size(), leaf[s.get_ind_of_box_ind(c, N)].data(), W.data()) + T(0);
    }
}

// M2L by the definition: general mode with the real node positions (double,
// rounded once), translation-invariant mode with the 7^DIM offset table.
template <class T, int DIM>
void ref_m2l(const NELO<T, DIM>& s, std::uint64_t N, const std::array<T, DIM>& origin, T length,
             const Points<T, DIM>& nodes, const Level<T, DIM>& multipole, Level<T, DIM>& local) {
    const T h = length / T(N);
    const std::size_t nN = nodes.size();
    const std::int32_t n32 = static_cast<std::int32_t>(N);
    // Position of node a in box c. The arithmetic runs in double and is narrowed to T at the end,
    // so float runs round the sum once. With h = 0.25 and origin 0, a node at 0 in box coordinate
    // 3 lies at (0.5 + 3) * 0.25 = 0.875.
    auto P = [&](const typename NELO<T, DIM>::ubox& c, std::size_t a) {
        std::array<T, DIM> p;
        for (int k = 0; k < DIM; ++k)
            p[k] = T(((double(nodes[a][k]) + 1.0) * 0.5 + double(T(c[k]))) * double(h) + double(origin[k]));
        return p;
    };
    std::vector<std::vector<T>> table;
    if (s.trans_sym_flag == 1) {
        const int nslot = static_cast<int>(ipow(7, DIM));
        table.assign(nslot, std::vector<T>(nN * nN, T(0)));
        for (int sl = 0; sl < nslot; ++sl) {
            // Reads the slot as a base-7 number whose digits, less 3, are the box offsets from -3
            // to 3, the last axis being the lowest digit. In 2D slot 12 has digits 1 and 5, so d =
            // (-2, 2), which is far because at least one offset exceeds 1 in size.
            int d[DIM], q = sl, far = 0;
            for (int k = DIM - 1; k >= 0; --k) {
                d[k] = q % 7 - 3;
                q /= 7;
                far |= std::abs(d[k]) > 1;
            }
            // Slots for the box itself and its direct neighbours get no kernel calls. Their
            // offsets do not occur in an interaction list, the zero offset could evaluate the
            // kernel at coincident points, and extra calls would upset the call-order test.
            if (!far) continue;
            for (std::size_t a = 0; a < nN; ++a)
                for (std::size_t ap = 0; ap < nN; ++ap) {
                    std::array<T, DIM> X, Y;
                    // Positions are relative to the centre of the target box, with the partner
                    // shifted by d box sides. The origin drops out, which is valid only for a
                    // kernel that depends on x - y alone.
                    for (int k = 0; k < DIM; ++k) {
                        X[k] = nodes[a][k] * T(0.5) * h;
                        Y[k] = (nodes[ap][k] * T(0.5) + T(d[k])) * h;
                    }
                    table[sl][a * nN + ap] = s.fn(X, Y);
                }
        }
    }
    std::vector<T> mat(nN * nN);
    for (std::size_t i = 0; i < local.size(); ++i) {
        const auto b = s.get_box_ind_of_ind(i, n32);
        for (const std::uint64_t c : s.multipole_calc_box_indices(b, n32)) {
            const auto cc = s.get_box_ind_of_ind(c, n32);
            if (s.trans_sym_flag == 1) {
                std::int32_t sl = 0;
                // The inverse of the digit split above: each offset plus 3 becomes a base-7 digit,
                // axis 0 first, so (-2, 2) gives 1 * 7 + 5 = 12. Casting to signed before
                // subtracting keeps partners on the lower side as negative offsets.
                for (int k = 0; k < DIM; ++k)
                    sl = sl * 7 + (std::int32_t(cc[k]) - std::int32_t(b[k]) + 3);
                nelo::matvec(T(1), table[sl], multipole[c], T(1), local[i]);
            } else {
                // The matrix is rebuilt for each pair of boxes, with the target node as the outer
                // loop and the source node as the inner one. This is the kernel call order that
                // general mode is held to.
                for (std::size_t a = 0; a < nN; ++a)
                    for (std::size_t ap = 0; ap < nN; ++ap) mat[a * nN + ap] = s.fn(P(b, a), P(cc, ap));
                nelo::matvec(T(1), mat, multipole[c], T(1), local[i]);
            }
        }
    }
}

// The built-in kernel behind a std::function the solver does not recognise, so
// the user-kernel paths run with the same values.
template <class T, int DIM>
typename NELO<T, DIM>::kernel wrapped_default() {
    // The lambda captures the kernel by value, so the returned function stays valid after this
    // local object is gone.
    nelo::default_kernel<T, DIM> k;
    return [k](const std::array<T, DIM>& x, const std::array<T, DIM>& y) { return k(x, y); };
}

// Runs each operator against its reference on a grid of 2^level boxes per side. Inputs come from
// fixed seeds, and the fast and reference versions start from identical copies wherever an
// operator adds to existing values.
template <class T, int DIM>
void check_operators(int poly_ord, int level) {
    SCOPED_TRACE(testing::Message() << "DIM " << DIM << " float " << (sizeof(T) == 4) << " p " << poly_ord
                                    << " level " << level);
    NELO<T, DIM> s;
    s.poly_ord = poly_ord;
    const auto nodes = nelo::cheb_nodes<T, DIM>(poly_ord + 1);
    const std::size_t nN = nodes.size();
    const std::uint64_t N = std::uint64_t(1) << level;
    // Each parent has 2^DIM children, so the shift divides exactly when level is at least 1: level
    // 3 in 2D gives 64 boxes and 16 parents.
    const std::size_t nbox = ipow(N, DIM), nparent = nbox >> DIM;

    const auto child = random_level<T, DIM>(nbox, nN, 1);
    Level<T, DIM> parent{{T(9)}};  // stale contents are discarded
    nelo::operators::M2M<T, DIM>(s.poly_ord, N, nodes, child, parent);
    expect_same_level<T, DIM>(parent, ref_m2m(s, N, nodes, child));

    const auto par = random_level<T, DIM>(nparent, nN, 2);
    auto fast = random_level<T, DIM>(nbox, nN, 3), ref = fast;  // L2L adds to existing values
    nelo::operators::L2L<T, DIM>(s.poly_ord, N, nodes, par, fast);
    ref_l2l(s, N, nodes, par, ref);
    expect_same_level<T, DIM>(fast, ref);

    // The origin and the length below have no exact binary form, so the computed box positions
    // really round. A version that rounds at a different step then has a chance to differ.
    const std::array<T, DIM> origin = [] {
        std::array<T, DIM> o;
        for (int d = 0; d < DIM; ++d) o[d] = T(-0.3 + 0.1 * d);
        return o;
    }();
    const T length = T(1.7);
    const auto mp = random_level<T, DIM>(nbox, nN, 4);
    // M2L alone, then on 2, 3 and 7 threads (only 7 for a user kernel, which is
    // slow to call) with chunks shrunk so that the level splits into many tiles
    // (translation-invariant mode) or box ranges (general mode): the same bits
    // every time. A user kernel is called on the calling thread only, in the
    // same order.
    const auto caller = std::this_thread::get_id();
    const auto wrapped = wrapped_default<T, DIM>();
    // Atomic because a call from a worker thread would increment it concurrently. The plain
    // counters below are touched on the calling thread only, so even a failing run reports a count
    // instead of racing on them.
    std::atomic<std::size_t> foreign{0};
    std::uint64_t calls = 0, order = 0;  // call count and a hash of the call sequence
    for (int flag : {0, 1})
        for (bool user : {false, true}) {
            SCOPED_TRACE(testing::Message() << "trans_sym_flag " << flag << " user kernel " << user);
            s.trans_sym_flag = flag;
            const auto start = random_level<T, DIM>(nbox, nN, 5);  // M2L adds to existing values
            auto loc_ref = start;
            // Computed while s still holds the built-in kernel, before the counting wrapper goes
            // in. Both kernels are thus held to one reference, and the calls made for the
            // reference are not counted.
            ref_m2l<T, DIM>(s, N, origin, length, nodes, mp, loc_ref);
            if (user)
                s.set_fn(typename NELO<T, DIM>::kernel([&](const std::array<T, DIM>& x, const std::array<T, DIM>& y) {
                    if (std::this_thread::get_id() != caller) {
                        foreign.fetch_add(1);
                    } else {
                        ++calls;
                        // Multiplying the previous hash before adding each coordinate makes the
                        // result depend on the sequence, not just the set, of calls. Unsigned
                        // overflow wraps, so the hash is well defined for any number of calls.
                        for (int d = 0; d < DIM; ++d) order = (order * 1000003 + bits(x[d])) * 31 + bits(y[d]);
                    }
                    return wrapped(x, y);
                }));
            std::uint64_t calls_alone = 0, order_alone = 0;
            // The single-thread run has to come first, because it records the call count and hash
            // that the later runs are compared with. With the built-in kernel nothing is counted
            // and both stay zero.
            for (int threads : user ? std::vector<int>{1, 7} : std::vector<int>{1, 2, 3, 7}) {
                SCOPED_TRACE(testing::Message() << "threads " << threads);
                nelo::run_context ctx(threads, nullptr);
                nelo::run_scope scope(ctx);
                if (threads > 1) nelo::set_chunk_scale(1e-6);
                calls = order = 0;
                auto loc = start;
                nelo::operators::M2L<T, DIM>(s.engine(), s.trans_sym_flag == 1, N, origin, length, nodes, mp, loc);
                // Restored right after the call and before the checks, so the tiny chunks do not
                // carry over into later operators or tests.
                nelo::set_chunk_scale(1.0);
                expect_same_level<T, DIM>(loc, loc_ref);
                if (threads == 1) {
                    calls_alone = calls;
                    order_alone = order;
                }
                EXPECT_EQ(calls, calls_alone);
                EXPECT_EQ(order, order_alone);
            }
            EXPECT_EQ(foreign.load(), 0u);
            // Puts the built-in kernel back, since the next round computes its reference through
            // s.fn and would otherwise do so through the counting wrapper.
            s.set_fn(typename NELO<T, DIM>::kernel(nelo::default_kernel<T, DIM>{}));
        }

    // L2P on targets spread over the cube, the upper faces included.
    s.Depth = level + 1;
    std::mt19937 g(6);
    std::uniform_real_distribution<double> u(0, 1);
    Points<T, DIM> tg(45);
    for (auto& p : tg)
        for (int d = 0; d < DIM; ++d) p[d] = origin[d] + T(u(g)) * length;
    // The far corner would fall one box past the grid on each axis if its index were simply
    // truncated, so it exercises the clamp to the last box. The origin itself covers the opposite
    // end.
    for (int d = 0; d < DIM; ++d) tg[0][d] = origin[d] + length;
    tg[1] = origin;
    // The sevens would show up in the comparison if L2P added to ans or skipped a target.
    std::vector<T> ans(tg.size(), T(7)), ans_ref(tg.size());
    nelo::operators::L2P<T, DIM>(s.poly_ord, std::int32_t(1) << (s.Depth - 1), tg, origin, length, nodes, mp, ans);
    ref_l2p<T, DIM>(s, tg, origin, length, nodes, mp, ans_ref);
    for (std::size_t i = 0; i < tg.size(); ++i) ASSERT_TRUE(same_bits(ans[i], ans_ref[i])) << "target " << i;
}

}  // namespace

TEST(FmmOperators, BitIdenticalToDefinitions) {
    // The arguments are poly_ord and level. A box has (poly_ord + 1)^DIM nodes, so the 2D case (2,
    // 3) has 9 nodes in each of 64 boxes.
    check_operators<double, 1>(3, 4);
    check_operators<float, 1>(6, 3);
    check_operators<double, 2>(2, 3);
    check_operators<float, 2>(4, 2);
    check_operators<double, 3>(1, 3);
    check_operators<float, 3>(2, 2);
    check_operators<double, 3>(4, 2);  // 125 nodes: several row blocks
    // Order 0 leaves one node per box, the smallest table the operators can get.
    check_operators<double, 2>(0, 3);
}

// The slot-major M2L relies on this: the boxes c = b + d with d a far slot
// that passes the per-axis range rule are exactly the interaction list of b, and
// ascending slots give ascending box numbers.
template <int DIM>
void check_slot_rule(std::int32_t N) {
    NELO<double, DIM> s;
    for (std::uint64_t i = 0; i < ipow(N, DIM); ++i) {
        const auto b = s.get_box_ind_of_ind(i, N);
        std::vector<std::uint64_t> got;
        for (int sl = 0; sl < nelo::detail::m2l_slots<DIM>(); ++sl) {
            const auto d = nelo::detail::m2l_offset<DIM>(sl);
            if (!nelo::detail::m2l_far<DIM>(d)) continue;
            bool ok = true;
            std::int64_t c = 0;
            for (int k = 0; k < DIM; ++k) {
                // The range speaks about the coordinate of b: for offset d[k], it gives the first
                // and last box that has such a partner and the stride between them. For N = 4 and
                // offset 3 only box 0 qualifies, with partner 3.
                const auto r = nelo::detail::m2l_axis_range(d[k], N);
                const std::int64_t bk = static_cast<std::int64_t>(b[k]);
                ok = ok && bk >= r.lo && bk <= r.hi && (bk - r.lo) % r.step == 0;
                // Builds the partner's number with axis 0 as the highest digit: N = 8, b = (1, 2)
                // and d = (2, -1) give 3 * 8 + 1 = 25. Off the grid the value is meaningless and
                // may be negative, hence the signed type and the cast only once ok holds.
                c = c * N + bk + d[k];
            }
            if (ok) got.push_back(static_cast<std::uint64_t>(c));
        }
        // Compares sequences, so a right set of partners in the wrong order fails as well.
        ASSERT_EQ(got, s.multipole_calc_box_indices(b, N)) << "N " << N << " box " << i;
    }
}

TEST(FmmOperators, SlotRuleMatchesInteractionLists) {
    // With N = 1 or 2 no two boxes are more than one apart, so the far slots must contribute
    // nothing. From N = 4 on there are real partners.
    for (std::int32_t N : {1, 2, 4, 8, 16, 32}) check_slot_rule<1>(N);
    for (std::int32_t N : {2, 4, 8, 16}) check_slot_rule<2>(N);
    for (std::int32_t N : {4, 8, 16}) check_slot_rule<3>(N);
    // DIM = 1, N = 4: (box, partner, slot)
    NELO<double, 1> s;
    std::vector<std::tuple<int, int, int>> pairs;
    for (int b = 0; b < 4; ++b)
        for (auto c : s.multipole_calc_box_indices(std::array<std::uint64_t, 1>{std::uint64_t(b)}, 4))
            pairs.emplace_back(b, int(c), int(c) - b + 3);
    // The slot is partner - box + 3, so box 2 with partner 0 gives 1. Neighbouring pairs such as
    // (1, 2) are absent because they belong to the near field.
    const std::vector<std::tuple<int, int, int>> want{{0, 2, 5}, {0, 3, 6}, {1, 3, 5}, {2, 0, 1}, {3, 0, 0}, {3, 1, 1}};
    EXPECT_EQ(pairs, want);
}

// A user kernel is called in the specified order in both modes.
TEST(FmmOperators, M2LUserKernelCallOrder) {
    using S = NELO<double, 2>;
    for (int flag : {0, 1}) {
        S s;
        s.poly_ord = 1;
        s.trans_sym_flag = flag;
        std::vector<std::array<double, 4>> log;
        // The log grows without a lock, which relies on a user kernel being called on the calling
        // thread only.
        s.set_fn(S::kernel([&log](const std::array<double, 2>& x, const std::array<double, 2>& y) {
            log.push_back({x[0], x[1], y[0], y[1]});
            return 1.0 / std::hypot(x[0] - y[0], x[1] - y[1]);
        }));
        const auto nodes = nelo::cheb_nodes<double, 2>(2);
        const auto mp = random_level<double, 2>(64, 4, 1);
        Level<double, 2> a(64, std::vector<double>(4)), b = a;
        nelo::operators::M2L<double, 2>(s.engine(), s.trans_sym_flag == 1, 8, {0.5, -1}, 3.0, nodes, mp, a);
        // Has to be copied before the clear, because the reference run below appends to the same
        // log through the same kernel.
        const auto fast = log;
        log.clear();
        ref_m2l<double, 2>(s, 8, {0.5, -1}, 3.0, nodes, mp, b);
        std::size_t partners = 0;
        for (std::uint64_t i = 0; i < 64; ++i) partners += s.multipole_calc_box_indices(s.get_box_ind_of_ind(i, 8), 8).size();
        // Each matrix takes 4 * 4 = 16 kernel calls. The offset table has one matrix per far slot,
        // 7 * 7 - 3 * 3 = 40 of them and so 640 calls, whereas general mode builds one for every
        // box and partner.
        EXPECT_EQ(fast.size(), (flag ? 40u : partners) * 16u);  // 40 far slots in 2D
        ASSERT_EQ(fast, log) << "trans_sym_flag " << flag;
        expect_same_level<double, 2>(a, b);
    }
}

// Interpolation at n nodes reproduces the parent's node weights: P2M at the
// children then M2M equals P2M at the parent level up to rounding.
template <class T, int DIM>
void check_p2m_m2m(int poly_ord, double tol) {
    std::mt19937 g(11);
    std::uniform_real_distribution<double> u(0, 1);
    Points<T, DIM> src(400);
    std::vector<T> w(src.size());
    for (auto& p : src)
        for (auto& c : p) c = T(u(g));
    for (auto& x : w) x = T(u(g) - 0.4);
    NELO<T, DIM> s;
    s.poly_ord = poly_ord;
    std::array<T, DIM> origin{};
    std::vector<std::vector<std::uint64_t>> bs;
    Level<T, DIM> fine, coarse, up;
    Points<T, DIM> nodes;
    // The same sources are binned twice over the unit cube, at 8 and at 4 boxes per side, with the
    // box side passed to match. Raising the fine result by one level has to land on the coarse
    // one.
    nelo::operators::P2M<T, DIM>(s.poly_ord, w, src, 8, origin, T(1) / T(8), bs, fine, nodes);
    bs.clear();
    nodes.clear();
    nelo::operators::P2M<T, DIM>(s.poly_ord, w, src, 4, origin, T(1) / T(4), bs, coarse, nodes);
    // N is the side count of the child level, so passing 8 produces a level with 4 boxes per side.
    // The nodes come from the coarse call; they are relative to a box, so they serve both levels.
    nelo::operators::M2M<T, DIM>(s.poly_ord, 8, nodes, fine, up);
    ASSERT_EQ(up.size(), coarse.size());
    // The weights have mixed signs and single entries may nearly cancel, so the tolerance is
    // relative to the largest coarse value, not to each entry.
    double scale = 0;
    for (const auto& v : coarse)
        for (T x : v) scale = std::max(scale, std::abs(double(x)));
    for (std::size_t b = 0; b < up.size(); ++b)
        for (std::size_t k = 0; k < up[b].size(); ++k)
            ASSERT_NEAR(double(up[b][k]), double(coarse[b][k]), tol * scale) << b << " " << k;
}

TEST(FmmOperators, P2MThenM2MEqualsParentP2M) {
    check_p2m_m2m<double, 1>(5, 1e-13);
    check_p2m_m2m<double, 2>(3, 1e-13);
    check_p2m_m2m<double, 3>(2, 1e-13);
    check_p2m_m2m<float, 3>(1, 1e-5);
    check_p2m_m2m<double, 3>(0, 1e-13);
}

// Node values of a polynomial of degree <= poly_ord per axis: L2L gives its
// values at the child nodes, L2P its value at any point.
template <class T, int DIM>
void check_polynomial_reproduction(int poly_ord, double tol) {
    SCOPED_TRACE(testing::Message() << "DIM " << DIM << " p " << poly_ord);
    auto f = [poly_ord](const std::array<double, DIM>& x) {  // degree poly_ord along each axis
        double v = 1;
        for (int d = 0; d < DIM; ++d) {
            double g = 0;
            // Horner's scheme with coefficients of alternating sign, 1 / (e + d + 1) in size. For
            // poly_ord 2 on axis 0 it gives 1 - x/2 + x^2/3. The top coefficient is never zero, so
            // the full degree is tested, and the dependence on d would expose swapped axes.
            for (int e = poly_ord; e >= 0; --e) g = g * x[d] + (e % 2 ? -1.0 : 1.0) / (e + d + 1);
            v *= g;
        }
        return v;
    };
    NELO<T, DIM> s;
    s.poly_ord = poly_ord;
    const auto nodes = nelo::cheb_nodes<T, DIM>(poly_ord + 1);
    const std::size_t nN = nodes.size();
    const std::uint64_t N = 4;
    // Global coordinates: the cube [0, 1]^DIM, box side 1/N; f is sampled at
    // the nodes of the parent boxes (N/2 per side).
    auto at_node = [&](std::uint64_t box, std::uint64_t n_side, std::size_t k) {
        const auto c = s.get_box_ind_of_ind(box, static_cast<std::int32_t>(n_side));
        std::array<double, DIM> x;
        // Maps a node from [-1, 1] to [0, 1] within its box, then scales by the grid: box
        // coordinate 1, node 0 and 4 boxes per side give (1 + 0.5) / 4 = 0.375.
        for (int d = 0; d < DIM; ++d) x[d] = (double(c[d]) + (double(nodes[k][d]) + 1) / 2) / double(n_side);
        return x;
    };
    Level<T, DIM> parent(ipow(N / 2, DIM), std::vector<T>(nN)), child;
    for (std::size_t b = 0; b < parent.size(); ++b)
        for (std::size_t k = 0; k < nN; ++k) parent[b][k] = T(f(at_node(b, N / 2, k)));
    nelo::operators::L2L<T, DIM>(s.poly_ord, N, nodes, parent, child);
    for (std::size_t b = 0; b < child.size(); ++b)
        for (std::size_t k = 0; k < nN; ++k) ASSERT_NEAR(double(child[b][k]), f(at_node(b, N, k)), tol) << b;

    s.Depth = 2;  // leaf level: N / 2 boxes per side
    std::mt19937 g(3);
    std::uniform_real_distribution<double> u(0, 1);
    Points<T, DIM> tg(50);
    for (auto& p : tg)
        for (auto& c : p) c = T(u(g));
    tg[0].fill(T(1));  // upper face: last box, reference coordinate 1
    std::vector<T> ans(tg.size());
    nelo::operators::L2P<T, DIM>(s.poly_ord, std::int32_t(1) << (s.Depth - 1), tg, std::array<T, DIM>{}, T(1), nodes, parent, ans);
    for (std::size_t i = 0; i < tg.size(); ++i) {
        std::array<double, DIM> x;
        for (int d = 0; d < DIM; ++d) x[d] = double(tg[i][d]);
        ASSERT_NEAR(double(ans[i]), f(x), tol) << "target " << i;
    }
}

TEST(FmmOperators, L2LAndL2PReproducePolynomials) {
    check_polynomial_reproduction<double, 1>(6, 1e-12);
    check_polynomial_reproduction<double, 2>(3, 1e-12);
    check_polynomial_reproduction<double, 3>(2, 1e-12);
    check_polynomial_reproduction<float, 2>(2, 2e-5);
    check_polynomial_reproduction<double, 3>(0, 1e-12);
}

// For 1/|x - y| the offset table and the real positions give the same locals.
TEST(FmmOperators, M2LModesAgreeForDefaultKernel) {
    NELO<double, 3> s;
    s.poly_ord = 3;
    const auto nodes = nelo::cheb_nodes<double, 3>(4);
    const auto mp = random_level<double, 3>(512, nodes.size(), 9);
    Level<double, 3> a, b;
    // Run before the flag is touched, so a comes from the default mode. The kernel depends only on
    // x - y, so b, computed from the offset table, may differ from it by rounding alone.
    nelo::operators::M2L<double, 3>(s.engine(), s.trans_sym_flag == 1, 8, {0.1, 0.2, -0.4}, 2.5, nodes, mp, a);
    s.trans_sym_flag = 1;
    nelo::operators::M2L<double, 3>(s.engine(), s.trans_sym_flag == 1, 8, {0.1, 0.2, -0.4}, 2.5, nodes, mp, b);
    double err = 0, scale = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t k = 0; k < a[i].size(); ++k) {
            err = std::max(err, std::abs(a[i][k] - b[i][k]));
            scale = std::max(scale, std::abs(a[i][k]));
        }
    // Makes sure the locals hold values of real size, so that the relative bound below compares
    // something meaningful.
    EXPECT_GT(scale, 1.0);
    EXPECT_LT(err, 1e-12 * scale);
    s.trans_sym_flag = 2;  // any other value is the general mode
    Level<double, 3> c;
    nelo::operators::M2L<double, 3>(s.engine(), s.trans_sym_flag == 1, 8, {0.1, 0.2, -0.4}, 2.5, nodes, mp, c);
    expect_same_level<double, 3>(a, c);
}

TEST(FmmOperators, SizeErrors) {
    NELO<double, 2> s;
    const auto nodes = nelo::cheb_nodes<double, 2>(2);
    // The first number is the box count passed in, the second the count the operator requires.
    auto expect_size_error = [&](auto&& f, const std::string& a, const std::string& b) {
        expect_error(f, "src/operators", "size error " + a + " != " + b);
    };
    Level<double, 2> out;
    expect_size_error([&] { nelo::operators::M2M<double, 2>(s.poly_ord, 8, nodes, Level<double, 2>(63, std::vector<double>(4)), out); }, "63", "64");
    // One box per side has no parent level: N / 2 is 0, so the required count is 0 and even the
    // single box is refused.
    expect_size_error([&] { nelo::operators::M2M<double, 2>(s.poly_ord, 1, nodes, Level<double, 2>(1, std::vector<double>(4)), out); }, "1", "0");
    // L2L checks the parent level it reads: 8 boxes per side have 4 * 4 = 16 parents.
    expect_size_error([&] { nelo::operators::L2L<double, 2>(s.poly_ord, 8, nodes, Level<double, 2>(15, std::vector<double>(4)), out); }, "15", "16");
}

// ---- driver ------------------------------------------------------------------

namespace {

// The entries of w belong to the points of s by index, so the two vectors keep the same length.
template <class T, int DIM>
struct problem {
    Points<T, DIM> t, s;
    std::vector<T> w;
};

template <class T, int DIM>
problem<T, DIM> random_problem(std::size_t nt, std::size_t ns, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0, 1);
    problem<T, DIM> p;
    p.t.resize(nt);
    p.s.resize(ns);
    p.w.resize(ns);
    for (auto& x : p.t)
        for (auto& c : x) c = T(u(g));
    // Sources are squeezed into about [0.05, 0.95], while targets range over the whole unit cube.
    // The weights below are at least 0.5, so sums of a positive kernel do not cancel and relative
    // errors stay meaningful.
    for (auto& x : p.s)
        for (auto& c : x) c = T(u(g) * 0.9 + 0.05);
    for (auto& x : p.w) x = T(u(g) + 0.5);
    return p;
}

// Error in the 2-norm relative to b, the reference: a = (3, 4.5) against b = (3, 4) gives 0.5 / 5
// = 0.1. b must be at least as long as a and not all zero, or the quotient is undefined.
double rel_err(const std::vector<double>& a, const std::vector<double>& b) {
    double e = 0, n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        e += (a[i] - b[i]) * (a[i] - b[i]);
        n += b[i] * b[i];
    }
    return std::sqrt(e / n);
}

}  // namespace

TEST(FmmDriver, DepthOneIsTheExactSumAndDepthTwoClose) {
    auto p = random_problem<double, 3>(300, 500, 1);
    NELO<double, 3> s;
    std::vector<double> ref, ans;
    s.exact(p.t, p.w, p.s, ref);
    s.Depth = 1;
    s.fmm(p.t, p.w, p.s, ans);
    for (std::size_t i = 0; i < ans.size(); ++i) ASSERT_TRUE(same_bits(ans[i], ref[i])) << i;  // one box: same order
    // Two boxes per side all touch each other, so every pair is still summed directly. Only the
    // order by boxes changes, which is why the bound is at rounding level and not at interpolation
    // accuracy.
    s.Depth = 2;
    ans.assign(ans.size(), 5.0);  // no far field: stale values do not leak in
    s.fmm(p.t, p.w, p.s, ans);
    EXPECT_LT(rel_err(ans, ref), 1e-14);
    for (const char* k : {"P2M", "M2M", "M2L", "L2L", "L2P", "P2P"}) EXPECT_EQ(s.timings.count(k), 1u) << k;
}

TEST(FmmDriver, DepthRule) {
    using nelo::detail::tree_depth;
    // (targets, depth): the first count that reaches each depth, and one below.
    for (auto [n, d] : std::vector<std::pair<std::size_t, int>>{{0, 1}, {1, 1}, {2, 1}, {3, 2}, {7, 2}, {8, 3}, {21, 4}, {55, 5}, {149, 6}})
        EXPECT_EQ(tree_depth<1>(n), d) << n;
    for (auto [n, d] : std::vector<std::pair<std::size_t, int>>{{7, 1}, {8, 2}, {54, 2}, {55, 3}, {404, 4}, {2981, 5}, {2980, 4}, {22027, 6}})
        EXPECT_EQ(tree_depth<2>(n), d) << n;
    for (auto [n, d] : std::vector<std::pair<std::size_t, int>>{{20, 1}, {21, 2}, {403, 2}, {404, 3}, {8103, 3}, {8104, 4}, {162755, 5}, {3269018, 6}})
        EXPECT_EQ(tree_depth<3>(n), d) << n;

    // Written back, and kept for later solves; sources play no part.
    NELO<double, 3> s;
    auto p = random_problem<double, 3>(100, 3, 2);
    std::vector<double> ans;
    s.fmm(p.t, p.s, ans);
    EXPECT_EQ(s.Depth, 2);
    // A fresh solver would pick 3 for 1000 targets, since ln(1000) / 3 is about 2.3. Seeing 2
    // shows that the depth chosen in the first solve is kept.
    auto q = random_problem<double, 3>(1000, 50, 3);
    s.fmm(q.t, q.s, ans);
    EXPECT_EQ(s.Depth, 2);

    // No sources: ans sized, depth chosen, nothing else.
    NELO<double, 3> e;
    std::vector<double> out{1.0};
    e.fmm(p.t.size() > 30 ? Points<double, 3>(p.t.begin(), p.t.begin() + 30) : p.t, Points<double, 3>{}, out);
    EXPECT_EQ(out.size(), 30u);
    // The old first element survives, so ans is resized but not cleared when there are no sources.
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(e.Depth, 2);
    EXPECT_TRUE(e.timings.empty());
}

TEST(FmmDriver, TimingsAccumulate) {
    auto p = random_problem<float, 2>(500, 500, 4);
    NELO<float, 2> s;
    s.Depth = 4;
    // Seeded with a value far above any real stage time, so the last check can tell adding from
    // overwriting. It is also one of the two keys counted after the exact solve.
    s.timings["M2L"] = 1000;
    std::vector<float> ans;
    s.solve(p.t, p.w, p.s, ans);  // "exact": no stage keys
    EXPECT_EQ(s.timings.size(), 2u);
    s.set_solver_type("fmm");
    s.solve(p.t, p.w, p.s, ans);
    s.fmm(p.t, p.s, ans);
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.timings) keys.push_back(k);
    // Compared as a list, so the iteration order of timings is checked along with the set of keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"L2L", "L2P", "M2L", "M2M", "P2M", "P2P", "total time(exact)",
                                              "total time(fmm)"}));
    EXPECT_GE(s.timings["M2L"], 1000.0);  // added to, not assigned
}

TEST(FmmDriver, WeightCountFailure) {
    NELO<double, 1> s;
    Points<double, 1> t{{0}}, src{{1}, {2}, {3}};
    std::vector<double> ans;
    expect_error([&] { s.fmm(t, std::vector<double>{1, 2}, src, ans); }, "src/fmm",
                 "source_weight size (2) != source size (3)");
    // The count is checked before any stage runs, so a refused call leaves no timing entries
    // behind.
    EXPECT_TRUE(s.timings.empty());
}

// Built-in and user kernel of the same values give the same bits end to end:
// the fast paths (fused M2L, blocked near field) keep every order.
template <class T, int DIM>
void check_builtin_equals_user(int depth, int poly_ord) {
    SCOPED_TRACE(testing::Message() << "DIM " << DIM << " depth " << depth << " p " << poly_ord);
    auto p = random_problem<T, DIM>(400, 300, 7);
    p.t[0].fill(T(1));  // upper faces
    p.t[1] = p.s[5];    // a coincident pair: +inf in both
    for (int flag : {0, 1}) {
        NELO<T, DIM> a, b;
        // Both solvers get identical settings, so the kernel path is the only difference between
        // them.
        for (auto* s : {&a, &b}) {
            s->Depth = depth;
            s->poly_ord = poly_ord;
            s->trans_sym_flag = flag;
        }
        b.set_fn(wrapped_default<T, DIM>());
        std::vector<T> ra, rb;
        a.fmm(p.t, p.w, p.s, ra);
        b.fmm(p.t, p.w, p.s, rb);
        // Confirms that the coincident pair really reached the near field; without it the bitwise
        // comparison could pass on finite values and miss this case.
        ASSERT_TRUE(std::isinf(ra[1]));
        for (std::size_t i = 0; i < ra.size(); ++i)
            ASSERT_TRUE(same_bits(ra[i], rb[i])) << "flag " << flag << " target " << i << ": " << ra[i] << " " << rb[i];
        std::vector<T> ru;
        a.fmm(p.t, p.s, ru);  // unweighted = weights of one
        std::vector<T> ones(p.s.size(), T(1)), r1;
        a.fmm(p.t, ones, p.s, r1);
        for (std::size_t i = 0; i < ru.size(); ++i) ASSERT_TRUE(same_bits(ru[i], r1[i]));
    }
}

TEST(FmmDriver, BuiltinKernelBitIdenticalToUserKernel) {
    // The arguments are depth and poly_ord. Depth 3, with 4 boxes per side, is the first that has
    // far pairs, so each case here uses the far field as well as the near one.
    check_builtin_equals_user<double, 1>(5, 4);
    check_builtin_equals_user<float, 1>(4, 2);
    check_builtin_equals_user<double, 2>(4, 2);
    check_builtin_equals_user<float, 2>(3, 3);
    check_builtin_equals_user<double, 3>(3, 1);
    check_builtin_equals_user<float, 3>(4, 1);
}

TEST(FmmDriver, DegenerateAndInvalidInputs) {
    using S = NELO<double, 2>;
    // every point at one place: the cube gets side 1, the sum is the direct one
    {
        S s;
        s.Depth = 3;
        // Finite at zero separation, unlike 1/r. With d = 0 it returns 2, so the weights 1 to 4
        // sum to 20 for each target, small integers that permit an exact comparison.
        s.set_fn(S::kernel1([](const std::array<double, 2>& d) { return 2.0 + d[0]; }));
        Points<double, 2> t(3, {0.25, 0.25}), src(4, {0.25, 0.25});
        std::vector<double> ans, ref;
        s.fmm(t, std::vector<double>{1, 2, 3, 4}, src, ans);
        s.exact(t, std::vector<double>{1, 2, 3, 4}, src, ref);
        EXPECT_EQ(ans, ref);
    }
    auto p = random_problem<double, 2>(50, 60, 8);
    // Only the start of the message is compared, and timings must still be empty, which shows that
    // the input is rejected before any stage is timed.
    auto expect_fail = [&](S& s, const Points<double, 2>& t, const Points<double, 2>& src, const char* prefix) {
        std::vector<double> ans(t.size(), 3.0);
        expect_error_prefix([&] { s.fmm(t, src, ans); }, "src/fmm", prefix);
        EXPECT_TRUE(s.timings.empty());
    };
    {
        S s;
        auto t = p.t;
        t[7][1] = std::nan("");
        expect_fail(s, t, p.s, "target 7 has a non-finite coordinate (nan)");
        auto src = p.s;
        src[3][0] = INFINITY;
        expect_fail(s, p.t, src, "source 3 has a non-finite coordinate (inf)");
        s.Depth = 32;
        expect_fail(s, p.t, p.s, "Depth should be <= 31 but 32");
        // Depth 31 passes the limit on Depth itself but means 2^30 boxes per side, or 2^60 in 2D,
        // so a separate size check has to stop it.
        s.Depth = 31;  // a leaf grid no memory holds is refused, not attempted
        expect_fail(s, p.t, p.s, "Depth (31) gives a grid of");
        // Back to a valid depth, so that poly_ord is the only bad setting left when the next call
        // fails.
        s.Depth = 3;
        s.poly_ord = -2;
        expect_fail(s, p.t, p.s, "poly_ord should be >= -1 but -2");
    }
    // poly_ord = -1: no nodes, no far field; the result is the near field alone
    {
        S s;
        s.Depth = 3;
        s.poly_ord = -1;
        std::vector<double> ans(p.t.size(), 9.0);
        s.fmm(p.t, p.w, p.s, ans);
        std::array<double, 2> o;
        double len;
        // Takes the cube from the same points as the solver, since the hand-made binning below has
        // to cut the boxes at the same places.
        s.get_origin_and_length(p.t, p.s, o, len);
        // Depth 3 gives 4 boxes per side, numbered 0 to 3. A point on the upper face computes as
        // 4, and the min puts it in the last box.
        auto box = [&](const std::array<double, 2>& x, int d) { return std::min(3, int((x[d] - o[d]) / (len / 4))); };
        for (std::size_t i = 0; i < p.t.size(); ++i) {
            double near = 0;
            for (std::size_t j = 0; j < p.s.size(); ++j) {
                bool adj = true;
                for (int d = 0; d < 2; ++d) {
                    // A source counts when its box is the target's own or touches it, corners
                    // included, so both axes have to be within one.
                    adj = adj && std::abs(box(p.t[i], d) - box(p.s[j], d)) <= 1;
                }
                if (adj) near += p.w[j] / std::hypot(p.t[i][0] - p.s[j][0], p.t[i][1] - p.s[j][1]);
            }
            // The bound scales with the sum, so a target with no source nearby must come out as
            // exactly zero, which also shows that the initial 9.0 was overwritten.
            ASSERT_NEAR(ans[i], near, 1e-12 * near) << i;
        }
    }
}
