"""Timing helper shared by the benchmark scripts."""
import time


def best_of(f, repeats=3, clock=time.perf_counter):
    """Shortest time of `repeats` calls of f, in seconds, by clock (wall clock by default)."""
    best = float("inf")
    for _ in range(repeats):
        t0 = clock()
        f()
        best = min(best, clock() - t0)
    return best


def best_cpu_of(f, repeats=3):
    """best_of in process CPU time: for one-thread runs on a machine that others share."""
    return best_of(f, repeats, time.process_time)
