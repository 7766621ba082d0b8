// The adaptive 2^DIM-tree of "adaptive_fmm" and its interaction lists.
//
// Points are binned once on the finest grid (2^max_level boxes per side, by
// geometry::point_box) and sorted, stably, by the Morton key of their integer
// coordinates, so every box is one contiguous range of sorted sources and one
// of sorted targets. A box is split while it holds more than leaf_size sources
// or more than leaf_size targets (the larger of the two counts) and lies above
// max_level; only children holding points are made. Boxes are numbered level
// by level, the children of a box in Morton order (axis 0 the highest bit of
// the position), so a level is in Morton order too.
//
// Lists (colleagues of B: the boxes of B's level adjacent to B, B included;
// adjacent: the closed cubes touch or overlap):
//   U(B), B a leaf: the leaves adjacent to B, at any level, B included;
//   V(B): children of the colleagues of B's parent that are not adjacent to B;
//   W(B), B a leaf: descendants of B's colleagues not adjacent to B whose
//         parent is adjacent to B;
//   X(B): the leaves A with B in W(A).
// A list keeps only boxes with sources, and only boxes with targets have
// lists. U, W and X are in ascending box number, V in ascending offset (the
// offset slot of the translation tables), which for boxes of one level is as
// fixed an order as the number.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

#include "operators/checks.hpp"
#include "geometry/boxes.hpp"
#include "geometry/offsets.hpp"
#include "solve/grid_choice.hpp"

namespace nelo::detail {

// Box lists in one array: the list of box b is items[start[b] .. start[b + 1]).
struct box_lists {
    std::vector<std::size_t> start{0};
    std::vector<std::uint32_t> items;
    std::size_t size(std::size_t b) const { return start[b + 1] - start[b]; }
    const std::uint32_t* begin(std::size_t b) const { return items.data() + start[b]; }
    const std::uint32_t* end(std::size_t b) const { return items.data() + start[b + 1]; }
    void close() { start.push_back(items.size()); }
};

template <int DIM>
struct adaptive_tree {
    struct box {
        std::int32_t level = 0;
        std::int32_t parent = -1;
        std::uint32_t child0 = 0, nchild = 0;  // children child0 .. child0 + nchild - 1
        std::uint32_t position = 0;            // among the 2^DIM places in the parent
        std::array<std::int64_t, DIM> c{};     // integer coordinates on its level's grid
        std::size_t s0 = 0, s1 = 0, t0 = 0, t1 = 0;  // sorted sources and targets
        bool leaf() const { return nchild == 0; }
        bool has_sources() const { return s1 > s0; }
        bool has_targets() const { return t1 > t0; }
    };
    std::vector<box> boxes;
    std::vector<std::size_t> level_start;  // level l: boxes level_start[l] .. level_start[l + 1] - 1
    std::vector<std::size_t> source_order, target_order;  // sorted position -> input index
    box_lists U, V, W, X;

    int levels() const { return static_cast<int>(level_start.size()) - 1; }

    bool adjacent(const box& a, const box& b) const {
        const int L = std::max(a.level, b.level);
        for (int d = 0; d < DIM; ++d) {
            const std::int64_t a0 = a.c[d] << (L - a.level), a1 = (a.c[d] + 1) << (L - a.level);
            const std::int64_t b0 = b.c[d] << (L - b.level), b1 = (b.c[d] + 1) << (L - b.level);
            if (a1 < b0 || b1 < a0) return false;
        }
        return true;
    }
};

// Input indices sorted stably by the Morton key of each point, with the keys.
template <class T, int DIM>
void sort_by_key(const std::vector<std::array<T, DIM>>& ps, const std::array<T, DIM>& origin, T length,
                 int max_level, std::vector<std::size_t>& order, std::vector<std::uint64_t>& keys) {
    const std::int32_t N = std::int32_t(1) << max_level;
    const T h = length / static_cast<T>(N);
    std::vector<std::uint64_t> key(ps.size());
    for (std::size_t i = 0; i < ps.size(); ++i)
        key[i] = geometry::morton_key<DIM>(geometry::point_box<T, DIM>(ps[i], origin, h, N), max_level);
    order.resize(ps.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key[a] < key[b]; });
    keys.resize(ps.size());
    for (std::size_t i = 0; i < ps.size(); ++i) keys[i] = key[order[i]];
}

template <int DIM>
void build_lists(adaptive_tree<DIM>& tr);

template <class T, int DIM>
adaptive_tree<DIM> build_adaptive_tree(const std::vector<std::array<T, DIM>>& target,
                                       const std::vector<std::array<T, DIM>>& source,
                                       const std::array<T, DIM>& origin, T length, std::size_t leaf_size,
                                       int max_level = adaptive_max_level<DIM>) {
    using box = typename adaptive_tree<DIM>::box;
    adaptive_tree<DIM> tr;
    std::vector<std::uint64_t> skey, tkey;
    sort_by_key<T, DIM>(source, origin, length, max_level, tr.source_order, skey);
    sort_by_key<T, DIM>(target, origin, length, max_level, tr.target_order, tkey);
    box root;
    root.s1 = source.size();
    root.t1 = target.size();
    tr.boxes.push_back(root);
    tr.level_start = {0, 1};
    for (int l = 0; l < max_level; ++l) {
        const std::size_t b0 = tr.level_start[l], b1 = tr.level_start[l + 1];
        const int shift = DIM * (max_level - l - 1);
        for (std::size_t b = b0; b < b1; ++b) {
            box& p = tr.boxes[b];
            if (std::max(p.s1 - p.s0, p.t1 - p.t0) <= leaf_size) continue;
            p.child0 = static_cast<std::uint32_t>(tr.boxes.size());
            // Children in Morton order: the ranges of each position, by the
            // key's DIM bits below the parent's prefix.
            std::size_t s = p.s0, t = p.t0;
            const box parent = p;
            for (std::uint32_t j = 0; j < (1u << DIM); ++j) {
                auto below = [&](std::uint64_t k) { return ((k >> shift) & ((1u << DIM) - 1)) <= j; };
                const std::size_t s_end = std::partition_point(skey.begin() + s, skey.begin() + parent.s1, below) - skey.begin();
                const std::size_t t_end = std::partition_point(tkey.begin() + t, tkey.begin() + parent.t1, below) - tkey.begin();
                if (s_end > s || t_end > t) {
                    box c;
                    c.level = l + 1;
                    c.parent = static_cast<std::int32_t>(b);
                    c.position = j;
                    for (int d = 0; d < DIM; ++d) c.c[d] = 2 * parent.c[d] + ((j >> (DIM - 1 - d)) & 1);
                    c.s0 = s;
                    c.s1 = s_end;
                    c.t0 = t;
                    c.t1 = t_end;
                    tr.boxes.push_back(c);
                }
                s = s_end;
                t = t_end;
            }
            tr.boxes[b].nchild = static_cast<std::uint32_t>(tr.boxes.size()) - tr.boxes[b].child0;
        }
        if (tr.boxes.size() == b1) break;
        tr.level_start.push_back(tr.boxes.size());
    }
    build_lists(tr);
    return tr;
}

// Offset slot of box a relative to box b of the same level (-3 .. 3 per axis,
// as the translation tables number them); other offsets sort last.
template <int DIM>
inline int offset_slot(const typename adaptive_tree<DIM>::box& a, const typename adaptive_tree<DIM>::box& b) {
    return geometry::offset_slot<DIM>(a.c, b.c);
}

template <int DIM>
void build_lists(adaptive_tree<DIM>& tr) {
    const std::size_t nb = tr.boxes.size();
    // Colleagues of every box and the leaves of coarser levels adjacent to it,
    // from those of its parent.
    box_lists coll, coarse;
    coll.items.push_back(0);
    coll.close();
    coarse.close();
    std::vector<std::uint32_t> v, x, u, w;
    auto add_list = [](box_lists& L, std::vector<std::uint32_t>& items, bool sorted) {
        if (!sorted) std::sort(items.begin(), items.end());
        L.items.insert(L.items.end(), items.begin(), items.end());
        L.close();
    };
    tr.V.start.assign(1, 0);
    tr.X.start.assign(1, 0);
    tr.U.start.assign(1, 0);
    tr.W.start.assign(1, 0);
    for (std::size_t b = 0; b < nb; ++b) {
        const auto& B = tr.boxes[b];
        v.clear();
        x.clear();
        if (b > 0) {
            const std::size_t p = static_cast<std::size_t>(B.parent);
            std::vector<std::uint32_t> cl, cs;
            for (const std::uint32_t c : std::vector<std::uint32_t>(coll.begin(p), coll.end(p))) {
                const auto& C = tr.boxes[c];
                if (C.leaf()) {
                    // a leaf colleague of the parent: adjacent to B or in X(B)
                    if (!C.has_sources()) continue;
                    if (tr.adjacent(C, B))
                        cs.push_back(c);
                    else
                        x.push_back(c);
                    continue;
                }
                for (std::uint32_t d = C.child0; d < C.child0 + C.nchild; ++d) {
                    if (tr.adjacent(tr.boxes[d], B))
                        cl.push_back(d);
                    else if (tr.boxes[d].has_sources())
                        v.push_back(d);
                }
            }
            for (const std::uint32_t a : std::vector<std::uint32_t>(coarse.begin(p), coarse.end(p))) {
                if (tr.adjacent(tr.boxes[a], B))
                    cs.push_back(a);
                else
                    x.push_back(a);
            }
            std::sort(cl.begin(), cl.end());
            add_list(coll, cl, true);
            add_list(coarse, cs, false);
        }
        if (!B.has_targets()) {
            v.clear();
            x.clear();
        }
        std::sort(v.begin(), v.end(), [&](std::uint32_t a, std::uint32_t c) {
            return offset_slot<DIM>(tr.boxes[a], B) < offset_slot<DIM>(tr.boxes[c], B);
        });
        add_list(tr.V, v, true);
        add_list(tr.X, x, false);

        u.clear();
        w.clear();
        if (B.leaf() && B.has_targets()) {
            u.assign(coarse.begin(b), coarse.end(b));
            // Colleagues and their descendants adjacent to B, down to leaves.
            std::vector<std::uint32_t> stack(coll.begin(b), coll.end(b));
            while (!stack.empty()) {
                const std::uint32_t c = stack.back();
                stack.pop_back();
                const auto& C = tr.boxes[c];
                if (!C.has_sources()) continue;
                if (C.leaf()) {
                    u.push_back(c);
                    continue;
                }
                for (std::uint32_t d = C.child0; d < C.child0 + C.nchild; ++d) {
                    if (!tr.boxes[d].has_sources()) continue;
                    if (tr.adjacent(tr.boxes[d], B))
                        stack.push_back(d);
                    else
                        w.push_back(d);
                }
            }
        }
        add_list(tr.U, u, false);
        add_list(tr.W, w, false);
    }
}

}  // namespace nelo::detail
