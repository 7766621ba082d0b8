"""Timing helper shared by the benchmark scripts."""
import time


def best_of(f, repeats=3):
    """Shortest wall-clock time of `repeats` calls of f, in seconds."""
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def best_cpu_of(f, repeats=3):
    """Shortest process CPU time of `repeats` calls of f, in seconds: for
    one-thread runs on a machine that others share."""
    best = float("inf")
    for _ in range(repeats):
        t0 = time.process_time()
        f()
        best = min(best, time.process_time() - t0)
    return best
