// The grids a solve of the current settings uses: the Depth and nrn_N it
// chooses when they are not set, and the finest grid it cuts its cube into
// (the cube itself depends on it where the points are nearly coincident).
#pragma once

namespace nelo {

template <class T, int DIM>
std::int32_t NELO<T, DIM>::depth_for(std::size_t nt) const {
    return Depth >= 1 ? Depth : detail::tree_depth<DIM>(nt);
}

template <class T, int DIM>
std::int32_t NELO<T, DIM>::nrn_N_for(std::size_t ns) const {
    return nrn_N >= 1 ? nrn_N : detail::nrn_grid_size<T, DIM>(ns);
}

template <class T, int DIM>
std::int32_t NELO<T, DIM>::finest_boxes(std::size_t nt, std::size_t ns) const {
    if (solver_type == "fmm" || solver_type == "tree") {
        const std::int32_t depth = depth_for(nt);
        return std::int32_t(1) << (depth > 31 ? 30 : depth - 1);
    }
    if (solver_type == "nrnmm") return nrn_N_for(ns);
    if (solver_type == "adaptive_fmm") return std::int32_t(1) << detail::adaptive_max_level<DIM>;
    return 1;
}

}  // namespace nelo
