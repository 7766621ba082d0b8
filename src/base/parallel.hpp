// The one parallel-for of the library, and the per-solve run context.
//
// Work is split into chunks of independent accumulators (target blocks, boxes,
// rows); a chunk is always computed whole by one thread, in the same order as a
// serial run, so results do not depend on the thread count. Chunks are handed
// out dynamically (one atomic increment per chunk, never per pair), which
// balances boxes that hold different numbers of points.
//
// The threads are a small pool of std::threads shared by all solver objects,
// grown on demand and rebuilt empty in a child process after fork(). The thread
// that calls parallel_for works on its own job too, and it alone calls the
// solve's poll hook (interrupts, progress) between chunks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace nelo {

// Threads for a solve when the object has no explicit count: the process-wide
// limit if one is set (set_thread_limit), else OMP_NUM_THREADS if it holds a
// positive number, else the CPUs in this process's affinity mask.
int default_threads();
// Process-wide limit (threadpoolctl); n <= 0 removes it.
void set_thread_limit(int n);
int thread_limit();

// What a solve running on the calling thread uses; installed by run_scope.
struct run_context {
    run_context() = default;
    run_context(int n, std::function<void()> hook) : threads(n), poll(std::move(hook)) {}
    int threads = 1;
    // Called on the solving thread between chunks, at most every poll_interval;
    // may throw to stop the solve (an interrupt).
    std::function<void()> poll;
    // Progress: the current stage and its chunks done / total, readable by poll.
    const char* stage = "";
    std::atomic<std::size_t> done{0};
    std::size_t total = 0;
    std::int64_t last_poll_ns = 0;
};

// Installs a context for the calling thread for the lifetime of the scope (the
// previous one, if any, is restored afterwards).
class run_scope {
public:
    explicit run_scope(run_context& ctx);
    ~run_scope();
    run_scope(const run_scope&) = delete;
    run_scope& operator=(const run_scope&) = delete;

private:
    run_context* previous_;
};

// The calling thread's context, or nullptr outside a solve.
run_context* current_context();
// Calls the poll hook if one is installed and it is due; for long serial stages.
void poll_now(bool force = false);
// Names the stage reported to the poll hook.
void set_stage(const char* stage);

namespace detail {
void parallel_chunks(std::size_t nchunks, void (*call)(void*, std::size_t), void* fn);
}

// Calls f(begin, end) for [0, n) in chunks of `grain` items (the last one may be
// shorter), on up to the context's thread count. Exceptions thrown by f or the
// poll hook stop the loop (no new chunks start) and are rethrown here once every
// running chunk has finished.
template <class F>
void parallel_for(std::size_t n, std::size_t grain, F&& f) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    struct closure {
        F* f;
        std::size_t n, grain;
    } c{&f, n, grain};
    detail::parallel_chunks(
        (n + grain - 1) / grain,
        [](void* p, std::size_t k) {
            auto* c = static_cast<closure*>(p);
            const std::size_t b = k * c->grain;
            const std::size_t e = b + c->grain < c->n ? b + c->grain : c->n;
            (*c->f)(b, e);
        },
        &c);
}

// Scales the work per chunk of every parallel loop (default 1). Tests shrink it
// so that small problems are split into many chunks; results never depend on it.
void set_chunk_scale(double scale);
double chunk_scale();

// A grain giving chunks of about `target` units of work when one item costs
// `per_item` units, rounded up to a multiple of `multiple` (at least one).
inline std::size_t grain_for(double per_item, double target, std::size_t multiple = 1) {
    target *= chunk_scale();
    double g = per_item > 0 ? target / per_item : target;
    if (g < 1) g = 1;
    if (g > 1e12) g = 1e12;
    std::size_t k = static_cast<std::size_t>(g);
    k = (k + multiple - 1) / multiple * multiple;
    return k == 0 ? multiple : k;
}

}  // namespace nelo
