"""pynelo: kernel sums ans_i = sum_j K(x_i, y_j) w_j over point sets in 1, 2 and 3 dimensions.

kernel_sum(targets, sources, weights) is the one call: it picks the class, the
solver and its settings from the arrays and a tolerance. The six classes nelod1,
nelod2, nelod3 (float64) and nelof1, nelof2, nelof3 (float32) give full control:
one solver object per scalar type and dimension, whose settings and kernel
persist across solves, with "exact", "exact_matvec", "fmm", "tree" and "nrnmm".
pynelo.dask.kernel_sum (import pynelo.dask; needs dask) splits the targets over
Dask workers with the same bits. pynelo.gaussian_kde is scipy.stats.gaussian_kde
summed by kernel_sum. pynelo.Plan plans the sums over fixed points once and
applies them to many weight vectors (also as a SciPy LinearOperator);
Plan.solve and pynelo.kernel_solve solve (K + shift I) x = b, preconditioned and
checked, on which pynelo.RBFInterpolator (scipy.interpolate's) and
pynelo.KernelRidge (scikit-learn's) fit.
pynelo.show_config() says which compiled CPU level runs (AVX2, AVX-512, ...) and
why; every level gives the same bits.
"""
__version__ = "0.1.0"

from ._core import core as _pynelo, show_config  # first: loads the compiled core for this CPU
from . import _threadpoolctl
from ._pynelo import nelod1, nelod2, nelod3, nelof1, nelof2, nelof3
from ._api import CoincidentWarning, ToleranceWarning, kernel_sum
from .plan import Plan
from ._solve import kernel_solve
from .interpolate import RBFInterpolator
from .kernel_ridge import KernelRidge
from .stats import gaussian_kde

kernel_sum.__module__ = ToleranceWarning.__module__ = CoincidentWarning.__module__ = Plan.__module__ = __name__
show_config.__module__ = kernel_solve.__module__ = RBFInterpolator.__module__ = KernelRidge.__module__ = __name__
_threadpoolctl.register()

__all__ = ["CoincidentWarning", "KernelRidge", "Plan", "RBFInterpolator", "ToleranceWarning", "gaussian_kde",
           "kernel_solve", "kernel_sum", "nelod1", "nelod2", "nelod3", "nelof1", "nelof2", "nelof3", "show_config"]
