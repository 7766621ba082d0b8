"""kernel_sum's own check (verify), its report (return_info), "auto" among the fast
solvers, the epsilon a kernel with a length scale needs, and shape hints."""

import numpy as np
import pytest

import pynelo
from pynelo import _api, _testing, _tuning
from conftest import direct_sum, plummer, random_problem, rel_l2, sphere


def plane(rng, n):
    return np.c_[rng.random((n, 2)), np.zeros(n)]


def test_a_result_that_passes_the_check_keeps_its_bits():
    t, w, s = random_problem(3, np.float64, 20000, 20000)
    checked, info = pynelo.kernel_sum(t, s, w, method="fmm", tol=1e-6, return_info=True)
    assert info["retries"] == 0 and info["checked_targets"] == 256 and 0 < info["estimated_error"] <= 1e-6
    assert np.array_equal(checked, pynelo.kernel_sum(t, s, w, method="fmm", tol=1e-6, verify=False))
    assert set(info) >= {"method", "poly_ord", "Depth", "estimated_error", "tol", "retries", "timings"}
    assert set(info["timings"]) == {"plan", "solve", "check"}
    # the estimate is the relative L2 error at the sampled targets: the same number from NumPy
    assert info["poly_ord"] >= 5  # 256 targets from poly_ord 5 on
    idx = np.sort(np.random.default_rng(_api._CHECK_SEED).choice(len(t), 256, replace=False))
    ref = direct_sum(t[idx], s, w)
    assert info["estimated_error"] == pytest.approx(rel_l2(checked[idx], ref), rel=1e-6)
    _, unchecked = pynelo.kernel_sum(t, s, w, method="fmm", tol=1e-6, verify=False, return_info=True)
    assert unchecked["estimated_error"] is None and unchecked["timings"]["check"] == 0


@pytest.mark.parametrize("method", ["auto", "fmm", "adaptive_fmm", "tree"])
def test_an_order_too_low_is_raised_until_tol_holds(monkeypatch, method):
    monkeypatch.setattr(_api, "_poly_ord", lambda dim, tol, even=False, kernel=None: 1)  # far too low for 1e-6
    rng = np.random.default_rng(3)
    t, s, w = plane(rng, 6000), plane(rng, 6000), rng.random(6000) + 0.5
    got, info = pynelo.kernel_sum(t, s, w, method=method, tol=1e-6, return_info=True)
    assert info["retries"] >= 1 and info["errors"][0] > 1e-6 >= info["estimated_error"]
    assert info["method"] in (("fmm", "adaptive_fmm", "exact") if method == "auto" else (method,))
    idx = rng.choice(6000, 400, replace=False)
    assert rel_l2(got[idx], direct_sum(t[idx], s, w)) < 1e-6


def cancelling(n=3000):
    """Weights of both signs whose Gaussian sums cancel to almost nothing."""
    rng = np.random.default_rng(5)
    t, s = rng.random((n, 3)), rng.random((n, 3))
    w = np.tile([1.0, -1.0], n // 2)
    s[1::2] = s[0::2] + 1e-9  # pairs of nearly coincident opposite charges
    return t, s, w


def test_no_fast_setting_reaches_tol_takes_exact_when_affordable(monkeypatch):
    monkeypatch.setattr(_api, "_MAX_RETRIES", 0)  # no order raises: straight to the fallback
    monkeypatch.setattr(_api, "_poly_ord", lambda dim, tol, even=False, kernel=None: 1)
    t, s, w = cancelling()
    got, info = pynelo.kernel_sum(t, s, w, kernel="gaussian", epsilon=3.0, tol=1e-6, method="auto",
                                  return_info=True)
    assert info["method"] == "exact" and info["retries"] == 1
    assert np.array_equal(got, pynelo.kernel_sum(t, s, w, kernel="gaussian", epsilon=3.0, method="exact"))


def test_unreachable_tol_warns_with_the_estimate_and_leaves_out_alone(monkeypatch):
    monkeypatch.setattr(_api, "_MAX_RETRIES", 0)
    monkeypatch.setattr(_api, "_EXACT_AFFORDABLE", (0.0, 0.0))
    monkeypatch.setattr(_api, "_poly_ord", lambda dim, tol, even=False, kernel=None: 1)
    t, s, w = cancelling()
    out = np.full(len(t), 7.0)
    with pytest.warns(pynelo.ToleranceWarning, match=r"estimated relative L2 error .* exceeds tol 1e-06") as rec:
        got, info = pynelo.kernel_sum(t, s, w, kernel="gaussian", epsilon=3.0, tol=1e-6, out=out,
                                      return_info=True)
    assert issubclass(rec[0].category, UserWarning) and got is out
    assert info["estimated_error"] > 1e-6 and info["method"] != "exact"
    # forced methods keep their method: no fallback to "exact"
    monkeypatch.setattr(_api, "_EXACT_AFFORDABLE", (1e9, 1e9))
    with pytest.warns(pynelo.ToleranceWarning):
        _, info = pynelo.kernel_sum(t, s, w, kernel="gaussian", epsilon=3.0, tol=1e-6, method="fmm",
                                    return_info=True)
    assert info["method"] == "fmm"


def test_a_failing_retry_leaves_out_unchanged(monkeypatch):
    monkeypatch.setattr(_api, "_poly_ord", lambda dim, tol, even=False, kernel=None: 1)
    calls = []

    def failing(plan, bar, full=None):
        calls.append(1)
        if len(calls) > 1:
            raise KeyboardInterrupt
        return run(plan, bar, full)

    run = _api._run
    monkeypatch.setattr(_api, "_run", failing)
    t, w, s = random_problem(3, np.float64, 20000, 20000)
    out = np.full(len(t), 7.0)
    with pytest.raises(KeyboardInterrupt):
        pynelo.kernel_sum(t, s, w, method="fmm", tol=1e-6, out=out)
    assert len(calls) == 2 and np.all(out == 7.0)


# Uniform points: "fmm" with the Xeon's constants (x86-64-v4) and at x86-64-v2;
# with the AMD EPYC's at x86-64-v3 "adaptive_fmm", which runs this case there in
# 1.05 s against "fmm"'s 1.47 s (kernel_sum, one thread).
UNIFORM = "adaptive_fmm" if _tuning.COST is _tuning._COST_BY_CPU[(_tuning.ANY, "x86-64-v3")] else "fmm"
# Sphere points: "adaptive_fmm" but with the Zen 5's constants, whose "fmm" counts
# the occupied boxes (here 0.14 s against "adaptive_fmm"'s 0.17 s, one thread).
SPHERE = "fmm" if _tuning.COST is _tuning._COST_BY_CPU[("AuthenticAMD", "x86-64-v4")] else "adaptive_fmm"


@pytest.mark.parametrize("kind,expected", [("uniform", UNIFORM), ("plummer", "adaptive_fmm"),
                                           ("sphere", SPHERE), ("small", "exact")])
def test_auto_chooses_by_the_points(kind, expected):
    rng = np.random.default_rng(7)
    n = 500 if kind == "small" else 100000
    make = {"uniform": lambda: rng.random((n, 3)), "small": lambda: rng.random((n, 3)),
            "plummer": lambda: plummer(rng, n),
            "sphere": lambda: sphere(rng, n)}[kind]
    t, s = make(), make()
    assert _testing.plan(t, s, tol=1e-6).solver.get_solver_type() == expected
    # pynelo.dask splits the targets, which "adaptive_fmm" cannot take: its plan stays with "fmm"
    inputs = _api._inputs(t, s, None)
    assert _api._configure(inputs, "inverse_distance", None, "auto", 1e-6, False, None).solver \
        .get_solver_type() == ("fmm" if expected == "adaptive_fmm" else expected)


@pytest.mark.parametrize("crowd", [None, 8])
def test_partner_fill_tells_surfaces_from_volumes(monkeypatch, crowd):
    monkeypatch.setattr(_tuning, "PARTNER_FILL_CROWDED", {3: crowd} if crowd else {})
    rng = np.random.default_rng(8)
    cube, flat = rng.random((50000, 3)), plane(rng, 50000)
    assert _api._partner_fill(cube, cube, 3) > 0.9
    assert _api._partner_fill(flat, flat, 3) < 0.5
    # a Plummer core whose few far points stretch the grid: the tree splits the
    # core, whose partner lists are about uniform points'; the mean over boxes
    # sees the stretched grid's empty boxes
    core = plummer(rng, 50000)
    core[:20] *= 1000
    fill = _api._partner_fill(core, core, 3)
    assert fill > 0.7 if crowd else fill < 0.1


def test_fills_cube_tells_even_points_from_the_rest():
    rng = np.random.default_rng(9)
    n = 40000
    slab = rng.random((n, 3)) * [1, 1, 0.5]
    cases = {"uniform": (rng.random((n, 3)), True), "plummer": (plummer(rng, n), False),
             "sphere": (sphere(rng, n), False), "slab": (slab, False), "few": (rng.random((2000, 3)), False)}
    for kind, (pts, even) in cases.items():
        assert _api._fills_cube(pts, pts) is even, kind
    # both sets must: uniform targets with clustered sources are not even
    assert not _api._fills_cube(cases["uniform"][0], cases["plummer"][0])


@pytest.mark.parametrize("dim", [2, 3])
def test_far_fill_counts_the_m2l_pairs_of_occupied_boxes(dim):
    # against a brute-force count over the boxes of one level: target boxes with
    # targets, their far partners (children of the parent's neighbours, not
    # adjacent) with sources
    rng = np.random.default_rng(12)
    n, level = 20000, 3
    blobs = rng.random((3, dim))[rng.integers(0, 3, n)] + 0.04 * rng.standard_normal((n, dim))
    grid = _api._Grid(blobs, rng.random((n, dim)) * 0.5, level + 1)
    tc, sc = grid.counts[level + 1]
    boxes = np.array(list(np.ndindex(tc.shape)))
    gap = np.abs(boxes[:, None, :] - boxes[None, :, :]).max(axis=2)
    parent_gap = np.abs(boxes[:, None, :] // 2 - boxes[None, :, :] // 2).max(axis=2)
    far = (gap > 1) & (parent_gap <= 1)

    def pairs(tgt, src):
        return int((far & tgt.ravel()[:, None] & src.ravel()[None, :]).sum())
    full = np.ones(tc.shape, bool)
    m2l, occupied = grid.far_fill(level)
    assert m2l == pytest.approx(pairs(tc > 0, sc > 0) / pairs(full, full)) and m2l < 0.9
    assert occupied == pytest.approx(((tc > 0).mean() + (sc > 0).mean()) / 2)
    uniform = rng.random((n, dim))
    assert _api._Grid(uniform, uniform, 5).far_fill(3) == (1.0, 1.0)


@pytest.mark.parametrize("kind", ["uniform", "clustered"])
def test_2d_log_plans_an_order_below_1_over_r_and_holds_tol(kind):
    # "log" in 2D is smoother than 1/r: its own measured table plans fewer orders,
    # still within tol against an independent sum
    rng = np.random.default_rng(13)
    n, tol = 40000, 1e-8
    make = (lambda: rng.random((n, 2))) if kind == "uniform" else (
        lambda: rng.random((20, 2))[rng.integers(0, 20, n)] + 0.02 * rng.standard_normal((n, 2)))
    t, s, w = make(), make(), rng.random(n)
    ans, info = pynelo.kernel_sum(t, s, w, kernel="log", tol=tol, method="fmm", return_info=True)
    assert info["poly_ord"] < _testing.plan(t, s, w, tol=tol, method="fmm").solver.get_poly_ord()
    idx = rng.choice(n, 300, replace=False)
    d = t[idx, None, :] - s[None]
    ref = -(np.log(np.sqrt((d ** 2).sum(-1))) * w).sum(1)
    assert info["retries"] == 0 and rel_l2(ans[idx], ref) <= tol


@pytest.mark.parametrize("tol", [1e-4, 3e-6])
def test_even_points_land_within_a_small_factor_of_tol(tol):
    # planned from the errors measured on even points: 3-10x below tol, not the
    # 30-50x of the bound set by clustered and surface points
    rng = np.random.default_rng(10)
    t, s, w = rng.random((30000, 3)), rng.random((30000, 3)), rng.random(30000)
    ans = pynelo.kernel_sum(t, s, w, tol=tol, method="fmm")
    idx = rng.choice(len(t), 300, replace=False)
    err = rel_l2(ans[idx], direct_sum(t[idx], s, w))
    assert tol / 15 < err <= tol


def test_2d_plans_reach_1e_13():
    # orders up to 14 in 2D: a tol near double precision's reach plans "fmm"
    # (it used to be refused as below what "fmm" reaches)
    rng = np.random.default_rng(11)
    t, s, w = rng.random((20000, 2)), rng.random((20000, 2)), rng.random(20000)
    ans, info = pynelo.kernel_sum(t, s, w, kernel="log", tol=1e-13, method="fmm", return_info=True)
    idx = rng.choice(len(t), 200, replace=False)
    ref = pynelo.kernel_sum(t[idx], s, w, kernel="log", method="exact")
    assert info["poly_ord"] >= 13 and info["retries"] == 0 and rel_l2(ans[idx], ref) <= 1e-13


@pytest.mark.parametrize("kernel", ["gaussian", "yukawa", "matern32", "multiquadric", "inverse_quadratic"])
def test_kernels_with_a_length_scale_need_epsilon(kernel):
    t, w, s = random_problem(2, np.float64, 30, 40)
    with pytest.raises(ValueError, match=f"kernel '{kernel}' has a length scale: pass epsilon="):
        pynelo.kernel_sum(t, s, w, kernel=kernel)
    solver = pynelo.nelod2()
    solver.set_kernel(kernel)  # the classes keep their default epsilon 1
    solver.set_fast_arithmetic(True)  # kernel_sum's default
    ref = np.zeros(30)
    solver.solve(t, w, s, ref)
    assert np.array_equal(pynelo.kernel_sum(t, s, w, kernel=kernel, epsilon=1.0), ref)


@pytest.mark.parametrize("kernel", ["inverse_distance", "log", "linear", "cubic", "quintic", "thin_plate_spline"])
def test_scale_free_kernels_run_without_epsilon(kernel):
    t, w, s = random_problem(2, np.float64, 30, 40)
    assert np.array_equal(pynelo.kernel_sum(t, s, w, kernel=kernel),
                          pynelo.kernel_sum(t, s, w, kernel=kernel, epsilon=1.0))


def test_more_orders_for_narrow_kernels_and_planes():
    rng = np.random.default_rng(9)
    t = rng.random((2000, 3))
    base = _testing.plan(t, t, tol=1e-6, method="fmm").solver.get_poly_ord()
    narrow = _testing.plan(t, t, kernel="gaussian", epsilon=10.0, tol=1e-6, method="fmm").solver.get_poly_ord()
    flat = _testing.plan(plane(rng, 2000), plane(rng, 2000), tol=1e-6, method="fmm").solver.get_poly_ord()
    assert narrow > base and flat == base + 1


@pytest.mark.parametrize("shape,name", [((3, 500), "targets"), ((2, 10), "targets")])
def test_shape_errors_hint_at_a_transpose(shape, name):
    with pytest.raises(ValueError, match=rf"did you mean {name}\.T \(shape \({shape[1]}, {shape[0]}\)"):
        pynelo.kernel_sum(np.zeros(shape), np.zeros((4, shape[0])))
    with pytest.raises(ValueError) as e:
        pynelo.kernel_sum(np.zeros((5, 4)), np.zeros((4, 3)))
    assert "did you mean" not in str(e.value)


def test_progress_bar_is_one_bar_for_the_whole_sum(capsys):
    pytest.importorskip("tqdm")
    bar = _api._progress_bar("fmm")
    seen = []
    for stage, done, total in [("P2M", 5, 10), ("P2M", 10, 10), ("M2L", 3, 3), ("M2L", 1, 3), ("P2P", 2, 4)]:
        bar(stage, done, total)  # M2L restarts per level: the bar does not go back
        seen.append(bar.bar.n)
        assert stage in str(bar.bar.postfix)
    assert seen == sorted(seen) and seen[-1] == round((1 - 0.28 / 2) * bar.UNITS)
    assert bar.bar.leave is True and bar.bar.total == bar.UNITS
    bar.close()
    assert bar.bar.n == bar.UNITS


def test_info_has_the_settings_keys_and_says_why_exact():
    """Every info has poly_ord and Depth / leaf_size; a direct sum that "auto"
    chose says None for them and why, per cause."""
    rng = np.random.default_rng(3)
    x = rng.random((300, 3))
    cases = [(dict(), "cheaper"), (dict(tol=1e-14), "below what the fast solvers reach"),
             (dict(kernel=lambda a, b: 1.0, method="auto"), "callable kernel"),
             (dict(method="exact"), None)]
    for options, reason in cases:
        _, info = pynelo.kernel_sum(x, x, np.ones(300), skip_coincident=True, return_info=True, **options)
        assert info["method"] == "exact" and info["poly_ord"] is info["Depth"] is info["leaf_size"] is None
        assert (reason is None and "reason" not in info) or reason in info["reason"], (options, info)
        assert pynelo.Plan(x, **options).info.get("reason") == info.get("reason")
    _, info = pynelo.kernel_sum(x, x, np.ones(300), method="adaptive_fmm", gradient=True, skip_coincident=True,
                                return_info=True)
    assert info["poly_ord"] > 0 and info["leaf_size"] > 0 and "reason" not in info
