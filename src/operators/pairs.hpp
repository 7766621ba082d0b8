// Pairs for kernels that are not built in: the solvers hand over each pair
// with what to do with its value, in the order the sums need. A per-pair
// kernel (a Python callable, a compiled function) is called at once; a batch
// kernel (a vectorised callable) gets the queued pairs in one call when the
// queue is full or flushed, and the values are then applied in queue order.
// Every sum therefore receives its terms in the order of a per-pair loop, and
// a per-pair kernel is called in exactly that order.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "kernels/kernel.hpp"
#include "base/parallel.hpp"

namespace nelo {

template <class Solver>
class pair_buffer {
public:
    using T = typename Solver::value_type;
    using point = typename Solver::point;

    explicit pair_buffer(const Solver& s, std::size_t capacity = 4096)
        : s_(s), batched_(static_cast<bool>(s.fn_pairs)), cap_(batched_ ? capacity : 0), x_(cap_), y_(cap_), w_(cap_),
          v_(cap_), dst_(cap_), op_(cap_) {}

    // *acc = K(x, y) * w + *acc
    void add(const point& x, const point& y, T w, T* acc) { push(x, y, w, acc, op::add_weighted); }
    // *acc = K(x, y) + *acc
    void add(const point& x, const point& y, T* acc) { push(x, y, T(1), acc, op::add); }
    // *dst = K(x, y)
    void store(const point& x, const point& y, T* dst) { push(x, y, T(1), dst, op::store); }
    // acc(c) = K(x, y) * w[c] + acc(c) for the columns c < cols in turn (acc(c)
    // a reference): the kernel is called once for all the columns, and each
    // receives the term of add(x, y, w[c], &acc(c)).
    template <class AccOf>
    void add_cols(const point& x, const point& y, const T* w, std::size_t cols, AccOf&& acc) {
        if (s_.skip_coincident && same_point<T, Solver::dim>(x, y)) return;
        if (!batched_) {
            const T v = s_.fn(x, y);
            for (std::size_t c = 0; c < cols; ++c) apply(op::add_weighted, v, w[c], &acc(c));
            return;
        }
        const std::size_t first = cdst_.size();
        for (std::size_t c = 0; c < cols; ++c) cdst_.push_back(&acc(c));
        cw_.push_back(w);
        x_[n_] = x;
        y_[n_] = y;
        w_[n_] = T(0);
        dst_[n_] = nullptr;
        cfirst_.resize(cap_);
        cfirst_[n_] = {first, cols};
        op_[n_] = op::add_cols;
        if (++n_ == cap_) flush();
    }

    // Evaluates and applies everything queued. Must be called before the
    // results are read; not called by the destructor, so an exception in the
    // middle of a solve leaves the queue unapplied.
    void flush() {
        const std::size_t n = n_;
        if (n == 0) return;
        s_.fn_pairs(n, x_.data(), y_.data(), v_.data());
        std::size_t q = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (op_[k] != op::add_cols) {
                apply(op_[k], v_[k], w_[k], dst_[k]);
                continue;
            }
            const auto [first, cols] = cfirst_[k];
            for (std::size_t c = 0; c < cols; ++c) apply(op::add_weighted, v_[k], cw_[q][c], cdst_[first + c]);
            ++q;
        }
        cdst_.clear();
        cw_.clear();
        n_ = 0;
        poll_now();
    }

private:
    enum class op : unsigned char { add_weighted, add, store, add_cols };

    static void apply(op o, T v, T w, T* d) {
        switch (o) {
            case op::add_weighted: *d = v * w + *d; break;
            case op::add: *d = v + *d; break;
            case op::store: *d = v; break;
            case op::add_cols: break;
        }
    }

    void push(const point& x, const point& y, T w, T* dst, op o) {
        // A left-out coincident pair is not evaluated at all.
        if (s_.skip_coincident && same_point<T, Solver::dim>(x, y)) return;
        if (!batched_) {
            apply(o, s_.fn(x, y), w, dst);
            return;
        }
        x_[n_] = x;
        y_[n_] = y;
        w_[n_] = w;
        dst_[n_] = dst;
        op_[n_] = o;
        if (++n_ == cap_) flush();
    }

    const Solver& s_;
    bool batched_;
    std::size_t cap_, n_ = 0;
    std::vector<point> x_, y_;
    std::vector<T> w_, v_;
    std::vector<T*> dst_;
    std::vector<op> op_;
    // add_cols: the destinations of the queued pairs' columns, the first of
    // each pair's and its count, and their weights.
    std::vector<T*> cdst_;
    std::vector<std::pair<std::size_t, std::size_t>> cfirst_;
    std::vector<const T*> cw_;
};

}  // namespace nelo
