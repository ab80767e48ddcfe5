"""Grids and files of the cell families that VTK stores in more than one way (polyhedra and their
two face layouts, quadrature scheme definitions): the file tests read them, and the fuzzer
(tools/fuzz_vtu_read.py) starts from them; and the arrays that the other grids of both carry."""

import numpy as np
import vtk
from vtkmodules.util.numpy_support import numpy_to_vtk


def polyhedra_grid():
    """A tetrahedron, two polyhedra (a tetrahedron and a pyramid) and a triangle."""
    grid = vtk.vtkUnstructuredGrid()
    points = vtk.vtkPoints()
    points.SetData(numpy_to_vtk(np.random.default_rng(0).random((12, 3)), deep=True))
    grid.SetPoints(points)
    grid.InsertNextCell(vtk.VTK_TETRA, 4, [0, 1, 2, 3])
    for stream in ([4, 3, 0, 1, 2, 3, 0, 1, 3, 3, 1, 2, 3, 3, 0, 2, 3],
                   [5, 4, 4, 5, 6, 7, 3, 4, 5, 8, 3, 5, 6, 8, 3, 6, 7, 8, 3, 7, 4, 8]):
        faces = vtk.vtkIdList()
        for value in stream:
            faces.InsertNextId(value)
        grid.InsertNextCell(vtk.VTK_POLYHEDRON, faces)
    grid.InsertNextCell(vtk.VTK_TRIANGLE, 3, [9, 10, 11])
    return grid


def legacy_polyhedra_text():
    """The cells of `polyhedra_grid` as files before version 2.3 store them (meshio writes these):
    "faces" holds each polyhedron's number of faces, then each face's number of points and its
    points; "faceoffsets" the end of each polyhedron's faces, -1 for the other cells."""
    def array(name, kind, values, components=1):
        return (f'<DataArray type="{kind}" Name="{name}" NumberOfComponents="{components}" format="ascii">\n'
                + " ".join(map(str, values)) + "\n</DataArray>\n")

    points = [float(x) for x in np.random.default_rng(0).random(36)]
    faces = [4, 3, 0, 1, 2, 3, 0, 1, 3, 3, 1, 2, 3, 3, 0, 2, 3,
             5, 4, 4, 5, 6, 7, 3, 4, 5, 8, 3, 5, 6, 8, 3, 6, 7, 8, 3, 7, 4, 8]
    return ('<?xml version="1.0"?>\n<VTKFile type="UnstructuredGrid" version="1.0" byte_order="LittleEndian">\n'
            '<UnstructuredGrid>\n<Piece NumberOfPoints="12" NumberOfCells="4">\n<Points>\n'
            + array("Points", "Float64", points, 3) + "</Points>\n<Cells>\n"
            + array("connectivity", "Int64", [0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11])
            + array("offsets", "Int64", [4, 8, 13, 16]) + array("types", "UInt8", [10, 42, 42, 5])
            + array("faces", "Int64", faces) + array("faceoffsets", "Int64", [-1, 17, 39, -1])
            + "</Cells>\n</Piece>\n</UnstructuredGrid>\n</VTKFile>\n")


def quadrature_grid():
    """A tetrahedron and a triangle with the quadrature scheme definitions of VTK's own filters: a
    cell array "QuadratureOffset" carries them, and the field array "f" holds a value at each
    quadrature point (4 + 3), locating its cells' points through that array."""
    grid = vtk.vtkUnstructuredGrid()
    points = vtk.vtkPoints()
    for xyz in [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1), (1, 1, 0)]:
        points.InsertNextPoint(xyz)
    grid.SetPoints(points)
    grid.InsertNextCell(vtk.VTK_TETRA, 4, [0, 1, 2, 3])
    grid.InsertNextCell(vtk.VTK_TRIANGLE, 3, [1, 4, 2])
    values = numpy_to_vtk(np.arange(5.0), deep=True)
    values.SetName("f")
    grid.GetPointData().AddArray(values)
    dictionary = vtk.vtkQuadratureSchemeDictionaryGenerator()
    dictionary.SetInputData(grid)
    dictionary.SetInputArrayToProcess(0, 0, 0, vtk.vtkDataObject.FIELD_ASSOCIATION_POINTS, "f")
    interpolator = vtk.vtkQuadraturePointInterpolator()
    interpolator.SetInputConnection(dictionary.GetOutputPort())
    interpolator.SetInputArrayToProcess(0, 0, 0, vtk.vtkDataObject.FIELD_ASSOCIATION_CELLS, "QuadratureOffset")
    interpolator.Update()
    return interpolator.GetOutput()


def string_array(name, texts):
    strings = vtk.vtkStringArray()
    strings.SetName(name)
    for text in texts:
        strings.InsertNextValue(text)
    return strings


def add_solver_field_data(grid):
    """The field arrays that solvers' files carry: notes (strings) and a TimeValue."""
    grid.GetFieldData().AddArray(string_array("notes", ["one", "two", "three"]))
    time_value = numpy_to_vtk(np.array([1.5]), deep=True)
    time_value.SetName("TimeValue")
    grid.GetFieldData().AddArray(time_value)
