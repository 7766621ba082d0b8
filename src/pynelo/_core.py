"""Loading the compiled core: the best of the package's CPU levels this CPU runs.

The numerical core is compiled once per instruction-set level (x86-64-v2,
x86-64-v3 with AVX2, x86-64-v4 with AVX-512; armv8-a on ARM), each an
extension module of its own (``_pynelo_x86_64_v3``, ...), with the vector
width and register blocking of its level. Every level gives the same bits, so
the choice changes the speed, never a result. At import the package asks the
CPU which levels it runs (``_cpuid``, compiled for the baseline) and loads the
highest of those that were built, as ``pynelo._pynelo``; the environment
variable ``PYNELO_CPU_LEVEL`` forces a level (one the CPU runs).
"""
import importlib
import importlib.util
import os
import platform
import sys

from . import _cpuid

ENV = "PYNELO_CPU_LEVEL"
KNOWN = ("x86-64-v2", "x86-64-v3", "x86-64-v4", "armv8-a")  # lowest first


def _module_name(level):
    return "_pynelo_" + level.replace("-", "_")


def _built():
    return [lv for lv in KNOWN if importlib.util.find_spec(f"{__package__}.{_module_name(lv)}") is not None]


def _choose(built, supported, forced):
    """(level, reason) or ImportError: the level to load."""
    if forced:
        if forced not in KNOWN:
            raise ImportError(f"{ENV}={forced!r} is not a CPU level; expected one of {', '.join(KNOWN)}")
        if forced not in built:
            raise ImportError(f"{ENV}={forced!r}: this installation has no module for that level; it has "
                              f"{', '.join(built) or 'none'}")
        if forced not in supported:
            raise ImportError(f"{ENV}={forced!r}: this CPU does not run that level (it runs "
                              f"{', '.join(supported) or 'none of them'}); loading it would stop the process")
        return forced, f"forced by {ENV}"
    usable = [lv for lv in built if lv in supported]
    if not usable:
        raise ImportError(f"pynelo has modules for {', '.join(built) or 'no CPU level'} but this CPU runs "
                          f"{', '.join(supported) or 'none of them'} (x86-64 needs at least x86-64-v2: "
                          "SSE4.2 and POPCNT)")
    return usable[-1], "the highest level built that this CPU runs"


_built_levels = _built()
_supported = _cpuid.levels()
vendor = _cpuid.vendor()  # "GenuineIntel", "AuthenticAMD"; empty off x86
level, reason = _choose(_built_levels, _supported, os.environ.get(ENV, "").strip())
core = importlib.import_module(f"{__package__}.{_module_name(level)}")
# The rest of the package imports the core as pynelo._pynelo, whichever level.
sys.modules[f"{__package__}._pynelo"] = core


def _cpu_name():
    name = _cpuid.cpu_name()
    if not name and sys.platform.startswith("linux"):
        try:
            with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
                for line in f:
                    if line.split(":")[0].strip() in ("model name", "Model", "CPU part"):
                        name = line.split(":", 1)[1].strip()
                        break
        except OSError:
            pass
    return name or platform.processor() or platform.machine()


def show_config(mode="stdout"):
    """Show which compiled CPU level runs, on which CPU, and why.

    Parameters
    ----------
    mode : {"stdout", "dicts"}, optional
        "stdout" prints the report; "dicts" returns it as a dict.

    Returns
    -------
    dict or None
        With ``mode="dicts"``: the keys "cpu" (name, machine and vendor), "cpu_levels"
        (the levels the CPU runs), "built_levels" (the levels this
        installation has), "level" (the one running), "vector_bytes" (its
        register width), "reason" (why it runs), "environment" (the value
        of PYNELO_CPU_LEVEL, or None) and "planner_constants" (the CPU and
        level kernel_sum's measured cost constants come from).

    Examples
    --------
    >>> import pynelo
    >>> pynelo.show_config(mode="dicts")["level"] in pynelo.show_config(mode="dicts")["built_levels"]
    True
    """
    from . import __version__
    from ._tuning import COST_MEASURED_ON

    info = {"version": __version__, "cpu": {"name": _cpu_name(), "machine": platform.machine(), "vendor": vendor},
            "cpu_levels": list(_supported), "built_levels": list(_built_levels), "level": level,
            "vector_bytes": int(core.vector_bytes), "reason": reason, "environment": os.environ.get(ENV) or None,
            "planner_constants": COST_MEASURED_ON}
    if mode == "dicts":
        return info
    if mode != "stdout":
        raise ValueError(f"mode must be 'stdout' or 'dicts', got {mode!r}")
    print(f"pynelo {info['version']}\n"
          f"  CPU:              {info['cpu']['name']} ({info['cpu']['machine']}"
          f"{', ' + vendor if vendor else ''})\n"
          f"  CPU runs:         {', '.join(info['cpu_levels']) or '-'}\n"
          f"  levels built:     {', '.join(info['built_levels'])}\n"
          f"  level running:    {level} ({info['vector_bytes']}-byte vectors): {reason}\n"
          f"  {ENV}: {info['environment'] or '(not set)'}\n"
          f"  planner constants: measured on {COST_MEASURED_ON}")
    return None
