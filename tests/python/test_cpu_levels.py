"""The compiled CPU levels: which one loads, forcing one, refusing what the CPU cannot run.

That every level gives the same bits is tests/check_reproducible.py's job (run by
the test command at every level this CPU runs)."""
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import pynelo
from pynelo import _api, _core, _tuning

CONFIG = pynelo.show_config(mode="dicts")
RUNNABLE = [lv for lv in CONFIG["built_levels"] if lv in CONFIG["cpu_levels"]]
WIDTH = {"x86-64-v2": 16, "x86-64-v3": 32, "x86-64-v4": 64, "armv8-a": 16}


def run_forced(level, code):
    env = {k: v for k, v in os.environ.items() if k != _core.ENV}
    if level is not None:
        env[_core.ENV] = level
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)


def test_the_highest_runnable_level_loads_by_default():
    if os.environ.get(_core.ENV):
        pytest.skip(f"{_core.ENV} is set")
    assert CONFIG["level"] == RUNNABLE[-1]
    assert CONFIG["vector_bytes"] == WIDTH[CONFIG["level"]]
    assert pynelo._pynelo.cpu_level == CONFIG["level"]


def test_show_config_prints_the_level_and_the_cpu(capsys):
    assert pynelo.show_config() is None
    out = capsys.readouterr().out
    assert f"level running:    {CONFIG['level']}" in out and CONFIG["cpu"]["name"] in out
    assert f"planner constants: measured on {CONFIG['planner_constants']}" in out
    # the vendor the planner's constants are keyed by, as the kernel reports it
    if sys.platform.startswith("linux") and CONFIG["cpu"]["machine"] == "x86_64":
        with open("/proc/cpuinfo") as f:
            want = next(line.split(":", 1)[1].strip() for line in f if line.startswith("vendor_id"))
        assert CONFIG["cpu"]["vendor"] == want and want in out
    with pytest.raises(ValueError, match="mode"):
        pynelo.show_config(mode="json")


@pytest.mark.parametrize("level", RUNNABLE)
def test_a_forced_level_runs_and_sums(level):
    code = ("import numpy as np, pynelo\n"
            "c = pynelo.show_config(mode='dicts')\n"
            "x = np.random.default_rng(0).random((300, 3))\n"
            "print(c['level'], c['vector_bytes'], c['reason'], pynelo.kernel_sum(x, x, np.ones(300), "
            "skip_coincident=True, method='exact').sum().hex())")
    r = run_forced(level, code)
    assert r.returncode == 0, r.stderr
    got_level, width, *reason, value = r.stdout.split()
    assert (got_level, int(width)) == (level, WIDTH[level])
    assert " ".join(reason) == f"forced by {_core.ENV}"
    ref = run_forced(RUNNABLE[0], code).stdout.split()[-1]
    assert value == ref  # same bits as the lowest level


@pytest.mark.parametrize("value, message", [
    ("x86-64-v9", "is not a CPU level"),
    ("avx2", "is not a CPU level"),
])
def test_an_unknown_level_is_refused_on_import(value, message):
    r = run_forced(value, "import pynelo")
    assert r.returncode == 1 and "ImportError" in r.stderr and message in r.stderr


def test_a_level_the_cpu_does_not_run_is_refused_not_run():
    above = [lv for lv in CONFIG["built_levels"] if lv not in CONFIG["cpu_levels"]]
    if not above:
        pytest.skip("this CPU runs every built level")
    r = run_forced(above[-1], "import pynelo")
    assert r.returncode == 1, (r.returncode, r.stderr)  # an ImportError, not a signal
    assert "this CPU does not run that level" in r.stderr


# (built, supported, forced) -> level, or the error's words
CHOICES = [
    (["x86-64-v2", "x86-64-v3", "x86-64-v4"], ["x86-64-v2", "x86-64-v3"], "", "x86-64-v3"),
    (["x86-64-v2", "x86-64-v3", "x86-64-v4"], ["x86-64-v2", "x86-64-v3", "x86-64-v4"], "", "x86-64-v4"),
    (["x86-64-v2", "x86-64-v3"], ["x86-64-v2", "x86-64-v3", "x86-64-v4"], "", "x86-64-v3"),
    (["x86-64-v3"], ["x86-64-v2"], "", "this CPU runs x86-64-v2"),
    (["x86-64-v2", "x86-64-v3"], [], "", "needs at least x86-64-v2"),
    (["x86-64-v2", "x86-64-v3"], ["x86-64-v2", "x86-64-v3"], "x86-64-v2", "x86-64-v2"),
    (["x86-64-v2", "x86-64-v3"], ["x86-64-v2", "x86-64-v3", "x86-64-v4"], "x86-64-v4", "has no module"),
    (["armv8-a"], ["armv8-a"], "", "armv8-a"),
]


@pytest.mark.parametrize("built, supported, forced, want", CHOICES)
def test_level_choice(built, supported, forced, want):
    if want in _core.KNOWN:
        assert _core._choose(built, supported, forced)[0] == want
    else:
        with pytest.raises(ImportError, match=want):
            _core._choose(built, supported, forced)


def test_objects_pickle_under_one_module_name_whatever_the_level():
    s = pynelo.nelod3()
    data = pickle.dumps(s)
    assert b"_pynelo_" not in data and type(pickle.loads(data)) is pynelo.nelod3
    assert np.isfinite(pynelo.kernel_sum(np.zeros((1, 3)), np.ones((1, 3)), np.ones(1))).all()


# (vendor, level) -> the cost table the planner takes: a vendor's own measurement,
# else the level's, else the fallback (ARM, another vendor)
ZEN5, XEON, ZEN3 = (_tuning._COST_BY_CPU[k] for k in (("AuthenticAMD", "x86-64-v4"), ("GenuineIntel", "x86-64-v4"),
                                                     (_tuning.ANY, "x86-64-v3")))
KEYS = [
    ("AuthenticAMD", "x86-64-v4", ZEN5, 1.15),
    ("GenuineIntel", "x86-64-v4", XEON, 0.55),
    ("AuthenticAMD", "x86-64-v3", ZEN3, 1.52),
    ("GenuineIntel", "x86-64-v3", ZEN3, 0.55),  # Intel measured at v4 only: the level's costs, Intel's ratio
    ("HygonGenuine", "x86-64-v4", XEON, 1.2),
    ("", "armv8-a", ZEN3, 1.2),
]


@pytest.mark.parametrize("vendor, level, cost, fast_direct", KEYS)
def test_the_planner_constants_are_the_vendor_and_level_measured(vendor, level, cost, fast_direct):
    assert _tuning._for_cpu(_tuning._COST_BY_CPU, vendor, level) is cost
    assert _tuning._for_cpu(_tuning._FAST_DIRECT_BY_CPU, vendor, level) == fast_direct
    # the adaptive and compressed-M2L constants come from the same CPU as COST
    key = _tuning._cpu_key(_tuning._COST_BY_CPU, vendor, level)
    assert _tuning._for_cpu(_tuning._ADAPTIVE_COST_BY_CPU, vendor, level) is _tuning._ADAPTIVE_COST_BY_CPU[key]
    # and so do the switches of the cost model that go with them
    for table in (_tuning._M2L_COMPRESSED_COST_BY_CPU, _tuning._FAR_FILL_DIMS_BY_CPU,
                  _tuning._FAR_FILL_AGAINST_ADAPTIVE_BY_CPU, _tuning._PARTNER_FILL_CROWDED_BY_CPU,
                  _tuning._DEPTH_STOPS_RISING_BY_CPU):
        assert _tuning._for_cpu(table, vendor, level) is table[key if key in table else ("*", "*")]


def test_the_running_cpu_plans_with_its_own_constants():
    assert _tuning.COST is _tuning._for_cpu(_tuning._COST_BY_CPU, _core.vendor, _core.level)
    assert CONFIG["planner_constants"] == _tuning.COST_MEASURED_ON
    with pytest.raises(KeyError, match="no fallback"):
        _tuning._for_cpu({("AuthenticAMD", "x86-64-v4"): 1}, "GenuineIntel", "x86-64-v4")


def _use_constants(monkeypatch, vendor, level):
    """The planner's constants and switches as on a CPU of this vendor and level."""
    def of(table):
        return _tuning._for_cpu(table, vendor, level)
    monkeypatch.setattr(_tuning, "COST", of(_tuning._COST_BY_CPU))
    monkeypatch.setattr(_tuning, "ADAPTIVE_COST", of(_tuning._ADAPTIVE_COST_BY_CPU))
    compressed = of(_tuning._M2L_COMPRESSED_COST_BY_CPU)
    monkeypatch.setattr(_tuning, "M2L_COMPRESSED", {**_tuning.M2L_COMPRESSED, **compressed})
    for name in ("FAR_FILL_DIMS", "FAR_FILL_AGAINST_ADAPTIVE", "PARTNER_FILL_CROWDED", "DEPTH_STOPS_RISING"):
        monkeypatch.setattr(_tuning, name, of(getattr(_tuning, f"_{name}_BY_CPU")))
    fast = of(_tuning._FAST_DIRECT_BY_CPU)
    monkeypatch.setattr(_tuning, "FAST_DIRECT", dict.fromkeys(_tuning.FAST_DIRECT, fast))
    monkeypatch.setattr(_tuning, "FAST_RSQRT_FASTER", fast < 1.0)


def _plan_cases():
    rng = np.random.default_rng(21)
    n = 20000

    def sphere():
        v = rng.standard_normal((n, 3))
        return v / np.linalg.norm(v, axis=1)[:, None]

    def clusters(dim):
        return rng.random((8, dim))[rng.integers(0, 8, n)] + 0.03 * rng.standard_normal((n, dim))

    def plane():
        x = rng.random((n, 3))
        x[:, 2] = 0
        return x
    for name, make in (("uniform", lambda: rng.random((n, 3))), ("sphere", sphere), ("clusters", lambda: clusters(3)),
                       ("plane", plane), ("clusters 2D", lambda: clusters(2)), ("line", lambda: rng.random((n, 1)))):
        t, s = make(), make()
        for tol in (1e-3, 1e-6):
            sv = _api._plan(t, s, tol=tol, threads=1).solver
            kind = sv.get_solver_type()
            yield (f"{kind} p{sv.get_poly_ord()}" + (f" D{sv.get_Depth()}" if kind == "fmm" else "")
                   + (" c" if sv.get_m2l_compression() > 0 else ""))


# Plans the cost model gave on every CPU but the Zen 5 before its 3D model of
# the occupied far field (whose switches are keyed with its constants): the
# other CPUs' tables keep planning as they were fitted.
RECORDED_PLANS = {  # per case of _plan_cases, in order: solver, p, Depth, c = compressed
    ("GenuineIntel", "x86-64-v4"):
        "fmm p2 D4 c; fmm p5 D4 c; fmm p2 D4 c; fmm p5 D4 c; adaptive_fmm p2; adaptive_fmm p5 c; "
        "adaptive_fmm p3; adaptive_fmm p6; fmm p3 D7; fmm p6 D7; fmm p2 D12; fmm p6 D11",
    ("AuthenticAMD", "x86-64-v3"):
        "fmm p2 D4; adaptive_fmm p5 c; fmm p2 D4; adaptive_fmm p5 c; adaptive_fmm p2; adaptive_fmm p5 c; "
        "adaptive_fmm p3; adaptive_fmm p6; fmm p3 D7; fmm p6 D7; fmm p2 D12; fmm p6 D11",
    ("AuthenticAMD", "x86-64-v2"):
        "fmm p2 D4; fmm p5 D4 c; fmm p2 D4; adaptive_fmm p5 c; adaptive_fmm p2 c; adaptive_fmm p5 c; "
        "adaptive_fmm p3 c; adaptive_fmm p6 c; fmm p3 D7; fmm p6 D6; fmm p2 D12; fmm p6 D12",
}


@pytest.mark.parametrize("key", list(RECORDED_PLANS))
def test_the_other_cpus_plan_as_their_tables_were_fitted(monkeypatch, key):
    _use_constants(monkeypatch, *key)
    assert "; ".join(_plan_cases()) == RECORDED_PLANS[key]
