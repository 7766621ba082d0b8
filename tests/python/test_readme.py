"""Every ```python block of README.md and of the user guide's pages runs verbatim,
in order, in one namespace (as a reader pasting them one after the other would). A block whose first line is a
comment starting "# needs a cluster" is skipped; a block importing an optional
package that is not installed is skipped naming it. A line `print(name)  # text`
promises what it prints ("..." standing for anything), checked after the block."""
import importlib.util
import re
import warnings
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# The guide's pages in the order a reader of the old one-page README met them:
# later blocks use names that earlier ones define.
PAGES = ["README.md"] + [f"docs/user_guide/{name}.md" for name in (
    "install", "tolerance", "kernel_sum", "plans", "classes", "solvers", "kernels", "gradients", "kde", "rbf",
    "threads", "dask", "errors", "cpp", "how_it_works")]
BLOCKS = [(page, block) for page in PAGES
          for block in re.findall(r"^```python\n(.*?)^```", (ROOT / page).read_text(), flags=re.S | re.M)]
OPTIONAL = ("numba", "distributed", "dask", "dask_jobqueue", "scipy", "tqdm")
NAMESPACE = {"__name__": "__main__"}  # shared by the blocks, in README order


def test_the_readme_and_the_guide_have_python_blocks():
    assert any(page == "README.md" for page, _ in BLOCKS)
    assert len(BLOCKS) >= 6


@pytest.mark.parametrize("index", range(len(BLOCKS)),
                         ids=lambda i: f"{Path(BLOCKS[i][0]).stem}: {BLOCKS[i][1].split(chr(10), 1)[0][:40]}")
def test_readme_block_runs(index):
    page, code = BLOCKS[index]
    if code.startswith("# needs a cluster"):
        pytest.skip(code.split("\n", 1)[0][2:])
    for name in OPTIONAL:
        if re.search(rf"^\s*(import|from) {name}\b", code, flags=re.M) and importlib.util.find_spec(name) is None:
            pytest.skip(f"needs {name}")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # Dask's "Sending large graph" and similar
        exec(compile(code, f"{page} block {index}", "exec"), NAMESPACE)
    for name, shown in re.findall(r"^print\((\w+)\)  # (.*)$", code, flags=re.M):
        pattern = ".*".join(re.escape(part) for part in shown.split("..."))
        assert re.fullmatch(pattern, str(NAMESPACE[name])), (str(NAMESPACE[name]), shown)
