import base64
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


@pytest.mark.parametrize("grid", [vtk.vtkPolyData(), None], ids=["poly data", "none"])
def test_a_grid_the_writer_cannot_take_is_a_failed_write(tmp_path, monkeypatch, grid):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError) as raised:
        export.write_vtu(grid, "made/surface")
    assert raised.value.args == ("Failed to write made/surface.vtu",)
    assert list((tmp_path / "made").iterdir()) == []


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

GRID_BUILDERS = """
import numpy as np, vtk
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
    # The output of a filter that had nothing to append: no cell array at all.
    append = vtk.vtkAppendFilter()
    append.AddInputData(vtk.vtkPolyData())
    append.Update()
    grid = append.GetOutput()
    if n_points:
        grid.SetPoints(points(n_points))
    if point_values is not None:
        grid.GetPointData().AddArray(array("p", point_values))
    return grid

def triangle(ids=(0, 1, 2), n_points=3, **arrays):
    grid = vtk.vtkUnstructuredGrid()
    if n_points:
        grid.SetPoints(points(n_points))
    grid.InsertNextCell(vtk.VTK_TRIANGLE, 3, list(ids))
    for name, (where, n) in arrays.items():
        getattr(grid, "Get" + where + "Data")().AddArray(array(name, n))
    return grid
"""


def test_grids_without_cells_are_written_and_read_back_empty(isolated, tmp_path):
    cases = {
        "no cells": ("never_had_cells()", 0, []),
        "points, no cells": ("never_had_cells(3)", 3, []),
        "points and an array, no cells": ("never_had_cells(3, 3)", 3, ["p"]),
        "a fresh grid": ("vtk.vtkUnstructuredGrid()", 0, []),
    }
    code = GRID_BUILDERS + f"""
for name, build in {[(name, build) for name, (build, _, _) in cases.items()]!r}:
    path = export.write_vtu(eval(build), {str(tmp_path)!r} + "/" + name.replace(" ", "_"))
    grid = export.read_vtu(path)
    data = grid.GetPointData()
    names = [data.GetArrayName(i) for i in range(data.GetNumberOfArrays())]
    print(name, "|", grid.GetNumberOfPoints(), grid.GetNumberOfCells(), names, flush=True)
"""
    done = isolated(code)
    assert done.returncode == 0, done.stderr[-2000:]
    expected = [f"{name} | {n_points} 0 {names}" for name, (_, n_points, names) in cases.items()]
    assert done.stdout.splitlines() == expected


def test_grids_whose_arrays_or_cells_do_not_match_are_refused(isolated, tmp_path):
    cases = {
        "short point array": ("triangle(p=('Point', 1))", "point array 'p' has 1 tuples for 3 points"),
        "long point array": ("triangle(p=('Point', 10))", "point array 'p' has 10 tuples for 3 points"),
        "short cell array": ("triangle(c=('Cell', 0))", "cell array 'c' has 0 tuples for 1 cells"),
        "array, no points": ("never_had_cells(0, 5)", "point array 'p' has 5 tuples for 0 points"),
        "point out of range": ("triangle(ids=(0, 1, 7))", "cell 0 names point 7, but there are 3 points"),
        "negative point": ("triangle(ids=(0, -1, 2))", "cell 0 names point -1, but there are 3 points"),
        "cells, no points": ("triangle(n_points=0)", "cell 0 names point 0, but there are 0 points"),
    }
    code = GRID_BUILDERS + f"""
for name, build in {[(name, build) for name, (build, _) in cases.items()]!r}:
    try:
        export.write_vtu(eval(build), {str(tmp_path)!r} + "/bad")
        print(name, "| written", flush=True)
    except ValueError as error:
        print(name, "|", error, flush=True)
"""
    done = isolated(code)
    assert done.returncode == 0, done.stderr[-2000:]
    path = tmp_path / "bad.vtu"
    expected = [f"{name} | Cannot write {path}: {message}" for name, (_, message) in cases.items()]
    assert done.stdout.splitlines() == expected
    assert list(tmp_path.iterdir()) == []


def test_a_nul_in_the_name_is_refused_before_anything_is_made(tmp_path):
    for call in (lambda: export.write_vtu(triangle_grid(), tmp_path / "new/a\0b"),
                 lambda: export.read_vtu(str(tmp_path / "a\0b.vtu"))):
        with pytest.raises(ValueError, match="embedded null byte"):
            call()
    assert list(tmp_path.iterdir()) == []


def files_limited_to(size):
    """Child-process code after which every write past `size` bytes of a file fails (EFBIG)
    instead of ending the process."""
    return f"""
import resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({size}, {size}))
"""


def test_a_write_that_fails_keeps_the_file_that_stood_there(isolated, tmp_path):
    target = tmp_path / "kept.vtu"
    target.write_bytes(b"an older, good file")
    code = GRID_BUILDERS + files_limited_to(4096) + f"""
grid = triangle(p=('Point', 3))
grid.GetPointData().AddArray(numpy_to_vtk(np.random.default_rng(1).random((3, 2000)), deep=True))
grid.GetPointData().GetArray(1).SetName("noise")
try:
    export.write_vtu(grid, {str(target)!r})
except OSError as error:
    print(error.args)
"""
    done = isolated(code)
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
    """A converted grid written by write_vtu (binary, zlib) and by VTK's writer as ASCII, and a
    grid of one polyhedron (ASCII)."""
    import ngsolve as ngs
    from netgen.occ import unit_cube

    from vorlan.conversion import mesh_to_grid

    grid = mesh_to_grid(ngs.Mesh(unit_cube.GenerateMesh(maxh=0.5)), {"p": ngs.x}, subdivision=1)
    binary = export.write_vtu(grid, directory / "binary")
    ascii_writer = vtk.vtkXMLUnstructuredGridWriter()
    ascii_writer.SetFileName(str(directory / "ascii.vtu"))
    ascii_writer.SetInputData(grid)
    ascii_writer.SetDataModeToAscii()
    ascii_writer.Write()

    polyhedron = vtk.vtkUnstructuredGrid()
    points = vtk.vtkPoints()
    for corner in [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]:
        points.InsertNextPoint(corner)
    polyhedron.SetPoints(points)
    faces = vtk.vtkIdList()
    for value in [4, 3, 0, 1, 2, 3, 0, 1, 3, 3, 1, 2, 3, 3, 0, 2, 3]:
        faces.InsertNextId(value)
    polyhedron.InsertNextCell(vtk.VTK_POLYHEDRON, faces)
    export.write_vtu(polyhedron, directory / "polyhedron")
    return {"binary": Path(binary).read_text(), "ascii": (directory / "ascii.vtu").read_text(),
            "polyhedron": (directory / "polyhedron.vtu").read_text()}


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


DAMAGES = [
    # name, sample, edit, error, message after the path
    ("10**10 points", "binary", lambda t: with_count(t, "NumberOfPoints", 10**10),
     "MemoryError", "needs"),
    ("10**12 cells", "binary", lambda t: with_count(t, "NumberOfCells", 10**12),
     "MemoryError", "needs"),
    ("negative points", "binary", lambda t: with_count(t, "NumberOfPoints", -5),
     "OSError", "cannot be read safely: its Piece states -5 as NumberOfPoints"),
    ("components beyond an int", "binary",
     lambda t: replace_once(t, 'Name="p" format', 'Name="p" NumberOfComponents="99999999999" format'),
     "OSError", 'cannot be read safely: its data array "p" states 99999999999 components'),
    ("no components", "binary", lambda t: replace_once(t, 'Name="p" format', 'Name="p" NumberOfComponents="0" format'),
     "OSError", 'cannot be read safely: its data array "p" states 0 components'),
    ("blocks beyond the file", "binary",
     lambda t: with_compression_header(t, "p", lambda w: [2**30] + w[1:]),
     "OSError", 'cannot be read safely: the compression header of its data array "p" states 1073741824 blocks'),
    ("a last block but no blocks", "binary",
     lambda t: with_compression_header(t, "p", lambda w: [0] + w[1:]),
     "OSError", 'cannot be read safely: the compression header of its data array "p" states a last block but no'),
    ("blocks of 0 bytes", "binary",
     lambda t: with_compression_header(t, "p", lambda w: [w[0], 0, 0] + w[3:]),
     "OSError", 'cannot be read safely: the compression header of its data array "p" states blocks of 0 bytes'),
    ("truncated", "binary", lambda t: t[: len(t) // 2], "OSError", "cannot be read safely: its XML is not well-formed"),
    ("document type", "binary", lambda t: replace_once(t, "<VTKFile", "<!DOCTYPE VTKFile>\n<VTKFile"),
     "OSError", "cannot be read safely: it holds a document type declaration"),
    ("quadrature definition", "binary",
     lambda t: replace_once(t, 'Name="p" format="binary" RangeMin="0" RangeMax="1">',
                            'Name="p" format="binary" RangeMin="0" RangeMax="1"><InformationKey name="DICTIONARY"'
                            ' location="vtkQuadratureSchemeDefinition"/>'),
     "OSError", "cannot be read safely: it holds quadrature scheme definitions"),
    ("last offset 10**13", "ascii", lambda t: replace_data_token(t, "offsets", -1, 10**13), "MemoryError", "needs"),
    ("point out of range", "ascii", lambda t: replace_data_token(t, "connectivity", 0, 999),
     "OSError", "is damaged: cell 0 names point 999, but there are"),
    ("Lagrange cell", "ascii", lambda t: replace_data_token(t, "types", 3, 71),
     "OSError", "is damaged: cell 3 has the cell type 71, which is not read"),
    ("polyhedron", "polyhedron", lambda t: t, "OSError", "cannot be read safely: it holds polyhedron cells"),
]


def test_damaged_and_hostile_files_are_refused_naming_the_file(isolated, tmp_path):
    samples = sample_files(tmp_path)
    cases = []
    for i, (name, sample, edit, _, _) in enumerate(DAMAGES):
        path = tmp_path / f"damaged{i}.vtu"
        path.write_text(edit(samples[sample]))
        cases.append((name, str(path)))
    done = isolated(f"""
        from vorlan import export
        for name, path in {cases!r}:
            try:
                grid = export.read_vtu(path)
                print(name, "| read", grid.GetNumberOfPoints(), flush=True)
            except Exception as error:
                print(name, "|", type(error).__name__, error, flush=True)
    """)
    assert done.returncode == 0, done.stdout + done.stderr[-2000:]
    lines = done.stdout.splitlines()
    assert len(lines) == len(DAMAGES)
    for (name, path), line, (_, _, _, error, message) in zip(cases, lines, DAMAGES):
        if error == "MemoryError":
            expected = f"{name} | MemoryError Reading {path!r} {message}"
            amount = r"[\d.]+ [KMGTPE]iB"
            assert re.fullmatch(re.escape(expected) + f" {amount} of memory, more than the {amount} available", line), line
        else:
            expected = f"{name} | OSError {path!r} {message}"
        assert line.startswith(expected), (line, expected)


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


def test_a_grid_too_big_to_make_in_memory_is_written_by_vtk_after_a_check_for_room(isolated, tmp_path):
    """Under an address-space limit that leaves less than three times the file, VTK writes the file
    itself; a file-size limit too small for the file then fails the write before VTK starts."""
    target = tmp_path / "big.vtu"
    done = isolated(GRID_BUILDERS + f"""
import resource, signal
grid = never_had_cells()
grid.SetPoints(vtk.vtkPoints())
grid.GetPoints().SetData(numpy_to_vtk(np.random.default_rng(0).random((1_000_000, 3)), deep=True))
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 64 * 2**20, resource.RLIM_INFINITY))
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (2**20, resource.RLIM_INFINITY))
try:
    export.write_vtu(grid, {str(target)!r})
except OSError as error:
    print(error.args, flush=True)
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(export.write_vtu(grid, {str(target)!r}))
""")
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == [repr((f"Failed to write {target}",)), str(target)]
    assert export.read_vtu(target).GetNumberOfPoints() == 1_000_000
    assert list(tmp_path.iterdir()) == [target]
