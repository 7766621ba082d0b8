"""The C++ sources depend only downward: every #include "folder/file" names a
folder of the same or a lower layer, so a change to a layer never reaches below
it. Layers, lowest first (docs/user_guide/how_it_works.md, The layout of the core)."""
import re
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"
LAYERS = [
    ("base",),  # the error helper, the parallel loop
    ("math", "chebyshev_approx"),  # dense algebra, Chebyshev bases, elementary functions
    ("kernels", "geometry"),  # built-in kernels and their vectorised loops; cube, boxes, lists, nodes
    ("operators",),  # P2M .. L2P, near field, M2L tiles, the pair-sum engine
    ("solve",),  # what a solver receives: settings, engine, stage log; grid choice
    ("direct", "fmm", "adaptive_fmm", "tree", "nrnmm"),  # one folder per solver
    ("nelo",),  # the solver object: settings, kernel, dispatch
    ("pynelo",),  # the Python binding
]
LAYER = {folder: i for i, folders in enumerate(LAYERS) for folder in folders}


def test_every_folder_has_a_layer():
    folders = {p.parent.relative_to(SRC).parts[0] for p in SRC.rglob("*.[ch]pp")}
    assert folders <= set(LAYER), sorted(folders - set(LAYER))


def test_includes_go_only_downward():
    upward = []
    for path in sorted(SRC.rglob("*.[ch]pp")):
        here = path.relative_to(SRC).parts[0]
        for target in re.findall(r'^#include "([^/"]+)/', path.read_text(), flags=re.M):
            if LAYER.get(target, 99) > LAYER[here]:
                upward.append(f"{path.relative_to(SRC)} includes {target}/")
    assert not upward, upward
