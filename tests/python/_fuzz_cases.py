"""Kernel-sum cases run in child processes, so that an input which kills the
interpreter (a signal, an abort, a hang, runaway memory) is reported as a
failure naming that input instead of taking the test run down.

Shared by test_crash_safety.py, test_fuzz.py and bench/fuzz.py. A case is a
dict: {"id": ..., "code": source} runs the source with this module's names in
scope (AssertionError means a wrong result); {"id": ..., "fuzz": params} runs
one generated solve (see run_fuzz). The child prints "S i" before case i and
"R i <json outcome>" after it, so the parent knows which case was running when
the child died.
"""
import ctypes
import json
import math
import os
import pickle
import select
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

MEMORY_LIMIT = 4 << 30  # a missing memory guard fails fast instead of swapping
CASE_TIMEOUT = 60.0
IMPORT_RETRY = 120.0  # pynelo may be mid-reinstall: retry the import this long
ALLOWED_ERRORS = (RuntimeError, ValueError, TypeError, MemoryError, pickle.PickleError)
SOLVERS = ("exact", "exact_matvec", "fmm", "adaptive_fmm", "tree", "nrnmm")
FAST = ("fmm", "adaptive_fmm", "tree", "nrnmm")
CLASS_NAMES = ("nelod1", "nelof1", "nelod2", "nelof2", "nelod3", "nelof3")
HERE = os.path.dirname(os.path.abspath(__file__))


class Wrong(AssertionError):
    """A call that returned (or failed) without crashing but broke a promise."""


def cls_info(name):
    import pynelo
    return getattr(pynelo, name), (np.float64 if name[4] == "d" else np.float32), int(name[-1])


# ---------------------------------------------------------------- child side

def raw_pickle(cls, state, with_state=True):
    """Pickle bytes that create cls through __new__ and restore `state` with
    __setstate__, as pickle does, whatever the state holds (or no state)."""
    head = b"\x80\x02c" + f"{cls.__module__}\n{cls.__qualname__}\n".encode() + b")\x81"  # GLOBAL, (), NEWOBJ
    body = pickle.dumps(state, protocol=2)[2:-1] + b"b" if with_state else b""  # the state, BUILD
    return head + body + b"."


def solve_new(s, t, w, src, dtype=None):
    """ans of one solve (w None: the unweighted form), into a new array."""
    dtype = dtype or (np.float64 if type(s).__name__[4] == "d" else np.float32)
    ans = np.zeros(len(t), dtype)
    s.solve(t, src, ans) if w is None else s.solve(t, w, src, ans)
    return ans


def exact_of(s, t, w, src, abs_weights=False):
    """The "exact" solve of a copy of s (same kernel and settings)."""
    e = s.__copy__()
    e.set_solver_type("exact")
    if abs_weights and w is not None:
        w = np.abs(w)
    return solve_new(e, t, w, src)


def rel_err(ans, ref, scale=None):
    ans, ref = np.asarray(ans, np.float64), np.asarray(ref, np.float64)
    scale = ref if scale is None else np.asarray(scale, np.float64)
    # both norms of values near 1e154 and above would overflow: divide by the largest first
    m = float(np.abs(scale).max(initial=0.0))
    if not m > 0:
        return float(np.abs(ans - ref).max(initial=0.0))
    return float(np.linalg.norm((ans - ref) / m) / np.linalg.norm(scale / m))


def assert_like_exact(s, t, w, src, bound):
    """Solves with s; where "exact" is finite, the sums must agree within
    bound (relative L2, scaled by the sum with |w|); where "exact" is inf the
    solver must not give a finite number."""
    ans = solve_new(s, t, w, src)
    ref = exact_of(s, t, w, src)
    fin = np.isfinite(ref)
    if fin.any():
        scale = exact_of(s, t, w, src, abs_weights=True)[fin]
        err = rel_err(ans[fin], ref[fin], scale)
        assert err <= bound, f"{s.get_solver_type()}: relative error {err:.3g} > {bound:g} against exact " \
                             f"(ans {ans[fin][:4]}, exact {ref[fin][:4]})"
    assert not np.isfinite(ans[~fin]).any(), f"finite results {ans[~fin][:4]} where exact gives {ref[~fin][:4]}"
    return ans


def null_ctypes_kernel(dtype=np.float64, one_point=False):
    """A ctypes function pointer of the right signature holding NULL."""
    ct = ctypes.c_double if dtype == np.float64 else ctypes.c_float
    args = (ctypes.POINTER(ct),) * (1 if one_point else 2)
    return ctypes.CFUNCTYPE(ct, *args)()


def fake_low_level_callable(address=0, dtype=np.float64):
    """An object that looks like a scipy.LowLevelCallable with the given function address."""
    t = "double" if dtype == np.float64 else "float"
    cls = type("LowLevelCallable", (), {"__module__": "scipy._lib._ccallback"})
    obj = cls()
    obj.signature, obj.function, obj.user_data = f"{t} (const {t} *, const {t} *)", address, None
    return obj


def _describe(e):
    return {"status": "error", "type": type(e).__qualname__, "module": type(e).__module__,
            "allowed": isinstance(e, ALLOWED_ERRORS) and bool(str(e).strip()), "msg": str(e)[:600]}


def execute(case):
    """Runs one case in this process; returns its outcome as a JSON-able dict."""
    try:
        if "code" in case:
            import pynelo
            scope = dict(globals(), pynelo=pynelo)
            exec(compile(case["code"], f"<case {case['id']}>", "exec"), scope)
            info = scope.get("RESULT")
        else:
            info = run_fuzz(case["fuzz"])
    except AssertionError as e:
        return {"status": "wrong", "msg": str(e)[:1500]}
    except BaseException as e:  # noqa: B902 - everything but a crash is an outcome
        return _describe(e)
    return {"status": "ok", "info": info}


def child_main(path, start):
    """Runs cases[start:] of the pickled list at path, reporting each."""
    import faulthandler
    import resource
    import warnings
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    warnings.simplefilter("ignore")  # overflow in building extreme inputs is intended
    faulthandler.enable()  # a crash prints the Python line it happened in
    with open(path, "rb") as f:
        cases = pickle.load(f)
    import pynelo  # noqa: F401 - an import failure is reported before any case
    print("READY", flush=True)
    for i in range(start, len(cases)):
        print(f"S {i}", flush=True)
        out = execute(cases[i])
        print(f"R {i} {json.dumps(out, default=repr)}", flush=True)


# --------------------------------------------------------------- parent side

def _signal_name(rc):
    try:
        return signal.Signals(-rc).name
    except ValueError:
        return f"signal {-rc}"


def _run_child(path, start, timeout, cases):
    """Runs cases start.. in one child: ({index: outcome}, index it died in or None, death outcome)."""
    code = f"import sys; sys.path.insert(0, {HERE!r}); import _fuzz_cases as f; f.child_main({path!r}, {start})"
    env = dict(os.environ, OMP_NUM_THREADS=os.environ.get("OMP_NUM_THREADS", "1"))
    with tempfile.TemporaryFile() as err:  # a file: a chatty child cannot block on a full pipe
        proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=err, env=env)
        results, current, ready, buf, death = {}, None, False, b"", None
        limit = timeout + 30  # the import counts as a case
        deadline = time.monotonic() + limit
        fd = proc.stdout.fileno()
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    death = {"status": "timeout", "msg": f"no result within {limit:g} s (a hang, or unbounded work)"}
                    break
                ready_fds, _, _ = select.select([fd], [], [], min(left, 1.0))
                if not ready_fds:
                    continue
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    line = line.decode()
                    if line == "READY":
                        ready = True
                    elif line.startswith("S "):
                        current = int(line.split()[1])
                        limit = cases[current].get("timeout", timeout)
                        deadline = time.monotonic() + limit
                    elif line.startswith("R "):
                        _, i, rest = line.split(" ", 2)
                        results[int(i)] = json.loads(rest)
                        current = None
        finally:
            if proc.poll() is None:
                proc.kill()
            rc = proc.wait()
            proc.stdout.close()
        err.seek(0)
        errtext = err.read()[-3000:].decode(errors="replace")
    if death:
        return results, current, death
    if not ready:
        return results, None, {"status": "noimport", "msg": errtext}
    if current is None and rc == 0:
        return results, None, None
    how = _signal_name(rc) if rc < 0 else f"exit status {rc}"
    errtext = errtext.split("\nExtension modules:")[0][-1500:]  # faulthandler's list of modules is noise
    return results, current, {"status": "crash", "msg": f"child died: {how}; stderr: {errtext}"}


def run_cases(cases, timeout=CASE_TIMEOUT, fresh=False, confirm=True):
    """Outcomes of all cases, in order. Cases share a child (a new child goes
    on after a crash) unless fresh; a crash in a shared child is re-run alone
    to tell whether the case itself or an earlier one caused it."""
    fd, path = tempfile.mkstemp(suffix=".pkl", prefix="pynelo_cases_")
    outcomes = [None] * len(cases)
    try:
        with os.fdopen(fd, "wb") as f:
            pickle.dump(cases, f)
        start, waited = 0, 0.0
        while start < len(cases):
            if fresh:
                with open(path, "wb") as f:
                    pickle.dump(cases[:start + 1], f)
            results, died_in, death = _run_child(path, start, timeout, cases)
            if death and death["status"] == "noimport":
                if waited >= IMPORT_RETRY:
                    raise RuntimeError("the child cannot import pynelo:\n" + death["msg"])
                time.sleep(5)
                waited += 5
                continue
            for i, out in results.items():
                outcomes[i] = out
            if death is None:
                start = max(results, default=start - 1) + 1
                continue
            i = died_in if died_in is not None else max(results, default=start - 1) + 1
            if i >= len(cases):
                break
            outcomes[i] = death
            if confirm and not fresh and i > start:
                alone = run_cases([cases[i]], timeout, fresh=True, confirm=False)[0]
                if alone["status"] not in ("crash", "timeout"):
                    death["msg"] += (f"\n(case {i} alone gives {alone['status']}: an earlier case of the batch "
                                     f"may have caused it, from case {start} on)")
            start = i + 1
    finally:
        os.unlink(path)
    return outcomes


def failure(outcome, expect="safe", match=None):
    """None when outcome fits expect, else the reason. expect: "safe" (a
    result or an allowed error), "error" (an allowed error), "ok" (a result);
    match: words all found in the error message (case-insensitive; "_" may
    be a space)."""
    st = outcome["status"]
    if st in ("crash", "timeout", "wrong"):
        return f"{st}: {outcome['msg']}"
    if st == "error" and not outcome["allowed"]:
        return f"raised {outcome['module']}.{outcome['type']} (not an allowed kind, or no message): {outcome['msg']}"
    if expect == "error" and st != "error":
        return "succeeded where an error was expected"
    if expect == "ok" and st != "ok":
        return f"raised {outcome['type']}: {outcome['msg']}"
    if match and st == "error":
        msg = outcome["msg"].lower()
        missing = [w for w in match if w.lower() not in msg and w.lower().replace("_", " ") not in msg]
        if missing:
            return f"error message lacks {missing}: {outcome['type']}: {outcome['msg']}"
    return None


# ---------------------------------------------------------------- fuzz cases

FLOAT_LIMITS = {np.float64: (5e-324, 1e300, 1.7e308), np.float32: (1e-45, 1e37, 3.4e38)}


def points(spec, dim, dtype):
    """Points from a small spec {kind, n, seed, scale, offset}: kinds uniform,
    cluster, dup (few distinct points repeated), plane, line, grid, subnormal
    (multiples of the smallest subnormal), mixed (half at scale, half at
    1/scale), special (a non-finite coordinate)."""
    n, kind = spec["n"], spec["kind"]
    rng = np.random.default_rng(spec["seed"])
    x = rng.random((n, dim))
    unit = x
    if kind == "cluster":
        x = 0.5 + 1e-6 * rng.standard_normal((n, dim))
    elif kind == "dup":
        x = rng.random((max(1, n // 8), dim))[rng.integers(0, max(1, n // 8), n)]
    elif kind == "plane":
        x[:, rng.integers(0, dim)] = rng.random()
    elif kind == "line":
        x = rng.random(dim) + rng.random((n, 1)) * rng.standard_normal(dim)
    elif kind == "grid":
        x = np.floor(x * 4) / 4
    tiny, _, huge = FLOAT_LIMITS[dtype]
    with np.errstate(over="ignore", under="ignore", invalid="ignore"):
        if kind == "subnormal":
            x = rng.integers(0, 4, (n, dim)) * tiny
        else:
            x = x * spec["scale"] + spec["offset"]
        if kind == "mixed" and n:
            x[: n // 2] = unit[: n // 2] / spec["scale"]
        if kind == "special" and n:
            x[rng.integers(0, n), rng.integers(0, dim)] = [np.nan, np.inf, -np.inf, huge * 2][rng.integers(0, 4)]
        return np.asarray(x, dtype)


def weights(spec, n, dtype):
    """The weights (or dipoles, with dim: (n, dim)) of a spec; "complex" and
    "object" (one None among numbers) are lossy arrays every entry refuses."""
    if spec == "none":
        return None
    if spec in LOSSY:
        return lossy(spec, (n,))
    rng = np.random.default_rng(n + 7)
    w = {"ones": np.ones(n), "positive": rng.random(n) + 0.5, "signed": rng.standard_normal(n),
         "zero": np.zeros(n), "huge": np.full(n, FLOAT_LIMITS[dtype][2] / 2)}.get(spec)
    if w is None:  # "inf" / "nan": one special weight
        w = np.ones(n)
        if n:
            w[n // 2] = np.inf if spec == "inf" else np.nan
    return np.asarray(w, dtype)


LOSSY = ("complex", "object")


def lossy(spec, shape):
    if spec == "complex":
        return np.ones(shape) + 0.5j
    a = np.ones(shape).astype(object)
    if a.size:
        a.flat[a.size // 2] = None
    return a


def _raise(x, y):
    raise ValueError("this kernel refuses")


def py_kernel(name, dim):
    """Kernels given from Python by name (JSON-able): well-behaved and broken ones."""
    def inv(x, y):
        r = math.hypot(*(a - b for a, b in zip(x, y)))
        return 1.0 / r if r else math.inf
    def vec(x, y):
        with np.errstate(divide="ignore"):
            return 1.0 / np.sqrt(((x - y) ** 2).sum(1))
    return {"py_invdist": (inv, False), "py_str": (lambda x, y: "1", False), "py_none": (lambda x, y: None, False),
            "py_complex": (lambda x, y: 1j, False), "py_array": (lambda x, y: np.ones(2), False),
            "py_raise": (_raise, False), "vec_invdist": (vec, True),
            "vec_badshape": (lambda x, y: np.ones(len(x) + 1), True),
            "vec_str": (lambda x, y: np.array(["a"] * len(x)), True)}[name]


def configure(s, params, dtype, t, src):
    """Applies the settings of params in order; a refused setting is recorded and skipped."""
    refused = []
    for name, value in params["settings"]:
        try:
            if name == "domain" and value == "points":
                s._set_domain_of_points(t, src)
            elif name == "domain" and value == "around":  # a cube twice the points' extent around them
                pts = np.concatenate([t, src]).astype(np.float64)
                lo, hi = pts.min(0), pts.max(0)
                length = float((hi - lo).max()) or 1.0
                s.set_domain(lo - length / 2, 2 * length)
            elif name == "domain":
                s.set_domain(None) if value is None else s.set_domain(value[0], value[1])
            elif name == "kernel":
                if value in (None, "null_ctypes", "fake_llc") or value.startswith(("py_", "vec_")):
                    if value is None:
                        s.set_fn2(None)
                    elif value == "null_ctypes":
                        s.set_fn2(null_ctypes_kernel(dtype))
                    elif value == "fake_llc":
                        s.set_fn2(fake_low_level_callable(0, dtype))
                    else:
                        fn, vec = py_kernel(value, 0)
                        s.set_fn2(fn, vectorized=True) if vec else s.set_fn2(fn)
                else:
                    kname, eps = value.split(":")
                    s.set_kernel(kname, float(eps))
            else:
                getattr(s, "set_" + name)(value)
                if name in FLAGS and not isinstance(value, bool):
                    raise Wrong(f"set_{name} took {value!r}: a flag is True or False")
        except ALLOWED_ERRORS as e:
            if not str(e).strip():
                raise
            refused.append(name)
    return refused


def _comparable(params, s, t, w, src, dtype):
    """Whether "exact" is a fair yardstick for this successful fast solve:
    the default-shaped kernel, poly_ord >= 2, finite data and sums, points not
    far from the origin relative to their spread, kernel values well inside
    the float range."""
    kernels = [v for k, v in params["settings"] if k == "kernel"]
    if kernels and kernels[-1] not in ("inverse_distance:1", "inverse_distance:2"):
        return False
    if s.get_poly_ord() < 2 or len(t) == 0 or len(src) == 0 or params["weights"] in ("huge", "inf", "nan"):
        return False  # huge weights overflow the fast solvers' moments: by the arithmetic
    pts = np.concatenate([t, src]).astype(np.float64)
    if not np.isfinite(pts).all() or (w is not None and not np.isfinite(w).all()):
        return False
    spread = float((pts.max(0) - pts.min(0)).max())
    far = float(np.abs(pts).max())
    if spread == 0 or far > spread * (1e6 if dtype == np.float64 else 1e1):
        return False
    d = np.sqrt(((t[:, None, :].astype(np.float64) - src[None, :, :]) ** 2).sum(-1))
    d = d[d > 0]
    fi = np.finfo(dtype)
    # Pairs closer than the coordinates resolve relative to the cube (points
    # at 1e-8 and 1e8 together in float32) are beyond any solver's accuracy.
    return d.size > 0 and d.min() > 1e6 / float(fi.max) and d.max() < float(fi.max) / 1e6 \
        and 1 / d.max() > float(fi.tiny) * 1e6 and spread / d.min() < 1e-2 / float(fi.eps)


def run_fuzz(params):
    """One generated case: configure a solver (possibly through a pickled,
    edited state), solve, and check what can be checked: after a failure the
    object and ans are unchanged; a successful fast solve agrees with "exact"."""
    import pynelo
    cls, dtype, dim = cls_info(params["cls"])
    t = points(params["targets"], dim, dtype) if params["targets"] != "same" else None
    src = points(params["sources"], dim, dtype)
    if t is None:
        t = src.copy()
    w = weights(params["weights"], len(src), dtype)
    if params.get("api") == "kernel_sum":
        kw = dict(params["kernel_sum"])
        shape = list(_kernel_sum(pynelo, t, src, w, kw).shape)
        if params["weights"] in LOSSY:
            raise Wrong(f"kernel_sum took {params['weights']} weights")
        return {"shape": shape}
    s = cls()
    refused = configure(s, params, dtype, t, src)
    edit = params.get("pickle")
    if edit == "roundtrip":
        s2 = pickle.loads(pickle.dumps(s))
        assert repr(s2) == repr(s), f"pickle round trip changed the settings: {s!r} -> {s2!r}"
        s = s2
    elif edit:
        st = s.__getstate__()
        for key, value in edit:
            if value == "<delete>":
                st.pop(key, None)
            else:
                st[key] = value
        s = pickle.loads(raw_pickle(cls, st))
    before = repr(s)
    sentinel = np.full(len(t), 12345.0, dtype)
    ans = sentinel.copy()
    grad = np.full((len(t), dim), 12345.0, dtype)
    dipoles = params.get("dipoles")
    try:
        if dipoles is not None:
            n = lossy(dipoles, (len(src), dim)) if dipoles in LOSSY else np.ones((len(src), dim), dtype)
            s.solve_full(t, w, n, src, ans, grad)
        else:
            s.solve(t, src, ans) if w is None else s.solve(t, w, src, ans)
    except ALLOWED_ERRORS:
        if repr(s) != before:
            raise Wrong(f"a failed solve changed the object: {before} -> {repr(s)}")
        if not (np.array_equal(ans, sentinel) and np.all(grad == 12345.0)):
            raise Wrong("a failed solve wrote into ans or grad")
        raise
    if params["weights"] in LOSSY or dipoles in LOSSY:
        raise Wrong(f"a solve took {params['weights']} weights / {dipoles} dipoles")
    if dipoles is not None:
        return {"refused": refused}
    info = {"refused": refused}
    if s.get_solver_type() in FAST and _comparable(params, s, t, w, src, dtype):
        ref = exact_of(s, t, w, src)
        if np.isfinite(ref).all():
            err = rel_err(ans, ref, exact_of(s, t, w, src, abs_weights=True))
            info["err"] = err
            if not err <= 1e-1:
                raise Wrong(f"{s!r}: relative L2 error {err:.3g} against exact (ans {ans[:3]}, exact {ref[:3]})")
    return info


def _kernel_sum(pynelo, t, src, w, kw):
    out = pynelo.kernel_sum(t, src, w, **kw)
    if kw.get("kernel", "inverse_distance") != "inverse_distance" or kw.get("method") in ("exact", "exact_matvec"):
        return out
    pts = np.concatenate([t, src]).astype(np.float64)
    fi = np.finfo(out.dtype)
    if len(t) and len(src) and np.isfinite(pts).all() and (w is None or np.abs(w).sum() < fi.max / 1e6):
        ref = pynelo.kernel_sum(t, src, w, method="exact", skip_coincident=kw.get("skip_coincident", False))
        scale = pynelo.kernel_sum(t, src, None if w is None else np.abs(w), method="exact",
                                  skip_coincident=kw.get("skip_coincident", False))
        spread = float((pts.max(0) - pts.min(0)).max())
        if np.isfinite(ref).all() and np.isfinite(scale).all() and spread > 0 and \
                float(np.abs(pts).max()) < spread * float(1 / fi.eps) / 1e4 and np.abs(ref).max() < fi.max / 1e6 \
                and np.abs(scale).min() > float(fi.tiny) * 1e6:
            tol = kw.get("tol") or (1e-6 if out.dtype == np.float64 else 1e-5)
            err = rel_err(out, ref, scale)
            if not err <= min(100 * tol, 1e-1):
                raise Wrong(f"kernel_sum({kw}): relative L2 error {err:.3g} against exact, tol {tol:g}")
    return out


def fuzz_snippet(params):
    """A standalone Python reproducer of a fuzz case, the arrays written out."""
    _, dtype, dim = cls_info(params["cls"])
    src = points(params["sources"], dim, dtype)
    t = src if params["targets"] == "same" else points(params["targets"], dim, dtype)
    w = None if params["weights"] in LOSSY else weights(params["weights"], len(src), dtype)
    dt = "np.float64" if dtype == np.float64 else "np.float32"

    def arr(a):
        return f"np.array({np.asarray(a, np.float64).tolist()!r}, {dt})".replace("inf", "np.inf").replace(
            "nan", "np.nan")
    empty = f"np.zeros((0, {dim})"
    lines = ["import numpy as np, pickle, pynelo, sys\nfrom math import inf, nan",
             f"t = {arr(t).replace('np.array([]', empty)}", f"src = {arr(src).replace('np.array([]', empty)}",
             f"w = {arr(w) if w is not None else None}"]
    if params["weights"] in LOSSY:
        lines[-1] = f"sys.path.insert(0, {HERE!r}); import _fuzz_cases as fz; w = fz.lossy({params['weights']!r}, (len(src),))"
    if params.get("api") == "kernel_sum":
        lines.append(f"print(pynelo.kernel_sum(t, src, w, **{params['kernel_sum']!r}))")
        return "\n".join(lines)
    lines += [f"s = pynelo.{params['cls']}()", "def apply(call):  # a refused setting is skipped, as the fuzzer does",
              "    try:\n        call()\n    except (RuntimeError, ValueError, TypeError) as e:\n"
              "        print('refused:', e)"]
    for name, value in params["settings"]:
        if name == "domain" and value == "points":
            call = "s._set_domain_of_points(t, src)"
        elif name == "domain" and value == "around":
            lines.append("pts = np.concatenate([t, src]).astype(float); lo = pts.min(0); "
                         "length = (pts.max(0) - lo).max() or 1.0")
            call = "s.set_domain(lo - length / 2, 2 * length)"
        elif name == "domain":
            call = "s.set_domain(None)" if value is None else f"s.set_domain({value[0]!r}, {value[1]!r})"
        elif name == "kernel" and value is not None and ":" in value:
            k, e = value.split(":")
            call = f"s.set_kernel({k!r}, {float(e)!r})"
        elif name == "kernel":
            lines.append(f"sys.path.insert(0, {HERE!r}); import _fuzz_cases as fz")
            call = {None: "s.set_fn2(None)", "null_ctypes": f"s.set_fn2(fz.null_ctypes_kernel({dt}))",
                    "fake_llc": f"s.set_fn2(fz.fake_low_level_callable(0, {dt}))"}.get(value)
            if call is None:
                vec = ", vectorized=True" if value.startswith("vec_") else ""
                call = f"s.set_fn2(fz.py_kernel({value!r}, {dim})[0]{vec})"
        else:
            call = f"s.set_{name}({value!r})"
        lines.append(f"apply(lambda: {call})")
    if params.get("pickle") == "roundtrip":
        lines.append("s = pickle.loads(pickle.dumps(s))")
    elif params.get("pickle"):
        lines.append(f"st = s.__getstate__(); edits = {params['pickle']!r}")
        lines.append("for k, v in edits: st.pop(k, None) if v == '<delete>' else st.__setitem__(k, v)")
        lines.append(f"sys.path.insert(0, {HERE!r}); import _fuzz_cases as fz")
        lines.append("s = pickle.loads(fz.raw_pickle(type(s), st))")
    lines.append(f"ans = np.zeros(len(t), {dt})")
    if params.get("dipoles") is not None:
        lines.append(f"sys.path.insert(0, {HERE!r}); import _fuzz_cases as fz")
        lines.append(f"n = fz.lossy({params['dipoles']!r}, (len(src), {dim})) if {params['dipoles']!r} in fz.LOSSY "
                     f"else np.ones((len(src), {dim}), {dt})")
        lines.append(f"s.solve_full(t, w, n, src, ans, np.zeros((len(t), {dim}), {dt}))\nprint(ans)")
        return "\n".join(lines)
    lines.append("s.solve(t, src, ans) if w is None else s.solve(t, w, src, ans)\nprint(ans)")
    return "\n".join(lines)


# ------------------------------------------------------------ case generator
# One generator serves Hypothesis (test_fuzz.py) and the longer campaign of
# bench/fuzz.py: it asks `pick(options)` for each choice, which either
# strategy draws or a seeded random generator answer. Arrays come from a seed,
# so a case is a small dict that a child rebuilds exactly.

POINT_KINDS = ("uniform", "cluster", "dup", "plane", "line", "grid", "subnormal", "mixed", "special")
SCALES = (1.0, 1e-8, 1e8, 1e-150, 1e150, 1e-300, 1e300, 1e-310, 1e38, 1e-38)
OFFSETS = (0.0, 0.5, -3.0, 1e6, 1e12, -1e300, 1e-300, 1e30)
BUILTIN_KERNELS = ("inverse_distance:1", "inverse_distance:2", "yukawa:0.5", "log:1", "gaussian:3",
                   "exponential:1", "matern52:2", "thin_plate_spline:1", "cubic:1", "gaussian:-1", "log:nan",
                   "nope:1", "gaussian:1e155", "inverse_multiquadric:1e100", "matern52:1e154")
# The flag settings, and values for them: only bools may be taken.
FLAGS = ("skip_coincident", "fast_arithmetic", "separable_translations", "chebyshev_recurrence")
FLAG_VALUES = (True, False, 2, -1, float("nan"), 1.0, None, "no", 0)
PY_KERNELS = ("py_invdist", "py_str", "py_none", "py_complex", "py_array", "py_raise", "vec_invdist",
              "vec_badshape", "vec_str")
STATE_KEYS = ("version", "solver_type", "poly_ord", "Depth", "nrn_N", "trans_sym_flag", "leaf_size", "threads",
              "skip_coincident", "domain", "domain_bounds", "kernel_setter", "kernel", "vectorized")
STATE_VALUES = (None, "<delete>", 0, 1, 2, 3, 4, -1, -2, 31, 40, 2 ** 31, -2 ** 40, 0.5, float("nan"),
                float("inf"), "fmm", "nrnmm", "bogus", "set_kernel", "set_fn2", "set_fn1", "", b"x", True, False,
                (), ((0.0, 0.0), 1.0), ((0.0,), 1.0), ((0.0, 0.0, 0.0), 1e300), ((-1.0, -1.0), (2.0, 2.0)),
                ((0.0, 0.0, 0.0), (1.0, 1.0, 1.0)), ((1.0,), (0.0,)), ("gaussian", 2.0), ("log", -1.0), ("x",),
                [1, 2], {"a": 1})
PARTNERS = {1: 3, 2: 27, 3: 189}
SLOTS = {1: 4, 2: 40, 3: 316}
MAX_WORK = 3e8  # kernel values and products a case may cost: a second or so


def point_spec(pick, n_max):
    return {"kind": pick(POINT_KINDS), "n": pick(tuple(range(0, 9)) + (12, 20, 33, 64, n_max)),
            "seed": pick(range(1000)), "scale": pick(SCALES), "offset": pick(OFFSETS)}


def _work(solver, dim, p, depth, nrn, n, trans_sym, python_kernel):
    """A rough upper bound of the kernel evaluations and products of a solve."""
    nodes = (max(p, 0) + 1) ** dim
    if solver in ("exact", "exact_matvec") or p < 0:
        work = n * n
    elif solver == "nrnmm":
        boxes = min(n, max(nrn, 1) ** dim) if nrn > 0 else n
        work = boxes * boxes * nodes * nodes + n * nodes
    else:
        levels = depth if depth > 0 else 12  # adaptive_fmm and an automatic Depth: bounded by the points
        boxes = n * levels
        work = boxes * PARTNERS[dim] * nodes * nodes + (SLOTS[dim] * levels * nodes * nodes if trans_sym == 1 else 0)
    return work * (300 if python_kernel else 1)


def clean_point_spec(pick, n_max, dtype_char):
    scales = (1.0, 1e-8, 1e8, 1e-150, 1e150) if dtype_char == "d" else (1.0, 1e-8, 1e8, 1e-15, 1e15)
    return {"kind": pick(POINT_KINDS[:6] + ("mixed",)), "n": pick((1, 2, 5, 12, 40, 100, n_max)),
            "seed": pick(range(1000)), "scale": pick(scales), "offset": pick((0.0, 0.5, -3.0, 1e3))}


def draw_clean_case(pick, n_max=300):
    """A valid configuration of a fast solver on finite points with the
    default-shaped kernel: its result is checked against "exact"."""
    cls = pick(CLASS_NAMES)
    dim = int(cls[-1])
    sources = clean_point_spec(pick, n_max, cls[4])
    targets = "same" if pick((False, True)) else clean_point_spec(pick, n_max, cls[4])
    n = sources["n"] + (sources["n"] if targets == "same" else targets["n"])
    solver = pick(FAST)
    p, depth, nrn, trans_sym = pick(range(2, 9)), pick((-1, -1, 1, 2, 3, 4, 6)), pick((-1, -1, 2, 5, 10)), pick((0, 1))
    while p > 2 and _work(solver, dim, p, depth, nrn, n, trans_sym, False) > MAX_WORK:
        p -= 1
    settings = [("solver_type", solver), ("poly_ord", p), ("Depth", depth), ("nrn_N", nrn),
                ("trans_sym_flag", trans_sym), ("leaf_size", pick((1, 3, 20, 192))),
                ("skip_coincident", pick((False, True))),
                ("kernel", pick(("inverse_distance:1", "inverse_distance:2")))]
    domain = pick((None, None, "points", "around"))
    if domain:
        settings.append(("domain", domain))
    return {"cls": cls, "api": "class", "targets": targets, "sources": sources, "settings": settings,
            "weights": pick(("none", "ones", "positive", "signed")),
            "pickle": pick((None, None, None, "roundtrip"))}


def draw_state_case(pick):
    """A clean configuration restored from its pickled state after 1-3 edits."""
    params = draw_clean_case(pick, n_max=100)
    params["pickle"] = [(pick(STATE_KEYS), pick(STATE_VALUES)) for _ in range(pick((1, 1, 2, 3)))]
    return params


def draw_case(pick, n_max=200):
    """Params of one fuzz case (see run_fuzz): a third clean (checked against
    "exact"), the rest anything."""
    if pick((False, False, True)):
        return draw_clean_case(pick)
    cls = pick(CLASS_NAMES)
    dim = int(cls[-1])
    api = pick(("class",) * 6 + ("kernel_sum",))
    sources = point_spec(pick, n_max)
    targets = "same" if pick((False, False, True)) else point_spec(pick, n_max)
    w = pick(("none", "ones", "positive", "positive", "signed", "zero", "huge", "inf", "nan") + LOSSY)
    params = {"cls": cls, "api": api, "targets": targets, "sources": sources, "weights": w, "settings": []}
    n = sources["n"] + (sources["n"] if targets == "same" else targets["n"])
    if api == "kernel_sum":
        kw = {"method": pick(("auto",) + SOLVERS + ("bogus",)), "tol": pick((None, 1e-2, 1e-4, 1e-6, 1e-9, 0.0,
                                                                               -1.0, float("nan"), 1e-12))}
        if pick((False, True)):
            kw["skip_coincident"] = pick((True, True, 2, None))
        if pick((False, False, True)):
            kw[pick(("verify", "fast_arithmetic"))] = pick(FLAG_VALUES)
        if pick((False, False, True)):
            kw["kernel"] = pick(("gaussian", "yukawa", "log", "bogus"))
            kw["epsilon"] = pick((1.0, 0.5, -1.0, float("inf"), 1e155))
        if pick((False, False, True)):
            kw["domain"] = pick((([0.0] * dim, 1.0), ([-1e3] * dim, 1e4), ([0.0] * dim, 0.0), ([0.0], 2.0)))
        if kw["tol"] is not None and kw["tol"] < 1e-10 and kw["method"] in FAST + ("auto",):
            kw["tol"] = 1e-10  # the planner's poly_ord for tiny tols is legitimately expensive
        params["kernel_sum"] = kw
        return params
    solver = pick(SOLVERS + FAST + ("bogus",))
    settings = [("solver_type", solver)]
    kernel = pick((None,) * 12 + BUILTIN_KERNELS + PY_KERNELS + ("none", "null_ctypes", "fake_llc"))
    python_kernel = kernel is not None and kernel.startswith(("py_", "vec_"))
    p = pick(tuple(range(-2, 13)))
    depth = pick((-1, -1, 0, 1, 2, 3, 4, 5, 8, 12))
    nrn = pick((-1, -1, 1, 2, 3, 8, 40))
    trans_sym = pick((0, 1, 1, 2, -1))
    if python_kernel:  # every kernel value is a Python call
        p, depth, nrn = min(p, 1), min(depth, 3), min(nrn, 4)
    while p > -2 and _work(solver, dim, p, depth, nrn, n, trans_sym, python_kernel) > MAX_WORK:
        p -= 1
    settings += [("poly_ord", p), ("Depth", depth), ("nrn_N", nrn), ("trans_sym_flag", trans_sym)]
    if pick((False, True)):
        settings.append(("leaf_size", pick((1, 2, 5, 192, 0, -3))))
    if pick((False, True)):
        settings.append(("skip_coincident", True))
    if pick((False, False, True)):
        settings.append((pick(FLAGS), pick(FLAG_VALUES)))
    if pick((False, False, True)):
        settings.append(("threads", pick((1, 2, 0, -1))))
    domain = pick((None, None, "points", "unit", "wide", "bad", "wrong_dim"))
    if domain is not None:
        settings.append(("domain", {"points": "points", "unit": ([0.0] * dim, 1.0),
                                    "wide": ([-1e301] * dim, 1e302), "bad": ([0.0] * dim, -1.0),
                                    "wrong_dim": ([0.0] * (dim % 3 + 1), 1.0)}[domain]))
    if kernel is not None:
        settings.append(("kernel", None if kernel == "none" else kernel))
    params["settings"] = [settings[0]] + [settings[i] for i in pick_order(pick, len(settings) - 1, 1)]
    if pick((False,) * 5 + (True,)):
        params["dipoles"] = pick(("real",) + LOSSY)  # solve_full
    if pick((False, False, False, True)):
        params["pickle"] = "roundtrip"
    elif pick((False, False, False, True)):
        params["pickle"] = [(pick(STATE_KEYS), pick(STATE_VALUES)) for _ in range(pick((1, 1, 2, 3)))]
    return params


def pick_order(pick, n, first):
    """Indices first..first+n-1 in a picked order (settings applied in any order)."""
    rest = list(range(first, first + n))
    out = []
    while rest:
        out.append(rest.pop(pick(range(len(rest))) if len(rest) > 1 else 0))
    return out


def random_picker(rng):
    """pick() answered by a numpy Generator (bench/fuzz.py)."""
    def pick(options):
        options = list(options)
        return options[int(rng.integers(len(options)))]
    return pick
