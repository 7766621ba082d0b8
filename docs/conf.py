"""Sphinx configuration of pynelo's documentation (docs/build.sh builds it)."""
import sys
from pathlib import Path

import pynelo

HERE = Path(__file__).resolve().parent
# The benchmark figures are drawn into _static/bench at every build (ignored by
# git), so a fresh checkout has no _static yet: html_static_path must exist.
(HERE / "_static").mkdir(exist_ok=True)
sys.path.insert(0, str(HERE))  # bench_plots

project = "pynelo"
copyright = "pynelo developers"
version = release = pynelo.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.doctest",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
    "matplotlib.sphinxext.plot_directive",
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "auto_examples/*.ipynb", "auto_examples/*.py", "auto_examples/*.zip",
                    "auto_examples/*.json", "**.md5", "README.md"]
# No math markup: the site is read offline too, where MathJax could not load.
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

# Every cross-reference must resolve (-n -W); names outside the project that
# the docstrings mention in types are plain text (no intersphinx: the build
# runs offline).
nitpicky = True
nitpick_ignore_regex = [
    ("py:class", r"(numpy|scipy|dask|numba|typing|collections)\..*"),
    ("py:class", r"(array_like|optional|callable|scalar|default .*|float|int|str|bool|dict|tuple|object|None)"),
    ("py:class", r"pybind11_(builtins\.)?pybind11_object"),
    ("py:(obj|func|meth|mod)", r"(numpy|scipy|dask|numba)\..*"),
]

autosummary_generate = True
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False
# numpydoc's own checks at build time: every public docstring has its sections
# (the compiled classes are checked by docs/validate_docstrings.py --classes).
numpydoc_validation_checks = set()

doctest_global_setup = "import numpy as np\nimport pynelo"

plot_include_source = True
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 90)]
plot_rcparams = {"figure.figsize": (6.4, 4.0)}

sphinx_gallery_conf = {
    "examples_dirs": "../examples",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"plot_",
    "ignore_pattern": r"^(?!.*plot_).*\.py$",   # the command-line examples stay out of the gallery
    "within_subsection_order": "FileNameSortKey",
    "remove_config_comments": True,
    "download_all_examples": False,
    "show_signature": False,
    "min_reported_time": 1,
    "abort_on_example_error": True,
}

html_theme = "pydata_sphinx_theme"
html_title = f"pynelo {release}"
html_static_path = ["_static"]
templates_path = ["_templates"]
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "header_links_before_dropdown": 6,
    "footer_start": ["copyright"],
    "footer_end": ["sphinx-version"],
}
html_sidebars = {"index": [], "benchmarks": []}
html_show_sourcelink = False


def _bench_plots(app):
    """The benchmark figures are drawn from bench/results at every build."""
    import bench_plots
    bench_plots.main(HERE / "_static" / "bench")


def setup(app):
    app.connect("builder-inited", _bench_plots)
