// What a solver receives besides its points: the settings, the kernel as the
// pair-sum engine runs it, and the record of its stage timings. Solvers are
// free functions of these; the solver object only owns them.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "base/parallel.hpp"
#include "geometry/cube.hpp"
#include "operators/pair_sum.hpp"
#include "solve/settings.hpp"

namespace nelo {

// Stage timings of a solve: whole milliseconds (truncated) as double, added
// per stage name into a map the caller owns.
class stage_log {
public:
    using clock = std::chrono::system_clock;
    explicit stage_log(std::map<std::string, double>& timings) : timings_(timings) {}

    // Names the stage that starts now (for progress reports), gives the poll
    // hook a chance to run, and returns the start time.
    clock::time_point start(const char* stage) const {
        set_stage(stage);
        poll_now();
        return clock::now();
    }
    // Adds the whole milliseconds elapsed since start to the stage's time.
    void add(const std::string& key, clock::time_point start) const { add_ms(key, elapsed_ms(start, clock::now())); }
    void add_ms(const std::string& key, double ms) const { timings_[key] += ms; }
    static double elapsed_ms(clock::time_point start, clock::time_point stop) {
        const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count();
        return static_cast<double>(ns / 1000000);
    }

private:
    std::map<std::string, double>& timings_;
};

// What a solver builds from the points and settings alone (the adaptive
// tree), kept between solves of the same points when the owner asks for it (a
// plan applied many times). It is reused only for points equal to the bit and
// an equal key (cube, sizes), and building is deterministic, so every result
// keeps its bits either way.
template <class T, int DIM>
class structure_cache {
public:
    using points = std::vector<std::array<T, DIM>>;

    // The structure of type S for these points and key: the kept one if it
    // matches, else build() (a S), which is then kept in its place.
    template <class S, class Build>
    const S& get(const points& target, const points& source, const std::vector<double>& key, Build&& build) {
        if (!(value_ && type_ == std::type_index(typeid(S)) && key_ == key && same(target_, target) &&
              same(source_, source))) {
            auto made = std::make_shared<const S>(build());
            value_.reset();
            target_ = target;
            source_ = source;
            key_ = key;
            type_ = std::type_index(typeid(S));
            value_ = std::move(made);
        }
        return *static_cast<const S*>(value_.get());
    }
    // A table of type S that depends on the key alone, not on the points (the
    // compressed M2L operators): a kept one if type and key match, else
    // build() (a S), kept in place of the one used least recently. Two are
    // kept: a plan's order and the order its check retries at, so that an
    // apply that retries, then its next apply, build neither again.
    template <class S, class Build>
    const S& table(const std::vector<double>& key, Build&& build) {
        const auto type = std::type_index(typeid(S));
        auto hit = std::find_if(tables_.begin(), tables_.end(),
                                [&](const kept_table& t) { return t.value && t.type == type && t.key == key; });
        if (hit == tables_.end()) {
            hit = tables_.end() - 1;  // the least recently used, freed before the build
            *hit = kept_table{};
            auto made = std::make_shared<const S>(build());
            *hit = kept_table{key, type, made, held_bytes(*made)};
        }
        std::rotate(tables_.begin(), hit, hit + 1);  // most recently used first
        return *static_cast<const S*>(tables_.front().value.get());
    }
    bool empty() const { return !value_; }
    // Bytes of the kept points (the structure itself is not counted).
    std::size_t point_bytes() const { return (target_.size() + source_.size()) * sizeof(std::array<T, DIM>); }
    // Bytes of the kept tables (those whose parts say their size).
    std::size_t table_bytes() const {
        std::size_t b = 0;
        for (const auto& t : tables_) b += t.value ? t.bytes : 0;
        return b;
    }
    void clear() { *this = structure_cache(); }

private:
    static bool same(const points& a, const points& b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
    }
    points target_, source_;
    std::vector<double> key_;
    std::type_index type_ = std::type_index(typeid(void));
    std::shared_ptr<const void> value_;
    struct kept_table {
        std::vector<double> key;
        std::type_index type = std::type_index(typeid(void));
        std::shared_ptr<const void> value;
        std::size_t bytes = 0;
    };
    template <class S>
    static std::size_t held_bytes(const S& s) {
        std::size_t b = 0;
        if constexpr (requires { s.begin()->bytes(); })
            for (const auto& part : s) b += part.bytes();
        return b;
    }
    std::array<kept_table, 2> tables_;
};

// What a gridded solve builds from its sources and weights alone (the
// sources binned into leaves, their multipoles per level, and whatever the
// solver derives from them), reused by solves of the same sources, weights and
// grid with other targets: the chunks of one target set solved one after
// another or side by side (pynelo.dask). One entry; safe to share between
// threads: one builds, the others wait and then reuse it. Reused only for
// sources and weights equal to the bit and an equal key, and building is
// deterministic, so every result keeps its bits either way.
template <class T, int DIM>
class source_side_cache {
public:
    using points = std::vector<std::array<T, DIM>>;

    template <class S, class Build>
    std::shared_ptr<const S> get(const points& source, const std::vector<T>& weight, const std::vector<double>& key,
                                 Build&& build) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!(value_ && type_ == std::type_index(typeid(S)) && key_ == key && same(source_, source) &&
              same(weight_, weight))) {
            auto made = std::make_shared<const S>(build());
            value_.reset();
            source_ = source;
            weight_ = weight;
            key_ = key;
            type_ = std::type_index(typeid(S));
            value_ = std::move(made);
        }
        return std::static_pointer_cast<const S>(value_);
    }

private:
    template <class V>
    static bool same(const std::vector<V>& a, const std::vector<V>& b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
    }
    std::mutex mutex_;
    points source_;
    std::vector<T> weight_;
    std::vector<double> key_;
    std::type_index type_ = std::type_index(typeid(void));
    std::shared_ptr<const void> value_;
};

// What a solve computes beside the potential of its charges (the layouts of
// pair_engine::sum_full): dipole sources and the gradient at the targets. A
// solver given the default (nothing) runs as it always has; with dipoles or a
// gradient, every sum that would read the sources also reads the dipoles and
// writes the gradient, in its documented order (the charges' potential keeps
// its bits).
template <class T>
struct full_io {
    bool charges = true;                      // false: the weights are not read (dipoles alone)
    const std::vector<T>* dipoles = nullptr;  // (ns, cols, DIM) row-major
    std::vector<T>* grad = nullptr;           // (nt, cols, DIM) row-major, from +0
    bool on() const { return dipoles || grad; }
};

template <class T, int DIM>
struct solve_context {
    using point = std::array<T, DIM>;
    using points = std::vector<point>;

    const settings<T, DIM>& set;
    const pair_engine<T, DIM>& eng;
    const stage_log& log;
    // "fmm", "tree" and "nrnmm" work only on boxes with points in their
    // subtree (same bits either way); off only to compare in tests.
    bool pruning;
    // Threads of the solve (for memory estimates; the loops take them from
    // the run context).
    int threads;
    // Where to keep structure between solves of the same points, or nullptr.
    structure_cache<T, DIM>* cache = nullptr;
    // Where to share the source side between solves (of other targets), or nullptr.
    source_side_cache<T, DIM>* sources = nullptr;
    // The built-in kernel (nullopt: another one, whose tables are not kept).
    std::optional<kernel_choice> kernel = std::nullopt;

    // The structure S for these points and key: kept (cache) or built now.
    template <class S, class Build>
    const S& structure(const points& target, const points& source, const std::vector<double>& key, S& local,
                       Build&& build) const {
        if (cache) return cache->template get<S>(target, source, key, build);
        local = build();
        return local;
    }

    // The source side S for these sources, weights and key (the grid and
    // everything else it depends on): shared (sources; charges alone) or
    // built now.
    template <class S, class Build>
    std::shared_ptr<const S> source_side(const points& source, const std::vector<T>& weight, const full_io<T>& io,
                                         const std::vector<double>& key, Build&& build) const {
        if (sources && io.charges && !io.dipoles) return sources->template get<S>(source, weight, key, build);
        return std::make_shared<const S>(build());
    }

    // A table S that depends on the kernel, the arithmetic and key alone:
    // kept (cache, built-in kernel) or built now.
    template <class S, class Build>
    const S& table(std::vector<double> key, S& local, Build&& build) const {
        if (!cache || !kernel) {
            local = build();
            return local;
        }
        key.insert(key.begin(), {static_cast<double>(kernel->index), kernel->epsilon, set.fast_arithmetic ? 1.0 : 0.0});
        return cache->template table<S>(key, build);
    }

    // The cube of a fast solver cut into at most `finest` boxes per side: the
    // domain when one is set, else the bounding cube.
    void cube(const points& target, const points& source, std::int32_t finest, point& origin, T& length) const {
        geometry::solve_cube<T, DIM>(target, source, set.domain, finest, origin, length, set.quantised_side);
    }
    // With a domain set, refuses (error from path) the first target, then
    // source, outside it.
    void check_domain(const char* path, const points& target, const points& source) const {
        geometry::check_in_domain<T, DIM>(path, target, source, set.domain, set.domain_bounds);
    }
};

}  // namespace nelo
