"""Runs numpydoc's validation over every public name of pynelo and prints what
fails; exits non-zero when anything does. `--classes` adds the compiled classes
(their docstrings come from the C++ binding)."""
import inspect
import sys

from numpydoc.validate import validate

import pynelo
import pynelo.dask

# Checks that do not fit how the package documents itself: "See Also" and
# summaries on one line are not required, and properties are documented as such.
IGNORED = {"GL01", "GL02", "SA01", "ES01", "SS05"}
CLASSES = ["nelod1", "nelod2", "nelod3", "nelof1", "nelof2", "nelof3"]


def public_names(with_classes):
    names = ["pynelo.kernel_sum", "pynelo.show_config", "pynelo.ToleranceWarning", "pynelo.CoincidentWarning",
             "pynelo.dask", "pynelo.dask.kernel_sum", "pynelo.Plan", "pynelo.gaussian_kde", "pynelo.kernel_solve",
             "pynelo.RBFInterpolator", "pynelo.KernelRidge", "pynelo.KernelRidge.fit", "pynelo.KernelRidge.predict"]
    for cls in ("Plan", "gaussian_kde", "RBFInterpolator"):
        for attr, value in vars(getattr(pynelo, cls)).items():
            if not attr.startswith("_"):
                names.append(f"pynelo.{cls}.{attr}")
    if with_classes:
        for cls in CLASSES:
            names.append(f"pynelo.{cls}")
            for attr in dir(getattr(pynelo, cls)):
                if not attr.startswith("_"):
                    names.append(f"pynelo.{cls}.{attr}")
    return names


def main():
    failures = 0
    for name in public_names("--classes" in sys.argv):
        errors = [(code, msg) for code, msg in validate(name)["errors"] if code not in IGNORED]
        for code, msg in errors:
            print(f"{name}: {code} {msg}")
        failures += bool(errors)
    print(f"{failures} public names with docstring errors")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
