// The docstrings of the six solver classes and their methods (numpydoc).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nelo {

// One text for the six classes. Each starts with its
// signature in CPython's text-signature form ("name(params)\n--\n\n"), which
// Python strips from __doc__ and gives to inspect.signature, help() and Sphinx;
// pybind11's own signature lines are turned off for the classes (make_python).
// @CLASS@, @DIM@, @DTYPE@ and @CTYPE@ are replaced per class (class_docstring),
// so every class's help() and doctests show that class.
inline constexpr const char* class_doc = R"doc(@CLASS@()
--

Kernel sums ans_i = sum_j K(x_i, y_j) w_j over @DIM@D points in @DTYPE@.

A solver object: its settings (the solver type and its parameters) and its
kernel persist across solves. Arrays are converted to @DTYPE@ (lists, other
dtypes and any strides are accepted), except `ans` and `grad`, which must be
writable numpy.ndarray of exactly @DTYPE@: results are written into them, and
only after the solve succeeded. Instances can be pickled (settings and
kernel) and copied. One object serves one call at a time: calls from several
threads wait for each other. pynelo.kernel_sum picks a class and settings
for you.

Raises
------
TypeError
    Complex values or None among the points or weights, or an argument of
    the wrong type.
RuntimeError
    Any other bad argument or setting, and a call on this object from inside
    its own kernel; after an error `ans` and the object's settings are
    unchanged.

Examples
--------
>>> import numpy as np
>>> import pynelo
>>> rng = np.random.default_rng(0)
>>> x, y, w = rng.random((5, @DIM@)), rng.random((8, @DIM@)) + 2, rng.random(8)
>>> s = pynelo.@CLASS@()
>>> s
@CLASS@(solver_type='exact', poly_ord=1, Depth=-1, nrn_N=-1, trans_sym_flag=0, leaf_size=192, kernel='inverse_distance')
>>> ans = np.zeros(5, dtype=np.@DTYPE@)
>>> s.solve(x, w, y, ans)
>>> r = np.linalg.norm(x[:, None] - y[None], axis=-1)
>>> np.allclose(ans, (w / r).sum(axis=1))
True)doc";

// No placeholder occurs here, so class_docstring returns this text unchanged for every class. The
// defaults it lists are repeated in the repr line of class_doc and in the examples of the getters
// for poly_ord, trans_sym_flag and leaf_size, where doctest compares them with the real object. A
// changed default therefore has to be changed in all of these places.
inline constexpr const char* doc_init = R"doc(__init__(self)
--

Make a solver with the default settings.

Solver "exact", poly_ord 1, Depth -1, nrn_N -1, trans_sym_flag 0, leaf_size
192 and the built-in kernel ``1/|x - y|``.)doc";

// The signature line can carry only one form, so the three-argument call is described in prose and
// shown at the end of the example. The example adds 2 to the sources: targets lie in [0, 1) and
// sources in [2, 3) on each axis, so no distance is 0 and the built-in kernel stays finite. The
// shapes check the column rule: (5, 8) kernel values times (8, 2) weights give the (5, 2) sums.
inline constexpr const char* doc_solve = R"doc(solve(self, target, source_weight, source, ans, /)
--

Sum the kernel over the sources: ans[i] = sum_j K(target[i], source[j]) w[j].

Also called as ``solve(target, source, ans)``: every weight 1, the same bits
as weights of ones. With weights of shape (n_s, k), column j of the result is
bit for bit the solve with ``source_weight[:, j]`` alone, at a fraction of k
solves' time: the kernel values and the interpolation weights are shared by
the columns (a Python kernel is called once per pair for all of them).
"fmm" and "tree" keep the Depth they chose, "nrnmm" the nrn_N. A coincident
target and source give inf with the built-in kernel (see
set_skip_coincident).

Parameters
----------
target : array_like, shape (n_t, @DIM@)
    The points where the sums are taken.
source_weight : array_like, shape (n_s,) or (n_s, k), optional
    The weights w of the sources, or k weight vectors as columns; left out
    in the three-argument form.
source : array_like, shape (n_s, @DIM@)
    The source points.
ans : numpy.ndarray of @DTYPE@, shape (n_t,) or (n_t, k)
    Writable; overwritten with the sums when the solve succeeded. Shape
    (n_t, k) goes with weights (n_s, k).

Returns
-------
None
    The sums are written into `ans`.

Raises
------
TypeError
    Complex values or None in `target`, `source_weight` or `source`.
RuntimeError
    A bad shape (checked in this order: target, source_weight, source and
    ans dimensions; target and source columns; ans length against n_t;
    source against source_weight length; ans columns), `ans` not a writable
    ndarray of @DTYPE@, a bad setting, an unknown solver type, non-finite
    coordinates in the fast solvers, a point outside a fixed domain, an empty
    kernel or a kernel result that is not a float. An exception raised by a
    Python kernel propagates unchanged. `ans` is then unchanged.

Examples
--------
>>> import numpy as np
>>> import pynelo
>>> rng = np.random.default_rng(0)
>>> x, y, w = rng.random((5, @DIM@)), rng.random((8, @DIM@)) + 2, rng.random((8, 2))
>>> s = pynelo.@CLASS@()
>>> ans = np.zeros((5, 2), dtype=np.@DTYPE@)
>>> s.solve(x, w, y, ans)
>>> r = np.linalg.norm(x[:, None] - y[None], axis=-1)
>>> np.allclose(ans, (1 / r) @ w)
True
>>> ones = np.zeros(5, dtype=np.@DTYPE@)
>>> s.solve(x, y, ones)
>>> np.allclose(ones, (1 / r).sum(axis=1))
True)doc";

// The dipole formula of the example follows from the y gradient of 1/|x - y|, which is +(x - y) /
// |x - y|^3; the x gradient has the opposite sign. In the check d has shape (5, 8, dim) and r has
// (5, 8), so the sum over the last axis forms the dot product with p and the sum over axis 1 runs
// over the 8 sources. At a coincident pair the two outputs differ: the gradient leaves the pair
// out, while the charges' potential still follows solve.
inline constexpr const char* doc_solve_full = R"doc(solve_full(self, target, source_weight, dipoles, source, ans, grad, /)
--

Sum the potentials and gradients of charges and/or dipoles.

``ans[i] = sum_j K(target[i], source[j]) source_weight[j] + sum_j grad_y
K(target[i], source[j]) . dipoles[j]``, and grad[i] is the gradient of ans[i]
in target[i]. A pair at distance 0 adds nothing to
gradients and dipole terms (every kernel), and the charges' potential is
that of solve bit for bit. A user kernel needs its gradient (set_grad_fn1 /
set_grad_fn2; dipoles set_grad_fn1; the gradient of a dipole potential a
built-in kernel). Every solver type computes them, the fast ones within
their accuracy.

Parameters
----------
target : array_like, shape (n_t, @DIM@)
    The points where the sums are taken.
source_weight : array_like, shape (n_s,) or (n_s, k), or None
    The charges, or k columns of them; None for none.
dipoles : array_like, shape (n_s, @DIM@) or (n_s, k, @DIM@), or None
    The dipole vectors (strength included); None for none. Not both
    `source_weight` and `dipoles` None.
source : array_like, shape (n_s, @DIM@)
    The source points.
ans : numpy.ndarray of @DTYPE@, shape (n_t,) or (n_t, k), or None
    Writable; overwritten with the potentials, or None not to compute them.
grad : numpy.ndarray of @DTYPE@, shape (n_t, @DIM@) or (n_t, k, @DIM@), or None
    Writable; overwritten with the gradients, or None not to compute them.
    Not both `ans` and `grad` None; the k columns (or their absence) must
    agree across the arguments.

Returns
-------
None
    The results are written into `ans` and `grad`.

Raises
------
TypeError
    Complex values or None inside `target`, `source_weight`, `dipoles` or
    `source`.
RuntimeError
    A bad shape, both inputs or both outputs None, an output that is not a
    writable ndarray of @DTYPE@, a user kernel without its gradient, and the
    errors of solve. `ans` and `grad` are written only on success.

Examples
--------
The potential of dipoles p under ``1/|x - y|`` is ``sum_j (x - y_j) . p_j / |x - y_j|^3``:

>>> import numpy as np
>>> import pynelo
>>> rng = np.random.default_rng(0)
>>> x, y, p = rng.random((5, @DIM@)), rng.random((8, @DIM@)) + 2, rng.random((8, @DIM@))
>>> s = pynelo.@CLASS@()
>>> ans = np.zeros(5, dtype=np.@DTYPE@)
>>> s.solve_full(x, None, p, y, ans, None)
>>> d = x[:, None] - y[None]
>>> r = np.linalg.norm(d, axis=-1)
>>> np.allclose(ans, ((d * p).sum(axis=-1) / r**3).sum(axis=1))
True)doc";

// The contract is that of solve_full with no dipoles, so a change to the shapes or errors there
// has to be carried over here. The example passes None for ans to show a gradient-only call. Its
// expected value has a minus sign because the derivative is taken in the target; w has 8 entries
// and broadcasts over the source axis, and the added last axis lets (5, 8, 1) multiply the (5, 8,
// dim) differences.
inline constexpr const char* doc_solve_gradient = R"doc(solve_gradient(self, target, source_weight, source, ans, grad, /)
--

Sum the potential and its gradient of charges.

The same as ``solve_full(target, source_weight, None, source, ans, grad)``.

Parameters
----------
target : array_like, shape (n_t, @DIM@)
    The points where the sums are taken.
source_weight : array_like, shape (n_s,) or (n_s, k)
    The charges, or k columns of them.
source : array_like, shape (n_s, @DIM@)
    The source points.
ans : numpy.ndarray of @DTYPE@, shape (n_t,) or (n_t, k), or None
    Writable; overwritten with the potentials, or None not to compute them.
grad : numpy.ndarray of @DTYPE@, shape (n_t, @DIM@) or (n_t, k, @DIM@), or None
    Writable; overwritten with the gradients, or None not to compute them.

Returns
-------
None
    The results are written into `ans` and `grad`.

Raises
------
TypeError
    Complex values or None inside `target`, `source_weight` or `source`.
RuntimeError
    As for solve_full.

Examples
--------
The gradient of ``sum_j w_j / |x - y_j|`` is ``-sum_j w_j (x - y_j) / |x - y_j|^3``:

>>> import numpy as np
>>> import pynelo
>>> rng = np.random.default_rng(0)
>>> x, y, w = rng.random((5, @DIM@)), rng.random((8, @DIM@)) + 2, rng.random(8)
>>> s = pynelo.@CLASS@()
>>> grad = np.zeros((5, @DIM@), dtype=np.@DTYPE@)
>>> s.solve_gradient(x, w, y, None, grad)
>>> d = x[:, None] - y[None]
>>> r = np.linalg.norm(d, axis=-1)
>>> np.allclose(grad, -(d * (w / r**3)[..., None]).sum(axis=1))
True)doc";

// The order of calls matters: a gradient set before its kernel is lost, because setting the kernel
// clears it. The per-pair fn gets an array here, whereas the per-pair kernel of set_fn1 gets a
// list, so `2 * d` scales the vector only in this one. The example's gradient is -2 d exp(-|d|^2).
// Its atol of 1e-6 is there because contributions of opposite sign can cancel to a component near
// 0, where a relative tolerance alone is too strict for float32.
inline constexpr const char* doc_set_grad_fn1 = R"doc(set_grad_fn1(self, fn, /, *, vectorized=False)
--

Set the gradient of a set_fn1 kernel K(x, y) = f(x - y).

The gradient of f at d = x - y is grad_x K (grad_y K is its negative, so
dipoles may use it). Set it after the kernel (setting a kernel clears it).
Pickled and copied with the object, as the kernel is.

Parameters
----------
fn : callable, compiled gradient or None
    A Python callable fn(d) returning the @DIM@ values of grad f at d (a
    float64 array of @DIM@ values); with vectorized=True, d has shape
    (m, @DIM@) and fn returns (m, @DIM@) (in 1D a scalar, or shape (m,)
    vectorized, as a 1D kernel returns it). Or a compiled gradient (numba
    cfunc, scipy.LowLevelCallable or ctypes function pointer) with C
    signature ``void (const @CTYPE@ *d, @CTYPE@ *out)`` or
    ``void (const @CTYPE@ *d, @CTYPE@ *out, void *user_data)`` writing the
    @DIM@ values to out (which holds zeros when it is called); it is called
    once per pair without the GIL, from every thread when the kernel may be
    (a compiled or vectorized one): it must be pure and thread-safe. None
    clears the gradient.
vectorized : bool, default False
    Whether a Python fn takes many pairs at once.

Returns
-------
None
    The gradient is kept by the object.

Raises
------
TypeError
    `fn` neither callable, compiled nor None; a compiled gradient of another
    C signature, or with vectorized=True.
ValueError
    A compiled gradient whose function pointer is NULL.
RuntimeError
    A result of fn of the wrong shape or dtype (raised by the solve).

Examples
--------
>>> import numpy as np
>>> import pynelo
>>> rng = np.random.default_rng(0)
>>> x, y, w = rng.random((5, @DIM@)), rng.random((8, @DIM@)), rng.random(8)
>>> s = pynelo.@CLASS@()
>>> s.set_fn1(lambda d: np.exp(-(d**2).sum(axis=1)), vectorized=True)
>>> s.set_grad_fn1(lambda d: -2 * d * np.exp(-(d**2).sum(axis=1))[:, None], vectorized=True)
>>> grad = np.zeros((5, @DIM@), dtype=np.@DTYPE@)
>>> s.solve_gradient(x, w, y, None, grad)
>>> d = x[:, None] - y[None]
>>> g = -2 * d * (np.exp(-(d**2).sum(axis=-1)) * w)[..., None]
>>> np.allclose(grad, g.sum(axis=1), atol=1e-6)
True)doc";

// Only grad_x is supplied, and for a general f(x, y) the gradient in y cannot be had from it,
// which is why dipoles need the difference form of set_grad_fn1. For the example's kernel x . y
// the gradient in x is y itself, whatever the target. Each row of grad is therefore the same
// vector, the sum of w_j y_j, and the check repeats `w @ y` five times.
inline constexpr const char* doc_set_grad_fn2 = R"doc(set_grad_fn2(self, fn, /, *, vectorized=False)
--

Set the gradient of a set_fn2 kernel K(x, y) = f(x, y).

Gradients of charges only (dipoles need set_grad_fn1). Set it after the
kernel (setting a kernel clears it). Pickled and copied with the object, as
the kernel is.

Parameters
----------
fn : callable, compiled gradient or None
    A Python callable fn(x, y) returning the @DIM@ values of grad_x K at the
    target x and the source y (float64 arrays of @DIM@ values); with
    vectorized=True, x and y have shape (m, @DIM@) and fn returns
    (m, @DIM@). Or a compiled gradient with C signature
    ``void (const @CTYPE@ *x, const @CTYPE@ *y, @CTYPE@ *out)`` or
    ``void (const @CTYPE@ *x, const @CTYPE@ *y, @CTYPE@ *out, void *user_data)``,
    otherwise as for set_grad_fn1. None clears the gradient.
vectorized : bool, default False
    Whether a Python fn takes many pairs at once.

Returns
-------
None
    The gradient is kept by the object.

Raises
------
TypeError
    `fn` neither callable, compiled nor None; a compiled gradient of another
    C signature, or with vectorized=True.
ValueError
    A compiled gradient whose function pointer is NULL.
RuntimeError
    A result of fn of the wrong shape or dtype (raised by the solve).

Examples
--------
>>> import numpy as np
>>> import pynelo
>>> rng = np.random.default_rng(0)
>>> x, y, w = rng.random((5, @DIM@)), rng.random((8, @DIM@)), rng.random(8)
>>> s = pynelo.@CLASS@()
>>> s.set_fn2(lambda a, b: float(np.dot(a, b)))
>>> s.set_grad_fn2(lambda a, b: b)
>>> ans = np.zeros(5, dtype=np.@DTYPE@)
>>> grad = np.zeros((5, @DIM@), dtype=np.@DTYPE@)
>>> s.solve_gradient(x, w, y, ans, grad)
>>> np.allclose(ans, x @ y.T @ w), np.allclose(grad, np.tile(w @ y, (5, 1)))
(True, True))doc";

// The answer is constant and depends on no setting or kernel, so the example can print it from a
// fresh object. The line holding the expected output must stay exactly as Python prints the bool,
// since doctest compares text.
inline constexpr const char* doc_check_blas = R"doc(check_blas(self)
--

Tell whether a BLAS is used: always False, pynelo uses its own dense kernels.

Returns
-------
bool
    False.

Examples
--------
>>> import pynelo
>>> pynelo.@CLASS@().check_blas()
False)doc";

// The example runs the same Gaussian through both calling forms. The per-pair form sums over a
// list with plain Python, as a list does not support `d**2`; the vectorized form gets shape (m,
// dim) and sums over axis 1 to return m values. The sources are not shifted away from the targets
// as in solve, because this kernel is finite at distance 0 (its value there is 1). Reusing s also
// shows that a second call replaces the first kernel.
inline constexpr const char* doc_set_fn1 = R"doc(set_fn1(self, fn, /, *, vectorized=False)
--

Set the kernel K(x, y) = fn(x - y).

The object is kept for pickling and repr. Setting a kernel clears the
gradient (set_grad_fn1).

Parameters
----------
fn : callable, compiled kernel or None
    A Python callable fn(d) of the difference d = x - y, a list of @DIM@
    floats, returning a float; it is called from one thread, in a fixed
    order. With vectorized=True, fn(d) receives a float64 array of shape
    (m, @DIM@) (d formed in @DTYPE@) and returns m values. Or a compiled
    kernel (numba cfunc, scipy.LowLevelCallable or ctypes function pointer)
    with C signature ``@CTYPE@ (const @CTYPE@ *d)`` or
    ``@CTYPE@ (const @CTYPE@ *d, void *user_data)``, called from every thread
    without the GIL (it must be pure and thread-safe). None leaves an empty
    kernel: solving then raises RuntimeError.
vectorized : bool, default False
    Whether a Python fn takes many pairs at once.

Returns
-------
None
    The kernel is kept by the object.

Raises
------
TypeError
    `fn` neither callable, compiled nor None, or a compiled kernel of
    another C signature.
ValueError
    A compiled kernel whose function pointer is NULL.
RuntimeError
    A result of fn that is not a real number, or of the wrong shape (raised
    by the solve).

Examples
--------
>>> import math
>>> import numpy as np
>>> import pynelo
>>> rng = np.random.default_rng(0)
>>> x, y, w = rng.random((5, @DIM@)), rng.random((8, @DIM@)), rng.random(8)
>>> r2 = ((x[:, None] - y[None]) ** 2).sum(axis=-1)
>>> s = pynelo.@CLASS@()
>>> s.set_fn1(lambda d: math.exp(-sum(c * c for c in d)))
>>> ans = np.zeros(5, dtype=np.@DTYPE@)
>>> s.solve(x, w, y, ans)
>>> np.allclose(ans, np.exp(-r2) @ w)
True
>>> s.set_fn1(lambda d: np.exp(-(d**2).sum(axis=1)), vectorized=True)
>>> s.solve(x, w, y, ans)
>>> np.allclose(ans, np.exp(-r2) @ w)
True)doc";

// The difference in call order decides which form a stateful fn may use: per-pair calls come from
// one thread in a fixed order, batches do not. In the vectorized form row k of both arrays belongs
// to one pair, so the example multiplies them elementwise and sums over axis 1; a matrix product
// of the two arrays would mix targets and sources of different pairs. Both forms are checked
// against the same matrix, 1 + x @ y.T.
inline constexpr const char* doc_set_fn2 = R"doc(set_fn2(self, fn, /, *, vectorized=False)
--

Set the kernel K(x, y) = fn(x, y).

The object is kept for pickling and repr. Setting a kernel clears the
gradient (set_grad_fn2).

Parameters
----------
fn : callable, compiled kernel or None
    A Python callable fn(x, y) of the target x and the source y, lists of
    @DIM@ floats, returning a float; it is called from one thread, in a
    fixed order. With vectorized=True, fn(x, y) receives two float64 arrays
    of shape (m, @DIM@), row k one pair, and returns m values; the results
    equal, bit for bit, those of a per-pair fn returning the same values. fn
    must then be pure: batches come in no particular order. Or a compiled
    kernel (numba cfunc, scipy.LowLevelCallable or ctypes function pointer)
    with C signature ``@CTYPE@ (const @CTYPE@ *x, const @CTYPE@ *y)`` or
    ``@CTYPE@ (const @CTYPE@ *x, const @CTYPE@ *y, void *user_data)``, called
    from every thread without the GIL (it must be pure and thread-safe).
    None empties the kernel: solving then raises RuntimeError.
vectorized : bool, default False
    Whether a Python fn takes many pairs at once.

Returns
-------
None
    The kernel is kept by the object.

Raises
------
TypeError
    `fn` neither callable, compiled nor None, or a compiled kernel of
    another C signature.
ValueError
    A compiled kernel whose function pointer is NULL.
RuntimeError
    A result of fn that is not a real number, or of the wrong shape or
    dtype (raised by the solve).

Examples
--------
>>> import numpy as np
>>> import pynelo
>>> rng = np.random.default_rng(0)
>>> x, y, w = rng.random((5, @DIM@)), rng.random((8, @DIM@)), rng.random(8)
>>> s = pynelo.@CLASS@()
>>> s.set_fn2(lambda a, b: 1 + np.dot(a, b))
>>> ans = np.zeros(5, dtype=np.@DTYPE@)
>>> s.solve(x, w, y, ans)
>>> np.allclose(ans, (1 + x @ y.T) @ w)
True
>>> s.set_fn2(lambda a, b: 1 + (a * b).sum(axis=1), vectorized=True)
>>> s.solve(x, w, y, ans)
>>> np.allclose(ans, (1 + x @ y.T) @ w)
True)doc";

// This signature has no slash, so epsilon can be given by keyword, as the example does. With
// epsilon 2 a pair at r = 0.5 has s = 1 and the Gaussian gives exp(-1). The limit on epsilon comes
// from its fourth power: the largest double is about 1.8e308, whose square root is about 1.3e154,
// so once epsilon squared passes that value, squaring it again overflows. An infinite factor times
// r = 0 is NaN, not 0.
inline constexpr const char* doc_set_kernel = R"doc(set_kernel(self, name, epsilon=1.0)
--

Choose a built-in kernel by name.

With ``r = |x - y|`` and ``s = epsilon r``: "inverse_distance" (1/s, the default
with epsilon 1), "yukawa" (exp(-epsilon r)/r), "log" (-log r), "gaussian"
(exp(-s^2)), "exponential" (exp(-s)), "matern32", "matern52",
"inverse_multiquadric" (1/sqrt(1+s^2)), "inverse_quadratic" (1/(1+s^2)),
"multiquadric" (-sqrt(1+s^2)), "thin_plate_spline" (s^2 log s), "linear"
(-s), "cubic" (s^3), "quintic" (-s^5). Built-in kernels run the vectorised
loops on every thread. Setting a kernel clears the gradient.

Parameters
----------
name : str
    The kernel's name.
epsilon : float, default 1.0
    The shape parameter, finite and >= 0.

Returns
-------
None
    The kernel is kept by the object.

Raises
------
RuntimeError
    An unknown name, a negative or non-finite epsilon, or one whose powers
    in the kernel's values or derivatives overflow double (epsilon squared
    above 1.3e154, less for the derivatives' higher powers; they would give
    inf * 0 = NaN at coincident points).

Examples
--------
>>> import numpy as np
>>> import pynelo
>>> rng = np.random.default_rng(0)
>>> x, y, w = rng.random((5, @DIM@)), rng.random((8, @DIM@)), rng.random(8)
>>> s = pynelo.@CLASS@()
>>> s.set_kernel("gaussian", epsilon=2.0)
>>> ans = np.zeros(5, dtype=np.@DTYPE@)
>>> s.solve(x, w, y, ans)
>>> r = np.linalg.norm(x[:, None] - y[None], axis=-1)
>>> np.allclose(ans, np.exp(-(2.0 * r) ** 2) @ w)
True)doc";

// Since the name is checked only by the solve, a misspelt one surfaces there and not at this call.
// The example leaves Depth at -1, so the 300 targets choose it: ln(300) is about 5.70, giving
// Depth 6 in 1D, 3 in 2D and 2 in 3D. Order 6 means 7 nodes per axis, and the 1e-3 bound is wide
// enough for both dtypes. The comparison is wrapped in bool() because NumPy's own bool may print
// differently from True.
inline constexpr const char* doc_set_solver_type = R"doc(set_solver_type(self, solver_type, /)
--

Select the solver of the next solves.

Parameters
----------
solver_type : str
    "exact" (the default; direct sum), "exact_matvec" (the whole kernel
    matrix, then a product; the same bits as "exact"), "fmm" (Chebyshev fast
    multipole method), "adaptive_fmm" (the same on an adaptive tree, for
    clustered points), "tree" (tree code) or "nrnmm" (one grid of boxes).
    Not checked here: an unknown name raises RuntimeError at the solve.

Returns
-------
None
    The setting is kept by the object.

Raises
------
TypeError
    `solver_type` not a str.

Examples
--------
>>> import numpy as np
>>> import pynelo
>>> rng = np.random.default_rng(0)
>>> x, y, w = rng.random((300, @DIM@)), rng.random((400, @DIM@)), rng.random(400)
>>> s = pynelo.@CLASS@()
>>> exact = np.zeros(300, dtype=np.@DTYPE@)
>>> s.solve(x, w, y, exact)
>>> s.set_solver_type("fmm")
>>> s.set_poly_ord(6)
>>> fast = np.zeros(300, dtype=np.@DTYPE@)
>>> s.solve(x, w, y, fast)
>>> bool(np.linalg.norm(fast - exact) < 1e-3 * np.linalg.norm(exact))
True)doc";

// The expected output has single quotes because doctest compares the repr of the returned str. The
// setter does not check names, so a value returned here need not be one that a solve accepts.
inline constexpr const char* doc_get_solver_type = R"doc(get_solver_type(self)
--

Return the solver type (see set_solver_type).

Returns
-------
str
    The solver of the next solves.

Examples
--------
>>> import pynelo
>>> s = pynelo.@CLASS@()
>>> s.set_solver_type("adaptive_fmm")
>>> s.get_solver_type()
'adaptive_fmm')doc";

// The automatic choice counts sources, unlike Depth, which counts targets. For 10000 sources in 2D
// it takes 10000^(1/4) = 10, times sqrt(3) = 17.3, truncated to 17, plus 1 = 18 boxes per side. As
// the value is kept, later solves with far more sources still use 18 until the setting is put
// below 1 again.
inline constexpr const char* doc_set_nrn_N = R"doc(set_nrn_N(self, nrn_N, /)
--

Set the boxes per side of "nrnmm".

Parameters
----------
nrn_N : int
    The boxes per side. Below 1 (the default is -1): chosen from the number
    of sources at the next solve, trunc(n_s^(1/(2 d)) * sqrt(3)) + 1 with d
    = @DIM@, and kept.

Returns
-------
None
    The setting is kept by the object.

Raises
------
TypeError
    `nrn_N` not an int.

Examples
--------
>>> import pynelo
>>> s = pynelo.@CLASS@()
>>> s.set_nrn_N(4)
>>> s.get_nrn_N()
4)doc";

// The example has to solve before the second call, since the choice is made by the solve. It
// checks only for at least 1 because the text serves all dimensions: 81 sources give 16 boxes per
// side in 1D, 6 in 2D and 4 in 3D.
inline constexpr const char* doc_get_nrn_N = R"doc(get_nrn_N(self)
--

Return the boxes per side of "nrnmm" (see set_nrn_N).

Returns
-------
int
    The setting; after an "nrnmm" solve that chose it, the value chosen.

Examples
--------
>>> import numpy as np
>>> import pynelo
>>> rng = np.random.default_rng(0)
>>> x, y = rng.random((50, @DIM@)), rng.random((81, @DIM@))
>>> s = pynelo.@CLASS@()
>>> s.set_solver_type("nrnmm")
>>> s.get_nrn_N()
-1
>>> s.solve(x, y, np.zeros(50, dtype=np.@DTYPE@))
>>> s.get_nrn_N() >= 1
True)doc";

// The lower limit comes from the node count n = poly_ord + 1 that P2M forms. Order -1 gives n = 0,
// so there are no node weights to build and P2M returns early; order -2 gives n = -1, which P2M
// refuses with an exception. The cost grows with the nodes per box, n to the power of the
// dimension: order 5 has 6 nodes per axis, thus 216 per box in 3D.
inline constexpr const char* doc_set_poly_ord = R"doc(set_poly_ord(self, poly_ord, /)
--

Set the Chebyshev order p of the fast solvers.

Parameters
----------
poly_ord : int
    The order p: p + 1 nodes per axis and box; the default is 1. Larger p is more
    accurate and slower; -1 keeps only the near field; below -1 raises
    RuntimeError at the solve.

Returns
-------
None
    The setting is kept by the object.

Raises
------
TypeError
    `poly_ord` not an int.

Examples
--------
>>> import pynelo
>>> s = pynelo.@CLASS@()
>>> s.set_poly_ord(5)
>>> s.get_poly_ord()
5)doc";

// The default of 1 means 2 nodes per axis, or 8 per box in 3D. Depth and nrn_N can come back
// changed after a solve that chose them; for the order only the setting itself is documented.
inline constexpr const char* doc_get_poly_ord = R"doc(get_poly_ord(self)
--

Return the Chebyshev order p (see set_poly_ord).

Returns
-------
int
    The setting.

Examples
--------
>>> import pynelo
>>> pynelo.@CLASS@().get_poly_ord()
1)doc";

// For 1000 targets in 3D the choice is ln(1000) = 6.91, divided by 3 = 2.30, truncated to 2, plus
// 1 = Depth 3, which means 4 leaf boxes per side and 64 in all. Depth 1 is a single box. The upper
// limit of 31 corresponds to 2^30 boxes per side, so in 2D and 3D memory sets the limit long
// before it. A chosen Depth stays for later solves, even with another number of targets.
inline constexpr const char* doc_set_Depth = R"doc(set_Depth(self, Depth, /)
--

Set the tree levels of "fmm" and "tree".

Parameters
----------
Depth : int
    2^(Depth-1) leaf boxes per side. Below 1 (the default is -1): chosen
    from the number of targets at the next solve, trunc(ln(n_t) / d) + 1
    with d = @DIM@, and kept. At most 31, and the leaf grid must fit in
    memory (checked at the solve, which raises RuntimeError).

Returns
-------
None
    The setting is kept by the object.

Raises
------
TypeError
    `Depth` not an int.

Examples
--------
>>> import pynelo
>>> s = pynelo.@CLASS@()
>>> s.set_Depth(3)
>>> s.get_Depth()
3)doc";

// The example's 50 targets decide the value and its 60 sources play no part: ln(50) is about 3.91,
// so the solve chooses 4 in 1D and 2 in both 2D and 3D. The check is for at least 1 so that one
// text holds for every class.
inline constexpr const char* doc_get_Depth = R"doc(get_Depth(self)
--

Return the tree levels of "fmm" and "tree" (see set_Depth).

Returns
-------
int
    The setting; after an "fmm" or "tree" solve that chose it, the value
    chosen.

Examples
--------
>>> import numpy as np
>>> import pynelo
>>> rng = np.random.default_rng(0)
>>> x, y = rng.random((50, @DIM@)), rng.random((60, @DIM@))
>>> s = pynelo.@CLASS@()
>>> s.set_solver_type("fmm")
>>> s.get_Depth()
-1
>>> s.solve(x, y, np.zeros(50, dtype=np.@DTYPE@))
>>> s.get_Depth() >= 1
True)doc";

// The flag is a promise by the caller about the kernel. K(x, y) = x . y shows what breaks if it is
// untrue: in 1D the pairs (1, 0) and (2, 1) have the same offset 1, yet the values are 0 and 2, so
// one matrix per offset cannot serve both. Such a kernel has to keep 0. The compressed
// translations of set_m2l_compression also depend on this flag being 1.
inline constexpr const char* doc_set_trans_sym_flag = R"doc(set_trans_sym_flag(self, trans_sym_flag, /)
--

Declare whether the kernel is translation invariant.

Parameters
----------
trans_sym_flag : int
    1 declares K(x, y) = f(x - y) (true for the built-in kernels): "fmm" and
    "adaptive_fmm" then build one M2L matrix per box offset (and level)
    instead of one per pair of boxes. 0, the default, does not.

Returns
-------
None
    The setting is kept by the object.

Raises
------
RuntimeError
    A value other than 0 and 1.
TypeError
    `trans_sym_flag` not an int.

Examples
--------
>>> import pynelo
>>> s = pynelo.@CLASS@()
>>> s.set_trans_sym_flag(1)
>>> s.get_trans_sym_flag()
1)doc";

// The default is 0 even though the default kernel is translation invariant, so sharing matrices by
// offset has to be switched on explicitly. The result is an int, and doctest expects 0, not False.
inline constexpr const char* doc_get_trans_sym_flag = R"doc(get_trans_sym_flag(self)
--

Return the translation-invariance flag (see set_trans_sym_flag).

Returns
-------
int
    0 or 1.

Examples
--------
>>> import pynelo
>>> pynelo.@CLASS@().get_trans_sym_flag()
0)doc";

// Either count alone triggers a split: with the default, a box of 192 sources and 192 targets
// stays whole, while one of 193 sources and 10 targets is divided. The depth limit ends the
// splitting for points that cannot be separated. A box holding 500 copies of one point is halved
// at most 20 times per axis in 3D, or 30 in 1D and 2D, and then remains a leaf above the leaf
// size.
inline constexpr const char* doc_set_leaf_size = R"doc(set_leaf_size(self, leaf_size, /)
--

Set the most sources, and the most targets, in a leaf box of "adaptive_fmm".

Parameters
----------
leaf_size : int
    A box is split while either count exceeds it (down to 2^20 boxes per
    side in 3D, 2^30 in 1D and 2D, where coincident points stay together).
    The default is 192.

Returns
-------
None
    The setting is kept by the object.

Raises
------
RuntimeError
    `leaf_size` below 1.
TypeError
    `leaf_size` not an int.

Examples
--------
>>> import pynelo
>>> s = pynelo.@CLASS@()
>>> s.set_leaf_size(64)
>>> s.get_leaf_size()
64)doc";

// The number 192 is also written in class_doc's repr, in doc_init and in doc_set_leaf_size, so a
// new default means editing all four texts.
inline constexpr const char* doc_get_leaf_size = R"doc(get_leaf_size(self)
--

Return the leaf size of "adaptive_fmm" (see set_leaf_size).

Returns
-------
int
    The setting.

Examples
--------
>>> import pynelo
>>> pynelo.@CLASS@().get_leaf_size()
192)doc";

// Thread count cannot change the bits because the order of summation is tied to the data and not
// to the threads. P2M shows the pattern: threads take chunks of whole boxes, and each box adds its
// sources in the order of its list, whichever thread runs it. Code that splits one sum between
// threads would break this promise.
inline constexpr const char* doc_set_threads = R"doc(set_threads(self, threads, /)
--

Set the threads of the next solves; results are the same bits at every count.

Parameters
----------
threads : int
    The thread count. Below 1 (the default is 0): the process default
    (threadpoolctl's limit if set, else OMP_NUM_THREADS, else the CPUs
    available).

Returns
-------
None
    The setting is kept by the object.

Raises
------
TypeError
    `threads` not an int.

Examples
--------
>>> import pynelo
>>> s = pynelo.@CLASS@()
>>> s.set_threads(2)
>>> s.get_threads()
2)doc";

// The return value is a resolved count: with the setting at its default of 0 the caller gets the
// process default, not 0. That number depends on the machine and its environment, so the example
// can only test that it is at least 1.
inline constexpr const char* doc_get_threads = R"doc(get_threads(self)
--

Return the threads the next solve will use (see set_threads).

Returns
-------
int
    The count set, or the process default when none is.

Examples
--------
>>> import pynelo
>>> s = pynelo.@CLASS@()
>>> s.get_threads() >= 1
True)doc";

// Pairs are matched by coordinates and not by index, so if two sources share one position, a
// target there skips both. The example uses y as targets and sources, where each target meets
// itself at r = 0 and the built-in kernel would give inf. The reference sum imitates the skip by
// putting inf on the diagonal of r, which makes 1 / r zero there. The points from linspace are
// distinct, so the diagonal holds the only coincident pairs.
inline constexpr const char* doc_set_skip_coincident = R"doc(set_skip_coincident(self, skip_coincident, /)
--

Leave out the pairs of coincident target and source, or not.

Parameters
----------
skip_coincident : bool
    True leaves out every pair whose target and source coordinates are all
    equal, so the sum can be taken at the sources themselves; the default
    is False.

Returns
-------
None
    The setting is kept by the object.

Raises
------
TypeError
    `skip_coincident` not True or False (a NumPy bool counts; numbers, None and
    strings are refused rather than read by their truth value).

Examples
--------
>>> import numpy as np
>>> import pynelo
>>> y = np.linspace(0, 1, 6 * @DIM@).reshape(6, @DIM@)
>>> w = np.arange(1.0, 7.0)
>>> s = pynelo.@CLASS@()
>>> s.set_skip_coincident(True)
>>> ans = np.zeros(6, dtype=np.@DTYPE@)
>>> s.solve(y, w, y, ans)
>>> r = np.linalg.norm(y[:, None] - y[None], axis=-1)
>>> np.fill_diagonal(r, np.inf)
>>> np.allclose(ans, (1 / r) @ w)
True)doc";

// The default False means that a solve whose targets are its own sources gives inf with the
// built-in inverse distance. The setting has to be turned on before such a solve.
inline constexpr const char* doc_get_skip_coincident = R"doc(get_skip_coincident(self)
--

Return whether pairs of coincident target and source are left out.

Returns
-------
bool
    The setting (see set_skip_coincident).

Examples
--------
>>> import pynelo
>>> pynelo.@CLASS@().get_skip_coincident()
False)doc";

// Setting a threshold alone changes nothing, since trans_sym_flag is 0 by default and the
// compression applies only with 1. The threshold is relative: at 1e-3 and a largest singular value
// of 50, directions with values of at least 0.05 are kept. A larger threshold keeps fewer
// directions, making the translation cheaper and less accurate. The example only reads the setting
// back, so it builds no tables.
inline constexpr const char* doc_set_m2l_compression = R"doc(set_m2l_compression(self, m2l_compression, /)
--

Set the threshold of the compressed M2L translations.

A threshold in (0, 1): "fmm" and "adaptive_fmm" with trans_sym_flag 1 then
translate in a compressed basis (the singular directions of the level's
translation matrices with singular values at least threshold times the
largest), in its own fixed order. Building the tables takes about 0.1-0.4 s
at poly_ord 5 and 2-3 s at poly_ord 7 (one thread); pynelo.Plan keeps them
and builds them once.

Parameters
----------
m2l_compression : float
    The threshold, or 0 (the default) for the full matrices and every bit.

Returns
-------
None
    The setting is kept by the object.

Raises
------
RuntimeError
    A value that is neither 0 nor in (0, 1).
TypeError
    `m2l_compression` not a number.

Examples
--------
>>> import pynelo
>>> s = pynelo.@CLASS@()
>>> s.set_m2l_compression(1e-3)
>>> s.get_m2l_compression()
0.001)doc";

// The value comes back as a float, hence 0.0 in the expected output where the setter's text speaks
// of 0.
inline constexpr const char* doc_get_m2l_compression = R"doc(get_m2l_compression(self)
--

Return the threshold of the compressed M2L translations.

Returns
-------
float
    The setting (see set_m2l_compression); 0 is off.

Examples
--------
>>> import pynelo
>>> pynelo.@CLASS@().get_m2l_compression()
0.0)doc";

// The setting trades the exact rounding for speed but not reproducibility, because a fixed
// sequence of multiplications and additions gives the same bits at every vector width. Two ulp is
// a relative error of about 4e-16 in double and 2e-7 in float, far inside the default 1e-5 of
// allclose, so the example holds for both dtypes. Its sources are shifted by 2 to keep every
// distance above 0.
inline constexpr const char* doc_set_fast_arithmetic = R"doc(set_fast_arithmetic(self, fast_arithmetic, /)
--

Use the fixed fast arithmetic for 1/sqrt in the built-in kernels, or not.

Parameters
----------
fast_arithmetic : bool
    True evaluates 1/sqrt in the built-in kernels "inverse_distance" and
    "inverse_multiquadric" with a fixed arithmetic of multiplications and
    additions, within 2 ulp and the same bits at every SIMD width, thread
    count and build; their direct part then runs up to 1.8x as fast. False
    (the default): the correctly rounded square root and division, every
    bit as before. The other kernels and callable kernels are not affected.

Returns
-------
None
    The setting is kept by the object.

Raises
------
TypeError
    `fast_arithmetic` not True or False (a NumPy bool counts; numbers, None and
    strings are refused rather than read by their truth value).

Examples
--------
>>> import numpy as np
>>> import pynelo
>>> rng = np.random.default_rng(0)
>>> x, y, w = rng.random((5, @DIM@)), rng.random((8, @DIM@)) + 2, rng.random(8)
>>> s = pynelo.@CLASS@()
>>> s.set_fast_arithmetic(True)
>>> ans = np.zeros(5, dtype=np.@DTYPE@)
>>> s.solve(x, w, y, ans)
>>> np.allclose(ans, (1 / np.linalg.norm(x[:, None] - y[None], axis=-1)) @ w)
True)doc";

// The default False keeps the correctly rounded square root and division, so results compared bit
// for bit with earlier runs need the same value here.
inline constexpr const char* doc_get_fast_arithmetic = R"doc(get_fast_arithmetic(self)
--

Return whether the fixed fast arithmetic is used (see set_fast_arithmetic).

Returns
-------
bool
    The setting.

Examples
--------
>>> import pynelo
>>> pynelo.@CLASS@().get_fast_arithmetic()
False)doc";

// At order 9 in 3D the dense form takes 10^6 products per box and the separable one 3 * 10^4,
// which is the 1/33 of the text. The gain shrinks with order and dimension: at order 1 it is 48
// against 64 in 3D, and in 1D both counts are equal. M2M receives the choice as its separable
// argument and hands it to detail::child_translation. The two forms add in different orders, so
// their last bits may differ.
inline constexpr const char* doc_set_separable_translations = R"doc(set_separable_translations(self, separable_translations, /)
--

Apply M2M and L2L one axis at a time, or not.

Parameters
----------
separable_translations : bool
    True applies M2M and L2L ("fmm", "adaptive_fmm", "tree") one axis at a
    time: the same Chebyshev interpolation with d (p+1)^(d+1) instead of
    (p+1)^(2 d) products per box, d = @DIM@ (at poly_ord 9 in 3D, 1/33 of
    them), summed in another fixed order (the same bits at every thread
    count, SIMD width and build). False (the default): the dense matrices,
    every bit as before.

Returns
-------
None
    The setting is kept by the object.

Raises
------
TypeError
    `separable_translations` not True or False (a NumPy bool counts; numbers, None and
    strings are refused rather than read by their truth value).

Examples
--------
>>> import pynelo
>>> s = pynelo.@CLASS@()
>>> s.set_separable_translations(True)
>>> s.get_separable_translations()
True)doc";

// The setting affects how M2M and L2L are applied and not which nodes they use, so switching it
// needs no change of poly_ord.
inline constexpr const char* doc_get_separable_translations = R"doc(get_separable_translations(self)
--

Return whether M2M and L2L are applied one axis at a time.

Returns
-------
bool
    The setting (see set_separable_translations).

Examples
--------
>>> import pynelo
>>> pynelo.@CLASS@().get_separable_translations()
False)doc";

// The side is rounded up and never down, as a smaller cube would leave the outermost points
// outside it. The cost is small: a side of 10 grows by at most 10/128, about 0.08. The gain comes
// from quantities that depend on the side alone, such as the factor 2 / h in P2M, which stay
// identical while the points move within one grid step. Because the boxes differ slightly from
// those of the unrounded cube, so do the results of the fast solvers.
inline constexpr const char* doc_set_quantised_side = R"doc(set_quantised_side(self, quantised_side, /)
--

Round the side of the fast solvers' bounding cube up on a fixed grid, or not.

Parameters
----------
quantised_side : bool
    True: the side of the points' bounding cube is rounded up to the next
    value of a fixed grid of 129 values per octave, all between the powers
    of two (at most 1/128 more), the cube centred on the points as before,
    in exact operations (the same on every build).
    Points moved a little then keep the side, and what depends on the side
    alone is kept with a kept structure (the compressed M2L tables of a
    Plan moved by update). A fixed domain (set_domain) is used as it is.
    False (the default): the side of the points' extent, every bit as
    before.

Returns
-------
None
    The setting is kept by the object.

Raises
------
TypeError
    `quantised_side` not True or False (a NumPy bool counts; numbers, None and
    strings are refused rather than read by their truth value).

Examples
--------
>>> import pynelo
>>> s = pynelo.@CLASS@()
>>> s.set_quantised_side(True)
>>> s.get_quantised_side()
True)doc";

// The value is reported whether or not a fixed domain is set, though with such a domain the cube
// is used as given and this setting has no effect on it.
inline constexpr const char* doc_get_quantised_side = R"doc(get_quantised_side(self)
--

Return whether the bounding cube's side is rounded up on a fixed grid.

Returns
-------
bool
    The setting (see set_quantised_side).

Examples
--------
>>> import pynelo
>>> pynelo.@CLASS@().get_quantised_side()
False)doc";

inline constexpr const char* doc_set_chebyshev_recurrence = R"doc(set_chebyshev_recurrence(self, chebyshev_recurrence, /)
--

Form P2M's and L2P's Chebyshev polynomials by their recurrence, or not.

Parameters
----------
chebyshev_recurrence : bool
    True evaluates the polynomials T_i at each source and target of P2M and
    L2P ("fmm", "adaptive_fmm", "tree", "nrnmm") by T_0 = 1, T_1 = y, T_i =
    2y T_{i-1} - T_{i-2} instead of cos(i acos(y)): no cosines per point, within
    a few ulp per degree of the trigonometric form (the same bits at every
    thread count, SIMD width and build). The node tables and the gradient's
    derivative weights (already a recurrence) are unchanged. False (the
    default): the trigonometric form, every bit as before.

Returns
-------
None
    The setting is kept by the object.

Raises
------
TypeError
    `chebyshev_recurrence` not True or False (a NumPy bool counts; numbers, None and
    strings are refused rather than read by their truth value).

Examples
--------
>>> import pynelo
>>> s = pynelo.@CLASS@()
>>> s.set_chebyshev_recurrence(True)
>>> s.get_chebyshev_recurrence()
True)doc";

// The default False selects the trigonometric form. The two forms round differently, so runs
// compared bit for bit need the same setting.
inline constexpr const char* doc_get_chebyshev_recurrence = R"doc(get_chebyshev_recurrence(self)
--

Return whether P2M and L2P form their Chebyshev polynomials by recurrence.

Returns
-------
bool
    The setting (see set_chebyshev_recurrence).

Examples
--------
>>> import pynelo
>>> pynelo.@CLASS@().get_chebyshev_recurrence()
False)doc";

// The default length=None exists so that set_domain(None) can be written with one argument; an
// origin without a length is still refused. Both values are converted to the class's dtype, so in
// a float32 class an origin such as 0.1 is rounded and the cube's edges move with it. The example
// uses -1.0 and 2.0, which both dtypes hold exactly, so its equality test passes for every class.
inline constexpr const char* doc_set_domain = R"doc(set_domain(self, origin, length=None, /)
--

Fix the cube of the fast solvers, or remove it with ``set_domain(None)``.

The cube [origin, origin + length]^@DIM@ of "fmm", "adaptive_fmm", "tree" and
"nrnmm" replaces the points' bounding cube, in @DTYPE@. Every solver then
refuses a point outside it. With Depth / nrn_N set, a target's result no
longer depends on the other targets of the call ("adaptive_fmm" excepted:
its tree holds the targets).

Parameters
----------
origin : array_like of @DIM@ floats, or None
    The lowest corner, finite; None removes the fixed cube (and takes no
    length).
length : float, optional
    The side, finite and > 0; required with an origin.

Returns
-------
None
    The setting is kept by the object.

Raises
------
RuntimeError
    An origin of the wrong length or not finite, a length not finite or not
    > 0, or None with a length.
TypeError
    An origin without a length, or arguments of the wrong type.

Examples
--------
>>> import pynelo
>>> s = pynelo.@CLASS@()
>>> s.set_domain([-1.0] * @DIM@, 2.0)
>>> origin, length = s.get_domain()
>>> origin == (-1.0,) * @DIM@, length
(True, 2.0)
>>> s.set_domain(None)
>>> print(s.get_domain())
None)doc";

// The first call is wrapped in print because the interactive prompt shows nothing for None, so
// doctest would have no output to compare. The side 1.5 is exact in both dtypes and prints the
// same in each class.
inline constexpr const char* doc_get_domain = R"doc(get_domain(self)
--

Return the fixed cube of the fast solvers (see set_domain).

Returns
-------
tuple or None
    None, or (origin, length) with origin a tuple of @DIM@ floats.

Examples
--------
>>> import pynelo
>>> s = pynelo.@CLASS@()
>>> print(s.get_domain())
None
>>> s.set_domain([0.0] * @DIM@, 1.5)
>>> s.get_domain()[1]
1.5)doc";

// The delimiter doc is essential in this text: it contains a closing parenthesis directly followed
// by a double quote, after "exact", which would end a raw string without a delimiter. Stage times
// are truncated, so a stage of 0.9 ms shows as 0, and the example tests only that a key exists. It
// passes weights because the total is documented for weighted solves. Stage values add up over
// solves while the total is replaced, so the two cannot be compared after several solves.
inline constexpr const char* doc_get_timings = R"doc(get_timings(self)
--

Return the stage timings of the solves so far.

Returns
-------
dict
    Milliseconds (whole ms, truncated) of the stages "P2M", "M2M", "M2L",
    "L2L", "L2P", "P2P", "M2P" as the solver ran them, accumulated over
    solves, and "total time(<solver type>)" of the last weighted solve.

Examples
--------
>>> import numpy as np
>>> import pynelo
>>> rng = np.random.default_rng(0)
>>> x, y, w = rng.random((50, @DIM@)), rng.random((60, @DIM@)), rng.random(60)
>>> s = pynelo.@CLASS@()
>>> s.solve(x, w, y, np.zeros(50, dtype=np.@DTYPE@))
>>> "total time(exact)" in s.get_timings()
True)doc";

// A shared docstring with the name, dimension and dtype of the class P in place.
template <class P>
std::string class_docstring(const char* text) {
    using T = typename P::value_type;
    // P has to provide value_type, class_name() and dim. The keys may be views because they point
    // at string literals, while the values must own their characters, since std::to_string returns
    // a temporary. Any value_type other than double is described as float32 and float, so a third
    // type needs its own branch in both lines. For a 3D float class, @DIM@ becomes 3, @DTYPE@
    // float32 and @CTYPE@ float.
    const std::pair<std::string_view, std::string> names[] = {
        {"@CLASS@", P::class_name()},
        {"@DIM@", std::to_string(P::dim)},
        {"@DTYPE@", std::is_same_v<T, double> ? "float64" : "float32"},
        {"@CTYPE@", std::is_same_v<T, double> ? "double" : "float"},
    };
    // The replacements are made in a copy, since the literals are shared by all classes and each
    // class needs its placeholders intact.
    std::string s = text;
    // The search resumes behind the inserted value, so an inserted text is not scanned again for
    // the same key and the loop ends even if a value contained its own key. In "(m, @DIM@)" the
    // key is found at 4, its 5 characters become "3", and the search goes on from 5 in "(m, 3)". A
    // key that does not occur leaves the text alone, and a misspelt placeholder matches no key and
    // would appear in help().
    for (const auto& [key, value] : names)
        for (auto at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
            s.replace(at, key.size(), value);
    // The caller gets a string that owns the finished text, so a pointer taken from it with
    // c_str() is valid only while that string lives.
    return s;
}

}  // namespace nelo
