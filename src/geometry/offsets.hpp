// Offsets between boxes of one level and their slot numbers. Two boxes are
// neighbours when they differ by at most near_reach along every axis; the
// partners of the interaction list (children of the parent's neighbours) lie
// at most far_reach away, so every offset of a partner is one of the
// offset_width^DIM slots, numbered with axis 0 most significant. The
// translation tables of "fmm" and "adaptive_fmm" hold one matrix per slot.
#pragma once

#include <array>
#include <cstdint>

namespace nelo::geometry {

inline constexpr int near_reach = 1;                   // neighbours: offsets -1 .. 1 per axis
inline constexpr int far_reach = 3;                    // partners: offsets -3 .. 3 per axis
inline constexpr int offset_width = 2 * far_reach + 1;  // 7 offsets per axis

// width^DIM: slots of the offsets -reach .. reach per axis.
template <int DIM>
inline constexpr int offset_count(int width) {
    int s = 1;
    for (int d = 0; d < DIM; ++d) s *= width;
    return s;
}

// Slots of the translation tables (7^DIM) and boxes of a near neighbourhood
// (3^DIM, the box included).
template <int DIM>
inline constexpr int offset_slots = offset_count<DIM>(offset_width);
template <int DIM>
inline constexpr int near_boxes = offset_count<DIM>(2 * near_reach + 1);
// Children of the parent's neighbours of an interior box (6^DIM): its near
// boxes and its interaction list together.
template <int DIM>
inline constexpr int parent_near_children = offset_count<DIM>(2 * (2 * near_reach + 1));

// Offset of slot s: d_k = (s / 7^(DIM-1-k)) mod 7 - 3.
template <int DIM>
inline std::array<int, DIM> slot_offset(int s) {
    std::array<int, DIM> d;
    for (int k = DIM - 1; k >= 0; --k) {
        d[k] = s % offset_width - far_reach;
        s /= offset_width;
    }
    return d;
}

// Slot of the offset a - b of two boxes of one level (inverse of slot_offset
// within reach; offsets beyond it give numbers outside 0 .. 7^DIM - 1).
template <int DIM, class I>
inline int offset_slot(const std::array<I, DIM>& a, const std::array<I, DIM>& b) {
    int s = 0;
    for (int d = 0; d < DIM; ++d) {
        const std::int64_t o = static_cast<std::int64_t>(a[d]) - static_cast<std::int64_t>(b[d]);
        s = s * offset_width + static_cast<int>(o + far_reach);
    }
    return s;
}

// True when boxes at offset d are not neighbours (some axis beyond near_reach).
template <int DIM>
inline bool is_far(const std::array<int, DIM>& d) {
    for (int k = 0; k < DIM; ++k)
        if (d[k] < -near_reach || d[k] > near_reach) return true;
    return false;
}

// Slots whose offset is far: the translation matrices of an interior box.
template <int DIM>
inline int far_slot_count() {
    int n = 0;
    for (int s = 0; s < offset_slots<DIM>; ++s) n += is_far<DIM>(slot_offset<DIM>(s));
    return n;
}

// Box coordinates b along one axis (of N boxes) that have a partner at offset
// dk: the partner lies in the grid, and dk is within -2 .. 3 for even b and
// -3 .. 2 for odd b (the children of the parent's neighbours). First, last and
// step of those b.
struct axis_range {
    std::int64_t lo, hi, step;
};
inline axis_range partner_axis_range(int dk, std::int64_t N) {
    axis_range r{dk < 0 ? -dk : 0, dk > 0 ? N - 1 - dk : N - 1, 1};
    if (dk == far_reach || dk == -far_reach) {
        // only even b for +3, only odd b for -3
        const std::int64_t parity = dk == far_reach ? 0 : 1;
        if ((r.lo & 1) != parity) ++r.lo;
        r.step = 2;
    }
    return r;
}

}  // namespace nelo::geometry
