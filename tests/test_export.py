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
from vtu_samples import (add_solver_field_data, legacy_polyhedra_text, polyhedra_grid, quadrature_grid,
                         string_array)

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
    [(vtk.vtkPolyData(), "a vtkPolyData"), (None, "None"), (3, "3")],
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
    add_solver_field_data(named)
    named.GetPointData().AddArray(string_array("labels", ["a", "b", "c"]))
    return {"binary": Path(binary).read_text(), "ascii": written(grid, "ascii.vtu", "Ascii"),
            "raw": written(grid, "raw.vtu", "Appended", raw=True), "strings": written(named, "strings.vtu", "Ascii"),
            "vtp": written(sphere(), "s.vtp", "Binary",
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


def definitions(grid):
    """(cell type, nodes, quadrature points) of each definition that "QuadratureOffset" carries."""
    key = vtk.vtkQuadratureSchemeDefinition.DICTIONARY()
    info = grid.GetCellData().GetArray("QuadratureOffset").GetInformation()
    found = [key.Get(info, i) for i in range(key.Size(info))]
    return [(d.GetCellType(), d.GetNumberOfNodes(), d.GetNumberOfQuadraturePoints()) for d in found if d is not None]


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


def field_data_after_pieces(text):
    """The file with its field data moved behind its last piece, where the reader finds it too."""
    start, end = text.index("<FieldData"), text.index("</FieldData>") + len("</FieldData>")
    text, field_data = text[:start] + text[end:], text[start:end]
    after = text.rindex("</Piece>") + len("</Piece>")
    return text[:after] + field_data + text[after:]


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
    # VTK's writer writes an array without a name; its reader then gives up without a message.
    ("a point array with an empty name", "binary", lambda t: replace_once(t, 'Name="p"', 'Name=""'),
     "OSError", REPORTED, "vtkXMLUnstructuredGridReader failed its REQUEST_INFORMATION request"),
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
     "OSError", "Cannot read {path}: as VTK's reader reads it, ", "cell 0 names point 999, but there are"),
    ("a Lagrange triangle of 4 points", "ascii", lambda t: replace_data_token(t, "types", 3, 69),
     "OSError", "Cannot read {path}: as VTK's reader reads it, ", "cell 3 has 4 points, which do not fit the orders of its cell type"),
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
     "OSError", "Cannot read {path}: as VTK's reader reads it, ", "the quadrature scheme definition of cell type 10 has 3 nodes, but cell 0 has 4 points"),
    ("quadrature points beyond their array", "quadrature", lambda t: replace_data_token(t, "QuadratureOffset", 1, 5),
     "OSError", "Cannot read {path}: as VTK's reader reads it, ", "quadrature array 'f' has 7 tuples, too few for the quadrature points of cell 1"),
    ("a negative quadrature offset", "quadrature", lambda t: replace_data_token(t, "QuadratureOffset", 0, -1),
     "OSError", "Cannot read {path}: as VTK's reader reads it, ", "quadrature array 'f' has 7 tuples, too few for the quadrature points of cell 0"),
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
    ("field arrays behind the piece, of the other byte order", "field",
     lambda t: field_data_after_pieces(replace_once(t, "LittleEndian", "BigEndian")),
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
     "OSError", "Cannot read {path}: as VTK's reader reads it, ", "cell 0 has 27 points, which do not fit the orders of its cell type"),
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
    expected, read = plain_vtk_read(path), export.read_vtu(path)
    assert read.GetNumberOfCells() == expected.GetNumberOfCells() == 4
    for get in (lambda g: g.GetCells(), lambda g: g.GetPolyhedronFaces(), lambda g: g.GetPolyhedronFaceLocations()):
        for part in ("GetOffsetsArray", "GetConnectivityArray"):
            np.testing.assert_array_equal(vtk_to_numpy(getattr(get(read), part)()),
                                          vtk_to_numpy(getattr(get(expected), part)()))
    assert vtk_to_numpy(read.GetPolyhedronFaces().GetOffsetsArray()).size == 10


def test_higher_order_hexahedra_of_old_files_are_renumbered_as_vtk_renumbers_them(tmp_path, samples):
    path = tmp_path / "renumbered.vtu"
    path.write_text(samples["renumbered"])
    np.testing.assert_array_equal(vtk_to_numpy(export.read_vtu(path).GetCells().GetConnectivityArray()),
                                  vtk_to_numpy(plain_vtk_read(path).GetCells().GetConnectivityArray()))


def test_quadrature_definitions_are_read_as_vtk_reads_them(tmp_path, samples):
    path = tmp_path / "quadrature.vtu"
    path.write_text(samples["quadrature"])
    expected, read = plain_vtk_read(path), export.read_vtu(path)
    assert definitions(read) == definitions(expected) == [(5, 3, 3), (10, 4, 4)]
    key = vtk.vtkQuadratureSchemeDefinition.QUADRATURE_OFFSET_ARRAY_NAME()
    assert read.GetFieldData().GetArray("f").GetInformation().Get(key) == "QuadratureOffset"
    np.testing.assert_array_equal(vtk_to_numpy(read.GetFieldData().GetArray("f")),
                                  vtk_to_numpy(expected.GetFieldData().GetArray("f")))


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


def test_a_vector_field_holding_an_infinity_is_written_and_read_back(tmp_path):
    """VTK's writer stores the norm range of such a field as "inf", which its reader reports as an
    error while it reads the field whole."""
    values = np.array([[1.0, 2.0, 3.0], [np.inf, 0.0, 0.0], [np.nan, -np.inf, 0.0]])
    read = export.read_vtu(export.write_vtu(triangle_grid(u=values), tmp_path / "diverged"))
    np.testing.assert_array_equal(vtk_to_numpy(read.GetPointData().GetArray("u")), values)


# --- files of VTK's writer and of other writers, read exactly as VTK reads them ---------------


def information_record(array):
    """The information keys of an array (cached per-component ranges aside) with their values."""
    info, found = array.GetInformation(), []
    keys = vtk.vtkInformationIterator()
    keys.SetInformation(info)
    keys.InitTraversal()
    while not keys.IsDoneWithTraversal():
        key = keys.GetCurrentKey()
        if not key.IsA("vtkInformationInformationVectorKey"):
            value = info.Get(key)
            plain = isinstance(value, (str, int, float, tuple))
            found.append((key.GetLocation(), key.GetName(), repr(value) if plain else type(value).__name__))
        keys.GoToNextItem()
    return sorted(found)


def array_record(array):
    """Everything a file gives an array: class, name, type, shape, component names, the values as
    bytes (bits and strings one by one) and its information keys."""
    if array is None:
        return None
    n = array.GetNumberOfComponents()
    if array.IsA("vtkBitArray") or array.IsA("vtkStringArray"):
        values = [array.GetValue(i) for i in range(array.GetNumberOfValues())]
    else:
        values = vtk_to_numpy(array).tobytes()
    return {"class": array.GetClassName(), "name": array.GetName(), "type": array.GetDataType(), "components": n,
            "tuples": array.GetNumberOfTuples(), "component names": [array.GetComponentName(c) for c in range(n)],
            "values": values, "information": information_record(array)}


class AnyClass:
    """Equal to every class name: the widening promises a 64-bit float array, not its class."""

    def __eq__(self, other):
        return True


def widened_record(array):
    """What read_vtu makes of a 2-component point array: 3 components, the third 0; numbers become
    64-bit floats without component names, bits stay bits."""
    record = array_record(array)
    if record["components"] != 2 or not array.IsA("vtkDataArray"):
        return record
    record.update(components=3, information=[])
    if array.IsA("vtkBitArray"):
        values = record["values"]
        record["values"] = [v for i in range(0, len(values), 2) for v in values[i:i + 2] + [0]]
        record["component names"] += [None]
        return record
    values = vtk_to_numpy(array).astype(np.float64)
    record.update({"class": AnyClass(), "type": vtk.VTK_DOUBLE, "component names": [None] * 3,
                   "values": np.column_stack([values, np.zeros(len(values))]).tobytes()})
    return record


def data_record(data, widened=False):
    arrays = [data.GetAbstractArray(i) for i in range(data.GetNumberOfArrays())]
    record = {"arrays": [widened_record(a) if widened else array_record(a) for a in arrays]}
    if isinstance(data, vtk.vtkDataSetAttributes):
        active = [data.GetAbstractAttribute(k) for k in range(vtk.vtkDataSetAttributes.NUM_ATTRIBUTES)]
        record["active attributes"] = [None if a is None else a.GetName() for a in active]
    return record


def cells_record(cells):
    return None if cells is None else [array_record(cells.GetOffsetsArray()), array_record(cells.GetConnectivityArray())]


def grid_record(grid, widened=False):
    return {"points": array_record(grid.GetPoints().GetData()) if grid.GetPoints() else None,
            "cells": cells_record(grid.GetCells()), "types": array_record(grid.GetCellTypes()),
            "faces": cells_record(grid.GetPolyhedronFaces()),
            "face locations": cells_record(grid.GetPolyhedronFaceLocations()),
            "point data": data_record(grid.GetPointData(), widened), "cell data": data_record(grid.GetCellData()),
            "field data": data_record(grid.GetFieldData())}


def differences(got, expected, where=""):
    """The places (as "point data/arrays[3]/values") where two records differ."""
    if isinstance(got, dict) and isinstance(expected, dict):
        return [d for k in {**got, **expected} for d in differences(got.get(k), expected.get(k), f"{where}/{k}")]
    if (isinstance(got, list) and isinstance(expected, list) and len(got) == len(expected)
            and any(isinstance(x, dict) for x in got + expected)):
        return [d for i, (a, b) in enumerate(zip(got, expected)) for d in differences(a, b, f"{where}[{i}]")]
    return [] if got == expected else [where]


def plain_vtk_read(path):
    reader = vtk.vtkXMLUnstructuredGridReader()
    reader.SetFileName(str(path))
    reader.Update()
    return reader.GetOutput()


def assert_read_as_vtk_reads(path):
    """read_vtu gives the grid of plain VTK's reader, array by array and bit by bit, but for the
    widening of 2-component point arrays; returns read_vtu's grid."""
    expected = plain_vtk_read(path)
    assert expected.GetNumberOfPoints() > 0
    grid = export.read_vtu(path)
    assert differences(grid_record(grid), grid_record(expected, widened=True)) == []
    return grid


# Every cell family: the linear and quadratic cells by type and point count; Lagrange and Bezier
# cells of each shape by orders (stated as HigherOrderDegrees) and point count, three of the last
# four of orders that differ by direction; polyhedra by faces.
LINEAR_CELLS = {0: 0, 1: 1, 2: 3, 3: 2, 4: 4, 5: 3, 6: 5, 7: 5, 8: 4, 9: 4, 10: 4, 11: 8, 12: 8, 13: 6, 14: 5, 15: 10,
                16: 12, 41: 6}
QUADRATIC_CELLS = {21: 3, 22: 6, 23: 8, 24: 10, 25: 20, 26: 15, 27: 13, 28: 9, 29: 27, 30: 6, 31: 12, 32: 18,
                   33: 24, 34: 7, 35: 4, 36: 6, 37: 19}
# shape (curve 0, triangle 1, quadrilateral 2, tetrahedron 3, hexahedron 4, wedge 5), orders, points
HIGHER_ORDER_CELLS = [(0, (3, 0, 0), 4), (1, (3, 3, 0), 10), (2, (2, 2, 0), 9), (3, (2, 2, 2), 10), (4, (2, 2, 2), 27),
                      (5, (2, 2, 2), 18), (0, (5, 0, 0), 6), (2, (2, 3, 0), 12), (4, (1, 2, 3), 24), (5, (2, 2, 1), 12)]
TETRA_FACES = [[0, 1, 2], [0, 3, 1], [1, 3, 2], [2, 3, 0]]
CUBE_FACES = [[0, 3, 2, 1], [4, 5, 6, 7], [0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [3, 0, 4, 7]]

NUMERIC_ARRAYS = [("vtkFloatArray", "float32"), ("vtkDoubleArray", "float64"), ("vtkCharArray", "int8"),
                  ("vtkSignedCharArray", "int8"), ("vtkUnsignedCharArray", "uint8"), ("vtkShortArray", "int16"),
                  ("vtkUnsignedShortArray", "uint16"), ("vtkIntArray", "int32"), ("vtkUnsignedIntArray", "uint32"),
                  ("vtkLongArray", "int64"), ("vtkUnsignedLongArray", "uint64"), ("vtkLongLongArray", "int64"),
                  ("vtkUnsignedLongLongArray", "uint64"),
                  # ids within 32 bits: a file of Int32 ids cannot hold others
                  ("vtkIdTypeArray", "int32")]
STRINGS = ["", "a", "\u00fc\u2013\u5b57", "x" * 1500, "with space", "tab\tand\nnewline", "z" * 1023]


def vtk_array(cls, values, components=1, name=None, component_names=()):
    array = getattr(vtk, cls)()
    array.SetNumberOfComponents(components)
    values = list(values) if cls in ("vtkBitArray", "vtkStringArray") else np.asarray(values).reshape(-1)
    array.SetNumberOfTuples(len(values) // components)
    if isinstance(values, list):
        for i, value in enumerate(values):
            array.SetValue(i, value if cls == "vtkStringArray" else int(value))
    else:
        vtk_to_numpy(array).reshape(-1)[:] = values
    array.SetName(name)
    for c, component in enumerate(component_names):
        if component is not None:
            array.SetComponentName(c, component)
    return array


def extreme_values(dtype, n, rng):
    """n values of `dtype`, its extremes first (for reals NaN, the infinities, -0, a subnormal)."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        info = np.finfo(dtype)
        special = np.array([np.nan, np.inf, -np.inf, -0.0, info.tiny / 4, info.max, info.min, info.eps], dtype)
        values = (rng.standard_normal(n) * 100).astype(dtype)
    else:
        info = np.iinfo(dtype)
        special = np.array([info.min, info.max, 0, 1], dtype)
        values = rng.integers(info.min, info.max, size=n, dtype=dtype, endpoint=True)
    k = min(n, len(special))
    values[:k] = special[:k]
    return values


def arrays_of_every_kind(n, rng, prefix, component_counts, bit_components):
    """For n tuples: one array of every numeric class, with the component counts taken in turn
    (every other array with some components named), bit arrays and a string array."""
    made = []
    for k, (cls, dtype) in enumerate(NUMERIC_ARRAYS):
        c = component_counts[k % len(component_counts)]
        names = [f"{prefix}{k}.{j}" if (k + j) % 3 else None for j in range(c)] if k % 2 else ()
        made.append(vtk_array(cls, extreme_values(dtype, n * c, rng), c, f"{prefix}{cls[3:-5]}-{c}", names))
    made += [vtk_array("vtkBitArray", rng.integers(0, 2, n * c), c, f"{prefix}bits-{c}") for c in bit_components]
    made.append(vtk_array("vtkStringArray", (STRINGS + [f"s{i}" for i in range(n)])[:n], 1, f"{prefix}strings"))
    return made


def grid_of_every_kind(polyhedra=True, bit_components=(1, 2, 3)):
    """A grid of every cell family holding arrays of every kind as point, cell and field data, and
    an array for every active attribute."""
    rng = np.random.default_rng(0)
    layout = [(t, n, None, (1, 1, 1)) for t, n in LINEAR_CELLS.items()]
    layout += [(t, n, None, (2, 2, 2)) for t, n in QUADRATIC_CELLS.items()]
    layout += [(base + shape, n, None, orders) for base in (68, 75) for shape, orders, n in HIGHER_ORDER_CELLS]
    if polyhedra:
        layout.insert(5, (42, 4, TETRA_FACES, (1, 1, 1)))
        layout.append((42, 8, CUBE_FACES, (1, 1, 1)))
    n_points, n_cells = sum(n for _, n, _, _ in layout), len(layout)
    grid = vtk.vtkUnstructuredGrid()
    grid.SetPoints(vtk.vtkPoints())
    grid.GetPoints().SetData(numpy_to_vtk(rng.standard_normal((n_points, 3)), deep=True))
    first = 0
    for cell_type, n, faces, _ in layout:
        ids = list(range(first, first + n))
        if faces is None:
            grid.InsertNextCell(cell_type, n, ids)
        else:
            stream = vtk.vtkIdList()
            for v in [len(faces)] + [x for f in faces for x in [len(f)] + [ids[i] for i in f]]:
                stream.InsertNextId(v)
            grid.InsertNextCell(cell_type, stream)
        first += n

    points, cells, field = grid.GetPointData(), grid.GetCellData(), grid.GetFieldData()
    for data, n, prefix, counts in ((points, n_points, "p-", [1, 2, 3, 9]), (cells, n_cells, "c-", [1, 3, 2, 9]),
                                    (field, 5, "f-", [2, 1, 9, 3])):
        for array in arrays_of_every_kind(n, rng, prefix, counts, bit_components):
            data.AddArray(array)
    field.AddArray(vtk_array("vtkDoubleArray", [], 1, "f-empty"))
    attributes = [
        (points, "SCALARS", "vtkUnsignedCharArray", rng.integers(0, 256, n_points * 3), 3, "colours", ()),
        (points, "VECTORS", "vtkFloatArray", rng.standard_normal(n_points * 3), 3, "velocity", ("u", "v", "w")),
        (points, "NORMALS", "vtkDoubleArray", rng.standard_normal(n_points * 3), 3, "normals", ()),
        (points, "TCOORDS", "vtkFloatArray", rng.random(n_points * 2), 2, "uv", ("s", "t")),
        (points, "TENSORS", "vtkDoubleArray", rng.standard_normal(n_points * 9), 9, "stress", TENSOR_COMPONENT_NAMES),
        (points, "GLOBALIDS", "vtkIdTypeArray", np.arange(n_points) + 1000, 1, "global ids", ()),
        (points, "PEDIGREEIDS", "vtkLongLongArray", np.arange(n_points) * 3, 1, "pedigree ids", ()),
        (points, "EDGEFLAG", "vtkUnsignedCharArray", rng.integers(0, 2, n_points), 1, "edges", ()),
        (points, "TANGENTS", "vtkDoubleArray", rng.standard_normal(n_points * 3), 3, "tangents", ()),
        (points, "RATIONALWEIGHTS", "vtkDoubleArray", 0.5 + rng.random(n_points), 1, "weights", ()),
        (points, "PROCESSIDS", "vtkIntArray", np.zeros(n_points), 1, "ranks", ()),
        (cells, "HIGHERORDERDEGREES", "vtkIntArray", [d for *_, orders in layout for d in orders], 3, "orders", ()),
        (cells, "SCALARS", "vtkFloatArray", rng.random(n_cells), 1, "quality", ()),
        (cells, "VECTORS", "vtkDoubleArray", rng.random(n_cells * 3), 3, "flux", ()),
        (cells, "GLOBALIDS", "vtkIdTypeArray", np.arange(n_cells), 1, "cell ids", ()),
        (cells, "PEDIGREEIDS", "vtkIntArray", np.arange(n_cells) * 7, 1, "origin", ()),
    ]
    for data, kind, cls, values, components, name, names in attributes:
        data.AddArray(vtk_array(cls, values, components, name, names))
        data.SetActiveAttribute(name, getattr(vtk.vtkDataSetAttributes, kind))
    points.GetArray("velocity").GetInformation().Set(vtk.vtkDataArray.UNITS_LABEL(), "m/s")
    return grid


@pytest.fixture(scope="module")
def grids_of_every_kind():
    # VTK's reader misreads multi-component bit arrays and polyhedra of several pieces (see below).
    return {1: grid_of_every_kind(), 3: grid_of_every_kind(polyhedra=False, bit_components=(1,))}


MODES = ["ascii", "binary", "appended", "raw"]  # raw: appended without base64
COMPRESSORS = ["None", "ZLib", "LZ4", "LZMA"]
HEADERS = ["UInt32", "UInt64"]
ID_TYPES = ["Int32", "Int64"]


def writer_cases():
    """Every compressor in every data mode, with each header and id type beside each of them;
    blocks smaller than VTK's default (the writer makes them multiples of 8) wherever data is
    compressed; and files of several pieces."""
    cases = [(m, c, HEADERS[(i + j) % 2], ID_TYPES[(i + j // 2) % 2], None, 1)
             for i, m in enumerate(MODES) for j, c in enumerate(COMPRESSORS)]
    # LZMA takes a second for blocks of 32 bytes: it has blocks of 1000 only.
    cases += [(m, c, HEADERS[(i + j + k) % 2], ID_TYPES[(i + k) % 2], block, 1)
              for i, m in enumerate(MODES[1:]) for j, c in enumerate(COMPRESSORS[1:])
              for k, block in enumerate([1000, 32]) if not (c == "LZMA" and block == 32)]
    cases += [(m, c, HEADERS[i % 2], ID_TYPES[i // 2], None, 3) for i, (m, c) in enumerate(zip(MODES, COMPRESSORS))]
    return cases


def writer_case_id(case):
    mode, compressor, header, ids, block, pieces = case
    text = f"{mode}, {compressor.lower()}, {header} headers, {ids} ids"
    return text + (f", blocks of {block}" if block else "") + (f", {pieces} pieces" if pieces > 1 else "")


def write_with_vtk(grid, path, mode, compressor="None", header="UInt32", ids="Int64", block=None, pieces=1):
    writer = vtk.vtkXMLUnstructuredGridWriter()
    writer.SetFileName(str(path))
    writer.SetInputData(grid)
    getattr(writer, "SetDataModeTo" + ("Appended" if mode == "raw" else mode.capitalize()))()
    writer.SetEncodeAppendedData(mode != "raw")
    getattr(writer, "SetCompressorTypeTo" + compressor)()
    getattr(writer, "SetHeaderTypeTo" + header)()
    getattr(writer, "SetIdTypeTo" + ids)()
    if block:
        writer.SetBlockSize(block)
    writer.SetNumberOfPieces(pieces)
    assert writer.Write() == 1
    return path


@pytest.mark.parametrize("case", writer_cases(), ids=writer_case_id)
def test_files_of_vtks_writer_read_as_vtk_reads_them(tmp_path, grids_of_every_kind, case):
    path = write_with_vtk(grids_of_every_kind[case[-1]], tmp_path / "a.vtu", *case)
    grid = assert_read_as_vtk_reads(path)
    assert grid.GetNumberOfCells() == grids_of_every_kind[case[-1]].GetNumberOfCells() * case[-1]


# Byte streams as other writers lay them out: a minimal writer of one piece whose data blocks are
# encoded as each writer encodes them.

VTK_WORD_TYPES = {"int8": "Int8", "uint8": "UInt8", "int16": "Int16", "uint16": "UInt16", "int32": "Int32",
                  "uint32": "UInt32", "int64": "Int64", "uint64": "UInt64", "float32": "Float32",
                  "float64": "Float64"}
HEADER_WORDS = {"UInt32": "<u4", "UInt64": "<u8"}


def block_bytes(values):
    """The bytes of a binary block; a list of strings as NUL-ended strings."""
    if isinstance(values, list):
        return b"".join(v.encode() + b"\0" for v in values)
    return np.ascontiguousarray(values).tobytes()


def b64(data):
    return base64.b64encode(data).decode()


def ascii_block(values):
    return "ascii", " ".join(map(str, block_bytes(values) if isinstance(values, list) else np.ravel(values).tolist()))


def binary_block(header="UInt32", apart=False):
    """Inline base64 of the byte count and the bytes, encoded as one (as VTK does) or apart (uvw)."""

    def encode(values):
        data = block_bytes(values)
        head = np.array([len(data)], HEADER_WORDS[header]).tobytes()
        return "binary", b64(head) + b64(data) if apart else b64(head + data)

    return encode


def compressed_block(compressor, block, header="UInt32", full_last_block=False):
    """Inline base64 compressed in blocks of `block` bytes by VTK's own `compressor`; a last block
    as long as the others is stated as 0 bytes (as VTK does) or as its size (`full_last_block`,
    as meshio does)."""
    engine = getattr(vtk, compressor)()

    def encode(values):
        data = block_bytes(values)
        blocks = [data[i:i + block] for i in range(0, len(data), block)]
        last = len(blocks[-1]) if blocks else 0
        if last == block and not full_last_block:
            last = 0
        packed = [vtk_to_numpy(engine.Compress(b, len(b))).tobytes() for b in blocks]
        head = np.array([len(blocks), block, last] + [len(p) for p in packed], HEADER_WORDS[header]).tobytes()
        return "binary", b64(head) + b64(b"".join(packed))

    return encode


def hand_made_array(name, values, encode, extra=""):
    if isinstance(values, list):
        word, components, extra = "String", 1, extra + f' NumberOfTuples="{len(values)}"'
    else:
        values = np.asarray(values)
        word, components = VTK_WORD_TYPES[values.dtype.name], 1 if values.ndim == 1 else values.shape[1]
    data_format, text = encode(values)
    named = "" if name is None else f' Name="{name}"'
    return (f'<DataArray type="{word}"{named} NumberOfComponents="{components}" format="{data_format}"{extra}>\n'
            f"{text}\n</DataArray>\n")


def hand_made_file(points, connectivity, offsets, types, encode, point_data=(), cell_data=(), field_data=(),
                   faces=None, face_offsets=None, version="1.0", declaration='<?xml version="1.0"?>', root="",
                   point_marks="", cell_marks=""):
    """The text of a .vtu file of one piece; each data entry is (name, values[, more attributes])."""

    def arrays(entries):
        return "".join(hand_made_array(*entry[:2], encode, *entry[2:]) for entry in entries)

    cells = [("connectivity", connectivity), ("offsets", offsets), ("types", np.asarray(types, np.uint8))]
    if faces is not None:
        cells += [("faces", faces), ("faceoffsets", face_offsets)]
    field = f"<FieldData>\n{arrays(field_data)}</FieldData>\n" if field_data else ""
    return (f'{declaration}\n<VTKFile type="UnstructuredGrid" version="{version}" byte_order="LittleEndian"{root}>\n'
            f'<UnstructuredGrid>\n{field}<Piece NumberOfPoints="{len(points)}" NumberOfCells="{len(types)}">\n'
            f"<PointData{point_marks}>\n{arrays(point_data)}</PointData>\n"
            f"<CellData{cell_marks}>\n{arrays(cell_data)}</CellData>\n"
            f"<Points>\n{hand_made_array(None, points, encode)}</Points>\n<Cells>\n{arrays(cells)}</Cells>\n"
            "</Piece>\n</UnstructuredGrid>\n</VTKFile>\n")


def tetrahedra(rng, n_cells=50, strings=True):
    """Tetrahedra with arrays of several word sizes (words span the blocks of odd sizes)."""
    n = 4 * n_cells
    content = dict(points=rng.standard_normal((n, 3)), connectivity=np.arange(n, dtype=np.int64),
                   offsets=np.arange(4, n + 1, 4, dtype=np.int64), types=[10] * n_cells,
                   point_data=[("temperature", rng.standard_normal(n).astype(np.float32)),
                               ("velocity", rng.standard_normal((n, 3))),
                               ("flags", rng.integers(-2**15, 2**15, n, dtype=np.int16)),
                               ("plane", rng.standard_normal((n, 2)).astype(np.float32)),
                               ("ids", rng.integers(-2**62, 2**62, n, dtype=np.int64))],
                   cell_data=[("region", rng.integers(0, 9, n_cells, dtype=np.int32))],
                   field_data=[("time", np.array([0.5, 1.5]), ' NumberOfTuples="2"')])
    if strings:
        content["cell_data"].append(("names", [f"cell {i}" for i in range(n_cells)]))
        content["field_data"].append(("labels", ["one", "", "x" * 3000, "\u00fc"]))
    return content


# curve of order 3, triangle 2, quadrilateral 2, tetrahedron 3, hexahedron 2, wedge 2
LAGRANGE_CELLS = [(68, 4), (69, 6), (70, 9), (71, 20), (72, 27), (73, 18)]


def higher_order(rng, bezier=False):
    n = sum(k for _, k in LAGRANGE_CELLS)
    return dict(points=rng.standard_normal((n, 3)), connectivity=np.arange(n, dtype=np.int64),
                offsets=np.cumsum([k for _, k in LAGRANGE_CELLS]), types=[t + 7 * bezier for t, _ in LAGRANGE_CELLS],
                point_data=[("u", rng.standard_normal((n, 3)))],
                cell_data=[("order", np.array([3, 2, 2, 3, 2, 2], np.int32))])


def anisotropic_bezier(rng, weights="weights", orders="orders"):
    """A Bezier quadrilateral of orders 2 and 3 and a hexahedron of orders 1, 2 and 3."""
    return dict(points=rng.standard_normal((36, 3)), connectivity=np.arange(36, dtype=np.int64),
                offsets=np.array([12, 36]), types=[77, 79], point_data=[(weights, 0.5 + rng.random(36))],
                cell_data=[(orders, np.array([[2, 3, 0], [1, 2, 3]], np.int32))])


def polyhedra(rng, dtype=np.int64):
    """A tetrahedron and a cube as polyhedra in the older face layout, a tetrahedron between them."""
    faces, ends = [], []
    for first, shape in ((0, TETRA_FACES), (8, CUBE_FACES)):
        faces += [len(shape)] + [v for f in shape for v in [len(f)] + [first + i for i in f]]
        ends.append(len(faces))
    return dict(points=rng.standard_normal((16, 3)), connectivity=np.arange(16, dtype=dtype),
                offsets=np.array([4, 8, 16], dtype), types=[42, 10, 42], faces=np.array(faces, dtype),
                face_offsets=np.array([ends[0], -1, ends[1]], dtype), point_data=[("p", rng.standard_normal(16))],
                cell_data=[("c", np.arange(3.0))])


def other_writers_files():
    """name: the bytes of a file laid out as some other writer lays it out."""
    rng = np.random.default_rng(7)
    files = {}
    for header in HEADERS:
        files[f"uvw: a {header} byte count encoded apart from the data"] = hand_made_file(
            **tetrahedra(rng, strings=False), encode=binary_block(header, apart=True), root=f' header_type="{header}"')
    for compressor in ("vtkZLibDataCompressor", "vtkLZ4DataCompressor", "vtkLZMADataCompressor"):
        for block, header in ((37, "UInt32"), (1004, "UInt64")):
            files[f"{compressor[3:-14].lower()} blocks of {block} bytes, {header} headers"] = hand_made_file(
                **tetrahedra(rng), encode=compressed_block(compressor, block, header),
                root=f' header_type="{header}" compressor="{compressor}"')
    zlib = ' compressor="vtkZLibDataCompressor"'
    files["meshio: a full last block stated as its size"] = hand_made_file(
        **tetrahedra(rng), encode=compressed_block("vtkZLibDataCompressor", 800, full_last_block=True), root=zlib)
    latin = tetrahedra(rng)
    latin["point_data"] = [("Temperatur in \u00b0C", latin["point_data"][0][1]),
                           ("Geschwindigkeit", latin["point_data"][1][1],
                            ' ComponentName0="\u00fc" ComponentName1="\u00e9" ComponentName2="\u00df"')]
    latin["field_data"] = [("Ma\u00dfe", np.array([1.0, 2.0]), ' NumberOfTuples="2"')]
    files["an ISO-8859-1 declaration with Latin-1 names"] = hand_made_file(
        **latin, encode=ascii_block, declaration='<?xml version="1.0" encoding="ISO-8859-1"?>').encode("latin-1")
    files["dolfinx: Lagrange cells in ASCII"] = hand_made_file(**higher_order(rng), encode=ascii_block)
    files["meshio: Lagrange cells, zlib"] = hand_made_file(
        **higher_order(rng), encode=compressed_block("vtkZLibDataCompressor", 32768, full_last_block=True), root=zlib)
    bezier = higher_order(rng, bezier=True)
    bezier["point_data"].append(("weights", 0.5 + rng.random(len(bezier["points"]))))
    bezier["cell_data"] = [("orders", np.array([[3, 0, 0], [2, 2, 0], [2, 2, 0], [3, 3, 3], [2, 2, 2], [2, 2, 2]],
                                               np.int32))]
    files["Bezier cells with rational weights and their orders"] = hand_made_file(
        **bezier, encode=binary_block(), version="2.2", point_marks=' RationalWeights="weights"',
        cell_marks=' HigherOrderDegrees="orders"')
    files["Bezier cells of orders that differ by direction"] = hand_made_file(
        **anisotropic_bezier(rng), encode=ascii_block, version="2.2", point_marks=' RationalWeights="weights"',
        cell_marks=' HigherOrderDegrees="orders"')
    # An older file: the array named HigherOrderDegrees states the orders, marked or not.
    files["meshio: Bezier cells of orders that differ by direction, in arrays named for them"] = hand_made_file(
        **anisotropic_bezier(rng, "RationalWeights", "HigherOrderDegrees"), encode=ascii_block, version="0.1")
    files["polyhedra in the older face layout, ASCII"] = hand_made_file(**polyhedra(rng), encode=ascii_block)
    files["polyhedra in the older face layout, lz4 blocks of 37 bytes, Int32 ids"] = hand_made_file(
        **polyhedra(rng, np.int32), encode=compressed_block("vtkLZ4DataCompressor", 37),
        root=' compressor="vtkLZ4DataCompressor"')
    return {name: text if isinstance(text, bytes) else text.encode() for name, text in files.items()}


OTHER_WRITERS = other_writers_files()


@pytest.mark.parametrize("name", list(OTHER_WRITERS))
def test_files_of_other_writers_read_as_vtk_reads_them(tmp_path, name):
    path = tmp_path / "a.vtu"
    path.write_bytes(OTHER_WRITERS[name])
    assert_read_as_vtk_reads(path)


def test_names_in_a_latin_1_file_are_read_as_text(tmp_path):
    path = tmp_path / "a.vtu"
    path.write_bytes(OTHER_WRITERS["an ISO-8859-1 declaration with Latin-1 names"])
    grid = export.read_vtu(path)
    velocity = grid.GetPointData().GetArray("Geschwindigkeit")
    assert [a.GetName() for a in point_arrays(grid)] == ["Temperatur in \u00b0C", "Geschwindigkeit"]
    assert component_names(velocity) == ["\u00fc", "\u00e9", "\u00df"]
    assert grid.GetFieldData().GetAbstractArray(0).GetName() == "Ma\u00dfe"


def misread_files(directory):
    """name: (a file that plain VTK's reader reads without an error into a grid that does not hold
    what the file holds, what in that grid is wrong)."""
    rng = np.random.default_rng(3)
    pieces = write_with_vtk(grid_of_every_kind(bit_components=(1,)), directory / "pieces.vtu", "binary", pieces=3)
    bits = write_with_vtk(grid_of_every_kind(polyhedra=False, bit_components=(2,)), directory / "bits.vtu", "binary",
                          pieces=3)
    strings = directory / "strings.vtu"
    strings.write_text(hand_made_file(**tetrahedra(rng), encode=binary_block(apart=True)))
    unmarked = directory / "unmarked.vtu"
    unmarked.write_text(hand_made_file(**anisotropic_bezier(rng), encode=ascii_block, version="2.2"))
    return {
        # The face point ids of the later pieces are not moved past the points of the earlier ones.
        "polyhedra in 3 pieces": (pieces, "as VTK's reader reads it, a face of cell 62 names point 10, which is not one of the"
                                          " cell's points"),
        # Tuples are counted as values after the first piece.
        "2-component bit arrays in 3 pieces": (bits, "as VTK's reader reads it, point array 'p-bits-2' has "),
        "uvw: a string array's byte count encoded apart": (strings, "it declares 200 points and 50 cells, but the"
                                                                    " reader made 0 points and 0 cells"),
        # An array of another name that is not marked as HigherOrderDegrees states no orders.
        "Bezier cells of orders that differ by direction, not marked": (unmarked, "as VTK's reader reads it, cell 0 has 12 points,"
                                                                                  " which do not fit the orders of"
                                                                                  " its cell type"),
    }


@pytest.fixture(scope="module")
def misread(tmp_path_factory):
    return misread_files(tmp_path_factory.mktemp("misread"))


@pytest.mark.parametrize("name", ["polyhedra in 3 pieces", "2-component bit arrays in 3 pieces",
                                  "uvw: a string array's byte count encoded apart",
                                  "Bezier cells of orders that differ by direction, not marked"])
def test_files_that_vtk_misreads_raise_naming_the_file(misread, name):
    path, message = misread[name]
    with pytest.raises(OSError) as raised:
        export.read_vtu(path)
    assert repr(str(path)) in str(raised.value) and message in str(raised.value)


NGSOLVE_OUTPUTS = {"2D, order 1": (2, 1, "double"), "2D, order 2": (2, 2, "single"), "3D, order 1": (3, 1, "single"),
                   "3D, order 2": (3, 2, "double")}


@pytest.fixture(scope="module")
def ngsolve_outputs(tmp_path_factory):
    """Files of NGSolve's VTKOutput: raw appended data, 2D vectors of 2 components."""
    import ngsolve as ngs
    from ngsolve import x, y, z
    from ngsolve.meshes import MakeStructured2DMesh, MakeStructured3DMesh

    directory = tmp_path_factory.mktemp("ngsolve")
    meshes = {2: MakeStructured2DMesh(quads=False, nx=2, ny=2), 3: MakeStructured3DMesh(hexes=True, nx=1, ny=1, nz=2)}
    fields = {2: ([x * y, ngs.CF((x, y))], ["p", "u"]),
              3: ([x * y * z, ngs.CF((x, y, z)), ngs.CF((x, y, z, y, z, x, z, x, y), dims=(3, 3))], ["p", "u", "s"])}
    made = {}
    for name, (dim, order, floatsize) in NGSOLVE_OUTPUTS.items():
        stem = directory / f"{dim}d-{order}"
        coefs, names = fields[dim]
        ngs.VTKOutput(meshes[dim], coefs=coefs, names=names, filename=str(stem), subdivision=2 - order, order=order,
                      floatsize=floatsize).Do()
        made[name] = stem.with_suffix(".vtu")
    return made


@pytest.mark.parametrize("name", list(NGSOLVE_OUTPUTS))
def test_files_of_ngsolve_read_as_vtk_reads_them(ngsolve_outputs, name):
    dim, order, _ = NGSOLVE_OUTPUTS[name]
    grid = assert_read_as_vtk_reads(ngsolve_outputs[name])
    assert [(a.GetName(), a.GetNumberOfComponents()) for a in point_arrays(grid)][:2] == [("p", 1), ("u", 3)]
    types = set(vtk_to_numpy(grid.GetCellTypes()).tolist())
    # linear cells, or quadratic triangles and hexahedra
    assert max(types) < 21 if order == 1 else types == {2: {22}, 3: {25}}[dim]


# --- names that write_vtu writes and reads back, or refuses before writing --------------------

KEPT_NAMES = ['"', "<", ">", "&", "'", "a\tb", "a\nb", "a\rb", "a\r\nb", "\x7f", "&amp;", "&#9;", "a]]>b",
              " padded ", "temp\u00e9rature \u2713 \u6e29\u5ea6 \U0001f600", "n" * 100_000]


def named_grid(name, component=None, cls="vtkDoubleArray", kind="Point"):
    """A one-triangle grid with one array named `name` (3 components for point and cell data, the
    first named `component`) in the point, cell or field data."""
    grid = triangle_grid()
    n = {"Point": 3, "Cell": 1, "Field": 2}[kind]
    if cls == "vtkStringArray":
        array = vtk_array(cls, [f"v{i}" for i in range(n)], 1, name)
    elif cls == "vtkVariantArray":
        array = vtk.vtkVariantArray()
        array.SetName(name)
        for i in range(n):
            array.InsertNextValue(vtk.vtkVariant(i))
    else:
        array = vtk_array(cls, np.arange(3 * n) % 2, 3, name, [component])
    getattr(grid, f"Get{kind}Data")().AddArray(array)
    return grid


def names_and_values(grid):
    """The name, component names and values of every array of the grid, by kind of data."""
    return {kind: [(r["name"], r["component names"], r["values"], r["type"]) for r in data_record(data)["arrays"]]
            for kind, data in (("point", grid.GetPointData()), ("cell", grid.GetCellData()),
                               ("field", grid.GetFieldData()))}


@pytest.fixture(scope="module")
def grid_of_kept_names():
    """For every name: point, cell and field arrays of numbers, strings and bits under it (and under
    it with a suffix), their components named by it."""
    grid = triangle_grid()
    for k, name in enumerate(KEPT_NAMES):
        for data, n in ((grid.GetPointData(), 3), (grid.GetCellData(), 1), (grid.GetFieldData(), 2)):
            data.AddArray(vtk_array("vtkDoubleArray", np.arange(3.0 * n) + k, 3, name, [name, None, name + "z"]))
            data.AddArray(vtk_array("vtkStringArray", [name] * n, 1, name + " strings"))
            data.AddArray(vtk_array("vtkBitArray", [k % 2] * 3 * n, 3, name + " bits", [None, name]))
    return grid


def test_names_that_xml_must_escape_are_written_and_read_back(tmp_path, grid_of_kept_names):
    path = export.write_vtu(grid_of_kept_names, tmp_path / "names")
    grid = assert_read_as_vtk_reads(path)
    assert names_and_values(grid) == names_and_values(grid_of_kept_names)


def test_an_empty_component_name_reads_back_as_none(tmp_path):
    read = export.read_vtu(export.write_vtu(named_grid("a", component=""), tmp_path / "a"))
    assert component_names(read.GetPointData().GetArray("a")) == [None, None, None]


REFUSED_NAMES = [("\x01", "has a name with a control character, which XML cannot hold"),
                 ("a\x1fb", "has a name with a control character, which XML cannot hold"),
                 ("\ufffe", "has a name with a control character, which XML cannot hold"),
                 ("", "has no name, which a .vtu file needs to read it back"),
                 (None, "has no name, which a .vtu file needs to read it back")]


@pytest.mark.parametrize("kind", ["Point", "Cell", "Field"])
@pytest.mark.parametrize(
    "name, component, cls, why",
    [(name, None, "vtkDoubleArray", why) for name, why in REFUSED_NAMES]
    + [("s", None, "vtkStringArray", None), ("b", None, "vtkBitArray", None)]
    + [("c", "\x02", "vtkDoubleArray", "has a component name that XML cannot hold"),
       ("v", None, "vtkVariantArray", "is a vtkVariantArray, which a .vtu file does not hold")],
    ids=["control character", "control character inside", "non-character", "empty name", "no name",
         "strings named by a control character", "bits named by a control character", "component name",
         "variant array"])
def test_names_and_arrays_no_file_holds_are_refused_before_writing(tmp_path, kind, name, component, cls, why):
    if why is None:  # a string or bit array under a name with a control character
        name, why = name + "\x03", REFUSED_NAMES[0][1]
    with pytest.raises(ValueError) as raised:
        export.write_vtu(named_grid(name, component, cls, kind), tmp_path / "a")
    which = "0" if name is None else repr(name)
    assert str(raised.value) == f"Cannot write {tmp_path / 'a.vtu'}: {kind.lower()} array {which} {why}"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("kind", ["Point", "Cell", "Field"])
def test_two_arrays_of_one_name_are_refused_before_writing(tmp_path, kind):
    grid = named_grid("a", kind=kind)
    data = getattr(grid, f"Get{kind}Data")()
    data.AddArray(vtk_array("vtkIntArray", [0] * data.GetAbstractArray(0).GetNumberOfValues(), 3, "b"))
    data.GetAbstractArray(1).SetName("a")
    with pytest.raises(ValueError) as raised:
        export.write_vtu(grid, tmp_path / "a")
    assert str(raised.value) == (f"Cannot write {tmp_path / 'a.vtu'}: {kind.lower()} array 'a' has the name of an"
                                 f" earlier {kind.lower()} array, which the file would lose")
    assert list(tmp_path.iterdir()) == []


def test_strings_as_pedigree_ids_are_refused_before_writing(child, tmp_path):
    """VTK's writer takes every active attribute for a numeric array: it crashes on strings."""
    done = child("write_refused", "string_pedigree_ids", ["Point"], str(tmp_path / "a"))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == (f"Cannot write {tmp_path / 'a.vtu'}: point array 'ids' is a"
                                   " vtkStringArray marked as an active attribute, which VTK's writer cannot write")
    assert list(tmp_path.iterdir()) == []


def words_and_values(grid, widened=False):
    """Name, component names, word (NumPy's, or the class of bits and strings) and values of every
    array: the file's sized words stand for VTK's types (char as signed char, long as long long)."""
    made = {}
    for kind, data in (("point", grid.GetPointData()), ("cell", grid.GetCellData()), ("field", grid.GetFieldData())):
        made[kind] = []
        for i in range(data.GetNumberOfArrays()):
            array = data.GetAbstractArray(i)
            record = widened_record(array) if widened and kind == "point" else array_record(array)
            numeric = array.IsA("vtkDataArray") and not array.IsA("vtkBitArray")
            word = "<f8" if record["type"] == vtk.VTK_DOUBLE else vtk_to_numpy(array).dtype.str if numeric else None
            made[kind].append((record["name"], record["component names"], word or array.GetClassName(),
                               record["values"]))
    return made


def test_a_grid_of_every_kind_is_written_and_read_back(tmp_path, grids_of_every_kind):
    grid = grids_of_every_kind[1]
    read = assert_read_as_vtk_reads(export.write_vtu(grid, tmp_path / "every"))

    def ids(cells):
        return [vtk_to_numpy(cells.GetOffsetsArray()).tolist(), vtk_to_numpy(cells.GetConnectivityArray()).tolist()]

    for getter in ("GetCells", "GetPolyhedronFaces", "GetPolyhedronFaceLocations"):
        assert ids(getattr(read, getter)()) == ids(getattr(grid, getter)()), getter
    assert vtk_to_numpy(read.GetCellTypes()).tolist() == vtk_to_numpy(grid.GetCellTypes()).tolist()
    np.testing.assert_array_equal(vtk_to_numpy(read.GetPoints().GetData()), vtk_to_numpy(grid.GetPoints().GetData()))
    assert words_and_values(read) == words_and_values(grid, widened=True)
    for data in ("GetPointData", "GetCellData"):
        active = data_record(getattr(grid, data)())["active attributes"]
        assert data_record(getattr(read, data)())["active attributes"] == active
