#!/usr/bin/env bash
# Builds the documentation into docs/_build/html with warnings as errors and
# every cross-reference resolved (-W -n), running the gallery's scripts, then
# runs the doctests of every page and every docstring's Examples section.
#   docs/build.sh            (pynelo importable: installed, or PYTHONPATH)
#   SPHINXOPTS="-j 2" docs/build.sh
set -euo pipefail
# (no dirname: run_tests.sh runs this with only the venv on PATH)
[[ "$0" == */* ]] && cd "${0%/*}"
PYTHON=${PYTHON:-python3}
"$PYTHON" validate_docstrings.py --classes
"$PYTHON" -m sphinx -W -n --keep-going -b html ${SPHINXOPTS:-} . _build/html
# The gallery has run above; the doctest builder reads the pages it made.
"$PYTHON" -m sphinx -W -n --keep-going -b doctest -D plot_gallery=0 ${SPHINXOPTS:-} . _build/doctest
echo "docs: $(pwd)/_build/html/index.html"
