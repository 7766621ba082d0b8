"""Fuzzing: generated inputs run in batches in child processes.

Random extreme coordinates (subnormal, +-1e300, mixed scales, duplicates,
planes, lines, empty sets, non-finite values), settings within and beyond
their ranges, broken kernels and edited pickled states. A case may succeed or
raise RuntimeError / ValueError / TypeError / MemoryError / a pickle error
with a message; a signal, an abort, a hang, another exception, or a broken
promise (a failed solve that changed the object or ans, a fast solve far from
"exact" where "exact" is a fair yardstick, see _fuzz_cases._comparable) is a
failure printed with a reproducer. The profile is derandomised, so a run is
repeatable; bench/fuzz.py runs a longer campaign.
"""
import pytest
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st

from _fuzz_cases import draw_case, draw_clean_case, draw_state_case, failure, fuzz_snippet, run_cases

BATCH = 60  # cases per child process


def fuzz(max_examples):
    """Fixed and repeatable examples; no shrinking: a failing batch names its
    failing cases with a reproducer, and shrinking would re-run whole batches."""
    return settings(max_examples=max_examples, derandomize=True, database=None, deadline=None,
                    phases=(Phase.explicit, Phase.generate),
                    suppress_health_check=list(HealthCheck), print_blob=False)


# A failing batch is long to print; the reproducer says what matters.
pytestmark = pytest.mark.filterwarnings("ignore:Generating overly large repr")


def batches(draw_params):
    @st.composite
    def one(draw):
        return draw_params(lambda options: draw(st.sampled_from(tuple(options))))
    return st.lists(one(), min_size=BATCH, max_size=BATCH)


def check_batch(params):
    cases = [{"id": str(i), "fuzz": p} for i, p in enumerate(params)]
    outcomes = run_cases(cases)
    bad = [(c, why) for c, o in zip(cases, outcomes) if (why := failure(o))]
    if bad:
        first = bad[0][0]["fuzz"]
        lines = [f"{len(bad)} of {len(cases)} cases failed:"] + [f"- {why[:800]}\n  params: {c['fuzz']!r}"
                                                               for c, why in bad[:10]]
        raise AssertionError("\n".join(lines) + "\n\nreproducer of the first:\n" + fuzz_snippet(first))


@fuzz(40)
@given(batches(draw_case))
def test_fuzz_any_input(params):
    check_batch(params)


@fuzz(10)
@given(batches(draw_clean_case))
def test_fuzz_fast_solvers_agree_with_exact(params):
    check_batch(params)


@fuzz(10)
@given(batches(draw_state_case))
def test_fuzz_edited_pickled_states(params):
    check_batch(params)
