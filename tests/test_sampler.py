"""MeshSampler, field evaluation and smoothing, facet and merged grids, and mesh_to_grid, on real NGSolve meshes."""

import gc
import os
import re
import weakref

import ngsolve as ngs
import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays
from ngsolve import x, y, z
from vtkmodules.util.numpy_support import vtk_to_numpy
from vtkmodules.vtkCommonCore import vtkObject

from vorlan import conversion
from vorlan.conversion import FacetGrid, MergedGrid, MeshSampler, mesh_to_grid
from vorlan.tensors import as_3x3, derived_quantities


# --- meshes of our own (the shared ones come from conftest.py) ------------------------------------


@pytest.fixture(scope="module")
def blocks():
    """Three unit blocks along x in materials steel (0), air (1), steel (2); faces inlet (x = 0),
    outlet (x = 3) and wall; the edge rim on the inlet face."""
    from netgen.occ import X, Y, Box, Glue, OCCGeometry

    parts = [Box((i, 0, 0), (i + 1, 1, 1)).mat(name) for i, name in enumerate(["steel", "air", "steel"])]
    for part in parts:
        part.faces.name = "wall"
    parts[0].faces.Min(X).name = "inlet"
    parts[2].faces.Max(X).name = "outlet"
    parts[0].faces.Min(X).edges.Min(Y).name = "rim"
    return ngs.Mesh(OCCGeometry(Glue(parts)).GenerateMesh(maxh=0.8))


def two_triangles(regions):
    """The unit square as two triangles sharing the diagonal from (1, 0) to (0, 1)."""
    from netgen.meshing import Element2D, FaceDescriptor, Mesh, MeshPoint, Pnt

    mesh = Mesh(dim=2)
    p = [mesh.Add(MeshPoint(Pnt(*c, 0))) for c in [(0, 0), (1, 0), (1, 1), (0, 1)]]
    for index in sorted(set(regions)):
        mesh.Add(FaceDescriptor(surfnr=1, domin=index, bc=1))
        mesh.SetMaterial(index, f"r{index}")
    mesh.Add(Element2D(regions[0], [p[0], p[1], p[3]]))
    mesh.Add(Element2D(regions[1], [p[1], p[2], p[3]]))
    return ngs.Mesh(mesh)


def points_of(grid):
    return vtk_to_numpy(grid.GetPoints().GetData())


def array_of(grid, name):
    return vtk_to_numpy(grid.GetPointData().GetArray(name))


def modified_time(grid):
    """The grid's own modification time, moved by Modified() only (not by changes of its point data)."""
    return vtkObject.GetMTime(grid)


def names_of(grid):
    data = grid.GetPointData()
    return [data.GetArrayName(i) for i in range(data.GetNumberOfArrays())]


def ngsolve_values(mesh, field, xyz, boundary=False):
    """NGSolve's own evaluation of `field` at physical points (one row per point)."""
    coordinates = [xyz[:, i] for i in range(mesh.dim)]
    if boundary:
        points = mesh(*coordinates, VOL_or_BND=ngs.BND)
    else:
        points = mesh(*coordinates)
    return np.asarray(field(points)).reshape(len(xyz), -1)


# --- sampler: codimensions, facets, regions, grids ---------------------------------------------------

MESH_KINDS = {
    # mesh fixture: (codim, is_surface, label, codim_of per kind or the error text, allowed facets)
    "blocks": (0, False, "a 3D mesh", {"solid": 0, "face": 1, "edge": 2}, [1, 2]),
    "surface_mesh": (1, True, "a 3D surface mesh", {"solid": "A 3D surface mesh has no solid regions", "face": 1, "edge": 2}, [2]),
    "planar_mesh": (0, False, "a 2D mesh", {"solid": "A 2D mesh has no solid regions", "face": 0, "edge": 1}, [1]),
    "line_mesh": (0, False, "a 1D mesh",
                  {"solid": "A 1D mesh has no solid regions", "face": "A 1D mesh has no face regions", "edge": 0}, []),
}


@pytest.mark.parametrize("mesh_name", MESH_KINDS)
def test_codimensions_labels_and_allowed_facets(request, mesh_name):
    codim, is_surface, label, by_kind, allowed = MESH_KINDS[mesh_name]
    sampler = MeshSampler(request.getfixturevalue(mesh_name), 1)
    assert (sampler.codim, sampler.is_surface, sampler._mesh_label()) == (codim, is_surface, label)
    for kind, expected in by_kind.items():
        if isinstance(expected, str):
            with pytest.raises(ValueError) as error:
                sampler.codim_of(kind)
            assert error.value.args == (expected,)
        else:
            assert sampler.codim_of(conversion.RegionKind(kind)) == sampler.codim_of(kind) == expected
    for c in range(-1, 4):
        if c in allowed:
            assert sampler.facets(c).codim == c
        else:
            with pytest.raises(ValueError) as error:
                sampler.facets(c)
            assert error.value.args == (f"{label[0].upper()}{label[1:]} has facets at codim {allowed}, not {c}",)
    assert sorted(sampler._facets) == allowed


def test_unknown_kind_raises_the_enumeration_error(blocks):
    with pytest.raises(ValueError, match="'volume' is not a valid RegionKind"):
        MeshSampler(blocks, 0).codim_of("volume")


def test_sampler_state_after_construction(blocks):
    sampler = MeshSampler(blocks, subdivision=1)
    assert sampler.material_names == ("steel", "air", "steel")
    assert sampler.n_points == blocks.ne * 10 == len(sampler.material_index)
    assert sampler.material_index.dtype == np.int64 and sampler.cell_region.dtype == np.int64
    assert sorted(set(sampler.material_index)) == [0, 1, 2]
    assert len(sampler.cell_region) == blocks.ne * 8
    assert sampler._groups is None and sampler._facets == {}


def test_facets_are_sampled_once_and_point_at_main_points(blocks):
    sampler = MeshSampler(blocks, 1)
    faces = sampler.facets(1)
    assert sampler.facets(1) is faces and sampler._facets == {1: faces}
    assert faces.names == tuple(blocks.GetBoundaries())
    main_xyz = points_of(sampler.new_grid())
    np.testing.assert_allclose(main_xyz[faces.source], faces.sampling.xyz, atol=1e-12)
    with pytest.raises(AttributeError):
        faces.codim = 2


@pytest.mark.parametrize(
    "kind, names, expected",
    [
        ("solid", ["steel"], [0, 2]),
        ("solid", ("air", "steel", "steel"), [0, 1, 2]),
        ("solid", [], []),
        ("face", {"inlet", "outlet"}, "inlet outlet"),
        ("edge", iter(["rim"]), "rim"),
    ],
)
def test_region_indices(blocks, kind, names, expected):
    sampler = MeshSampler(blocks, 0)
    result = sampler.region_indices(kind, names)
    if isinstance(expected, str):
        codim = {"face": 1, "edge": 2}[kind]
        known = (blocks.GetBoundaries, blocks.GetBBoundaries)[codim - 1]()
        expected = [i for i, name in enumerate(known) if name in expected.split()]
        assert codim in sampler._facets  # resolving facet names sampled that codimension
    assert result == expected


@pytest.mark.parametrize(
    "kind, names, message",
    [
        ("solid", ["steel", "gold"], "No solid region(s) ['gold']; solid regions: ['steel', 'air']"),
        ("solid", ["zinc", "gold", "zinc"], "No solid region(s) ['gold', 'zinc']; solid regions: ['steel', 'air']"),
        ("face", ["inlet", "door"], "No face region(s) ['door']; face regions: ['inlet', 'wall', 'outlet']"),
    ],
)
def test_region_indices_unknown_names(blocks, kind, names, message):
    sampler = MeshSampler(blocks, 0)
    with pytest.raises(KeyError) as error:
        sampler.region_indices(kind, names)
    assert error.value.args == (message,)
    assert error.value.__cause__ is None and error.value.__suppress_context__
    if kind == "face":
        assert 1 in sampler._facets  # the facets sampled on the way stay cached


@pytest.mark.parametrize(
    "mesh_name, kind, names, expected",
    [
        ("planar_mesh", "face", ["inner"], [1]),
        ("planar_mesh", "edge", ["core", "top"], [2, 4, 5, 6, 7]),  # the four sides of the core share a name
        ("surface_mesh", "face", ["default"], [0]),
        ("surface_mesh", "edge", ["left", "bottom"], [0, 3]),
        ("line_mesh", "edge", ["dom"], [0]),
    ],
)
def test_region_indices_by_mesh_kind(request, mesh_name, kind, names, expected):
    sampler = MeshSampler(request.getfixturevalue(mesh_name), 0)
    assert sampler.region_indices(kind, names) == expected


def test_odd_values_raise_the_interpreters_errors(blocks):
    sampler = MeshSampler(blocks, 0)
    with pytest.raises(TypeError):  # within the allowed range, but no codimension
        sampler.facets(1.5)
    assert sampler._facets == {}
    sampler._facets = None  # the attributes take any value; the caches then raise, as on a plain class
    with pytest.raises(TypeError):
        sampler.facets(1)
    sampler._groups = 7
    with pytest.raises(TypeError):
        sampler.merged_cells()


def test_new_grids_share_geometry_but_not_point_data(planar_mesh):
    sampler = MeshSampler(planar_mesh, 1)
    a, b = sampler.new_grid(), sampler.new_grid()
    assert a is not b
    assert a.GetPoints() is b.GetPoints() is sampler._points
    assert a.GetCells() is b.GetCells() is sampler._cells
    assert a.GetNumberOfPoints() == sampler.n_points and a.GetNumberOfCells() == len(sampler.cell_region)
    conversion.set_point_arrays(a, {"f": np.zeros(sampler.n_points)})
    assert names_of(a) == ["f"] and names_of(b) == []


def test_construction_errors_propagate(planar_mesh):
    with pytest.raises(ValueError, match="subdivision must be >= 0, got -1"):
        MeshSampler(planar_mesh, -1)
    with pytest.raises(TypeError):
        MeshSampler()
    for call in (lambda: MeshSampler(None), lambda: mesh_to_grid(None)):
        with pytest.raises(TypeError, match=r"^mesh must be an ngsolve\.Mesh, got None$"):
            call()


# --- field values against NGSolve's own evaluation -----------------------------------------------

SCALAR = x * x + 2 * y * z + 0.5
VECTOR2 = ngs.CF((x + y, x * y))
VECTOR3 = ngs.CF((x + y, x * y, z - x))
TENSOR = ngs.CF((x, y, z, 2 * y, x * z, 1, z, x - y, 3), dims=(3, 3))


def h1_field(mesh, complex=False, boundary=False):
    on_boundary = {"definedon": mesh.Boundaries(".*")} if boundary else {}
    gf = ngs.GridFunction(ngs.H1(mesh, order=2, complex=complex, **on_boundary))
    gf.Set((SCALAR + 1j * (x - y)) if complex else SCALAR, **on_boundary)
    return gf


FIELD_CASES = {
    # name: (field maker, mesh fixtures it applies to)
    "real_gf": lambda mesh, bnd: h1_field(mesh, boundary=bnd),
    "complex_gf": lambda mesh, bnd: h1_field(mesh, complex=True, boundary=bnd),
    "complex_cf": lambda mesh, bnd: ngs.exp(1j * x) * (y + 2),
    "vector": lambda mesh, bnd: VECTOR2 if mesh.dim == 2 else VECTOR3,
    "complex_vector": lambda mesh, bnd: (1 + 2j) * (VECTOR2 if mesh.dim == 2 else VECTOR3),
    "tensor": lambda mesh, bnd: TENSOR,
    "complex_tensor": lambda mesh, bnd: (x + 1j) * TENSOR,
}
VALUE_MESHES = ["blocks", "planar_mesh", "surface_mesh", "shell_mesh", "line_mesh", "prism_mesh", "pyramid_mesh",
                "quad_mesh", "curved_mesh"]


SCALAR_CASES = ("real_gf", "complex_gf", "complex_cf")  # the coordinate fields of a 1D mesh are scalars


@pytest.mark.parametrize(
    "mesh_name, case",
    [(m, c) for m in VALUE_MESHES for c in FIELD_CASES if m != "line_mesh" or c in SCALAR_CASES],
)
def test_values_at_grid_points_match_ngsolve(request, mesh_name, case):
    mesh = request.getfixturevalue(mesh_name)
    boundary = conversion.is_surface_mesh(mesh)
    field = FIELD_CASES[case](mesh, boundary)
    sampler = MeshSampler(mesh, 2)
    arrays = sampler.evaluate("f", field)
    expected = ngsolve_values(mesh, field, points_of(sampler.new_grid()), boundary)
    # NGSolve's point search misses a few points on the outer boundary; the fields are continuous,
    # so the element it finds for any other point does not matter
    found = np.isfinite(expected).all(axis=1)
    assert found.mean() > 0.7
    complex_ = np.iscomplexobj(expected)
    tensor = case.endswith("tensor")
    if complex_:
        parts = {"f_re": expected.real, "f_im": expected.imag}
    else:
        parts = {"f": expected}
    for name, values in parts.items():
        if tensor:
            values = as_3x3(values, 3).reshape(-1, 9)
        elif values.shape[1] == 2:
            values = np.column_stack([values, np.zeros(len(values))])
        got = arrays[name].reshape(len(values), -1)
        np.testing.assert_allclose(got[found], values[found], rtol=1e-9, atol=1e-9)
    if complex_ and not tensor:
        np.testing.assert_allclose(arrays["f_abs"][found], np.linalg.norm(expected[found], axis=1), rtol=1e-9, atol=1e-9)
    if tensor:
        assert len(arrays) == (12 if complex_ else 4)
    elif complex_:
        assert list(arrays) == ["f_re", "f_im", "f_abs"]
    else:
        assert list(arrays) == ["f"]


def test_complex_field_is_evaluated_through_its_real_view_with_the_same_values(planar_mesh):
    field = h1_field(planar_mesh, complex=True)
    sampler = MeshSampler(planar_mesh, 2)
    direct = np.asarray(field(sampler._mapped))[:, 0]
    arrays = sampler.evaluate("p", field)
    np.testing.assert_allclose(arrays["p_re"], direct.real, rtol=1e-14, atol=1e-15)
    np.testing.assert_allclose(arrays["p_im"], direct.imag, rtol=1e-14, atol=1e-15)
    assert arrays["p_re"].dtype == np.float64


def test_curved_elements_keep_their_shape(curved_mesh):
    sampler = MeshSampler(curved_mesh, 2)
    edges = sampler.facets(1).sampling.xyz
    # on the uncurved boundary the midpoints of the chords would lie some 0.03 inside the circle
    assert np.abs(np.linalg.norm(edges, axis=1) - 1).max() < 1e-3
    assert np.linalg.norm(points_of(sampler.new_grid()), axis=1).max() == pytest.approx(1, abs=1e-3)


@pytest.fixture(scope="module")
def cube_field():
    """x set on the unit cube, the mesh of a field evaluated elsewhere."""
    from netgen.occ import unit_cube

    cube = ngs.Mesh(unit_cube.GenerateMesh(maxh=0.5))
    field = ngs.GridFunction(ngs.VectorH1(cube, order=1))
    field.Set(ngs.CF((x, y, z)))
    return field


FOREIGN_FIELDS = {
    "grid function": lambda u: u,
    "component": lambda u: u.components[0],
    "gradient": lambda u: ngs.grad(u),
    "product": lambda u: u[0] * x + 1,
    "vector of parts": lambda u: ngs.CF((x, u[1])),
    "compiled": lambda u: (u[0] * u[1]).Compile(),
    "normal component": lambda u: u * ngs.specialcf.normal(3),
}


@pytest.mark.parametrize("make", FOREIGN_FIELDS.values(), ids=FOREIGN_FIELDS)
def test_a_field_of_another_mesh_is_refused_by_name(solid_mesh, cube_field, make):
    """Evaluated at this mesh's points (x from 0 to 2), a field of the unit cube would give values of
    other points (zeros, where NGSolve finds no element of its own)."""
    sampler = MeshSampler(solid_mesh, 1)
    field = make(cube_field)
    for call in (lambda: sampler.evaluate("u", field), lambda: mesh_to_grid(solid_mesh, {"u": field}, subdivision=1)):
        with pytest.raises(ValueError) as error:
            call()
        assert error.value.args == ("Field 'u' is defined on another mesh than the sampler's",)


def test_fields_of_the_same_netgen_mesh_are_evaluated(solid_mesh):
    """Two NGSolve meshes over one netgen mesh number their elements alike."""
    twin = ngs.Mesh(solid_mesh.ngmesh)
    u = ngs.GridFunction(ngs.H1(twin, order=1))
    u.Set(x)
    grid = mesh_to_grid(solid_mesh, {"u": u, "g": ngs.grad(u) * ngs.specialcf.normal(3), "x": x}, subdivision=1)
    np.testing.assert_allclose(array_of(grid, "u"), points_of(grid)[:, 0], atol=1e-12)


@pytest.mark.parametrize("name", [1, None, b"u", ("u",)], ids=repr)
def test_field_names_must_be_text(planar_mesh, name):
    sampler = MeshSampler(planar_mesh, 0)
    for call in (lambda: sampler.evaluate(name, x), lambda: mesh_to_grid(planar_mesh, {name: x}, subdivision=0),
                 lambda: mesh_to_grid(planar_mesh, {name: ngs.exp(1j * x)}, subdivision=0)):
        with pytest.raises(TypeError) as error:
            call()
        assert error.value.args == (f"Field names must be text (str), got {name!r}",)


@pytest.mark.parametrize("grid_kind", ["merged", "facet"])
def test_grids_look_arrays_up_by_text_only(planar_mesh, grid_kind):
    """VTK takes an integer for an array's position: 0 would copy whatever array stands first."""
    sampler = MeshSampler(planar_mesh, 0)
    main = sampler.new_grid()
    conversion.set_point_arrays(main, {"a": np.zeros(sampler.n_points)})
    part = MergedGrid(sampler) if grid_kind == "merged" else FacetGrid(sampler.facets(1), [0])
    grid = part.grid_for(main, ["a"])
    with pytest.raises(TypeError) as error:
        part.grid_for(sampler.new_grid(), [None, 0])
    assert error.value.args == ("Point-array names must be text (str), got 0",)
    assert part._grid is grid and names_of(grid) == ["a"] and part._main is main


# --- errors of NGSolve say which field failed -------------------------------------------------------


@pytest.fixture(scope="module")
def flow():
    """A velocity-pressure solution on the unit square, and a field of a facet space."""
    from netgen.occ import unit_square

    mesh = ngs.Mesh(unit_square.GenerateMesh(maxh=0.5))
    up = ngs.GridFunction(ngs.VectorH1(mesh, order=2) * ngs.H1(mesh, order=1))
    with_facets = ngs.GridFunction(ngs.VectorH1(mesh, order=1) * ngs.FacetFESpace(mesh, order=1))
    return mesh, up, with_facets


COMPOUND_NOTE = ("Raised while evaluating field 'up': it is a GridFunction on a compound space, which NGSolve does "
                 "not evaluate as a whole; pass its .components as fields of their own")
FAILING_FIELDS = {
    "compound": (lambda up, facets: up, COMPOUND_NOTE),
    "facet component": (lambda up, facets: facets.components[1], "Raised while evaluating field 'up'"),
    "trace of a facet field": (lambda up, facets: ngs.GridFunction(facets.components[1].space).Trace(),
                               "Raised while evaluating field 'up'"),
    "made of a compound": (lambda up, facets: 2 * up + x,
                           "Raised while evaluating field 'up': it is made of a GridFunction on a compound space, "
                           "which NGSolve does not evaluate as a whole; use that GridFunction's .components"),
}


@pytest.mark.parametrize("make, note", FAILING_FIELDS.values(), ids=FAILING_FIELDS)
def test_an_error_of_ngsolve_keeps_its_type_and_text_and_names_its_field(flow, make, note):
    mesh, up, with_facets = flow
    field = make(up, with_facets)
    sampler = MeshSampler(mesh, 1)
    with pytest.raises(Exception) as raised:
        field(sampler._mapped)  # what NGSolve itself raises
    ngsolve_error = type(raised.value)
    assert ngsolve_error.__module__.startswith("netgen") and not hasattr(raised.value, "__notes__")
    calls = {"evaluate": lambda: sampler.evaluate("up", field),
             "smoothed": lambda: sampler.evaluate("up", field, smooth=True),
             "mesh_to_grid": lambda: mesh_to_grid(mesh, {"p": x, "up": field, "q": y}, subdivision=1)}
    for call in calls.values():
        try:
            call()
        except ngsolve_error as error:  # still caught as what NGSolve raises
            assert type(error) is ngsolve_error and str(error) == str(raised.value)
            assert error.__notes__ == [note]
        else:
            pytest.fail("the field was evaluated")


def test_the_components_of_a_compound_solution_are_converted(flow):
    mesh, up, _ = flow
    up.components[0].Set((y, -x))
    up.components[1].Set(x + 2 * y)
    velocity, pressure = up.components
    grid = mesh_to_grid(mesh, {"velocity": velocity, "pressure": pressure}, subdivision=1)
    assert names_of(grid) == ["velocity", "pressure"]
    xyz = points_of(grid)
    np.testing.assert_allclose(array_of(grid, "velocity"), np.column_stack([xyz[:, 1], -xyz[:, 0], 0 * xyz[:, 0]]),
                               atol=1e-12)
    np.testing.assert_allclose(array_of(grid, "pressure"), xyz[:, 0] + 2 * xyz[:, 1], atol=1e-12)


# --- names that a grid could not keep as given --------------------------------------------------

LOSSY_NAMES = {
    "": "Field names must not be empty: a .vtu file does not read back a point array without a name",
    "a\x00b": r"Field name 'a\x00b' holds a NUL character, at which VTK would cut it short",
    "\ud800": r"Field name '\ud800' is not UTF-8 text (it holds a lone surrogate), which VTK cannot keep",
}


@pytest.mark.parametrize("name", LOSSY_NAMES, ids=["empty", "NUL", "surrogate"])
def test_names_a_grid_would_not_keep_are_refused_before_anything_is_evaluated(planar_mesh, monkeypatch, name):
    sampler = MeshSampler(planar_mesh, 0)
    calls = {"evaluate": lambda: sampler.evaluate(name, x),
             "mesh_to_grid": lambda: mesh_to_grid(planar_mesh, {"a": y, name: x}, subdivision=0),
             "complex": lambda: mesh_to_grid(planar_mesh, {name: ngs.exp(1j * x)}, subdivision=0)}
    monkeypatch.setattr(conversion, "MeshSampler", None)  # mesh_to_grid refuses before it samples
    for call in calls.values():
        with pytest.raises(ValueError) as error:
            call()
        assert error.value.args == (LOSSY_NAMES[name],)


def test_a_name_cut_at_its_nul_takes_nothing_away():
    """{"a\\x00b": y, "a": z} once left one array "a", holding z."""
    from ngsolve.meshes import MakeStructured2DMesh

    mesh = MakeStructured2DMesh(nx=1, ny=1)
    with pytest.raises(ValueError, match="NUL"):
        mesh_to_grid(mesh, {"a\x00b": y, "a": z}, subdivision=0)
    main = MeshSampler(mesh, 0).new_grid()
    conversion.set_point_arrays(main, {"a": np.zeros(main.GetNumberOfPoints())})
    for part in (MergedGrid(MeshSampler(mesh, 0)), FacetGrid(MeshSampler(mesh, 0).facets(1), [0])):
        with pytest.raises(ValueError, match=r"^Point-array name 'a\\x00b' holds a NUL"):
            part.grid_for(main, ["a\x00b"])  # VTK would look up, and copy, array "a"
        with pytest.raises(KeyError, match="No point array '' to copy"):
            part.grid_for(main, [""])  # looked up as any name: the grid's arrays may have come from elsewhere


COMPLEX, TENSOR2 = ngs.exp(1j * x), ngs.CF((x, y, y, 1), dims=(2, 2))
CLASHES = {
    # fields, color_by_material: the message
    "complex part": ({"c": COMPLEX, "c_re": x}, False,
                     "Fields 'c' and 'c_re' would both be stored as point array 'c_re', the one replacing the other "
                     "(complex field 'c' gives 'c_re', 'c_im' and 'c_abs'); rename one of them"),
    "complex part first": ({"c_abs": x, "c": COMPLEX}, False,
                           "Fields 'c_abs' and 'c' would both be stored as point array 'c_abs', the one replacing "
                           "the other (complex field 'c' gives 'c_re', 'c_im' and 'c_abs'); rename one of them"),
    "derived value": ({"s": TENSOR2, "s_von_mises": x}, False,
                      "Fields 's' and 's_von_mises' would both be stored as point array 's_von_mises', the one "
                      "replacing the other (tensor field 's' gives 's', 's_von_mises', 's_max_principal' and "
                      "'s_min_principal'); rename one of them"),
    "split derived value": ({"s": 1j * TENSOR2, "s_max_principal_abs": x}, False,
                            "Fields 's' and 's_max_principal_abs' would both be stored as point array "
                            "'s_max_principal_abs', the one replacing the other (complex tensor field 's' gives "
                            "'s_re', 's_im', 's_abs', 's_von_mises_re', 's_von_mises_im', 's_von_mises_abs', "
                            "'s_max_principal_re', 's_max_principal_im', 's_max_principal_abs', "
                            "'s_min_principal_re', 's_min_principal_im' and 's_min_principal_abs'); "
                            "rename one of them"),
    "both split": ({"s": 1j * TENSOR2, "s_von_mises": COMPLEX}, False,
                   "Fields 's' and 's_von_mises' would both be stored as point array 's_von_mises_re', the one "
                   "replacing the other (complex tensor field 's' gives 's_re', 's_im', 's_abs', 's_von_mises_re', "
                   "'s_von_mises_im', 's_von_mises_abs', 's_max_principal_re', 's_max_principal_im', "
                   "'s_max_principal_abs', 's_min_principal_re', 's_min_principal_im' and 's_min_principal_abs'; "
                   "complex field 's_von_mises' gives 's_von_mises_re', 's_von_mises_im' and "
                   "'s_von_mises_abs'); rename one of them"),
    "material": ({"u": x, "material": y}, True,
                 "Field 'material' would be stored as point array 'material', which color_by_material adds for the "
                 "material index; rename the field"),
    "material of a tensor": ({"material": TENSOR2}, True,
                             "Field 'material' would be stored as point array 'material', which color_by_material adds "
                             "for the material index (tensor field 'material' gives 'material', "
                             "'material_von_mises', 'material_max_principal' and 'material_min_principal'); rename "
                             "the field"),
}


@pytest.mark.parametrize("fields, color_by_material, message", CLASHES.values(), ids=CLASHES)
def test_fields_whose_arrays_would_take_one_name_are_refused_before_sampling(planar_mesh, monkeypatch, fields,
                                                                            color_by_material, message):
    monkeypatch.setattr(conversion, "MeshSampler", None)
    with pytest.raises(ValueError) as error:
        mesh_to_grid(planar_mesh, fields, color_by_material=color_by_material)
    assert error.value.args == (message,)


@pytest.mark.parametrize(
    "fields, color_by_material, names",
    [
        ({"c": COMPLEX, "c_abs": COMPLEX}, False, ["c_re", "c_im", "c_abs", "c_abs_re", "c_abs_im", "c_abs_abs"]),
        ({"s": TENSOR2, "s_min_principal": COMPLEX}, False,
         ["s", "s_von_mises", "s_max_principal", "s_min_principal", "s_min_principal_re", "s_min_principal_im",
          "s_min_principal_abs"]),
        ({"material": COMPLEX}, True, ["material", "material_re", "material_im", "material_abs"]),
        ({"c_re": x, "c_im": y}, False, ["c_re", "c_im"]),
    ],
    ids=["complex beside complex", "tensor beside complex", "complex material", "names like parts"],
)
def test_fields_whose_arrays_have_names_of_their_own_are_converted(planar_mesh, fields, color_by_material, names):
    grid = mesh_to_grid(planar_mesh, fields, color_by_material=color_by_material, subdivision=0)
    assert names_of(grid) == names


class Pairs:
    """A mapping as far as items() goes, which may name one key twice."""

    def __init__(self, *pairs):
        self.pairs = list(pairs)

    def items(self):
        return self.pairs


def test_a_name_given_twice_is_refused(planar_mesh):
    with pytest.raises(ValueError, match=r"^Field 'u' is given twice; the second would replace the first$"):
        mesh_to_grid(planar_mesh, Pairs(("u", x), ("u", y)), subdivision=0)
    grid = MeshSampler(planar_mesh, 0).new_grid()
    values = np.zeros(grid.GetNumberOfPoints())
    with pytest.raises(ValueError, match=r"^Point array 'u' is given twice; the second would replace the first$"):
        conversion.set_point_arrays(grid, Pairs(("u", values), ("u", values + 1)))
    assert names_of(grid) == []


# --- arguments of the wrong kind -----------------------------------------------------------------


@pytest.fixture(scope="module")
def parts(planar_mesh):
    """What the calls below take: a mesh, its sampler, a main grid and the sampler's faces."""
    sampler = MeshSampler(planar_mesh, 0)
    return planar_mesh, sampler, sampler.new_grid(), sampler.facets(1)


def netgen_mesh(mesh):
    return mesh.ngmesh  # the mesher's own mesh, easily taken for NGSolve's


CF_LIST = r"\[\('u', <ngsolve\.fem\.CoefficientFunction object at 0x[0-9a-f]+>\)\]"
WRONG_KINDS = {
    # name: (call, error, message as a regular expression)
    "sampler None": (lambda m, s, g, f: MeshSampler(None), TypeError, r"mesh must be an ngsolve\.Mesh, got None"),
    "sampler netgen mesh": (lambda m, s, g, f: MeshSampler(netgen_mesh(m)), TypeError,
                            r"mesh must be an ngsolve\.Mesh, got a netgen\.libngpy\._meshing\.Mesh"),
    "sampler text subdivision": (lambda m, s, g, f: MeshSampler(m, "2"), TypeError,
                                 r"subdivision must be an int, got '2'"),
    "sampler float subdivision": (lambda m, s, g, f: MeshSampler(m, 2.0), TypeError,
                                  r"subdivision must be an int, got 2\.0"),
    "sampler no subdivision": (lambda m, s, g, f: MeshSampler(m, None), TypeError,
                               r"subdivision must be an int, got None"),
    "facets text": (lambda m, s, g, f: s.facets("1"), TypeError, r"codim must be an int, got '1'"),
    "facets float": (lambda m, s, g, f: s.facets(1.0), TypeError, r"codim must be an int, got 1\.0"),
    "region names text": (lambda m, s, g, f: s.region_indices("face", "outer"), TypeError,
                          r"names must be an iterable of region names \(str\), got 'outer'"),
    "region names None": (lambda m, s, g, f: s.region_indices("edge", None), TypeError,
                          r"names must be an iterable of region names \(str\), got None"),
    "region name int": (lambda m, s, g, f: s.region_indices("edge", ["left", 1]), TypeError,
                        r"Region names must be text \(str\), got 1"),
    "evaluate None": (lambda m, s, g, f: s.evaluate("u", None), TypeError,
                      r"field must be an NGSolve CoefficientFunction or GridFunction, got None"),
    "evaluate number": (lambda m, s, g, f: s.evaluate("u", 1.5), TypeError,
                        r"field must be an NGSolve CoefficientFunction or GridFunction, got 1\.5"),
    "evaluate smooth text": (lambda m, s, g, f: s.evaluate("u", x, "no"), TypeError,
                             r"smooth must be a bool \(True or False\), got 'no'"),
    "evaluate smooth None": (lambda m, s, g, f: s.evaluate("u", x, smooth=None), TypeError,
                             r"smooth must be a bool \(True or False\), got None"),
    "smooth None": (lambda m, s, g, f: s.smooth(None), TypeError,
                    r"values must be an array of real or complex numbers, got None"),
    "smooth text": (lambda m, s, g, f: s.smooth([["a"]] * s.n_points), TypeError,
                    r"values must be an array of real or complex numbers, got \[\['a'\], .*\.\.\."),
    "facet grid None": (lambda m, s, g, f: FacetGrid(None, [0]), AttributeError,
                        r"facets must be the Facets of a MeshSampler \(MeshSampler\.facets\), got None"),
    "facet grid sampler": (lambda m, s, g, f: FacetGrid(s, [0]), AttributeError,
                           r"facets must be the Facets of a MeshSampler \(MeshSampler\.facets\), "
                           r"got a vorlan\.conversion\.MeshSampler"),
    "facet grid index": (lambda m, s, g, f: FacetGrid(f, 0), TypeError,
                         r"indices must be an iterable of region indices \(int\), got 0"),
    "facet grid text": (lambda m, s, g, f: FacetGrid(f, "0"), TypeError,
                        r"indices must be an iterable of region indices \(int\), got '0'"),
    "facet grid float": (lambda m, s, g, f: FacetGrid(f, [0, 0.5]), TypeError, r"Region indices must be an int, got 0\.5"),
    "facet main None": (lambda m, s, g, f: FacetGrid(f, [0]).grid_for(None, []), TypeError,
                        r"main must be a vtkDataSet, got None"),
    "facet main mesh": (lambda m, s, g, f: FacetGrid(f, [0]).grid_for(m, []), TypeError,
                        r"main must be a vtkDataSet, got a ngsolve\.comp\.Mesh"),
    "facet names text": (lambda m, s, g, f: FacetGrid(f, [0]).grid_for(g, "u"), TypeError,
                         r"names must be an iterable of point-array names \(str or None\), got 'u'"),
    "facet names None": (lambda m, s, g, f: FacetGrid(f, [0]).grid_for(g, None), TypeError,
                         r"names must be an iterable of point-array names \(str or None\), got None"),
    "merged None": (lambda m, s, g, f: MergedGrid(None), TypeError, r"sampler must be a MeshSampler, got None"),
    "merged mesh": (lambda m, s, g, f: MergedGrid(m), TypeError, r"sampler must be a MeshSampler, got a ngsolve\.comp\.Mesh"),
    "merged main None": (lambda m, s, g, f: MergedGrid(s).grid_for(None, []), TypeError,
                         r"main must be a vtkDataSet, got None"),
    "merged names text": (lambda m, s, g, f: MergedGrid(s).grid_for(g, "u"), TypeError,
                          r"names must be an iterable of point-array names \(str or None\), got 'u'"),
    "merged names bytes": (lambda m, s, g, f: MergedGrid(s).grid_for(g, b"u"), TypeError,
                           r"names must be an iterable of point-array names \(str or None\), got b'u'"),
    "grid None": (lambda m, s, g, f: mesh_to_grid(None), TypeError, r"mesh must be an ngsolve\.Mesh, got None"),
    "grid text subdivision": (lambda m, s, g, f: mesh_to_grid(m, None, subdivision="2"), TypeError,
                              r"subdivision must be an int, got '2'"),
    "grid fields list": (lambda m, s, g, f: mesh_to_grid(m, [("u", x)]), AttributeError,
                         r"fields must be None or a mapping of array names to NGSolve fields \(with items\(\)\), "
                         r"got " + CF_LIST),
    "grid fields text": (lambda m, s, g, f: mesh_to_grid(m, "u"), AttributeError,
                         r"fields must be None or a mapping of array names to NGSolve fields \(with items\(\)\), "
                         r"got 'u'"),
    "grid field number": (lambda m, s, g, f: mesh_to_grid(m, {"u": x, "c": 7}), TypeError,
                          r"fields\['c'\] must be an NGSolve CoefficientFunction or GridFunction, got 7"),
    "grid field array": (lambda m, s, g, f: mesh_to_grid(m, {"u": np.zeros(3)}), TypeError,
                         r"fields\['u'\] must be an NGSolve CoefficientFunction or GridFunction, got a numpy\.ndarray"),
    "grid material text": (lambda m, s, g, f: mesh_to_grid(m, color_by_material="yes"), TypeError,
                           r"color_by_material must be a bool \(True or False\), got 'yes'"),
    "grid material int": (lambda m, s, g, f: mesh_to_grid(m, color_by_material=1), TypeError,
                          r"color_by_material must be a bool \(True or False\), got 1"),
}


@pytest.mark.parametrize("call, error, message", WRONG_KINDS.values(), ids=WRONG_KINDS)
def test_arguments_of_the_wrong_kind_are_refused_by_parameter(parts, call, error, message):
    with pytest.raises(error) as raised:
        call(*parts)
    assert type(raised.value) is error
    assert len(raised.value.args) == 1 and re.fullmatch(message, raised.value.args[0]), raised.value.args
    assert raised.value.__cause__ is None and raised.value.__suppress_context__


def test_mesh_to_grid_checks_every_argument_before_it_samples(planar_mesh, monkeypatch):
    monkeypatch.setattr(conversion, "MeshSampler", None)
    for arguments in ({"fields": {"u": x, "v": None}}, {"subdivision": 1.0}, {"color_by_material": None}):
        with pytest.raises(TypeError, match="must be"):
            mesh_to_grid(planar_mesh, **arguments)


@pytest.mark.parametrize(
    "call",
    [
        lambda m, s, g, f: MeshSampler(m, np.int64(0)),
        lambda m, s, g, f: s.facets(np.int32(1)),
        lambda m, s, g, f: s.facets(True),
        lambda m, s, g, f: s.region_indices("edge", ("left", "right")),
        lambda m, s, g, f: s.region_indices("edge", iter(["left"])),
        lambda m, s, g, f: s.evaluate("u", x, np.bool_(True)),
        lambda m, s, g, f: s.smooth(np.ones((s.n_points, 1), dtype=np.int32)),
        lambda m, s, g, f: FacetGrid(f, (np.int64(0), 1)),
        lambda m, s, g, f: FacetGrid(f, range(2)).grid_for(g, ()),
        lambda m, s, g, f: MergedGrid(s).grid_for(g, iter([None])),
        lambda m, s, g, f: mesh_to_grid(m, {}, subdivision=np.int8(0), color_by_material=np.bool_(True)),
        lambda m, s, g, f: mesh_to_grid(m, [], subdivision=0),
    ],
    ids=["numpy subdivision", "numpy codim", "True codim", "tuple of names", "iterator of names", "numpy bool",
         "int values", "numpy indices", "range of indices", "iterator of array names", "numpy arguments",
         "no fields as an empty list"],
)
def test_arguments_of_the_kinds_declared_are_taken(parts, call):
    call(*parts)


# --- smoothing and grouping --------------------------------------------------------------------


@pytest.mark.parametrize("regions, groups, smoothed", [((1, 1), 4, 2.0), ((1, 2), 6, None)])
def test_smoothing_two_triangles(regions, groups, smoothed):
    sampler = MeshSampler(two_triangles(regions), 0)
    xyz = points_of(sampler.new_grid())
    values = np.arange(6, dtype=float).reshape(6, 1)
    shared = np.flatnonzero(np.isclose(xyz[:, 0], 1) & np.isclose(xyz[:, 1], 0))
    values[shared, 0] = [1.0, 3.0]
    result = sampler.smooth(values)
    assert len(sampler._coincident_groups()[1]) == groups
    assert result.dtype == np.float64 and result.shape == (6, 1)
    expected = values.copy()
    if smoothed is not None:
        expected[shared, 0] = smoothed
        other = np.flatnonzero(np.isclose(xyz[:, 0], 0) & np.isclose(xyz[:, 1], 1))
        expected[other, 0] = values[other, 0].mean()
    np.testing.assert_array_equal(result, expected)
    first, merged, offsets, types = sampler.merged_cells()
    assert len(first) == groups and merged.reshape(2, 3).max() == groups - 1
    assert offsets is sampler._cell_offsets and types is sampler._cell_type_values


def test_smoothing_averages_every_point_of_a_region_at_one_place(blocks):
    """A field that jumps between elements becomes the mean over the elements of one material that meet
    at a point, and keeps its jump across the steel-air interfaces."""
    sampler = MeshSampler(blocks, 1)
    element_number = ngs.GridFunction(ngs.L2(blocks, order=0))
    element_number.vec.FV().NumPy()[:] = np.arange(blocks.ne) ** 2
    smoothed = sampler.evaluate("n", element_number, smooth=True)["n"]
    raw = sampler.evaluate("n", element_number)["n"]

    xyz = points_of(sampler.new_grid())
    tolerance = 1e-8 * np.ptp(xyz, axis=0).max()
    members = {}
    for i, key in enumerate(map(tuple, np.round(xyz / tolerance))):
        members.setdefault(key + (sampler.material_index[i],), []).append(i)
    expected = np.empty_like(raw)
    for group in members.values():
        expected[group] = raw[group].mean()
    np.testing.assert_allclose(smoothed, expected, rtol=1e-13)
    assert len(sampler._grouping()[1]) == len(members)
    assert max(len(g) for g in members.values()) >= 3
    interface = np.isclose(xyz[:, 0], 1)
    assert len(set(sampler.material_index[interface])) == 2
    # an interface point of steel and of air keeps two values
    steel, air = interface & (sampler.material_index == 0), interface & (sampler.material_index == 1)
    assert not np.intersect1d(smoothed[steel], smoothed[air]).size


def test_smoothing_acts_on_raw_components(planar_mesh):
    sampler = MeshSampler(planar_mesh, 1)
    jump = ngs.GridFunction(ngs.L2(planar_mesh, order=0, complex=True))
    jump.vec.FV().NumPy()[:] = np.arange(planar_mesh.ne) * np.exp(1j * np.arange(planar_mesh.ne))
    arrays = sampler.evaluate("c", jump, smooth=True)
    smoothed = sampler.smooth(np.asarray(jump(sampler._mapped)).reshape(-1, 1))
    assert smoothed.dtype == np.complex128
    np.testing.assert_allclose(arrays["c_re"], smoothed[:, 0].real)
    np.testing.assert_allclose(arrays["c_abs"], np.abs(smoothed[:, 0]))  # the modulus of the mean
    assert not np.allclose(arrays["c_abs"], sampler.smooth(np.abs(jump(sampler._mapped)).reshape(-1, 1))[:, 0])

    tensor = ngs.CF(tuple(jump.real * (i + 1) for i in range(4)), dims=(2, 2))
    arrays = sampler.evaluate("s", tensor, smooth=True)
    components = sampler.smooth(np.asarray(tensor(sampler._mapped)).reshape(-1, 4))
    derived = derived_quantities(as_3x3(components, 2))
    for quantity, values in derived.items():
        np.testing.assert_allclose(arrays[f"s_{quantity}"], values)


def test_grouping_is_computed_once_in_key_order(blocks):
    sampler = MeshSampler(blocks, 1)
    first, merged, _, _ = sampler.merged_cells()
    groups = sampler._grouping()
    assert sampler._grouping() is groups and sampler._groups is groups
    assert sampler.merged_cells()[0] is groups[2] is first
    inverse, counts, first = groups
    assert (inverse.dtype, counts.dtype, first.dtype) == (np.int64, np.float64, np.int64)
    assert counts.sum() == sampler.n_points
    np.testing.assert_array_equal(inverse[first], np.arange(len(first)))
    # first is the lowest index of each group
    lowest = np.full(len(first), sampler.n_points)
    np.minimum.at(lowest, inverse, np.arange(sampler.n_points))
    np.testing.assert_array_equal(first, lowest)
    # merged points in ascending order of x, then y, z and region: not by first appearance
    xyz = points_of(sampler.new_grid())
    keys = np.round(xyz / (1e-8 * np.ptp(xyz, axis=0).max()))[first]
    order = np.lexsort((sampler.material_index[first], keys[:, 2], keys[:, 1], keys[:, 0]))
    np.testing.assert_array_equal(order, np.arange(len(first)))
    assert not np.all(np.diff(first) > 0)
    np.testing.assert_array_equal(merged, inverse[sampler._connectivity])


@pytest.fixture(scope="module")
def one_triangle_sampler():
    return MeshSampler(two_triangles((1, 1)), 0)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    points=st.integers(0, 40).flatmap(
        lambda n: st.tuples(
            # multiples of half the tolerance: many rows coincide, some keys are exact halves (and -0.0)
            arrays(np.int64, (n, 3), elements=st.integers(-6, 6)).map(lambda a: a * (1e-8 / 2)),
            arrays(np.int64, n, elements=st.integers(0, 2)),
        )
    )
)
@example(points=(np.array([[1, 0, 0], [-1, 0, 0], [0, 0, 0], [3, 0, 0], [4, 1, 0], [5, 1, 0], [1, 0, 0]]) * (1e-8 / 2),
                  np.array([0, 0, 0, 0, 1, 1, 1])))  # keys 0.5, -0.5 -> 0 and -0, 1.5, 2.5 -> 2
def test_grouping_equals_the_numpy_formulation(one_triangle_sampler, points):
    """The native grouping against np.unique over rounded keys and region (first index, inverse, counts)."""
    xyz, region = points
    xyz = np.vstack([xyz, [[-0.5, 0, 0], [0.5, 0, 0]]])  # an extent of 1, so the tolerance is 1e-8
    region = np.concatenate([region, [0, 0]])
    sampler = one_triangle_sampler
    sampler._points = conversion._vtk_points(xyz)
    sampler.material_index = region
    sampler._groups = None
    groups, counts, first = sampler._grouping()
    keys = np.column_stack([np.round(xyz / 1e-8), region])
    _, np_first, np_inverse, np_counts = np.unique(keys, axis=0, return_index=True, return_inverse=True,
                                                   return_counts=True)
    np.testing.assert_array_equal(first, np_first)
    np.testing.assert_array_equal(groups, np_inverse.ravel())
    np.testing.assert_array_equal(counts, np_counts.astype(float))


def test_distinct_points_stay_apart(pyramid_mesh):
    one = MeshSampler(pyramid_mesh, 0)  # a pyramid and a tetrahedron of two materials
    _, counts, _ = one._grouping()
    assert counts.tolist() == [1.0] * one.n_points
    values = np.arange(one.n_points, dtype=np.float32).reshape(-1, 1)
    result = one.smooth(values)
    assert result.dtype == np.float64
    np.testing.assert_array_equal(result, values)
    complex_values = values * (1 + 1j)
    np.testing.assert_array_equal(one.smooth(complex_values.astype(np.complex64)), complex_values)
    assert one.smooth(np.zeros((one.n_points, 0))).shape == (one.n_points, 0)
    with pytest.raises(ValueError):
        one.smooth(values[:-1])


def test_a_mesh_without_elements():
    from netgen.meshing import Mesh

    sampler = MeshSampler(ngs.Mesh(Mesh(dim=2)), 1)
    assert sampler.n_points == 0 and [len(a) for a in sampler._grouping()] == [0, 0, 0]
    assert sampler.smooth(np.zeros((0, 2), complex)).shape == (0, 2)
    assert MergedGrid(sampler).grid_for(sampler.new_grid(), []).GetNumberOfPoints() == 0


@pytest.mark.parametrize("dim", [2, 3])
def test_a_mesh_without_elements_gives_an_empty_grid(dim):
    """Nothing is evaluated at no points: the arrays have no rows and the components of their kind."""
    from netgen.meshing import Mesh

    mesh = ngs.Mesh(Mesh(dim=dim))
    fields = {"s": x, "v": ngs.CF((x, y)), "c": COMPLEX, "t": TENSOR2, "ct": 1j * TENSOR2}
    grid = mesh_to_grid(mesh, fields)
    assert grid.GetNumberOfPoints() == grid.GetNumberOfCells() == 0
    data = grid.GetPointData()
    widths = {name: data.GetArray(name).GetNumberOfComponents() for name in names_of(grid)}
    assert all(data.GetArray(name).GetNumberOfTuples() == 0 for name in widths)
    assert {name: widths[name] for name in ("s", "v", "c_re", "c_abs", "t", "t_von_mises", "ct_abs",
                                            "ct_min_principal_abs")} == {
        "s": 1, "v": 3, "c_re": 1, "c_abs": 1, "t": 9, "t_von_mises": 1, "ct_abs": 9, "ct_min_principal_abs": 1}
    sampler = MeshSampler(mesh, 2)
    assert {name: values.shape for name, values in sampler.evaluate("v", ngs.CF((x, y)), smooth=True).items()} == {
        "v": (0, 3)}
    codim = sampler.codim + 1
    facets = sampler.facets(codim)
    assert facets.sampling.n_points == 0 and facets.source.shape == (0,)
    part = FacetGrid(facets, sampler.region_indices("edge", []))
    assert part.n_cells == 0 and names_of(part.grid_for(grid, ["s", "t"])) == ["s", "t"]


# --- merged grids ----------------------------------------------------------------------------------


def test_merged_grid_unpacks_the_four_merged_cell_arrays(planar_mesh):
    sampler = MeshSampler(planar_mesh, 0)

    class ThreeArrays:
        def merged_cells(self):
            return sampler.merged_cells()[:3]

        def new_grid(self):
            return sampler.new_grid()

    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 4, got 3\)"):
        MergedGrid(ThreeArrays())


def test_merged_grid_geometry(blocks):
    sampler = MeshSampler(blocks, 1)
    main = sampler.new_grid()
    merged = MergedGrid(sampler)
    grid = merged._grid
    assert merged.n_points == grid.GetNumberOfPoints() == len(sampler._grouping()[1])
    assert grid.GetNumberOfCells() == main.GetNumberOfCells()
    assert [grid.GetCellType(i) for i in range(0, grid.GetNumberOfCells(), 7)] == [
        main.GetCellType(i) for i in range(0, main.GetNumberOfCells(), 7)]
    xyz = points_of(grid)
    # every cell lies where the main grid's cell lies
    for cell in range(0, grid.GetNumberOfCells(), 13):
        ids = [grid.GetCell(cell).GetPointId(k) for k in range(4)]
        main_ids = [main.GetCell(cell).GetPointId(k) for k in range(4)]
        np.testing.assert_allclose(xyz[ids], points_of(main)[main_ids])
    # the steel-air interface x = 1 holds each of its places twice, once per material
    on_interface = np.isclose(xyz[:, 0], 1)
    places = {tuple(np.round(p, 9)) for p in xyz[on_interface]}
    assert on_interface.sum() == 2 * len(places)
    inner = np.isclose(xyz[:, 0], 0.5)
    assert inner.sum() == len({tuple(np.round(p, 9)) for p in xyz[inner]})


@pytest.fixture
def merged_and_main(planar_mesh):
    sampler = MeshSampler(planar_mesh, 1)
    main = sampler.new_grid()
    conversion.set_point_arrays(main, {"a": np.arange(sampler.n_points, dtype=float), "b": np.ones((sampler.n_points, 3))})
    return sampler, MergedGrid(sampler), main


def test_merged_grid_copies_exactly_the_arrays_last_asked_for(merged_and_main):
    sampler, merged, main = merged_and_main
    grid = merged.grid_for(main, [None, "a", None, "a", "b"])
    assert names_of(grid) == ["a", "b"] and merged._names == ("a", "b") and merged._main is main
    np.testing.assert_array_equal(array_of(grid, "a"), np.asarray(merged._first, dtype=float))
    time = modified_time(grid)
    assert merged.grid_for(main, iter(["a", "b"])) is grid and modified_time(grid) == time
    assert merged.grid_for(main, ["b", "a"]) is grid and names_of(grid) == ["b", "a"] and modified_time(grid) > time

    other = sampler.new_grid()
    conversion.set_point_arrays(other, {"b": np.zeros((sampler.n_points, 3)), "a": -np.ones(sampler.n_points)})
    time = modified_time(grid)
    assert merged.grid_for(other, ["b", "a"]) is grid and modified_time(grid) > time
    assert array_of(grid, "a").max() == -1 and merged._main is other

    # changed values of the same main grid do not reach an unchanged request
    array_of(other, "a")[:] = 5
    assert merged.grid_for(other, ["b", "a"]) is grid and array_of(grid, "a").max() == -1


def test_merged_grid_with_no_names(merged_and_main):
    _, merged, main = merged_and_main
    time = modified_time(merged._grid)
    grid = merged.grid_for(main, [])
    assert names_of(grid) == [] and modified_time(grid) > time
    time = modified_time(grid)
    assert merged.grid_for(main, [None]) is grid and modified_time(grid) == time


def test_merged_grid_key_error_leaves_the_names_before_it_and_rebuilds_next_time(merged_and_main):
    _, merged, main = merged_and_main
    grid = merged.grid_for(main, ["b"])
    time = modified_time(grid)
    with pytest.raises(KeyError) as error:
        merged.grid_for(main, ["a", "missing", "b"])
    assert error.value.args == ("No point array 'missing' to copy; arrays: ['a', 'b']",)
    assert error.value.__cause__ is None and error.value.__suppress_context__
    assert names_of(grid) == ["a"]
    assert modified_time(grid) == time  # arrays removed and added, but the grid not marked modified
    # the failed request leaves no stale pair behind: asking for the earlier names rebuilds them
    assert names_of(merged.grid_for(main, ["b"])) == ["b"]
    with pytest.raises(TypeError):
        merged.grid_for(main, [["unhashable"]])
    assert names_of(grid) == ["b"]


# --- facet grids ---------------------------------------------------------------------------------------


def test_facet_grid_geometry(blocks):
    sampler = MeshSampler(blocks, 1)
    faces = sampler.facets(1)
    inlet = sampler.region_indices("face", ["inlet"])
    grid = FacetGrid(faces, inlet)
    sampling = faces.sampling
    chosen = np.flatnonzero(np.isin(sampling.cell_region, inlet))
    assert grid.n_cells == len(chosen) > 0
    np.testing.assert_array_equal(grid.cell_region, sampling.cell_region[chosen])
    used = np.unique(np.concatenate([sampling.connectivity[sampling.cell_offsets[c]:sampling.cell_offsets[c + 1]]
                                     for c in chosen]))
    np.testing.assert_array_equal(grid.source, faces.source[used])
    np.testing.assert_allclose(points_of(grid._grid), sampling.xyz[used])
    assert np.allclose(points_of(grid._grid)[:, 0], 0)
    assert grid._grid.GetPoints() is not sampler._points
    first = grid._grid.GetCell(0)
    np.testing.assert_array_equal(
        used[[first.GetPointId(k) for k in range(3)]],
        sampling.connectivity[sampling.cell_offsets[chosen[0]]:sampling.cell_offsets[chosen[0]] + 3])
    edges = FacetGrid(facets=sampler.facets(2), indices=iter(sampler.region_indices("edge", ["rim"])))
    assert edges.n_cells > 0 and {edges._grid.GetCellType(i) for i in range(edges.n_cells)} == {3}  # VTK_LINE
    np.testing.assert_allclose(points_of(edges._grid)[:, [0, 1]], 0, atol=1e-12)  # the rim lies on x = y = 0


def test_facet_grid_of_no_cells(blocks):
    sampler = MeshSampler(blocks, 0)
    grid = FacetGrid(sampler.facets(1), [99, -5, 2**70])  # indices that no cell has, however large
    assert grid.n_cells == 0 and grid._grid.GetNumberOfPoints() == 0
    assert grid.source.dtype == grid.cell_region.dtype == np.int64 and len(grid.source) == len(grid.cell_region) == 0
    main = mesh_to_grid(blocks, {"u": x}, subdivision=0)
    assert names_of(grid.grid_for(main, ["u"])) == ["u"]
    assert grid._grid.GetPointData().GetArray("u").GetNumberOfTuples() == 0
    with pytest.raises(KeyError):
        grid.grid_for(main, ["v"])


def test_facet_grid_gathers_arrays_per_main_grid(planar_mesh):
    sampler = MeshSampler(planar_mesh, 1)
    edges = FacetGrid(sampler.facets(1), sampler.region_indices("edge", ["left", "core"]))
    main = sampler.new_grid()
    xyz = points_of(main)
    conversion.set_point_arrays(main, {"a": xyz[:, 0] + 10 * xyz[:, 1], "b": xyz, "t": np.ones((len(xyz), 9))})
    grid = edges.grid_for(main, [None, "a", "a"])
    assert grid is edges._grid and names_of(grid) == ["a"] and edges._main is main
    facet_xyz = points_of(grid)
    np.testing.assert_allclose(array_of(grid, "a"), facet_xyz[:, 0] + 10 * facet_xyz[:, 1], atol=1e-12)
    time = modified_time(grid)
    assert edges.grid_for(main, ["b", "t"]) is grid and names_of(grid) == ["a", "b", "t"]
    assert grid.GetPointData().GetArray("t").GetComponentName(4) == "yy"
    time = modified_time(grid)
    array_of(main, "a")[:] = -1  # values changed in place never reach it
    assert edges.grid_for(main, ["a"]) is grid and modified_time(grid) > time and array_of(grid, "a").min() >= 0

    # key error on the second of three names: the first stays, nothing marked modified
    fresh = sampler.new_grid()
    conversion.set_point_arrays(fresh, {"a": np.zeros(len(xyz))})
    time = modified_time(grid)
    with pytest.raises(KeyError) as error:
        edges.grid_for(fresh, ["a", "b", "t"])
    assert error.value.args == ("No point array 'b' to copy; arrays: ['a']",)
    assert names_of(grid) == ["a"] and edges._main is fresh
    assert modified_time(grid) == time
    conversion.set_point_arrays(fresh, {"b": xyz, "t": np.zeros((len(xyz), 9))})
    assert names_of(edges.grid_for(fresh, ["a", "b", "t"])) == ["a", "b", "t"]
    assert array_of(grid, "a").max() == 0


# --- mesh_to_grid ----------------------------------------------------------------------------------------


def test_mesh_to_grid_without_fields(solid_mesh):
    for grid in (mesh_to_grid(solid_mesh), mesh_to_grid(solid_mesh, {}), mesh_to_grid(mesh=solid_mesh, fields=None)):
        assert grid.GetNumberOfCells() == solid_mesh.ne * 64 and names_of(grid) == []
    assert mesh_to_grid(solid_mesh, subdivision=0).GetNumberOfCells() == solid_mesh.ne
    with pytest.raises(TypeError):
        mesh_to_grid(solid_mesh, None, 1)
    with pytest.raises(TypeError):
        mesh_to_grid(solid_mesh, colour_by_material=True)
    with pytest.raises(AttributeError):
        mesh_to_grid(solid_mesh, [("u", x)], subdivision=0)


def test_mesh_to_grid_arrays_in_order(blocks, planar_mesh):
    grid = mesh_to_grid(blocks, color_by_material=True, subdivision=1)
    assert names_of(grid) == ["material"]
    material = grid.GetPointData().GetArray("material")
    assert material.GetDataType() == 11 and material.GetNumberOfComponents() == 1  # VTK_DOUBLE
    np.testing.assert_array_equal(vtk_to_numpy(material), MeshSampler(blocks, 1).material_index)

    # A field named as the material index is a field like any other, unless both are asked for.
    grid = mesh_to_grid(blocks, {"u": x, "material": 2 * y}, subdivision=0)
    assert names_of(grid) == ["u", "material"]
    np.testing.assert_allclose(array_of(grid, "material"), 2 * points_of(grid)[:, 1])
    with pytest.raises(ValueError, match="'material' would be stored as point array 'material', which color_by"):
        mesh_to_grid(blocks, {"u": x, "material": 2 * y}, color_by_material=True, subdivision=0)

    fields = {"p": ngs.exp(1j * x), "v": ngs.CF((x, y))}
    grid = mesh_to_grid(planar_mesh, fields, subdivision=1, color_by_material=False)
    assert names_of(grid) == ["p_re", "p_im", "p_abs", "v"]
    assert grid.GetPointData().GetArray("v").GetNumberOfComponents() == 3


@pytest.mark.parametrize("item", [("u",), ("u", x, "extra")])
def test_mesh_to_grid_unpacks_every_item_into_name_and_field(line_mesh, item):
    class Fields:
        def items(self):
            return [item]

    with pytest.raises(ValueError, match="values to unpack"):
        mesh_to_grid(line_mesh, Fields(), subdivision=0)


def test_mesh_to_grid_adds_no_material_array_without_material_names(line_mesh, monkeypatch):
    def unnamed(mesh, subdivision):
        sampler = MeshSampler(mesh, subdivision)
        sampler.material_names = ()
        return sampler

    monkeypatch.setattr(conversion, "MeshSampler", unnamed)
    assert names_of(mesh_to_grid(line_mesh, {"u": x}, color_by_material=True, subdivision=1)) == ["u"]

    class WithoutIndex:  # the sampler is reached by name, so a stand-in's missing attribute is an error, not a crash
        material_names = ("dom",)

        def __init__(self, mesh, subdivision):
            self.new_grid = MeshSampler(mesh, subdivision).new_grid

    monkeypatch.setattr(conversion, "MeshSampler", WithoutIndex)
    with pytest.raises(AttributeError, match="material_index"):
        mesh_to_grid(line_mesh, color_by_material=True, subdivision=0)


# --- mesh_to_grid writes each array once, into memory of the grid's own ------------------------------


@pytest.fixture(scope="module")
def mixed_mesh():
    """640 prisms: 48,000 sample points at subdivision 2, more than one of the chunks of whole
    elements in which mesh_to_grid evaluates fields."""
    from ngsolve.meshes import MakeStructured3DMesh

    return MakeStructured3DMesh(hexes=False, prism=True, nx=8, ny=8, nz=5)


def kinds_of_fields(mesh):
    u = ngs.GridFunction(ngs.H1(mesh, order=3))
    u.Set(ngs.sin(3 * x) * ngs.cos(2 * y) * (1 + z) + x * y)
    p = ngs.GridFunction(ngs.H1(mesh, order=2, complex=True))
    p.Set(ngs.exp(1j * (x + 2 * y)) * (1 + z))
    grad = ngs.grad(u)
    tensor = ngs.OuterProduct(grad, grad) + u * ngs.Id(3)
    return {"real": u, "complex": p, "planar": ngs.CF((u * x, y)), "vector": grad, "complex_vector": ngs.grad(p),
            "complex_planar": ngs.CF((p, x)), "tensor": tensor, "planar_tensor": ngs.CF((u, x, y, u * z), dims=(2, 2)),
            "complex_tensor": (1 + 2j) * tensor + p * ngs.Id(3)}


def numpy_point_arrays(name, values, dim):
    """The point arrays of one field from its values at every point (one NGSolve call), in NumPy."""
    from vorlan.tensors import peak_quantities

    def pad(a):
        return np.column_stack([a, np.zeros(len(a))]) if a.shape[1] == 2 else (a[:, 0] if a.shape[1] == 1 else a)

    def row_norms(v):  # NumPy's norm, as the module adds up one or two components in order
        return np.sqrt((v.real ** 2 + v.imag ** 2).sum(axis=1)) if v.shape[1] <= 2 else np.linalg.norm(v, axis=1)

    if dim is None:
        if not np.iscomplexobj(values):
            return {name: pad(values)}
        return {f"{name}_re": pad(values.real), f"{name}_im": pad(values.imag), f"{name}_abs": row_norms(values)}
    t = as_3x3(values, dim)
    if not np.iscomplexobj(t):
        return {name: t.reshape(-1, 9), **{f"{name}_{q}": v for q, v in derived_quantities(t).items()}}
    arrays = {f"{name}_re": t.real.reshape(-1, 9), f"{name}_im": t.imag.reshape(-1, 9), f"{name}_abs": np.abs(t).reshape(-1, 9)}
    for q, peak in peak_quantities(t.real, t.imag).items():
        arrays.update({f"{name}_{q}_re": derived_quantities(t.real)[q], f"{name}_{q}_im": derived_quantities(t.imag)[q],
                       f"{name}_{q}_abs": peak})
    return arrays


def test_mesh_to_grid_arrays_equal_the_numpy_formulation_bit_for_bit(mixed_mesh):
    fields = kinds_of_fields(mixed_mesh)
    grid = mesh_to_grid(mixed_mesh, fields, color_by_material=True)
    sampler = MeshSampler(mixed_mesh)
    assert sampler.n_points == 48_000
    expected = {"material": sampler.material_index.astype(float)}
    for name, field in fields.items():
        # complex fields through their real-and-imaginary view, as the sampler evaluates them
        raw = field.realimag(sampler._mapped) if field.is_complex else field(sampler._mapped)
        values = np.ascontiguousarray(raw).reshape(sampler.n_points, -1)
        values = values.view(complex) if field.is_complex else values
        expected.update(numpy_point_arrays(name, values, conversion.tensor_dim(field)))
    assert names_of(grid) == list(expected)
    for name, values in expected.items():
        array = grid.GetPointData().GetArray(name)
        assert array.GetDataType() == 11 and array.GetNumberOfComponents() == (values.shape[1] if values.ndim == 2 else 1)
        np.testing.assert_array_equal(vtk_to_numpy(array), values, err_msg=name)
    components = grid.GetPointData().GetArray("complex_tensor_abs")
    assert [components.GetComponentName(i) for i in range(9)] == list(conversion.TENSOR_COMPONENTS)
    np.testing.assert_array_equal(points_of(grid), points_of(sampler.new_grid()))


def test_the_grid_keeps_its_data_when_everything_else_is_gone():
    from ngsolve.meshes import MakeStructured3DMesh

    def convert():
        mesh = MakeStructured3DMesh(hexes=False, nx=3, ny=3, nz=3)
        u = ngs.GridFunction(ngs.H1(mesh, order=2))
        u.Set(x * y + z)
        sampler = MeshSampler(mesh, 2)
        grid = mesh_to_grid(mesh, {"u": u, "g": ngs.grad(u)}, color_by_material=True)
        made = sampler.new_grid()
        conversion.set_point_arrays(made, sampler.evaluate("u", u))
        kept = {name: array_of(grid, name).copy() for name in names_of(grid)}
        kept["xyz"] = points_of(grid).copy()
        kept["made"] = array_of(made, "u").copy()
        kept["made_xyz"] = points_of(made).copy()
        return grid, made, kept

    grid, made, kept = convert()
    gc.collect()
    junk = [np.full(100_000, 7.0) for _ in range(20)]  # memory freed too soon would now hold these
    for name in ("material", "u", "g"):
        np.testing.assert_array_equal(array_of(grid, name), kept[name])
    np.testing.assert_array_equal(points_of(grid), kept["xyz"])
    np.testing.assert_array_equal(array_of(made, "u"), kept["made"])
    np.testing.assert_array_equal(points_of(made), kept["made_xyz"])
    cells = vtk_to_numpy(grid.GetCells().GetConnectivityArray())
    assert cells.max() == grid.GetNumberOfPoints() - 1 and grid.GetNumberOfCells() == 27 * 6 * 64
    # A shallow copy shares VTK's buffer, which must then outlive the grid too.
    from vtkmodules.vtkCommonCore import vtkDoubleArray

    shared = vtkDoubleArray()
    shared.ShallowCopy(grid.GetPointData().GetArray("g"))
    del grid, made
    gc.collect()
    junk += [np.full(100_000, 7.0) for _ in range(20)]
    np.testing.assert_array_equal(vtk_to_numpy(shared), kept["g"])
    del junk


def test_no_array_a_caller_can_reach_shares_memory_with_a_grid(planar_mesh):
    sampler = MeshSampler(planar_mesh, 1)
    u = h1_field(planar_mesh)
    grid = mesh_to_grid(planar_mesh, {"u": u}, subdivision=1, color_by_material=True)
    main = sampler.new_grid()
    given = {"v": np.arange(sampler.n_points, dtype=float)}
    conversion.set_point_arrays(main, given)
    evaluated = sampler.evaluate("u", u)
    conversion.set_point_arrays(main, evaluated)
    cells = main.GetCells()
    grid_arrays = [vtk_to_numpy(a) for a in (cells.GetConnectivityArray(), cells.GetOffsetsArray(),
                                            main.GetCellTypes(), main.GetPoints().GetData())]
    grid_arrays += [array_of(g, n) for g in (grid, main) for n in names_of(g)]
    reachable = [sampler._connectivity, sampler._cell_offsets, sampler._cell_type_values, sampler.material_index,
                 sampler.cell_region, given["v"], evaluated["u"], *sampler.merged_cells()]
    assert not any(np.shares_memory(a, b) for a in reachable for b in grid_arrays)
    # made once, then the same objects, with the grid's values
    assert sampler._connectivity is sampler._connectivity and sampler.cell_region is sampler.cell_region
    np.testing.assert_array_equal(sampler._connectivity, grid_arrays[0])
    np.testing.assert_array_equal(sampler._cell_type_values, grid_arrays[2])
    before = {n: array_of(main, n).copy() for n in ("u", "v")}
    for array in reachable:
        array[...] = 0
    np.testing.assert_array_equal(array_of(main, "u"), before["u"])
    np.testing.assert_array_equal(array_of(main, "v"), before["v"])
    assert vtk_to_numpy(main.GetCells().GetConnectivityArray()).max() == sampler.n_points - 1
    array_of(main, "u")[:] = -1
    assert (evaluated["u"] == 0).all() and (array_of(grid, "u") != -1).all()


# Under ./dev sanitize, AddressSanitizer's allocator holds freed memory back (its quarantine), so the
# resident size grows whatever the conversion gives back.
allocator_of_the_system = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                             reason="resident sizes under AddressSanitizer's allocator")


@allocator_of_the_system
def test_conversions_give_their_memory_back():
    from ngsolve.meshes import MakeStructured3DMesh

    mesh = MakeStructured3DMesh(hexes=False, nx=8, ny=8, nz=8)
    u = ngs.GridFunction(ngs.H1(mesh, order=2))
    u.Set(x * y + z)
    fields = {"u": u, "g": ngs.grad(u), "p": ngs.exp(1j * x) * u}
    grid = mesh_to_grid(mesh, fields, color_by_material=True)
    size = grid.GetActualMemorySize() * 1024
    del grid
    for _ in range(3):
        mesh_to_grid(mesh, fields, color_by_material=True)
    gc.collect()
    before = resident_bytes()
    for _ in range(20):
        mesh_to_grid(mesh, fields, color_by_material=True)
    gc.collect()
    assert size > 10 * 2**20 and resident_bytes() - before < size / 2


# --- references: garbage collection and memory -------------------------------------------------------


def test_objects_holding_references_are_collected_in_cycles(planar_mesh):
    class Holder:
        pass

    sampler = MeshSampler(planar_mesh, 0)
    merged = MergedGrid(sampler)
    facets = FacetGrid(sampler.facets(1), [0])
    holder = Holder()
    holder.objects = (sampler, merged, facets)
    sampler._facets["cycle"] = holder
    merged._main = holder
    facets._main = holder
    assert all(gc.is_tracked(o) for o in holder.objects)
    alive = weakref.ref(holder)
    del sampler, merged, facets, holder
    gc.collect()
    assert alive() is None


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


@allocator_of_the_system
def test_repeated_conversions_do_not_keep_growing(quad_mesh):
    field = h1_field(quad_mesh, complex=True)

    def work():
        sampler = MeshSampler(quad_mesh, 3)
        main = mesh_to_grid(quad_mesh, {"p": field, "t": TENSOR}, subdivision=3, color_by_material=True)
        main = sampler.new_grid()
        conversion.set_point_arrays(main, sampler.evaluate("p", field, smooth=True))
        MergedGrid(sampler).grid_for(main, ["p_re", "p_abs"])
        FacetGrid(sampler.facets(1), sampler.region_indices("edge", ["left", "top"])).grid_for(main, ["p_im"])

    for _ in range(30):
        work()
    gc.collect()
    before = resident_bytes()
    for _ in range(150):
        work()
    gc.collect()
    # one leaked set of samplers and grids of these sizes would be some 150 kB per round
    assert resident_bytes() - before < 4 * 2**20
