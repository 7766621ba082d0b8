// Pairs for kernels that are not built in: the solvers queue each pair with
// what to do with its value, in the order the sums need, and the buffer
// evaluates them in batches (one call of a vectorised or compiled kernel, or
// fn per pair in queue order) and then applies the values in that same order.
// Every sum therefore receives its terms in the order of a per-pair loop, and
// a per-pair kernel is called in exactly that order.
#pragma once

#include <cstddef>
#include <vector>

#include "nelo/parallel.hpp"

namespace nelo {

template <class Solver>
class pair_buffer {
public:
    using T = typename Solver::value_type;
    using point = typename Solver::point;

    explicit pair_buffer(const Solver& s, std::size_t capacity = 4096) : s_(s), cap_(capacity) {
        x_.reserve(cap_);
        y_.reserve(cap_);
        w_.reserve(cap_);
        dst_.reserve(cap_);
        op_.reserve(cap_);
    }

    // *acc = K(x, y) * w + *acc
    void add(const point& x, const point& y, T w, T* acc) { push(x, y, w, acc, op::add_weighted); }
    // *acc = K(x, y) + *acc
    void add(const point& x, const point& y, T* acc) { push(x, y, T(1), acc, op::add); }
    // *dst = K(x, y)
    void store(const point& x, const point& y, T* dst) { push(x, y, T(1), dst, op::store); }

    // Evaluates and applies everything queued. Must be called before the
    // results are read; not called by the destructor, so an exception in the
    // middle of a solve leaves the queue unapplied.
    void flush() {
        const std::size_t n = x_.size();
        if (n == 0) return;
        v_.resize(n);
        if (s_.fn_pairs) {
            s_.fn_pairs(n, x_.data(), y_.data(), v_.data());
        } else {
            for (std::size_t k = 0; k < n; ++k) v_[k] = s_.fn(x_[k], y_[k]);
        }
        for (std::size_t k = 0; k < n; ++k) {
            T* d = dst_[k];
            switch (op_[k]) {
                case op::add_weighted: *d = v_[k] * w_[k] + *d; break;
                case op::add: *d = v_[k] + *d; break;
                case op::store: *d = v_[k]; break;
            }
        }
        x_.clear();
        y_.clear();
        w_.clear();
        dst_.clear();
        op_.clear();
        poll_now();
    }

private:
    enum class op : unsigned char { add_weighted, add, store };

    void push(const point& x, const point& y, T w, T* dst, op o) {
        x_.push_back(x);
        y_.push_back(y);
        w_.push_back(w);
        dst_.push_back(dst);
        op_.push_back(o);
        if (x_.size() == cap_) flush();
    }

    const Solver& s_;
    std::size_t cap_;
    std::vector<point> x_, y_;
    std::vector<T> w_, v_;
    std::vector<T*> dst_;
    std::vector<op> op_;
};

}  // namespace nelo
