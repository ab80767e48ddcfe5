import gc
import math
import re
import subprocess
import sys
import weakref

import matplotlib
import numpy as np
import pytest
import vtk
from vtk.util.numpy_support import numpy_to_vtk, vtk_to_numpy

from pictures import png_pixels
from vorlan import scene
from vorlan.settings import DARK_TEXT, Colormap, DisplaySettings

MAGNITUDE = vtk.vtkScalarsToColors.MAGNITUDE
COMPONENT = vtk.vtkScalarsToColors.COMPONENT


# --- grids made by hand ------------------------------------------------------------------------


def add_array(data, name, values):
    array = numpy_to_vtk(np.ascontiguousarray(values, dtype=float), deep=True)
    array.SetName(name)
    data.GetPointData().AddArray(array)


def lattice_grid(n=(3, 3, 3), spacing=0.5, arrays=None):
    """An unstructured grid of hexahedra (quads when the z count is 1) over a point lattice."""
    nx, ny, nz = n
    index = np.arange(nx * ny * nz).reshape(nz, ny, nx)
    z, y, x = np.meshgrid(*(np.arange(k) * spacing for k in (nz, ny, nx)), indexing="ij")
    points = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1)
    grid = vtk.vtkUnstructuredGrid()
    vtk_points = vtk.vtkPoints()
    vtk_points.SetData(numpy_to_vtk(points, deep=True))
    grid.SetPoints(vtk_points)
    for k in range(max(nz - 1, 1)):
        for j in range(ny - 1):
            for i in range(nx - 1):
                quad = [index[k, j, i], index[k, j, i + 1], index[k, j + 1, i + 1], index[k, j + 1, i]]
                if nz == 1:
                    grid.InsertNextCell(vtk.VTK_QUAD, 4, [int(v) for v in quad])
                else:
                    top = [v + nx * ny for v in quad]
                    grid.InsertNextCell(vtk.VTK_HEXAHEDRON, 8, [int(v) for v in quad + top])
    for name, make in (arrays or {}).items():
        add_array(grid, name, make(points))
    return grid, points


@pytest.fixture
def cube():
    """The unit cube as 2 x 2 x 2 hexahedra, with its centre an inner point."""
    grid, _ = lattice_grid(
        arrays={
            # Largest norm 2.0, at (1, 1, 1).
            "u": lambda p: np.stack([np.zeros(len(p)), np.zeros(len(p)), 2.0 * p.prod(axis=1)], axis=1),
            # Smallest at the inner centre (0), 0.25 at the face centres, largest 0.75 at corners.
            "p": lambda p: ((p - 0.5) ** 2).sum(axis=1),
            "v_re": lambda p: p,
            "v_abs": lambda p: np.linalg.norm(p, axis=1),
            "w_abs": lambda p: p,
            "material": lambda p: np.zeros(len(p)),
        }
    )
    return grid


def line_grid():
    grid = vtk.vtkUnstructuredGrid()
    points = vtk.vtkPoints()
    for x in (0.0, 1.0, 2.0):
        points.InsertNextPoint(x, 0.5 * x, 0.0)
    grid.SetPoints(points)
    grid.InsertNextCell(vtk.VTK_LINE, 2, [0, 1])
    grid.InsertNextCell(vtk.VTK_LINE, 2, [1, 2])
    add_array(grid, "s", [0.0, 1.0, 2.0])
    return grid


def control_points(table):
    rows = []
    for k in range(table.GetSize()):
        node = [0.0] * 6
        table.GetNodeValue(k, node)
        rows.append(node[:4])
    return np.array(rows)


def matplotlib_rgb(name, first=0.0, last=1.0):
    return matplotlib.colormaps[name](np.linspace(first, last, 256))[:, :3]


def props(renderer):
    collection = renderer.GetViewProps()
    return [collection.GetItemAsObject(i) for i in range(collection.GetNumberOfItems())]


def producer(algorithm, port=0):
    return algorithm.GetInputConnection(port, 0).GetProducer()


SETTINGS = DisplaySettings()
DEFORMED = SETTINGS.updated(deformed=True)


# --- module ------------------------------------------------------------------------------------


def test_module_constants():
    assert scene.AUTO_WARP_FRACTION == 0.1
    assert scene._COLORBAR_STRIP_WIDTH == 0.15
    assert scene._FEATURE_ANGLE == 30.0
    assert scene._OBLIQUE_Z_UP == (-1.0, -2.0, 1.4)
    assert scene._PLAIN_SURFACE_COLOR == (0.7, 0.75, 0.85)
    assert scene.CONTEXT_OPACITY == 0.15
    assert scene._EDGE_LINE_WIDTH == 4.0
    assert scene._SAMPLES == 256
    assert list(scene._MATPLOTLIB_NAMES.items()) == [
        (Colormap.DIVERGING, "coolwarm"),
        (Colormap.SEQUENTIAL, "viridis"),
        (Colormap.PLASMA, "plasma"),
        (Colormap.INFERNO, "inferno"),
        (Colormap.RAINBOW, "turbo"),
        (Colormap.GRAYSCALE, "gray"),
    ]
    assert scene._SPANS == {Colormap.GRAYSCALE: (0.1, 0.9)}
    assert [name for name in vars(scene.Scene) if not name.startswith("__")] == [
        "attach", "detach", "_color_by", "show", "fit_camera"
    ]
    assert scene.Scene.__module__ == "vorlan.scene" and scene.Scene.__bases__ == (object,)


@pytest.mark.parametrize(
    "change, cause",
    [
        ("del fake.DARK_TEXT", "ImportError None cannot import name 'DARK_TEXT' from 'vorlan.settings'"),
        ("fake.Colormap = enum.Enum('Colormap', 'DIVERGING SEQUENTIAL PLASMA INFERNO RAINBOW')",
         "AttributeError None type object 'Colormap' has no attribute 'GRAYSCALE'"),
    ],
)
def test_import_needs_the_display_settings(change, cause):
    # A fresh interpreter whose settings module lacks a name or a colour map cannot import the scene.
    code = (
        "import enum, sys, types\n"
        "import vorlan.settings as real\n"
        "fake = types.ModuleType('vorlan.settings')\n"
        "for name in ('DARK_TEXT', 'DIVERGING', 'SEQUENTIAL', 'Colormap', 'DisplaySettings'):\n"
        "    setattr(fake, name, getattr(real, name))\n"
        f"{change}\n"
        "sys.modules['vorlan.settings'] = fake\n"
        "try:\n"
        "    import vorlan.scene\n"
        "except (ImportError, AttributeError) as error:\n"
        "    print(type(error).__name__, error.__cause__, error)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert cause in result.stdout


# --- lookup tables -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value_range, expected",
    [((1.0, 3.0), (1.0, 3.0)), ((0.0, 0.0), (-0.5, 0.5)), ((2, 2), (1.5, 2.5)), ((3.0, 1.0), (2.5, 1.5)),
     ([1, 3], (1, 3))],
)
def test_widened(value_range, expected):
    result = scene._widened(value_range)
    assert type(result) is tuple and result == expected
    assert [type(v) for v in result] == [type(v) for v in expected]


@pytest.mark.parametrize(
    "colormap, reverse, name, first, last",
    [
        (Colormap.SEQUENTIAL, False, "viridis", 0.0, 1.0),
        ("sequential", True, "viridis", 0.0, 1.0),
        (Colormap.DIVERGING, False, "coolwarm", 0.0, 1.0),
        (Colormap.RAINBOW, False, "turbo", 0.0, 1.0),
        (Colormap.GRAYSCALE, False, "gray", 0.1, 0.9),
        (Colormap.INFERNO, 1, "inferno", 0.0, 1.0),
    ],
)
def test_lookup_table_samples_matplotlib(colormap, reverse, name, first, last):
    table = scene.lookup_table(colormap, (0.0, 1.0), reverse=reverse)
    assert isinstance(table, vtk.vtkColorTransferFunction)
    assert table.GetVectorMode() == MAGNITUDE
    points = control_points(table)
    assert points.shape == (256, 4)
    np.testing.assert_allclose(points[:, 0], np.linspace(0.0, 1.0, 256), rtol=0, atol=1e-12)
    colors = matplotlib_rgb(name, first, last)
    np.testing.assert_allclose(points[:, 1:], colors[::-1] if reverse else colors, rtol=0, atol=1e-12)


def test_grayscale_leaves_out_the_ends_of_gray():
    colors = control_points(scene.lookup_table(Colormap.GRAYSCALE, (0.0, 1.0)))[:, 1:]
    ends = matplotlib_rgb("gray")[[0, -1]]
    assert not any(np.allclose(color, end) for color in colors for end in ends)


def test_lookup_table_over_a_constant_range_is_widened():
    x = control_points(scene.lookup_table(Colormap.DIVERGING, (5.0, 5.0)))[:, 0]
    assert x[0] == 4.5 and x[-1] == 5.5 and len(np.unique(x)) == 256


def test_shorthands_are_the_default_maps():
    np.testing.assert_array_equal(
        control_points(scene.diverging_lookup_table((0.0, 2.0))),
        control_points(scene.lookup_table(Colormap.DIVERGING, (0.0, 2.0), reverse=False)),
    )
    np.testing.assert_array_equal(
        control_points(scene.sequential_lookup_table(value_range=(0.0, 2.0))),
        control_points(scene.lookup_table(Colormap.SEQUENTIAL, (0.0, 2.0))),
    )


def test_lookup_table_reads_the_tables_at_each_call(monkeypatch):
    monkeypatch.setitem(scene._MATPLOTLIB_NAMES, Colormap.SEQUENTIAL, "magma")
    monkeypatch.setattr(scene, "_SAMPLES", 4)
    points = control_points(scene.lookup_table(Colormap.SEQUENTIAL, (0.0, 3.0)))
    np.testing.assert_allclose(points[:, 0], [0.0, 1.0, 2.0, 3.0])
    np.testing.assert_allclose(points[:, 1:], matplotlib.colormaps["magma"](np.linspace(0, 1, 4))[:, :3])
    monkeypatch.delitem(scene._MATPLOTLIB_NAMES, Colormap.PLASMA)
    with pytest.raises(KeyError) as error:
        scene.lookup_table(Colormap.PLASMA, (0.0, 1.0))
    assert error.value.args == (Colormap.PLASMA,)


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: scene.lookup_table(Colormap.DIVERGING, (0.0, 1.0, 2.0)), ValueError, "too many values to unpack"),
        (lambda: scene.lookup_table(Colormap.DIVERGING, (0.0,)), ValueError, "not enough values to unpack"),
        (lambda: scene.lookup_table(Colormap.DIVERGING, 1.0), TypeError,
         r"^value_range must be a pair \(low, high\) of numbers, got 1.0$"),
        (lambda: scene.lookup_table(Colormap.DIVERGING, ("a", 1.0)), TypeError, None),
        (lambda: scene.lookup_table(Colormap.DIVERGING, (0.0, 1.0), True), TypeError, None),
        (lambda: scene.lookup_table("no such map", (0.0, 1.0)), ValueError, "no such map"),
        (lambda: scene.lookup_table("plasma", (math.nan, 1)), ValueError,
         r"^value_range must be two finite numbers, got \(nan, 1\)$"),
        (lambda: scene.lookup_table("plasma", (0.0, math.inf)), ValueError, r"finite numbers, got \(0.0, inf\)$"),
        (lambda: scene.lookup_table("plasma", [-math.inf, 0.0]), ValueError, r"finite numbers, got \[-inf, 0.0\]$"),
    ],
)
def test_lookup_table_errors(call, error, match):
    with pytest.raises(error, match=match):
        call()


# --- flatness and deformation scale ------------------------------------------------------------


@pytest.mark.parametrize(
    "bounds, tol, flat",
    [
        ((0.0, 2.0, 0.0, 1.0, 0.0, 0.0), None, True),
        ((0.0, 2.0, 0.0, 1.0, 0.0, 1e-6), None, True),
        ((0.0, 2.0, 0.0, 1.0, 0.0, 2e-6), None, False),
        ((0.0, 0.5, 0.0, 0.5, 0.0, 9e-7), None, True),
        ((0.0, 0.5, 0.0, 0.5, 0.0, 1e-6), None, False),
        ((0.0, 2.0, 0.0, 1.0, 0.0, 0.0), 0.0, False),
        ((0.0, 1.0, 0.0, 1.0, 1.0, -1.0), None, True),
        ((0.0, 1.0, 0.0, 3.0, 0.0, 0.1), 0.05, True),
        ([0, 1, 0, 1, 0, 1], 2, True),
    ],
)
def test_is_flat_in_z(bounds, tol, flat):
    result = scene.is_flat_in_z(bounds) if tol is None else scene.is_flat_in_z(bounds, tol=tol)
    assert result is flat


@pytest.mark.parametrize(
    "bounds, error",
    [((0.0, 1.0, 0.0, 1.0, 0.0), ValueError), ((0.0,) * 7, ValueError), (("a", "b", 0, 1, 0, 1), TypeError)],
)
def test_is_flat_in_z_errors(bounds, error):
    with pytest.raises(error):
        scene.is_flat_in_z(bounds)


@pytest.mark.parametrize(
    "field_name, expected",
    [("u", "u"), ("p", None), ("v_abs", "v_re"), ("w_abs", None), ("nothing", None), (None, None),
     ("_abs", None), ("u_ABS", None)],
)
def test_warp_field_for(cube, field_name, expected):
    assert scene.warp_field_for(cube.GetPointData(), field_name) == expected


def test_warp_field_for_bare_abs_looks_for_re():
    data = vtk.vtkPolyData()
    add_array(data, "_re", np.zeros((1, 3)))
    assert scene.warp_field_for(point_data=data.GetPointData(), field_name="_abs") == "_re"


def test_auto_warp_scale(cube):
    assert scene.auto_warp_scale(cube, "u") == pytest.approx(0.1 * math.sqrt(3) / 2.0)
    add_array(cube, "zero", np.zeros((cube.GetNumberOfPoints(), 3)))
    result = scene.auto_warp_scale(cube, "zero")
    assert type(result) is float and result == 0.0
    with pytest.raises(AttributeError):
        scene.auto_warp_scale(cube, "nothing")


# --- scene pipeline ----------------------------------------------------------------------------


def test_new_scene_state(cube):
    s = scene.Scene(cube)
    assert s.grid is cube and s._source_label == "grid"
    assert s.point_data.GetArray("u") is not None
    assert s.array_name is None and s.scalar_bar is None
    assert not s.context_actor.GetVisibility() and not s.context_actor.GetPickable()
    assert s.colorbar_renderer.GetViewport() == pytest.approx((0.85, 0.0, 1.0, 1.0))
    assert not s.colorbar_renderer.GetInteractive()
    assert props(s.colorbar_renderer) == []
    assert props(s.renderer) == [s.actor, s.context_actor, s._warp_label]
    assert s.renderer.GetTwoSidedLighting() and s.renderer.GetLights().GetNumberOfItems() >= 3
    assert s._warp_label.GetInput() in (None, "")
    assert s.mapper.GetInputConnection(0, 0).GetProducer() is s._normals
    assert producer(s._normals) is s._surface and s._surface.GetInput() is cube
    assert s._normals.GetFeatureAngle() == 30.0 and s._normals.GetSplitting()
    assert not s._normals.GetConsistency() and not s._normals.GetComputeCellNormals()
    assert producer(s._context_surface) is s._context_merge and s._context_merge.GetInput() is cube
    assert producer(s._context_warp) is s._context_merge
    context_property = s.context_actor.GetProperty()
    assert context_property.GetColor() == pytest.approx((0.7, 0.75, 0.85))
    assert context_property.GetOpacity() == pytest.approx(0.15)
    assert not s.actor.GetProperty().GetEdgeVisibility()
    assert s.actor.GetProperty().GetEdgeColor() == pytest.approx((0.1, 0.1, 0.1))


def test_scene_arguments():
    grid, _ = lattice_grid()
    assert scene.Scene(grid=grid, source_label=42)._source_label == 42
    with pytest.raises(TypeError, match="^grid must be a vtkDataSet, got <object object at "):
        scene.Scene(object())
    with pytest.raises(TypeError):
        scene.Scene()


def test_attach_and_detach_keep_other_renderers(cube):
    s = scene.Scene(cube)
    window = vtk.vtkRenderWindow()
    other = vtk.vtkRenderer()
    window.AddRenderer(other)
    s.attach(window)
    renderers = window.GetRenderers()
    assert [renderers.GetItemAsObject(i) for i in range(3)] == [other, s.renderer, s.colorbar_renderer]
    s.detach(render_window=window)
    assert renderers.GetNumberOfItems() == 1 and renderers.GetItemAsObject(0) is other
    with pytest.raises(TypeError):
        s.attach()


def test_scene_holds_no_window_and_is_collected(cube):
    s = scene.Scene(cube)
    window = vtk.vtkRenderWindow()
    s.attach(window)
    window_ref = weakref.ref(window)
    del window
    assert window_ref() is None
    s.me = s
    s.show("p", SETTINGS)
    scene_ref = weakref.ref(s)
    del s
    gc.collect()
    assert scene_ref() is None


# --- colouring and showing ---------------------------------------------------------------------


def test_show_colours_by_an_array_over_the_grid(cube):
    s = scene.Scene(cube)
    s.show("p", SETTINGS)
    assert s.array_name == "p"
    assert s.mapper.GetScalarVisibility() and s.mapper.GetScalarModeAsString() == "UsePointFieldData"
    assert s.mapper.GetArrayName() == "p"
    # Every grid point counts, the inner centre (0.0) included.
    assert s.mapper.GetScalarRange() == pytest.approx((0.0, 0.75))
    table = s.mapper.GetLookupTable()
    np.testing.assert_allclose(control_points(table)[:, 1:], matplotlib_rgb("coolwarm"), atol=1e-12)
    assert control_points(table)[[0, -1], 0] == pytest.approx([0.0, 0.75])
    assert props(s.colorbar_renderer) == [s.scalar_bar] and s.scalar_bar.GetLookupTable() is table
    assert s.scalar_bar.GetTitle() == "p" and s.scalar_bar.GetNumberOfLabels() == 5
    assert s.scalar_bar.GetUnconstrainedFontSize()
    assert s.scalar_bar.GetPosition() == pytest.approx((0.15, 0.1))
    assert s.scalar_bar.GetPosition2() == pytest.approx((0.8, 0.8))
    assert s.renderer.GetViewport() == pytest.approx((0.0, 0.0, 0.85, 1.0))
    assert s._warp_label.GetInput() == ""
    drawn = s.mapper.GetInput()
    assert drawn is s._normals.GetOutput()
    assert drawn.GetPointData().GetNormals() is not None and drawn.GetPointData().GetArray("p") is not None


def test_plain_show_after_a_coloured_one(cube):
    s = scene.Scene(cube)
    s.show("p", SETTINGS)
    s.show("u", SETTINGS)
    assert props(s.colorbar_renderer) == [s.scalar_bar]
    s.show(None, SETTINGS)
    assert s.array_name is None and s.scalar_bar is None and props(s.colorbar_renderer) == []
    assert not s.mapper.GetScalarVisibility() and s.mapper.GetArrayName() == "u"
    assert s.actor.GetProperty().GetColor() == pytest.approx((0.7, 0.75, 0.85))
    assert s.renderer.GetViewport() == pytest.approx((0.0, 0.0, 1.0, 1.0))
    assert s.colorbar_renderer.GetViewport() == pytest.approx((0.85, 0.0, 1.0, 1.0))


@pytest.mark.parametrize(
    "settings, sequential, name, reverse",
    [
        (SETTINGS, False, "coolwarm", False),
        (SETTINGS, True, "viridis", False),
        (SETTINGS.updated(colormap=Colormap.PLASMA), True, "plasma", False),
        (SETTINGS.updated(colormap="inferno", reverse_colormap=True), False, "inferno", True),
        (SETTINGS.updated(reverse_colormap=True), True, "viridis", True),
    ],
)
def test_colormap_choice(cube, settings, sequential, name, reverse):
    s = scene.Scene(cube)
    s.show("p", settings, sequential=sequential)
    colors = matplotlib_rgb(name)
    np.testing.assert_allclose(
        control_points(s.mapper.GetLookupTable())[:, 1:], colors[::-1] if reverse else colors, atol=1e-12
    )


@pytest.mark.parametrize(
    "colorbar_title, title, expected",
    [("Set", "given", "Set"), (None, "given", "given"), ("", "given", "given"), (None, "", "p"), (None, None, "p")],
)
def test_colour_bar_title(cube, colorbar_title, title, expected):
    s = scene.Scene(cube)
    s.show("p", SETTINGS.updated(colorbar_title=colorbar_title), title)
    assert s.scalar_bar.GetTitle() == expected


@pytest.mark.parametrize("background, shadow", [((1.0, 1.0, 1.0), False), ((0.0, 0.0, 0.0), True)])
def test_text_colours_and_backgrounds(cube, background, shadow):
    settings = SETTINGS.updated(background=background)
    s = scene.Scene(cube)
    s.show("p", settings)
    text = settings.text_color()
    assert (tuple(text) == tuple(DARK_TEXT)) is not shadow
    for text_property in (s.scalar_bar.GetTitleTextProperty(), s.scalar_bar.GetLabelTextProperty()):
        assert text_property.GetColor() == pytest.approx(text) and bool(text_property.GetShadow()) is shadow
    assert s._warp_label.GetTextProperty().GetColor() == pytest.approx(text)
    for renderer in (s.renderer, s.colorbar_renderer):
        assert renderer.GetBackground() == pytest.approx(background) and not renderer.GetGradientBackground()
    s.show(None, settings.updated(background_top=(0.2, 0.3, 0.4)))
    for renderer in (s.renderer, s.colorbar_renderer):
        assert renderer.GetBackground2() == pytest.approx((0.2, 0.3, 0.4)) and renderer.GetGradientBackground()


def test_value_range_and_components(cube):
    s = scene.Scene(cube)
    s.show("v_re", SETTINGS.updated(value_range=(0.0, 1.0)))
    assert s.mapper.GetScalarRange() == pytest.approx((0.0, 1.0))
    assert s.mapper.GetLookupTable().GetVectorMode() == MAGNITUDE
    s.show("v_re", SETTINGS, component=2)
    table = s.mapper.GetLookupTable()
    assert table.GetVectorMode() == COMPONENT and table.GetVectorComponent() == 2
    s.show("v_re", SETTINGS)
    assert s.mapper.GetScalarRange() == pytest.approx((0.0, math.sqrt(3)))
    s.show("p", SETTINGS, component=0)
    assert s.mapper.GetScalarRange() == pytest.approx((0.0, 0.75))


def test_constant_field_keeps_its_range_and_widens_only_the_table(cube):
    s = scene.Scene(cube)
    s.show("material", SETTINGS)
    assert s.mapper.GetScalarRange() == (0.0, 0.0)
    assert control_points(s.mapper.GetLookupTable())[[0, -1], 0] == pytest.approx([-0.5, 0.5])


@pytest.mark.parametrize(
    "array_name, kwargs, label, message",
    [
        ("q", {}, "grid", "Field 'q' not found in grid; available fields: ['u', 'p', 'v_re', 'v_abs', 'w_abs', "
                          "'material']"),
        ("q", {}, 7, "Field 'q' not found in 7; available fields: ['u', 'p'"),
        ("u", {"component": 3}, "grid", "Field 'u' has no component 3"),
        ("u", {"component": -1}, "grid", "Field 'u' has no component -1"),
        ("p", {"component": 1}, "grid", "Field 'p' has no component 1"),
    ],
)
def test_colour_errors(cube, array_name, kwargs, label, message):
    s = scene.Scene(cube, label)
    s.show("p", SETTINGS)
    with pytest.raises(ValueError) as error:
        s.show(array_name, SETTINGS, **kwargs)
    assert str(error.value).startswith(message) and error.value.__cause__ is None
    assert error.value.__suppress_context__
    # The old bar is gone, the rest of the colouring stays as the previous show left it.
    assert s.scalar_bar is None and props(s.colorbar_renderer) == []
    assert s.array_name == "p" and s.mapper.GetArrayName() == "p"


@pytest.mark.parametrize(
    "array_name, warp_array, warp, label",
    [
        ("u", None, "u", "Deformation scale: x0.0866"),
        ("v_abs", None, "v_re", "Deformation scale: x0.1"),
        ("p", None, None, ""),
        ("p", "u", "u", "Deformation scale: x0.0866"),
        (None, "u", "u", "Deformation scale: x0.0866"),
        (None, None, None, ""),
        ("p", "v_re", "v_re", "Deformation scale: x0.1"),
    ],
)
def test_warp_choice(cube, array_name, warp_array, warp, label):
    s = scene.Scene(cube)
    s.show(array_name, DEFORMED, warp_array=warp_array)
    assert s._warp_label.GetInput() == label
    if warp is None:
        assert s._surface.GetInput() is cube
        return
    assert producer(s._surface) is s._warp and s._warp.GetInput() is cube
    for warp_filter in (s._warp, s._context_warp):
        assert warp_filter.GetInputArrayInformation(0).Get(vtk.vtkDataObject.FIELD_NAME()) == warp
        assert warp_filter.GetScaleFactor() == pytest.approx(scene.auto_warp_scale(cube, warp))
    # The mapper's input is the warped surface.
    assert s.mapper.GetInput().GetBounds()[5] > 1.0


@pytest.mark.parametrize("warp_array", ["v_abs", "p", "nothing"])
def test_warp_array_errors(cube, warp_array):
    s = scene.Scene(cube, "plot 'a' of view 'b'")
    with pytest.raises(ValueError) as error:
        s.show("p", DEFORMED.updated(background=(0.0, 0.0, 0.0)), warp_array=warp_array)
    assert str(error.value) == f"Warp field {warp_array!r} is not a 3-component point array of plot 'a' of view 'b'"
    assert error.value.__cause__ is None
    # Only the backgrounds and the label's colour changed.
    assert s.renderer.GetBackground() == pytest.approx((0.0, 0.0, 0.0))
    assert s.scalar_bar is None and s._surface.GetInput() is cube


def test_warp_array_is_ignored_when_not_deformed(cube):
    s = scene.Scene(cube)
    s.show("p", SETTINGS, warp_array="nothing")
    assert s._warp_label.GetInput() == "" and s._surface.GetInput() is cube


@pytest.mark.parametrize(
    "warp_scale, label",
    [(12.3456, "12.3"), (0.0866025, "0.0866"), (1234.5, "1.23e+03"), (999.9, "1e+03"), (100.0, "100"), (0, "0")],
)
def test_deformation_label_format(cube, warp_scale, label):
    s = scene.Scene(cube)
    s.show("u", DEFORMED.updated(warp_scale=warp_scale))
    assert s._warp_label.GetInput() == "Deformation scale: x" + label
    assert s._warp.GetScaleFactor() == pytest.approx(warp_scale)


def test_all_zero_displacement_gets_scale_zero(cube):
    add_array(cube, "zero", np.zeros((cube.GetNumberOfPoints(), 3)))
    s = scene.Scene(cube)
    s.show("zero", DEFORMED)
    assert s._warp_label.GetInput() == "Deformation scale: x0" and s._warp.GetScaleFactor() == 0.0


def test_warp_filters_keep_their_state_when_a_later_show_does_not_warp(cube):
    s = scene.Scene(cube)
    s.show("u", DEFORMED.updated(warp_scale=2.0))
    s.show("u", SETTINGS)
    assert s._surface.GetInput() is cube and s._warp_label.GetInput() == ""
    assert s._warp.GetScaleFactor() == 2.0


def test_edges_and_lines():
    grid = line_grid()
    s = scene.Scene(grid)
    s.show("s", SETTINGS.updated(edges=True))
    prop = s.actor.GetProperty()
    assert not prop.GetEdgeVisibility() and prop.GetLineWidth() == 4.0 and prop.GetRenderLinesAsTubes()
    cube_grid, _ = lattice_grid(arrays={"s": lambda p: p[:, 0]})
    s = scene.Scene(cube_grid)
    s.show("s", SETTINGS.updated(edges=True))
    prop = s.actor.GetProperty()
    assert prop.GetEdgeVisibility() and prop.GetLineWidth() == 1.0 and not prop.GetRenderLinesAsTubes()
    s.show("s", SETTINGS)
    assert not prop.GetEdgeVisibility()


def test_context(cube):
    s = scene.Scene(cube)
    s.show("p", SETTINGS, context=True)
    assert s.context_actor.GetVisibility()
    assert producer(s._context_surface) is s._context_merge
    assert s._context_surface.GetOutput().GetNumberOfPoints() > 0
    s.show("u", DEFORMED, context=1)
    assert s.context_actor.GetVisibility() and producer(s._context_surface) is s._context_warp
    assert s._context_surface.GetOutput().GetBounds()[5] > 1.0
    s.show("p", SETTINGS)
    assert not s.context_actor.GetVisibility() and producer(s._context_surface) is s._context_warp


def test_source_range_is_its_drawn_surface(cube):
    """A source is drawn by its outer surface, so its inner centre (p = 0) does not count."""
    s = scene.Scene(cube)
    s.show("p", SETTINGS, source=cube)
    assert s.mapper.GetScalarRange() == pytest.approx((0.25, 0.75))
    assert s._surface.GetInput() is cube
    with pytest.raises(ValueError, match="Field 'q' not found in grid; available fields: \\['s'\\]"):
        s.show("q", SETTINGS, source=line_grid())


def test_extract_range_is_its_output(cube):
    extract = vtk.vtkExtractCells()
    extract.AddCellRange(0, 0)
    s = scene.Scene(cube)
    s.show("p", SETTINGS, extract=extract)
    assert extract.GetInputDataObject(0, 0) is cube and producer(s._surface) is extract
    # The first cell spans the corner (0, 0, 0) to the centre.
    assert s.mapper.GetScalarRange() == pytest.approx((0.0, 0.75))
    s.show("u", DEFORMED, extract=extract)
    assert producer(extract) is s._warp and producer(s._surface) is extract


def test_empty_extract_falls_back_to_the_whole_array(cube):
    clip = vtk.vtkTableBasedClipDataSet()
    plane = vtk.vtkPlane()
    plane.SetOrigin(5.0, 0.0, 0.0)
    plane.SetNormal(1.0, 0.0, 0.0)
    clip.SetClipFunction(plane)
    s = scene.Scene(cube)
    s.show("p", SETTINGS, extract=clip)
    assert clip.GetOutput().GetNumberOfPoints() == 0
    assert s.mapper.GetScalarRange() == pytest.approx((0.0, 0.75))


def test_show_signature(cube):
    s = scene.Scene(cube)
    with pytest.raises(TypeError):
        s.show("p", SETTINGS, None, "u")
    with pytest.raises(TypeError):
        s.show("p", SETTINGS, colour=True)
    with pytest.raises(TypeError):
        s.show("p")
    s._color_by("p", SETTINGS, None, None, True, data=None, shown=None)
    np.testing.assert_allclose(control_points(s.mapper.GetLookupTable())[:, 1:], matplotlib_rgb("viridis"))


class PartialSettings:
    """Display settings that lack one member, as a hand-made settings object might."""

    def __init__(self, missing):
        for name in ("background", "background_top", "deformed", "warp_scale", "edges", "value_range", "colormap",
                     "reverse_colormap", "colorbar_title"):
            if name != missing:
                setattr(self, name, getattr(DEFORMED, name))

    def text_color(self):
        return DEFORMED.text_color()


@pytest.mark.parametrize("missing", ["background", "background_top", "deformed", "edges", "reverse_colormap"])
def test_a_missing_settings_member_raises_its_attribute_error(cube, missing):
    s = scene.Scene(cube)
    with pytest.raises(AttributeError, match=missing):
        s.show("u", PartialSettings(missing))


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda s: (delattr(s, "renderer"), s.attach(vtk.vtkRenderWindow())), AttributeError),
        (lambda s: (delattr(s, "colorbar_renderer"), s.detach(vtk.vtkRenderWindow())), AttributeError),
        (lambda s: (delattr(s, "point_data"), s.show("u", DEFORMED)), AttributeError),
    ],
)
def test_a_missing_scene_attribute_raises(cube, call, error):
    with pytest.raises(error):
        call(scene.Scene(cube))


POINTS = "six numbers (xmin, xmax, ymin, ymax, zmin, zmax)"
RANGE = "a pair (low, high) of numbers"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda g: scene.Scene(None), "grid must be a vtkDataSet, got None"),
        (lambda g: scene.Scene(g.GetPointData()), "grid must be a vtkDataSet, got a vtkPointData"),
        (lambda g: scene.Scene(g).attach(None), "render_window must be a vtkRenderWindow, got None"),
        (lambda g: scene.Scene(g).detach(vtk.vtkRenderer()), "render_window must be a vtkRenderWindow, got "
                                                             "a vtkOpenGLRenderer"),
        (lambda g: scene.lookup_table(Colormap.PLASMA, None), f"value_range must be {RANGE}, got None"),
        (lambda g: scene.lookup_table(Colormap.PLASMA, ("0", 1)), f"value_range must be {RANGE}, got ('0', 1)"),
        (lambda g: scene.lookup_table(Colormap.PLASMA, (0, 1j)), f"value_range must be {RANGE}, got (0, 1j)"),
        (lambda g: scene.diverging_lookup_table(None), f"value_range must be {RANGE}, got None"),
        (lambda g: scene.sequential_lookup_table("01"), f"value_range must be {RANGE}, got '01'"),
        (lambda g: scene.is_flat_in_z(None), f"bounds must be {POINTS}, got None"),
        (lambda g: scene.is_flat_in_z(("a",) * 6), f"bounds must be {POINTS}, got ('a', 'a', 'a', 'a', 'a', 'a')"),
        (lambda g: scene.is_flat_in_z((0.0,) * 6, None), "tol must be a number, got None"),
        (lambda g: scene.is_flat_in_z((0.0,) * 6, "1e-6"), "tol must be a number, got '1e-6'"),
        (lambda g: scene.warp_field_for(None, "u"), "point_data must be a vtkPointData, got None"),
        (lambda g: scene.warp_field_for(g, "u"), "point_data must be a vtkPointData, got a vtkUnstructuredGrid"),
        (lambda g: scene.warp_field_for(g.GetPointData(), 5), "field_name must be a str or None, got 5"),
        (lambda g: scene.auto_warp_scale(None, "u"), "grid must be a vtkDataSet, got None"),
        (lambda g: scene.auto_warp_scale(g, b"u"), "warp_field must be a str, got b'u'"),
        (lambda g: scene.Scene(g).show(5, SETTINGS), "array_name must be a str or None, got 5"),
        (lambda g: scene.Scene(g).show("p", None), "settings must be a DisplaySettings, got None"),
        (lambda g: scene.Scene(g).show("p", {"deformed": True}), "settings must be a DisplaySettings, got "
                                                                 "{'deformed': True}"),
        (lambda g: scene.Scene(g).show("p", SETTINGS, 7), "title must be a str or None, got 7"),
        (lambda g: scene.Scene(g).show("p", DEFORMED, warp_array=("u",)), "warp_array must be a str or None, got "
                                                                          "('u',)"),
        (lambda g: scene.Scene(g).show("u", SETTINGS, component="x"), "component must be an int or None, got 'x'"),
        (lambda g: scene.Scene(g).show("u", SETTINGS, component=1.0), "component must be an int or None, got 1.0"),
        (lambda g: scene.Scene(g).show("u", SETTINGS, component=True), "component must be an int or None, got True"),
        (lambda g: scene.Scene(g).show("p", SETTINGS, source=g.GetPointData()), "source must be a vtkDataSet or None, "
                                                                                "got a vtkPointData"),
        (lambda g: scene.Scene(g).show("p", SETTINGS, extract=g), "extract must be a vtkAlgorithm or None, got "
                                                                  "a vtkUnstructuredGrid"),
        (lambda g: scene.Scene(g).show("p", SETTINGS, context=None), "context must be a bool, got None"),
        (lambda g: scene.Scene(g).show("p", SETTINGS, context="yes"), "context must be a bool, got 'yes'"),
        (lambda g: scene.Scene(g).fit_camera("30"), "azimuth must be a number of degrees or None, got '30'"),
        (lambda g: scene.Scene(g).fit_camera(elevation=[20]), "elevation must be a number of degrees or None, "
                                                              "got [20]"),
    ],
)
def test_arguments_of_the_wrong_type_are_refused_by_name(cube, call, message):
    with pytest.raises(TypeError) as raised:
        call(cube)
    assert re.fullmatch(re.escape(message).replace(r"\.\*", ".*"), str(raised.value)), str(raised.value)
    assert raised.value.__cause__ is None and raised.value.__suppress_context__


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda g: scene._widened(None), TypeError, "cannot unpack non-iterable NoneType object"),
        (lambda g: scene.lookup_table(None, (0.0, 1.0)), ValueError,
         "^colormap must be a Colormap or one of 'diverging', 'sequential', 'plasma', 'inferno', 'rainbow', "
         "'grayscale', got None$"),
        (lambda g: scene.is_flat_in_z((0.0,) * 5), ValueError, "^not enough values to unpack \\(expected 6, got 5\\)$"),
        (lambda g: scene.auto_warp_scale(g, "nothing"), AttributeError,
         "^Warp field 'nothing' is not a point array of the grid$"),
        (lambda g: scene.Scene(g).fit_camera(math.nan), ValueError,
         "^azimuth must be a finite number of degrees or None, got nan$"),
        (lambda g: scene.Scene(g).fit_camera(0, -math.inf), ValueError, "^elevation must be a finite number"),
        (lambda g: scene.Scene(g)._color_by("p", None, None), AttributeError, "value_range"),
    ],
)
def test_values_that_cannot_be_used_raise_their_own_errors(cube, call, error, match):
    with pytest.raises(error, match=match):
        call(cube)


def test_a_refused_show_changes_nothing(cube):
    s = scene.Scene(cube)
    s.show("p", SETTINGS)
    bar, table = s.scalar_bar, s.mapper.GetLookupTable()
    for bad in ({"title": 1}, {"component": "x"}, {"context": None}, {"source": 3}):
        with pytest.raises(TypeError):
            s.show("u", DEFORMED.updated(background=(0.0, 0.0, 0.0)), **bad)
    assert s.scalar_bar is bar and s.mapper.GetLookupTable() is table and s.array_name == "p"
    assert s.renderer.GetBackground() == pytest.approx((1.0, 1.0, 1.0)) and s._surface.GetInput() is cube


def test_numpy_numbers_and_flags_are_taken(cube):
    s = scene.Scene(cube)
    s.show("v_re", SETTINGS, component=np.int64(2), context=np.bool_(True))
    assert s.mapper.GetLookupTable().GetVectorComponent() == 2 and s.context_actor.GetVisibility() == 1
    s.fit_camera(np.float32(10.0), np.int32(5))
    assert scene.is_flat_in_z(np.zeros(6), np.float64(0.5))
    assert control_points(scene.lookup_table(Colormap.PLASMA, np.array([0, 2])))[[0, -1], 0] == pytest.approx([0, 2])


def test_options_tested_for_truth_take_none(cube):
    np.testing.assert_array_equal(
        control_points(scene.lookup_table(Colormap.SEQUENTIAL, (0.0, 1.0), reverse=None)),
        control_points(scene.lookup_table(Colormap.SEQUENTIAL, (0.0, 1.0))),
    )
    s = scene.Scene(cube, None)
    s.show("p", SETTINGS.updated(colormap=None), sequential=None)
    np.testing.assert_allclose(control_points(s.mapper.GetLookupTable())[:, 1:], matplotlib_rgb("coolwarm"))
    s._color_by("p", SETTINGS, None, None, None)
    with pytest.raises(ValueError, match="^Field 'q' not found in None; "):
        s.show("q", SETTINGS)


# --- pictures ----------------------------------------------------------------------------------


def picture(s, prepare, tmp_path, width=400, height=300):
    """The RGB pixels, top row first, of the scene rendered off-screen after `prepare(s)`."""
    from vorlan.render import render_pngs

    path = tmp_path / f"{width}x{height}.png"
    render_pngs(s, [(lambda: prepare(s), path)], width=width, height=height)
    return png_pixels(path)


def shown(*show_args, **show_kwargs):
    """A `prepare` for `picture`: shows the scene with these arguments and fits the camera."""
    def prepare(s):
        s.show(*show_args, **show_kwargs)
        s.fit_camera()

    return prepare


def strip_of(rgb):
    return rgb[:, int(rgb.shape[1] * 0.85) + 1:]


def colour_count(rgb):
    """How many distinct colour-map colours (neither grey nor white) a region shows."""
    saturated = rgb[rgb.max(axis=-1) - rgb.min(axis=-1) > 40]
    return len(np.unique(saturated, axis=0))


# --- non-finite values ---------------------------------------------------------------------------

INF, NAN = math.inf, math.nan


@pytest.mark.parametrize(
    "values, component, expected",
    [
        ([1.0, INF, -2.0, NAN, 3.0, -INF], None, (-2.0, 3.0)),
        ([[1.0, 0.0, 0.0], [INF, 0.0, 0.0], [0.0, NAN, 0.0], [0.0, 2.0, 0.0]], None, (1.0, 2.0)),
        ([[1.0, 0.0, 0.0], [INF, 0.0, 0.0], [0.0, NAN, 0.0], [0.0, 2.0, 5.0]], 0, (0.0, 1.0)),
        ([[1.0, 0.0, 0.0], [INF, 0.0, 0.0], [0.0, NAN, 0.0], [0.0, 2.0, 5.0]], 2, (0.0, 5.0)),
        ([NAN, NAN], None, (0.0, 1.0)),
        ([INF, -INF, NAN], None, (0.0, 1.0)),
    ],
    ids=["scalar", "magnitude", "component 0", "component 2", "all nan", "none finite"],
)
def test_colour_ranges_come_from_the_finite_values(values, component, expected):
    """A field without any finite value gets the range 0 to 1, for the surface and the bar alike."""
    values = np.array(values, dtype=float)
    grid = vtk.vtkPolyData()
    points = vtk.vtkPoints()
    for i in range(len(values)):
        points.InsertNextPoint(float(i), 0.0, 0.0)
    grid.SetPoints(points)
    add_array(grid, "f", values)
    s = scene.Scene(grid)
    s.show("f", SETTINGS, component=component)
    assert s.mapper.GetScalarRange() == pytest.approx(expected)
    ends = control_points(s.mapper.GetLookupTable())[[0, -1], 0]
    assert ends == pytest.approx(expected)
    assert s.scalar_bar.GetLookupTable() is s.mapper.GetLookupTable()


class LooseSettings(PartialSettings):
    """Settings made by hand, which nothing has validated."""

    def __init__(self, value_range):
        super().__init__(missing=None)
        self.value_range = value_range


@pytest.mark.parametrize("value_range", [(NAN, 1.0), (0.0, INF)])
def test_a_fixed_range_that_is_not_finite_is_refused(cube, value_range):
    s = scene.Scene(cube)
    with pytest.raises(ValueError, match=r"^settings.value_range must be two finite numbers, got \("):
        s.show("p", LooseSettings(value_range))
    assert s.scalar_bar is None


def pole_grid():
    """The block 0..1 x 0..0.5 x 0..0.5 with a field 1 / (x - 0.5), infinite on the plane x = 0.5."""
    grid, points = lattice_grid((5, 3, 3), spacing=0.25)
    with np.errstate(divide="ignore"):
        add_array(grid, "pole", 1.0 / (points[:, 0] - 0.5))
    add_array(grid, "nothing", np.full(len(points), NAN))
    return grid


def test_an_infinite_field_is_drawn_with_shades_and_a_colour_bar(tmp_path):
    s = scene.Scene(pole_grid())
    rgb = picture(s, shown("pole", SETTINGS), tmp_path)
    assert s.mapper.GetScalarRange() == pytest.approx((-4.0, 4.0))
    # The bar is a gradient, not one block of the table's NaN colour, and the surface has shades.
    assert colour_count(strip_of(rgb)) > 50
    assert colour_count(rgb[:, : int(400 * 0.85)]) > 20


def test_a_field_without_finite_values_shows_the_fallback_range(tmp_path):
    s = scene.Scene(pole_grid())
    rgb = picture(s, shown("nothing", SETTINGS), tmp_path)
    assert s.mapper.GetScalarRange() == (0.0, 1.0)
    assert control_points(s.scalar_bar.GetLookupTable())[[0, -1], 0] == pytest.approx([0.0, 1.0])
    assert colour_count(strip_of(rgb)) > 50


def test_the_deformation_scale_leaves_out_displacements_that_are_not_finite(cube):
    u = np.zeros((cube.GetNumberOfPoints(), 3))
    u[:, 2] = np.linspace(0.0, 2.0, len(u))
    u[0] = (INF, 0.0, 0.0)
    u[1] = (NAN, 0.0, 0.0)
    u[2] = (1e300, 1e300, 0.0)  # finite, though its square is not
    add_array(cube, "bad", u)
    assert scene.auto_warp_scale(cube, "bad") == pytest.approx(0.1 * math.sqrt(3) / (math.sqrt(2) * 1e300))
    u[2] = 0.0
    add_array(cube, "bad", u)
    assert scene.auto_warp_scale(cube, "bad") == pytest.approx(0.1 * math.sqrt(3) / 2.0)
    add_array(cube, "none", np.full((cube.GetNumberOfPoints(), 3), NAN))
    assert scene.auto_warp_scale(cube, "none") == 0.0


def test_points_warped_to_infinity_are_left_out_of_the_picture_and_the_framing(tmp_path):
    grid, points = lattice_grid((5, 5, 5), spacing=0.25)
    u = np.zeros((len(points), 3))
    u[:, 2] = 0.2 * points[:, 0]
    u[0] = (INF, 0.0, 0.0)
    u[1] = (NAN, NAN, NAN)
    add_array(grid, "u", u)
    add_array(grid, "p", points[:, 0])
    s = scene.Scene(grid)
    rgb = picture(s, shown("p", DEFORMED, warp_array="u", context=True), tmp_path)
    camera = s.renderer.GetActiveCamera()
    assert np.isfinite(camera.GetPosition()).all() and np.isfinite(camera.GetClippingRange()).all()
    # Framed on the finite part: the focal point is the centre of its bounds.
    drawn = vtk_to_numpy(s.mapper.GetInput().GetPoints().GetData())
    finite = drawn[np.isfinite(drawn).all(axis=1)]
    centre = (finite.min(axis=0) + finite.max(axis=0)) / 2
    np.testing.assert_allclose(camera.GetFocalPoint(), centre, atol=1e-6)
    # And drawn: before, VTK's coordinate shift by infinite bounds made every vertex NaN.
    main = rgb[:, : int(400 * 0.85)]
    assert (main.max(axis=-1) - main.min(axis=-1) > 40).mean() > 0.05

    # A later drawing without such points gets VTK's own shift again.
    assert s.mapper.GetVBOShiftScaleMethod() == 0
    s.show("p", SETTINGS)
    assert s.mapper.GetVBOShiftScaleMethod() == 1


# --- the colour bar's texts ---------------------------------------------------------------------


def text_rows(strip):
    """Runs (first, last) of rows holding dark text in the strip, runs less than 3 rows apart
    merged (a title's underscore, a label's dot)."""
    text = (strip.max(axis=-1) - strip.min(axis=-1) < 40) & (strip.max(axis=-1) < 200)
    runs = []
    for y in np.flatnonzero(text.any(axis=1)):
        if runs and y - runs[-1][1] < 3:
            runs[-1][1] = y
        else:
            runs.append([y, y])
    return runs


@pytest.mark.parametrize("title", ["stress_von_mises", "p", "Ag|y"])
@pytest.mark.parametrize("size", [(1200, 900), (400, 300), (800, 1000), (320, 240)], ids=str)
def test_the_top_label_of_the_colour_bar_stays_clear_of_the_title(tmp_path, title, size):
    grid, points = lattice_grid()
    add_array(grid, "s", 113.0 * points[:, 0])
    s = scene.Scene(grid)

    def prepare(s):
        s.show("s", SETTINGS, title, sequential=True)
        s.actor.VisibilityOff()  # the bar alone

    runs = text_rows(strip_of(picture(s, prepare, tmp_path, *size)))
    # The title, then the five labels, each a run of rows of its own.
    assert len(runs) == 6, runs
    title_rows, top_label_rows = runs[0], runs[1]
    assert top_label_rows[0] - title_rows[1] >= 4, runs
    assert s.scalar_bar.GetNumberOfLabels() == 5
    assert s.scalar_bar.GetPosition() == pytest.approx((0.15, 0.1))
    assert s.scalar_bar.GetPosition2() == pytest.approx((0.8, 0.8))


# --- camera ------------------------------------------------------------------------------------


def oblique(azimuth, elevation):
    """The direction of projection of VTK's default camera turned by azimuth, then elevation."""
    a, e = math.radians(azimuth), math.radians(elevation)
    return -np.array([math.sin(a) * math.cos(e), math.sin(e), math.cos(a) * math.cos(e)])


def camera_of(s):
    camera = s.renderer.GetActiveCamera()
    return np.array(camera.GetDirectionOfProjection()), bool(camera.GetParallelProjection()), camera


@pytest.mark.parametrize(
    "angles, direction",
    [({}, oblique(30.0, 20.0)), ({"azimuth": 0}, oblique(0.0, 20.0)), ({"azimuth": 10, "elevation": 0},
                                                                       oblique(10.0, 0.0))],
)
def test_fit_camera_on_a_solid(cube, angles, direction):
    s = scene.Scene(cube)
    s.show("p", SETTINGS)
    for _ in range(2):
        s.fit_camera(**angles)
        got, parallel, camera = camera_of(s)
        np.testing.assert_allclose(got, direction, atol=1e-9)
        assert not parallel
        np.testing.assert_allclose(camera.GetFocalPoint(), (0.5, 0.5, 0.5), atol=1e-9)


def flat_grid():
    grid, _ = lattice_grid(
        (3, 3, 1),
        arrays={
            "w": lambda p: np.stack([np.zeros(len(p)), np.zeros(len(p)), p[:, 0] * p[:, 1]], axis=1),
            "inplane": lambda p: np.stack([p[:, 0], p[:, 1], np.zeros(len(p))], axis=1),
        },
    )
    return grid


def test_fit_camera_head_on_for_a_flat_model():
    s = scene.Scene(flat_grid())
    for settings, name in ((SETTINGS, "w"), (DEFORMED, "inplane")):
        s.show(name, settings)
        s.fit_camera()
        s.fit_camera()
        direction, parallel, camera = camera_of(s)
        np.testing.assert_allclose(direction, (0.0, 0.0, -1.0), atol=1e-12)
        np.testing.assert_allclose(camera.GetViewUp(), (0.0, 1.0, 0.0), atol=1e-12)
        assert parallel
    s.fit_camera(azimuth=0)
    direction, parallel, _ = camera_of(s)
    np.testing.assert_allclose(direction, oblique(0.0, 20.0), atol=1e-9)
    assert not parallel


def test_fit_camera_z_up_for_a_plate_warped_out_of_its_plane():
    s = scene.Scene(flat_grid())
    s.show("w", DEFORMED)
    s.fit_camera()
    direction, parallel, camera = camera_of(s)
    toward_origin = -np.array(scene._OBLIQUE_Z_UP) / np.linalg.norm(scene._OBLIQUE_Z_UP)
    np.testing.assert_allclose(direction, toward_origin, atol=1e-9)
    np.testing.assert_allclose(camera.GetViewUp(), (0.0, 0.0, 1.0), atol=1e-12)
    assert not parallel
    bounds = s.mapper.GetInput().GetBounds()
    centre = [(bounds[2 * i] + bounds[2 * i + 1]) / 2 for i in range(3)]
    np.testing.assert_allclose(camera.GetFocalPoint(), centre, atol=1e-9)
    s.fit_camera(azimuth=0, elevation=None)
    np.testing.assert_allclose(camera_of(s)[0], toward_origin, atol=1e-9)
    s.fit_camera(azimuth=15, elevation=10)
    turned = vtk.vtkCamera()
    turned.SetPosition(*scene._OBLIQUE_Z_UP)
    turned.SetViewUp(0.0, 0.0, 1.0)
    turned.Azimuth(15)
    turned.Elevation(10)
    np.testing.assert_allclose(camera_of(s)[0], turned.GetDirectionOfProjection(), atol=1e-9)


def test_fit_camera_replaces_the_camera(cube):
    s = scene.Scene(cube)
    s.show("p", SETTINGS)
    s.fit_camera()
    first = s.renderer.GetActiveCamera()
    s.fit_camera(30.0, 20.0)
    assert s.renderer.GetActiveCamera() is not first
    with pytest.raises(TypeError):
        s.fit_camera(1, 2, 3)


# --- grids of real NGSolve meshes --------------------------------------------------------------


@pytest.fixture(scope="module")
def ng():
    import ngsolve
    from vorlan.conversion import mesh_to_grid

    return ngsolve, mesh_to_grid


@pytest.fixture(scope="module")
def solid(ng):
    ngsolve, mesh_to_grid = ng
    from netgen.occ import unit_cube

    mesh = ngsolve.Mesh(unit_cube.GenerateMesh(maxh=0.6))
    x, y, z = ngsolve.x, ngsolve.y, ngsolve.z
    return mesh_to_grid(mesh, {"u": ngsolve.CF((x, y, z)), "p": x + 2 * y})


@pytest.fixture(scope="module")
def plate(ng):
    ngsolve, mesh_to_grid = ng
    from netgen.occ import unit_square

    mesh = ngsolve.Mesh(unit_square.GenerateMesh(maxh=0.5))
    x, y = ngsolve.x, ngsolve.y
    return mesh_to_grid(mesh, {"w": ngsolve.CF((0, 0, x * y)), "v": ngsolve.CF((x, y)), "p": x})


def test_solid_mesh(solid):
    s = scene.Scene(solid)
    s.show("u", DEFORMED, context=True)
    # Largest |(x, y, z)| and the diagonal are both the square root of 3.
    assert s._warp_label.GetInput() == "Deformation scale: x0.1"
    assert s.mapper.GetScalarRange() == pytest.approx((0.0, math.sqrt(3)))
    # The context is the outer boundary of the merged grid, not every element's faces.
    assert 0 < s._context_surface.GetOutput().GetNumberOfPolys() < s._surface.GetOutput().GetNumberOfPolys()
    assert s._context_surface.GetOutput().GetBounds()[1] == pytest.approx(1.1)
    s.show("p", SETTINGS)
    assert s.mapper.GetScalarRange() == pytest.approx((0.0, 3.0))
    s.fit_camera()
    direction, parallel, _ = camera_of(s)
    np.testing.assert_allclose(direction, oblique(30.0, 20.0), atol=1e-9)
    assert not parallel


@pytest.mark.parametrize(
    "name, settings, view",
    [("p", SETTINGS, "head-on"), ("v", DEFORMED, "head-on"), ("w", DEFORMED, "z-up"), ("w", SETTINGS, "head-on")],
)
def test_plane_mesh_views(plate, name, settings, view):
    s = scene.Scene(plate)
    s.show(name, settings)
    s.fit_camera()
    direction, parallel, camera = camera_of(s)
    if view == "head-on":
        np.testing.assert_allclose(direction, (0.0, 0.0, -1.0), atol=1e-12)
        assert parallel
    else:
        np.testing.assert_allclose(direction, -np.array(scene._OBLIQUE_Z_UP) / np.linalg.norm(scene._OBLIQUE_Z_UP),
                                   atol=1e-9)
        np.testing.assert_allclose(camera.GetViewUp(), (0.0, 0.0, 1.0), atol=1e-12)
        assert not parallel


def test_mesh_of_edges_only(ng):
    ngsolve, mesh_to_grid = ng
    from ngsolve.meshes import Make1DMesh

    grid = mesh_to_grid(Make1DMesh(4), {"s": ngsolve.x})
    s = scene.Scene(grid)
    s.show("s", SETTINGS.updated(edges=True))
    prop = s.actor.GetProperty()
    assert not prop.GetEdgeVisibility() and prop.GetLineWidth() == 4.0 and prop.GetRenderLinesAsTubes()
    assert s.mapper.GetScalarRange() == pytest.approx((0.0, 1.0))
