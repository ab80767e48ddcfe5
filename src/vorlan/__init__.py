"""NGSolve results as VTK grids, .vtu files, PNG pictures and interactive plots."""
