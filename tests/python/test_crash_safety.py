"""No input reachable from Python ends the process.

Every case runs in a child interpreter limited to 4 GB of address space
(_fuzz_cases.py): a signal, an abort or a hang is a failure naming the input;
otherwise the child ends with a result or an exception of an allowed kind
(RuntimeError, ValueError, TypeError, MemoryError, pickle errors) with a
message. Where the sound result is clear (a finite sum), it is also checked
against "exact".
"""
import textwrap

import pytest

from _fuzz_cases import CLASS_NAMES, FAST, SOLVERS, failure, run_cases


def case(id, code, expect="safe", match=None, timeout=60):
    return {"id": id, "code": textwrap.dedent(code), "expect": expect, "match": match, "timeout": timeout}


def run_one(c):
    outcome = run_cases([c], fresh=True)[0]
    why = failure(outcome, c["expect"], c["match"])
    assert why is None, f"{c['id']}: {why}\ninput:\n{c['code']}"
    return outcome


# Sources at the smallest subnormal, targets at 0 (an infinite sum) and at a
# distance (a finite one, which must match "exact"); fmm and tree at the
# default Depth and at a fixed deeper one.
SUBNORMAL = """
cls, dt, dim = cls_info("{cls}")
tiny = 5e-324 if dt == np.float64 else 1e-45
src = np.full((3, dim), tiny, dt)
t = np.zeros((40, dim), dt)
t[20:] = np.linspace(0.5, 1.0, 20)[:, None]
for depth, p in [(-1, 1), (-1, 4), (3, 4), (5, 1)]:
    for a, b in [(t[:2], src), (t, src), (src, t)]:
        s = pynelo.{cls}()
        s.set_solver_type("{solver}")
        s.set_Depth(depth)
        s.set_poly_ord(p)
        assert_like_exact(s, a, np.ones(len(b), dt), b, 1e-2 if p > 1 else 1)
"""

# Extreme but finite coordinates. `check` is the relative error bound against
# "exact", or None where the direct loop itself over- or underflows (only
# "no crash" is asserted there).
SCALES = [
    ("huge", "rng.uniform(-1, 1, (n, dim)) * big", None),
    ("large", "rng.uniform(-1, 1, (n, dim)) * (1e150 if dt == np.float64 else 1e18)", 1e-2),
    ("mixed_extreme", "np.where(rng.random((n, 1)) < 0.5, tiny * 1e16, big) * rng.random((n, dim))", None),
    ("mixed", "np.where(rng.random((n, 1)) < 0.5, 1e-150 if dt == np.float64 else 1e-15, "
              "1e150 if dt == np.float64 else 1e15) * rng.random((n, dim))", 1e-2),
    ("all_at_big", "np.full((n, dim), big)", None),
    ("big_plus_spread", "big + rng.random((n, dim)) * big * 1e-10", None),
    ("plane_big", "np.concatenate([rng.random((n, dim - 1)) * big, np.full((n, 1), -big)], 1)[:, :dim]", None),
]
EXTREME = """
cls, dt, dim = cls_info("{cls}")
rng = np.random.default_rng(1)
tiny, big = (5e-324, 1e300) if dt == np.float64 else (1e-45, 1e37)
n = 300
x = ({expr}).astype(dt)
w = (rng.random(n) + 0.5).astype(dt)
for solver in {solvers}:
    s = pynelo.{cls}()
    s.set_solver_type(solver)
    s.set_poly_ord(4)
    if {check} is None:
        solve_new(s, x[:150], w[150:], x[150:])
        solve_new(s, x, w, x)
    else:
        assert_like_exact(s, x[:150], w[150:], x[150:], {check})
"""

# Points that the bounding cube, rounded in the class's precision, leaves
# outside: two float32 points 3e-6 apart near -2.5 (the cube's origin rounds
# above the smaller coordinate), and clusters of such points.
ROUNDED_CUBE = """
cls, dt, dim = cls_info("{cls}")
pairs = [(np.array([[-2.500002145767212, -2.4999992847442627]]), np.array([[-2.4999990463256836, -2.499999761581421]]))]
rng = np.random.default_rng(0)
for scale in (1e-6, 1e-7, 1e-12):
    x = -2.5 + scale * rng.standard_normal((60, 2))
    pairs.append((x[:30], x[30:]))
for k, (t, src) in enumerate(pairs):
    t, src = np.resize(t, (len(t), dim)).astype(dt), np.resize(src, (len(src), dim)).astype(dt)
    for depth in (-1, 3, 6, 10):
        s = cls()
        s.set_solver_type("{solver}")
        s.set_Depth(depth)
        s.set_nrn_N(-1 if depth < 0 else 2 * depth)
        s.set_poly_ord(4)
        try:
            solve_new(s, t, np.ones(len(src), dt), src)
        except (MemoryError, RuntimeError):  # a grid too large for the machine
            continue
        # Boxes of a few units in the last place are beyond float32: only
        # float64 at the larger scales has a clear expected value.
        if dt == np.float64 and k < 3:
            assert_like_exact(s, t, np.ones(len(src), dt), src, 1e-2)
"""

# A pickled solver whose domain_bounds accept points outside its domain.
INCONSISTENT = """
import pickle
for name in ("nelod1", "nelod2", "nelof3"):
    cls, dt, dim = cls_info(name)
    s = cls()
    s.set_solver_type("{solver}")
    s.set_poly_ord(4)
    s.set_domain([0.0] * dim, 1.0)
    st = s.__getstate__()
    st["domain_bounds"] = ((-{wide},) * dim, (1 + {wide},) * dim)
    try:
        s2 = pickle.loads(raw_pickle(cls, st))
    except (ValueError, TypeError, RuntimeError, pickle.UnpicklingError):
        continue  # refused: sound
    rng = np.random.default_rng(0)
    x = (rng.random((200, dim)) * (1 + 2 * {wide}) - {wide}).astype(dt)
    try:
        ans = solve_new(s2, x[:100], np.ones(100, dt), x[100:])
    except RuntimeError:
        continue  # points outside the domain refused: sound
    ref = exact_of(s2, x[:100], np.ones(100, dt), x[100:])
    assert rel_err(ans, ref) < 1e-2, f"{{name}}: relative error {{rel_err(ans, ref):.3g}} against exact"
"""

# Objects that never got their state. `{how}` builds `s`.
NO_STATE = {
    "pickle_without_state": "s = pickle.loads(raw_pickle(cls, None, with_state=False))",
    "failed_setstate": """
s = cls.__new__(cls)
try:
    s.__setstate__({"version": 3, "solver_type": 5})
except Exception:
    pass
""",
}

# A NULL compiled kernel: refused when set, or when solving.
NULL_KERNELS = {
    "ctypes_fn2": "s.set_fn2(null_ctypes_kernel(dt))",
    "ctypes_fn1": "s.set_fn1(null_ctypes_kernel(dt, one_point=True))",
    "lowlevelcallable_fn2": "s.set_fn2(fake_low_level_callable(0, dt))",
    "lowlevelcallable_none": "llc = fake_low_level_callable(0, dt); llc.function = None; s.set_fn2(llc)",
    "numba_like": """
fake = type("CFunc", (), {"__module__": "numba.core.ccallback"})()
fake.ctypes, fake.address = null_ctypes_kernel(dt), 0
s.set_fn2(fake)""",
    "scipy_lowlevelcallable": """
import scipy
s.set_fn2(scipy.LowLevelCallable(null_ctypes_kernel(dt)))""",
}

# A NULL compiled gradient: refused when set or restored from a state.
NULL_GRADIENTS = {
    "ctypes_grad_fn1": "s.set_grad_fn1(ctypes.CFUNCTYPE(None, P, P)())",
    "ctypes_grad_fn2": "s.set_grad_fn2(ctypes.CFUNCTYPE(None, P, P, P)())",
    "lowlevelcallable": """
llc = fake_low_level_callable(0)
llc.signature = "void (const double *, const double *, double *)"
s.set_grad_fn2(llc)""",
    "restored_state": """
s.set_kernel("gaussian", 1.0)  # a kernel that pickles, for __getstate__
st = s.__getstate__()
st.update(grad_setter="set_grad_fn1", grad=ctypes.CFUNCTYPE(None, P, P)(), grad_vectorized=False)
s = cls.__new__(cls)
s.__setstate__(st)""",
}

TABLE = (
    [case(f"subnormal-{c}-{sv}", SUBNORMAL.format(cls=c, solver=sv)) for c in CLASS_NAMES for sv in SOLVERS]
    + [case(f"{name}-{c}", EXTREME.format(cls=c, expr=expr, solvers=SOLVERS, check=check))
       for name, expr, check in SCALES for c in ("nelod1", "nelof1", "nelod2", "nelod3", "nelof3")]
    + [case(f"rounded_cube-{c}-{sv}", ROUNDED_CUBE.format(cls=c, solver=sv)) for c in CLASS_NAMES for sv in FAST]
    + [case(f"inconsistent_domain_bounds-{sv}-{wide}", INCONSISTENT.format(solver=sv, wide=wide))
       for sv in FAST for wide in (10, 0.1)]
    + [case(f"no_state-{how}-solve", f"""
cls, dt, dim = cls_info("nelod2")
{NO_STATE[how]}
s.solve(np.zeros((2, 2)), np.ones((2, 2)), np.zeros(2))
""", "error") for how in NO_STATE]
    + [case(f"null_kernel-{k}-{sv}", f"""
cls, dt, dim = cls_info("nelod2")
s = cls()
s.set_solver_type("{sv}")
{textwrap.dedent(code)}
solve_new(s, np.zeros((2, 2)), np.ones(3), np.ones((3, 2)))
""", "error") for k, code in NULL_KERNELS.items() for sv in ("exact", "fmm")]
    + [case(f"null_gradient-{k}", f"""
import ctypes
cls, dt, dim = cls_info("nelod2")
P = ctypes.POINTER(ctypes.c_double)
s = cls()
s.set_fn1(lambda d: 1.0)
{textwrap.dedent(code)}
s.solve_gradient(np.zeros((2, 2)), np.ones(3), np.ones((3, 2)), np.zeros(2), np.zeros((2, 2)))
""", "error", ["NULL"]) for k, code in NULL_GRADIENTS.items()]
    + [case(f"poly_ord_30-{c}-{sv}{'-sym' if sym else ''}", f"""
cls, dt, dim = cls_info("{c}")
s = cls()
s.set_solver_type("{sv}")
s.set_poly_ord(30)
s.set_Depth(4)
s.set_nrn_N(40 if dim == 3 else -1)  # 3D "nrnmm": a grid of p = 30 boxes beyond memory
s.set_trans_sym_flag({sym})
x = np.random.default_rng(0).random((5000, dim)).astype(dt)
solve_new(s, x, np.ones(5000, dt), x)
""", "safe", ["bytes"] if sv == "nrnmm" else ["poly_ord"], timeout=30)
       for c in ("nelod3", "nelof3", "nelod2") for sv in ("fmm", "adaptive_fmm", "nrnmm", "tree")
       for sym in ((0, 1) if sv in ("fmm", "adaptive_fmm") else (0,))]
    + [case("exact_matvec_huge_matrix", """
s = pynelo.nelod1()
s.set_solver_type("exact_matvec")
x = np.linspace(0, 1, 200_000)[:, None]
solve_new(s, x, np.ones(len(x)), x + 0.5)
""", "error", ["bytes"]),
       case("Depth_31", """
s = pynelo.nelod3(); s.set_solver_type("fmm"); s.set_Depth(31)
solve_new(s, np.random.rand(10, 3), np.ones(10), np.random.rand(10, 3))
""", "error", ["Depth"]),
       case("nrn_N_huge", """
s = pynelo.nelod3(); s.set_solver_type("nrnmm"); s.set_nrn_N(2_000_000)
solve_new(s, np.random.rand(10, 3), np.ones(10), np.random.rand(10, 3))
""", "error", ["nrn_N"])]
    + [case(f"trans_sym_flag_{v}", f"pynelo.nelod2().set_trans_sym_flag({v})", "error", ["trans_sym_flag"])
       for v in (2, -1)]
    + [case(f"{what}_coordinates", f"""
s = pynelo.nelod2()
solve_new(s, {arr}, np.ones(2), np.ones((2, 2)))
""", "error") for what, arr in (("complex", "np.ones((2, 2)) * 1j"), ("None", "[[0.0, None], [1.0, 2.0]]"))]
    + [case(f"kernel_returns_{k}", f"""
s = pynelo.nelod2()
s.set_solver_type("fmm")
s.set_fn2(py_kernel("{k}", 2)[0])
solve_new(s, np.random.rand(4, 2), np.ones(3), np.random.rand(3, 2))
""", "error", ["kernel"]) for k in ("py_str", "py_none", "py_complex", "py_array")]
    + [case("empty_kernel", """
s = pynelo.nelod2(); s.set_fn2(None)
solve_new(s, np.random.rand(4, 2), np.ones(3), np.random.rand(3, 2))
""", "error", ["kernel"])]
    + [case(f"empty_sets-{c}", f"""
cls, dt, dim = cls_info("{c}")
for solver in {SOLVERS}:
    for nt, ns in ((0, 0), (0, 5), (5, 0)):
        s = cls(); s.set_solver_type(solver); s.set_poly_ord(3)
        ans = solve_new(s, np.random.rand(nt, dim).astype(dt), np.ones(ns, dt), np.random.rand(ns, dim).astype(dt))
        assert (ans == 0).all(), (solver, nt, ns, ans)
""") for c in CLASS_NAMES]
    + [case(f"refused_solve_keeps_settings-{sv}", f"""
s = pynelo.nelod2()
s.set_solver_type("{sv}")
before = repr(s)
t = np.random.rand(50, 2); t[7, 1] = np.nan
ans = np.full(50, 7.0)
try:
    s.solve(t, np.ones(40), np.random.rand(40, 2), ans)
except RuntimeError:
    pass
assert repr(s) == before, f"a refused solve changed the object: {{before}} -> {{s!r}}"
assert (ans == 7.0).all(), "a refused solve wrote into ans"
""") for sv in FAST]
    + [case(f"kernel_sum_far_from_origin-{m}", f"""
rng = np.random.default_rng(3)
t, src, w = rng.random((2000, 3)), rng.random((2000, 3)), rng.random(2000) + 0.5
for offset in (0.0, 1e12):
    ans = pynelo.kernel_sum(t + offset, src + offset, w, method="{m}", tol=1e-6)
    ref = pynelo.kernel_sum(t + offset, src + offset, w, method="exact")
    assert rel_err(ans, ref) <= 1e-6, f"offset {{offset:g}}: relative error {{rel_err(ans, ref):.3g}} > tol 1e-6"
""") for m in FAST]
    # lossy or odd arrays where the gradient and dipole methods take them, and
    # 1D gradients returning odd values: refused (or summed), never a crash
    + [case(f"solve_full_{arg}_{what}", f"""
x = np.random.rand(20, 3)
w, n = {"(" + value + ", None)" if arg == "weights" else "(None, " + value + ")"}
ans, grad = np.full(20, 7.0), np.full((20, 3), 7.0)
try:
    pynelo.nelod3().solve_full(x, w, n, x, ans, grad)
finally:
    assert (ans == 7.0).all() and (grad == 7.0).all(), "a refused solve wrote its outputs"
""", "error", ["real numbers"])
       for arg, shape in (("weights", "20"), ("dipoles", "(20, 3)"))
       for what, value in (("complex", f"np.ones({shape}) * 1j"), ("object_none", f"np.full({shape}, None)"),
                           ("object_numbers", f"np.ones({shape}).astype(object)"),
                           ("strings", f"np.full({shape}, '1')"))]
    + [case(f"solve_gradient_weights_{what}", f"""
x = np.random.rand(20, 2)
pynelo.nelof2().solve_gradient(x, {value}, x, np.zeros(20, np.float32), np.zeros((20, 2), np.float32))
""", "error", ["real numbers"]) for what, value in (("complex", "np.ones(20) + 1j"), ("object", "[None] * 20"))]
    + [case(f"grad_fn1_1d_returns_{what}", f"""
s = pynelo.nelod1()
s.set_fn1(lambda d: d[0] * d[0])
s.set_grad_fn1(lambda d: {value})
x = np.random.rand(6, 1)
ans, grad = np.zeros(6), np.zeros((6, 1))
s.solve_gradient(x, np.ones(6), x + 0.5, ans, grad)
""", expect, ["gradient"] if expect == "error" else None)
       for what, value, expect in (("complex", "1j", "error"), ("none", "None", "error"), ("string", "'1'", "error"),
                                   ("float32", "np.float32(2.0)", "safe"), ("nested", "[[1.0]]", "error"),
                                   ("nan", "float('nan')", "safe"))]
    + [case("dask_first_chunk_empty", """
import dask.array as da
import pynelo.dask
rng = np.random.default_rng(0)
t = da.from_array(rng.random((100, 2)), chunks=((0, 50, 50), (2,)))
out = pynelo.dask.kernel_sum(t, rng.random((80, 2)), np.ones(80), method="fmm")
np.asarray(out)
""")]
)


@pytest.mark.parametrize("c", TABLE, ids=lambda c: c["id"])
def test_no_input_crashes(c):
    run_one(c)


# Every method of an object that never got a state raises a clear error (a
# valid __setstate__ initialises it, and repr may describe it), in a child
# that goes on after a crash so all the bad methods are listed.
METHOD_CALLS = {
    "solve": ["(np.zeros((2, 2)), np.ones((2, 2)), np.zeros(2))", "(np.zeros((2, 2)), np.ones(2), np.ones((2, 2)), "
                                                                   "np.zeros(2))"],
    "set_fn1": ["(lambda d: 1.0)", "(lambda d: d[:, 0], vectorized=True)"],
    "set_fn2": ["(lambda x, y: 1.0)", "(None)"],
    "set_kernel": ["('gaussian', 2.0)"],
    "_set_progress": ["(None)"], "set_solver_type": ["('fmm')"],
    "set_nrn_N": ["(3)"], "set_poly_ord": ["(3)"], "set_Depth": ["(3)"], "set_trans_sym_flag": ["(1)"],
    "set_leaf_size": ["(5)"], "set_threads": ["(1)"], "set_skip_coincident": ["(True)"],
    "set_domain": ["(None)", "([0, 0], 1.0)"], "_set_domain_of_points": ["(np.zeros((2, 2)), np.ones((2, 2)))"],
    "_grid": ["(np.zeros((2, 2)), np.ones((2, 2)))"], "__deepcopy__": ["({})"],
    "__setstate__": ["(pynelo.nelod2().__getstate__())"], "__reduce_ex__": ["(2)"],
}
EXTRA_CALLS = ["pickle.dumps(s)", "copy.copy(s)", "copy.deepcopy(s)", "str(s)",
               "from pynelo import _testing; _testing.set_pruning(s, False)"]
MAY_SUCCEED = ("__setstate__", "__repr__", "str(s)")


def method_calls():
    import pynelo
    names = sorted(n for n in dir(pynelo.nelod2) if not n.startswith("__") or n in (
        "__repr__", "__copy__", "__deepcopy__", "__getstate__", "__setstate__", "__reduce_ex__"))
    calls = [(n, f"s.{n}{a}") for n in names if callable(getattr(pynelo.nelod2, n))
             for a in METHOD_CALLS.get(n, ["()"])]
    return calls + [(c, c) for c in EXTRA_CALLS]


@pytest.mark.parametrize("how", sorted(NO_STATE))
def test_every_method_of_an_object_without_state(how):
    calls = method_calls()
    cases = [case(f"{how}-{call}", f"""
import copy, pickle
cls, dt, dim = cls_info("nelod2")
{NO_STATE[how]}
{call}
""", "safe" if name in MAY_SUCCEED else "error", timeout=10) for name, call in calls]
    outcomes = run_cases(cases)
    bad = [f"{c['id']}: {why}" for c, o in zip(cases, outcomes) if (why := failure(o, c["expect"]))]
    assert not bad, f"{len(bad)} of {len(cases)} calls failed:\n" + "\n".join(bad)


# Pickled states: each field wrong, fields inconsistent, no state. The base
# state has every field in use (a fixed domain with its bounds, a built-in
# kernel with epsilon); each row edits it and restores through __setstate__
# (a plain dict when the value pickles, so the loads path is covered, else
# directly). A refused state names the field.
BASE_STATE = """
import pickle
from math import inf, nan
base = pynelo.nelod2()
base.set_solver_type("fmm"); base.set_poly_ord(3); base.set_Depth(3); base.set_nrn_N(4)
base.set_trans_sym_flag(1); base.set_leaf_size(20); base.set_threads(1); base.set_skip_coincident(True)
base._set_domain_of_points(np.zeros((1, 2)), np.array([[1.0, 0.5]]))
base.set_kernel("gaussian", 2.0)
st = base.__getstate__()
"""
BAD_FIELDS = [
    ("version", v) for v in (0, 4, 99, -1, "3", 3.5, None, "<delete>")] + [
    ("solver_type", v) for v in (5, None, b"fmm", "<delete>")] + [
    ("poly_ord", v) for v in ("3", 2.5, None, 2 ** 40, "<delete>")] + [
    ("Depth", v) for v in ("3", None, 2 ** 40)] + [
    ("nrn_N", v) for v in ("4", None, -2 ** 40)] + [
    ("trans_sym_flag", v) for v in (2, -1, "1", None)] + [
    ("leaf_size", v) for v in (0, -5, "20", None)] + [
    ("threads", v) for v in ("1", None, 2 ** 40)] + [
    ("skip_coincident", v) for v in ("yes", 2, None)] + [
    ("domain", v) for v in ("abc", 5, ((0.0, 0.0),), ((0.0, 0.0), -1.0), ((0.0, 0.0), 0.0),
                            ((float("nan"), 0.0), 1.0), ((0.0, 0.0), float("inf")), ((0.0, 0.0, 0.0), 1.0),
                            ((0.0,), 1.0), ((0.0, 0.0), "1"), (None, 1.0))] + [
    ("domain_bounds", v) for v in (((-10.0, -10.0), (10.0, 10.0)), ((0.5, 0.5), (0.4, 0.4)),
                                   ((0.0,), (1.0,)), "abc", ((float("nan"), 0.0), (1.0, 1.0)), None)] + [
    ("kernel_setter", v) for v in ("bogus", 5, "set_solver_type")] + [
    ("kernel", v) for v in (None, ("nope", 1.0), ("gaussian", -1.0), ("gaussian", float("nan")), ("gaussian",),
                            "gaussian", 5)] + [
    ("vectorized", v) for v in ("x", None)]
INCONSISTENT_STATES = {
    "domain_bounds_without_domain": "st['domain'] = None",
    "fn2_with_builtin_tuple": "st['kernel_setter'] = 'set_fn2'",
    "fn2_not_callable": "st['kernel_setter'] = 'set_fn2'; st['kernel'] = 5",
    "fn1_vectorized_not_callable": "st['kernel_setter'] = 'set_fn1'; st['kernel'] = 'x'; st['vectorized'] = True",
    "null_ctypes_kernel": "st['kernel_setter'] = 'set_fn2'; st['kernel'] = null_ctypes_kernel()",
    "fake_lowlevelcallable": "st['kernel_setter'] = 'set_fn2'; st['kernel'] = fake_low_level_callable(0)",
    "kernel_address_int": "st['kernel_setter'] = 'set_fn2'; st['kernel'] = 0",
    "state_not_a_dict": "st = [1, 2, 3]",
    "state_none": "st = None",
    "empty_state": "st = {}",
}


def state_case(id, edit, field):
    # A refused state must name the field; an accepted one must leave an object
    # that solves (or refuses to) without crashing.
    return case(id, BASE_STATE + textwrap.dedent(edit) + """
s = pynelo.nelod2.__new__(pynelo.nelod2)
try:
    data = pickle.dumps(st)
except Exception:
    s.__setstate__(st)
else:
    s = pickle.loads(raw_pickle(pynelo.nelod2, st))
RESULT = repr(s)
solve_new(s, np.random.rand(5, 2) * 0.5, np.ones(4), np.random.rand(4, 2) * 0.5)
""", "safe", [field] if field else None)


STATE_TABLE = ([state_case(f"{k}={v!r}", f"st.pop({k!r})" if v == "<delete>" else f"st[{k!r}] = {v!r}", k)
                for k, v in BAD_FIELDS]
               + [state_case(k, e, None) for k, e in INCONSISTENT_STATES.items()])
# Rows where accepting the state is itself the fault: the setter refuses the
# value, or the fields contradict each other.
MUST_REFUSE = {"trans_sym_flag=2", "trans_sym_flag=-1", "leaf_size=0", "leaf_size=-5", "version=0", "version=4",
               "version=99", "version=-1", "domain=((0.0, 0.0), -1.0)", "domain=((0.0, 0.0), 0.0)",
               "domain=((nan, 0.0), 1.0)", "domain=((0.0, 0.0), inf)", "domain=((0.0, 0.0, 0.0), 1.0)",
               "domain_bounds=((-10.0, -10.0), (10.0, 10.0))", "domain_bounds=((0.5, 0.5), (0.4, 0.4))",
               "domain_bounds=((nan, 0.0), (1.0, 1.0))", "domain_bounds_without_domain",
               "kernel=('nope', 1.0)", "kernel=('gaussian', -1.0)", "kernel=('gaussian', nan)",
               "kernel_setter='bogus'", "null_ctypes_kernel", "fake_lowlevelcallable", "kernel_address_int",
               "state_not_a_dict", "state_none", "empty_state", "fn2_not_callable", "fn1_vectorized_not_callable"}
for row in STATE_TABLE:
    if row["id"] in MUST_REFUSE:
        row["code"] = row["code"].replace("\nRESULT = repr(s)\n", "\nRESULT = repr(s)\nraise AssertionError("
                                          "f'accepted: {RESULT}')\n")


@pytest.fixture(scope="module")
def state_outcomes():
    return dict(zip([c["id"] for c in STATE_TABLE], run_cases(STATE_TABLE)))


@pytest.mark.parametrize("c", STATE_TABLE, ids=lambda c: c["id"])
def test_pickled_state_is_validated(c, state_outcomes):
    why = failure(state_outcomes[c["id"]], c["expect"], c["match"])
    assert why is None, f"state {c['id']}: {why}\ninput:\n{c['code']}"


@pytest.mark.parametrize("cls", CLASS_NAMES)
def test_valid_state_round_trips_bit_identically(cls):
    run_one(case(f"roundtrip-{cls}", f"""
import pickle
cls, dt, dim = cls_info("{cls}")
x = np.random.default_rng(0).random((300, dim)).astype(dt)
for solver in {SOLVERS}:
    s = cls()
    s.set_solver_type(solver); s.set_poly_ord(3); s.set_trans_sym_flag(1); s.set_leaf_size(17)
    s._set_domain_of_points(x, x)
    s.set_kernel("yukawa", 0.5)
    s2 = pickle.loads(pickle.dumps(s))
    assert repr(s2) == repr(s) and s2.__getstate__() == s.__getstate__(), (repr(s), repr(s2))
    a, b = solve_new(s, x[:150], x[150:, 0], x[150:]), solve_new(s2, x[:150], x[150:, 0], x[150:])
    assert a.tobytes() == b.tobytes(), solver
""", "ok"))
