// Solver "adaptive_fmm": Chebyshev fast multipole method on an adaptive tree
// (see tree.hpp for the tree and its U, V, W, X lists).
//
// Expansions are those of "fmm": poly_ord + 1 Chebyshev nodes per axis and box;
// a multipole holds weights at the box's node points (P2M from its sources at
// a leaf, M2M from its children), a local holds potential values at them.
// Boxes of levels 0 and 1 touch each other, so expansions live on levels >= 2.
// Every far interaction is a direct kernel sum between point sets: M2L (V)
// between node points, P2L (X) from sources to node points, M2P (W) from node
// points to targets. With trans_sym_flag 1 the M2L kernel values of each
// (level, offset) that occurs form one matrix, built a seventh of the offsets
// at a time and applied to the whole level; with 0 they are formed per pair and
// never kept.
//
// A far box A (of V or W) with no more sources than nodes is summed from its
// sources instead of its multipole (exact and no dearer; with trans_sym_flag
// 1, V partners always use their multipoles, as a table entry costs far less
// than a kernel value). X boxes of a leaf with no more targets than nodes go
// straight to its targets instead of into its local.
//
// Fixed arithmetic, the same at every thread count and SIMD width:
//  - a multipole: P2M sources in sorted order (node weights as in "fmm"), or
//    +0 and then its children in Morton order (the M2M matrices of "fmm", or their
//    axis-by-axis form with separable_translations);
//  - a local: +0, then the V partners in ascending offset slot (nodes
//    ascending, or sources in sorted order; with trans_sym_flag 1 each slot's
//    matrix times the partner's multipole), then the X boxes in ascending
//    number (sources in sorted order), then the L2L of its parent's local (the
//    L2L matrices of "fmm", or axis by axis);
//  - a target: +0, then the L2P of its leaf's local (leaf on level >= 2), then
//    the W boxes in ascending number (nodes ascending or sources in sorted
//    order), then X boxes that go to targets (ascending), then the U leaves in
//    ascending number (sources in sorted order; skip_coincident applies here).
// Sorted order: stably by Morton key, so it is input order within a leaf.
// Dipoles and gradients (full_io): dipoles enter P2M (the derivative of the
// node weights) and every sum that reads sources; the sums into locals and
// targets run through pair_engine::sum_full in the same order (its term order
// per pair), a target's gradient from +0 with the L2P derivative first. The
// sources and the node points are then two point sets (node points carry no
// dipoles): a range list is cut where it passes from one to the other.
// With a one-box tree the result is the direct sum over the sorted sources.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "adaptive_fmm/tree.hpp"
#include "operators/checks.hpp"
#include "operators/m2l_tiles.hpp"
#include "operators/target_blocks.hpp"
#include "operators/translate.hpp"
#include "math/chebyshev.hpp"
#include "operators/downward.hpp"
#include "operators/m2l.hpp"
#include "operators/m2l_compressed.hpp"
#include "operators/pair_sum.hpp"
#include "operators/upward.hpp"
#include "solve/context.hpp"

namespace nelo {

namespace detail {

// Appends [a, b), joined to the last range when they touch (the same terms in
// the same order).
inline void push_range(index_ranges& r, std::size_t a, std::size_t b) {
    if (a == b) return;
    if (!r.empty() && r.back().second == a)
        r.back().second = b;
    else
        r.emplace_back(a, b);
}

// The slots that occur between the boxes lb of a level and their V partners
// that pass use: used (ascending) and index[slot] (its place in used, or -1).
template <int DIM, class Use>
void adaptive_m2l_slots(const adaptive_tree<DIM>& tr, const std::vector<std::uint32_t>& lb, Use&& use,
                        std::vector<int>& index, std::vector<int>& used) {
    const int nslot = m2l_slots<DIM>();
    index.assign(nslot, -1);
    used.clear();
    for (const std::uint32_t b : lb)
        for (const std::uint32_t* c = tr.V.begin(b); c != tr.V.end(b); ++c)
            if (use(*c)) index[offset_slot<DIM>(tr.boxes[*c], tr.boxes[b])] = 0;
    for (int sl = 0; sl < nslot; ++sl)
        if (index[sl] == 0) {
            index[sl] = static_cast<int>(used.size());
            used.push_back(sl);
        }
}

// loc[b] += table[index[slot] - u0] * mult[c] for the boxes b of lb and their
// V partners c that pass use with index[slot] in u0 .. u1-1; vectors of n
// values per weight column.
template <class T, int DIM, class Use>
void adaptive_m2l_apply(std::size_t cols, const adaptive_tree<DIM>& tr, const std::vector<std::uint32_t>& lb,
                        Use&& use, const std::vector<int>& index, std::size_t u0, std::size_t u1,
                        const std::vector<packed_matrix<T>>& table, std::size_t nN,
                        const std::vector<std::vector<T>>& mult, std::vector<std::vector<T>>& loc,
                        const slot_map<T>* shared = nullptr) {
    // Tiles of consecutive receiving boxes (near in space, by the Morton
    // order), in parallel: a tile runs its pairs slot by slot, so its locals and
    // its partners' multipoles stay in cache while the matrices stream through
    // (the next one fetched while one is applied). The tile size changes no
    // result: a local receives its slots in ascending order in any case.
    const std::size_t tile = std::max<std::size_t>(1, static_cast<std::size_t>((nN > 128 ? 1024 : 512) * chunk_scale()));
    const double tile_flops = static_cast<double>(tile) * 2.0 * static_cast<double>(nN) * static_cast<double>(nN) *
                              static_cast<double>(u1 - u0);
    parallel_for((lb.size() + tile - 1) / tile, grain_for(tile_flops, 1 << 24), [&](std::size_t t0, std::size_t t1) {
        struct pair {
            int slot;
            T* y;
            const T* x;
        };
        std::vector<pair> pairs;
        std::vector<T*> ys;
        std::vector<const T*> xs;
        std::vector<T> xflip;
        for (std::size_t t = t0; t < t1; ++t) {
            pairs.clear();
            for (std::size_t i = t * tile; i < std::min(lb.size(), (t + 1) * tile); ++i) {
                const std::uint32_t b = lb[i];
                for (const std::uint32_t* c = tr.V.begin(b); c != tr.V.end(b); ++c)
                    if (use(*c)) {
                        const int k = index[offset_slot<DIM>(tr.boxes[*c], tr.boxes[b])];
                        if (k >= static_cast<int>(u0) && k < static_cast<int>(u1))
                            // every weight column (at c * nN) a pair of its own
                            for (std::size_t q = 0; q < cols; ++q)
                                pairs.push_back({k - static_cast<int>(u0), loc[b].data() + q * nN,
                                                 mult[*c].data() + q * nN});
                    }
            }
            std::stable_sort(pairs.begin(), pairs.end(), [](const pair& a, const pair& b) { return a.slot < b.slot; });
            for (std::size_t g0 = 0; g0 < pairs.size();) {
                std::size_t g1 = g0;
                ys.clear();
                xs.clear();
                for (; g1 < pairs.size() && pairs[g1].slot == pairs[g0].slot; ++g1) {
                    ys.push_back(pairs[g1].y);
                    xs.push_back(pairs[g1].x);
                }
                // shared: the slot's distinct matrix and the signs of its pattern
                auto matrix = [&](int k) -> const packed_matrix<T>& {
                    return table[shared ? shared->matrix[k + u0] : k];
                };
                m2l_apply_slot_signed<T>(matrix(pairs[g0].slot),
                                         g1 < pairs.size() ? &matrix(pairs[g1].slot) : nullptr, nN, ys, xs,
                                         shared ? shared->signs(pairs[g0].slot + static_cast<int>(u0)) : nullptr,
                                         xflip);
                g0 = g1;
            }
        }
    });
}

// M2L of the receiving boxes lb of level l (side h) with one matrix per
// offset slot that occurs: the receiving node points centred on the origin,
// the partner's displaced by the offset in box sides, all in T (as "fmm").
// table: storage kept from block to block and level to level (the entries
// are overwritten, the zero padding rows stay). A kernel that is not built in
// fills the matrices through the pair queue, slot by slot, rows in turn.
template <class T, int DIM, class Use>
void adaptive_m2l_tables(std::size_t cols, const stage_log& log, const pair_engine<T, DIM>& eng,
                         const adaptive_tree<DIM>& tr, T h,
                         const typename pair_engine<T, DIM>::points& nodes, const std::vector<std::uint32_t>& lb,
                         const std::vector<std::vector<T>>& mult, std::vector<std::vector<T>>& loc, Use&& use,
                         std::vector<packed_matrix<T>>& table) {
    const std::size_t nN = nodes.size();
    const int nslot = m2l_slots<DIM>();
    std::vector<int> index, used;
    adaptive_m2l_slots(tr, lb, use, index, used);
    if (used.empty()) return;
    // Slots in blocks of equal first offset (ascending), each block's
    // matrices filled and then applied to the whole level: a seventh of the
    // table is held at a time.
    const int per_block = nslot / m2l_width;
    std::vector<int> slots;
    for (std::size_t u0 = 0, u1 = 0; u0 < used.size(); u0 = u1) {
        while (u1 < used.size() && used[u1] / per_block == used[u0] / per_block) ++u1;
        const auto start = stage_log::clock::now();
        if (table.size() < u1 - u0) table.resize(u1 - u0);
        slots.assign(used.begin() + u0, used.begin() + u1);
        operators::m2l_slot_matrices<T, DIM>(eng, nodes, h, slots, [&](std::size_t i) -> auto& { return table[i]; });
        log.add("M2L tables", start);
        adaptive_m2l_apply(cols, tr, lb, use, index, u0, u1, table, nN, mult, loc);
    }
}

// The same with a compressed table (operators/m2l_compressed.hpp): the
// partners' multipoles compressed (times scale), the slots' r x r matrices
// applied as above, the receiving boxes' sums expanded into their locals.
template <class T, int DIM, class Use>
void adaptive_m2l_compressed(std::size_t cols, const adaptive_tree<DIM>& tr, const std::vector<std::uint32_t>& lb,
                             const std::vector<std::vector<T>>& mult, std::vector<std::vector<T>>& loc, Use&& use,
                             const operators::compressed_m2l_table<T>& tab, T scale) {
    std::vector<int> index, used;
    adaptive_m2l_slots(tr, lb, use, index, used);
    if (used.empty()) return;
    for (const int sl : used) index[sl] = sl;  // tab.map gives each slot's matrix
    const std::size_t nb = tr.boxes.size(), r = tab.rank, nN = tab.nN;
    std::vector<unsigned char> partner(nb, 0);
    for (const std::uint32_t b : lb)
        for (const std::uint32_t* c = tr.V.begin(b); c != tr.V.end(b); ++c)
            if (use(*c)) partner[*c] = 1;
    std::vector<std::vector<T>> mhat(nb), lhat(nb);
    const std::vector<T> zeros(nN * cols, T(0));
    const double per_box = static_cast<double>(nN) * static_cast<double>(r) * 2;
    parallel_for(nb, grain_for(per_box, 1 << 16), [&](std::size_t b0, std::size_t b1) {
        for (std::size_t c = b0; c < b1; ++c)
            if (partner[c])
                operators::compress_coefficients(tab, mult[c].empty() ? zeros.data() : mult[c].data(), mhat[c],
                                                 scale, cols);
    });
    for (const std::uint32_t b : lb) lhat[b].assign(r * cols, T(0));
    adaptive_m2l_apply(cols, tr, lb, use, index, 0, tab.map.matrix.size(), tab.C, r, mhat, lhat, &tab.map);
    parallel_for(lb.size(), grain_for(per_box, 1 << 16), [&](std::size_t i0, std::size_t i1) {
        std::vector<T> acc;
        for (std::size_t i = i0; i < i1; ++i)
            operators::expand_coefficients(tab, lhat[lb[i]].data(), loc[lb[i]].data(), acc, cols);
    });
}

}  // namespace detail

namespace solvers {

template <class T, int DIM>
void adaptive_fmm(const solve_context<T, DIM>& c, const typename solve_context<T, DIM>::points& target,
                  const std::vector<T>& source_weight, const typename solve_context<T, DIM>::points& source,
                  std::vector<T>& ans, std::size_t cols = 1, const full_io<T>& io = {}) {
    using point = std::array<T, DIM>;
    using points = std::vector<point>;
    const pair_engine<T, DIM>& eng = c.eng;
    const stage_log& log = c.log;
    const std::int32_t poly_ord = c.set.poly_ord, trans_sym_flag = c.set.trans_sym_flag, leaf_size = c.set.leaf_size;
    const char* path = "src/adaptive_fmm";
    if (io.charges) detail::check_weight_count(path, source_weight.size(), source.size(), cols);
    detail::check_fast_inputs(path, target, source, poly_ord);
    detail::check_operator_memory<T, DIM>(
        path, poly_ord, true, detail::m2l_matrices_held<DIM>(trans_sym_flag == 1, eng.vectorised(), c.threads));
    c.check_domain(path, target, source);
    const std::size_t nt = target.size();
    if (io.grad) io.grad->assign(nt * cols * DIM, T(0));
    if (source.empty() || nt == 0) {
        ans.assign(nt * cols, T(0));
        return;
    }
    point origin;
    T length;
    c.cube(target, source, std::int32_t(1) << detail::adaptive_max_level<DIM>, origin, length);

    auto start = log.start("tree");
    std::vector<double> key{static_cast<double>(length), static_cast<double>(leaf_size)};
    for (int d = 0; d < DIM; ++d) key.push_back(static_cast<double>(origin[d]));
    detail::adaptive_tree<DIM> built;
    const auto& tr = c.structure(target, source, key, built, [&] {
        return detail::build_adaptive_tree<T, DIM>(target, source, origin, length, static_cast<std::size_t>(leaf_size));
    });
    using box_t = typename detail::adaptive_tree<DIM>::box;
    const std::size_t nb = tr.boxes.size();
    const int nlev = tr.levels();
    std::vector<T> hl(nlev);
    for (int l = 0; l < nlev; ++l) hl[l] = length / static_cast<T>(std::int32_t(1) << l);
    // Weight columns side by side (soa_points::cols), as are the results:
    // coefficient vectors hold column q at q * nN.
    soa_points<T, DIM> src;
    src.cols = cols;
    src.reserve(source.size(), true);
    for (const std::size_t j : tr.source_order) {
        if (io.charges)
            src.push(source[j], source_weight.data() + j * cols, 1);
        else
            src.push(source[j]);
    }
    if (io.dipoles)
        for (const std::size_t j : tr.source_order)
            src.dip.insert(src.dip.end(), io.dipoles->begin() + j * cols * DIM, io.dipoles->begin() + (j + 1) * cols * DIM);
    // With io on, node points go to their own set, numbered after the sources.
    soa_points<T, DIM> npts;
    npts.cols = cols;
    soa_points<T, DIM>& node_set = io.on() ? npts : src;
    const std::size_t ns = source.size(), node_base = io.on() ? ns : 0;
    points tpt(nt);
    for (std::size_t k = 0; k < nt; ++k) tpt[k] = target[tr.target_order[k]];
    log.add("tree", start);

    const int n = poly_ord + 1;
    const std::size_t nn = static_cast<std::size_t>(n);
    const std::size_t nN = detail::box_count<DIM>(nn);
    const points nodes = cheb_nodes<T, DIM>(n);
    const cheb_weights<T> cw(n, c.set.chebyshev_recurrence);
    auto node_point = [&](const box_t& B, std::size_t a) {
        const T h = hl[B.level];
        point p;
        for (int d = 0; d < DIM; ++d)
            p[d] = detail::node_coordinate<T>(nodes[a][d], h, static_cast<T>(B.c[d]) * h + origin[d]);
        return p;
    };
    // Reference coordinates of x in its box on level l (the box is known).
    auto reference = [&](const point& x, int l, point& u) {
        for (int d = 0; d < DIM; ++d)
            detail::bin_coordinate<T>(x[d], origin[d], hl[l], std::int32_t(1) << l, u[d]);
    };
    auto boxes_where = [&](int l, auto&& keep) {
        std::vector<std::uint32_t> out;
        for (std::size_t b = tr.level_start[l]; b < tr.level_start[l + 1]; ++b)
            if (keep(tr.boxes[b])) out.push_back(static_cast<std::uint32_t>(b));
        return out;
    };
    const bool far = nN > 0 && nlev > 2;
    std::vector<T> res(nt * cols, T(0));
    std::vector<T> gres(io.grad ? nt * cols * DIM : 0, T(0));

    // Upward pass: multipoles of the boxes with sources on levels >= 2.
    std::vector<std::vector<T>> mult(nb);
    // Node points of those boxes with their multipoles as weights follow the
    // sources in src: box b's from np_first[b].
    std::vector<std::size_t> np_first(nb, 0);
    if (far) {
        start = log.start("P2M");
        std::vector<std::uint32_t> leaves;
        for (int l = 2; l < nlev; ++l) {
            for (const std::uint32_t b : boxes_where(l, [](const box_t& B) { return B.has_sources(); })) {
                mult[b].assign(nN * cols, T(0));
                if (tr.boxes[b].leaf()) leaves.push_back(b);
            }
        }
        parallel_for(leaves.size(), grain_for(static_cast<double>(leaf_size) * static_cast<double>(nN), 1 << 18),
                     [&](std::size_t i0, std::size_t i1) {
                         operators::p2m_adder<T, DIM> add(cw, n);
                         for (std::size_t i = i0; i < i1; ++i) {
                             const box_t& B = tr.boxes[leaves[i]];
                             for (std::size_t j = B.s0; j < B.s1; ++j) {
                                 point u;
                                 reference(pair_engine<T, DIM>::src_point(src, j), B.level, u);
                                 if (io.dipoles)
                                     add.add_full(u, io.charges ? src.w.data() + j * cols : nullptr,
                                                  src.dip.data() + j * cols * DIM, cols, T(2) / hl[B.level],
                                                  mult[leaves[i]].data());
                                 else
                                     add.add_cols(u, src.w.data() + j * cols, cols, mult[leaves[i]].data());
                             }
                         }
                     });
        log.add("P2M", start);

        start = log.start("M2M");
        const detail::child_translation<T, DIM> up(n, nodes, true, c.set.separable_translations);
        for (int l = nlev - 1; l >= 3; --l) {
            std::vector<detail::pair_apply<T>> pos(up.positions());
            for (const std::uint32_t b : boxes_where(l, [](const box_t& B) { return B.has_sources(); }))
                for (std::size_t q = 0; q < cols; ++q)
                    pos[tr.boxes[b].position].add(mult[tr.boxes[b].parent].data() + q * nN, mult[b].data() + q * nN);
            for (std::size_t j = 0; j < pos.size(); ++j) up.run(j, pos[j]);
        }
        // Node points only of the boxes summed through them: W boxes, and V
        // partners without tables, that hold more sources than nodes.
        std::vector<char> summed(nb, 0);
        for (std::size_t b = 0; b < nb; ++b) {
            for (const std::uint32_t* c = tr.W.begin(b); c != tr.W.end(b); ++c) summed[*c] = 1;
            if (trans_sym_flag != 1)
                for (const std::uint32_t* c = tr.V.begin(b); c != tr.V.end(b); ++c) summed[*c] = 1;
        }
        for (std::size_t b = 0; b < nb; ++b) {
            if (mult[b].empty() || !summed[b] || tr.boxes[b].s1 - tr.boxes[b].s0 <= nN) continue;
            np_first[b] = node_base + node_set.size();
            for (std::size_t a = 0; a < nN; ++a) node_set.push(node_point(tr.boxes[b], a), mult[b].data() + a, nN);
        }
        log.add("M2M", start);
    }

    // Downward pass, level by level: the locals of a level, then L2P at its
    // leaves; a level's locals are freed once its children have them.
    std::vector<std::vector<T>> loc(nb);
    // io on: the ranges (numbered sources, then node points) cut into runs of
    // one set, each run one call of sum_full's add, in order.
    using full_ref = typename pair_engine<T, DIM>::full_ref;
    auto add_runs = [&](auto&& add, std::size_t count, auto&& at, auto&& acc, const index_ranges& ranges, bool skip) {
        index_ranges run;
        bool in_nodes = false;
        auto flush = [&] {
            if (!run.empty()) add(count, at, acc, in_nodes ? npts : src, run, skip && !in_nodes);
            run.clear();
        };
        for (auto [r0, r1] : ranges) {
            while (r0 < r1) {
                const bool nodes_here = r0 >= ns;
                const std::size_t e = nodes_here ? r1 : std::min(r1, ns);
                if (nodes_here != in_nodes) flush(), in_nodes = nodes_here;
                const std::size_t off = nodes_here ? ns : 0;
                run.emplace_back(r0 - off, e - off);
                r0 = e;
            }
        }
        flush();
    };
    // A far box with no more sources than nodes is summed from its sources:
    // exact, and no dearer. A translation table costs far less per term than
    // the kernel, so with tables every V partner goes through its multipole.
    auto far_range = [&](std::uint32_t c) {
        const box_t& C = tr.boxes[c];
        return C.s1 - C.s0 <= nN ? std::make_pair(C.s0, C.s1) : std::make_pair(np_first[c], np_first[c] + nN);
    };
    const bool tables = trans_sym_flag == 1;
    std::vector<detail::packed_matrix<T>> m2l_table;
    // Compressed translations (as "fmm": for 1/r level 2's table scaled by
    // 2^(l - 2), else one per level), kept with a kept structure.
    const bool compressed = tables && far && c.set.m2l_compression > 0 && nlev > 2;
    const bool homogeneous = eng.inverse_distance();
    using ctables = std::vector<operators::compressed_m2l_table<T>>;
    ctables cbuilt;
    const ctables* ctab_p = nullptr;
    if (compressed) {
        const int last = homogeneous ? 3 : nlev;
        start = log.start("M2L compress");
        ctab_p = &c.table({double(poly_ord), c.set.m2l_compression, double(length), double(last)}, cbuilt, [&] {
            ctables t;
            for (int l = 2; l < last; ++l) {
                t.push_back(operators::compress_m2l<T, DIM>(eng, nodes, hl[l], c.set.m2l_compression));
                if (!std::isfinite(t.back().sigma[0])) break;
            }
            return t;
        });
        log.add("M2L compress", start);
        for (const auto& t : *ctab_p)
            if (!std::isfinite(t.sigma[0]))
                NELO_FAIL("src/adaptive_fmm", "m2l_compression needs a kernel that is finite between far boxes");
    }
    const ctables& ctab = compressed ? *ctab_p : cbuilt;
    auto v_direct = [&](std::uint32_t c) {
        const std::size_t count = tr.boxes[c].s1 - tr.boxes[c].s0;
        return !tables && count <= nN;
    };
    // X boxes go straight to the targets of a leaf with no more targets than
    // nodes instead of into its local.
    auto x_at_targets = [&](const box_t& B) { return B.leaf() && B.t1 - B.t0 <= nN; };
    const std::optional<detail::child_translation<T, DIM>> down =
        far ? std::optional<detail::child_translation<T, DIM>>(std::in_place, n, nodes, false,
                                                                c.set.separable_translations)
            : std::nullopt;
    for (int l = 2; far && l < nlev; ++l) {
        const auto lb = boxes_where(l, [](const box_t& B) { return B.has_targets(); });
        for (const std::uint32_t b : lb) loc[b].assign(nN * cols, T(0));
        // Sums into the locals of lb: ranges_of(b, ranges) gives the points of
        // src that box b receives, in order.
        auto node_sums = [&](auto&& ranges_of, double per_box) {
            if (io.on()) {
                // The local's values move to a (node, column) scratch and back: the
                // accumulators are the same, in sum_full's layout.
                eng.sum_full(lb.size(), per_box * 2, [&](std::size_t i, auto&& add) {
                    const std::uint32_t b = lb[i];
                    index_ranges ranges;
                    ranges_of(b, ranges);
                    if (ranges.empty()) return;
                    T* li = loc[b].data();
                    std::vector<T> tmp(nN * cols);
                    for (std::size_t a = 0; a < nN; ++a)
                        for (std::size_t q = 0; q < cols; ++q) tmp[a * cols + q] = li[q * nN + a];
                    add_runs(add, nN, [&](std::size_t a) { return node_point(tr.boxes[b], a); },
                             [&](std::size_t a) { return full_ref{tmp.data() + a * cols, nullptr}; }, ranges, false);
                    for (std::size_t a = 0; a < nN; ++a)
                        for (std::size_t q = 0; q < cols; ++q) li[q * nN + a] = tmp[a * cols + q];
                });
                return;
            }
            eng.sum(lb.size(), per_box, [&](std::size_t i, auto&& sum) {
                const std::uint32_t b = lb[i];
                index_ranges ranges;
                ranges_of(b, ranges);
                T* li = loc[b].data();
                sum(nN, [&](std::size_t a) { return node_point(tr.boxes[b], a); },
                    [&](std::size_t a, std::size_t q) -> T& { return li[q * nN + a]; }, src, ranges, false);
            });
        };
        start = log.start("M2L");
        // V partners taken from their sources (all of them without tables).
        auto v_ranges = [&](std::uint32_t b, index_ranges& ranges) {
            for (const std::uint32_t* c = tr.V.begin(b); c != tr.V.end(b); ++c)
                if (!tables || v_direct(*c)) detail::push_range(ranges, far_range(*c).first, far_range(*c).second);
        };
        if (compressed)
            detail::adaptive_m2l_compressed(cols, tr, lb, mult, loc, [&](std::uint32_t c) { return !v_direct(c); },
                                            ctab[homogeneous ? 0 : l - 2],
                                            homogeneous ? std::ldexp(T(1), l - 2) : T(1));
        else if (tables)
            detail::adaptive_m2l_tables(cols, log, eng, tr, hl[l], nodes, lb, mult, loc,
                                        [&](std::uint32_t c) { return !v_direct(c); }, m2l_table);
        node_sums(v_ranges, static_cast<double>(nN) * static_cast<double>(nN) * 100);
        log.add("M2L", start);

        start = log.start("P2L");
        node_sums(
            [&](std::uint32_t b, index_ranges& ranges) {
                if (x_at_targets(tr.boxes[b])) return;
                for (const std::uint32_t* a = tr.X.begin(b); a != tr.X.end(b); ++a)
                    detail::push_range(ranges, tr.boxes[*a].s0, tr.boxes[*a].s1);
            },
            static_cast<double>(nN) * static_cast<double>(leaf_size) * 4);
        log.add("P2L", start);

        start = log.start("L2L");
        if (l >= 3) {
            std::vector<detail::pair_apply<T>> pos(down->positions());
            for (const std::uint32_t b : lb)
                for (std::size_t q = 0; q < cols; ++q)
                    pos[tr.boxes[b].position].add(loc[b].data() + q * nN, loc[tr.boxes[b].parent].data() + q * nN);
            for (std::size_t j = 0; j < pos.size(); ++j) down->run(j, pos[j]);
            for (std::size_t b = tr.level_start[l - 1]; b < tr.level_start[l]; ++b) std::vector<T>().swap(loc[b]);
        }
        log.add("L2L", start);

        start = log.start("L2P");
        std::vector<std::uint32_t> leaves;
        for (const std::uint32_t b : lb)
            if (tr.boxes[b].leaf()) leaves.push_back(b);
        parallel_for(leaves.size(), grain_for(static_cast<double>(leaf_size) * static_cast<double>(nN), 1 << 18),
                     [&](std::size_t i0, std::size_t i1) {
                         operators::l2p_evaluator<T, DIM> eval(cw, n);
                         for (std::size_t i = i0; i < i1; ++i) {
                             const box_t& B = tr.boxes[leaves[i]];
                             const T* lv = loc[leaves[i]].data();
                             auto ut = [&](std::size_t m) {
                                 point u;
                                 reference(tpt[B.t0 + m], B.level, u);
                                 return u;
                             };
                             auto lt = [&](std::size_t) { return lv; };
                             auto at = [&](std::size_t m, std::size_t q) -> T& { return res[(B.t0 + m) * cols + q]; };
                             if (io.grad)
                                 eval.run_cols_grad(B.t1 - B.t0, cols, ut, lt, at,
                                                    [&](std::size_t m, std::size_t q, int d) -> T& {
                                                        return gres[((B.t0 + m) * cols + q) * DIM + d];
                                                    },
                                                    T(2) / hl[B.level]);
                             else
                                 eval.run_cols(B.t1 - B.t0, cols, ut, lt, at);
                         }
                     });
        log.add("L2P", start);
    }
    loc.clear();

    // Targets leaf by leaf: W (multipoles) and then U (sources).
    std::vector<std::uint32_t> tleaves;
    for (std::size_t b = 0; b < nb; ++b)
        if (tr.boxes[b].leaf() && tr.boxes[b].has_targets()) tleaves.push_back(static_cast<std::uint32_t>(b));
    auto target_sums = [&](auto&& ranges_of, double per_leaf, bool skip) {
        if (io.on()) {
            eng.sum_full(tleaves.size(), per_leaf * 2, [&](std::size_t i, auto&& add) {
                const box_t& B = tr.boxes[tleaves[i]];
                index_ranges ranges;
                ranges_of(tleaves[i], ranges);
                add_runs(add, B.t1 - B.t0, [&](std::size_t m) -> const point& { return tpt[B.t0 + m]; },
                         [&](std::size_t m) {
                             const std::size_t k = B.t0 + m;
                             return full_ref{res.data() + k * cols, io.grad ? gres.data() + k * cols * DIM : nullptr};
                         },
                         ranges, skip);
            });
            return;
        }
        eng.sum(tleaves.size(), per_leaf, [&](std::size_t i, auto&& sum) {
            const box_t& B = tr.boxes[tleaves[i]];
            index_ranges ranges;
            ranges_of(tleaves[i], ranges);
            sum(B.t1 - B.t0, [&](std::size_t m) -> const point& { return tpt[B.t0 + m]; },
                [&](std::size_t m, std::size_t q) -> T& { return res[(B.t0 + m) * cols + q]; }, src, ranges, skip);
        });
    };
    if (far) {
        start = log.start("M2P");
        target_sums(
            [&](std::uint32_t b, index_ranges& ranges) {
                for (const std::uint32_t* c = tr.W.begin(b); c != tr.W.end(b); ++c)
                    detail::push_range(ranges, far_range(*c).first, far_range(*c).second);
                if (!x_at_targets(tr.boxes[b])) return;
                for (const std::uint32_t* a = tr.X.begin(b); a != tr.X.end(b); ++a)
                    detail::push_range(ranges, tr.boxes[*a].s0, tr.boxes[*a].s1);
            },
            static_cast<double>(leaf_size) * static_cast<double>(nN) * 20, false);
        log.add("M2P", start);
    }
    start = log.start("P2P");
    target_sums(
        [&](std::uint32_t b, index_ranges& ranges) {
            for (const std::uint32_t* a = tr.U.begin(b); a != tr.U.end(b); ++a)
                detail::push_range(ranges, tr.boxes[*a].s0, tr.boxes[*a].s1);
        },
        static_cast<double>(leaf_size) * static_cast<double>(leaf_size) * 27, c.set.skip_coincident);
    log.add("P2P", start);

    ans.resize(nt * cols);
    for (std::size_t k = 0; k < nt; ++k)
        for (std::size_t q = 0; q < cols; ++q) ans[tr.target_order[k] * cols + q] = res[k * cols + q];
    if (io.grad)
        for (std::size_t k = 0; k < nt; ++k)
            std::copy_n(gres.data() + k * cols * DIM, cols * DIM, io.grad->data() + tr.target_order[k] * cols * DIM);
}

}  // namespace solvers
}  // namespace nelo
