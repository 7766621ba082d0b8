// Thread pool behind parallel_for.
#include "base/parallel.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace nelo {

namespace {

std::atomic<int> g_limit{0};
thread_local run_context* t_context = nullptr;
thread_local bool t_in_chunk = false;

constexpr std::int64_t poll_interval_ns = 100'000'000;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct job {
    void (*call)(void*, std::size_t);
    void* fn;
    std::size_t nchunks;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    int max_helpers = 0;
    int joined = 0;  // guarded by the pool mutex
    int active = 0;  // guarded by the pool mutex
    std::exception_ptr error;
    std::mutex error_mutex;

    void fail(std::exception_ptr e) {
        std::lock_guard<std::mutex> g(error_mutex);
        if (!error) error = e;
        stop.store(true, std::memory_order_relaxed);
    }

    // Takes chunks until none are left; the owner polls between them.
    void work(run_context* owner) {
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= nchunks) break;
            const bool nested = t_in_chunk;
            try {
                t_in_chunk = true;
                call(fn, k);
                t_in_chunk = nested;
            } catch (...) {
                t_in_chunk = nested;
                fail(std::current_exception());
                break;
            }
            if (owner) {
                owner->done.fetch_add(1, std::memory_order_relaxed);
                try {
                    poll_now();
                } catch (...) {
                    fail(std::current_exception());
                    break;
                }
            }
        }
    }
};

// Allocated once and never destroyed: worker threads may still be blocked in
// it at process exit, and a child after fork() gets a fresh, empty one.
struct pool {
    std::mutex m;
    std::condition_variable wake, idle;
    std::vector<job*> queue;
    std::vector<std::thread> workers;

    void grow(int n) {
        // Any count gives the same results: beyond this many helpers a huge
        // thread setting would only exhaust the process's threads.
        constexpr int most = 1024;
        if (n > most) n = most;
        while (static_cast<int>(workers.size()) < n) workers.emplace_back([this] { run(); });
    }

    void run() {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            job* j = nullptr;
            wake.wait(lock, [&] {
                for (job* q : queue)
                    if (q->joined < q->max_helpers && q->next.load(std::memory_order_relaxed) < q->nchunks) {
                        j = q;
                        return true;
                    }
                return false;
            });
            ++j->joined;
            ++j->active;
            lock.unlock();
            j->work(nullptr);
            lock.lock();
            if (--j->active == 0) idle.notify_all();
        }
    }
};

pool* g_pool = nullptr;
std::mutex g_pool_init;

void reset_after_fork() {
    // The workers do not exist in the child; their pool is left as it was.
    g_pool = nullptr;
    new (&g_pool_init) std::mutex();
}

pool& the_pool() {
    std::lock_guard<std::mutex> g(g_pool_init);
    if (!g_pool) {
        static const bool registered = [] {
            pthread_atfork(nullptr, nullptr, reset_after_fork);
            return true;
        }();
        (void)registered;
        g_pool = new pool();
    }
    return *g_pool;
}

int affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned hc = std::thread::hardware_concurrency();
    return hc > 0 ? static_cast<int>(hc) : 1;
}

// First entry of OMP_NUM_THREADS ("4" or "4,2"), or 0 when unset or not a
// positive number.
int omp_num_threads() {
    const char* s = std::getenv("OMP_NUM_THREADS");
    if (!s) return 0;
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (end == s || v <= 0) return 0;
    return v > 4096 ? 4096 : static_cast<int>(v);
}

}  // namespace

int default_threads() {
    if (const int l = g_limit.load(std::memory_order_relaxed); l > 0) return l;
    if (const int e = omp_num_threads(); e > 0) return e;
    return affinity_cpus();
}

namespace {
std::atomic<double> g_chunk_scale{1.0};
}
void set_chunk_scale(double scale) { g_chunk_scale.store(scale > 0 ? scale : 1.0, std::memory_order_relaxed); }
double chunk_scale() { return g_chunk_scale.load(std::memory_order_relaxed); }

void set_thread_limit(int n) { g_limit.store(n > 0 ? n : 0, std::memory_order_relaxed); }
int thread_limit() { return g_limit.load(std::memory_order_relaxed); }

run_scope::run_scope(run_context& ctx) : previous_(t_context) {
    ctx.last_poll_ns = now_ns();
    t_context = &ctx;
}
run_scope::~run_scope() { t_context = previous_; }

run_context* current_context() { return t_context; }

void poll_now(bool force) {
    run_context* ctx = t_context;
    if (!ctx || !ctx->poll || t_in_chunk) return;
    const std::int64_t t = now_ns();
    if (!force && t - ctx->last_poll_ns < poll_interval_ns) return;
    ctx->last_poll_ns = t;
    ctx->poll();
}

void set_stage(const char* stage) {
    if (run_context* ctx = t_context) {
        ctx->stage = stage;
        ctx->done.store(0, std::memory_order_relaxed);
        ctx->total = 0;
    }
}

namespace detail {

void parallel_chunks(std::size_t nchunks, void (*call)(void*, std::size_t), void* fn) {
    // A chunk that itself calls parallel_for runs its inner loop serially and
    // leaves polling and progress to the outer loop.
    run_context* ctx = t_in_chunk ? nullptr : t_context;
    if (ctx) {
        ctx->done.store(0, std::memory_order_relaxed);
        ctx->total = nchunks;
    }
    job j;
    j.call = call;
    j.fn = fn;
    j.nchunks = nchunks;
    const int threads = ctx ? ctx->threads : 1;
    const int helpers = static_cast<int>(std::min<std::size_t>(threads > 1 ? threads - 1 : 0, nchunks - 1));
    if (helpers <= 0) {
        j.work(ctx);
    } else {
        pool& p = the_pool();
        {
            std::lock_guard<std::mutex> g(p.m);
            p.grow(helpers);
            j.max_helpers = helpers;
            p.queue.push_back(&j);
        }
        p.wake.notify_all();
        j.work(ctx);
        std::unique_lock<std::mutex> lock(p.m);
        p.queue.erase(std::find(p.queue.begin(), p.queue.end(), &j));
        p.idle.wait(lock, [&] { return j.active == 0; });
    }
    if (j.error) std::rethrow_exception(j.error);
}

}  // namespace detail

}  // namespace nelo
