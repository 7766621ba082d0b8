// Solver object: construction, settings, the solvers with this object's
// settings and kernel, and the dispatch of a solve.
#pragma once

#include <cmath>
#include <utility>


namespace nelo {

// The settings start at their defaults (nelo::settings), the kernel as the
// built-in 1/|x - y|.
template <class T, int DIM>
NELO<T, DIM>::NELO() : fn(default_kernel<T, DIM>{}) {}

// The name is stored unchecked; an unknown one is refused only when solve or solve_full compares
// it with the known solvers.
template <class T, int DIM>
void NELO<T, DIM>::set_solver_type(std::string type) { solver_type = std::move(type); }
// A value below 1 leaves the choice to nrn_N_for, and the next successful nrnmm solve then stores
// its choice here.
template <class T, int DIM>
void NELO<T, DIM>::set_nrn_N(int v) { nrn_N = v; }
template <class T, int DIM>
void NELO<T, DIM>::set_poly_ord(int v) { poly_ord = v; }
// A value below 1 asks depth_for to choose from the target count. Setting it again is the way to
// get a new choice after a solve has stored one.
template <class T, int DIM>
void NELO<T, DIM>::set_Depth(int v) { Depth = v; }
template <class T, int DIM>
void NELO<T, DIM>::set_trans_sym_flag(int v) {
    if (v != 0 && v != 1) NELO_FAIL("src/nelo", "trans_sym_flag must be 0 or 1 but %d", v);
    trans_sym_flag = v;
}
template <class T, int DIM>
void NELO<T, DIM>::set_m2l_compression(double v) {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too. 0
    // and 0.001 pass; 1 and -0.1 throw before the old value is touched.
    if (!(v >= 0 && v < 1)) NELO_FAIL("src/nelo", "m2l_compression must be 0 (off) or in (0, 1) but %g", v);
    m2l_compression = v;
}
// Zero and negative counts are both stored as 0, which get_threads reads as "use the default":
// set_threads(-3) behaves like set_threads(0).
template <class T, int DIM>
void NELO<T, DIM>::set_threads(int n) { threads = n > 0 ? n : 0; }
// The default is looked up at each call and not stored, so it is resolved when a solve starts.
template <class T, int DIM>
int NELO<T, DIM>::get_threads() const { return threads > 0 ? threads : default_threads(); }
template <class T, int DIM>
void NELO<T, DIM>::set_skip_coincident(bool v) { skip_coincident = v; }
template <class T, int DIM>
bool NELO<T, DIM>::get_skip_coincident() const { return skip_coincident; }
template <class T, int DIM>
void NELO<T, DIM>::set_fast_arithmetic(bool v) { fast_arithmetic = v; }
template <class T, int DIM>
void NELO<T, DIM>::set_separable_translations(bool v) { separable_translations = v; }

// Set this before set_domain_of_points, which copies the flag when it computes the cube it will
// fix.
template <class T, int DIM>
void NELO<T, DIM>::set_quantised_side(bool v) { quantised_side = v; }
template <class T, int DIM>
void NELO<T, DIM>::set_chebyshev_recurrence(bool v) { chebyshev_recurrence = v; }
template <class T, int DIM>
void NELO<T, DIM>::set_pruning(bool v) { pruning = v; }
// Replaces the whole kernel state, not just fn. A batch evaluator or gradient left from the
// previous kernel would describe a different function, and a new callable is taken as
// single-threaded until a caller such as set_kernel says otherwise.
template <class T, int DIM>
void NELO<T, DIM>::set_fn(const kernel& f) {
    fn = f;
    fn_pairs = nullptr;
    fn_concurrent = false;
    grad_fn = {};
}

// Call this after setting the kernel: set_fn, set_fn_pairs and set_kernel all clear grad_fn, so a
// gradient given first would be lost.
template <class T, int DIM>
void NELO<T, DIM>::set_grad_fn(const grad_kernel& g, bool of_difference, bool concurrent) {
    grad_fn.fn = g;
    grad_fn.of_difference = of_difference;
    grad_fn.concurrent = concurrent;
}

template <class T, int DIM>
void NELO<T, DIM>::set_domain(const point& origin, T length) {
    // All checks come before the first write, so a refused origin or length leaves the previous
    // domain in force.
    for (int d = 0; d < DIM; ++d)
        if (!std::isfinite(static_cast<double>(origin[d])))
            NELO_FAIL("src/nelo", "domain origin coordinate %d must be finite but %g", d,
                      static_cast<double>(origin[d]));
    // The negation also catches NaN; zero, negative and infinite lengths are refused with it.
    if (!(std::isfinite(static_cast<double>(length)) && length > T(0)))
        NELO_FAIL("src/nelo", "domain length must be finite and > 0 but %g", static_cast<double>(length));
    domain.emplace(origin, length);
    // Bounds recorded by set_domain_of_points belong to the earlier cube and must not outlive it.
    domain_bounds.reset();
}

template <class T, int DIM>
void NELO<T, DIM>::clear_domain() {
    // The domain and its bounds are dropped together, so that the bounds never remain without the
    // cube they were taken for.
    domain.reset();
    domain_bounds.reset();
}

template <class T, int DIM>
void NELO<T, DIM>::set_domain_of_points(const points& target, const points& source) {
    point origin{}, lo{}, hi{};
    T length{};
    {
        NELO plain;  // no domain: the bounding cube; a refused cube leaves ours as it was
        // The flag takes part in the choice of cube, so the temporary object needs it to arrive at
        // the same side length as this one.
        plain.quantised_side = quantised_side;
        // finest_boxes runs on this object, not on plain, so the cube is computed for the solver
        // type, Depth and nrn_N set here. Changing those afterwards does not recompute the fixed
        // cube.
        plain.get_cube(target, source, origin, length, finest_boxes(target.size(), source.size()));
    }
    get_minmax(target, source, lo, hi);
    set_domain(origin, length);
    // Must follow set_domain, which resets domain_bounds; in the other order the box just measured
    // would be discarded.
    domain_bounds.emplace(lo, hi);
}

template <class T, int DIM>
std::optional<std::pair<typename NELO<T, DIM>::point, T>> NELO<T, DIM>::get_domain() const { return domain; }

template <class T, int DIM>
void NELO<T, DIM>::set_fn(const kernel1& f) {
    // Wrapping an empty function in the lambda below would give a non-empty fn, and the
    // missing-kernel test in run_solve could no longer see it. Passing on an empty kernel keeps
    // that test working.
    if (!f) {
        set_fn(kernel());  // no kernel
        return;
    }
    // Adapts a kernel of the difference to the two-point form: for x = (3, 1) and y = (1, 1), g
    // receives (2, 0). The callable is captured by copy, so the caller's f may go away. The
    // explicit kernel type selects the two-point overload.
    set_fn(kernel([g = f](const point& x, const point& y) -> T {
        point d;
        for (int k = 0; k < DIM; ++k) d[k] = x[k] - y[k];
        return g(d);
    }));
}

// per_pair is needed even when batches do the work, because run_solve refuses an empty fn. Both
// callables must compute the same kernel, since either may supply its values.
template <class T, int DIM>
void NELO<T, DIM>::set_fn_pairs(const kernel& per_pair, const pair_kernel& pairs, bool concurrent) {
    fn = per_pair;
    fn_pairs = pairs;
    fn_concurrent = concurrent;
    grad_fn = {};
}

template <class T, int DIM>
void NELO<T, DIM>::set_kernel(const std::string& name, double epsilon) {
    // The lookup throws for a bad name or epsilon before anything is assigned, so the previous
    // kernel survives a failed call.
    const kernel_choice k = find_kernel(name, epsilon);
    // The default kernel keeps its own type, so has_default_kernel() and the
    // callers that test it see no difference.
    if (k.index == 0 && epsilon == 1.0)
        set_fn(kernel(default_kernel<T, DIM>{}));
    else
        set_fn(kernel(builtin_kernel_fn<T, DIM>{k}));
    // Pure C++: safe on every thread, also where it runs the per-pair path.
    fn_concurrent = true;
}

// Recovers the choice from the concrete type stored in fn; std::function::target returns null
// unless that type matches exactly. A built-in kernel wrapped in another callable is therefore
// treated as a user kernel.
template <class T, int DIM>
std::optional<kernel_choice> NELO<T, DIM>::builtin_kernel() const {
    // The default kernel type carries no choice of its own, so a value-initialised kernel_choice
    // stands for it.
    if (has_default_kernel()) return kernel_choice{};
#ifndef NELO_DEFAULT_KERNEL_LOOP_ONLY
    // With the macro defined, the other built-in kernels are reported as user kernels and are
    // evaluated through fn.
    if (const auto* b = fn.template target<builtin_kernel_fn<T, DIM>>()) return b->choice;
#endif
    return std::nullopt;
}

template <class T, int DIM>
bool NELO<T, DIM>::check_blas() { return false; }

template <class T, int DIM>
void NELO<T, DIM>::set_leaf_size(int n) {
    // Unlike Depth and nrn_N, there is no "choose for me" value here: 0 is refused and the old
    // size stays.
    if (n < 1) NELO_FAIL("src/nelo", "leaf_size should be >= 1 but %d", n);
    leaf_size = n;
}

template <class T, int DIM>
int NELO<T, DIM>::get_leaf_size() const { return leaf_size; }

// The solvers with this object's settings and kernel. The unweighted forms of
// the fast solvers sum with weights 1 ("exact" has its own unweighted loop);
// "fmm", "tree" and "nrnmm" keep the grid size they chose.
template <class T, int DIM>
void NELO<T, DIM>::exact(const points& target, const points& source, std::vector<T>& ans) {
    // The false variant takes no weights, so no vector of ones is built. The cast gives the null
    // pointer the vector type that the weighted call passes.
    with_context([&](const auto& c) { solvers::exact<false>(c, target, static_cast<const std::vector<T>*>(nullptr), source, ans); });
}
template <class T, int DIM>
void NELO<T, DIM>::exact(const points& target, const std::vector<T>& source_weight, const points& source,
                         std::vector<T>& ans, std::size_t cols) {
    with_context([&](const auto& c) { solvers::exact<true>(c, target, &source_weight, source, ans, cols); });
}
template <class T, int DIM>
void NELO<T, DIM>::exact_matvec(const points& target, const points& source, std::vector<T>& ans) {
    // The vector of ones is a temporary that lives until the weighted call returns; 5 sources give
    // 5 ones, which fits the default single column.
    exact_matvec(target, std::vector<T>(source.size(), T(1)), source, ans);
}
template <class T, int DIM>
void NELO<T, DIM>::exact_matvec(const points& target, const std::vector<T>& source_weight, const points& source,
                                std::vector<T>& ans, std::size_t cols) {
    with_context([&](const auto& c) { solvers::exact_matvec(c, target, source_weight, source, ans, cols); });
}
template <class T, int DIM>
void NELO<T, DIM>::fmm(const points& target, const points& source, std::vector<T>& ans) {
    fmm(target, std::vector<T>(source.size(), T(1)), source, ans);
}
template <class T, int DIM>
void NELO<T, DIM>::fmm(const points& target, const std::vector<T>& source_weight, const points& source,
                       std::vector<T>& ans, std::size_t cols) {
    // Writing the choice back makes it stick: once Depth is at least 1, depth_for returns it for
    // later target sets of any size. It is assigned before the context is built, so the settings
    // and the argument agree.
    Depth = depth_for(target.size());
    with_context([&](const auto& c) { solvers::fmm(c, Depth, target, source_weight, source, ans, cols); });
}
template <class T, int DIM>
void NELO<T, DIM>::tree(const points& target, const points& source, std::vector<T>& ans) {
    tree(target, std::vector<T>(source.size(), T(1)), source, ans);
}
template <class T, int DIM>
void NELO<T, DIM>::tree(const points& target, const std::vector<T>& source_weight, const points& source,
                        std::vector<T>& ans, std::size_t cols) {
    Depth = depth_for(target.size());
    with_context([&](const auto& c) { solvers::tree(c, Depth, target, source_weight, source, ans, cols); });
}
template <class T, int DIM>
void NELO<T, DIM>::nrnmm(const points& target, const points& source, std::vector<T>& ans) {
    nrnmm(target, std::vector<T>(source.size(), T(1)), source, ans);
}
template <class T, int DIM>
void NELO<T, DIM>::nrnmm(const points& target, const std::vector<T>& source_weight, const points& source,
                         std::vector<T>& ans, std::size_t cols) {
    // The grid is chosen from the number of sources, whereas fmm and tree choose their depth from
    // the number of targets. The choice is likewise kept for later solves.
    nrn_N = nrn_N_for(source.size());
    with_context([&](const auto& c) { solvers::nrnmm(c, nrn_N, target, source_weight, source, ans, cols); });
}
template <class T, int DIM>
void NELO<T, DIM>::adaptive_fmm(const points& target, const points& source, std::vector<T>& ans) {
    adaptive_fmm(target, std::vector<T>(source.size(), T(1)), source, ans);
}
template <class T, int DIM>
void NELO<T, DIM>::adaptive_fmm(const points& target, const std::vector<T>& source_weight, const points& source,
                                std::vector<T>& ans, std::size_t cols) {
    // No grid setting is chosen or written back here, so Depth and nrn_N keep their values.
    with_context([&](const auto& c) { solvers::adaptive_fmm(c, target, source_weight, source, ans, cols); });
}

// Runs one solve; a failed one leaves the object as it was (the Depth / nrn_N
// a solve chooses and the timings are kept only when it succeeds).
template <class T, int DIM>
template <class F>
void NELO<T, DIM>::run_solve(F&& f) {
    // Tested before the snapshot and before any solver runs. set_fn with an empty callable leads
    // here.
    if (!fn) NELO_FAIL("src/nelo", "the solver has no kernel: set one with set_kernel, set_fn1 or set_fn2");
    // The snapshot covers exactly the members a solve writes: the two grid sizes and the timings.
    // The named solver methods, when called directly, do not get this rollback.
    const std::int32_t depth = Depth, nrn = nrn_N;
    auto kept = timings;
    try {
        run_context ctx(get_threads(), poll_hook);
        // Declared after ctx, so it is destroyed first and the scope never outlasts the context it
        // refers to. Both are gone before the catch block restores the members.
        run_scope scope(ctx);
        f();
    } catch (...) {
        Depth = depth;
        nrn_N = nrn;
        timings = std::move(kept);
        throw;
    }
}

template <class T, int DIM>
void NELO<T, DIM>::solve(const points& target, const points& source, std::vector<T>& ans) {
    // Dispatches inside run_solve, so an unknown solver name also goes through the rollback. This
    // form adds no total time entry, unlike the weighted one.
    run_solve([&] {
        if (solver_type == "exact")
            exact(target, source, ans);
        else if (solver_type == "exact_matvec")
            exact_matvec(target, source, ans);
        else if (solver_type == "nrnmm")
            nrnmm(target, source, ans);
        else if (solver_type == "tree")
            tree(target, source, ans);
        else if (solver_type == "fmm")
            fmm(target, source, ans);
        else if (solver_type == "adaptive_fmm")
            adaptive_fmm(target, source, ans);
        else
            NELO_FAIL("src/nelo", "solve type %s not undefined", solver_type.c_str());
    });
}

template <class T, int DIM>
void NELO<T, DIM>::solve(const points& target, const std::vector<T>& source_weight, const points& source,
                         std::vector<T>& ans, std::size_t cols) {
    run_solve([&] {
        // The clock starts before the checks and the dispatch, so the total includes building the
        // engine and choosing the grid.
        const auto start = stage_log::clock::now();
        if (cols == 0) NELO_FAIL("src/nelo", "the number of weight columns must be at least 1");
        if (solver_type == "exact")
            exact(target, source_weight, source, ans, cols);
        else if (solver_type == "exact_matvec")
            exact_matvec(target, source_weight, source, ans, cols);
        else if (solver_type == "nrnmm")
            nrnmm(target, source_weight, source, ans, cols);
        else if (solver_type == "tree")
            tree(target, source_weight, source, ans, cols);
        else if (solver_type == "fmm")
            fmm(target, source_weight, source, ans, cols);
        else if (solver_type == "adaptive_fmm")
            adaptive_fmm(target, source_weight, source, ans, cols);
        else
            NELO_FAIL("src/nelo", "solve type %s not undefined", solver_type.c_str());
        // Reached only when the solver returned normally. The key carries the solver name, e.g.
        // "total time(fmm)", so totals of different solvers sit side by side and a repeated solve
        // overwrites its own.
        timings["total time(" + solver_type + ")"] = stage_log::elapsed_ms(start, stage_log::clock::now());
    });
}

template <class T, int DIM>
void NELO<T, DIM>::solve_full(const points& target, const std::vector<T>* charges, const std::vector<T>* dipoles,
                              const points& source, std::vector<T>* ans, std::vector<T>* grad, std::size_t cols) {
    run_solve([&] {
        const auto start = stage_log::clock::now();
        const std::size_t ns = source.size();
        if (cols == 0) NELO_FAIL("src/nelo", "the number of weight columns must be at least 1");
        if (!charges && !dipoles) NELO_FAIL("src/nelo", "solve_full needs charges, dipoles or both");
        if (!ans && !grad) NELO_FAIL("src/nelo", "solve_full needs a potential output, a gradient output or both");
        // With 100 sources and 2 columns, charges must hold 200 values; in 3 dimensions dipoles
        // must hold 100 * 2 * 3 = 600.
        if (charges && charges->size() != ns * cols)
            NELO_FAIL("src/nelo", "charges must hold %zu values (%zu sources x %zu columns) but %zu", ns * cols, ns,
                      cols, charges->size());
        if (dipoles && dipoles->size() != ns * cols * DIM)
            NELO_FAIL("src/nelo", "dipoles must hold %zu values (%zu sources x %zu columns x %d) but %zu",
                      ns * cols * DIM, ns, cols, DIM, dipoles->size());
        // Results are gathered in local vectors, so an exception at any later point leaves the
        // caller's ans and grad unchanged.
        std::vector<T> a, g;
        // Both direct solver names share one routine here. It takes null for an output that was
        // not requested, while the fast solvers below receive a in any case.
        if (solver_type == "exact" || solver_type == "exact_matvec")
            with_context([&](const auto& c) {
                solvers::exact_full(c, target, charges, dipoles, source, ans ? &a : nullptr, grad ? &g : nullptr,
                                    cols);
            });
        else
            with_context([&](const auto& c) {
                // Asks the engine whether the kernel supports the request before any grid is
                // chosen. The gradient flag is raised only for charges here; the next line covers
                // gradients of dipoles, which need both capabilities together.
                c.eng.check_full(grad != nullptr && charges != nullptr, dipoles != nullptr);
                if (grad && dipoles) c.eng.check_full(true, true);
                // Stands in for absent charges so that w can bind to a vector without copying. It
                // must outlive the solver call, and the first field of io tells the solver that
                // the charges are absent.
                const std::vector<T> none;
                const std::vector<T>& w = charges ? *charges : none;
                const full_io<T> io{charges != nullptr, dipoles, grad ? &g : nullptr};
                if (solver_type == "fmm") {
                    // Settings reach the context by reference, so assigning Depth inside the
                    // lambda is still seen through c.
                    Depth = depth_for(target.size());
                    solvers::fmm(c, Depth, target, w, source, a, cols, io);
                } else if (solver_type == "tree") {
                    Depth = depth_for(target.size());
                    solvers::tree(c, Depth, target, w, source, a, cols, io);
                } else if (solver_type == "nrnmm") {
                    nrn_N = nrn_N_for(source.size());
                    solvers::nrnmm(c, nrn_N, target, w, source, a, cols, io);
                } else if (solver_type == "adaptive_fmm") {
                    solvers::adaptive_fmm(c, target, w, source, a, cols, io);
                } else {
                    NELO_FAIL("src/nelo", "solve type %s not undefined", solver_type.c_str());
                }
            });
        // Moved out only after the solver has returned. A potential that was computed but not
        // requested is dropped with a.
        if (ans) *ans = std::move(a);
        if (grad) *grad = std::move(g);
        timings["total time(" + solver_type + ")"] = stage_log::elapsed_ms(start, stage_log::clock::now());
    });
}

template <class T, int DIM>
void NELO<T, DIM>::solve_gradient(const points& target, const std::vector<T>& source_weight, const points& source,
                                  std::vector<T>& ans, std::vector<T>& grad, std::size_t cols) {
    // Passing null for dipoles makes this a charges-only request, and the size and capability
    // checks are those of solve_full.
    solve_full(target, &source_weight, nullptr, source, &ans, &grad, cols);
}

}  // namespace nelo
