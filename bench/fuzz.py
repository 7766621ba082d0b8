"""A longer fuzzing campaign than the test command's (tests/python/test_fuzz.py).

    python bench/fuzz.py [--cases N] [--seed S] [--batch B] [--kind any|clean|state|mixed] [--show K]

Generates N cases (default 20000) with a seeded random generator from the same
generator the tests use, runs them in child processes (B per child; a new child
goes on after a crash), and prints the count of cases tried, the outcomes, and
every failure grouped by kind with a reproducer of the first of each group.
Exit status 1 when any case failed. Single-threaded solves (OMP_NUM_THREADS=1
unless set); the installed pynelo is the one tested.
"""
import argparse
import os
import re
import sys
import time
from collections import Counter, defaultdict

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import _fuzz_cases as fz  # noqa: E402

DRAW = {"any": fz.draw_case, "clean": fz.draw_clean_case, "state": fz.draw_state_case}


def signature(params, outcome, why):
    """What groups failures of one cause: the outcome, its message without
    numbers and object reprs, and for a crash the solver and kernel."""
    msg = re.sub(r"nelo[df]\d\(.*", "<object>", why.split("\n")[0])
    msg = re.sub(r"0x[0-9a-f]+|[-+]?\d[\d.e+-]*", "#", msg)[:90]
    if outcome["status"] in ("crash", "timeout"):
        settings = dict(params.get("settings", []))
        solver = settings.get("solver_type") or params.get("kernel_sum", {}).get("method")
        msg += f" in {params.get('api')} {solver}, kernel {settings.get('kernel')}"
    return msg


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cases", type=int, default=20000)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--batch", type=int, default=200)
    ap.add_argument("--kind", choices=sorted(DRAW) + ["mixed"], default="mixed",
                    help="mixed: any, clean and state cases in the ratio 3:1:1")
    ap.add_argument("--show", type=int, default=1, help="reproducers printed per failure group")
    args = ap.parse_args()

    rng = np.random.default_rng(args.seed)
    pick = fz.random_picker(rng)
    kinds = ["any", "any", "any", "clean", "state"] if args.kind == "mixed" else [args.kind]
    start = time.perf_counter()
    tried, statuses, groups, compared = 0, Counter(), defaultdict(list), 0
    for b0 in range(0, args.cases, args.batch):
        params = [DRAW[kinds[i % len(kinds)]](pick) for i in range(b0, min(b0 + args.batch, args.cases))]
        outcomes = fz.run_cases([{"id": str(b0 + i), "fuzz": p} for i, p in enumerate(params)])
        for p, o in zip(params, outcomes):
            tried += 1
            statuses[o["status"]] += 1
            compared += o["status"] == "ok" and bool(o.get("info")) and "err" in o["info"]
            why = fz.failure(o)
            if why:
                groups[signature(p, o, why)].append((p, why))
        print(f"{tried} cases, {sum(map(len, groups.values()))} failed, {time.perf_counter() - start:.0f} s",
              file=sys.stderr, flush=True)

    print(f"cases tried: {tried} (seed {args.seed}, kind {args.kind}) in {time.perf_counter() - start:.0f} s")
    print("outcomes: " + ", ".join(f"{k} {v}" for k, v in statuses.most_common()) +
          f"; fast solves checked against exact: {compared}")
    failed = sum(map(len, groups.values()))
    print(f"failures: {failed} in {len(groups)} groups")
    for sig, items in sorted(groups.items(), key=lambda kv: -len(kv[1])):
        print(f"\n== {len(items)} x {sig}")
        for p, why in items[:args.show]:
            print(why[:1500])
            print(f"params: {p!r}")
            print("reproducer:\n" + fz.fuzz_snippet(p))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
