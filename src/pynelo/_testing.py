"""Hooks for pynelo's own tests and benchmarks, kept out of the public classes
and of the package namespace: switches that change how the solvers work but
not what they compute, and kernel_sum's plan without the solve."""
from __future__ import annotations

import contextlib

from . import _api, _pynelo

_hooks = _pynelo._testing


def set_pruning(solver, flag):
    """False makes "fmm", "tree" and "nrnmm" of `solver` work on every box, also
    those without points; True (the default) only on boxes with points in their
    subtree. The results are the same bits either way."""
    _hooks.set_pruning(solver, bool(flag))


@contextlib.contextmanager
def chunk_scale(scale):
    """Within the block, the parallel loops of the whole process give each chunk
    `scale` times the usual work (small values split small problems over every
    thread); the usual 1 after it."""
    _hooks.set_chunk_scale(scale)
    try:
        yield
    finally:
        _hooks.set_chunk_scale(1.0)


def plan(targets, sources, weights=None, **options):
    """The configured solver and the arrays its solve takes, as kernel_sum plans
    them for these arguments (keywords kernel, epsilon, method, tol,
    skip_coincident, threads, fast_arithmetic, m2l_compression), without solving."""
    return _api._plan(targets, sources, weights, **options)
