// Weight columns: every operator and every engine entry run with k columns at
// once gives, in column c, the bits of the one-column run with the weights of
// column c, in both back ends of the engine (a built-in kernel vectorised; a
// kernel called per pair, and one called in batches) and at any thread count.
// The k-column runs use two threads with tiny chunks, the one-column runs one
// thread.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "operators/downward.hpp"
#include "operators/m2l.hpp"
#include "operators/m2p.hpp"
#include "operators/near_field.hpp"
#include "operators/pair_sum.hpp"
#include "operators/upward.hpp"

namespace {

// Runs the same small solve with 11 weight columns together and with each column alone, and
// demands equal bits. check prepares points with awkward pairs, picks one of three engine set-ups,
// and calls run once for all columns and then once per column. run chains the operators in solver
// order and returns the intermediate levels as well as the sums, so a difference can be traced to
// the stage where it starts. Weights and sums keep the columns of one point side by side, while a
// box keeps each column in one block; the two expect helpers undo these layouts.
template <class T, int DIM>
using points = std::vector<std::array<T, DIM>>;
// One vector of coefficients per box of a grid level.
template <class T>
using level = std::vector<std::vector<T>>;

// Unlike ==, this tells -0.0 from 0.0 and accepts a NaN with the same pattern.
template <class T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Every result of a miniature "fmm" and "tree" built from the operators, and
// the engine's dense sum: levels hold column c of a box at c * nN.
template <class T>
struct stages {
    // Indexed by level, then box. Levels 0 and 1 stay empty, as the passes stop at level 2.
    std::vector<level<T>> multipole, local;
    // Column c of target i is at i * cols + c in all four.
    std::vector<T> fmm, m2p, dense, rows;
};

// Works on the unit cube at the origin with 2^(depth-1) leaves per side, for example 8 leaves of
// side 1/8 at depth 4. Whatever cols is, the calls are the same, so a run with one column is a
// fair reference.
template <class T, int DIM>
stages<T> run(const nelo::pair_engine<T, DIM>& eng, int poly_ord, int depth, bool table, bool prune,
              const points<T, DIM>& tgt, const points<T, DIM>& src, const std::vector<T>& w, std::size_t cols) {
    const std::array<T, DIM> origin{};
    const T length = T(1);
    const std::int32_t leafN = std::int32_t(1) << (depth - 1);
    const T h = length / static_cast<T>(leafN);
    stages<T> s;
    s.multipole.resize(depth);
    s.local.resize(depth);
    std::vector<std::vector<std::uint64_t>> box_sources;
    points<T, DIM> nodes;
    // P2M must come first: it fills box_sources, the leaf multipoles and the nodes that the later
    // stages read.
    nelo::operators::P2M<T, DIM>(poly_ord, w, src, leafN, origin, h, box_sources, s.multipole[depth - 1], nodes, prune,
                                 cols);
    std::vector<nelo::detail::box_mask> sm, tm;
    // Sources and targets have separate masks, as a box may hold one without the other. They are
    // built from the leaves and stay empty without pruning.
    if (prune) {
        sm = nelo::detail::level_masks<DIM>(nelo::detail::source_mask(box_sources), depth);
        tm = nelo::detail::level_masks<DIM>(nelo::detail::target_mask<T, DIM>(tgt, origin, h, leafN), depth);
    }
    // A null mask stands for no pruning, so the empty mask vectors are never indexed.
    auto mask = [&](std::vector<nelo::detail::box_mask>& m, int l) { return prune ? &m[l] : nullptr; };
    // From fine to coarse, as each level is built from the one below it. Depth 4 makes one step, 3
    // to 2; at depth 3 the leaves are level 2 already and nothing runs.
    for (int l = depth - 1; l > 2; --l)
        nelo::operators::M2M<T, DIM>(poly_ord, std::uint64_t(1) << l, nodes, s.multipole[l], s.multipole[l - 1],
                                     mask(sm, l), cols);
    for (int l = 2; l < depth; ++l) {
        s.local[l].resize(s.multipole[l].size());
        // Locals are sized and zeroed before M2L adds to them. With pruning, boxes without targets
        // stay empty and the target mask keeps them out.
        for (std::size_t b = 0; b < s.local[l].size(); ++b)
            if (!prune || tm[l][b]) s.local[l][b].assign(nodes.size() * cols, T(0));
        nelo::operators::M2L<T, DIM>(eng, table, std::uint64_t(1) << l, origin, length, nodes, s.multipole[l],
                                     s.local[l], mask(sm, l), mask(tm, l), cols);
    }
    // From coarse to fine: a level must have received its parent's share before it is handed on to
    // the next.
    for (int l = 2; l + 1 < depth; ++l)
        nelo::operators::L2L<T, DIM>(poly_ord, std::uint64_t(1) << (l + 1), nodes, s.local[l], s.local[l + 1],
                                     mask(tm, l + 1), cols);
    s.fmm.assign(tgt.size() * cols, T(0));
    nelo::operators::L2P<T, DIM>(poly_ord, leafN, tgt, origin, length, nodes, s.local[depth - 1], s.fmm, cols);
    // Adds the direct part to what L2P left in s.fmm, so the far and near sums share one array.
    nelo::operators::near_field<T, DIM>(eng, tgt, w, src, box_sources, origin, length, leafN, s.fmm, cols);
    // M2P of level 2 on top of a start value that is not 0
    s.m2p.assign(tgt.size() * cols, T(0.25));
    nelo::operators::M2P<T, DIM>(eng, tgt, 4, origin, length, nodes, s.multipole[2], s.m2p, mask(sm, 2), cols);
    // rows as "nrnmm" builds them on the leaf grid: the sources of the near
    // boxes, the node points of the others
    {
        nelo::soa_points<T, DIM> np, sb;
        // Box j owns the entries from first[j] up to first[j + 1], and likewise for node_first.
        std::vector<std::size_t> node_first, first;
        nelo::detail::grid_node_points<T, DIM>(leafN, origin, h, nodes, s.multipole[depth - 1], np, node_first,
                                               nullptr, cols);
        nelo::detail::sources_by_box<T, DIM>(box_sources, src, w, sb, first, cols);
        using segment = typename nelo::pair_engine<T, DIM>::segment;
        auto box_of = [&](std::size_t i) { return nelo::detail::target_box<T, DIM>(tgt[i], origin, h, leafN); };
        // The offsets have one more entry than there are boxes, the end of the last one.
        const std::uint64_t nbox = first.size() - 1;
        s.rows.assign(tgt.size() * cols, T(0));
        // The first callable gives the box index of a target, the second its row. The row depends
        // on that box alone, so targets with equal indices have equal rows.
        eng.sum_rows(
            tgt.size(), nbox, [&](std::size_t i) { return nelo::geometry::box_index<DIM>(box_of(i), leafN); },
            [&](std::size_t i, std::vector<segment>& row) {
                const auto c = box_of(i);
                for (std::uint64_t j = 0; j < nbox; ++j) {
                    const auto cj = nelo::geometry::box_coords<DIM>(j, std::int64_t(leafN));
                    bool near = true;
                    // Near means at most one box away on every axis: coordinates 3 and 4 are near,
                    // 3 and 5 are not. Widening to signed 64 bits keeps the difference exact.
                    for (int d = 0; d < DIM; ++d) near = near && std::abs(std::int64_t(cj[d]) - std::int64_t(c[d])) <= 1;
                    // Coincidence is a matter of real sources. Node points only stand in for them,
                    // so a target that falls on a node still needs its term and the flag is false
                    // there.
                    if (near)
                        row.push_back({&sb, first[j], first[j + 1], eng.skip_coincident, 1});
                    else
                        row.push_back({&np, node_first[j], node_first[j + 1], false, 0});
                }
            },
            [&](std::size_t i) -> const std::array<T, DIM>& { return tgt[i]; },
            [&](std::size_t i, std::size_t c) -> T& { return s.rows[i * cols + c]; }, 1.0, 3);
    }
    nelo::soa_points<T, DIM> ss;
    // Set before the first push, which gets only a pointer to the weights of source j, starting at
    // j * cols.
    ss.cols = cols;
    for (std::size_t j = 0; j < src.size(); ++j) ss.push(src[j], w.data() + j * cols, 1);
    s.dense.assign(tgt.size() * cols, T(0));
    // Every target against every source without boxes, which exercises the engine alone.
    eng.template sum_all<true>(tgt, ss, s.dense);
    return s;
}

// Picks column c out of the interleaved sums: with 11 columns, target 2 in column 3 is entry 2 *
// 11 + 3 = 25.
template <class T>
void expect_column(const std::vector<T>& many, std::size_t cols, std::size_t c, const std::vector<T>& one,
                   const char* what) {
    ASSERT_EQ(many.size(), one.size() * cols) << what;
    for (std::size_t i = 0; i < one.size(); ++i)
        ASSERT_TRUE(same_bits(many[i * cols + c], one[i]))
            << what << " target " << i << " column " << c << ": " << many[i * cols + c] << " vs " << one[i];
}

template <class T>
void expect_level_column(const level<T>& many, std::size_t cols, std::size_t c, const level<T>& one,
                         const char* what) {
    ASSERT_EQ(many.size(), one.size()) << what;
    for (std::size_t b = 0; b < one.size(); ++b) {
        // The size comes from the one-column run. A pruned box has size 0 there and must be empty
        // in the other run too. With 16 nodes, column 2 of a box starts at entry 32.
        const std::size_t nN = one[b].size();
        ASSERT_EQ(many[b].size(), nN * cols) << what << " box " << b;
        for (std::size_t a = 0; a < nN; ++a)
            ASSERT_TRUE(same_bits(many[b][c * nN + a], one[b][a]))
                << what << " box " << b << " node " << a << " column " << c;
    }
}

enum class backend { vectorised, per_pair, batched };

// Each call makes 12 runs on the same points: one with all columns and one for each of them.
template <class T, int DIM>
void check(backend be, int poly_ord, int depth, bool table, bool prune) {
    // Adds the configuration to every failure reported below, including those from the helpers.
    SCOPED_TRACE(testing::Message() << "DIM " << DIM << " float " << (sizeof(T) == 4) << " backend "
                                    << static_cast<int>(be) << " p " << poly_ord << " table " << table << " prune "
                                    << prune);
    std::mt19937 g(7);
    std::uniform_real_distribution<double> u(0, 1), uw(-1, 1);
    points<T, DIM> src(300), tgt(170);
    for (auto& p : src)
        for (auto& x : p) x = T(u(g));
    for (auto& p : tgt)
        for (auto& x : p) x = T(u(g) * 0.5);  // half the cube: boxes without targets
    // The largest indices are 133 of 170 targets and 209 of 300 sources.
    for (std::size_t i = 0; i < 20; ++i) tgt[i * 7] = src[i * 11];  // coincident pairs, left out
    // a pair whose r2 is subnormal in double (the kernel loops' slow path)
    src[0][0] = T(0);
    // Target 0 coincides with source 0. Target 1 is then moved by 1e-160 along the first axis,
    // where the source is exactly 0, so r2 is 1e-320, below the smallest normal double. In float
    // 1e-160 rounds to 0 and target 1 coincides as well.
    tgt[0] = tgt[1] = src[0];
    tgt[1][0] = static_cast<T>(1e-160);
    // one group of columns kept in registers and a rest
    const std::size_t cols = 11;
    std::vector<T> w(src.size() * cols);
    for (auto& x : w) x = T(uw(g));
    // Source 3 gets a negative zero in column 2, whose sign a bitwise comparison can notice.
    w[3 * cols + 2] = T(-0.0);

    using engine = nelo::pair_engine<T, DIM>;
    typename engine::kernel fn = nelo::builtin_kernel_fn<T, DIM>{nelo::kernel_choice{0, 1.0}};
    typename engine::pair_kernel batch;
    std::optional<nelo::kernel_choice> builtin = nelo::kernel_choice{0, 1.0};
    // Without a built-in choice the engine has to call the function given to it. This kernel, 1 /
    // (1 + r2), is finite even at distance 0.
    if (be != backend::vectorised) {
        builtin.reset();
        fn = [](const std::array<T, DIM>& x, const std::array<T, DIM>& y) {
            return T(1) / (T(1) + static_cast<T>(nelo::squared_distance(x, y)));
        };
    }
    // The batch calls fn through a reference, so fn must outlive the engine; both then give the
    // same value for a pair.
    if (be == backend::batched)
        batch = [&](std::size_t n, const std::array<T, DIM>* x, const std::array<T, DIM>* y, T* out) {
            for (std::size_t i = 0; i < n; ++i) out[i] = fn(x[i], y[i]);
        };
    const engine eng(builtin, fn, batch, be != backend::per_pair, true);

    stages<T> many;
    {
        // The context with two threads lasts for this block only, and the chunk scale is put back
        // before it ends, so the one-column runs below have neither.
        nelo::run_context ctx(2, nullptr);
        nelo::run_scope scope(ctx);
        nelo::set_chunk_scale(1e-6);
        many = run<T, DIM>(eng, poly_ord, depth, table, prune, tgt, src, w, cols);
        nelo::set_chunk_scale(1.0);
    }
    for (std::size_t c = 0; c < cols; ++c) {
        std::vector<T> wc(src.size());
        // Takes column c out of the interleaved weights, source by source.
        for (std::size_t j = 0; j < src.size(); ++j) wc[j] = w[j * cols + c];
        const stages<T> one = run<T, DIM>(eng, poly_ord, depth, table, prune, tgt, src, wc, 1);
        // Levels are compared before the sums, so the first failure points to the earliest stage
        // that differs.
        for (int l = 0; l < depth; ++l) {
            expect_level_column(many.multipole[l], cols, c, one.multipole[l], "multipole");
            expect_level_column(many.local[l], cols, c, one.local[l], "local");
        }
        expect_column(many.fmm, cols, c, one.fmm, "L2P + near field");
        expect_column(many.m2p, cols, c, one.m2p, "M2P");
        expect_column(many.dense, cols, c, one.dense, "dense sum");
        expect_column(many.rows, cols, c, one.rows, "rows");
    }
}

}  // namespace

// Six set-ups for each of the four choices of prune and table. The depths 3, 4 and 5 give no, one
// and two steps of M2M and L2L.
TEST(Columns, EveryOperatorGivesTheBitsOfEachColumnAlone) {
    for (bool prune : {false, true})
        for (bool table : {true, false}) {
            check<double, 2>(backend::vectorised, 3, 4, table, prune);
            check<float, 2>(backend::vectorised, 4, 4, table, prune);
            check<double, 3>(backend::vectorised, 2, 3, table, prune);
            check<float, 1>(backend::vectorised, 5, 5, table, prune);
            check<double, 2>(backend::per_pair, 3, 4, table, prune);
            check<float, 2>(backend::batched, 2, 4, table, prune);
        }
}
