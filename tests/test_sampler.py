"""MeshSampler, field evaluation and smoothing, facet and merged grids, and mesh_to_grid, on real NGSolve meshes."""

import gc
import os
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
    with pytest.raises(AttributeError):  # None reaches the mesh queries, which raise their own error
        MeshSampler(None)
    with pytest.raises(AttributeError):
        mesh_to_grid(None)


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

    grid = mesh_to_grid(blocks, {"u": x, "material": 2 * y}, color_by_material=True, subdivision=0)
    assert names_of(grid) == ["material", "u"]
    np.testing.assert_allclose(array_of(grid, "material"), 2 * points_of(grid)[:, 1])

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
