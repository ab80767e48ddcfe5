"""Grids and steps that the export tests run in a child process, each case in its own child:
a crash there fails one case instead of the run. Each function prints one line of outcome."""

import numpy as np
import vtk
from vtkmodules.util.numpy_support import numpy_to_vtk

from vorlan import export


def points(n):
    p = vtk.vtkPoints()
    for i in range(n):
        p.InsertNextPoint(i, i % 2, 0)
    return p


def array(name, n):
    a = numpy_to_vtk(np.arange(float(n)), deep=True)
    a.SetName(name)
    return a


def never_had_cells(n_points=0, point_values=None):
    """The output of a filter that had nothing to append: no cell array at all."""
    append = vtk.vtkAppendFilter()
    append.AddInputData(vtk.vtkPolyData())
    append.Update()
    grid = append.GetOutput()
    if n_points:
        grid.SetPoints(points(n_points))
    if point_values is not None:
        grid.GetPointData().AddArray(array("p", point_values))
    return grid


def fresh():
    return vtk.vtkUnstructuredGrid()


def triangle(ids=(0, 1, 2), n_points=3, arrays=()):
    """One triangle; `arrays` holds (name, "Point" or "Cell", length) of arrays of 0, 1, 2..."""
    grid = vtk.vtkUnstructuredGrid()
    if n_points:
        grid.SetPoints(points(n_points))
    grid.InsertNextCell(vtk.VTK_TRIANGLE, 3, list(ids))
    for name, where, n in arrays:
        getattr(grid, "Get" + where + "Data")().AddArray(array(name, n))
    return grid


def string_pedigree_ids(kind):
    """One triangle whose point or cell data ("Point", "Cell") has strings as its pedigree ids."""
    grid = triangle()
    ids = vtk.vtkStringArray()
    ids.SetName("ids")
    for i in range(grid.GetNumberOfPoints() if kind == "Point" else 1):
        ids.InsertNextValue(f"id {i}")
    getattr(grid, "Get" + kind + "Data")().SetPedigreeIds(ids)
    return grid


BUILDERS = {"never_had_cells": never_had_cells, "fresh": fresh, "triangle": triangle,
            "string_pedigree_ids": string_pedigree_ids}


def write_and_read(builder, args, path):
    grid = export.read_vtu(export.write_vtu(BUILDERS[builder](*args), path))
    data = grid.GetPointData()
    names = [data.GetArrayName(i) for i in range(data.GetNumberOfArrays())]
    print(grid.GetNumberOfPoints(), grid.GetNumberOfCells(), names, flush=True)


def write_refused(builder, args, path):
    try:
        export.write_vtu(BUILDERS[builder](*args), path)
        print("written", flush=True)
    except ValueError as error:
        print(error, flush=True)


def read(path):
    try:
        grid = export.read_vtu(path)
        print("read", grid.GetNumberOfPoints(), grid.GetNumberOfCells(), flush=True)
    except Exception as error:  # the outcome is what the test checks
        print(type(error).__name__, error, flush=True)


def write_under_file_limit(size, target):
    """A write of a grid too big for a file-size limit of `size` bytes (EFBIG, not SIGXFSZ)."""
    import resource
    import signal

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    grid = triangle(arrays=[("p", "Point", 3)])
    noise = numpy_to_vtk(np.random.default_rng(1).random((3, 2000)), deep=True)
    noise.SetName("noise")
    grid.GetPointData().AddArray(noise)
    try:
        export.write_vtu(grid, target)
    except OSError as error:
        print(error.args, flush=True)


def write_too_big_for_memory(target):
    """Under an address-space limit that leaves less than three times the file, VTK writes the
    file itself; a file-size limit too small for the file then fails the write before VTK starts."""
    import resource
    import signal

    grid = never_had_cells()
    grid.SetPoints(vtk.vtkPoints())
    grid.GetPoints().SetData(numpy_to_vtk(np.random.default_rng(0).random((1_000_000, 3)), deep=True))
    used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + 64 * 2**20, resource.RLIM_INFINITY))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (2**20, resource.RLIM_INFINITY))
    try:
        export.write_vtu(grid, target)
    except OSError as error:
        print(error.args, flush=True)
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(export.write_vtu(grid, target), flush=True)
