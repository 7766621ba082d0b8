"""
A Dask run
==========

:func:`pynelo.dask.kernel_sum` plans once from all points, sorts the targets
along a Morton curve into chunks of nearby points and solves each chunk as a
Dask task. Without a distributed Client, ``compute()`` runs on Dask's threads in
this process; with one it runs on the cluster. Either way the result is bit for
bit ``pynelo.kernel_sum(..., verify=False)``.
"""
import matplotlib.pyplot as plt
import numpy as np

import pynelo
import pynelo.dask

rng = np.random.default_rng(0)
targets, sources = rng.random((8000, 2)), rng.random((8000, 2))
weights = rng.random(8000)

lazy = pynelo.dask.kernel_sum(targets, sources, weights, tol=1e-6, chunk_size=1000)
print(lazy)
ans = lazy.compute()
local = pynelo.kernel_sum(targets, sources, weights, tol=1e-6, verify=False)
print("bit for bit the local sum:", np.array_equal(ans, local))

# %%
# Which chunk each target went to: the Morton order of a fine grid, cut into runs.
from pynelo.dask import _morton_order  # noqa: E402  (internal: shown only to draw the chunks)

order = _morton_order(targets)
chunk = np.empty(len(targets), int)
chunk[order] = np.arange(len(targets)) // 1000
fig, ax = plt.subplots(figsize=(5, 5))
ax.scatter(targets[:, 0], targets[:, 1], c=chunk, s=2, cmap="tab10")
ax.set_title("targets coloured by Dask task")
ax.set_aspect("equal")
plt.show()
