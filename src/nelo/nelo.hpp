// NELO<T, DIM>: the solver object, a thin owner of the settings (nelo::settings,
// its base), the kernel and the timing records. A solve builds the pair-sum
// engine once, hands settings, engine and stage log to the solver chosen by
// solver_type (free functions in src/direct, src/fmm, src/adaptive_fmm,
// src/tree, src/nrnmm) and keeps what the solver chose (Depth, nrn_N).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "geometry/occupancy.hpp"
#include "base/error.hpp"
#include "kernels/kernel.hpp"
#include "kernels/builtin.hpp"
#include "base/parallel.hpp"
#include "operators/pair_sum.hpp"
#include "solve/context.hpp"
#include "solve/grid_choice.hpp"
#include "solve/settings.hpp"
#include "direct/exact.hpp"
#include "direct/exact_matvec.hpp"
#include "fmm/fmm.hpp"
#include "tree/tree.hpp"
#include "nrnmm/nrnmm.hpp"
#include "adaptive_fmm/adaptive_fmm.hpp"

namespace nelo {

template <class T, int DIM>
class NELO : public settings<T, DIM> {
public:
    static_assert(DIM >= 1 && DIM <= 3, "DIM must be 1, 2 or 3");
    using value_type = T;
    static constexpr int dim = DIM;
    using point = std::array<T, DIM>;
    using points = std::vector<point>;
    using kernel = std::function<T(const point&, const point&)>;
    using kernel1 = std::function<T(const point&)>;
    // Evaluates out[k] = K(x[k], y[k]) for k < n: the kernel of compiled and
    // vectorised callables, which take many pairs per call.
    using pair_kernel = std::function<void(std::size_t n, const point* x, const point* y, T* out)>;
    using level = std::vector<std::vector<T>>;
    using ibox = std::array<std::int32_t, DIM>;
    using ubox = std::array<std::uint64_t, DIM>;
    using box_list = std::vector<std::uint64_t>;

    // The settings by their names (a dependent base's members need naming).
    using settings<T, DIM>::solver_type;
    using settings<T, DIM>::poly_ord;
    using settings<T, DIM>::Depth;
    using settings<T, DIM>::nrn_N;
    using settings<T, DIM>::trans_sym_flag;
    using settings<T, DIM>::m2l_compression;
    using settings<T, DIM>::leaf_size;
    using settings<T, DIM>::threads;
    using settings<T, DIM>::skip_coincident;
    using settings<T, DIM>::fast_arithmetic;
    using settings<T, DIM>::separable_translations;
    using settings<T, DIM>::quantised_side;
    using settings<T, DIM>::chebyshev_recurrence;
    using settings<T, DIM>::domain;
    using settings<T, DIM>::domain_bounds;

    kernel fn;
    std::map<std::string, double> timings;
    // "fmm", "tree" and "nrnmm" work only on boxes with points in their subtree
    // (same bits either way); off only to compare against the full grid in tests.
    bool pruning = true;
    // Called between chunks of work on the solving thread (interrupts,
    // progress); may throw to stop the solve.
    std::function<void()> poll_hook;
    // Kernels other than the built-in ones: fn_pairs, when set, evaluates
    // pairs in batches (else fn is called per pair, in order); fn_concurrent says the
    // kernel may be called from several threads at once (compiled kernels,
    // vectorised callables), else it is called from one thread, in order.
    pair_kernel fn_pairs;
    bool fn_concurrent = false;
    // The gradient of a kernel other than the built-in ones (set_grad_fn);
    // setting the kernel clears it.
    using grad_kernel = std::function<void(std::size_t n, const point* x, const point* y, T* g)>;
    user_gradient<T, DIM> grad_fn;

    // Keep what a solve builds from the points alone (the adaptive tree) for
    // the next solve of the same points (a plan applied many times); the same
    // bits either way. Off: nothing is kept.
    void set_keep_structure(bool on) {
        keep_structure = on;
        if (!on) cache_.clear();
    }
    bool get_keep_structure() const { return keep_structure; }
    // Bytes of the points kept with the structure.
    std::size_t kept_point_bytes() const { return cache_.point_bytes(); }
    std::size_t kept_table_bytes() const { return cache_.table_bytes(); }

    // Share the source side of "fmm", "tree" and "nrnmm" (binned sources and
    // their multipoles) between solves of the same sources, weights and grid
    // with other targets, here and in the objects made by share_sources_with
    // (the chunks of one target set on several threads); the same bits either
    // way. Off: nothing is kept.
    void set_keep_sources(bool on) {
        if (!on) sources_.reset();
        else if (!sources_) sources_ = std::make_shared<source_side_cache<T, DIM>>();
    }
    void share_sources_with(NELO& other) const { other.sources_ = sources_; }

    NELO();

    void set_solver_type(std::string type);
    void set_nrn_N(int v);
    void set_poly_ord(int v);
    void set_Depth(int v);
    void set_trans_sym_flag(int v);
    // 0 (off) or a threshold in (0, 1); anything else throws nelo::error.
    void set_m2l_compression(double v);
    void set_threads(int n);
    // n < 1 throws nelo::error.
    void set_leaf_size(int n);
    int get_leaf_size() const;
    // Threads the next solve will use.
    int get_threads() const;
    void set_skip_coincident(bool v);
    bool get_skip_coincident() const;
    void set_fast_arithmetic(bool v);
    void set_separable_translations(bool v);
    void set_quantised_side(bool v);
    void set_chebyshev_recurrence(bool v);
    void set_pruning(bool v);
    void set_domain(const point& origin, T length);
    void clear_domain();
    // Fixes the cube a solve of these points would use without a domain (their
    // bounding cube, to the bit) and accepts every point of their bounding box.
    void set_domain_of_points(const points& target, const points& source);
    std::optional<std::pair<point, T>> get_domain() const;
    void set_fn(const kernel& f);
    void set_fn(const kernel1& f);
    // A kernel that evaluates batches of pairs (per_pair gives single values,
    // e.g. for fn's own callers); concurrent: safe on several threads at once.
    void set_fn_pairs(const kernel& per_pair, const pair_kernel& pairs, bool concurrent);
    // The gradient of the kernel set before (a user kernel): g(n, x, y, out)
    // sets out[k * DIM + d] = d K(x[k], y[k]) / d x_d. of_difference: K is a
    // function of x - y (then dipoles may use it); concurrent: g may be
    // called from several threads at once.
    void set_grad_fn(const grad_kernel& g, bool of_difference, bool concurrent);
    // A built-in kernel by name (see kernels.hpp); throws nelo::error for an
    // unknown name or an epsilon that is negative or not finite.
    void set_kernel(const std::string& name, double epsilon = 1.0);
    // The built-in kernel fn holds, if it holds one: solvers then run the
    // vectorised loops with it instead of calling fn per pair.
    std::optional<kernel_choice> builtin_kernel() const;
    bool check_blas();

    void solve(const points& target, const points& source, std::vector<T>& ans);
    // Weighted: cols weight columns at once with source_weight (ns, cols) and
    // ans (nt, cols) row-major, column c the bits of the solve with column c
    // alone (the kernel values and interpolation weights shared).
    void solve(const points& target, const std::vector<T>& source_weight, const points& source, std::vector<T>& ans,
               std::size_t cols = 1);

    // Potentials and gradients (nelo::pair_engine::sum_full's conventions):
    // charges (ns, cols) and dipoles (ns, cols, DIM) row-major, either null
    // but not both; ans (nt, cols) and grad (nt, cols, DIM), either null but
    // not both, replaced only when the solve succeeds. g_i = sum_j grad_x
    // K(x_i, y_j) w_j; a dipole n_j adds grad_y K(x_i, y_j) . n_j.
    void solve_full(const points& target, const std::vector<T>* charges, const std::vector<T>* dipoles,
                    const points& source, std::vector<T>* ans, std::vector<T>* grad, std::size_t cols = 1);
    // Potential and gradient of charges: solve_full with both outputs.
    void solve_gradient(const points& target, const std::vector<T>& source_weight, const points& source,
                        std::vector<T>& ans, std::vector<T>& grad, std::size_t cols = 1);

    void exact(const points& target, const points& source, std::vector<T>& ans);
    void exact(const points& target, const std::vector<T>& source_weight, const points& source, std::vector<T>& ans,
               std::size_t cols = 1);
    void exact_matvec(const points& target, const points& source, std::vector<T>& ans);
    void exact_matvec(const points& target, const std::vector<T>& source_weight, const points& source,
                      std::vector<T>& ans, std::size_t cols = 1);
    void fmm(const points& target, const points& source, std::vector<T>& ans);
    void fmm(const points& target, const std::vector<T>& source_weight, const points& source, std::vector<T>& ans,
             std::size_t cols = 1);
    void tree(const points& target, const points& source, std::vector<T>& ans);
    void tree(const points& target, const std::vector<T>& source_weight, const points& source, std::vector<T>& ans,
              std::size_t cols = 1);
    void nrnmm(const points& target, const points& source, std::vector<T>& ans);
    void adaptive_fmm(const points& target, const points& source, std::vector<T>& ans);
    void adaptive_fmm(const points& target, const std::vector<T>& source_weight, const points& source,
                      std::vector<T>& ans, std::size_t cols = 1);
    void nrnmm(const points& target, const std::vector<T>& source_weight, const points& source, std::vector<T>& ans,
               std::size_t cols = 1);

    // Bounding cube and box numbering: the rules of src/geometry (cube.hpp,
    // boxes.hpp) applied with these settings.
    void get_minmax(const points& target, const points& source, point& min, point& max) const;
    void get_origin_and_length(const points& target, const points& source, point& origin, T& length) const;
    // The cube of the fast solvers, to be cut into at most `finest` boxes per
    // side: the domain when one is set (refused if its boxes would be too
    // small), else the bounding cube (see detail::fix_degenerate_cube).
    void get_cube(const points& target, const points& source, point& origin, T& length,
                  std::int32_t finest) const;
    // Depth of "fmm" / "tree" for nt targets and nrn_N of "nrnmm" for ns
    // sources: the setting, or below 1 the value a solve chooses.
    std::int32_t depth_for(std::size_t nt) const { return nelo::depth_for(as_settings(), nt); }
    std::int32_t nrn_N_for(std::size_t ns) const { return nelo::nrn_N_for(as_settings(), ns); }
    // Boxes per side of the finest grid a solve of nt targets and ns sources
    // would use with the current settings (1 for the direct solvers).
    std::int32_t finest_boxes(std::size_t nt, std::size_t ns) const {
        return nelo::finest_boxes(as_settings(), nt, ns);
    }
    // With a domain set, refuses (error from path) the first target, then source,
    // outside it; nothing is checked when either list is empty.
    void check_domain(const char* path, const points& target, const points& source) const;
    ubox get_box_ind_of_ind(std::uint64_t ind, std::int32_t N) const;
    std::uint64_t get_ind_of_box_ind(const ibox& box_ind, std::int32_t N) const;

    // Near list and interaction list of a box (geometry::near_list,
    // geometry::interaction_list).
    box_list exact_calc_box_indices(const ibox& box_ind, std::int32_t N) const;
    template <class I>
    box_list multipole_calc_box_indices(const std::array<I, DIM>& box_ind, std::int32_t N) const;

    // True while fn holds the built-in 1/|x-y|.
    bool has_default_kernel() const { return fn.template target<default_kernel<T, DIM>>() != nullptr; }

    // The kernel as the pair-sum engine runs it: built once per solve (it
    // refers to fn and fn_pairs, which must outlive it).
    pair_engine<T, DIM> engine() const {
        return pair_engine<T, DIM>(builtin_kernel(), fn, fn_pairs, fn_concurrent, skip_coincident, fast_arithmetic,
                                   &grad_fn);
    }

private:
    bool keep_structure = false;
    const settings<T, DIM>& as_settings() const { return *this; }
    template <class F>
    void run_solve(F&& f);
    // Calls f(solve_context) with this object's settings, a freshly built
    // engine and a stage log into timings.
    template <class F>
    void with_context(F&& f) {
        const pair_engine<T, DIM> eng = engine();
        const stage_log log(timings);
        f(solve_context<T, DIM>{as_settings(), eng, log, pruning, get_threads(), keep_structure ? &cache_ : nullptr,
                                   sources_.get(), builtin_kernel()});
    }
    structure_cache<T, DIM> cache_;
    std::shared_ptr<source_side_cache<T, DIM>> sources_;
};

}  // namespace nelo

#include "nelo/nelo_impl.hpp"
#include "nelo/geometry.hpp"

// Compiled once, in the library's instantiation unit.
namespace nelo {
extern template class NELO<double, 1>;
extern template class NELO<float, 1>;
extern template class NELO<double, 2>;
extern template class NELO<float, 2>;
extern template class NELO<double, 3>;
extern template class NELO<float, 3>;
}  // namespace nelo
