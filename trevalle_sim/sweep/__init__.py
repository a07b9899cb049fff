"""The sweep: a grid of session settings solved exactly, point by point.

    grid.py      axes, points, batches sized by measured solving time
    store.py     the output folder: tables committed batch by batch, resuming
    run.py       largest points first, solved on a local process pool or a Dask cluster
    heatmaps.py  the PNG maps of a finished sweep
    command.py   the `trevalle sweep` command
"""
