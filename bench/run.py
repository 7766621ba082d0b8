"""Accuracy and speed of every pynelo solver, side by side with peer libraries.

    python bench/run.py --quick     # a few minutes on 2 cores
    python bench/run.py             # full: N up to 1e6 in 3D (long: an hour or more on 2 cores)
    python bench/run.py --smoke --out DIR   # seconds, pynelo only (the test suite runs this)

The problem: kernel 1/|x-y|; N sources uniform in the unit cube; each target is
its source moved by 0.25-0.75 times the mean spacing in a random direction, so
no target sits on a source; weights uniform in [0.5, 1.5). Coordinates and
weights are rounded to float32 once, so the float and the double runs solve the
very same problem and share one reference.

Solvers: "exact", "exact_matvec", "fmm" (poly_ord 2, 4, 6, trans_sym_flag 1),
"tree" (poly_ord 2, 4), "nrnmm" (poly_ord 2, 4), Depth and nrn_N from their
default rules; a solver that fails on the smallest problem (for instance one not
built yet) is reported once and skipped. The sweep runs poly_ord 1-8 at depths
around the default rule ("nrnmm": grid sizes around its default) in 3D double
and plots error against time, with the peers as points of comparison.

The error is the relative L2 error against "exact" run in double: over all
targets up to --full-ref-max targets, above that over a seeded random sample of
--sample targets (the reference is then "exact" on those targets only). The time
is the median wall-clock time (CPU time with --clock cpu; both are in the JSON)
of the whole solve call, array conversion included, over up to 5 runs (3 with
--quick); slow cases run fewer times. A case whose time, extrapolated from the
previous size, would exceed --max-case-seconds is skipped with a note, and so is
"exact_matvec" where its n_t x n_s matrix would exceed --matvec-gb.

Peers, each used where it is installed (pip install fmm3dpy pykeops scipy):
  fmm3dpy   lfmm3d potential at targets (3D, double only). Its kernel is
            1/(4 pi r), so its result is multiplied by 4 pi.
  direct    SciPy cdist in blocks of targets, then a product with the weights.
  pykeops   the CPU reduction sum_j w_j / sqrt(|x_i - y_j|^2), compiled on first
            use (the compilation is not timed).
Every measurement runs in a forked worker, so a peer (or solver) that crashes,
hangs or raises is reported and the run goes on. pynelo starts no threads; by
default the peers are held to one thread too (--threads).

Written to --out (default bench/results/): results.md (tables), results.json
(raw numbers), time_vs_n.png and error_vs_time.png (needs matplotlib).
"""
import argparse
import json
import math
import os
import platform
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field


def _threads_from_argv(argv):
    # Thread counts are read by the numerical libraries when they load, so they
    # must be in the environment before NumPy is imported.
    for i, arg in enumerate(argv):
        if arg == "--threads" and i + 1 < len(argv):
            return argv[i + 1]
        if arg.startswith("--threads="):
            return arg.split("=", 1)[1]
    return "1"


if __name__ == "__main__":
    for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[_var] = _threads_from_argv(sys.argv[1:])

import multiprocessing  # noqa: E402

import numpy as np  # noqa: E402

import pynelo  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FAST = ("fmm", "tree", "nrnmm")

# Per mode: sizes per dimension, largest N for the O(N^2) methods, repeats,
# seconds of repeated runs per case, the per-case time limit, the sweep size.
MODES = {
    "full": dict(sizes={3: [10**3, 10**4, 10**5, 10**6], 2: [10**3, 10**4, 10**5], 1: [10**3, 10**4, 10**5]},
                 direct_max=10**5, repeats=5, repeat_seconds=30.0, max_case_seconds=600.0, peers=True,
                 sweep_n=10**5, sweep_orders=range(1, 9), sweep_depths=(-1, 0, 1), sweep_grids=(0.5, 1, 2),
                 sweep_seconds=3 * 3600.0),
    "quick": dict(sizes={3: [10**3, 10**4, 10**5], 2: [10**3, 10**4], 1: [10**3, 10**4]},
                  direct_max=10**4, repeats=3, repeat_seconds=4.0, max_case_seconds=20.0, peers=True,
                  sweep_n=10**4, sweep_orders=range(1, 9), sweep_depths=(-1, 0), sweep_grids=(1,),
                  sweep_seconds=90.0),
    "smoke": dict(sizes={3: [300], 2: [300], 1: [300]},
                  direct_max=300, repeats=1, repeat_seconds=1.0, max_case_seconds=10.0, peers=False,
                  sweep_n=300, sweep_orders=range(1, 3), sweep_depths=(0,), sweep_grids=(1,), sweep_seconds=30.0),
}


# ---------------------------------------------------------------- problem

@dataclass
class Problem:
    dim: int
    n: int
    targets: np.ndarray  # float64 values that are exact in float32
    weights: np.ndarray
    sources: np.ndarray
    idx: np.ndarray = None  # targets the error is measured on
    ref: np.ndarray = None  # "exact" in double at targets[idx]
    ref_kind: str = ""

    def cast(self, dtype):
        return self.targets.astype(dtype), self.weights.astype(dtype), self.sources.astype(dtype)


def make_problem(dim, n, seed, full_ref_max, sample):
    rng = np.random.default_rng([seed, dim, n])
    f32 = lambda a: a.astype(np.float32).astype(np.float64)  # noqa: E731
    sources = f32(rng.random((n, dim)))
    spacing = n ** (-1.0 / dim)
    targets = np.empty_like(sources)
    redo = np.arange(n)
    while len(redo):
        step = rng.standard_normal((len(redo), dim))
        step *= rng.uniform(0.25, 0.75, (len(redo), 1)) * spacing / np.linalg.norm(step, axis=1, keepdims=True)
        targets[redo] = f32(sources[redo] + step)
        redo = redo[too_close(targets[redo], sources, 1e-3 * spacing)]
    weights = f32(rng.random(n) + 0.5)
    prob = Problem(dim, n, targets, weights, sources)
    if n <= full_ref_max:
        prob.idx, prob.ref_kind = np.arange(n), "all targets"
    else:
        prob.idx = np.sort(rng.choice(n, size=sample, replace=False))
        prob.ref_kind = f"sample of {sample} targets"
    ref = np.zeros(len(prob.idx))
    getattr(pynelo, f"nelod{dim}")().solve(targets[prob.idx], weights, sources, ref)
    if not np.all(np.isfinite(ref)):
        raise SystemExit(f"reference not finite for dim {dim}, n {n}: a target coincides with a source")
    prob.ref = ref
    return prob


def too_close(targets, sources, dist):
    """Mask of targets on a source or, in 1D, nearer to one than dist.

    After rounding to float32 a moved target can land on another source (in 1D
    with 1e4 points it does); in 1D near misses are likely too, and one of them
    would dominate the whole sum."""
    if targets.shape[1] == 1:
        s = np.sort(sources[:, 0])
        t = targets[:, 0]
        pos = np.searchsorted(s, t)
        left = np.abs(t - s[np.maximum(pos - 1, 0)])
        right = np.abs(s[np.minimum(pos, len(s) - 1)] - t)
        return np.minimum(left, right) < dist
    rows = lambda a: np.ascontiguousarray(a).view([("", a.dtype)] * a.shape[1]).ravel()  # noqa: E731
    return np.isin(rows(targets), rows(sources))


def rel_l2(values, ref):
    return float(np.linalg.norm(np.asarray(values, np.float64) - ref) / np.linalg.norm(ref))


def default_depth(n, dim):
    """The "fmm"/"tree" depth rule for n targets (the value a Depth below 1 becomes)."""
    return max(1, int(math.log(n) / dim) + 1) if n > 0 else 1


def default_nrn_N(n, dim):
    """The "nrnmm" grid rule for n sources (the value an nrn_N below 1 becomes)."""
    return int(float(int(n ** (1.0 / (2 * dim)) * 1.7320508075688772)) + 1.0)


# ---------------------------------------------------------------- methods

@dataclass
class Method:
    """One measurable configuration: a pynelo solver with settings, or a peer."""
    name: str  # "exact", "fmm", ..., or "peer:<name>"
    settings: dict
    exponent: float  # time ~ N^exponent, for skipping what would take too long
    prepare: object  # prepare(problem, dtype) -> run() -> answer at all targets
    dtypes: tuple = (np.float64, np.float32)
    dims: tuple = (1, 2, 3)
    direct: bool = False  # O(N^2): limited to the mode's direct_max
    label: str = ""

    def __post_init__(self):
        if not self.label:
            # Depth and nrn_N below 1 mean "the solver's own rule": not shown.
            shown = ", ".join(f"{k}={v}" for k, v in self.settings.items()
                              if k not in ("Depth", "nrn_N") or v >= 1)
            self.label = f"{self.name} {shown}".strip()


def pynelo_prepare(solver_type, settings):
    def prepare(prob, dtype):
        cls = getattr(pynelo, f"nelo{'d' if dtype == np.float64 else 'f'}{prob.dim}")
        t, w, s = prob.cast(dtype)

        def run():
            # A fresh object per run: "Depth" and "nrn_N" defaults are stored on it.
            solver = cls()
            solver.set_solver_type(solver_type)
            for key, value in settings.items():
                getattr(solver, "set_" + key)(value)
            ans = np.zeros(len(t), dtype)
            solver.solve(t, w, s, ans)
            return ans
        return run
    return prepare


def pynelo_method(solver_type, **settings):
    direct = solver_type in ("exact", "exact_matvec")
    exponent = {"exact": 2.0, "exact_matvec": 2.0, "nrnmm": 1.5}.get(solver_type, 1.15)
    return Method(solver_type, settings, exponent, pynelo_prepare(solver_type, settings), direct=direct)


def fmm3d_prepare(eps):
    def prepare(prob, dtype):
        import fmm3dpy
        sources = np.asfortranarray(prob.sources.T)
        targets = np.asfortranarray(prob.targets.T)
        charges = prob.weights.copy()

        def run():
            out = fmm3dpy.lfmm3d(eps=eps, sources=sources, charges=charges, targets=targets, pgt=1)
            return out.pottarg * (4.0 * math.pi)  # lfmm3d sums c_j / (4 pi r)
        return run
    return prepare


def cdist_prepare(prob, dtype):
    from scipy.spatial.distance import cdist
    t, w, s = prob.cast(dtype)
    block = max(1, (1 << 22) // max(1, len(s)))  # about 32 MB of distances per block

    def run():
        ans = np.empty(len(t), dtype)
        for i in range(0, len(t), block):
            ans[i:i + block] = (1.0 / cdist(t[i:i + block], s)) @ w
        return ans
    return run


def keops_prepare(prob, dtype):
    from pykeops.numpy import LazyTensor

    def reduce(t, w, s):
        x, y, c = LazyTensor(t[:, None, :]), LazyTensor(s[None, :, :]), LazyTensor(w[None, :, None])
        return (((x - y) ** 2).sum(-1).rsqrt() * c).sum(dim=1).ravel()

    tiny = [a[:16].copy() for a in prob.cast(dtype)]
    reduce(*tiny)  # compiles this formula for the dtype and dimension, untimed
    t, w, s = prob.cast(dtype)
    return lambda: reduce(t, w, s)


def fmm3d_method(eps):
    return Method("peer:fmm3dpy", {"eps": eps}, 1.15, fmm3d_prepare(eps), dtypes=(np.float64,), dims=(3,),
                  label=f"fmm3dpy lfmm3d eps={eps:g}")


def peer_version(dist):
    from importlib import metadata
    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return None


def peer_methods():
    """Peers, with a note for each one that is not installed."""
    methods, notes = [], {}
    if peer_version("fmm3dpy"):
        methods += [fmm3d_method(eps) for eps in (1e-3, 1e-6)]
    else:
        notes["fmm3dpy"] = "not installed (pip install fmm3dpy)"
    if peer_version("scipy"):
        methods.append(Method("peer:direct", {}, 2.0, cdist_prepare, direct=True,
                              label="direct (SciPy cdist, blocks)"))
    else:
        notes["direct"] = "not installed (pip install scipy)"
    if peer_version("pykeops"):
        methods.append(Method("peer:pykeops", {}, 2.0, keops_prepare, direct=True, label="pykeops CPU"))
    else:
        notes["pykeops"] = "not installed (pip install pykeops)"
    return methods, notes


def bench_methods():
    return ([pynelo_method("exact"), pynelo_method("exact_matvec")]
            + [pynelo_method("fmm", poly_ord=p, Depth=-1, trans_sym_flag=1) for p in (2, 4, 6)]
            + [pynelo_method("tree", poly_ord=p, Depth=-1) for p in (2, 4)]
            + [pynelo_method("nrnmm", poly_ord=p, nrn_N=-1) for p in (2, 4)])


# ---------------------------------------------------------------- measuring

def _worker(conn, log_path, prepare, prob, dtype, repeats, repeat_seconds):
    # Keep the worker's own chatter (compilers, warnings) out of the report;
    # the parent shows its tail if the worker fails.
    log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    os.dup2(log, 1)
    os.dup2(log, 2)
    try:
        run = prepare(prob, dtype)
        times, cpu = [], []
        while True:
            t0, c0 = time.perf_counter(), time.process_time()
            ans = run()
            times.append(time.perf_counter() - t0)
            cpu.append(time.process_time() - c0)
            if len(times) >= repeats or sum(times) + times[-1] > repeat_seconds:
                break
        ans = np.asarray(ans).reshape(-1)
        if ans.shape != (prob.n,):
            raise RuntimeError(f"answer has shape {ans.shape}, expected ({prob.n},)")
        conn.send(("ok", times, cpu, ans[prob.idx].astype(np.float64)))
    except BaseException as e:  # report everything, the parent goes on
        conn.send(("error", f"{type(e).__name__}: {e}".strip()))
    finally:
        conn.close()
        sys.stdout.flush()
        sys.stderr.flush()


def _tail(path):
    try:
        with open(path, errors="replace") as f:
            lines = [ln.strip() for ln in f if ln.strip()]
        return lines[-1][:300] if lines else ""
    except OSError:
        return ""


def measure(prepare, prob, dtype, repeats, repeat_seconds, timeout):
    """Runs prepare/run in a forked worker: ("ok", wall times, CPU times, values at idx) or ("error", text)."""
    ctx = multiprocessing.get_context("fork")
    recv, send = ctx.Pipe(duplex=False)
    with tempfile.NamedTemporaryFile(prefix="nelo_bench_", suffix=".log", delete=False) as f:
        log_path = f.name
    proc = ctx.Process(target=_worker, args=(send, log_path, prepare, prob, dtype, repeats, repeat_seconds))
    proc.start()
    send.close()
    try:
        if recv.poll(timeout):
            try:
                result = recv.recv()
            except EOFError:  # the worker died without a word
                result = None
            proc.join(30)
        else:
            result = ("error", f"timed out after {timeout:.0f} s")
        if proc.is_alive():
            proc.kill()
            proc.join()
        if result is None:
            code = proc.exitcode
            how = f"killed by signal {-code}" if code is not None and code < 0 else f"exit status {code}"
            tail = _tail(log_path)
            result = ("error", f"worker crashed ({how})" + (f": {tail}" if tail else ""))
        return result
    finally:
        recv.close()
        os.unlink(log_path)


@dataclass
class Runner:
    mode: dict
    out: list = field(default_factory=list)
    last: dict = field(default_factory=dict)  # case key -> (n, seconds) of its last success
    dead: dict = field(default_factory=dict)  # case key -> why its larger sizes are skipped
    unavailable: dict = field(default_factory=dict)  # method name -> reason, for every case

    def record(self, row):
        self.out.append(row)
        if row["status"] == "ok":
            text = (f"{row['wall_median']:10.4g} s (cpu {row['cpu_median']:8.3g})  err {row['error']:9.3g}"
                    f"  ({row['runs']} run{'s' * (row['runs'] > 1)})")
        else:
            text = f"{row['status']}: {row['note']}"
        print(f"  {row['dim']}D {row['dtype']:<6} N={row['n']:<8} {row['label']:<40} {text}", flush=True)

    def skip_reason(self, method, key, prob, dtype, predict_from):
        if key in self.dead:
            return self.dead[key]
        if method.direct and prob.n > self.mode["direct_max"]:
            return f"O(N^2): run up to N={fmt_n(self.mode['direct_max'])} in this mode"
        if method.name == "exact_matvec":
            gb = float(prob.n) * prob.n * np.dtype(dtype).itemsize / 1e9
            if gb > self.mode["matvec_gb"]:
                return f"matrix of {gb:.3g} GB > --matvec-gb {self.mode['matvec_gb']:g}"
        if predict_from is not None:
            (n0, t0), growth = predict_from
            predicted = t0 * growth
            if predicted > self.mode["max_case_seconds"]:
                return f"predicted {predicted:.3g} s from N={n0} > --max-case-seconds {self.mode['max_case_seconds']:g}"
        return None

    def run_case(self, method, prob, dtype, key, predict_from=None, **extra):
        row = dict(dim=prob.dim, n=prob.n, dtype=np.dtype(dtype).name.replace("float64", "double")
                   .replace("float32", "float"), method=method.name, settings=method.settings,
                   label=method.label, reference=prob.ref_kind, **extra)
        if method.name in self.unavailable:
            # Recorded for the JSON; the report shows one line per unavailable method.
            row.update(status="unavailable", note=self.unavailable[method.name])
            self.out.append(row)
            return row
        reason = self.skip_reason(method, key, prob, dtype, predict_from)
        if reason:
            row.update(status="skipped", note=reason)
            self.record(row)
            return row
        timeout = self.mode["max_case_seconds"] * 3 + self.mode["repeat_seconds"] + 120
        result = measure(method.prepare, prob, dtype, self.mode["repeats"], self.mode["repeat_seconds"], timeout)
        if result[0] == "ok":
            _, times, cpu, values = result
            # CPU time too: on a shared machine it is the steadier number.
            row.update(status="ok", wall_times=times, cpu_times=cpu, runs=len(times),
                       wall_median=float(np.median(times)), cpu_median=float(np.median(cpu)),
                       error=rel_l2(values, prob.ref))
            row["median"] = row[self.mode["clock"] + "_median"]
            if not math.isfinite(row["error"]):
                row.update(status="failed", note="answer not finite")
            else:
                self.last[key] = (prob.n, row["wall_median"])
        else:
            row.update(status="failed", note=result[1])
            self.dead[key] = f"failed at N={prob.n}"
            if any(word in result[1] for word in ("not implemented", "ModuleNotFoundError", "ImportError")):
                self.unavailable[method.name] = result[1]
                print(f"  {method.name}: unavailable, all its cases are skipped ({result[1]})", flush=True)
        self.record(row)
        return row


def run_main(runner, methods, problems):
    for dim in (3, 2, 1):
        for n in runner.mode["sizes"][dim]:
            prob = problems(dim, n)
            print(f"{dim}D, N = {n}  (error over {prob.ref_kind})", flush=True)
            for method in methods:
                if dim not in method.dims:
                    continue
                for dtype in method.dtypes:
                    key = (method.label, dim, np.dtype(dtype).name)
                    prev = runner.last.get(key)
                    predict = (prev, (n / prev[0]) ** method.exponent) if prev else None
                    runner.run_case(method, prob, dtype, key, predict, part="main")


def sweep_methods(n, dim, mode):
    """Error against time: poly_ord 1-8 at depths around the default rule (grid sizes for "nrnmm")."""
    d0, g0 = default_depth(n, dim), default_nrn_N(n, dim)
    orders = mode["sweep_orders"]
    groups = []
    for depth in sorted({max(1, d0 + step) for step in mode["sweep_depths"]}):
        groups.append([pynelo_method("fmm", poly_ord=p, Depth=depth, trans_sym_flag=1) for p in orders])
        groups.append([pynelo_method("tree", poly_ord=p, Depth=depth) for p in orders])
    for grid in sorted({max(1, round(g0 * f)) for f in mode["sweep_grids"]}):
        groups.append([pynelo_method("nrnmm", poly_ord=p, nrn_N=grid) for p in orders])
    return groups


def run_sweep(runner, prob, peers):
    print(f"Sweep: {prob.dim}D double, N = {prob.n}  (error over {prob.ref_kind})", flush=True)
    dtype, dname = np.float64, "double"
    end = time.monotonic() + runner.mode["sweep_seconds"]
    for group in sweep_methods(prob.n, prob.dim, runner.mode):
        prev = None
        for method in group:
            p = method.settings["poly_ord"]
            if time.monotonic() > end:
                runner.dead[("sweep", method.label)] = f"sweep time budget of {runner.mode['sweep_seconds']:g} s spent"
            # The M2L-type work grows like the square of the (p + 1)^DIM nodes.
            predict = (prev, ((p + 1) / p) ** (2 * prob.dim)) if prev else None
            row = runner.run_case(method, prob, dtype, ("sweep", method.label), predict, part="sweep")
            if row["status"] == "ok":
                prev = (prob.n, row["wall_median"])
            elif row["status"] == "failed":
                break
    # Points of comparison; the main run may already have measured them on this problem.
    for method in [pynelo_method("exact")] + peers:
        if prob.dim not in method.dims or dtype not in method.dtypes:
            continue
        done = [r for r in runner.out if r["part"] == "main" and r["status"] == "ok" and r["label"] == method.label
                and (r["dim"], r["n"], r["dtype"]) == (prob.dim, prob.n, dname)]
        if done:
            runner.record(dict(done[0], part="sweep"))
        else:
            runner.run_case(method, prob, dtype, ("sweep", method.label), None, part="sweep")


# ---------------------------------------------------------------- report

def git_commit():
    try:
        rev = subprocess.run(["git", "-C", HERE, "rev-parse", "--short=12", "HEAD"], capture_output=True,
                             text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", HERE, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return rev + (" (with uncommitted changes)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def machine():
    model, mem = platform.processor() or "unknown", None
    try:
        with open("/proc/cpuinfo") as f:
            model = next((ln.split(":", 1)[1].strip() for ln in f if ln.startswith("model name")), model)
        with open("/proc/meminfo") as f:
            mem = next((int(ln.split()[1]) / 2**20 for ln in f if ln.startswith("MemTotal")), None)
    except OSError:
        pass
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else None
    return dict(cores=os.cpu_count(), cpu=model, memory_gib=mem, load_average_at_start=load,
                system=platform.platform())


def metadata_block(args, peer_notes):
    versions = {name: peer_version(name) for name in ("numpy", "scipy", "fmm3dpy", "pykeops", "keopscore",
                                                      "matplotlib")}
    argv = sys.argv[1:] if args.argv is None else args.argv
    return dict(command=" ".join(["python bench/run.py"] + argv),
                date=time.strftime("%Y-%m-%d %H:%M:%S %Z"), machine=machine(), pynelo_commit=git_commit(),
                pynelo_module=getattr(pynelo, "__file__", "?"), python=platform.python_version(),
                versions=versions, threads={v: os.environ.get(v) for v in ("OMP_NUM_THREADS",
                                                                             "OPENBLAS_NUM_THREADS")},
                mode=args.mode, clock=args.clock, peer_notes=peer_notes)


def fmt_n(n):
    e = int(round(math.log10(n))) if n > 0 else 0
    return f"1e{e}" if 10**e == n else str(n)


def cell(row):
    if row is None:
        return ""
    if row["status"] == "ok":
        return f"{row['median']:.3g} / {row['error']:.1e}"
    return "skipped" if row["status"] == "skipped" else "failed"


def markdown(meta, rows):
    m = meta["machine"]
    v = meta["versions"]
    ran = {r["method"][5:] for r in rows if r["method"].startswith("peer:") and r["status"] == "ok"}
    dists = {"fmm3dpy": "fmm3dpy", "pykeops": "pykeops", "direct": "scipy"}
    peers = ", ".join(f"{d} {v[d]}" for name, d in dists.items() if name in ran) or "none run"
    clock = "wall-clock" if meta["clock"] == "wall" else "CPU"
    lines = ["# pynelo benchmark", "",
             f"- Command: `{meta['command']}` ({meta['date']})",
             f"- Machine: {m['cores']} cores, {m['cpu']}"
             + (f", {m['memory_gib']:.0f} GiB" if m["memory_gib"] else "")
             + (f"; load average {m['load_average_at_start']:.2f} at start, {meta['load_average_at_end']:.2f} at end"
                if None not in (m["load_average_at_start"], meta["load_average_at_end"]) else ""),
             f"- pynelo commit {meta['pynelo_commit']}; Python {meta['python']}, NumPy {v['numpy']}; peers: {peers}",
             f"- Threads for peers: OMP_NUM_THREADS={meta['threads']['OMP_NUM_THREADS'] or 'unset'}"
             " (pynelo is single-threaded)",
             "- Kernel 1/|x-y|, sources uniform in the unit cube, targets moved off the sources by about half the mean "
             f"spacing, weights in [0.5, 1.5). Each cell: median {clock} time [s] / relative L2 error against "
             "\"exact\" in double. Default Depth and nrn_N come from the solvers' own rules.", ""]
    loads = [x for x in (m["load_average_at_start"], meta["load_average_at_end"]) if x is not None]
    if m["cores"] and loads and max(loads) > m["cores"]:
        lines.append(f"- The machine was busy (load average above {m['cores']}): wall-clock times are inflated; "
                     "the CPU times in results.json (or --clock cpu) are the steadier numbers.")
    for note_key, note in meta["peer_notes"].items():
        lines.append(f"- {note_key}: {note}")
    for name, note in meta["unavailable"].items():
        lines.append(f"- {name}: not measured, it fails on the smallest problem: {note}")
    rows = [r for r in rows if r["method"] not in meta["unavailable"] or r["status"] == "ok"]
    main = [r for r in rows if r["part"] == "main"]
    for dim in sorted({r["dim"] for r in main}, reverse=True):
        sub = [r for r in main if r["dim"] == dim]
        sizes = sorted({r["n"] for r in sub})
        refs = {r["n"]: r["reference"] for r in sub}
        lines += ["", f"## {dim}D", "",
                  "Error over: " + "; ".join(f"N={fmt_n(n)}: {refs[n]}" for n in sizes), "",
                  "| method | precision | " + " | ".join(f"N={fmt_n(n)}" for n in sizes) + " |",
                  "|---|---|" + "---|" * len(sizes)]
        seen = []
        for r in sub:
            if (r["label"], r["dtype"]) not in seen:
                seen.append((r["label"], r["dtype"]))
        for label, dtype in seen:
            by_n = {r["n"]: r for r in sub if r["label"] == label and r["dtype"] == dtype}
            lines.append(f"| {label} | {dtype} | " + " | ".join(cell(by_n.get(n)) for n in sizes) + " |")
        lines += [""] + notes(sub)
    sweep = [r for r in rows if r["part"] == "sweep"]
    if sweep:
        n = sweep[0]["n"]
        lines += ["", f"## Sweep: error against time (3D, double, N={fmt_n(n)}, error over {sweep[0]['reference']})",
                  "", "| method | time [s] | rel. L2 error |", "|---|---|---|"]
        lines += [f"| {r['label']} | {r['median']:.3g} | {r['error']:.2e} |" for r in sweep if r["status"] == "ok"]
        lines += [""] + notes(sweep)
    return "\n".join(lines) + "\n"


def notes(rows):
    """One line per method and reason, instead of one per cell."""
    grouped = {}
    for r in rows:
        if r["status"] != "ok":
            grouped.setdefault((r["label"], r["status"], r["note"]), []).append(f"{r['dtype']} N={fmt_n(r['n'])}")
    if not grouped:
        return []
    out = ["Not measured:", ""]
    for (label, status, note), where in grouped.items():
        out.append(f"- {label} ({', '.join(where)}): {status}: {note}")
    return out


def save_figure(plt, fig, axes, outdir, name, legend_size):
    for ax in axes:
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=legend_size)
    fig.tight_layout()
    fig.savefig(os.path.join(outdir, name), dpi=110)
    plt.close(fig)
    return name


def plots(rows, outdir, clock):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "plots not written: matplotlib not installed (pip install matplotlib)"
    main = [r for r in rows if r["part"] == "main" and r["status"] == "ok"]
    dims = sorted({r["dim"] for r in main}, reverse=True)
    written = []
    if dims:
        fig, axes = plt.subplots(1, len(dims), figsize=(6 * len(dims), 5), squeeze=False)
        for ax, dim in zip(axes[0], dims):
            labels = []
            for r in main:
                if r["dim"] == dim and r["label"] not in labels:
                    labels.append(r["label"])
            colors = plt.get_cmap("tab20").colors
            for i, label in enumerate(labels):
                peer = any(r["label"] == label and r["method"].startswith("peer:") for r in main)
                for dtype, style in (("double", "-"), ("float", "--")):
                    pts = sorted((r["n"], r["median"]) for r in main
                                 if r["dim"] == dim and r["label"] == label and r["dtype"] == dtype)
                    if pts:
                        ax.loglog(*zip(*pts), style, marker="s" if peer else "o", color=colors[i % 20],
                                  linewidth=1 if peer else 1.8, label=f"{label} ({dtype})")
            ax.set(title=f"{dim}D, kernel 1/|x-y|", xlabel="N (targets = sources)", ylabel=f"{clock} time [s]")
        written.append(save_figure(plt, fig, axes[0], outdir, "time_vs_n.png", legend_size=6))
    sweep = [r for r in rows if r["part"] == "sweep" and r["status"] == "ok"]
    if sweep:
        fig, ax = plt.subplots(figsize=(8, 6))
        lines = {}
        for r in sweep:
            if r["method"] in FAST:
                s = dict(r["settings"])
                p = s.pop("poly_ord")
                s.pop("trans_sym_flag", None)
                name = r["method"] + " " + ", ".join(f"{k}={v}" for k, v in s.items())
                lines.setdefault(name, []).append((r["median"], max(r["error"], 1e-17), p))
        markers = {"fmm": "o", "tree": "s", "nrnmm": "^"}
        for i, (name, pts) in enumerate(lines.items()):
            t, e, p = zip(*pts)
            ax.loglog(t, e, "-", marker=markers[name.split()[0]], color=f"C{i % 10}", label=name + " (poly_ord 1..)")
            for ti, ei, pi in pts:
                ax.annotate(str(pi), (ti, ei), fontsize=6, xytext=(2, 2), textcoords="offset points")
        for r in sweep:
            if r["method"].startswith("peer:"):
                ax.loglog(r["median"], max(r["error"], 1e-17), "k", marker="*", linestyle="none", markersize=9)
                ax.annotate(r["label"], (r["median"], max(r["error"], 1e-17)), fontsize=6, xytext=(3, -8),
                            textcoords="offset points")
            elif r["method"] == "exact":
                ax.axvline(r["median"], color="gray", linestyle=":", label="pynelo exact (double)")
        ax.set(title=f"Error against time, 3D double, N={fmt_n(sweep[0]['n'])} (numbers: poly_ord)",
               xlabel=f"{clock} time [s]", ylabel="relative L2 error")
        written.append(save_figure(plt, fig, [ax], outdir, "error_vs_time.png", legend_size=7))
    return "plots: " + ", ".join(written) if written else "no plots: nothing measured"


# ---------------------------------------------------------------- entry

def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--quick", action="store_const", dest="mode", const="quick", help="smaller sizes, minutes")
    group.add_argument("--smoke", action="store_const", dest="mode", const="smoke", help="tiny sizes, no peers")
    parser.add_argument("--out", default=os.path.join(HERE, "results"), help="output folder (default bench/results)")
    parser.add_argument("--no-peers", action="store_true", help="pynelo only")
    parser.add_argument("--no-sweep", action="store_true", help="skip the poly_ord/Depth sweep")
    parser.add_argument("--no-plots", action="store_true", help="write no PNG files")
    parser.add_argument("--threads", default="1",
                        help="OMP/BLAS threads for the peers (default 1); set before NumPy loads, so it takes "
                             "effect when run as a script")
    parser.add_argument("--dims", default="3,2,1", help="dimensions to run (default 3,2,1)")
    parser.add_argument("--sample", type=int, default=1000, help="targets in the error sample above --full-ref-max")
    parser.add_argument("--full-ref-max", type=int, default=10**4, help="largest N with the error over all targets")
    parser.add_argument("--max-case-seconds", type=float, help="skip a case predicted to take longer")
    parser.add_argument("--matvec-gb", type=float, default=1.0, help="largest exact_matvec matrix (default 1 GB)")
    parser.add_argument("--clock", choices=("wall", "cpu"), default="wall",
                        help="time shown in tables and plots (both are in the JSON); cpu is steadier on a busy "
                             "machine and fair while every code runs on one thread")
    parser.add_argument("--seed", type=int, default=2026)
    args = parser.parse_args(argv)
    args.mode = args.mode or "full"
    args.argv = argv
    mode = dict(MODES[args.mode], matvec_gb=args.matvec_gb, clock=args.clock)
    dims = [int(d) for d in args.dims.split(",")]
    mode["sizes"] = {d: s for d, s in mode["sizes"].items() if d in dims}
    if args.max_case_seconds:
        mode["max_case_seconds"] = args.max_case_seconds

    peers, peer_notes = ([], {}) if args.no_peers or not mode["peers"] else peer_methods()
    meta = metadata_block(args, peer_notes)
    print(f"pynelo benchmark ({args.mode}); commit {meta['pynelo_commit']}; "
          f"{meta['machine']['cores']} cores, {meta['machine']['cpu']}", flush=True)
    for name, note in peer_notes.items():
        print(f"  peer {name}: {note}", flush=True)

    cache = {}

    def problems(dim, n):
        if (dim, n) not in cache:
            cache.clear()  # one problem at a time: the large ones are hundreds of MB
            cache[(dim, n)] = make_problem(dim, n, args.seed, args.full_ref_max, args.sample)
        return cache[(dim, n)]

    runner = Runner(mode)
    run_main(runner, bench_methods() + peers, problems)
    if not args.no_sweep and 3 in dims:
        # One more fmm3dpy accuracy for its error-against-time curve.
        extra = [fmm3d_method(1e-9)] if any(m.name == "peer:fmm3dpy" for m in peers) else []
        run_sweep(runner, problems(3, mode["sweep_n"]), peers + extra)

    os.makedirs(args.out, exist_ok=True)
    meta["unavailable"] = runner.unavailable
    meta["load_average_at_end"] = os.getloadavg()[0] if hasattr(os, "getloadavg") else None
    meta["plots"] = "plots not written (--no-plots)" if args.no_plots else plots(runner.out, args.out, args.clock)
    table = markdown(meta, runner.out) + f"\n{meta['plots']}\n"
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(table)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(dict(meta=meta, results=runner.out), f, indent=1, default=str)
    print("\n" + table, flush=True)
    print(f"written to {args.out}", flush=True)
    return runner.out


if __name__ == "__main__":
    main()
