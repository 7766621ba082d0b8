"""The box geometry bound from C++ (pynelo._pynelo._geometry) against NumPy
definitions and against what the solvers themselves use."""
import pickle

import numpy as np
import pytest

import pynelo
from pynelo import _api, _pynelo

geometry = _pynelo._geometry
CLASSES = {(np.float64, 1): pynelo.nelod1, (np.float32, 2): pynelo.nelof2, (np.float64, 3): pynelo.nelod3,
           (np.float32, 3): pynelo.nelof3}


def numpy_boxes(x, origin, length, n):
    """Box numbers by the solvers' rule, in the points' dtype: t = (x - origin) / (length / n),
    truncated and clamped to [0, n - 1] (NaN to 0)."""
    dt = x.dtype.type
    h = dt(length) / dt(n)
    with np.errstate(invalid="ignore"):
        t = (x - np.asarray(origin, dt)) / h
        c = np.where(np.isnan(t), 0, np.clip(np.trunc(np.nan_to_num(t, nan=0.0)), 0, n - 1)).astype(np.int64)
    flat = np.zeros(len(x), np.int64)
    for d in range(x.shape[1]):
        flat = flat * n + c[:, d]
    return flat


@pytest.mark.parametrize("dtype,dim", list(CLASSES))
def test_box_indices_follow_the_binning_rule(dtype, dim):
    rng = np.random.default_rng(dim)
    n = 16
    origin, length = (-0.5,) * dim, 2.0
    x = (rng.random((500, dim)) * 2.4 - 0.7).astype(dtype)
    # box boundaries, the upper face, and non-finite coordinates
    edges = (np.arange(n + 1) * (length / n) + origin[0]).astype(dtype)
    x[:n + 1, 0] = edges
    x[n + 1:n + 5, -1] = [np.nan, np.inf, -np.inf, 1e30]
    got = geometry.box_indices(x, origin, length, n)
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got, numpy_boxes(x, origin, length, n))
    coords = geometry.box_coords(x, origin, length, n)
    assert coords.shape == (len(x), dim)
    np.testing.assert_array_equal(np.ravel_multi_index(tuple(coords.T), (n,) * dim), got)
    # a point on a boundary goes to the upper box, one on the upper face to the last box
    assert (got[:n + 1] // n ** (dim - 1)).tolist() == list(range(n)) + [n - 1]


@pytest.mark.parametrize("dtype,dim", list(CLASSES))
def test_cube_is_the_solvers_cube(dtype, dim):
    rng = np.random.default_rng(5)
    for t, s in ((rng.random((300, dim)) * 3 - 1, rng.random((200, dim))),
                 (np.full((4, dim), 1e30), np.full((3, dim), 1e30))):  # degenerate: side from the magnitude
        t, s = t.astype(dtype), s.astype(dtype)
        solver = CLASSES[(dtype, dim)]()
        solver.set_solver_type("fmm")
        solver.set_Depth(4)
        origin, length = solver._grid(t, s)[:2]
        assert geometry.cube(t, s, 8) == (origin, length)
        # quantised: the side rounded up to the next (k + 1/2) 2^(e - 8), the cube centred on the points' box
        solver.set_quantised_side(True)
        q_origin, q_length = solver._grid(t, s)[:2]
        assert geometry.cube(t, s, 8, quantise=True) == (q_origin, q_length)
        lo, hi = np.minimum(t.min(0), s.min(0)), np.maximum(t.max(0), s.max(0))
        if (hi - lo).max() == 0:  # the degenerate cube's rule alone
            assert (q_origin, q_length) == (origin, length)
            continue
        e = np.floor(np.log2(length)) - 7  # the grid's step 2^e: length / 256 to length / 128
        m = length / 2 ** e
        assert q_length == (128.25 if m <= 128.25 else np.ceil(m - 0.5) + 0.5) * 2 ** e
        assert length <= q_length <= length * (1 + 2 ** -7)
        want = (lo + hi) * dtype(0.5) - dtype(q_length) * dtype(0.5)
        assert q_origin == tuple(float(v) for v in want.astype(dtype))
        # pinned as a domain (pynelo.dask), it is the quantised cube, and a pickle restores it
        solver._set_domain_of_points(t, s)
        assert solver.get_domain() == (q_origin, q_length)
        assert pickle.loads(pickle.dumps(solver)).get_domain() == (q_origin, q_length)
    # extents just below and just above a power of two share a side above it
    for extent in (1 - 1e-4, 1.0, 1 + 1e-4, 1 + 2 ** -9):
        ends = np.array([[0.0] * dim, [extent] + [0.0] * (dim - 1)], dtype)
        assert geometry.cube(ends, ends, 8, quantise=True)[1] == 1 + 2 ** -9


def test_morton_keys_interleave_bits():
    rng = np.random.default_rng(3)
    for dim, bits in ((1, 64), (2, 31), (3, 21), (3, 4)):
        c = rng.integers(0, 2 ** min(bits, 63), (200, dim), dtype=np.uint64)
        want = np.zeros(len(c), np.uint64)
        for b in range(bits - 1, -1, -1):
            for d in range(dim):
                want = (want << np.uint64(1)) | ((c[:, d] >> np.uint64(b)) & np.uint64(1))
        np.testing.assert_array_equal(geometry.morton_keys(c, bits), want)


def test_rules_the_python_layer_reads():
    for dim in (1, 2, 3):
        assert _api._FAR_PARTNERS[dim] == 6 ** dim - 3 ** dim  # interior box: 6^d children around, minus neighbours
        assert _api._SLOTS[dim] == 7 ** dim - 3 ** dim
    assert set(_api._BLOCK) == {4, 8}
    for name in _pynelo.kernel_names:
        pynelo.nelod1().set_kernel(name, 1.0)
    with pytest.raises(Exception) as e:
        pynelo.nelod1().set_kernel("nope", 1.0)
    assert all(name in str(e.value) for name in _pynelo.kernel_names)


@pytest.mark.parametrize("call,match", [
    (lambda: geometry.box_indices(np.zeros(3), (0.0,), 1.0, 4), r"points must have shape \(n, d\)"),
    (lambda: geometry.box_indices(np.zeros((3, 2)), (0.0,), 1.0, 4), "origin must have 2 coordinates"),
    (lambda: geometry.box_indices(np.zeros((3, 1)), (0.0,), 1.0, 0), "N must be in"),
    (lambda: geometry.box_indices(np.zeros((3, 3)), (0.0,) * 3, 1.0, 2 ** 22), "more boxes than an int64"),
    (lambda: geometry.cube(np.zeros((3, 2)), np.zeros((3, 1)), 4), "sources must have 2 columns"),
    (lambda: geometry.morton_keys(np.zeros((3, 2), np.uint64), 33), r"bits must be in \[0, 32\]"),
    (lambda: geometry.morton_keys(np.zeros((3, 2)), 3), "coords must hold integers"),
])
def test_refusals_name_the_argument(call, match):
    with pytest.raises((ValueError, TypeError), match=match):
        call()
