"""The benchmark entry point (bench/run.py) on tiny sizes: it runs, reports and survives failures.

No timing is checked here; the benchmark itself is a script.
"""
import importlib.util
import json
import os
import signal
import time
from pathlib import Path

import numpy as np
import pytest

RUN_PY = Path(__file__).resolve().parents[2] / "bench" / "run.py"


@pytest.fixture(scope="module")
def bench():
    spec = importlib.util.spec_from_file_location("nelo_bench_run", RUN_PY)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_smoke_run_writes_table_and_json(bench, tmp_path):
    rows = bench.main(["--smoke", "--out", str(tmp_path)])
    table = (tmp_path / "results.md").read_text()
    saved = json.loads((tmp_path / "results.json").read_text())
    assert len(saved["results"]) == len(rows)
    assert saved["meta"]["command"] == f"python bench/run.py --smoke --out {tmp_path}"
    assert "cores" in table and "commit" in table

    for dim in (3, 2, 1):
        assert f"## {dim}D" in table
        for method in ("exact", "exact_matvec"):
            for dtype, tol in (("double", 0.0), ("float", 1e-5)):
                (row,) = [r for r in rows if r["part"] == "main" and (r["dim"], r["method"], r["dtype"])
                          == (dim, method, dtype)]
                assert row["status"] == "ok" and row["runs"] >= 1 and row["median"] > 0
                # The reference is "exact" in double on the same points: equal bits for double.
                assert row["error"] <= tol
    # Each fast solver is either measured or named with the reason it was not.
    for solver in bench.FAST:
        assert f"| {solver} " in table or f"- {solver}: not measured" in table
    assert any(r["part"] == "sweep" for r in rows)
    assert ((tmp_path / "time_vs_n.png").exists() and (tmp_path / "error_vs_time.png").exists()
            or "matplotlib not installed" in table)


def _ok(prob, dtype):
    return lambda: np.zeros(prob.n) + prob.ref[0]


def _raises(prob, dtype):
    raise ValueError("bad setting")


def _killed(prob, dtype):
    return lambda: os.kill(os.getpid(), signal.SIGKILL)


def _hangs(prob, dtype):
    return lambda: time.sleep(60)


@pytest.mark.parametrize("prepare, expect", [
    (_raises, "ValueError: bad setting"),
    (_killed, "worker crashed (killed by signal 9)"),
    (_hangs, "timed out after 1 s"),
])
def test_failing_case_is_reported_and_the_run_goes_on(bench, prepare, expect):
    prob = bench.make_problem(3, 40, 1, full_ref_max=100, sample=10)
    status, text = bench.measure(prepare, prob, np.float64, repeats=2, repeat_seconds=1.0, timeout=1.0)
    assert status == "error" and text.startswith(expect)
    status, times, cpu, values = bench.measure(_ok, prob, np.float64, repeats=2, repeat_seconds=1.0, timeout=30)
    assert status == "ok" and len(times) == len(cpu) == 2 and values.shape == (40,)


@pytest.mark.parametrize("script,args", [("auto.py", ["--parts", "calibrate,table"]),
                                         ("tolerance.py", ["--parts", "kernels,retries"])])
def test_auto_and_kernel_order_benchmarks_run(tmp_path, script, args):
    path = RUN_PY.parent / script
    spec = importlib.util.spec_from_file_location(f"nelo_bench_{path.stem}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    res = module.main(["--smoke", "--out", str(tmp_path)] + args)
    if script == "auto.py":
        assert set(res["calibrate"]) == {1, 2, 3, "adaptive_m2l"} and len(res["table"]) == 3
        assert all(r["auto"]["info"]["method"] in ("exact", "fmm", "adaptive_fmm") for r in res["table"])
    else:
        assert res["kernels"]["table"]["gaussian"][1] is not None and res["retries"]["runs"] > 0


def test_the_planner_constants_benchmark_runs(tmp_path):
    spec = importlib.util.spec_from_file_location("nelo_bench_planner_constants", RUN_PY.parent / "planner_constants.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    from pynelo import _tuning
    before = _tuning.COST
    res = module.main(["--smoke", "--tols", "1e-3", "--repeats", "2", "--rows", "3:uniform,1:uniform", "--sweep",
                       "--out", str(tmp_path / "p.json")])
    assert _tuning.COST is before  # the running CPU's constants put back
    assert len(res["rows"]) == 2 and all(set(r["sets"]) == {"xeon", "zen5"} for r in res["rows"])
    assert all(len(e["seconds"]) == 2 and e["error"] < 1e-3 for r in res["rows"] for e in r["sets"].values())
