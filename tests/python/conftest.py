import inspect

import numpy as np
import pytest

import pynelo

CLASSES = [(pynelo.nelod1, np.float64, 1), (pynelo.nelof1, np.float32, 1),
           (pynelo.nelod2, np.float64, 2), (pynelo.nelof2, np.float32, 2),
           (pynelo.nelod3, np.float64, 3), (pynelo.nelof3, np.float32, 3)]


def direct_sum(targets, sources, weights=None):
    """Independent reference: the kernel sum 1/|x-y| in float64."""
    t = np.asarray(targets, dtype=np.float64)
    s = np.asarray(sources, dtype=np.float64)
    w = np.ones(len(s)) if weights is None else np.asarray(weights, dtype=np.float64)
    out = np.zeros(len(t))
    for i0 in range(0, len(t), 512):
        d = t[i0:i0 + 512, None, :] - s[None, :, :]
        with np.errstate(divide="ignore"):
            out[i0:i0 + 512] = (w / np.sqrt((d * d).sum(-1))).sum(1)
    return out


def plummer(rng, n):
    """Plummer sphere of scale 1 cut at radius 10: clustered points."""
    v = rng.standard_normal((n, 3))
    v /= np.linalg.norm(v, axis=1)[:, None]
    u = rng.random(n) * (1000 / 101 ** 1.5)
    return v / np.sqrt(u ** (-2 / 3) - 1)[:, None]


def sphere(rng, n):
    v = rng.standard_normal((n, 3))
    return v / np.linalg.norm(v, axis=1)[:, None]


def rel_l2(a, ref):
    return float(np.linalg.norm(np.asarray(a, dtype=np.float64) - ref) / np.linalg.norm(ref))


def random_problem(dim, dtype, nt, ns, seed=0):
    """Targets and sources in the unit cube, no coincident pairs."""
    rng = np.random.default_rng(seed)
    t = rng.random((nt, dim)).astype(dtype)
    s = rng.random((ns, dim)).astype(dtype)
    w = (rng.random(ns) + 0.5).astype(dtype)
    return t, w, s


@pytest.fixture(params=CLASSES, ids=lambda c: c[0].__name__)
def cls_info(request):
    return request.param


def configured(cls, solver_type="exact", **settings):
    """A solver of class cls with set_<name>(value) applied for every setting."""
    s = cls()
    s.set_solver_type(solver_type)
    for key, value in settings.items():
        getattr(s, "set_" + key)(value)
    return s


def solve_new(s, t, w, src, dtype):
    """The sums of one solve into a new array; w None means the unweighted form."""
    ans = np.zeros(len(t), dtype)
    if w is None:
        s.solve(t, src, ans)
    else:
        s.solve(t, w, src, ans)
    return ans


def public_names():
    """The package's public names; submodules (pynelo.dask, once imported) are not among them."""
    return sorted(n for n in dir(pynelo) if not n.startswith("_") and not inspect.ismodule(getattr(pynelo, n)))
