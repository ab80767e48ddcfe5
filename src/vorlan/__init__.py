"""NGSolve results as VTK grids, .vtu files, PNG pictures and interactive plots."""

__version__ = "0.1.0"
