"""Draws the figures of the benchmarks page from the JSON files in bench/results.

python docs/bench_plots.py [OUTDIR]   (the docs build calls main() itself; without OUTDIR
it also refreshes bench/results/matched_amd_epyc_v3_2e5.png, the README's figure)

Every figure names its machine and the command that measured it, as the JSON
files and bench/README.md record them."""
import json
import math
import shutil
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

RESULTS = Path(__file__).resolve().parents[1] / "bench" / "results"
KINDS = {"uniform": "uniform in the unit cube", "plummer": "Plummer sphere", "sphere": "unit sphere's surface"}


def _load(name):
    return json.loads((RESULTS / name).read_text())


def _caption(fig, text):
    fig.text(0.01, 0.005, text, fontsize=7, va="bottom", ha="left", wrap=True, color="0.3")


def _finish_panels(fig, axes, title, caption, out):
    axes[0][0].set_ylabel("CPU seconds, one thread")
    axes[0][0].legend(fontsize=7)
    fig.suptitle(title, fontsize=11)
    _caption(fig, caption)
    fig.tight_layout(rect=(0, 0.06, 1, 1))
    fig.savefig(out, dpi=90)
    plt.close(fig)


def matched(out, name, title, machine, command):
    """Time against achieved error per input kind: pynelo's rows and fmm3dpy's."""
    rows = [r for r in _load(name)["rows"] if not math.isnan(r.get("error", math.nan))]
    kinds = [k for k in KINDS if any(r["dist"] == k for r in rows)]
    fig, axes = plt.subplots(1, len(kinds), figsize=(4.0 * len(kinds), 3.9), sharey=True, squeeze=False)
    for ax, kind in zip(axes[0], kinds):
        mine = [r for r in rows if r["dist"] == kind]
        peers = {(r["eps"], r["fmm3d_error"], r["fmm3d_cpu"]) for r in mine}
        for label, pick, compressed, style in (
                ("pynelo kernel_sum(tol = fmm3dpy's error)", "kernel_sum", True, "o"),
                ("the same, m2l_compression=False", "kernel_sum", False, "o"),
                ("pynelo, lowest order at that error, compressed", "lowest order", True, "s"),
                ("the same, full M2L", "lowest order", False, "s")):
            sel = sorted((r for r in mine if r["kind"] == pick and bool(r.get("compression")) == compressed),
                         key=lambda r: r["error"])
            if sel:
                ax.loglog([r["error"] for r in sel], [r["cpu"] for r in sel], style, label=label, alpha=0.8)
        peers = sorted(peers, key=lambda p: p[1])
        ax.loglog([p[1] for p in peers], [p[2] for p in peers], "k^--", label="fmm3dpy lfmm3d (eps 1e-3, 1e-6, ...)")
        ax.set_title(KINDS[kind], fontsize=10)
        ax.set_xlabel("relative L2 error")
        ax.grid(True, which="both", alpha=0.3)
    _finish_panels(fig, axes, title, f"{machine}; {command}", out)


def matched_levels(out, name, title, machine):
    """Time against achieved error per input kind, kernel_sum at each CPU level
    (bench/matched_levels.py) beside fmm3dpy."""
    data = _load(name)
    rows = data["rows"]
    kinds = [k for k in KINDS if any(r["dist"] == k for r in rows)]
    levels = sorted({r["level"] for r in rows}, reverse=True)
    fig, axes = plt.subplots(1, len(kinds), figsize=(4.0 * len(kinds), 3.9), sharey=True, squeeze=False)
    for ax, kind in zip(axes[0], kinds):
        mine = [r for r in rows if r["dist"] == kind]
        for level, style in zip(levels, ("o", "s", "D")):
            sel = sorted((r for r in mine if r["level"] == level), key=lambda r: r["error"])
            ax.loglog([r["error"] for r in sel], [r["cpu"] for r in sel], style, label=f"kernel_sum, {level}",
                      alpha=0.8)
        peers = sorted({(r["fmm3d_error"], r["fmm3d_cpu"]) for r in mine})
        ax.loglog([p[0] for p in peers], [p[1] for p in peers], "k^--", label="fmm3dpy lfmm3d (eps 1e-3, 1e-6, 1e-9)")
        ax.set_title(KINDS[kind], fontsize=10)
        ax.set_xlabel("relative L2 error")
        ax.grid(True, which="both", alpha=0.3)
    _finish_panels(fig, axes, title, f"{machine}; python {data['command']}", out)


def _finish(fig, ax, xlabel, title, caption, out):
    ax.set_xlabel(xlabel)
    ax.set_ylabel("median wall seconds")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, ncol=2)
    ax.set_title(title)
    _caption(fig, caption)
    fig.tight_layout(rect=(0, 0.05, 1, 1))
    fig.savefig(out, dpi=90)
    plt.close(fig)


def peers(out_n, out_err):
    """bench/run.py: time against N and error against time, 3D double."""
    data = _load("results.json")
    meta = data["meta"]
    machine = (f"{meta['machine']['cpu']}, {meta['machine']['cores']} cores (one used), pynelo "
               f"{meta['pynelo_commit'][:7]}, fmm3dpy {meta['versions']['fmm3dpy']}, pykeops "
               f"{meta['versions']['pykeops']}, SciPy {meta['versions']['scipy']}")
    rows = [r for r in data["results"] if r["dim"] == 3 and r["dtype"] == "double" and r["part"] == "main"
            and r["status"] == "ok"]
    labels = sorted({r["label"] for r in rows})
    fig, ax = plt.subplots(figsize=(7, 4.6))
    for label in labels:
        sel = sorted((r for r in rows if r["label"] == label), key=lambda r: r["n"])
        ax.loglog([r["n"] for r in sel], [r["median"] for r in sel], "o-", label=label, ms=4)
    _finish(fig, ax, "N (targets = sources)", "1/|x - y| in 3D, double: time against N",
            f"{machine}; {meta['command']}", out_n)

    fig, ax = plt.subplots(figsize=(7, 4.6))
    at = [r for r in rows if r["n"] == 100000 and r.get("error") is not None]
    for label in sorted({r["label"] for r in at}):
        sel = [r for r in at if r["label"] == label]
        ax.loglog([max(r["error"], 1e-16) for r in sel], [r["median"] for r in sel], "o", label=label)
    _finish(fig, ax, "relative L2 error (exact results drawn at 1e-16)", "N = 1e5, 3D, double: time against error",
            f"{machine}; {meta['command']}", out_err)


def memory(out):
    """Translation operators held against the error reached (bench/high_accuracy.py)."""
    fig, ax = plt.subplots(figsize=(6.4, 4.2))
    for name, kind in (("high_accuracy_1e5.json", None), ("high_accuracy_1e5_sphere.json", "sphere")):
        for r in _load(name)["rows"]:
            if r.get("operator_bytes") and not math.isnan(r.get("error", math.nan)):
                full = not r.get("m2l_compression")
                ax.loglog(r["error"], r["operator_bytes"] / 2 ** 20, "s" if full else "o",
                          color={"uniform": "C0", "plummer": "C1", "sphere": "C2"}[r["dist"]],
                          mfc="none" if full else None)
    for i, (kind, text) in enumerate(KINDS.items()):
        ax.plot([], [], "o", color=f"C{i}", label=text)
    ax.plot([], [], "ks", mfc="none", label="full M2L tables")
    ax.plot([], [], "ko", label="compressed M2L")
    ax.set_xlabel("relative L2 error")
    ax.set_ylabel("translation operators, MiB")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)
    ax.set_title("Memory of the M2L operators, 1e5 points, 1/r")
    _caption(fig, "2-core Intel Xeon (AVX-512), shared; python bench/high_accuracy.py --matched --n 100000 ...")
    fig.tight_layout(rect=(0, 0.05, 1, 1))
    fig.savefig(out, dpi=90)
    plt.close(fig)


def threads(out):
    """bench/threads.py: wall seconds on 1 and 2 threads."""
    data = _load("threads_xeon.json")
    fig, ax = plt.subplots(figsize=(6.4, 3.6))
    names = [r["workload"] for r in data["rows"]]
    y = range(len(names))
    ax.barh([i + 0.2 for i in y], [r["seconds"]["1"] for r in data["rows"]], 0.4, label="1 thread")
    ax.barh([i - 0.2 for i in y], [r["seconds"]["2"] for r in data["rows"]], 0.4, label="2 threads")
    for i, r in enumerate(data["rows"]):
        ax.text(r["seconds"]["2"], i - 0.2, f" {r['seconds']['1'] / r['seconds']['2']:.2f}x", va="center", fontsize=8)
    ax.set_yticks(list(y), names, fontsize=8)
    ax.set_xlabel("wall seconds (the same bits on every thread count)")
    ax.legend(fontsize=8)
    _caption(fig, f"{data['machine']}; {data['command']}")
    fig.tight_layout(rect=(0, 0.06, 1, 1))
    fig.savefig(out, dpi=90)
    plt.close(fig)


def main(outdir):
    outdir = Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    matched(outdir / "matched_amd_2e5.png", "matched_amd_epyc_v3_2e5.json",
            "kernel_sum against fmm3dpy at fmm3dpy's own error, 2e5 points",
            "AMD EPYC (Zen 3, AVX2), x86-64-v3, one thread, CPU time, shared with a test run",
            "python bench/high_accuracy.py --matched --n 200000 --dist uniform,plummer,sphere --eps 1e-3,1e-6 "
            "--no-again --sample 1000")
    matched(outdir / "matched_xeon_1e5.png", "high_accuracy_1e5.json",
            "At matched error, 1e5 points (uniform and Plummer)",
            "2-core Intel Xeon (AVX-512), one thread, CPU time, shared (load 10-15)",
            "python bench/high_accuracy.py --matched --n 100000")
    matched_levels(outdir / "matched_zen5_1e6.png", "matched_levels_zen5_1e6.json",
                   "kernel_sum as called, against fmm3dpy at its own error, 1e6 points, per CPU level",
                   "AMD EPYC (Zen 5, AVX-512), one thread, CPU time, shared with builds")
    peers(outdir / "time_vs_n.png", outdir / "error_vs_time.png")
    memory(outdir / "memory.png")
    threads(outdir / "threads.png")


if __name__ == "__main__":
    # Run by hand, it also refreshes the README's headline figure.
    main(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent / "_static" / "bench")
    if len(sys.argv) == 1:
        shutil.copy(Path(__file__).resolve().parent / "_static" / "bench" / "matched_amd_2e5.png",
                    RESULTS / "matched_amd_epyc_v3_2e5.png")
