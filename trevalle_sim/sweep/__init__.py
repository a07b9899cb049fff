"""The sweep: a grid of session settings solved exactly, point by point.

    grid.py          axes, points, batches sized by measured solving time
    store.py         the output folder: tables committed batch by batch, resuming
    points.py        one point's row, a batch of rows solved in a worker, the order of solving
    run.py           a sweep from start to end, largest points first, on an executor
    local_pool.py    the executor of a local process pool
    dask_cluster.py  the executor of a Dask cluster
    heatmaps.py      the PNG maps of a finished sweep
    command.py       the `trevalle sweep` command
"""
