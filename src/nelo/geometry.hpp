// The geometry members of NELO: each passes its settings to the free function
// of src/geometry that holds the rule.
#pragma once

#include <cstdint>

#include "operators/checks.hpp"
#include "geometry/boxes.hpp"
#include "geometry/cube.hpp"

namespace nelo {

// Answers bounding-box, cube and box-numbering queries by forwarding to the geometry functions.
// Only the cube and domain checks read object state: the stored domain, its accepted bounds and
// the side quantisation flag. All methods are const, so results leave through reference parameters
// or return values and no setting changes.
template <class T, int DIM>
void NELO<T, DIM>::get_minmax(const points& target, const points& source, point& min, point& max) const {
    geometry::bounding_box<T, DIM>(target, source, min, max);
}

template <class T, int DIM>
void NELO<T, DIM>::get_origin_and_length(const points& target, const points& source, point& origin,
                                         T& length) const {
    geometry::bounding_cube<T, DIM>(target, source, origin, length);
}

template <class T, int DIM>
void NELO<T, DIM>::get_cube(const points& target, const points& source, point& origin, T& length,
                            std::int32_t finest) const {
    // Both the optional domain and quantised_side go in, so the cube follows the current settings,
    // unlike the plain bounding cube of get_origin_and_length.
    geometry::solve_cube<T, DIM>(target, source, domain, finest, origin, length, quantised_side);
}

template <class T, int DIM>
void NELO<T, DIM>::check_domain(const char* path, const points& target, const points& source) const {
    geometry::check_in_domain<T, DIM>(path, target, source, domain, domain_bounds);
}

template <class T, int DIM>
typename NELO<T, DIM>::ubox NELO<T, DIM>::get_box_ind_of_ind(std::uint64_t ind, std::int32_t N) const {
    return geometry::box_coords<DIM>(ind, N);
}

// Takes signed 32-bit coordinates, while get_box_ind_of_ind returns unsigned 64-bit ones, so a
// round trip needs a conversion.
template <class T, int DIM>
std::uint64_t NELO<T, DIM>::get_ind_of_box_ind(const ibox& b, std::int32_t N) const {
    return geometry::box_index<DIM>(b, N);
}

template <class T, int DIM>
typename NELO<T, DIM>::box_list NELO<T, DIM>::exact_calc_box_indices(const ibox& b, std::int32_t N) const {
    return geometry::near_list<DIM>(b, N);
}

// Templated on the coordinate type so that both ibox and ubox are accepted.
template <class T, int DIM>
template <class I>
typename NELO<T, DIM>::box_list NELO<T, DIM>::multipole_calc_box_indices(const std::array<I, DIM>& b,
                                                                        std::int32_t N) const {
    return geometry::interaction_list<DIM>(b, N);
}

}  // namespace nelo
