import base64
import json
import re
import struct
from pathlib import Path

import numpy as np
import pytest
import vtk
from vtkmodules.util.numpy_support import numpy_to_vtk, vtk_to_numpy

from vorlan import export

TENSOR_COMPONENT_NAMES = ["xx", "xy", "xz", "yx", "yy", "yz", "zx", "zy", "zz"]


def point_arrays(grid):
    data = grid.GetPointData()
    return [data.GetAbstractArray(i) for i in range(data.GetNumberOfArrays())]


def component_names(array):
    return [array.GetComponentName(i) for i in range(array.GetNumberOfComponents())]


def triangle_grid(**arrays):
    """A one-triangle grid whose point data holds `arrays` (3 rows each) in the order given."""
    points = vtk.vtkPoints()
    for p in [(0, 0, 0), (1, 0, 0), (0, 1, 0)]:
        points.InsertNextPoint(p)
    grid = vtk.vtkUnstructuredGrid()
    grid.SetPoints(points)
    grid.InsertNextCell(vtk.VTK_TRIANGLE, 3, [0, 1, 2])
    for name, values in arrays.items():
        array = numpy_to_vtk(np.ascontiguousarray(values), deep=True)
        array.SetName(name)
        grid.GetPointData().AddArray(array)
    return grid


@pytest.mark.parametrize(
    "given, expected",
    [
        ("a", "a.vtu"),
        ("a.vtu", "a.vtu"),
        ("a.b.vtu", "a.b.vtu"),
        ("a.txt", "a.txt.vtu"),
        ("a.VTU", "a.VTU.vtu"),
        ("a.vtu.bak", "a.vtu.bak.vtu"),
        ("a.", "a..vtu"),
        (".vtu", ".vtu.vtu"),
        ("out/a", "out/a.vtu"),
        ("out/", "out.vtu"),
        ("out.vtu/a", "out.vtu/a.vtu"),
        (Path("out/a.Vtu"), "out/a.Vtu.vtu"),
    ],
)
def test_vtu_path_appends_unless_the_suffix_is_exactly_vtu(given, expected):
    result = export.vtu_path(given)
    assert isinstance(result, Path)
    assert result == Path(expected)


def test_path_like_is_text_or_path():
    assert set(export.PathLike.__args__) == {str, Path}


@pytest.mark.parametrize(
    "filename, error", [("", ValueError), ("/", ValueError), (None, TypeError), (3, TypeError)]
)
def test_unusable_file_names_create_nothing(tmp_path, monkeypatch, filename, error):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        export.vtu_path(filename)
    with pytest.raises(error):
        export.write_vtu(triangle_grid(), filename)
    assert list(tmp_path.iterdir()) == []


def test_write_creates_directories_and_returns_the_relative_text(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    grid = triangle_grid(p=np.array([1.0, 2.0, 3.0]))
    assert export.write_vtu(grid, "new/dir/a") == "new/dir/a.vtu"
    text = (tmp_path / "new/dir/a.vtu").read_text(errors="replace")
    assert 'format="binary"' in text
    assert 'format="appended"' not in text and 'format="ascii"' not in text

    grid.GetPointData().GetArray("p").SetValue(0, 7.0)
    result = export.write_vtu(grid=grid, filename=Path("new/dir/a.vtu"))
    assert type(result) is str and result == "new/dir/a.vtu"
    assert vtk_to_numpy(export.read_vtu("new/dir/a.vtu").GetPointData().GetArray("p"))[0] == 7.0


def test_read_widens_two_component_arrays_in_place(tmp_path):
    planar = np.array([[1, 2], [3, 4], [5, 6]], dtype=np.int32)
    tensor = np.arange(27.0).reshape(3, 9)
    grid = triangle_grid(s=np.array([1.0, 2.0, 3.0]), v2=planar, v3=np.ones((3, 3)), t=tensor)
    path = export.write_vtu(grid, tmp_path / "planar")

    read = export.read_vtu(path)
    arrays = point_arrays(read)
    assert [a.GetName() for a in arrays] == ["s", "v2", "v3", "t"]
    assert [a.GetNumberOfComponents() for a in arrays] == [1, 3, 3, 9]
    widened = vtk_to_numpy(arrays[1])
    assert widened.dtype == np.float64
    np.testing.assert_array_equal(widened, np.column_stack([planar, np.zeros(3)]))
    np.testing.assert_array_equal(vtk_to_numpy(arrays[3]), tensor)


@pytest.fixture(scope="module")
def converted_grids():
    import ngsolve as ngs
    from ngsolve import x, y, z
    from ngsolve.meshes import MakeStructured2DMesh, MakeStructured3DMesh

    from vorlan.conversion import mesh_to_grid

    solid = MakeStructured3DMesh(hexes=False, nx=1, ny=1, nz=2)
    solid_fields = {
        "p": x + y,
        "u": ngs.CF((x, y * z, z)),
        "w": ngs.CF((x + 1j * y, 2j * z, y)),
        "q": 1j * x,
        "stress": ngs.CF((x, y, z, y, z, x, z, x, y), dims=(3, 3)),
        "h": ngs.CF((x, 1j * y, z, 1j * y, z, x, z, x, 1j), dims=(3, 3)),
    }
    plane = MakeStructured2DMesh(nx=1, ny=1)
    plane_fields = {"d": ngs.CF((x, y)), "e": ngs.CF((x, y, y, 1j * x), dims=(2, 2))}
    return [
        mesh_to_grid(solid, solid_fields, subdivision=1, color_by_material=True),
        mesh_to_grid(plane, plane_fields, subdivision=1),
    ]


@pytest.mark.parametrize("which", [0, 1], ids=["solid", "plane"])
def test_round_trip_keeps_every_array_of_a_converted_grid(tmp_path, converted_grids, which):
    grid = converted_grids[which]
    read = export.read_vtu(export.write_vtu(grid, tmp_path / "grid.vtu"))

    assert read.GetNumberOfPoints() == grid.GetNumberOfPoints()
    assert read.GetNumberOfCells() == grid.GetNumberOfCells()
    np.testing.assert_array_equal(vtk_to_numpy(read.GetPoints().GetData()), vtk_to_numpy(grid.GetPoints().GetData()))
    written, back = point_arrays(grid), point_arrays(read)
    assert [a.GetName() for a in back] == [a.GetName() for a in written]
    for before, after in zip(written, back):
        assert after.GetNumberOfComponents() == before.GetNumberOfComponents(), before.GetName()
        assert component_names(after) == component_names(before), before.GetName()
        np.testing.assert_array_equal(vtk_to_numpy(after), vtk_to_numpy(before))
    tensors = [a for a in back if a.GetNumberOfComponents() == 9]
    assert tensors and all(component_names(a) == TENSOR_COMPONENT_NAMES for a in tensors)
    assert all(component_names(a) in ([None], [None] * 3) for a in back if a.GetNumberOfComponents() != 9)


def test_solid_grid_carries_every_kind_of_array(converted_grids):
    names = [a.GetName() for a in point_arrays(converted_grids[0])]
    assert names[:8] == ["material", "p", "u", "w_re", "w_im", "w_abs", "q_re", "q_im"]
    assert {"stress", "stress_von_mises", "h_abs", "h_min_principal_abs"} <= set(names)


@pytest.mark.parametrize(
    "grid, given",
    [(vtk.vtkPolyData(), f"a {type(vtk.vtkPolyData()).__module__}.{type(vtk.vtkPolyData()).__qualname__}"),
     (None, "None"), (3, "3")],
    ids=["poly data", "none", "number"],
)
def test_a_grid_the_writer_cannot_take_is_a_failed_write_naming_what_was_given(tmp_path, monkeypatch, grid, given):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError) as raised:
        export.write_vtu(grid, "made/surface")
    assert raised.value.args == (f"Failed to write made/surface.vtu: grid must be a vtkUnstructuredGrid, got {given}",)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("call", [export.vtu_path, export.read_vtu, lambda f: export.write_vtu(vtk.vtkUnstructuredGrid(), f)])
@pytest.mark.parametrize("filename, given", [(None, "None"), (3, "3"), (b"a.vtu", "b'a.vtu'")])
def test_a_file_name_of_another_type_is_a_type_error_naming_the_parameter(tmp_path, monkeypatch, call, filename, given):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as raised:
        call(filename)
    assert str(raised.value) == f"filename must be text (str) or a path (pathlib.Path), got {given}"
    assert list(tmp_path.iterdir()) == []


def test_failed_write_raises_with_the_path_and_keeps_directories(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "made/blocked.vtu").mkdir(parents=True)
    with pytest.raises(OSError) as raised:
        export.write_vtu(triangle_grid(), "made/blocked")
    assert raised.value.args == ("Failed to write made/blocked.vtu",)
    assert raised.value.__cause__ is None and raised.value.__context__ is None
    assert (tmp_path / "made/blocked.vtu").is_dir()


@pytest.mark.parametrize("name, error", [("plain/a", FileExistsError), ("plain/sub/a", NotADirectoryError)])
def test_a_file_where_a_directory_is_needed_is_refused_before_writing(tmp_path, name, error):
    (tmp_path / "plain").write_text("")
    with pytest.raises(error):
        export.write_vtu(triangle_grid(), tmp_path / name)
    assert (tmp_path / "plain").read_text() == ""


@pytest.mark.parametrize("name", ["missing.vtu", "dir", "a"])
def test_read_of_a_missing_file_or_directory_carries_the_path(tmp_path, name):
    (tmp_path / "dir").mkdir()
    export.write_vtu(triangle_grid(), tmp_path / "a")  # a.vtu exists; "a" itself does not
    with pytest.raises(FileNotFoundError) as raised:
        export.read_vtu(tmp_path / name)
    assert raised.value.args == (tmp_path / name,)
    assert str(raised.value) == str(tmp_path / name)


def test_signatures_take_exactly_their_parameters(tmp_path):
    grid = triangle_grid()
    with pytest.raises(TypeError):
        export.write_vtu(grid, tmp_path / "a", True)
    with pytest.raises(TypeError):
        export.read_vtu(tmp_path / "a.vtu", None)
    with pytest.raises(TypeError):
        export.vtu_path(name="a")
    assert not (tmp_path / "a.vtu").exists()


# --- grids the writer must not trust, and files written whole or not at all -------------------

TESTS = Path(__file__).resolve().parent


@pytest.fixture(scope="session")
def child(isolated):
    """Run one step of tests/children/vtu_grids.py in a child process of its own; returns the
    finished process. The arguments travel as JSON."""

    def run(step, *args, timeout=120):
        code = (
            "import json, sys\n"
            f"sys.path.insert(0, {str(TESTS)!r})\n"
            "from children import vtu_grids\n"
            f"vtu_grids.{step}(*json.loads({json.dumps(args)!r}))\n"
        )
        return isolated(code, timeout=timeout)

    return run


@pytest.mark.parametrize(
    "builder, args, n_points, names",
    [
        ("never_had_cells", [], 0, []),
        ("never_had_cells", [3], 3, []),
        ("never_had_cells", [3, 3], 3, ["p"]),
        ("fresh", [], 0, []),
    ],
    ids=["no cells", "points, no cells", "points and an array, no cells", "a fresh grid"],
)
def test_grids_without_cells_are_written_and_read_back_empty(child, tmp_path, builder, args, n_points, names):
    done = child("write_and_read", builder, args, str(tmp_path / "empty"))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == f"{n_points} 0 {names}"


@pytest.mark.parametrize(
    "builder, args, message",
    [
        ("triangle", [[0, 1, 2], 3, [["p", "Point", 1]]], "point array 'p' has 1 tuples for 3 points"),
        ("triangle", [[0, 1, 2], 3, [["p", "Point", 10]]], "point array 'p' has 10 tuples for 3 points"),
        ("triangle", [[0, 1, 2], 3, [["c", "Cell", 0]]], "cell array 'c' has 0 tuples for 1 cells"),
        ("never_had_cells", [0, 5], "point array 'p' has 5 tuples for 0 points"),
        ("triangle", [[0, 1, 7]], "cell 0 names point 7, but there are 3 points"),
        ("triangle", [[0, -1, 2]], "cell 0 names point -1, but there are 3 points"),
        ("triangle", [[0, 1, 2], 0], "cell 0 names point 0, but there are 0 points"),
    ],
    ids=["short point array", "long point array", "short cell array", "array, no points", "point out of range",
         "negative point", "cells, no points"],
)
def test_grids_whose_arrays_or_cells_do_not_match_are_refused(child, tmp_path, builder, args, message):
    done = child("write_refused", builder, args, str(tmp_path / "bad"))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == f"Cannot write {tmp_path / 'bad.vtu'}: {message}"
    assert list(tmp_path.iterdir()) == []


def test_a_nul_in_the_name_is_refused_before_anything_is_made(tmp_path):
    for call in (lambda: export.write_vtu(triangle_grid(), tmp_path / "new/a\0b"),
                 lambda: export.read_vtu(str(tmp_path / "a\0b.vtu"))):
        with pytest.raises(ValueError, match="embedded null byte"):
            call()
    assert list(tmp_path.iterdir()) == []


def test_a_write_that_fails_keeps_the_file_that_stood_there(child, tmp_path):
    target = tmp_path / "kept.vtu"
    target.write_bytes(b"an older, good file")
    done = child("write_under_file_limit", 4096, str(target))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == repr((f"Failed to write {target}",))
    assert target.read_bytes() == b"an older, good file"
    assert list(tmp_path.iterdir()) == [target]


def test_a_write_replaces_the_file_and_keeps_its_permissions(tmp_path):
    target = tmp_path / "a.vtu"
    target.write_bytes(b"old")
    target.chmod(0o640)
    export.write_vtu(triangle_grid(p=np.array([1.0, 2.0, 3.0])), target)
    assert target.stat().st_mode & 0o777 == 0o640
    assert export.read_vtu(target).GetNumberOfCells() == 1
    assert list(tmp_path.iterdir()) == [target]


def test_a_write_through_a_link_replaces_the_file_linked_to(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "link.vtu").symlink_to(tmp_path / "real/a.vtu")
    export.write_vtu(triangle_grid(), tmp_path / "link.vtu")
    assert (tmp_path / "link.vtu").is_symlink()
    assert export.read_vtu(tmp_path / "real/a.vtu").GetNumberOfCells() == 1


# --- damaged and hostile files ---------------------------------------------------------------


def sample_files(directory):
    """Texts of files to damage: a converted grid written by write_vtu (binary, zlib), by VTK's
    writer as ASCII and as raw appended data; a grid with a string field array (ASCII), and
    poly data written as a .vtp file."""
    import ngsolve as ngs
    from netgen.occ import unit_cube

    from vorlan.conversion import mesh_to_grid

    grid = mesh_to_grid(ngs.Mesh(unit_cube.GenerateMesh(maxh=0.5)), {"p": ngs.x}, subdivision=1)
    binary = export.write_vtu(grid, directory / "binary")

    def written(data, name, mode, writer=vtk.vtkXMLUnstructuredGridWriter, raw=False, compressor="None", pieces=1,
                header="UInt32"):
        w = writer()
        w.SetFileName(str(directory / name))
        w.SetInputData(data)
        getattr(w, "SetDataModeTo" + mode)()
        getattr(w, "SetCompressorTypeTo" + compressor)()
        w.SetNumberOfPieces(pieces)
        getattr(w, "SetHeaderTypeTo" + header)()
        if raw:
            w.EncodeAppendedDataOff()
        assert w.Write() == 1
        return (directory / name).read_bytes().decode("latin-1")

    named = triangle_grid()
    (directory / "legacy.vtu").write_text(legacy_polyhedra_text())
    strings = vtk.vtkStringArray()
    strings.SetName("notes")
    for text in ["one", "two", "three"]:
        strings.InsertNextValue(text)
    named.GetFieldData().AddArray(strings)
    time_value = numpy_to_vtk(np.array([1.5]), deep=True)
    time_value.SetName("TimeValue")
    named.GetFieldData().AddArray(time_value)
    labels = vtk.vtkStringArray()
    labels.SetName("labels")
    for text in ["a", "b", "c"]:
        labels.InsertNextValue(text)
    named.GetPointData().AddArray(labels)
    return {"binary": Path(binary).read_text(), "ascii": written(grid, "ascii.vtu", "Ascii"),
            "raw": written(grid, "raw.vtu", "Appended", raw=True), "strings": written(named, "strings.vtu", "Ascii"),
            "vtp": written(vtk.vtkSphereSource().GetOutput() if False else sphere(), "s.vtp", "Binary",
                           vtk.vtkXMLPolyDataWriter),
            "polyhedra": written(polyhedra_grid(), "polyhedra.vtu", "Ascii"),
            "pieces": written(triangle_grid_with_cell_array(), "pieces.vtu", "Ascii", pieces=2),
            "field": written(named, "field.vtu", "Binary", compressor="ZLib", header="UInt64"),
            "quadrature": written(quadrature_grid(), "quadrature.vtu", "Ascii"),
            "renumbered": re.sub('(<VTKFile[^>]*) version="[^"]*"', '\\1 version="1.0"',
                                 written(higher_order_grid(), "ho.vtu", "Ascii"), count=1),
            "legacy": (directory / "legacy.vtu").read_text()}


def triangle_grid_with_cell_array():
    grid = triangle_grid()
    values = numpy_to_vtk(np.array([7.0]), deep=True)
    values.SetName("c")
    grid.GetCellData().AddArray(values)
    return grid


def duplicate_array(text, name):
    """`text` with the first array named `name` written twice."""
    begin = text.rindex("<", 0, text.index(f'Name="{name}"'))
    end = text.index("</", text.index(f'Name="{name}"'))
    end = text.index(">", end) + 1
    return text[:end] + text[begin:end] + text[end:]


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


def higher_order_grid():
    """A Lagrange hexahedron of order 2 (27 points) and a triquadratic pyramid (19 points). In files
    before version 2.1 the reader renumbers the points of higher-order hexahedra."""
    grid = vtk.vtkUnstructuredGrid()
    points = vtk.vtkPoints()
    points.SetData(numpy_to_vtk(np.random.default_rng(0).random((46, 3)), deep=True))
    grid.SetPoints(points)
    grid.InsertNextCell(vtk.VTK_LAGRANGE_HEXAHEDRON, 27, list(range(27)))
    grid.InsertNextCell(vtk.VTK_TRIQUADRATIC_PYRAMID, 19, list(range(27, 46)))
    return grid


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


def definitions(grid):
    """(cell type, nodes, quadrature points) of each definition that "QuadratureOffset" carries."""
    key = vtk.vtkQuadratureSchemeDefinition.DICTIONARY()
    info = grid.GetCellData().GetArray("QuadratureOffset").GetInformation()
    found = [key.Get(info, i) for i in range(key.Size(info))]
    return [(d.GetCellType(), d.GetNumberOfNodes(), d.GetNumberOfQuadraturePoints()) for d in found if d is not None]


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


def sphere():
    source = vtk.vtkSphereSource()
    source.Update()
    return source.GetOutput()


def with_compression_header(text, array_name, edit):
    """`text` with the compression header (block count, block size, last block size, then the
    compressed sizes; UInt32 words in base64) of array `array_name` changed by `edit(words)`."""
    begin = text.index(">", text.index(f'Name="{array_name}"')) + 1
    begin += len(text[begin:]) - len(text[begin:].lstrip())
    end = text.index("=", begin) + 2  # the header is padded on its own, here with "=="
    words = list(struct.unpack(f"<{(end - begin) // 4 * 3 // 4}I", base64.b64decode(text[begin:end])))
    return text[:begin] + base64.b64encode(struct.pack(f"<{len(words)}I", *edit(words))).decode() + text[end:]


def replace_once(text, old, new):
    assert old in text, old
    return text.replace(old, new, 1)


def with_count(text, attribute, value):
    return re.sub(f'{attribute}="\\d+"', f'{attribute}="{value}"', text, count=1)


def replace_data_token(text, array_name, index, value):
    """The ASCII data of the first array named `array_name`, with its token `index` set to `value`."""
    start = text.index(f'Name="{array_name}"')
    begin = text.index(">", start) + 1
    end = text.index("<", begin)
    tokens = text[begin:end].split()
    tokens[index] = str(value)
    return text[:begin] + "\n" + " ".join(tokens) + "\n" + text[end:]


def flip_in_block(text, array_name):
    """`text` with one base64 character of the data of array `array_name` changed."""
    at = text.index(">", text.index(f'Name="{array_name}"')) + 40
    return text[:at] + ("B" if text[at] == "A" else "A") + text[at + 1:]


UNSAFE = "{path} cannot be read safely: "
REPORTED = "Cannot read {path}: "

# name, sample, edit, error, the message's start ({path}: the path's repr), a part of the rest
DAMAGES = [
    ("10**10 points", "binary", lambda t: with_count(t, "NumberOfPoints", 10**10), "MemoryError", "Reading {path} needs", ""),
    ("10**12 cells", "binary", lambda t: with_count(t, "NumberOfCells", 10**12), "MemoryError", "Reading {path} needs", ""),
    ("negative points", "binary", lambda t: with_count(t, "NumberOfPoints", -5), "OSError", UNSAFE,
     "its Piece states -5 as NumberOfPoints"),
    ("components beyond an int", "binary",
     lambda t: replace_once(t, 'Name="p" format', 'Name="p" NumberOfComponents="99999999999" format'),
     "OSError", UNSAFE, 'its data array "p" states 99999999999 components'),
    ("no components", "binary", lambda t: replace_once(t, 'Name="p" format', 'Name="p" NumberOfComponents="0" format'),
     "OSError", UNSAFE, 'its data array "p" states 0 components'),
    ("cell offsets of -1 components", "binary",
     lambda t: replace_once(t, 'Name="offsets"', 'Name="offsets" NumberOfComponents="-1"'),
     "OSError", UNSAFE, 'states -1 components'),
    ("components of white space", "binary",
     lambda t: replace_once(t, 'Name="p" format', 'Name="p" NumberOfComponents=" " format'),
     "OSError", UNSAFE, 'its data array "p" states no number of components'),
    ("cell types of a huge component count", "binary",
     lambda t: replace_once(t, 'Name="types"', 'Name="types" NumberOfComponents="2000000000"'),
     "OSError", UNSAFE, 'states 2000000000 components'),
    ("an unknown header type", "binary", lambda t: replace_once(t, 'header_type="UInt32"', 'header_type="UInt16"'),
     "OSError", REPORTED, "header_type"),
    ("blocks beyond the file", "binary", lambda t: with_compression_header(t, "p", lambda w: [2**30] + w[1:]),
     "OSError", UNSAFE, 'the compression header of its data array "p" states 1073741824 blocks'),
    ("a last block but no blocks", "binary", lambda t: with_compression_header(t, "p", lambda w: [0] + w[1:]),
     "OSError", UNSAFE, 'the compression header of its data array "p" states a last block but no'),
    ("blocks of 0 bytes", "binary", lambda t: with_compression_header(t, "p", lambda w: [w[0], 0, 0] + w[3:]),
     "OSError", UNSAFE, 'the compression header of its data array "p" states blocks of 0 bytes'),
    ("a bit flip in a zlib block", "binary", lambda t: flip_in_block(t, "p"), "OSError", REPORTED, ""),
    ("truncated", "binary", lambda t: t[: len(t) // 2], "OSError", REPORTED, "Error parsing XML"),
    ("deep nesting", "binary", lambda t: replace_once(t, "<PointData>", "<PointData>" + "<a>" * 300 + "</a>" * 300),
     "OSError", UNSAFE, "its XML elements nest too deeply"),
    ("poly data named .vtu", "vtp", lambda t: t, "OSError", REPORTED, ""),
    ("unknown compressor", "binary", lambda t: replace_once(t, "vtkZLibDataCompressor", "vtkFooCompressor"),
     "OSError", "", "ompressor"),
    ("unknown data type", "ascii", lambda t: replace_once(t, 'type="Float64" Name="p"', 'type="Float65" Name="p"'),
     "OSError", REPORTED, ""),
    ("a million cells over a small file", "binary", lambda t: with_count(t, "NumberOfCells", 10**6), "OSError", "", ""),
    ("a float in the connectivity", "ascii", lambda t: replace_data_token(t, "connectivity", 3, 1.5),
     "OSError", REPORTED, ""),
    ("offsets that decrease", "ascii", lambda t: replace_data_token(t, "offsets", 1, 1), "OSError", REPORTED, ""),
    ("connectivity five ids short", "ascii", lambda t: drop_data_tokens(t, "connectivity", 5), "OSError", REPORTED, ""),
    ("appended offset beyond the file", "raw", lambda t: with_attribute(t, "offset", 10**9, skip=1), "OSError", "", ""),
    ("negative appended offset", "raw", lambda t: with_attribute(t, "offset", -64, skip=1), "OSError", UNSAFE,
     "states a negative offset"),
    ("an empty array name", "ascii", lambda t: replace_once(t, 'Name="p"', 'Name=""'), "OSError", "", ""),
    ("more strings than tuples", "strings", lambda t: replace_once(t, 'NumberOfTuples="3"', 'NumberOfTuples="1"'),
     "OSError", UNSAFE, 'its string array "notes" holds more strings than its 1 values'),
    ("quadrature definition", "binary",
     lambda t: replace_once(t, 'Name="p" format="binary" RangeMin="0" RangeMax="1">',
                            'Name="p" format="binary" RangeMin="0" RangeMax="1"><InformationKey name="DICTIONARY"'
                            ' location="vtkQuadratureSchemeDefinition"/>'),
     "OSError", "", ""),
    ("last offset 10**13", "ascii", lambda t: replace_data_token(t, "offsets", -1, 10**13), "MemoryError",
     "Reading {path} needs", ""),
    ("point out of range", "ascii", lambda t: replace_data_token(t, "connectivity", 0, 999),
     "OSError", "{path} is damaged: ", "cell 0 names point 999, but there are"),
    ("a Lagrange triangle of 4 points", "ascii", lambda t: replace_data_token(t, "types", 3, 69),
     "OSError", "{path} is damaged: ", "cell 3 has 4 points, which do not fit the orders of its cell type"),
    # The reader allocates each polyhedron array by the values of the one before it.
    ("a polyhedron face number of 2**62", "polyhedra", lambda t: replace_data_token(t, "polyhedron_to_faces", -1, 2**62),
     "MemoryError", "Reading {path} needs", ""),
    ("a last polyhedron offset of 2**60", "polyhedra", lambda t: replace_data_token(t, "polyhedron_offsets", -1, 2**60),
     "MemoryError", "Reading {path} needs", ""),
    ("a last face offset of 2**60", "polyhedra", lambda t: replace_data_token(t, "face_offsets", -1, 2**60),
     "MemoryError", "Reading {path} needs", ""),
    ("a negative polyhedron face number", "polyhedra", lambda t: replace_data_token(t, "polyhedron_to_faces", 0, -3),
     "OSError", UNSAFE, 'its polyhedron array "polyhedron_to_faces" holds a value that the reader misreads'),
    ("a fractional face offset", "polyhedra",
     lambda t: replace_data_token(replace_once(t, 'type="Int64" Name="face_offsets"', 'type="Float64" Name="face_offsets"'),
                                  "face_offsets", 0, 2.5),
     "OSError", UNSAFE, 'its polyhedron array "face_offsets" holds a value that the reader misreads'),
    # The reader restores quadrature scheme definitions without checking them.
    ("a quadrature definition for cell type 200", "quadrature",
     lambda t: replace_once(t, '<CellType value="5"/>', '<CellType value="200"/>'),
     "OSError", UNSAFE, "a quadrature scheme definition is for the cell type 200, which does not exist"),
    ("a quadrature definition for cell type -1", "quadrature",
     lambda t: replace_once(t, '<CellType value="5"/>', '<CellType value="-1"/>'),
     "OSError", UNSAFE, "a quadrature scheme definition is for the cell type -1, which does not exist"),
    ("a quadrature cell type without a value", "quadrature",
     lambda t: replace_once(t, '<CellType value="5"/>', '<CellType/>'),
     "OSError", UNSAFE, "a quadrature scheme definition has no value for its CellType"),
    ("quadrature nodes without a value", "quadrature",
     lambda t: replace_once(t, '<NumberOfNodes value="3"/>', '<NumberOfNodes/>'),
     "OSError", UNSAFE, "a quadrature scheme definition has no value for its NumberOfNodes"),
    ("quadrature weights beyond an int", "quadrature",
     lambda t: replace_once(replace_once(t, '<NumberOfNodes value="3"/>', '<NumberOfNodes value="46341"/>'),
                            '<NumberOfQuadraturePoints value="3"/>', '<NumberOfQuadraturePoints value="46341"/>'),
     "OSError", UNSAFE, "states 46341 nodes and 46341 quadrature points, more weights than the reader counts"),
    ("a quadrature definition of 3 nodes for a tetrahedron", "quadrature",
     lambda t: replace_once(t, '<NumberOfNodes value="4"/>', '<NumberOfNodes value="3"/>'),
     "OSError", "{path} is damaged: ", "the quadrature scheme definition of cell type 10 has 3 nodes, but cell 0 has 4 points"),
    ("quadrature points beyond their array", "quadrature", lambda t: replace_data_token(t, "QuadratureOffset", 1, 5),
     "OSError", "{path} is damaged: ", "quadrature array 'f' has 7 tuples, too few for the quadrature points of cell 1"),
    ("a negative quadrature offset", "quadrature", lambda t: replace_data_token(t, "QuadratureOffset", 0, -1),
     "OSError", "{path} is damaged: ", "quadrature array 'f' has 7 tuples, too few for the quadrature points of cell 0"),
    # The reader reads each piece's arrays into the output's by their position.
    ("two point arrays of one name", "ascii", lambda t: duplicate_array(t, "p"),
     "OSError", UNSAFE, 'its piece 0 holds two point arrays named "p"'),
    ("two cell arrays of one name", "pieces", lambda t: duplicate_array(t, "c"),
     "OSError", UNSAFE, 'its piece 0 holds two cell arrays named "c"'),
    ("a second piece with another cell array", "pieces", lambda t: t[:t.rindex('Name="c"')] + 'Name="d"' + t[t.rindex('Name="c"') + 8:],
     "OSError", UNSAFE, "its piece 1 holds other cell arrays than its first piece"),
    # Where the reader fails on a string point array, its message takes it for a numeric one.
    ("a string point array short of a string", "strings", lambda t: drop_data_tokens(t, "labels", 2),
     "OSError", UNSAFE, 'its string array "labels" holds fewer strings than its 3 values'),
    # The reader reads field arrays while it takes in the file's outline.
    ("field arrays of the other byte order", "field", lambda t: replace_once(t, "LittleEndian", "BigEndian"),
     "OSError", UNSAFE, "the compression header of its data array"),
    ("a renumbered hexahedron of 19 points", "renumbered", lambda t: replace_data_token(t, "types", 1, 72),
     "OSError", UNSAFE, "its cell 1 is a higher-order hexahedron of 19 points, which do not fit its orders"),
    ("renumbered hexahedron orders of 1, 1, 8", "renumbered",
     lambda t: replace_once(t, "<CellData>", '<CellData><DataArray type="Float64" Name="HigherOrderDegrees" '
                                             'NumberOfComponents="3" format="ascii">1 1 8 2 2 2</DataArray>')
     if "<CellData>" in t else replace_once(t, "<Points>", '<CellData><DataArray type="Float64" Name="HigherOrderDegrees" '
                                                           'NumberOfComponents="3" format="ascii">1 1 8 2 2 2</DataArray>'
                                                           '</CellData><Points>'),
     "OSError", UNSAFE, "its cell 0 is a higher-order hexahedron of 27 points, which do not fit its orders"),
    ("higher-order degrees stored as bits", "renumbered",
     lambda t: replace_once(t, "<Points>", '<CellData><DataArray type="Bit" Name="HigherOrderDegrees" '
                                           'NumberOfComponents="3" format="ascii">1 1 1 1 1 1</DataArray>'
                                           '</CellData><Points>') if "<CellData>" not in t else
     replace_once(t, "<CellData>", '<CellData><DataArray type="Bit" Name="HigherOrderDegrees" '
                                   'NumberOfComponents="3" format="ascii">1 1 1 1 1 1</DataArray>'),
     "OSError", "{path} is damaged: ", "cell 0 has 27 points, which do not fit the orders of its cell type"),
    ("a legacy face offset of 10**12", "legacy", lambda t: replace_data_token(t, "faceoffsets", 2, 10**12),
     "MemoryError", "Reading {path} needs", ""),
    ("legacy face offsets stored as bits", "legacy",
     lambda t: replace_once(t, 'type="Int64" Name="faceoffsets"', 'type="Bit" Name="faceoffsets"'),
     "OSError", UNSAFE, 'its polyhedron array "faceoffsets" is not stored as numbers'),
    ("legacy faces counted past their stream", "legacy", lambda t: replace_data_token(t, "faces", 0, 40),
     "OSError", UNSAFE, "its polyhedron faces of cell 1 run past the end of the face stream"),
    ("a legacy face of a negative size", "legacy", lambda t: replace_data_token(t, "faces", 1, -2),
     "OSError", UNSAFE, "its polyhedron faces of cell 1 run past the end of the face stream"),
]


def drop_data_tokens(text, array_name, n):
    start = text.index(f'Name="{array_name}"')
    begin = text.index(">", start) + 1
    end = text.index("<", begin)
    return text[:begin] + "\n" + " ".join(text[begin:end].split()[:-n]) + "\n" + text[end:]


def with_attribute(text, attribute, value, skip=0):
    """`text` with the value of the (skip+1)-th `attribute` set to `value`."""
    matches = list(re.finditer(f'{attribute}="-?\\d+"', text))
    m = matches[skip]
    return text[: m.start()] + f'{attribute}="{value}"' + text[m.end():]


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    return sample_files(tmp_path_factory.mktemp("samples"))


@pytest.mark.parametrize("name, sample, edit, error, start, part", DAMAGES, ids=[d[0] for d in DAMAGES])
def test_damaged_and_crafted_files_are_refused_naming_the_file(child, tmp_path, samples, name, sample, edit, error,
                                                             start, part):
    path = tmp_path / "damaged.vtu"
    path.write_bytes(edit(samples[sample]).encode("latin-1"))
    done = child("read", str(path))
    assert done.returncode == 0, done.stdout + done.stderr[-2000:]
    kind, _, message = done.stdout.strip().partition(" ")
    assert kind == error, done.stdout
    assert message.startswith(start.format(path=repr(str(path)))), message
    assert repr(str(path)) in message and part in message, message
    if error == "MemoryError":
        amount = r"[\d.]+ [KMGTPE]iB"
        assert re.fullmatch(re.escape(f"Reading {str(path)!r} needs ") + f"{amount} of memory, more than the {amount} available",
                            message), message


@pytest.mark.parametrize("sample", ["polyhedra", "legacy"])
def test_polyhedra_of_either_face_layout_read_as_vtk_reads_them(tmp_path, samples, sample):
    path = tmp_path / "polyhedra.vtu"
    path.write_text(samples[sample])
    plain = vtk.vtkXMLUnstructuredGridReader()
    plain.SetFileName(str(path))
    plain.Update()
    expected, read = plain.GetOutput(), export.read_vtu(path)
    assert read.GetNumberOfCells() == expected.GetNumberOfCells() == 4
    for get in (lambda g: g.GetCells(), lambda g: g.GetPolyhedronFaces(), lambda g: g.GetPolyhedronFaceLocations()):
        for part in ("GetOffsetsArray", "GetConnectivityArray"):
            np.testing.assert_array_equal(vtk_to_numpy(getattr(get(read), part)()),
                                          vtk_to_numpy(getattr(get(expected), part)()))
    assert vtk_to_numpy(read.GetPolyhedronFaces().GetOffsetsArray()).size == 10


def test_higher_order_hexahedra_of_old_files_are_renumbered_as_vtk_renumbers_them(tmp_path, samples):
    path = tmp_path / "renumbered.vtu"
    path.write_text(samples["renumbered"])
    plain = vtk.vtkXMLUnstructuredGridReader()
    plain.SetFileName(str(path))
    plain.Update()
    np.testing.assert_array_equal(vtk_to_numpy(export.read_vtu(path).GetCells().GetConnectivityArray()),
                                  vtk_to_numpy(plain.GetOutput().GetCells().GetConnectivityArray()))


def test_quadrature_definitions_are_read_as_vtk_reads_them(tmp_path, samples):
    path = tmp_path / "quadrature.vtu"
    path.write_text(samples["quadrature"])
    plain = vtk.vtkXMLUnstructuredGridReader()
    plain.SetFileName(str(path))
    plain.Update()
    read = export.read_vtu(path)
    assert definitions(read) == definitions(plain.GetOutput()) == [(5, 3, 3), (10, 4, 4)]
    key = vtk.vtkQuadratureSchemeDefinition.QUADRATURE_OFFSET_ARRAY_NAME()
    assert read.GetFieldData().GetArray("f").GetInformation().Get(key) == "QuadratureOffset"
    np.testing.assert_array_equal(vtk_to_numpy(read.GetFieldData().GetArray("f")),
                                  vtk_to_numpy(plain.GetOutput().GetFieldData().GetArray("f")))


def test_quadrature_definitions_of_a_grid_without_cells_are_read(tmp_path, samples):
    path = tmp_path / "quadrature.vtu"
    path.write_text(with_count(samples["quadrature"], "NumberOfCells", 0))
    read = export.read_vtu(path)
    assert (read.GetNumberOfPoints(), read.GetNumberOfCells()) == (5, 0)
    assert read.GetFieldData().GetArray("f").GetNumberOfTuples() == 7


def test_a_grid_whose_quadrature_points_lie_outside_their_array_is_not_written(tmp_path):
    grid = quadrature_grid()
    offsets = grid.GetCellData().GetArray("QuadratureOffset")
    offsets.SetValue(1, 6)
    with pytest.raises(ValueError) as raised:
        export.write_vtu(grid, tmp_path / "q")
    assert str(raised.value) == (f"Cannot write {tmp_path / 'q.vtu'}: quadrature array 'f' has 7 tuples, too few for "
                                 "the quadrature points of cell 1 from tuple 6 on")
    assert list(tmp_path.iterdir()) == []
    offsets.SetValue(1, 4)
    assert definitions(export.read_vtu(export.write_vtu(grid, tmp_path / "q"))) == [(5, 3, 3), (10, 4, 4)]


@pytest.mark.parametrize("mode", ["Ascii", "Binary", "Appended"])
@pytest.mark.parametrize("compressor", ["None", "ZLib", "LZ4", "LZMA"])
def test_files_of_every_data_mode_and_compressor_are_read(tmp_path, converted_grids, mode, compressor):
    grid = converted_grids[0]
    writer = vtk.vtkXMLUnstructuredGridWriter()
    writer.SetFileName(str(tmp_path / "a.vtu"))
    writer.SetInputData(grid)
    getattr(writer, "SetDataModeTo" + mode)()
    getattr(writer, "SetCompressorTypeTo" + compressor)()
    writer.SetHeaderTypeToUInt64()
    assert writer.Write() == 1
    read = export.read_vtu(tmp_path / "a.vtu")
    assert read.GetNumberOfCells() == grid.GetNumberOfCells()
    np.testing.assert_array_equal(vtk_to_numpy(read.GetPointData().GetArray("stress")),
                                  vtk_to_numpy(grid.GetPointData().GetArray("stress")))


def test_a_grid_too_big_to_make_in_memory_is_written_by_vtk_after_a_check_for_room(child, tmp_path):
    """Under an address-space limit that leaves less than three times the file, VTK writes the file
    itself; a file-size limit too small for the file then fails the write before VTK starts."""
    target = tmp_path / "big.vtu"
    done = child("write_too_big_for_memory", str(target))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == [repr((f"Failed to write {target}",)), str(target)]
    assert export.read_vtu(target).GetNumberOfPoints() == 1_000_000
    assert list(tmp_path.iterdir()) == [target]
