"""kernel_sum's plans under two sets of the planner's measured constants, side by side in one run.

    python bench/planner_constants.py [--n 1e5] [--rows 3:uniform,3:plummer,3:sphere,2:uniform,1:uniform]
                                      [--tols 1e-3,1e-6,1e-9] [--sets xeon,zen5] [--repeats 3] [--sweep]
                                      [--out bench/results/planner_constants.json]

Each set is the constants _tuning holds for one CPU (its COST, ADAPTIVE_COST and
the compressed M2L's time constants, looked up by vendor and level as the
running CPU's are, with the switches of the model that go with them): xeon =
Intel at x86-64-v4, zen5 = AMD at x86-64-v4, zen3 = AMD at x86-64-v3;
zen5-measured = the Zen 5's first 3D measurement (uniform points, full levels,
P2M / L2P by the cosines) on full levels, zen5-3d = that with the first model of
the occupied far field (ZEN5_3D; neither kept).
Per row (DIM, points as in bench/tolerance.py, in 3D also bench/auto.py's uncut,
plane and mixture; n targets and n other sources, weights in [0.5, 1.5)) and tol:
the user's call `kernel_sum(targets, sources, weights, tol=tol, threads=1)` (every
other argument at its default, its check included) under each set in turn, the
order of the sets alternating between repeats; the best CPU time of the repeats,
the plan, and the relative L2 error on 1000 sampled targets against "exact". The
code that runs is the same for every set (the running level's); only the plan
differs.

--sweep adds, per row, the plan's solve (solver.solve, at the plan's poly_ord and
arithmetic) against a small hand sweep at the same poly_ord: "fmm" at the planned
Depth +-2 and, in 3D, "adaptive_fmm" at leaf sizes 96..768, each with the
compressed M2L at the plan's threshold and without (3D; the best of two solves
each). Process CPU time; writes --out after every row.
"""
import argparse
import json
import os
import sys
import time
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import pynelo  # noqa: E402
from pynelo import _testing, _tuning  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from auto import inputs  # noqa: E402
from tolerance import cpu, cpu_name, problem, reference, rel_err, sample  # noqa: E402

SETS = {"xeon": ("GenuineIntel", "x86-64-v4"), "zen5": ("AuthenticAMD", "x86-64-v4"),
        "zen3": ("AuthenticAMD", "x86-64-v3"), "zen5-measured": ("AuthenticAMD", "x86-64-v4"),
        "zen5-3d": ("AuthenticAMD", "x86-64-v4")}
# The Zen 5's first 3D measurement (uniform points, P2M / L2P by the cosines):
# on full levels (zen5-measured), and with the occupied far field, the
# compressed M2L's per-box term and crowded boxes in the partner fill (zen5-3d;
# counted as the planner counts now, so not bit for bit the runs of then).
_FIRST_3D = dict(COST={**_tuning._ZEN5_V4, 3: _tuning._ZEN5_V4_3D_UNIFORM},
                 ADAPTIVE_COST={**_tuning._ZEN5_V4_ADAPTIVE, 3: _tuning._ZEN5_V4_ADAPTIVE_3D_COSINES})
ZEN5_MEASURED = dict(_FIRST_3D, M2L_COMPRESSED={**_tuning.M2L_COMPRESSED, **_tuning._ZEN5_V4_M2L_COMPRESSED},
                     FAR_FILL_DIMS=(2,), FAR_FILL_AGAINST_ADAPTIVE=(2,), PARTNER_FILL_CROWDED={}, DEPTH_STOPS_RISING=())
ZEN5_3D = dict(_FIRST_3D, M2L_COMPRESSED={**_tuning.M2L_COMPRESSED, **_tuning._ZEN5_V4_M2L_COMPRESSED_FIRST},
               FAR_FILL_DIMS=(2, 3), FAR_FILL_AGAINST_ADAPTIVE=(2,), PARTNER_FILL_CROWDED={3: 8}, DEPTH_STOPS_RISING=())
MODEL = ("COST", "ADAPTIVE_COST", "M2L_COMPRESSED", "FAR_FILL_DIMS", "FAR_FILL_AGAINST_ADAPTIVE",
         "PARTNER_FILL_CROWDED", "DEPTH_STOPS_RISING")


def constants(name):
    """_tuning's time constants for the CPU `name` stands for, and the model's
    switches as kernel_sum plans there (all looked up by vendor and level);
    zen5-measured, zen5-3d: the Zen 5's first 3D measurement (ZEN5_MEASURED, ZEN5_3D)."""
    if name == "zen5-3d":
        return dict(ZEN5_3D)
    if name == "zen5-measured":
        return dict(ZEN5_MEASURED)
    vendor, level = SETS[name]
    compressed = _tuning._for_cpu(_tuning._M2L_COMPRESSED_COST_BY_CPU, vendor, level)
    return dict(COST=_tuning._for_cpu(_tuning._COST_BY_CPU, vendor, level),
                ADAPTIVE_COST=_tuning._for_cpu(_tuning._ADAPTIVE_COST_BY_CPU, vendor, level),
                M2L_COMPRESSED={**_tuning.M2L_COMPRESSED, **compressed},
                FAR_FILL_DIMS=_tuning._for_cpu(_tuning._FAR_FILL_DIMS_BY_CPU, vendor, level),
                FAR_FILL_AGAINST_ADAPTIVE=_tuning._for_cpu(_tuning._FAR_FILL_AGAINST_ADAPTIVE_BY_CPU, vendor, level),
                PARTNER_FILL_CROWDED=_tuning._for_cpu(_tuning._PARTNER_FILL_CROWDED_BY_CPU, vendor, level),
                DEPTH_STOPS_RISING=_tuning._for_cpu(_tuning._DEPTH_STOPS_RISING_BY_CPU, vendor, level))


def use(consts):
    for k, v in consts.items():
        setattr(_tuning, k, v)


def plan_of(info):
    return {k: info.get(k) for k in ("method", "poly_ord", "Depth", "m2l_compression", "retries")}


def describe(plan):
    if plan["method"] == "exact":
        return "exact"
    s = f"{plan['method']} p {plan['poly_ord']}"
    if plan["method"] == "fmm":
        s += f", Depth {plan['Depth']}"
    if plan.get("m2l_compression"):
        s += ", compressed"
    if plan.get("retries"):
        s += f" ({plan['retries']} retry)"
    return s


def solve_seconds(sv, args, n):
    return min(cpu(lambda: sv.solve(*args, np.zeros(n))) for _ in range(2))


def sweep(t, w, s, tol, sets):
    """The plan's solve under each set against forced configurations at its poly_ord."""
    out = {}
    plans = {}
    for name in sets:
        use(constants(name))
        plans[name] = _testing.plan(t, s, w, tol=tol, threads=1)
    first = plans[sets[0]].solver
    if first.get_solver_type() == "exact":
        return out
    p = first.get_poly_ord()
    threshold = tol * _tuning.M2L_THRESHOLD_PER_TOL if t.shape[1] == 3 else 0.0
    for name, pl in plans.items():
        sv = pl.solver
        out[f"plan {name}: {sv.get_solver_type()} p {sv.get_poly_ord()}"
            + (f", Depth {sv.get_Depth()}" if sv.get_solver_type() == "fmm" else "")
            + (", compressed" if sv.get_m2l_compression() else "")] = solve_seconds(sv, pl.args, len(t))
    base = plans[sets[0]]
    d0 = first.get_Depth() if first.get_solver_type() == "fmm" else 5
    depths = [d for d in range(max(3, d0 - 2), d0 + 3) if 2 ** (t.shape[1] * (d - 1)) <= len(t)]
    configs = [("fmm", d, None) for d in depths]
    if t.shape[1] == 3:
        configs += [("adaptive_fmm", None, leaf) for leaf in (96, 192, 384, 768)]
    for method, depth, leaf in configs:
        for thr in ((0.0, threshold) if threshold else (0.0,)):
            sv = _testing.plan(t, s, w, tol=tol, threads=1, method=method,
                               m2l_compression=bool(thr)).solver
            if sv.get_solver_type() != method or sv.get_poly_ord() != p:
                sv.set_solver_type(method)
                sv.set_poly_ord(p)
            if depth is not None:
                sv.set_Depth(depth)
            if leaf is not None:
                sv.set_leaf_size(leaf)
            if thr:
                sv.set_m2l_compression(thr)
            key = f"{method} p {p}" + (f", Depth {depth}" if depth else f", leaf {leaf}") + (", compressed" if thr else "")
            out[key] = solve_seconds(sv, base.args, len(t))
            print(f"    sweep {key}: {out[key]:.3f} s", flush=True)
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", default="1e5", help="comma-separated sizes")
    ap.add_argument("--rows", default="3:uniform,3:plummer,3:sphere,2:uniform,1:uniform")
    ap.add_argument("--tols", default="1e-3,1e-6,1e-9")
    ap.add_argument("--sets", default="xeon,zen5")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--sweep", action="store_true")
    ap.add_argument("--smoke", action="store_true", help="tiny sizes: checks the script runs")
    ap.add_argument("--out", default=str(Path(__file__).resolve().parent / "results" / "planner_constants.json"))
    cfg = ap.parse_args(argv)
    sizes = [2000] if cfg.smoke else [int(float(v)) for v in cfg.n.split(",")]
    sets = cfg.sets.split(",")
    res = dict(machine=f"{cpu_name()}, {os.cpu_count()} CPUs, one thread",
               level=pynelo.show_config(mode="dicts")["level"], sets={k: SETS[k] for k in sets},
               command="python bench/planner_constants.py " + " ".join(argv if argv is not None else sys.argv[1:]),
               rows=[])
    saved = {k: getattr(_tuning, k) for k in MODEL}
    for n in sizes:
        for row in cfg.rows.split(","):
            dim, kind = int(row.split(":")[0]), row.split(":")[1]
            t, w, s = problem(kind, n, dim) if kind in ("uniform", "plummer", "sphere") else inputs(kind, n, 7)
            idx = sample(n, np.random.default_rng(2))
            ref = reference(t, w, s, idx)
            for tol in (float(v) for v in cfg.tols.split(",")):
                r = dict(dim=dim, kind=kind, n=n, tol=tol, sets={})
                for rep in range(cfg.repeats):
                    for name in (sets if rep % 2 == 0 else sets[::-1]):
                        use(constants(name))
                        got = {}
                        c = cpu(lambda: got.update(v=pynelo.kernel_sum(t, s, w, tol=tol, threads=1,
                                                                       return_info=True)))
                        ans, info = got["v"]
                        e = r["sets"].setdefault(name, dict(seconds=[], plan=plan_of(info),
                                                            error=rel_err(ans[idx], ref)))
                        e["seconds"].append(c)
                line = f"  {dim}D {kind} n={n:g} tol={tol:g}:"
                for name in sets:
                    e = r["sets"][name]
                    e["best"] = min(e["seconds"])
                    line += f" {name} {e['best']:.3f} s [{describe(e['plan'])}] err {e['error']:.1e};"
                r["ratio"] = r["sets"][sets[-1]]["best"] / r["sets"][sets[0]]["best"]
                print(line + f" {sets[-1]}/{sets[0]} {r['ratio']:.2f}", flush=True)
                if cfg.sweep:
                    r["sweep"] = sweep(t, w, s, tol, sets)
                use(saved)
                res["rows"].append(r)
                out = Path(cfg.out)
                out.parent.mkdir(parents=True, exist_ok=True)
                out.write_text(json.dumps(res, indent=1))
    print(markdown(res, sets))
    return res


def markdown(res, sets):
    a, b = sets[0], sets[-1]
    lines = [f"{res['machine']}, level {res['level']}; `{res['command']}`", "",
             f"| points | n | tol | {a} s | {a} plan | {b} s | {b} plan | {b} / {a} | errors |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in res["rows"]:
        ea, eb = r["sets"][a], r["sets"][b]
        lines.append(f"| {r['dim']}D {r['kind']} | {r['n']:.0e} | {r['tol']:g} | {ea['best']:.3f} | "
                     f"{describe(ea['plan'])} | {eb['best']:.3f} | {describe(eb['plan'])} | {r['ratio']:.2f} | "
                     f"{ea['error']:.1e} / {eb['error']:.1e} |")
    swept = [r for r in res["rows"] if r.get("sweep")]
    if swept:
        lines += ["", "The plans' solves against the best of the hand sweep at the same poly_ord (solve only, CPU s):", "",
                  f"| points | n | tol | {a} plan | {b} plan | best of the sweep | {b} / best |", "|---|---|---|---|---|---|---|"]
        for r in swept:
            plans = {k.split(":")[0][5:]: (k.split(": ", 1)[1], v) for k, v in r["sweep"].items() if k.startswith("plan ")}
            best = min((v, k) for k, v in r["sweep"].items() if not k.startswith("plan "))
            lines.append(f"| {r['dim']}D {r['kind']} | {r['n']:.0e} | {r['tol']:g} | {plans[a][0]}: {plans[a][1]:.3f} | "
                         f"{plans[b][0]}: {plans[b][1]:.3f} | {best[1]}: {best[0]:.3f} | {plans[b][1] / best[0]:.2f} |")
    return "\n".join(lines)


if __name__ == "__main__":
    main(sys.argv[1:])
