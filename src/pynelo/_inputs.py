"""The arrays and flags every entry of pynelo takes, converted and checked in one
place: kernel_sum, Plan, pynelo.dask and gaussian_kde call these, and the
classes' methods (the binding) refuse the same inputs with the same messages."""
from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np


def _flag(name, value, meaning=""):
    """value as a bool: True or False (NumPy's bool too). Anything else is refused
    rather than read by its truth value, which would take 2, -1, NaN, 1.0 and
    "no" for True and None for False."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    raise TypeError(f"{name} must be True or False{meaning}, got {value!r}")


def _flags(**flags):
    """Each keyword checked by _flag."""
    for name, value in flags.items():
        _flag(name, value)


def _real_array(name, a):
    """a as an array of booleans, integers or floats; complex, object, string
    and date arrays are refused (NumPy would drop an imaginary part, make None
    NaN or parse a string)."""
    try:
        arr = np.asarray(a)
    except (ValueError, TypeError) as e:
        raise ValueError(f"{name} is not an array of numbers: {e}") from e
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, got dtype {arr.dtype}")
    return arr


def _points(name, a):
    """(array, DIM) of the points `a`: shape (n,) is 1D, (n, d) is d-dimensional."""
    arr = _real_array(name, a)
    if arr.ndim == 1:
        return arr.reshape(-1, 1), 1
    if arr.ndim == 2 and 1 <= arr.shape[1] <= 3:
        return arr, arr.shape[1]
    raise ValueError(f"{name} must have shape (n,) or (n, d) with d = 1, 2 or 3, got shape {arr.shape}"
                     + _transpose_hint(name, arr.shape))


def _transpose_hint(name, shape):
    """A hint for points given one coordinate per row (SciPy's (d, n) layout)."""
    if len(shape) == 2 and 1 <= shape[0] <= 3 and shape[1] > 3:
        return f"; did you mean {name}.T (shape ({shape[1]}, {shape[0]}): one row per point)?"
    return ""


def _check_out(out, shape, dtype, name="out"):
    """out checked against the result's shape ((n_t,) or (n_t, k); a gradient's
    with d last) and dtype."""
    if not isinstance(out, np.ndarray):
        raise TypeError(f"{name} must be a numpy.ndarray, got {type(out).__name__}")
    if out.dtype != dtype:
        raise TypeError(f"{name} must have dtype {dtype} (the dtype the inputs give), got {out.dtype}")
    if out.shape != shape:
        what = ("one row per target, then weight columns if any, then one value per axis" if name == "grad_out"
                else "one value per target" if len(shape) == 1 else "one row per target, one column per weight vector")
        raise ValueError(f"{name} must have shape {shape} ({what}), got {out.shape}")
    if not out.flags.writeable:
        raise ValueError(f"{name} must be writable")
    return out


def _dipoles(dipoles, n_s, dim):
    """dipoles checked: shape (n_s, d) or (n_s, k, d) of real numbers."""
    n = _real_array("dipoles", dipoles)
    if dim == 1 and n.ndim == 1:
        n = n.reshape(-1, 1)
    if n.ndim not in (2, 3) or n.shape[0] != n_s or n.shape[-1] != dim:
        raise ValueError(f"dipoles must have shape ({n_s}, {dim}) (one vector per source) or ({n_s}, k, {dim}) "
                         f"(k dipole sets), got shape {n.shape}")
    return n


def _first_non_finite(name, pts):
    with np.errstate(invalid="ignore", over="ignore"):
        if np.isfinite(pts.sum(dtype=np.float64)):  # quick: a non-finite value makes the sum non-finite
            return None
    bad = ~np.isfinite(pts).all(axis=1)
    if bad.any():
        i = int(np.argmax(bad))
        return f"{name}[{i}] has a non-finite coordinate ({pts[i].tolist()})"
    return None


class _Inputs(NamedTuple):
    t: np.ndarray  # (n_t, dim), in dtype
    s: np.ndarray
    w: Any  # (n_s,) in dtype, or None
    dim: int
    dtype: np.dtype


def _per_point(name, a, n, what, per="source"):
    """a checked: shape (n,) or (n, k) of real numbers (k columns of `what`)."""
    w = _real_array(name, a)
    if w.shape[:1] != (n,) or w.ndim > 2:
        raise ValueError(f"{name} must have shape ({n},) (one per {per}) or ({n}, k) (k {what}s), "
                         f"got shape {w.shape}")
    return w


def _weights(weights, n_s):
    """weights checked: shape (n_s,) or (n_s, k) of real numbers."""
    return _per_point("weights", weights, n_s, "weight vector")


def _inputs(targets, sources, weights):
    """The arrays checked and converted to the dtype they promote to (float32 or float64)."""
    t, dim = _points("targets", targets)
    s, sdim = _points("sources", sources)
    if sdim != dim:
        raise ValueError(f"sources must be {dim}-dimensional like targets, got shape {np.shape(sources)}")
    arrays = [t, s]
    if weights is not None:
        arrays.append(_weights(weights, len(s)))
    dtype = np.dtype(np.float32) if np.result_type(*arrays) == np.float32 else np.dtype(np.float64)
    converted = [np.asarray(a, dtype) for a in arrays]
    return _Inputs(converted[0], converted[1], converted[2] if weights is not None else None, dim, dtype)
