"""The package as installed: its version, its modules and their stubs, the bounds of its build, and
what a type checker makes of a user's script through the stubs."""

import importlib
import importlib.machinery
import importlib.metadata
import math
import runpy
import subprocess
import sys
import textwrap
import tomllib
from pathlib import Path

import numpy as np
import pytest
from packaging.requirements import Requirement
from packaging.version import Version

import vorlan

ROOT = Path(__file__).resolve().parent.parent
EXTENSION_MODULES = ("naming", "results", "tensors", "definitions", "conversion", "scene", "export", "render", "plots")
PYTHON_MODULES = ("settings", "views", "viewer")


def test_version_is_the_distribution_version():
    assert vorlan.__version__ == importlib.metadata.version("vorlan")
    assert Version(vorlan.__version__)


def test_every_module_imports_from_the_package_and_every_extension_module_has_its_stub():
    package = Path(vorlan.__file__).parent
    for name in EXTENSION_MODULES + PYTHON_MODULES:
        module = importlib.import_module(f"vorlan.{name}")
        assert Path(module.__file__).parent == package, name
    for name in EXTENSION_MODULES:
        module_file = Path(importlib.import_module(f"vorlan.{name}").__file__)
        assert any(module_file.name.endswith(suffix) for suffix in importlib.machinery.EXTENSION_SUFFIXES)
        assert (package / f"{name}.pyi").is_file(), name
    assert (package / "py.typed").is_file()


def pins(path):
    lines = (line.split("#")[0].strip() for line in path.read_text().splitlines())
    return dict(line.split("==") for line in lines if line)


def test_build_requirements_span_the_pinned_backend_to_the_newest_tested():
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text())
    requires = {r.name: r for r in map(Requirement, pyproject["build-system"]["requires"])}
    dependencies = {r.name: r for r in map(Requirement, pyproject["project"]["dependencies"])}
    # The backend runs from the versions the development build pins up to the newest that an
    # isolated build takes (./dev test checks that one); the stubs need the run-time libraries.
    build_pins = pins(ROOT / "requirements-build.txt")
    backend = {name: r for name, r in requires.items() if name not in dependencies}
    assert sorted(backend) == ["nanobind", "scikit-build-core"]
    for name, requirement in backend.items():
        bounds = {s.operator: Version(s.version) for s in requirement.specifier}
        assert set(bounds) == {">=", "<="}, requirement
        assert bounds[">="] == Version(build_pins[name]) <= bounds["<="], requirement
    for name, requirement in dependencies.items():
        assert requires[name].specifier == requirement.specifier, name
    run_pins = pins(ROOT / "requirements.txt")
    for name, requirement in dependencies.items():
        assert requirement.specifier.contains(run_pins[name]), name


# --- the stubs, through a type checker ---------------------------------------------------------

# Every import and call here is meant; NGSolve and Netgen ship no type information.
CORRECT_SCRIPT = """
    from pathlib import Path

    import ngsolve  # type: ignore[import-untyped]
    import numpy as np
    from netgen.occ import unit_cube  # type: ignore[import-untyped]
    from vtkmodules.vtkCommonDataModel import vtkUnstructuredGrid

    from vorlan.conversion import FacetGrid, MeshSampler, field_names, mesh_to_grid, reference_lattice
    from vorlan.definitions import PlotDefinition, PlotKind, PostDocument, RegionSelection
    from vorlan.export import read_vtu, write_vtu
    from vorlan.naming import complex_field_names, modal_field_name
    from vorlan.plots import Plot, plot_for
    from vorlan.render import render_pngs
    from vorlan.results import FrequencySweepResultLike, ModalResultLike
    from vorlan.scene import Scene, lookup_table
    from vorlan.settings import DisplaySettings
    from vorlan.tensors import von_mises
    from vorlan.views import View

    mesh = ngsolve.Mesh(unit_cube.GenerateMesh(maxh=0.5))
    grid: vtkUnstructuredGrid = mesh_to_grid(mesh, {"x": ngsolve.x}, subdivision=1, color_by_material=True)
    count: int = grid.GetNumberOfPoints()
    names: list[str] = field_names(grid)
    written: str = write_vtu(grid, Path("out") / "grid")
    again: vtkUnstructuredGrid = read_vtu(written)
    peak: float = float(von_mises(np.zeros((2, 3, 3))).max())
    real, imag, magnitude = complex_field_names("u")
    cell_type: int = reference_lattice(ngsolve.ET.TET, 2).cell_type

    sampler = MeshSampler(mesh, 1)
    faces = FacetGrid(sampler.facets(1), sampler.region_indices("face", ["left"]))
    n_cells: int = faces.n_cells
    definition = PlotDefinition("faces", PlotKind.REGIONS, regions=RegionSelection("face", ["left"]))
    document = PostDocument.from_dict(PostDocument({"static": [definition]}).to_dict())
    view = View("x", sampler, [ngsolve.x])
    plot: Plot = plot_for(view, document.plots_of("static")[0]).configure(colormap="plasma")
    paths: list[str] = plot.export_pngs("out", width=400)

    scene = Scene(grid)


    def draw() -> None:
        scene.show(names[0], DisplaySettings(), warp_array=None)
        scene.fit_camera(azimuth=30.0)


    images: list[str] = render_pngs(scene, [(draw, "out/x.png")], width=400)
    table = lookup_table("viridis", (0.0, 1.0), reverse=True)


    def steps(modal: ModalResultLike, sweep: FrequencySweepResultLike) -> list[str]:
        return [modal_field_name(k + 1) for k in range(len(modal.eigenvalues))] + [
            str(frequency) for frequency in sweep.frequencies
        ]
"""

# Mistakes, each a statement that the type checker flags with the message given.
WRONG_SCRIPT_HEADER = """
    import ngsolve  # type: ignore[import-untyped]

    from vorlan.conversion import MeshSampler, mesh_to_grid
    from vorlan.definitions import RegionSelection
    from vorlan.scene import Scene
    from vorlan.tensors import von_mises

    mesh = ngsolve.Mesh("mesh.vol")
"""
WRONG_CALLS = [
    ('grid = mesh_to_grid(mesh, subdivision="2")',
     'Argument "subdivision" to "mesh_to_grid" has incompatible type "str"; expected "int"'),
    ("values = von_mises(3, 4)", 'Too many arguments for "von_mises"'),
    ("count: str = grid.GetNumberOfPoints()",
     'Incompatible types in assignment (expression has type "int", variable has type "str")'),
    ('RegionSelection("face", ["left"]).names = ("right",)', 'Cannot assign to final attribute "names"'),
    ('Scene(grid).show("u", None)',
     'Argument 2 to "show" of "Scene" has incompatible type "None"; expected "DisplaySettings"'),
    ('indices: list[str] = MeshSampler(mesh).region_indices("face", ["left"])',
     'Incompatible types in assignment (expression has type "list[int]", variable has type "list[str]")'),
]


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs mypy, strict, on a script in a folder of its own (so that `vorlan` is the installed
    package, not the sources), and returns its exit code and report."""
    cache = tmp_path_factory.mktemp("mypy-cache")

    def run(source):
        folder = tmp_path_factory.mktemp("script")
        (folder / "script.py").write_text(textwrap.dedent(source).lstrip("\n"))
        command = [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), "script.py"]
        result = subprocess.run(command, cwd=folder, capture_output=True, text=True, timeout=600)
        return result.returncode, result.stdout + result.stderr

    return run


def test_the_package_type_checks_stubs_and_all(tmp_path):
    # A name that a stub cannot resolve would quietly turn into Any for its users; this finds it.
    package = Path(vorlan.__file__).parent
    copy = tmp_path / "vorlan"
    copy.mkdir()
    for path in package.iterdir():
        if path.suffix in (".py", ".pyi", ".typed"):
            (copy / path.name).write_text(path.read_text())
    command = [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"),
               "--disable-error-code", "import-untyped", "vorlan"]
    result = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_correct_script_type_checks(mypy):
    code, report = mypy(CORRECT_SCRIPT)
    assert code == 0, report


def test_wrong_calls_are_flagged_where_they_are(mypy):
    header = textwrap.dedent(WRONG_SCRIPT_HEADER).lstrip("\n")
    first_line = header.count("\n") + 1
    code, report = mypy(header + "\n".join(statement for statement, _ in WRONG_CALLS) + "\n")
    assert code == 1, report
    flagged = {}
    for line in report.splitlines():
        if line.startswith("script.py:") and ": error: " in line:
            flagged.setdefault(int(line.split(":")[1]), []).append(line.split(": error: ", 1)[1])
    expected = {first_line + index: message for index, (_, message) in enumerate(WRONG_CALLS)}
    assert sorted(flagged) == sorted(expected), report
    for number, message in expected.items():
        assert any(flag.startswith(message) for flag in flagged[number]), report


# --- the README's plot workflow ----------------------------------------------------------------


class ModalResult:
    """A modal result as a solver hands it over: just the two members of the protocol."""

    def __init__(self, eigenvalues, eigenvectors):
        self.eigenvalues = eigenvalues
        self.eigenvectors = eigenvectors


def test_the_readme_plot_example_runs(solid_mesh, tmp_path, monkeypatch):
    import ngsolve
    from pictures import png_pixels

    readme = (ROOT / "README.md").read_text()
    blocks = [block.split("```", 1)[0] for block in readme.split("```python\n")[1:]]
    (example,) = [block for block in blocks if "PostDocument.from_dict" in block]
    (tmp_path / "example.py").write_text(example)
    space = ngsolve.VectorH1(solid_mesh, order=1)
    shapes = []
    for shape in [(0, 0, ngsolve.x * (2 - ngsolve.x)), (ngsolve.y * ngsolve.z, 0, 0), (0, ngsolve.x, 0)]:
        field = ngsolve.GridFunction(space)
        field.Set(ngsolve.CoefficientFunction(shape))
        shapes.append(field)
    # The last two modes are 0.2 Hz apart: one label of their frequency alone would be one picture.
    result = ModalResult([(2 * math.pi * hz) ** 2 for hz in (100, 250, 250.2)], shapes)
    monkeypatch.chdir(tmp_path)
    runpy.run_path(str(tmp_path / "example.py"), init_globals={"mesh": solid_mesh, "result": result})

    written = sorted(path.name for path in (tmp_path / "out" / "modes").iterdir())
    assert written == [f"{plot}_mode{k}_{hz}Hz.png" for plot in ("inside", "shape") for k, hz in
                       ((1, 100), (2, 250), (3, 250))]
    for name in written:
        rgb = png_pixels(tmp_path / "out" / "modes" / name)
        # Drawn, not blank: the coloured mode shape has many colours beside the background.
        assert len(np.unique(rgb.reshape(-1, 3), axis=0)) > 20, name
