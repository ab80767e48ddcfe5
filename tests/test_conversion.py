import dataclasses
import math
import typing

import ngsolve as ngs
import numpy as np
import pytest
import vtk
from ngsolve import BBND, BND, ET, VOL
from vtkmodules.util.numpy_support import numpy_to_vtk, vtk_to_numpy

from vorlan import conversion as cv

ALL_MESHES = [
    "solid_mesh",
    "planar_mesh",
    "quad_mesh",
    "hex_mesh",
    "prism_mesh",
    "line_mesh",
    "surface_mesh",
    "shell_mesh",
    "curved_mesh",
    "pyramid_mesh",
]


# --- reference lattices -------------------------------------------------------------------------

WORKED_EXAMPLES = {
    ET.SEGM: (vtk.VTK_LINE, [(0,), (1,), (2,)], [[0, 1], [1, 2]]),
    ET.TRIG: (
        vtk.VTK_TRIANGLE,
        [(2, 0), (1, 1), (1, 0), (0, 2), (0, 1), (0, 0)],
        [[0, 1, 2], [1, 3, 4], [2, 4, 5], [1, 4, 2]],
    ),
    ET.TET: (
        vtk.VTK_TETRA,
        [(2, 0, 0), (1, 1, 0), (1, 0, 1), (1, 0, 0), (0, 2, 0), (0, 1, 1), (0, 1, 0), (0, 0, 2), (0, 0, 1),
         (0, 0, 0)],
        [[0, 1, 2, 3], [1, 4, 5, 6], [2, 5, 7, 8], [3, 6, 8, 9], [2, 6, 1, 3], [2, 6, 3, 8], [2, 6, 8, 5],
         [2, 6, 5, 1]],
    ),
    ET.QUAD: (
        vtk.VTK_QUAD,
        [(0, 0), (1, 0), (1, 1), (0, 1), (1, 2), (0, 2), (2, 0), (2, 1), (2, 2)],
        [[0, 1, 2, 3], [3, 2, 4, 5], [1, 6, 7, 2], [2, 7, 8, 4]],
    ),
    ET.HEX: (
        vtk.VTK_HEXAHEDRON,
        [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1), (0, 0, 2),
         (1, 0, 2), (1, 1, 2), (0, 1, 2), (1, 2, 0), (0, 2, 0), (1, 2, 1), (0, 2, 1), (1, 2, 2), (0, 2, 2),
         (2, 0, 0), (2, 1, 0), (2, 0, 1), (2, 1, 1), (2, 0, 2), (2, 1, 2), (2, 2, 0), (2, 2, 1), (2, 2, 2)],
        [[0, 1, 2, 3, 4, 5, 6, 7], [4, 5, 6, 7, 8, 9, 10, 11], [3, 2, 12, 13, 7, 6, 14, 15],
         [7, 6, 14, 15, 11, 10, 16, 17], [1, 18, 19, 2, 5, 20, 21, 6], [5, 20, 21, 6, 9, 22, 23, 10],
         [2, 19, 24, 12, 6, 21, 25, 14], [6, 21, 25, 14, 10, 23, 26, 16]],
    ),
    ET.PRISM: (
        vtk.VTK_WEDGE,
        [(2, 0, 0), (1, 1, 0), (1, 0, 0), (2, 0, 1), (1, 1, 1), (1, 0, 1), (2, 0, 2), (1, 1, 2), (1, 0, 2),
         (0, 2, 0), (0, 1, 0), (0, 2, 1), (0, 1, 1), (0, 2, 2), (0, 1, 2), (0, 0, 0), (0, 0, 1), (0, 0, 2)],
        [[0, 1, 2, 3, 4, 5], [3, 4, 5, 6, 7, 8], [1, 9, 10, 4, 11, 12], [4, 11, 12, 7, 13, 14],
         [2, 10, 15, 5, 12, 16], [5, 12, 16, 8, 14, 17], [1, 10, 2, 4, 12, 5], [4, 12, 5, 7, 14, 8]],
    ),
}

PYRAMID_POINTS = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1)]

CORNERS = {
    ET.SEGM: [(0,), (1,)],
    ET.TRIG: [(1, 0), (0, 1), (0, 0)],
    ET.TET: [(1, 0, 0), (0, 1, 0), (0, 0, 1), (0, 0, 0)],
    ET.QUAD: [(0, 0), (1, 0), (1, 1), (0, 1)],
    ET.HEX: [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)],
    ET.PRISM: [(1, 0, 0), (0, 1, 0), (0, 0, 0), (1, 0, 1), (0, 1, 1), (0, 0, 1)],
    ET.PYRAMID: PYRAMID_POINTS,
}

LATTICE_TYPES = list(CORNERS)


@pytest.mark.parametrize("element_type", list(WORKED_EXAMPLES), ids=str)
def test_lattice_matches_worked_example_at_subdivision_1(element_type):
    cell_type, points, cells = WORKED_EXAMPLES[element_type]
    lattice = cv.reference_lattice(element_type, 1)
    assert lattice.points.dtype == np.float64 and lattice.cells.dtype == np.int64
    np.testing.assert_array_equal(lattice.points * 2, points)
    np.testing.assert_array_equal(lattice.cells, cells)
    assert lattice.cell_type == cell_type


@pytest.mark.parametrize("subdivision", [0, 1, 3])
def test_pyramid_is_one_linear_cell_at_every_subdivision(subdivision):
    lattice = cv.reference_lattice(ET.PYRAMID, subdivision)
    np.testing.assert_array_equal(lattice.points, PYRAMID_POINTS)
    np.testing.assert_array_equal(lattice.cells, [[0, 1, 2, 3, 4]])
    assert lattice.cell_type == vtk.VTK_PYRAMID


@pytest.mark.parametrize("element_type", LATTICE_TYPES, ids=str)
def test_subdivision_0_is_the_element_itself(element_type):
    lattice = cv.reference_lattice(element_type, 0)
    np.testing.assert_array_equal(lattice.points, CORNERS[element_type])
    np.testing.assert_array_equal(lattice.cells, [list(range(len(CORNERS[element_type])))])


@pytest.mark.parametrize(
    "element_type, n_cells, n_points",
    [(ET.SEGM, 4, 5), (ET.TRIG, 16, 15), (ET.TET, 64, 35), (ET.QUAD, 16, 25), (ET.HEX, 64, 125),
     (ET.PRISM, 64, 75), (ET.PYRAMID, 1, 5)],
    ids=str,
)
def test_lattice_counts_at_subdivision_2(element_type, n_cells, n_points):
    lattice = cv.reference_lattice(element_type, 2)
    assert lattice.cells.shape[0] == n_cells and lattice.points.shape[0] == n_points


@pytest.mark.parametrize("subdivision", [0, 1, 2, 3])
@pytest.mark.parametrize("element_type", LATTICE_TYPES, ids=str)
def test_lattice_points_are_shared_exact_and_all_used(element_type, subdivision):
    lattice = cv.reference_lattice(element_type, subdivision)
    points, cells = lattice.points, lattice.cells
    assert points.shape[1] == {ET.SEGM: 1, ET.TRIG: 2, ET.QUAD: 2}.get(element_type, 3)
    assert len(np.unique(points, axis=0)) == len(points)
    assert all(len(set(row)) == len(row) for row in cells.tolist())
    assert set(cells.ravel().tolist()) == set(range(len(points)))
    if element_type != ET.PYRAMID:
        scaled = points * 2**subdivision
        np.testing.assert_array_equal(scaled, np.round(scaled))
        assert scaled.min() >= 0 and scaled.max() <= 2**subdivision


def test_lattices_are_memoised_shared_frozen_and_read_only():
    lattice = cv.reference_lattice(ET.TET, 2)
    assert cv.reference_lattice(ET.TET, 2) is lattice
    assert cv.reference_lattice(ET.TET, 1) is not lattice
    assert [f.name for f in dataclasses.fields(cv.ReferenceLattice)] == ["points", "cells", "cell_type"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        lattice.cell_type = 0
    with pytest.raises(ValueError):
        lattice.cells[0, 0] = 1
    assert cv.reference_lattice.cache_info().maxsize is None


@pytest.mark.parametrize(
    "element_type, subdivision, error, text",
    [
        (ET.TRIG, -1, ValueError, "subdivision must be >= 0, got -1"),
        (ET.PYRAMID, -1, ValueError, "subdivision must be >= 0, got -1"),
        (ET.POINT, 1, NotImplementedError, "Unsupported element type ET.POINT"),
        ("hex", 1, NotImplementedError, "Unsupported element type hex"),
        (ET.TET, 1.5, TypeError, "subdivision must be an int, got 1.5"),
        (ET.PYRAMID, "1", TypeError, "subdivision must be an int, got '1'"),
    ],
)
def test_lattice_errors_are_raised_every_time_and_not_memoised(element_type, subdivision, error, text):
    for _ in range(2):
        with pytest.raises(error) as raised:
            cv.reference_lattice(element_type, subdivision)
        assert str(raised.value) == text


def test_refinement_children_and_midpoints():
    a, b, c, d = (4, 0, 0), (0, 4, 0), (0, 0, 4), (0, 0, 0)
    assert cv._mid((1, 3), (3, 5, 7)) == (2, 4)
    assert cv._mid((-1,), (0,)) == (-1,)
    tri = ((4, 0), (0, 4), (0, 0))
    assert cv._refine_triangle(tri, 0)[0] is tri
    assert cv._refine_triangle(tri, 1) == [
        ((4, 0), (2, 2), (2, 0)), ((2, 2), (0, 4), (0, 2)), ((2, 0), (0, 2), (0, 0)), ((2, 2), (0, 2), (2, 0))]
    assert len(cv._refine_triangle(tri, 3)) == 64
    children = cv._refine_tetrahedron((a, b, c, d), 1)
    ab, ac, ad, bc, bd, cd = (2, 2, 0), (2, 0, 2), (2, 0, 0), (0, 2, 2), (0, 2, 0), (0, 0, 2)
    assert children == [(a, ab, ac, ad), (ab, b, bc, bd), (ac, bc, c, cd), (ad, bd, cd, d),
                        (ac, bd, ab, ad), (ac, bd, ad, cd), (ac, bd, cd, bc), (ac, bd, bc, ab)]
    assert len(cv._refine_tetrahedron((a, b, c, d), 2)) == 64
    with pytest.raises(ValueError):
        cv._refine_triangle(tri, -1)


def test_lattice_builder_numbers_points_by_first_use():
    builder = cv._LatticeBuilder(2)
    assert builder.scale == 2 and builder._index == {} and builder.cells == []
    for tri in cv._refine_triangle(((2, 0), (0, 2), (0, 0)), 1):
        builder.add_cell(tri)
    assert builder.point((1, 1)) == 1 and builder.point((5, 5)) == 6
    assert list(builder._index)[:3] == [(2, 0), (1, 1), (1, 0)]
    del builder._index[(5, 5)]
    built = builder.build(vtk.VTK_TRIANGLE)
    expected = cv.reference_lattice(ET.TRIG, 1)
    np.testing.assert_array_equal(built.points, expected.points)
    np.testing.assert_array_equal(built.cells, expected.cells)
    assert built.cells.dtype == np.int64 and built.cell_type == vtk.VTK_TRIANGLE


def signed_tet_volumes(xyz, cells):
    p = xyz[cells]
    return np.einsum("ij,ij->i", np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), p[:, 3] - p[:, 0])


def test_reference_tetrahedra_orientation_follows_the_refinement():
    unrefined = cv.reference_lattice(ET.TET, 0)
    points3 = unrefined.points
    assert signed_tet_volumes(points3, unrefined.cells)[0] < 0
    refined = cv.reference_lattice(ET.TET, 1)
    volumes = signed_tet_volumes(refined.points, refined.cells)
    assert (volumes[:4] < 0).all() and (volumes[4:] > 0).all()


# --- mesh queries and orientation ---------------------------------------------------------------

@pytest.mark.parametrize(
    "mesh, surface, names",
    [
        ("solid_mesh", False, ("steel", "air")),
        ("planar_mesh", False, ("outer", "inner")),
        ("line_mesh", False, ("dom",)),
        ("surface_mesh", True, ("default",)),
        ("shell_mesh", True, ("default",)),
    ],
)
def test_mesh_queries(request, mesh, surface, names):
    mesh = request.getfixturevalue(mesh)
    assert cv.is_surface_mesh(mesh) is surface
    assert cv.element_kind(mesh) == (BND if surface else VOL)
    assert cv.material_names(mesh) == names


def test_an_empty_2d_mesh_is_not_a_surface_mesh():
    from netgen.meshing import Mesh

    empty = ngs.Mesh(Mesh(dim=2))
    assert not cv.is_surface_mesh(empty) and cv.element_kind(empty) == VOL


def test_region_names_by_codimension(solid_mesh, planar_mesh):
    assert cv.region_names(solid_mesh, 0) == ("steel", "air")
    faces = cv.region_names(solid_mesh, 1)
    assert isinstance(faces, tuple) and {"left", "interface", "right", "default"} == set(faces)
    assert faces.count("default") > 1
    assert cv.region_names(planar_mesh, 1) == ("bottom", "right", "top", "left", "core", "core", "core", "core")
    assert cv.region_names(solid_mesh, 2) == tuple(solid_mesh.GetBBoundaries())
    for bad in (-1, 3):
        with pytest.raises(ValueError, match=rf"^codim must be 0, 1 or 2, got {bad}$"):
            cv.region_names(solid_mesh, bad)


@pytest.mark.parametrize("codim, error", [(1.0, TypeError), (0.5, TypeError), ("1", TypeError)])
def test_region_names_indexes_the_getters_as_a_tuple(solid_mesh, codim, error):
    with pytest.raises(error):
        cv.region_names(solid_mesh, codim)
    assert cv.region_names(solid_mesh, True) == cv.region_names(solid_mesh, 1)


def test_region_names_looks_up_every_getter_before_the_codim():
    class NoEdges:
        def GetMaterials(self):
            return ["a"]

        def GetBoundaries(self):
            return ["b"]

    with pytest.raises(AttributeError):
        cv.region_names(NoEdges(), -1)


PLANE = np.array([[0, 0, 0], [0, 1, 0], [1, 0, 0], [1, 1, 0], [0, 0, 1]], dtype=float)
UP = np.tile([0.0, 0.0, 1.0], (5, 1))


@pytest.mark.parametrize(
    "cells, cell_type, normals, expected",
    [
        ([[0, 1, 2]], vtk.VTK_TRIANGLE, None, [[0, 2, 1]]),  # clockwise about +z
        ([[0, 2, 1]], vtk.VTK_TRIANGLE, None, [[0, 2, 1]]),
        ([[0, 1, 2]], vtk.VTK_TRIANGLE, UP, [[0, 2, 1]]),
        ([[0, 1, 2]], vtk.VTK_TRIANGLE, -UP, [[0, 1, 2]]),
        ([[0, 1, 3, 2]], vtk.VTK_QUAD, UP, [[0, 2, 3, 1]]),
        ([[0, 2, 3, 1]], vtk.VTK_QUAD, UP, [[0, 2, 3, 1]]),
        ([[0, 1, 2, 4]], vtk.VTK_TETRA, None, [[0, 4, 2, 1]]),  # apex against (b - a) x (c - a)
        ([[0, 2, 1, 4]], vtk.VTK_TETRA, None, [[0, 2, 1, 4]]),
        ([[0, 1, 2, 3]], vtk.VTK_TETRA, None, [[0, 1, 2, 3]]),  # flat: zero volume, kept
        ([[0, 1, 1]], vtk.VTK_TRIANGLE, None, [[0, 1, 1]]),
        ([[0, 1, 2], [3, 1, 2], [0, 2, 1]], vtk.VTK_TRIANGLE, None, [[0, 2, 1], [3, 1, 2], [0, 2, 1]]),
    ],
)
def test_positively_oriented_reverses_negative_cells_into_a_new_array(cells, cell_type, normals, expected):
    cells = np.array(cells, dtype=np.int64)
    before = cells.copy()
    result = cv._positively_oriented(cells, cell_type, PLANE, normals)
    assert result is not cells and result.dtype == np.int64
    np.testing.assert_array_equal(result, expected)
    np.testing.assert_array_equal(cells, before)


@pytest.mark.parametrize(
    "cells, cell_type",
    [
        ([[0, 1, 3, 2]], vtk.VTK_QUAD),
        ([[0, 1]], vtk.VTK_LINE),
        ([[0, 1, 2, 3, 4]], vtk.VTK_PYRAMID),
        ([[0, 1, 2, 4, 3]], vtk.VTK_PYRAMID),  # apex below the base
    ],
)
def test_unchecked_cell_types_come_back_as_the_same_object(cells, cell_type):
    cells = np.array(cells, dtype=np.int64)
    assert cv._positively_oriented(cells, cell_type, PLANE) is cells
    with pytest.raises(IndexError):
        cv._positively_oriented(cells + 5, cell_type, PLANE)


def vtk_grid(xyz, cells, cell_type):
    grid = vtk.vtkUnstructuredGrid()
    grid.SetPoints(cv._vtk_points(xyz))
    for cell in cells:
        grid.InsertNextCell(cell_type, len(cell), [int(v) for v in cell])
    return grid


def vtk_volumes(grid):
    sizes = vtk.vtkCellSizeFilter()
    sizes.SetInputData(grid)
    sizes.Update()
    return vtk_to_numpy(sizes.GetOutput().GetCellData().GetArray("Volume"))


def vtk_faces(grid, cell):
    faces = (grid.GetCell(cell).GetFace(f).GetPointIds() for f in range(grid.GetCell(cell).GetNumberOfFaces()))
    return {frozenset(ids.GetId(i) for i in range(ids.GetNumberOfIds())) for ids in faces}


CUBE = np.array([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)], float)
PRISM = np.array([(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (0, 1, 1)], float)


@pytest.mark.parametrize(
    "cell_type, corners, ends_traded, flat",
    [(vtk.VTK_HEXAHEDRON, CUBE, [4, 5, 6, 7, 0, 1, 2, 3], [0, 1, 2, 3, 0, 1, 2, 3]),
     (vtk.VTK_WEDGE, PRISM, [3, 4, 5, 0, 1, 2], [0, 1, 2, 0, 1, 2])],
    ids=["hexahedron", "wedge"],
)
def test_hexahedra_and_wedges_trade_their_end_faces_until_vtk_measures_them_positive(cell_type, corners, ends_traded,
                                                                                     flat):
    # Whichever of the two orders the installed VTK calls negative must become the other one.
    cells = np.array([range(len(corners)), ends_traded, flat], dtype=np.int64)
    result = cv._positively_oriented(cells, cell_type, corners)
    assert result is not cells and result.dtype == np.int64
    np.testing.assert_array_equal(result[0], result[1])
    np.testing.assert_array_equal(result[2], flat)
    before, after = vtk_grid(corners, cells[:2], cell_type), vtk_grid(corners, result[:2], cell_type)
    assert sorted(vtk_volumes(before)) == pytest.approx([-vtk_volumes(after)[0], vtk_volumes(after)[0]])
    assert (vtk_volumes(after) > 0).all()
    assert vtk_faces(after, 0) == vtk_faces(before, 0) == vtk_faces(before, 1)


# --- point arrays of field values ---------------------------------------------------------------

def test_shape_helpers_return_views_or_the_array_itself():
    flat = np.arange(6.0)
    assert cv._as_2d(flat, 3).shape == (3, 2) and np.shares_memory(cv._as_2d(flat, 3), flat)
    assert cv._as_2d([1, 2, 3], 3).shape == (3, 1)
    with pytest.raises(ValueError):
        cv._as_2d(flat, 4)
    for same in (flat, flat.reshape(6, 1), flat.reshape(2, 3)):
        assert cv._pad_planar(same) is same
    padded = cv._pad_planar(np.array([[1, 2]], dtype=np.int32))
    assert padded.dtype == np.int32 and padded.tolist() == [[1, 2, 0]]
    for same in (flat, flat.reshape(3, 2)):
        assert cv._squeeze_scalar(same) is same
    column = flat.reshape(6, 1)
    assert cv._squeeze_scalar(column).shape == (6,) and np.shares_memory(cv._squeeze_scalar(column), column)


class ArrayLike:
    """Shaped like a 2-column array, without a dtype or the attribute a call wants."""

    ndim, shape = 2, (3, 2)


def builder_without_cells():
    builder = cv._LatticeBuilder(2)
    del builder.cells
    return builder


@pytest.mark.parametrize(
    "call",
    [
        lambda: cv._pad_planar(ArrayLike()),
        lambda: cv._real_point_arrays("v", ArrayLike()),
        lambda: builder_without_cells().build(5),
    ],
    ids=["pad_planar", "real_point_arrays", "builder_without_cells"],
)
def test_a_missing_attribute_raises_instead_of_aborting(call):
    with pytest.raises(AttributeError):
        call()


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: cv._matching_points(np.zeros((3, 2)), np.zeros((1, 2))), r"points must have shape \(n, 3\), got shape \(3, 2\)"),
        (lambda: cv._positively_oriented(np.array([[0, 1, 2]]), vtk.VTK_TRIANGLE, np.zeros(3)), r"got shape \(3,\)"),
        (lambda: cv._positively_oriented(np.arange(3), vtk.VTK_TRIANGLE, np.zeros((3, 3))), r"cells must have shape"),
    ],
)
def test_arrays_of_the_wrong_shape_are_refused_by_name(call, text):
    with pytest.raises(ValueError, match=text):
        call()


class Dims:
    def __init__(self, dims):
        self.dims = dims


@pytest.mark.parametrize(
    "field, expected",
    [
        (Dims((3, 3)), 3),
        (Dims((2, 2)), 2),
        (Dims((1, 1)), 1),
        (Dims(("2", 2.0)), 2),
        (Dims((3,)), None),
        (Dims((2, 3)), None),
        (Dims(()), None),
        (object(), None),
        (ngs.CoefficientFunction((1, 2, 3, 4), dims=(2, 2)), 2),
        (ngs.CoefficientFunction((1, 2, 3)), None),
    ],
)
def test_tensor_dim(field, expected):
    assert cv.tensor_dim(field) == expected


def test_real_point_arrays_of_scalars_and_vectors():
    scalar = cv._real_point_arrays("p", np.array([[1.0], [2.0]]))
    assert list(scalar) == ["p"] and scalar["p"].shape == (2,)
    planar = cv._real_point_arrays("u", np.array([[1.0, 2.0]], dtype=np.float32))["u"]
    assert planar.dtype == np.float32 and planar.tolist() == [[1.0, 2.0, 0.0]]
    for k in (3, 4, 6):
        values = np.ones((2, k))
        assert cv._real_point_arrays("v", values)["v"] is values


def test_real_point_arrays_split_complex_fields():
    arrays = cv._real_point_arrays("u", np.array([[1 + 1j, 2]]))
    assert list(arrays) == ["u_re", "u_im", "u_abs"]
    assert arrays["u_re"].tolist() == [[1, 2, 0]] and arrays["u_im"].tolist() == [[1, 0, 0]]
    assert arrays["u_abs"] == pytest.approx([math.sqrt(6)])
    scalar = cv._real_point_arrays("p", np.array([[3 + 4j]], dtype=np.complex64))
    assert scalar["p_re"].shape == (1,) and scalar["p_re"].dtype == np.float32
    assert scalar["p_abs"].tolist() == [5.0]


def test_tensor_point_arrays_real_and_complex():
    real = cv._real_point_arrays("s", np.array([[1.0, 2.0, 3.0, 4.0]]), 2)
    assert list(real) == ["s", "s_von_mises", "s_max_principal", "s_min_principal"]
    assert real["s"].tolist() == [[1, 2, 0, 3, 4, 0, 0, 0, 0]]
    values = np.array([[1 + 2j, 0, 0, 0, 0, 0, 0, 0, 3j]])
    arrays = cv._tensor_point_arrays("stress", values, 3)
    assert list(arrays) == [
        "stress_re", "stress_im", "stress_abs",
        "stress_von_mises_re", "stress_von_mises_im", "stress_von_mises_abs",
        "stress_max_principal_re", "stress_max_principal_im", "stress_max_principal_abs",
        "stress_min_principal_re", "stress_min_principal_im", "stress_min_principal_abs"]
    assert arrays["stress_abs"].tolist() == [[math.sqrt(5), 0, 0, 0, 0, 0, 0, 0, 3]]
    assert arrays["stress_max_principal_re"] == pytest.approx([1.0])
    assert arrays["stress_max_principal_im"] == pytest.approx([3.0])
    # The "_abs" arrays of the derived values are the cycle peaks, not moduli.
    t = values.reshape(1, 3, 3)
    peaks = cv.peak_quantities(t.real, t.imag)
    for quantity, peak in peaks.items():
        np.testing.assert_array_equal(arrays[f"stress_{quantity}_abs"], peak)
    assert peaks["min_principal"] == -peaks["max_principal"] and peaks["von_mises"] > arrays["stress_von_mises_im"]


def test_add_point_array_stores_float64_copies_in_place_of_same_names():
    grid = vtk.vtkUnstructuredGrid()
    points = vtk.vtkPoints()
    points.SetNumberOfPoints(2)
    grid.SetPoints(points)
    values = np.array([1, 2], dtype=np.int32)
    cv._add_point_array(grid, "a", values)
    cv._add_point_array(grid, "t", np.zeros((2, 9)))
    cv._add_point_array(grid, "a", np.array([[5.0, 6.0], [7.0, 8.0]]))
    values[:] = 0
    data = grid.GetPointData()
    assert cv.field_names(grid) == ["a", "t"]
    assert data.GetArray("a").GetDataType() == vtk.VTK_DOUBLE and data.GetArray("a").GetNumberOfComponents() == 2
    assert vtk_to_numpy(data.GetArray("a")).tolist() == [[5, 6], [7, 8]]
    tensor = data.GetArray("t")
    assert [tensor.GetComponentName(i) for i in range(9)] == list(cv.TENSOR_COMPONENTS)
    assert data.GetArray("a").GetComponentName(0) is None


# --- element sampling ---------------------------------------------------------------------------

def hand_mesh_2d(kinds):
    """2D mesh of unit cells side by side along x: "T" a triangle (lower-left half), "Q" a quad;
    material i + 1 for cell i, boundaries with renumbered segment indices."""
    from netgen.meshing import Element1D, Element2D, FaceDescriptor, Mesh, MeshPoint, Pnt

    mesh = Mesh(dim=2)
    bottom = [mesh.Add(MeshPoint(Pnt(i, 0, 0))) for i in range(len(kinds) + 1)]
    top = [mesh.Add(MeshPoint(Pnt(i, 1, 0))) for i in range(len(kinds) + 1)]
    for i, kind in enumerate(kinds):
        mesh.Add(FaceDescriptor(surfnr=i + 1, domin=i + 1, bc=i + 1))
        mesh.SetMaterial(i + 1, f"m{i}")
        corners = [bottom[i], bottom[i + 1], top[i]] if kind == "T" else [bottom[i], bottom[i + 1], top[i + 1], top[i]]
        mesh.Add(Element2D(i + 1, corners))
    for i in range(len(kinds)):
        mesh.Add(Element1D([bottom[i], bottom[i + 1]], index=len(kinds) - i))
    for i in range(len(kinds)):
        mesh.SetBCName(i, f"b{i}")
    return ngs.Mesh(mesh)


def expected_regions(mesh, vb, subdivision):
    """Point and cell regions derived element by element from mesh.Elements(vb)."""
    elements = list(mesh.Elements(vb))
    points = [el.index for el in elements for _ in range(len(cv.reference_lattice(el.type, subdivision).points))]
    by_type = {}
    for el in elements:
        by_type.setdefault(str(el.type), []).extend(
            [el.index] * len(cv.reference_lattice(el.type, subdivision).cells))
    return points, by_type


@pytest.mark.parametrize("mesh", ALL_MESHES + ["renumbered_mesh", "second_order_mesh", "second_order_mixed_mesh", "layered_mesh"])
def test_sampling_follows_mesh_elements_on_every_kind_of_mesh(request, mesh):
    mesh = request.getfixturevalue(mesh)
    for vb in cv._VORB[: mesh.dim]:
        if mesh.GetNE(vb) == 0 and vb != VOL:
            continue
        sampling = cv._sample(mesh, vb, 1, False)
        points, by_type = expected_regions(mesh, vb, 1)
        assert sampling.point_region.tolist() == points
        sizes = np.diff(sampling.cell_offsets)
        assert sampling.cell_offsets[0] == 0 and sampling.cell_offsets[-1] == len(sampling.connectivity)
        # Cells come grouped by type; each group is its elements' regions in mesh order.
        got = {}
        for cell_type, region in zip(sampling.cell_types.tolist(), sampling.cell_region.tolist()):
            got.setdefault(cell_type, []).append(region)
        assert sorted(map(sorted, got.values())) == sorted(map(sorted, by_type.values()))
        assert sorted(got.values()) == sorted(by_type.values())
        assert len(sizes) == len(sampling.cell_types) == len(sampling.cell_region)
        assert sampling.connectivity.max(initial=-1) < sampling.n_points


@pytest.fixture(scope="module")
def renumbered_mesh():
    """A 3D mesh made by hand whose face descriptors' boundary numbers and segment indices are not
    in element order: materials swapped against the element order, and faces numbered 3, 1, 3."""
    from netgen.meshing import Element1D, Element2D, Element3D, FaceDescriptor, Mesh, MeshPoint, Pnt

    mesh = Mesh(dim=3)
    p = [mesh.Add(MeshPoint(Pnt(*c))) for c in [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1), (1, 1, 1)]]
    mesh.SetMaterial(1, "steel")
    mesh.SetMaterial(2, "air")
    faces = [mesh.Add(FaceDescriptor(surfnr=i + 1, domin=1, domout=0, bc=bc)) for i, bc in enumerate([3, 1, 3])]
    mesh.Add(Element3D(2, [p[0], p[1], p[2], p[3]]))
    mesh.Add(Element3D(1, [p[1], p[2], p[3], p[4]]))
    mesh.Add(Element2D(faces[0], [p[0], p[1], p[2]]))
    mesh.Add(Element2D(faces[1], [p[0], p[1], p[3]]))
    mesh.Add(Element2D(faces[2], [p[1], p[2], p[4]]))
    mesh.Add(Element1D([p[0], p[1]], index=2))
    mesh.Add(Element1D([p[1], p[2]], index=1))
    for i, name in enumerate(["x0", "x1", "x2"]):
        mesh.SetBCName(i, name)
    return ngs.Mesh(mesh)


@pytest.fixture(scope="module")
def second_order_mesh():
    """A 3D tetrahedral mesh with second-order elements (10-node tetrahedra, 6-node triangles)."""
    from netgen.occ import Box, OCCGeometry, Pnt

    ngmesh = OCCGeometry(Box(Pnt(0, 0, 0), Pnt(1, 1, 1))).GenerateMesh(maxh=0.8)
    ngmesh.SecondOrder()
    return ngs.Mesh(ngmesh)


@pytest.fixture(scope="module")
def layered_mesh():
    """A 3D mixed mesh: tetrahedra of "inner" inside a boundary layer of prisms, "layer"."""
    from netgen.meshing import BoundaryLayerParameters
    from netgen.occ import Box, OCCGeometry, Pnt

    layer = BoundaryLayerParameters(boundary=".*", thickness=0.05, new_material="layer")
    geo = OCCGeometry(Box(Pnt(0, 0, 0), Pnt(1, 1, 1)).mat("inner"))
    return ngs.Mesh(geo.GenerateMesh(maxh=0.6, boundary_layers=[layer]))


@pytest.fixture(scope="module")
def second_order_mixed_mesh():
    """A 2D mesh of a triangle, a quadrilateral and a triangle, as 6- and 8-node elements."""
    mesh = hand_mesh_2d("TQT")
    mesh.ngmesh.SecondOrder()
    return ngs.Mesh(mesh.ngmesh)


class WithoutNetgenArrays:
    """A mesh seen only through NGSolve's own interface, so element types and regions are read
    element by element."""

    def __init__(self, mesh):
        self._mesh = mesh

    def __getattr__(self, name):
        if name == "ngmesh":
            raise AttributeError(name)
        return getattr(self._mesh, name)


@pytest.mark.parametrize("mesh, vb", [("layered_mesh", VOL), ("prism_mesh", BND), ("second_order_mixed_mesh", VOL),
                                      ("shell_mesh", BND), ("planar_mesh", BND)])
def test_sampling_element_by_element_equals_the_bulk_reading(request, mesh, vb):
    mesh = request.getfixturevalue(mesh)
    by_normal = vb == BND and mesh.dim == 3
    bulk = cv._sample(mesh, vb, 1, by_normal)
    one_by_one = cv._sample(WithoutNetgenArrays(mesh), vb, 1, by_normal)
    for field in dataclasses.fields(cv._Sampling)[1:]:
        np.testing.assert_array_equal(getattr(one_by_one, field.name), getattr(bulk, field.name))


def test_worked_example_two_triangles_in_two_regions():
    mesh = hand_mesh_2d("TT")
    sampling = cv._sample(mesh, VOL, 1, False)
    assert sampling.n_points == 12 and sampling.xyz.shape == (12, 3)
    assert (sampling.xyz[:, 2] == 0).all()
    assert sampling.point_region.tolist() == [0] * 6 + [1] * 6
    assert sampling.cell_offsets.tolist() == list(range(0, 25, 3))
    assert sampling.cell_types.tolist() == [vtk.VTK_TRIANGLE] * 8
    assert sampling.cell_region.tolist() == [0] * 4 + [1] * 4
    cells = sampling.connectivity.reshape(8, 3)
    assert cells[:4].max() <= 5 and cells[4:].min() >= 6
    assert [f.name for f in dataclasses.fields(cv._Sampling)] == [
        "mapped", "xyz", "point_region", "connectivity", "cell_offsets", "cell_types", "cell_region"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        sampling.xyz = None


def test_mixed_mesh_points_are_element_major_and_cells_grouped_by_type():
    mesh = hand_mesh_2d("TQT")
    sampling = cv._sample(mesh, VOL, 1, False)
    blocks = np.cumsum([0, 6, 9, 6])
    assert sampling.point_region.tolist() == [0] * 6 + [1] * 9 + [2] * 6
    # Each element's points lie in its own unit cell along x.
    for element, (start, stop) in enumerate(zip(blocks[:-1], blocks[1:])):
        x = sampling.xyz[start:stop, 0]
        assert x.min() == pytest.approx(element) and x.max() == pytest.approx(element + 1)
    types = sampling.cell_types.tolist()
    assert sorted(types) == [vtk.VTK_TRIANGLE] * 8 + [vtk.VTK_QUAD] * 4
    assert types in ([vtk.VTK_TRIANGLE] * 8 + [vtk.VTK_QUAD] * 4, [vtk.VTK_QUAD] * 4 + [vtk.VTK_TRIANGLE] * 8)
    offsets = sampling.cell_offsets
    for cell, region in enumerate(sampling.cell_region):
        vertices = sampling.connectivity[offsets[cell]:offsets[cell + 1]]
        assert blocks[region] <= vertices.min() and vertices.max() < blocks[region + 1]


def test_sampled_tetrahedra_have_positive_volume(solid_mesh):
    for subdivision in (0, 1, 2):
        sampling = cv._sample(solid_mesh, VOL, subdivision, False)
        cells = sampling.connectivity.reshape(-1, 4)
        assert (signed_tet_volumes(sampling.xyz, cells) > 0).all()
        assert sampling.n_points == solid_mesh.ne * len(cv.reference_lattice(ET.TET, subdivision).points)


@pytest.mark.parametrize("mesh", ["planar_mesh", "curved_mesh"])
def test_triangles_of_a_planar_mesh_run_counterclockwise(request, mesh):
    sampling = cv._sample(request.getfixturevalue(mesh), VOL, 2, False)
    p = sampling.xyz[sampling.connectivity.reshape(-1, 3)]
    assert (np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])[:, 2] > 0).all()


def surface_normal_alignment(mesh, vb, subdivision, oriented_by_normal):
    sampling = cv._sample(mesh, vb, subdivision, oriented_by_normal)
    normals = np.asarray(ngs.specialcf.normal(3)(sampling.mapped)).reshape(-1, 3)
    offsets = sampling.cell_offsets
    out = []
    for cell in range(len(sampling.cell_types)):
        v = sampling.connectivity[offsets[cell]:offsets[cell] + 3]
        p = sampling.xyz[v]
        out.append(np.dot(np.cross(p[1] - p[0], p[2] - p[0]), normals[v[0]]))
    return np.array(out)


@pytest.mark.parametrize("mesh, vb", [("shell_mesh", BND), ("surface_mesh", BND), ("solid_mesh", BND),
                                      ("prism_mesh", BND)])
def test_surface_cells_follow_the_surface_normal(request, mesh, vb):
    alignment = surface_normal_alignment(request.getfixturevalue(mesh), vb, 1, True)
    assert (alignment > 0).all()


def test_without_normals_surface_triangles_are_oriented_against_z(shell_mesh):
    sampling = cv._sample(shell_mesh, BND, 0, False)
    p = sampling.xyz[sampling.connectivity.reshape(-1, 3)]
    assert (np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])[:, 2] >= 0).all()
    assert (surface_normal_alignment(shell_mesh, BND, 0, False) < 0).any()


@pytest.mark.parametrize(
    "mesh, zero_columns", [("planar_mesh", [2]), ("line_mesh", [1, 2]), ("solid_mesh", []), ("shell_mesh", [])]
)
def test_coordinates_missing_from_the_mesh_are_zero(request, mesh, zero_columns):
    mesh = request.getfixturevalue(mesh)
    sampling = cv._sample(mesh, cv.element_kind(mesh), 1, False)
    assert sampling.xyz.dtype == np.float64
    zero = [c for c in range(3) if (sampling.xyz[:, c] == 0).all()]
    assert zero == zero_columns


def test_line_mesh_points_follow_the_segments(line_mesh):
    sampling = cv._sample(line_mesh, VOL, 2, False)
    assert sampling.xyz[:, 0].tolist() == [0.25 * e + 0.0625 * i for e in range(4) for i in range(5)]
    assert sampling.connectivity.tolist() == [v for e in range(4) for i in range(4) for v in (5 * e + i, 5 * e + i + 1)]


@pytest.mark.parametrize(
    "mesh, cell_type, n_vertices",
    [("quad_mesh", vtk.VTK_QUAD, 4), ("hex_mesh", vtk.VTK_HEXAHEDRON, 8), ("prism_mesh", vtk.VTK_WEDGE, 6),
     ("solid_mesh", vtk.VTK_TETRA, 4)],
)
def test_subdivision_0_gives_one_cell_per_element(request, mesh, cell_type, n_vertices):
    mesh = request.getfixturevalue(mesh)
    sampling = cv._sample(mesh, VOL, 0, False)
    assert sampling.cell_types.tolist() == [cell_type] * mesh.ne
    assert sampling.n_points == n_vertices * mesh.ne


def test_pyramids_stay_one_cell_next_to_refined_tetrahedra(pyramid_mesh):
    sampling = cv._sample(pyramid_mesh, VOL, 2, False)
    types = sampling.cell_types.tolist()
    assert types.count(vtk.VTK_PYRAMID) == 1 and types.count(vtk.VTK_TETRA) == 64
    assert sampling.n_points == 5 + 35
    assert sampling.point_region.tolist() == [0] * 5 + [1] * 35
    pyramid = sampling.connectivity[: 5] if types[0] == vtk.VTK_PYRAMID else sampling.connectivity[-5:]
    assert pyramid.tolist() == [0, 1, 2, 3, 4]
    np.testing.assert_allclose(sampling.xyz[:5], [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1)], atol=1e-14)


def test_a_kind_without_elements_gives_an_empty_sampling(quad_mesh):
    sampling = cv._sample(quad_mesh, BBND, -1, False)
    assert sampling.xyz.shape == (0, 3) and sampling.n_points == 0
    for name, dtype in [("point_region", np.int64), ("connectivity", np.int64), ("cell_types", np.uint8),
                        ("cell_region", np.int64)]:
        array = getattr(sampling, name)
        assert array.shape == (0,) and array.dtype == dtype
    assert sampling.cell_offsets.tolist() == [0]


def test_sampling_errors_come_from_the_lattices(quad_mesh, line_mesh):
    with pytest.raises(ValueError, match=r"^subdivision must be >= 0, got -1$"):
        cv._sample(quad_mesh, VOL, -1, False)
    with pytest.raises(NotImplementedError, match=r"^Unsupported element type ET.POINT$"):
        cv._sample(line_mesh, BND, 1, False)


def test_curved_mesh_samples_lie_on_the_curved_boundary(curved_mesh):
    sampling = cv._sample(curved_mesh, BND, 2, False)
    radius = np.linalg.norm(sampling.xyz, axis=1)
    assert abs(radius - 1).max() < 1e-3
    straight = sampling.xyz[sampling.connectivity.reshape(-1, 2)].mean(axis=1)
    assert abs(np.linalg.norm(straight, axis=1) - 1).max() > abs(radius - 1).max()


def vtk_cell_volumes(sampling):
    grid = vtk.vtkUnstructuredGrid()
    grid.SetPoints(cv._vtk_points(sampling.xyz))
    types = numpy_to_vtk(sampling.cell_types, deep=True, array_type=vtk.VTK_UNSIGNED_CHAR)
    grid.SetCells(types, cv._vtk_cells(sampling.connectivity, sampling.cell_offsets))
    return vtk_volumes(grid)


def test_sampled_prisms_and_tetrahedra_have_positive_volume_as_vtk_measures_it(layered_mesh):
    sampling = cv._sample(layered_mesh, VOL, 1, False)
    volumes = vtk_cell_volumes(sampling)
    assert (sampling.cell_types == vtk.VTK_WEDGE).any()
    assert (volumes > 0).all() and volumes.sum() == pytest.approx(1.0)


@pytest.fixture(scope="module")
def mirrored_prism_mesh():
    """The unit cube as two prisms made by hand, one over a counterclockwise and one over a
    clockwise triangle, so that their element maps have opposite orientations."""
    from netgen.meshing import Element3D, FaceDescriptor, Mesh, MeshPoint, Pnt

    mesh = Mesh(dim=3)
    p = [mesh.Add(MeshPoint(Pnt(x, y, z))) for z in (0, 1) for x, y in [(0, 0), (1, 0), (1, 1), (0, 1)]]
    mesh.Add(FaceDescriptor(surfnr=1, domin=1, bc=1))
    mesh.SetMaterial(1, "block")
    for triangle in [(0, 1, 3), (1, 3, 2)]:
        mesh.Add(Element3D(1, [p[v] for v in triangle] + [p[v + 4] for v in triangle]))
    return ngs.Mesh(mesh)


@pytest.mark.parametrize("subdivision", [0, 2])
@pytest.mark.parametrize("mesh", ["hex_mesh", "prism_mesh", "mirrored_prism_mesh"])
def test_sampled_hexahedra_and_wedges_measure_positive_in_vtk_with_their_own_points(request, mesh, subdivision):
    mesh = request.getfixturevalue(mesh)
    (element_type,) = {element.type for element in mesh.Elements(VOL)}
    lattice = cv.reference_lattice(element_type, subdivision)
    offsets = len(lattice.points) * np.arange(mesh.ne)
    unoriented = (lattice.cells[None] + offsets[:, None, None]).reshape(-1, lattice.cells.shape[1])
    sampling = cv._sample(mesh, VOL, subdivision, False)
    cells = sampling.connectivity.reshape(unoriented.shape)
    np.testing.assert_array_equal(np.sort(cells, axis=1), np.sort(unoriented, axis=1))
    volumes = vtk_cell_volumes(sampling)
    assert (volumes > 0).all() and volumes.sum() == pytest.approx(1.0)


# --- VTK geometry and point matching ------------------------------------------------------------

def test_vtk_cells_and_points_are_deep_copies():
    connectivity = np.array([0, 1, 2, 1, 2, 3], dtype=np.int64)
    offsets = np.array([0, 3, 6], dtype=np.int64)
    cells = cv._vtk_cells(connectivity, offsets)
    connectivity[:] = 9
    assert cells.GetNumberOfCells() == 2
    assert vtk_to_numpy(cells.GetConnectivityArray()).tolist() == [0, 1, 2, 1, 2, 3]
    for xyz in (np.array([[1, 2, 3]]), np.array([[1, 2, 3]], dtype=np.float32)):
        points = cv._vtk_points(xyz)
        xyz[:] = 0
        assert points.GetDataType() == vtk.VTK_DOUBLE and points.GetPoint(0) == (1.0, 2.0, 3.0)
    cloud = cv._point_cloud(np.eye(3))
    assert cloud.GetNumberOfPoints() == 3 and cloud.GetNumberOfCells() == 0


TARGETS = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 0, 0], [1, 1, 1]], dtype=float)


@pytest.mark.parametrize(
    "queries, expected",
    [
        ([[0, 1, 0]], [2]),
        ([[1, 0, 0]], [3]),  # several coincide: the highest index
        ([[1, 1, 1], [0, 0, 0]], [4, 0]),
        ([[0.5e-8, 0, 0]], [0]),  # within the tolerance but across a rounding boundary
        ([[5, 5, 5], [0.1, 0.9, 0]], [4, 2]),  # nearest
        ([[1 + 1e-12, -1e-12, 0]], [3]),
    ],
)
def test_matching_points(queries, expected):
    result = cv._matching_points(TARGETS, np.array(queries, dtype=float))
    assert result.dtype == np.int64 and result.tolist() == expected


def test_matching_points_without_queries_and_on_sampled_facets(solid_mesh):
    empty = cv._matching_points(TARGETS, np.zeros((0, 3)))
    assert empty.dtype == np.int64 and empty.shape == (0,)
    main = cv._sample(solid_mesh, VOL, 1, False)
    faces = cv._sample(solid_mesh, BND, 1, True)
    source = cv._matching_points(main.xyz, faces.xyz)
    np.testing.assert_allclose(main.xyz[source], faces.xyz, atol=1e-12)
    assert source.min() >= 0


# --- arguments of the wrong kind -----------------------------------------------------------------

def some_lattice():
    return cv.reference_lattice(ET.TRIG, 0)


def some_facets(mesh, **changed):
    facets = cv.MeshSampler(mesh, 0).facets(1)
    return cv.Facets(**{**{f.name: getattr(facets, f.name) for f in dataclasses.fields(facets)}, **changed})


WRONG_KINDS = {
    # name: (call on the quad mesh, error, message)
    "surface of None": (lambda m: cv.is_surface_mesh(None), TypeError, "mesh must be an ngsolve.Mesh, got None"),
    "kind of a netgen mesh": (lambda m: cv.element_kind(m.ngmesh), TypeError,
                              "mesh must be an ngsolve.Mesh, got a netgen.libngpy._meshing.Mesh"),
    "materials of a text": (lambda m: cv.material_names("mesh"), TypeError, "mesh must be an ngsolve.Mesh, got 'mesh'"),
    "regions of None": (lambda m: cv.region_names(None, 0), AttributeError, "mesh must be an ngsolve.Mesh, got None"),
    "regions at a text": (lambda m: cv.region_names(m, "1"), TypeError, "codim must be an int, got '1'"),
    "regions at a float": (lambda m: cv.region_names(m, 5.0), TypeError, "codim must be an int, got 5.0"),
    "lattice at a text": (lambda m: cv.reference_lattice(ET.QUAD, "2"), TypeError,
                          "subdivision must be an int, got '2'"),
    "arrays of None": (lambda m: cv.set_point_arrays(None, {}), TypeError, "grid must be a vtkDataSet, got None"),
    "arrays of points": (lambda m: cv.set_point_arrays(vtk.vtkPoints(), {}), TypeError,
                         "grid must be a vtkDataSet, got a vtkPoints"),
    "arrays None": (lambda m: cv.set_point_arrays(vtk.vtkPolyData(), None), AttributeError,
                    "arrays must be a mapping of point-array names to values (with items()), got None"),
    "arrays as pairs": (lambda m: cv.set_point_arrays(vtk.vtkPolyData(), [("a", 1.0)]), AttributeError,
                        "arrays must be a mapping of point-array names to values (with items()), got [('a', 1.0)]"),
    "names of None": (lambda m: cv.field_names(None), TypeError, "grid must be a vtkDataSet, got None"),
    "names of a mesh": (lambda m: cv.field_names(m), TypeError, "grid must be a vtkDataSet, got a ngsolve.comp.Mesh"),
    "padding a text": (lambda m: cv.pad_planar_point_arrays("grid"), TypeError, "grid must be a vtkDataSet, got 'grid'"),
    "lattice of lists": (lambda m: cv.ReferenceLattice([[0.0]], some_lattice().cells, 5), TypeError,
                         "points must be a numpy.ndarray, got [[0.0]]"),
    "lattice of a text type": (lambda m: cv.ReferenceLattice(some_lattice().points, some_lattice().cells, "5"),
                               TypeError, "cell_type must be an int, got '5'"),
    "facets at a text": (lambda m: some_facets(m, codim="1"), TypeError, "codim must be an int, got '1'"),
    "facets named by a list": (lambda m: some_facets(m, names=["bottom"]), TypeError,
                               "names must be a tuple of region names (str), got ['bottom']"),
    "facets named by numbers": (lambda m: some_facets(m, names=(1,)), TypeError, "Region names must be text (str), got 1"),
    "facets of no sampling": (lambda m: some_facets(m, sampling=None), TypeError, "sampling must be a _Sampling, got None"),
    "facets of a list": (lambda m: some_facets(m, source=[0]), TypeError, "source must be a numpy.ndarray, got [0]"),
}


@pytest.mark.parametrize("call, error, message", WRONG_KINDS.values(), ids=WRONG_KINDS)
def test_arguments_of_the_wrong_kind_are_refused_by_parameter(quad_mesh, call, error, message):
    with pytest.raises(error) as raised:
        call(quad_mesh)
    assert type(raised.value) is error and raised.value.args == (message,)


# --- grid point-array helpers -------------------------------------------------------------------

@pytest.fixture
def grid():
    grid = vtk.vtkUnstructuredGrid()
    points = vtk.vtkPoints()
    points.SetNumberOfPoints(3)
    grid.SetPoints(points)
    return grid


def test_set_point_arrays_adds_in_order_replaces_in_place_and_marks_modified_once(grid):
    assert cv.field_names(grid) == []
    cv.set_point_arrays(grid, {"a": np.zeros(3), "b": np.ones(3)})
    assert cv.field_names(grid) == ["a", "b"]
    cv.set_point_arrays(grid, {"c": np.zeros(3), "a": np.full(3, 2.0)})
    assert cv.field_names(grid) == ["a", "b", "c"]
    assert vtk_to_numpy(grid.GetPointData().GetArray("a")).tolist() == [2, 2, 2]
    before = grid.GetMTime()
    cv.set_point_arrays(grid, {})
    assert grid.GetMTime() == before + 1
    with pytest.raises(AttributeError):
        cv.set_point_arrays(grid, None)


def test_rows_of_gathers_rows_with_names_and_type(grid):
    cv._add_point_array(grid, "t", np.arange(27.0).reshape(3, 9))
    tensor = grid.GetPointData().GetArray("t")
    rows = cv._rows_of(tensor, np.array([2, 0, 2]))
    assert rows.GetName() == "t" and rows.GetNumberOfTuples() == 3
    assert vtk_to_numpy(rows)[:, 0].tolist() == [18, 0, 18]
    assert [rows.GetComponentName(i) for i in range(9)] == list(cv.TENSOR_COMPONENTS)
    floats = numpy_to_vtk(np.array([[1, 2, 3], [4, 5, 6]], dtype=np.float32), deep=True)
    floats.SetName("f")
    picked = cv._rows_of(floats, np.array([1]))
    assert picked.GetDataType() == vtk.VTK_FLOAT and vtk_to_numpy(picked).tolist() == [[4, 5, 6]]
    assert picked.GetComponentName(0) is None
    none = cv._rows_of(floats, np.array([], dtype=np.int64))
    assert none.GetNumberOfTuples() == 0 and none.GetNumberOfComponents() == 3 and none.GetName() == "f"
    with pytest.raises(IndexError):
        cv._rows_of(floats, np.array([0, 2]))
    # Other indices select as NumPy's own indexing does.
    assert vtk_to_numpy(cv._rows_of(floats, np.array([False, True]))).tolist() == [[4, 5, 6]]
    assert vtk_to_numpy(cv._rows_of(floats, [1, 0])).tolist() == [[4, 5, 6], [1, 2, 3]]
    for bad in (np.array([True]), np.array([0.0])):
        with pytest.raises(IndexError):
            cv._rows_of(floats, bad)


def test_pad_planar_point_arrays_widens_only_two_component_arrays(grid):
    cv._add_point_array(grid, "s", np.zeros(3))
    planar = numpy_to_vtk(np.array([[1, 2], [3, 4], [5, 6]], dtype=np.int32), deep=True)
    planar.SetName("u")
    grid.GetPointData().AddArray(planar)
    cv._add_point_array(grid, "v", np.ones((3, 3)))
    cv._add_point_array(grid, "t", np.ones((3, 9)))
    cv.pad_planar_point_arrays(grid)
    cv.pad_planar_point_arrays(grid)
    data = grid.GetPointData()
    assert cv.field_names(grid) == ["s", "u", "v", "t"]
    assert [data.GetArray(n).GetNumberOfComponents() for n in "suvt"] == [1, 3, 3, 9]
    assert data.GetArray("u").GetDataType() == vtk.VTK_DOUBLE
    assert vtk_to_numpy(data.GetArray("u")).tolist() == [[1, 2, 0], [3, 4, 0], [5, 6, 0]]


@pytest.mark.parametrize(
    "arrays, error, text",
    [
        ({"a": np.zeros(3), "short": np.zeros(10)}, ValueError, "Point array 'short' has 10 rows, but the grid has 3 points"),
        ({"a": np.zeros(3), "empty": np.zeros((0, 3))}, ValueError, "Point array 'empty' has 0 rows, but the grid has 3 points"),
        ({"a": np.zeros(3), "one": 5.0}, ValueError, "Point array 'one' has 1 row, but the grid has 3 points"),
        ({"a": np.zeros(3), "t": np.zeros((3, 3, 3))}, ValueError,
         "Point array 't' has 3 dimensions; a point array has 1 or 2 (one row per point)"),
        ({"a": np.zeros(3), "c": np.ones(3) * 1j}, TypeError,
         "Point array 'c' is complex; point arrays are real (its parts go in arrays of their own)"),
        ({"a": np.zeros(3), "t": ["x", "y", "z"]}, TypeError,
         "Point array 't' must be an array of real numbers, got ['x', 'y', 'z']"),
        ({"a": np.zeros(3), "n": None}, TypeError, "Point array 'n' must be an array of real numbers, got None"),
        ({"a": np.zeros(3), 1: np.zeros(3)}, TypeError, "Point-array names must be text (str), got 1"),
        ({"a": np.zeros(3), None: np.zeros(3)}, TypeError, "Point-array names must be text (str), got None"),
        ({"a": np.zeros(3), b"b": np.zeros(3)}, TypeError, "Point-array names must be text (str), got b'b'"),
        ({"a": np.zeros(3), "": np.zeros(3)}, ValueError,
         "Point-array names must not be empty: a .vtu file does not read back a point array without a name"),
        ({"a": np.ones(3), "a\x00b": np.zeros(3)}, ValueError,
         r"Point-array name 'a\x00b' holds a NUL character, at which VTK would cut it short"),
        ({"a": np.zeros(3), "\udcff": np.zeros(3)}, ValueError,
         r"Point-array name '\udcff' is not UTF-8 text (it holds a lone surrogate), which VTK cannot keep"),
    ],
    ids=["too many rows", "no rows", "a scalar", "3 dimensions", "complex", "text values", "no values", "int name",
         "no name", "bytes name",
         "empty name", "NUL in the name", "surrogate in the name"],
)
def test_arrays_that_do_not_fit_the_grid_are_refused_with_nothing_added(grid, arrays, error, text):
    cv.set_point_arrays(grid, {"kept": np.ones(3)})
    before = grid.GetMTime()
    with pytest.raises(error) as raised:
        cv.set_point_arrays(grid, arrays)
    assert str(raised.value) == text
    name, values = list(arrays.items())[-1]
    with pytest.raises(error) as raised:
        cv._add_point_array(grid, name, values)
    assert str(raised.value) == text
    assert cv.field_names(grid) == ["kept"] and grid.GetMTime() == before


# --- the memory left, as the checks before large work read it ------------------------------------

GiB, MiB = 2**30, 2**20
MEMINFO = {"proc/meminfo": "MemTotal:       16777216 kB\nMemFree:         1048576 kB\nMemAvailable:    8388608 kB\n"}
V2_MOUNT = "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n"
V1_MOUNT = "36 32 0:33 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:15 - cgroup cgroup rw,memory\n"
V1_NO_LIMIT = "9223372036854771712\n"
SCOPE = "sys/fs/cgroup/user.slice/user-1000.slice/app.scope"
DOCKER = "sys/fs/cgroup/memory/docker/abc"

MEMORY_TREES = [
    # name, files of the tree (beside MEMINFO unless it is given), bytes available
    ("the system's alone", {}, 8 * GiB),
    ("v2, the process's own group",
     {"proc/self/cgroup": "0::/user.slice/user-1000.slice/app.scope\n", "proc/self/mountinfo": V2_MOUNT,
      f"{SCOPE}/memory.max": f"{2 * GiB}\n", f"{SCOPE}/memory.current": f"{512 * MiB}\n",
      "sys/fs/cgroup/user.slice/memory.max": "max\n"},
     1536 * MiB),
    ("v2, a group above it tighter",
     {"proc/self/cgroup": "0::/user.slice/user-1000.slice/app.scope\n", "proc/self/mountinfo": V2_MOUNT,
      f"{SCOPE}/memory.max": "max\n", f"{SCOPE}/memory.current": f"{GiB}\n",
      "sys/fs/cgroup/user.slice/user-1000.slice/memory.max": f"{6 * GiB}\n",
      "sys/fs/cgroup/user.slice/user-1000.slice/memory.current": f"{5 * GiB}\n",
      "sys/fs/cgroup/user.slice/memory.max": f"{4 * GiB}\n",
      "sys/fs/cgroup/user.slice/memory.current": f"{1 * GiB}\n"},
     GiB),
    ("v2, the mount's own group in a namespace",
     {"proc/self/cgroup": "0::/\n", "proc/self/mountinfo": V2_MOUNT,
      "sys/fs/cgroup/memory.max": f"{GiB}\n", "sys/fs/cgroup/memory.current": f"{256 * MiB}\n"},
     768 * MiB),
    ("v2 where no mount is listed",
     {"proc/self/cgroup": "0::/job\n", "sys/fs/cgroup/job/memory.max": f"{3 * GiB}\n"}, 3 * GiB),
    ("v2, usage beyond the limit",
     {"proc/self/cgroup": "0::/job\n", "proc/self/mountinfo": V2_MOUNT,
      "sys/fs/cgroup/job/memory.max": f"{GiB}\n", "sys/fs/cgroup/job/memory.current": f"{2 * GiB}\n"}, 0),
    ("v2 without limits",
     {"proc/self/cgroup": "0::/job\n", "proc/self/mountinfo": V2_MOUNT, "sys/fs/cgroup/job/memory.max": "max\n",
      "sys/fs/cgroup/memory.max": "max\n"}, 8 * GiB),
    ("v1", {"proc/self/cgroup": "5:devices:/docker/abc\n4:memory:/docker/abc\n0::/\n",
            "proc/self/mountinfo": V1_MOUNT,
            f"{DOCKER}/memory.limit_in_bytes": f"{2 * GiB}\n", f"{DOCKER}/memory.usage_in_bytes": f"{1536 * MiB}\n",
            "sys/fs/cgroup/memory/docker/memory.limit_in_bytes": V1_NO_LIMIT,
            "sys/fs/cgroup/memory/memory.limit_in_bytes": V1_NO_LIMIT},
     512 * MiB),
    ("v1, a group above it tighter",
     {"proc/self/cgroup": "4:memory:/docker/abc\n", "proc/self/mountinfo": V1_MOUNT,
      f"{DOCKER}/memory.limit_in_bytes": V1_NO_LIMIT, f"{DOCKER}/memory.usage_in_bytes": f"{GiB}\n",
      "sys/fs/cgroup/memory/docker/memory.limit_in_bytes": f"{4 * GiB}\n",
      "sys/fs/cgroup/memory/docker/memory.usage_in_bytes": f"{3 * GiB}\n"},
     GiB),
    ("v1, the mount showing the container's group",
     {"proc/self/cgroup": "4:memory:/docker/abc\n",
      "proc/self/mountinfo": V1_MOUNT.replace(" / /sys", " /docker/abc /sys"),
      "sys/fs/cgroup/memory/memory.limit_in_bytes": f"{GiB}\n",
      "sys/fs/cgroup/memory/memory.usage_in_bytes": f"{256 * MiB}\n"},
     768 * MiB),
    ("v1 of several controllers, at a mount point with a space",
     {"proc/self/cgroup": "3:memory,hugetlb:/job\n",
      "proc/self/mountinfo": "40 32 0:40 / /cg\\040mem rw - cgroup cgroup rw,hugetlb,memory\n",
      "cg mem/job/memory.limit_in_bytes": f"{GiB}\n", "cg mem/job/memory.usage_in_bytes": "0\n"},
     GiB),
    ("v1 without limits",
     {"proc/self/cgroup": "4:memory:/docker/abc\n", "proc/self/mountinfo": V1_MOUNT,
      f"{DOCKER}/memory.limit_in_bytes": V1_NO_LIMIT, f"{DOCKER}/memory.usage_in_bytes": f"{GiB}\n"},
     8 * GiB),
    ("v1 and v2 both, the tighter counts",
     {"proc/self/cgroup": "4:memory:/docker/abc\n0::/job\n", "proc/self/mountinfo": V1_MOUNT + V2_MOUNT,
      f"{DOCKER}/memory.limit_in_bytes": f"{3 * GiB}\n", "sys/fs/cgroup/job/memory.max": f"{2 * GiB}\n"},
     2 * GiB),
    ("the group's folders missing",
     {"proc/self/cgroup": "4:memory:/docker/abc\n0::/job\n", "proc/self/mountinfo": V1_MOUNT + V2_MOUNT},
     8 * GiB),
    ("garbage in the cgroup files",
     {"proc/self/cgroup": "nonsense\n0::/job\n::\n", "proc/self/mountinfo": "nonsense\n\n" + V2_MOUNT,
      "sys/fs/cgroup/job/memory.max": "lots\n", "sys/fs/cgroup/memory.max": f"{GiB}x\n"},
     8 * GiB),
    ("garbage usage counts as none",
     {"proc/self/cgroup": "0::/job\n", "proc/self/mountinfo": V2_MOUNT,
      "sys/fs/cgroup/job/memory.max": f"{GiB}\n", "sys/fs/cgroup/job/memory.current": "-5\n"},
     GiB),
    ("garbage in meminfo leaves the other limits",
     {"proc/meminfo": "MemAvailable:   plenty kB\n", "proc/self/cgroup": "0::/job\n",
      "proc/self/mountinfo": V2_MOUNT, "sys/fs/cgroup/job/memory.max": f"{MiB}\n"},
     MiB),
    ("no meminfo",
     {"proc/meminfo": None, "proc/self/cgroup": "0::/job\n", "sys/fs/cgroup/job/memory.max": f"{MiB}\n"}, MiB),
]


def memory_tree(root, files):
    """A made-up file system of /proc and /sys files under `root` (a file given None is left out)."""
    for name, text in {**MEMINFO, **files}.items():
        if text is not None:
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
    return root


@pytest.mark.parametrize("files, available", [case[1:] for case in MEMORY_TREES], ids=[c[0] for c in MEMORY_TREES])
def test_the_memory_left_is_the_tightest_of_the_system_the_cgroups_and_the_process(tmp_path, files, available):
    assert cv._available_memory(str(memory_tree(tmp_path, files))) == available


@pytest.mark.parametrize("limit", ["AS", "DATA"])
def test_a_process_limit_leaves_what_the_process_has_not_used_of_it(isolated, tmp_path, limit):
    # The system's memory is given as 8 EiB: the process may have mapped terabytes (AddressSanitizer's
    # shadow), which its limit is set beyond.
    status = "Name:\tpython\nVmSize:\t 1048576 kB\nVmData:\t  524288 kB\n"
    root = memory_tree(tmp_path, {"proc/meminfo": f"MemAvailable: {2**53} kB\n", "proc/self/status": status})
    done = isolated(module="children.process_limits", args=[limit, root], timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    set_limit, available = map(int, done.stdout.split())
    assert available == set_limit - {"AS": GiB, "DATA": 512 * MiB}[limit]


def test_the_memory_left_of_this_machine_is_known():
    # Other processes (the other test workers among them) take and give back memory between the
    # two readings, so they agree only roughly.
    by_default, from_root = cv._available_memory(), cv._available_memory("/")
    assert 0 < by_default and 0 < from_root
    assert abs(by_default - from_root) <= max(256 * MiB, 0.1 * from_root)


# --- work too large for the stack or the memory ----------------------------------------------------

# Each case runs in a child process of its own (tests/children/too_large.py), under an address-space
# limit of 2 GiB beyond what it has mapped, and prints its error or "returned".
NEEDS = r" needs [\d.]+ [KMGTPE]iB of memory, more than the [\d.]+ [KMGTPE]iB available"
TOO_LARGE = {
    # name: what it raises
    "refine-triangle-deep": r"OverflowError: levels must be <= 61, got 1073741824",
    "refine-tetrahedron-deep": r"OverflowError: levels must be <= 61, got 62",
    "lattice-deep": r"OverflowError: subdivision must be <= 61, got 62",
    "refine-triangle": r"MemoryError: Refining a triangle 30 times \(1.15e\+18 cells\)" + NEEDS,
    "refine-tetrahedron": r"MemoryError: Refining a tetrahedron 11 times \(8589934592 cells\)" + NEEDS,
    "lattice": r"MemoryError: The lattice of ET.TET at subdivision 10 \(1073741824 cells\)" + NEEDS,
    "segment-lattice": r"MemoryError: The lattice of ET.SEGM at subdivision 40 \(1099511627776 cells\)" + NEEDS,
    "mesh_to_grid-tets": r"MemoryError: Sampling 6 elements at subdivision 9 \(\d+ points, 805306368 cells\)" + NEEDS,
    "mesh_to_grid-quads":
        r"MemoryError: Sampling 4 elements at subdivision 30 \(4.61e\+18 points, 4.61e\+18 cells\)" + NEEDS,
    "sampler": r"MemoryError: Sampling 6 elements at subdivision 8 \(.*" + NEEDS,
    "facets": r"MemoryError: Sampling 12 elements at subdivision 14 \(.*" + NEEDS,
    "field": r"MemoryError: Evaluating field 'wide' \(3000 values at each of 107520 points\)" + NEEDS,
}


def test_every_too_large_case_has_what_it_raises():
    from children import too_large

    assert list(too_large.CASES) == list(TOO_LARGE)


@pytest.mark.parametrize("name", TOO_LARGE)
def test_work_too_large_is_refused_before_it_starts(isolated, name):
    import re

    done = isolated(module="children.too_large", args=[name], timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert re.fullmatch(TOO_LARGE[name], done.stdout.rstrip("\n")), done.stdout


# --- module assembly ----------------------------------------------------------------------------

def test_module_binds_its_libraries_and_creates_its_names_in_order():
    import vtkmodules.util.numpy_support as support

    from vorlan import definitions, naming, tensors

    assert cv.ngs is ngs and cv.np is np and cv.vtk is vtk
    assert cv.numpy_to_vtk is support.numpy_to_vtk and cv.vtk_to_numpy is support.vtk_to_numpy
    assert cv.RegionKind is definitions.RegionKind and cv.complex_field_names is naming.complex_field_names
    assert cv.as_3x3 is tensors.as_3x3 and cv.Mapping is typing.Mapping and cv.dataclass is dataclasses.dataclass
    assert cv.MATERIAL_FIELD == "material"
    assert cv._VORB == (VOL, BND, BBND)
    assert cv.IntPoint == typing.Tuple[int, ...]
    table = ["MATERIAL_FIELD", "IntPoint", "ReferenceLattice", "_LatticeBuilder", "_mid", "_refine_triangle",
             "_refine_tetrahedron", "reference_lattice", "is_surface_mesh", "element_kind", "material_names",
             "_positively_oriented", "_as_2d", "_pad_planar", "_squeeze_scalar", "_add_point_array", "tensor_dim",
             "_tensor_point_arrays", "_real_point_arrays", "_VORB", "region_names", "_Sampling", "_sample",
             "_vtk_cells", "_vtk_points", "_matching_points", "_point_cloud", "Facets", "MeshSampler", "FacetGrid",
             "MergedGrid", "_rows_of", "set_point_arrays", "mesh_to_grid", "field_names", "pad_planar_point_arrays"]
    names = [n for n in vars(cv) if n in table]
    assert names == table
    assert cv._LatticeBuilder.__bases__ == (object,) and cv._LatticeBuilder.__module__ == "vorlan.conversion"


def stub_and_runtime_signatures():
    """Every function, method and property of the module's stub, as the stub declares it and as the
    object at run time tells it (the first line of its text, or a function's own signature)."""
    import ast
    import copy
    import inspect
    import pathlib

    stub = ast.parse(pathlib.Path(cv.__file__).with_name("conversion.pyi").read_text())
    # The stub names some types through imports of its own: written out, they read as at run time.
    aliases = {alias.asname or alias.name: f"{node.module}.{alias.name}" for node in stub.body
               if isinstance(node, ast.ImportFrom) for alias in node.names
               if alias.asname or node.module in ("typing", "collections.abc")}

    class Unaliased(ast.NodeTransformer):
        def visit_Name(self, node):
            return ast.parse(aliases[node.id], mode="eval").body if node.id in aliases else node

    def written(function):
        function = Unaliased().visit(copy.deepcopy(function))
        function.body, function.decorator_list = [ast.Expr(ast.Constant(...))], []
        return ast.unparse(function).replace("vorlan.conversion.", "")

    def at_run_time(scope, node):
        found = inspect.getattr_static(scope, node.name) if isinstance(scope, type) else getattr(scope, node.name)
        found = getattr(found, "__wrapped__", found)  # the memo's function
        if isinstance(found, property):
            found = found.fset if any(ast.unparse(d).endswith(".setter") for d in node.decorator_list) else found.fget
        if inspect.isfunction(found):
            text = f"{node.name}{inspect.signature(found)}"
        else:
            text = (found.__doc__ or "").splitlines()[0]
            text = node.name + text if text.startswith("(") else text
        return written(ast.parse(f"def {text}: ...").body[0])

    def walk(body, scope, prefix):
        for node in body:
            if isinstance(node, ast.FunctionDef):
                yield prefix + node.name, written(node), at_run_time(scope, node)
            elif isinstance(node, ast.ClassDef):
                yield from walk(node.body, getattr(scope, node.name), prefix + node.name + ".")

    return list(walk(stub.body, cv, ""))


def test_help_shows_the_signatures_of_the_stub():
    signatures = stub_and_runtime_signatures()
    assert {"MeshSampler.__init__", "FacetGrid.__init__", "MergedGrid.__init__", "mesh_to_grid"} <= {
        name for name, _, _ in signatures}
    assert [(name, stub) for name, stub, run_time in signatures if stub != run_time] == []
    import pydoc

    for cls in (cv.MeshSampler, cv.FacetGrid, cv.MergedGrid):
        text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
        assert "object | None" not in text.split("Data descriptors")[0] and "arg: object" not in text
