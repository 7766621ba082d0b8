"""pynelo.dask.kernel_sum: the same bits as pynelo.kernel_sum on one machine, on the
threads scheduler and on a cluster of worker processes, also when a worker dies
in the middle of a run."""
import copy
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

pytest.importorskip("dask")
import dask.array as da  # noqa: E402

import pynelo  # noqa: E402
import pynelo.dask as pdask  # noqa: E402
from pynelo import _testing  # noqa: E402

METHODS = ["auto", "exact", "exact_matvec", "fmm", "tree", "nrnmm"]


def problem(dim, nt, ns, dtype=np.float64, seed=0):
    """Clustered targets in random order (so chunks are not slices) and uniform sources."""
    rng = np.random.default_rng(seed)
    t = (0.5 + 0.15 * rng.standard_normal((nt, dim))).astype(dtype)
    s = rng.random((ns, dim)).astype(dtype)
    w = (rng.random(ns) + 0.5).astype(dtype)
    return t, w, s


def squeeze(dim, *arrays):
    return [a[:, 0] if dim == 1 and a.ndim == 2 else a for a in arrays]


@pytest.mark.parametrize("dim,dtype", [(1, np.float64), (2, np.float32), (3, np.float64)],
                         ids=["1d-f64", "2d-f32", "3d-f64"])
@pytest.mark.parametrize("method", METHODS)
def test_same_bits_as_one_machine(method, dim, dtype):
    t, w, s = squeeze(dim, *problem(dim, 3000, 2500, dtype))
    options = dict(method=method, tol=1e-2 if dtype == np.float64 else 1e-4)
    if method == "auto":  # a fast solver, so the plan matters
        assert _testing.plan(t, s, w, **options).solver.get_solver_type() == "fmm"
    local = pynelo.kernel_sum(t, s, w, **options)
    result = pdask.kernel_sum(t, s, w, chunk_size=700, **options)
    assert isinstance(result, da.Array) and result.numblocks == (5,)
    got = result.compute(scheduler="threads")
    assert got.dtype == local.dtype
    assert np.array_equal(got, local)


@pytest.mark.parametrize("method", ["fmm", "exact"])
def test_weight_columns(method):
    t, w, s = problem(3, 2000, 1500, seed=3)
    w2 = np.stack([w, -w[::-1], np.ones_like(w)], axis=1)
    options = dict(method=method, tol=1e-3, verify=False)
    result = pdask.kernel_sum(t, s, w2, chunk_size=600, **{k: v for k, v in options.items() if k != "verify"})
    assert result.shape == (2000, 3) and result.numblocks == (4, 1)
    got = result.compute(scheduler="threads")
    for j in range(3):
        assert np.array_equal(got[:, j], pynelo.kernel_sum(t, s, w2[:, j], **options))


@pytest.mark.parametrize("case", ["unweighted", "gaussian", "skip_coincident", "domain", "dask_targets", "lopsided",
                                  "non_finite", "compressed"])
def test_options_give_the_same_bits(case):
    t, w, s = problem(3, 2000, 1500, seed=1)
    options = dict(method="fmm", tol=1e-3)
    targets, weights = t, w
    if case == "unweighted":
        weights = None
    elif case == "gaussian":
        options.update(kernel="gaussian", epsilon=2.0)
    elif case == "skip_coincident":
        targets = np.vstack([t, s[:300]])
        options.update(skip_coincident=True, method="tree")
    elif case == "domain":
        options.update(domain=([-1.5] * 3, 4.0), method="nrnmm")
    elif case == "lopsided":  # fewer targets than one chunk, and than sources
        targets = t[:40]
    elif case == "compressed":  # the compressed M2L translates per box: a chunk's boxes get the whole solve's
        options.update(tol=1e-6, m2l_compression=3e-7)
    elif case == "non_finite":  # "exact" sums them by IEEE rules
        targets = t.copy()
        targets[[3, 700], [0, 2]] = [np.inf, np.nan]
        options.update(method="exact")
    local = pynelo.kernel_sum(targets, s, weights, **options)
    if case == "dask_targets":
        targets = da.from_array(t, chunks=(512, 3))
    result = pdask.kernel_sum(targets, s, weights, chunk_size=333, **options)
    if case == "dask_targets":
        assert result.chunks == ((512, 512, 512, 464),)  # the caller's chunks
    assert np.array_equal(result.compute(scheduler="threads"), local, equal_nan=True)


def test_empty_targets_and_argument_errors():
    t, w, s = problem(2, 50, 60)
    empty = pdask.kernel_sum(t[:0].astype(np.float32), s.astype(np.float32), w.astype(np.float32))
    assert empty.dtype == np.float32 and empty.compute(scheduler="threads").dtype == np.float32
    assert empty.compute(scheduler="threads").shape == (0,)
    assert np.array_equal(pdask.kernel_sum(t, s[:0], w[:0], method="fmm").compute(scheduler="threads"),
                          np.zeros(50))
    # a Dask array of targets with empty chunks keeps them
    for chunks in ((0, 25, 25), (25, 0, 25)):
        r = pdask.kernel_sum(da.from_array(t, chunks=(chunks, 2)), s, w)
        assert r.chunks == (chunks,)
        assert np.array_equal(r.compute(scheduler="threads"), pynelo.kernel_sum(t, s, w))
    # points far from the origin: moved as kernel_sum moves them, same bits
    far = pdask.kernel_sum(t + 1e9, s + 1e9, w, method="tree", chunk_size=20)
    assert np.array_equal(far.compute(scheduler="threads"), pynelo.kernel_sum(t + 1e9, s + 1e9, w, method="tree"))
    with pytest.raises(ValueError, match="chunk_size must be an integer >= 1, got 0"):
        pdask.kernel_sum(t, s, w, chunk_size=0)
    with pytest.raises(ValueError, match=r"weights must have shape \(60,\)"):
        pdask.kernel_sum(t, s, w[:5])
    with pytest.raises(ValueError, match=r"domain origin must have shape \(2,\)"):
        pdask.kernel_sum(t, s, w, domain=([0, 0, 0], 1.0))
    with pytest.raises(ValueError, match='cannot split method "adaptive_fmm"'):
        pdask.kernel_sum(t, s, w, method="adaptive_fmm")


def test_targets_of_unknown_chunk_sizes():
    """Boolean masking leaves Dask's chunk sizes unknown: they are computed, the
    result has them, and the bits are the local call's (also with column chunks)."""
    t, w, s = problem(3, 4000, 3000, seed=5)
    for column_chunks in (3, 2):
        x = da.from_array(t, chunks=(1000, column_chunks))
        masked = x[x[:, 0] > 0.5]
        assert np.isnan(masked.chunks[0]).all()
        r = pdask.kernel_sum(masked, s, w, method="fmm", tol=1e-3)
        local_t = t[t[:, 0] > 0.5]
        assert r.chunks[0] == tuple(int((t[i:i + 1000, 0] > 0.5).sum()) for i in range(0, 4000, 1000))
        assert np.array_equal(r.compute(scheduler="threads"),
                              pynelo.kernel_sum(local_t, s, w, method="fmm", tol=1e-3, verify=False))


@pytest.mark.parametrize("method", ["exact", "fmm"])
def test_points_outside_a_fixed_domain_raise_when_computed(method):
    t, w, s = problem(3, 500, 400, seed=2)
    t = np.clip(t, 0, 1)
    t[321, 1] = 1.25
    result = pdask.kernel_sum(t, s, w, method=method, domain=([0.0] * 3, 1.0), chunk_size=100)
    with pytest.raises(RuntimeError, match=r"target \d+ lies outside the domain \(coordinate 1 = 1.25 not in"):
        result.compute(scheduler="threads")


def test_importing_pynelo_does_not_import_dask_and_a_missing_dask_is_named():
    code = ("import sys, pynelo; assert 'dask' not in sys.modules, 'dask imported'\n"
            "sys.modules['dask'] = None\n"
            "try:\n    import pynelo.dask\nexcept ImportError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert 'pynelo.dask needs Dask: pip install "dask[distributed]"' in out.stdout


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as c:
        yield c


def test_cluster_of_two_worker_processes(client):
    t, w, s = problem(3, 20000, 20000, seed=3)
    local = pynelo.kernel_sum(t, s, w, method="fmm", tol=1e-4)
    result = pdask.kernel_sum(t, s, w, method="fmm", tol=1e-4)
    assert result.numblocks == (2,)  # one chunk per worker thread by default
    assert np.array_equal(client.compute(result).result(timeout=120), local)


def _finished_chunks(dask_scheduler):
    return {key: [ws.address for ws in ts.who_has] for key, ts in dask_scheduler.tasks.items()
            if "pynelo-chunk" in str(key) and ts.state == "memory"}


def test_a_killed_worker_is_replaced_and_its_tasks_rerun(client):
    t, w, s = problem(3, 60000, 30000, seed=4)
    local = pynelo.kernel_sum(t, s, w, method="tree", tol=1e-3)
    result = pdask.kernel_sum(t, s, w, method="tree", tol=1e-3, chunk_size=2500)
    pids = client.run(os.getpid)
    future = client.compute(result)
    deadline = time.monotonic() + 60
    while not (done := client.run_on_scheduler(_finished_chunks)):
        assert time.monotonic() < deadline and not future.done()
        time.sleep(0.01)
    victim = next(iter(done.values()))[0]  # holds a finished chunk: it is lost with the worker
    os.kill(pids[victim], signal.SIGKILL)
    assert not future.done()
    assert np.array_equal(future.result(timeout=120), local)
    client.wait_for_workers(2, timeout=60)
    assert pids[victim] not in client.run(os.getpid).values()


@pytest.mark.parametrize("method", ["fmm", "tree", "nrnmm"])
def test_shared_source_side_serves_only_the_same_sources_and_grid(method):
    # Chunks of targets reuse the source side (no P2M in their timings) and
    # keep the bits of a fresh solve; other weights, sources or grid rebuild it.
    t, w, s = problem(3, 1200, 900)
    w2 = np.stack([w, w[::-1]], axis=1)

    def solver(keep):
        x = pynelo.nelod3()
        x.set_solver_type(method)
        x.set_poly_ord(3)
        x.set_domain((-1.0,) * 3, 3.0)
        x.set_Depth(4)
        x.set_nrn_N(5)
        x._keep_sources(keep)
        return x

    kept = solver(True)
    cases = [(t[:400], w, s, False), (t[400:], w, s, True), (t[:400], w[::-1].copy(), s, False),
             (t[:400], w[::-1].copy(), s[::-1].copy(), False), (t[400:], w2, s, False), (t[:400], w2, s, True)]
    for k, (tt, ww, ss, reused) in enumerate(cases):
        x = copy.copy(kept)  # shares the kept source side, starts with no timings
        if k == len(cases) - 1:
            x.set_poly_ord(4)
            reused = False
        got = np.zeros((len(tt),) + ww.shape[1:])
        want = got.copy()
        x.solve(tt, ww, ss, got)
        assert ("P2M" not in x.get_timings()) == reused, k
        reference = solver(False)
        reference.set_poly_ord(x.get_poly_ord())
        reference.solve(tt, ww, ss, want)
        assert np.array_equal(got, want), k
