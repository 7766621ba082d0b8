"""Threads: bit-identical results at every thread count, the GIL released,
objects shared between Python threads, Ctrl-C, fork and memory."""
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import pynelo
from pynelo import _testing
from conftest import CLASSES, configured, random_problem, solve_new

SOLVERS = [
    ("exact", {}),
    ("exact_matvec", {}),
    ("fmm", {"poly_ord": 3, "trans_sym_flag": 1}),
    ("fmm", {"poly_ord": 2, "trans_sym_flag": 0}),
    ("tree", {"poly_ord": 2}),
    ("nrnmm", {"poly_ord": 2}),
    ("adaptive_fmm", {"poly_ord": 3, "trans_sym_flag": 1, "leaf_size": 8}),
    ("adaptive_fmm", {"poly_ord": 2, "trans_sym_flag": 0, "leaf_size": 8}),
]


@pytest.fixture
def small_chunks():
    # Small problems split into many chunks, so every thread gets work.
    with _testing.chunk_scale(1e-6):
        yield


def make(cls, solver, settings, threads=None):
    return configured(cls, solver, **settings, **({} if threads is None else {"threads": threads}))


run = solve_new


@pytest.mark.parametrize("solver,settings", SOLVERS, ids=lambda v: str(v))
@pytest.mark.parametrize("weighted", [True, False])
def test_bit_identical_across_thread_counts(small_chunks, cls_info, solver, settings, weighted):
    cls, dt, dim = cls_info
    t, w, s = random_problem(dim, dt, 700, 900, seed=5)
    results = [run(make(cls, solver, settings, n), t, w if weighted else None, s, dt) for n in (1, 2, 3, 7)]
    for r in results[1:]:
        assert np.array_equal(results[0], r, equal_nan=True)


def test_python_kernel_call_order_with_threads(small_chunks):
    # A Python kernel is called from one thread, in the order of a serial run.
    t, w, s = random_problem(3, np.float64, 40, 50, seed=2)
    orders = []
    for n in (1, 4):
        calls = []

        def kernel(x, y):
            calls.append((tuple(x), tuple(y), threading.get_ident()))
            return 1.0 / (1.0 + sum((a - b) ** 2 for a, b in zip(x, y)))

        solver = make(pynelo.nelod3, "fmm", {"poly_ord": 1, "Depth": 3}, n)
        solver.set_fn2(kernel)
        run(solver, t, w, s, np.float64)
        assert len({c[2] for c in calls}) == 1
        orders.append([c[:2] for c in calls])
    assert orders[0] == orders[1]


def test_thread_count_setting():
    s = pynelo.nelod3()
    default = s.get_threads()
    assert default == len(os.sched_getaffinity(0)) or "OMP_NUM_THREADS" in os.environ
    s.set_threads(5)
    assert s.get_threads() == 5
    s.set_threads(0)
    assert s.get_threads() == default
    probe = "import pynelo; print(pynelo.nelod3().get_threads())"
    env = dict(os.environ, OMP_NUM_THREADS="3")
    out = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "3"


def test_threadpoolctl_limits_default_count():
    threadpoolctl = pytest.importorskip("threadpoolctl")
    s = pynelo.nelod3()
    before = s.get_threads()
    with threadpoolctl.threadpool_limits(limits=1):
        assert s.get_threads() == 1
        s.set_threads(2)  # an explicit count wins
        assert s.get_threads() == 2
        s.set_threads(0)
    assert s.get_threads() == before
    info = [i for i in threadpoolctl.threadpool_info() if i["user_api"] == "pynelo"]
    assert info and info[0]["num_threads"] == before


def test_two_python_threads_on_two_objects_and_one_shared(small_chunks):
    t, w, s = random_problem(3, np.float64, 600, 700, seed=9)
    ref = {solver: run(make(pynelo.nelod3, solver, st), t, w, s, np.float64) for solver, st in SOLVERS[:3]}
    shared = make(pynelo.nelod3, "exact", {})
    errors = []

    def worker(k):
        try:
            own = pynelo.nelod3()
            for it in range(60):
                solver, st = SOLVERS[(k + it) % 3]
                for obj in (own, shared):
                    # settings and solve race with the other thread on `shared`;
                    # each call is whole, so either thread's setting may be in
                    # force, and the result must be one of the clean ones.
                    obj.set_solver_type(solver)
                    for key, value in st.items():
                        getattr(obj, "set_" + key)(value)
                    res = run(obj, t, w, s, np.float64)
                    if obj is own and not np.array_equal(res, ref[solver]):
                        errors.append(("own", solver))
                    if obj is shared and not any(np.array_equal(res, r) for r in ref.values()):
                        errors.append(("shared", solver))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(3)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []


def test_solve_from_inside_own_kernel_is_refused():
    s = pynelo.nelod3()
    t = np.random.default_rng(0).random((3, 3))

    def kernel(x, y):
        s.solve(t, t, np.zeros(3))  # re-entrant: would wait for itself
        return 1.0

    s.set_fn2(kernel)
    ans = np.full(3, 7.0)
    with pytest.raises(RuntimeError, match="busy"):
        s.solve(t, t, ans)
    assert (ans == 7.0).all()
    # another object inside the kernel is fine
    other = pynelo.nelod3()
    s.set_fn2(lambda x, y: other.solve(t[:1], t[:1], np.zeros(1)) or 1.0)
    s.solve(t, t, ans)
    assert (ans == 3.0).all()


def _script(body):
    return textwrap.dedent(body)


# A long direct sum, and a 1D "fmm" of high order whose M2M set-up alone takes about a second.
@pytest.mark.parametrize("setup", [
    "x = np.random.default_rng(0).random((200000, 3)); make = pynelo.nelod3",
    "x = np.random.default_rng(0).random((3000, 1))\n"
    "def make():\n"
    "    s = pynelo.nelod1(); s.set_solver_type('fmm'); s.set_poly_ord(1700); s.set_Depth(3); return s"],
    ids=["exact", "fmm-setup"])
def test_ctrl_c_stops_a_long_solve(setup):
    code = _script("""
        import os, signal, threading, time
        import numpy as np
        import pynelo
        # a runner started in the background may pass SIGINT on ignored
        signal.signal(signal.SIGINT, signal.default_int_handler)
        SETUP
        s = make()
        ans = np.full(len(x), 7.0)
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        t0 = time.time()
        try:
            s.solve(x, x, ans)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", time.time() - t0, bool((ans == 7.0).all()))
        a, b = np.zeros(50), np.zeros(50)
        fresh = make()
        for o in (s, fresh):
            o.set_poly_ord(3)
        s.solve(x[:50], x[50:100], a)
        fresh.solve(x[:50], x[50:100], b)
        print("usable", bool(np.array_equal(a, b)))
    """).replace("SETUP", setup)
    # A signal is a timing matter on a loaded machine: one retry.
    for _ in range(2):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        lines = out.stdout.split("\n")
        if lines[0].startswith("interrupted"):
            break
    assert lines[0].startswith("interrupted"), out.stdout + out.stderr
    _, elapsed, unchanged = lines[0].split()
    # the fmm-setup solve takes about 1.6 s on a fast CPU (its first check for the
    # signal comes after about 1.1 s of it): a stop within 4 s is a stop
    assert float(elapsed) < (1.5 if "nelod3" in setup else 4.0) and unchanged == "True"
    assert lines[1] == "usable True"


def test_fork_after_threaded_solve():
    code = _script("""
        import multiprocessing as mp
        import numpy as np
        import pynelo
        from pynelo import _testing
        x = np.random.default_rng(1).random((4000, 3))
        def solve(q=None):
            s = pynelo.nelod3()
            s.set_threads(3)
            s.set_solver_type("fmm")
            s.set_poly_ord(2)
            a = np.zeros(len(x))
            s.solve(x, x[::-1], a)
            if q is not None:
                q.put(a.tobytes())
            return a.tobytes()
        with _testing.chunk_scale(1e-4):
            ref = solve()
            ctx = mp.get_context("fork")
            q = ctx.Queue()
            p = ctx.Process(target=solve, args=(q,))
            p.start()
            got = q.get(timeout=30)
            p.join(30)
        print(p.exitcode, got == ref)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=90)
    assert out.stdout.strip() == "0 True", out.stdout + out.stderr


def test_many_small_solves_keep_memory_flat():
    code = _script("""
        import resource
        import numpy as np
        import pynelo
        x = np.random.default_rng(2).random((64, 3))
        a = np.zeros(64)
        s = pynelo.nelod3()
        s.set_threads(2)
        def batch():
            for solver in ("exact", "fmm", "tree", "nrnmm"):
                s.set_solver_type(solver)
                for _ in range(2500):
                    s.solve(x, x[::-1], a)
        batch()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        batch()
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert int(out.stdout.strip()) < 2048, out.stdout + out.stderr  # KiB
