// Solver object: construction, settings, dispatch and direct summation.
#pragma once

#include <utility>

namespace nelo {

template <class T, int DIM>
NELO<T, DIM>::NELO()
    : fn(default_kernel<T, DIM>{}), solver_type("exact"), nrn_N(-1), poly_ord(1), Depth(-1), trans_sym_flag(0), threads(0) {}

template <class T, int DIM>
void NELO<T, DIM>::set_solver_type(std::string type) { solver_type = std::move(type); }
template <class T, int DIM>
void NELO<T, DIM>::set_nrn_N(int v) { nrn_N = v; }
template <class T, int DIM>
void NELO<T, DIM>::set_poly_ord(int v) { poly_ord = v; }
template <class T, int DIM>
void NELO<T, DIM>::set_Depth(int v) { Depth = v; }
template <class T, int DIM>
void NELO<T, DIM>::set_trans_sym_flag(int v) { trans_sym_flag = v; }
template <class T, int DIM>
void NELO<T, DIM>::set_threads(int n) { threads = n > 0 ? n : 0; }
template <class T, int DIM>
int NELO<T, DIM>::get_threads() const { return threads > 0 ? threads : default_threads(); }
template <class T, int DIM>
void NELO<T, DIM>::set_fn(const kernel& f) { fn = f; }

template <class T, int DIM>
void NELO<T, DIM>::set_fn(const kernel1& f) {
    fn = [g = f](const point& x, const point& y) -> T {
        point d;
        for (int k = 0; k < DIM; ++k) d[k] = x[k] - y[k];
        return g(d);
    };
}

template <class T, int DIM>
bool NELO<T, DIM>::check_blas() { return false; }

template <class T, int DIM>
double NELO<T, DIM>::elapsed_ms(clock::time_point start, clock::time_point stop) {
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count();
    return static_cast<double>(ns / 1000000);
}

template <class T, int DIM>
void NELO<T, DIM>::add_timing(const std::string& key, clock::time_point start) {
    timings[key] += elapsed_ms(start, clock::now());
}

template <class T, int DIM>
void NELO<T, DIM>::solve(const points& target, const points& source, std::vector<T>& ans) {
    run_context ctx(get_threads(), poll_hook);
    run_scope scope(ctx);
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
    else
        NELO_FAIL("src/nelo", "solve type %s not undefined", solver_type.c_str());
}

template <class T, int DIM>
void NELO<T, DIM>::solve(const points& target, const std::vector<T>& source_weight, const points& source,
                         std::vector<T>& ans) {
    run_context ctx(get_threads(), poll_hook);
    run_scope scope(ctx);
    const auto start = clock::now();
    if (solver_type == "exact")
        exact(target, source_weight, source, ans);
    else if (solver_type == "exact_matvec")
        exact_matvec(target, source_weight, source, ans);
    else if (solver_type == "nrnmm")
        nrnmm(target, source_weight, source, ans);
    else if (solver_type == "tree")
        tree(target, source_weight, source, ans);
    else if (solver_type == "fmm")
        fmm(target, source_weight, source, ans);
    else
        NELO_FAIL("src/nelo", "solve type %s not undefined", solver_type.c_str());
    timings["total time(" + solver_type + ")"] = elapsed_ms(start, clock::now());
}

template <class T, int DIM>
void NELO<T, DIM>::exact(const points& target, const points& source, std::vector<T>& ans) {
    exact_impl<false>(target, nullptr, source, ans);
}

template <class T, int DIM>
void NELO<T, DIM>::exact(const points& target, const std::vector<T>& source_weight, const points& source,
                         std::vector<T>& ans) {
    exact_impl<true>(target, &source_weight, source, ans);
}

template <class T, int DIM>
template <bool WEIGHTED>
void NELO<T, DIM>::exact_impl(const points& target, const std::vector<T>* source_weight, const points& source,
                              std::vector<T>& ans) {
    const std::size_t nt = target.size(), ns = source.size();
    ans.resize(nt);
    if (nt == 0) return;
    for (auto& a : ans) a = T(0);
    if (ns == 0) return;

    if (!has_default_kernel()) {
        // A user kernel is called in the specified order: targets outer, sources inner.
        set_stage("P2P");
        for (std::size_t i = 0; i < nt; ++i) {
            poll_now();
            for (std::size_t j = 0; j < ns; ++j) {
                if constexpr (WEIGHTED)
                    ans[i] = fn(target[i], source[j]) * (*source_weight)[j] + ans[i];
                else
                    ans[i] = fn(target[i], source[j]) + ans[i];
            }
        }
        return;
    }

    set_stage("P2P");
    constexpr int W = block_width<T>;
    soa_points<T, DIM> src;
    src.reserve(ns, WEIGHTED);
    for (std::size_t j = 0; j < ns; ++j) {
        if constexpr (WEIGHTED)
            src.push(source[j], (*source_weight)[j]);
        else
            src.push(source[j]);
    }
    // Sources in tiles that stay in cache while every target block of a chunk
    // passes over them; each target still receives its terms in source order.
    // Chunks of target blocks run in parallel.
    constexpr std::size_t tile = 4096;
    const std::size_t nblocks = (nt + W - 1) / W;
    std::vector<target_block<T, DIM, W>> blocks(nblocks);
    parallel_for(nblocks, grain_for(static_cast<double>(W) * static_cast<double>(ns), 1 << 23),
                 [&](std::size_t c0, std::size_t c1) {
                     for (std::size_t b = c0; b < c1; ++b) {
                         const std::size_t i0 = b * W;
                         const int n = static_cast<int>(std::min<std::size_t>(W, nt - i0));
                         blocks[b].load([&](int l) -> const point& { return target[i0 + l]; }, n);
                         for (int l = 0; l < W; ++l) blocks[b].acc[l] = T(0);
                     }
                     for (std::size_t j0 = 0; j0 < ns; j0 += tile) {
                         const std::size_t j1 = std::min(ns, j0 + tile);
                         for (std::size_t b = c0; b < c1; ++b)
                             direct_block<T, DIM, W, WEIGHTED>(blocks[b], src, j0, j1);
                     }
                     for (std::size_t b = c0; b < c1; ++b)
                         for (int l = 0; l < blocks[b].count; ++l) ans[b * W + l] = blocks[b].acc[l];
                 });
}

}  // namespace nelo
