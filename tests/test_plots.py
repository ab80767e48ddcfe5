import gc
import weakref

import numpy as np
import ngsolve as ngs
import pytest
import vtk
from vtk.util.numpy_support import vtk_to_numpy

from pictures import png_pixels
from vorlan import plots
from vorlan.conversion import FacetGrid, MeshSampler
from vorlan.definitions import PlotDefinition, PlotKind, RegionSelection
from vorlan.export import read_vtu
from vorlan.scene import Scene
from vorlan.settings import DisplaySettings
from vorlan.views import View, _Shown


# --- views of the shared meshes (tests/conftest.py) ----------------------------------------


def make_view(mesh, name="pressure", fields=None, labels=None):
    if fields is None:
        fields = [ngs.CF((ngs.x, ngs.y, ngs.z)), ngs.CF((2 * ngs.x, ngs.y, ngs.z))]
    return View(name, MeshSampler(mesh, 1), fields, labels=labels)


@pytest.fixture
def volume_view(solid_mesh):
    return make_view(solid_mesh, labels=["a", "b"])


def regions(kind, *names):
    return RegionSelection(kind, names)


def definition(name="mid", **options):
    return PlotDefinition(name, **options)


def bounds(data):
    return np.array(data.GetBounds())


def area(poly):
    triangles = vtk.vtkTriangleFilter()
    triangles.SetInputData(poly)
    measure = vtk.vtkMassProperties()
    measure.SetInputConnection(triangles.GetOutputPort())
    measure.Update()
    return measure.GetSurfaceArea()


class RecordingView(View):
    """A view that records what the plots hand to _draw_with, then draws as a view does."""

    def _draw_with(self, scene, step, settings, **options):
        self.calls = getattr(self, "calls", []) + [(step, settings, options)]
        super()._draw_with(scene, step, settings, **options)


# --- the class tree and plot_for -------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, cls, options",
    [
        ("surface", plots.SurfacePlot, {}),
        ("regions", plots.RegionsPlot, {"regions": regions("solid", "steel")}),
        ("cut_plane", plots.CutPlanePlot, {}),
        ("clip", plots.ClipPlot, {}),
    ],
)
def test_plot_for_makes_the_class_of_the_kind(volume_view, kind, cls, options):
    plot = plots.plot_for(volume_view, definition(kind=kind, **options))
    assert type(plot) is cls
    assert plot.kind == kind and plot.view is volume_view


def test_class_tree_and_table():
    assert plots._PLOT_TYPES == {
        PlotKind.SURFACE: plots.SurfacePlot,
        PlotKind.REGIONS: plots.RegionsPlot,
        PlotKind.CUT_PLANE: plots.CutPlanePlot,
        PlotKind.CLIP: plots.ClipPlot,
    }
    assert issubclass(plots.CutPlanePlot, plots._PlanePlot) and issubclass(plots.ClipPlot, plots._PlanePlot)
    assert plots._PlanePlot.kind is PlotKind.SURFACE and plots.Plot.kind is PlotKind.SURFACE
    assert plots._PlanePlot._filter is None
    assert plots.Plot.__module__ == "vorlan.plots"
    assert plots.__doc__.startswith("Plots: several drawings of one view's data.")


@pytest.mark.parametrize(
    "cls, kind, message",
    [
        (plots.Plot, "regions", "A Plot cannot draw a regions plot"),
        (plots.SurfacePlot, "regions", "A SurfacePlot cannot draw a regions plot"),
        (plots.ClipPlot, "cut_plane", "A ClipPlot cannot draw a cut_plane plot"),
        (plots.RegionsPlot, "surface", "A RegionsPlot cannot draw a surface plot"),
    ],
)
def test_a_class_draws_its_own_kind_only(volume_view, cls, kind, message):
    with pytest.raises(ValueError) as caught:
        cls(volume_view, definition(kind=kind, regions=regions("solid", "steel")))
    assert caught.value.args == (message,)


def test_python_subclass_overrides_hooks(volume_view):
    checked = []

    class Custom(plots.Plot):
        kind = PlotKind.CLIP

        def _check(self):
            checked.append(self.name)

    plot = Custom(view=volume_view, definition=definition("c", kind="clip"))
    assert checked == ["c"] and repr(plot) == "Custom('c', view='pressure')"
    # The base hooks: no source, no extract; the plot draws its view's whole surface.
    assert plot._source() is None and plot._extract() is None
    assert plot.output().GetNumberOfPoints() > 0


def test_plot_itself_draws_as_a_surface_plot(volume_view):
    base = plots.Plot(volume_view, definition())
    surface = plots.SurfacePlot(volume_view, definition())
    assert base.output().GetNumberOfPoints() == surface.output().GetNumberOfPoints()
    assert bounds(base.output()) == pytest.approx(bounds(surface.output()))


# --- Plot: properties, configure, draw ----------------------------------------------------------


def test_properties_and_repr(volume_view):
    d = definition("mid")
    plot = plots.plot_for(volume_view, d)
    assert (plot.view, plot.name, plot.definition, plot.settings) == (volume_view, "mid", d, d.settings)
    assert repr(plot) == "SurfacePlot('mid', view='pressure')"
    with pytest.raises(AttributeError):
        plot.name = "other"


def test_configure_changes_settings_only_and_chains(volume_view):
    plot = plots.plot_for(volume_view, definition(kind="clip", normal=(0, 0, 1)))
    before = plot.definition
    assert plot.configure() is plot and plot.definition == before and plot.definition is not before
    assert plot.configure(edges=True).configure(deformed=True) is plot
    assert plot.settings == DisplaySettings().updated(edges=True, deformed=True)
    assert plot.definition.normal == (0.0, 0.0, 1.0)
    with pytest.raises((TypeError, ValueError)):  # the settings' own refusal
        plot.configure(no_such_setting=1)
    assert plot.settings == DisplaySettings().updated(edges=True, deformed=True)


def test_configure_keeps_what_the_check_built(volume_view):
    plot = plots.plot_for(volume_view, definition(kind="regions", regions=regions("face", "left")))
    facets = plot._facets
    plot.configure(edges=True)
    assert plot._facets is facets


@pytest.mark.parametrize(
    "kind, options, context, expected",
    [
        ("surface", {}, True, False),
        ("regions", {"regions": regions("solid", "steel")}, True, True),
        ("clip", {}, True, True),
        ("cut_plane", {}, False, False),
    ],
)
def test_draw_passes_context_by_kind(solid_mesh, kind, options, context, expected):
    view = RecordingView("pressure", MeshSampler(solid_mesh, 0), [ngs.x])
    plot = plots.plot_for(view, definition(kind=kind, context=context, **options))
    plot.draw(Scene(view.grid), fit_camera=False)
    step, settings, drawn = view.calls[-1]
    assert step is None and settings is plot.settings
    assert drawn["context"] == expected and type(drawn["context"]) is type(expected)
    assert drawn["fit_camera"] is False
    assert drawn["extract"] is plot._extract()


def test_draw_hands_step_on_and_fits_the_camera(volume_view):
    plot = plots.plot_for(volume_view, definition())
    scene = Scene(volume_view.grid)
    plot.draw(scene, 1)
    assert scene.array_name == "pressure_1"
    assert scene.renderer.GetActiveCamera().GetParallelProjection() == 0
    assert volume_view.step == 0  # drawing selects no step


def test_output_is_an_independent_copy_of_the_drawn_surface(volume_view):
    plot = plots.plot_for(volume_view, definition())
    first, second = plot.output(), plot.output(step=1)
    assert isinstance(first, vtk.vtkPolyData) and first is not second
    data = first.GetPointData()
    assert data.GetArray("pressure_0") is not None and data.GetNormals() is not None
    first.GetPointData().RemoveArray("pressure_0")
    assert second.GetPointData().GetArray("pressure_0") is not None
    assert bounds(first) == pytest.approx([0, 2, 0, 1, 0, 1])


def test_output_is_warped_when_deformed(volume_view):
    settings = DisplaySettings().updated(deformed=True, warp_scale=1.0)
    plot = plots.plot_for(volume_view, definition(settings=settings))
    # The shown field is the position itself: warping by it doubles every coordinate.
    assert bounds(plot.output()) == pytest.approx([0, 4, 0, 2, 0, 2])


def test_scene_label_names_plot_and_view(volume_view):
    plot = plots.plot_for(volume_view, definition("mid"))
    assert plot._scene()._source_label == "plot 'mid' of view 'pressure'"


# --- regions plots --------------------------------------------------------------------------------


def test_material_region_draws_its_true_surface(volume_view):
    plot = plots.plot_for(volume_view, definition(kind="regions", regions=regions("solid", "steel")))
    assert isinstance(plot._cells, vtk.vtkExtractCells) and plot._facets is None
    assert plot._extract() is plot._cells and plot._indices == [0]
    surface = plot.output()
    assert bounds(surface) == pytest.approx([0, 1, 0, 1, 0, 1])
    # The unit cube's six faces only: inner element faces would multiply the area.
    assert area(surface) == pytest.approx(6.0, rel=1e-6)


def test_two_materials_keep_their_interface(volume_view):
    selection = regions("solid", "air", "steel", "air")
    plot = plots.plot_for(volume_view, definition(kind="regions", regions=selection))
    assert plot._indices == [0, 1]
    # The 2 x 1 x 1 box's surface and the interface between the materials, once for each side.
    assert area(plot.output()) == pytest.approx(10.0 + 2 * 1.0, rel=1e-6)


def test_face_region_of_a_volume_draws_a_facet_grid(volume_view):
    plot = plots.plot_for(volume_view, definition(kind="regions", regions=regions("face", "right")))
    assert isinstance(plot._facets, FacetGrid) and plot._cells is None and plot._extract() is None
    surface = plot.output(step=1)
    assert bounds(surface) == pytest.approx([2, 2, 0, 1, 0, 1])
    values = vtk_to_numpy(surface.GetPointData().GetArray("pressure_1"))
    assert values[:, 0] == pytest.approx(4.0)  # the view's values at x = 2, step b


@pytest.mark.parametrize(
    "mesh, selection, facet_codim",
    [
        ("planar_mesh", regions("face", "inner"), None),
        ("planar_mesh", regions("edge", "left", "core"), 1),
        ("surface_mesh", regions("face", "default"), None),
        ("surface_mesh", regions("edge", "bottom"), 2),
    ],
)
def test_regions_of_planar_and_shell_meshes(request, mesh, selection, facet_codim):
    view = make_view(request.getfixturevalue(mesh), fields=[ngs.x])
    plot = plots.plot_for(view, definition(kind="regions", regions=selection))
    drawn = plot.output()
    if facet_codim is None:
        # The mesh's own elements: cut out of the merged grid.
        assert plot._facets is None and isinstance(plot._cells, vtk.vtkExtractCells)
        assert drawn.GetNumberOfPolys() > 0
    else:
        assert plot._cells is None and isinstance(plot._facets, FacetGrid)
        assert facet_codim in view.sampler._facets
        assert drawn.GetNumberOfLines() > 0 and drawn.GetNumberOfPolys() == 0


@pytest.mark.parametrize(
    "mesh, selection, message",
    [
        ("solid_mesh", regions("face", "left", "gold"), "No face region(s) ['gold']; face regions: "),
        ("planar_mesh", regions("solid", "outer"), "A 2D mesh has no solid regions"),
        ("surface_mesh", regions("solid", "default"), "A 3D surface mesh has no solid regions"),
    ],
)
def test_unknown_regions_are_refused_by_name(request, mesh, selection, message):
    view = make_view(request.getfixturevalue(mesh), fields=[ngs.x])
    with pytest.raises(ValueError) as caught:
        plots.plot_for(view, definition("outlet", kind="regions", regions=selection))
    assert caught.value.args[0].startswith("Plot 'outlet': " + message)
    assert caught.value.__cause__ is None and caught.value.__suppress_context__


def test_source_follows_the_views_grid(volume_view):
    plot = plots.plot_for(volume_view, definition(kind="regions", regions=regions("face", "left")))
    source = plot._source()
    assert source is not plot._source()
    first = source(_Shown("pressure_0", None))
    volume_view.update()
    second = source(_Shown("pressure_1", None))
    assert first is second  # one facet grid, rebound to the view's new grid
    data = second.GetPointData()
    assert data.GetNumberOfArrays() == 1 and data.GetArray("pressure_1") is not None


def test_arrays_of():
    assert plots._arrays_of(_Shown("u", None)) == ("u", None)
    assert plots._arrays_of(_Shown("u_abs", "u_re")) == ("u_abs", "u_re")


class Bare:
    """An object without the attributes that a plot, view or shown-state record has."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


@pytest.mark.parametrize(
    "call",
    [
        lambda: plots._arrays_of(None),
        lambda: plots.RegionsPlot._extract(Bare()),
        lambda: plots._PlanePlot._source(Bare()),
        lambda: plots.Plot._scene(Bare()),
        lambda: plots.Plot.view.fget(Bare()),
        lambda: plots.Plot.name.fget(Bare(_definition=Bare())),
        lambda: plots.Plot.settings.fget(Bare(_definition=Bare())),
        lambda: plots.Plot.output(Bare()),
    ],
    ids=["arrays_of", "regions_extract", "plane_source", "scene", "view", "name", "settings", "output"],
)
def test_a_missing_attribute_raises_instead_of_aborting(call):
    with pytest.raises(AttributeError):
        call()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda v, p: plots.plot_for(None, definition()), "view must be a vorlan.views.View, got None"),
        (lambda v, p: plots.plot_for(v, None), "definition must be a vorlan.definitions.PlotDefinition, got None"),
        (lambda v, p: plots.plot_for(v, definition().to_dict()), "definition must be a "
                                                                 "vorlan.definitions.PlotDefinition, got {'name': "),
        (lambda v, p: plots.SurfacePlot(v.grid, definition()), "view must be a vorlan.views.View, got a vtkUnstructuredGrid"),
        (lambda v, p: v.add_plot("surface"), "definition must be a vorlan.definitions.PlotDefinition, got 'surface'"),
        (lambda v, p: p.draw(None), "scene must be a vorlan.scene.Scene, got None"),
        (lambda v, p: p.draw(v.grid), "scene must be a vorlan.scene.Scene, got a vtkUnstructuredGrid"),
        (lambda v, p: p.draw(p._scene(), "b"), "step must be a step index (an int) or None, got 'b'"),
        (lambda v, p: p.draw(p._scene(), 1.0), "step must be a step index (an int) or None, got 1.0"),
        (lambda v, p: p.output(step=True), "step must be a step index (an int) or None, got True"),
        (lambda v, p: p.export_png(None), "filename must be a str or os.PathLike, got None"),
        (lambda v, p: p.export_png("x.png", step="0"), "step must be a step index (an int) or None, got '0'"),
        (lambda v, p: p.export_png("x.png", width="80"), "width must be an integer, got '80'"),
        (lambda v, p: p.export_pngs(3), "directory must be a str or os.PathLike, got 3"),
        (lambda v, p: p.export_pngs("out", height=None), "height must be an integer, got None"),
        (lambda v, p: p.export_vtu(b"x"), "filename must be a str or os.PathLike, got b'x'"),
        (lambda v, p: p.export_vtu("x", step=[1]), "step must be a step index (an int) or None, got [1]"),
        (lambda v, p: p.show(width=300.0), "width must be an integer, got 300.0"),
        (lambda v, p: p.show(height=False), "height must be an integer, got False"),
    ],
)
def test_arguments_of_the_wrong_type_are_refused_by_name(volume_view, tmp_path, monkeypatch, call, message):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(plots, "open_window", lambda *args, **kwargs: pytest.fail("a window was opened"))
    plot = plots.plot_for(volume_view, definition())
    with pytest.raises(TypeError) as caught:
        call(volume_view, plot)
    assert str(caught.value).startswith(message) and caught.value.__cause__ is None
    assert list(tmp_path.iterdir()) == [] and volume_view.plots == []


def test_a_window_size_of_no_pixels_is_refused_before_drawing(volume_view, monkeypatch):
    monkeypatch.setattr(plots, "open_window", lambda *args, **kwargs: pytest.fail("a window was opened"))
    plot = plots.plot_for(volume_view, definition())
    with pytest.raises(ValueError, match="^width must be at least 1 pixel, got 0$"):
        plot.show(width=0)


def test_numpy_step_indices_are_taken(volume_view):
    plot = plots.plot_for(volume_view, definition())
    assert plot.output(step=np.int64(1)).GetPointData().GetArray("pressure_1") is not None


@pytest.mark.parametrize(
    "labels, first, second, label",
    [
        (["460Hz", "460Hz"], 0, 1, "460Hz"),
        (["a", "b", "a"], 0, 2, "a"),
        ([1, "1", 2], 0, 1, "1"),  # labels are written as text
    ],
)
def test_export_pngs_refuses_steps_that_would_write_one_file_before_writing_any(solid_mesh, tmp_path, labels,
                                                                                 first, second, label):
    fields = [ngs.CF((k * ngs.x, ngs.y, ngs.z)) for k in range(1, len(labels) + 1)]
    view = make_view(solid_mesh, fields=fields, labels=labels)
    plot = plots.plot_for(view, definition("shape"))
    with pytest.raises(ValueError) as caught:
        plot.export_pngs(tmp_path / "out", width=80, height=60)
    assert str(caught.value) == (
        f"Plot 'shape': steps {first} and {second} have the same label {label!r}, so both pictures would be "
        f"written to 'shape_{label}.png'; give the steps distinct labels"
    )
    assert caught.value.__cause__ is None
    assert not (tmp_path / "out").exists()


# --- plane plots ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "normal, invert, z_range",
    [((0, 0, 1), False, (0.5, 1.0)), ((0, 0, 2), False, (0.5, 1.0)), ((0, 0, 1), True, (0.0, 0.5))],
)
def test_clip_keeps_the_side_the_normal_points_to(volume_view, normal, invert, z_range):
    plot = plots.plot_for(volume_view, definition(kind="clip", normal=normal, invert=invert))
    clipped = plot.output()
    assert bounds(clipped)[4:] == pytest.approx(z_range)
    # The upper or lower half of the 2 x 1 x 1 box and the half of the materials' interface
    # inside it (drawn from both sides), no inner element faces.
    assert area(clipped) == pytest.approx(7.0 + 2 * 0.5, rel=1e-6)


def test_cut_plane_draws_the_section(volume_view):
    plot = plots.plot_for(volume_view, definition(kind="cut_plane", origin=(0.3, 0, 0)))
    section = plot.output()
    assert bounds(section) == pytest.approx([0.3, 0.3, 0, 1, 0, 1])
    assert area(section) == pytest.approx(1.0, rel=1e-6)


@pytest.mark.parametrize("mesh", ["planar_mesh", "surface_mesh"])
def test_cut_plane_needs_a_volume_mesh_but_clip_does_not(request, mesh):
    view = make_view(request.getfixturevalue(mesh), fields=[ngs.x])
    with pytest.raises(ValueError) as caught:
        plots.plot_for(view, definition("c", kind="cut_plane"))
    assert caught.value.args == ("Plot 'c': a cut plane needs a 3D volume mesh",)
    clip = plots.plot_for(view, definition("c", kind="clip"))
    assert clip.output().GetNumberOfPoints() > 0


def test_plane_filter_is_made_once_and_shared(volume_view):
    plot = plots.plot_for(volume_view, definition(kind="clip"))
    assert plot._filter is None  # nothing made at construction
    plot.output()
    made = plot._filter
    assert isinstance(made, vtk.vtkTableBasedClipDataSet)
    plot.output(step=1)
    assert plot._extract() is made and plot._filter is made
    assert made.GetClipFunction().GetNormal() == (1.0, 0.0, 0.0)


def test_plane_centre_is_taken_when_the_filter_is_made(solid_mesh, planar_mesh):
    view = make_view(solid_mesh, fields=[ngs.x])
    plot = plots.plot_for(view, definition(kind="clip", normal=(0, 0, 2)))
    plane = plot._plane()
    assert plane.GetOrigin() == pytest.approx((1.0, 0.5, 0.5)) and plane.GetNormal() == (0.0, 0.0, 2.0)
    drawn_before = plots.plot_for(view, definition(kind="clip"))
    drawn_before._extract()
    view.grid = make_view(planar_mesh, fields=[ngs.x]).grid  # the unit square: centre z = 0
    assert plot._extract().GetClipFunction().GetOrigin() == pytest.approx((0.5, 0.5, 0.0))
    assert drawn_before._filter.GetClipFunction().GetOrigin() == pytest.approx((1.0, 0.5, 0.5))


def test_plane_plot_base_has_no_filter(volume_view):
    plot = plots._PlanePlot(volume_view, definition(kind="surface"))
    with pytest.raises(NotImplementedError) as caught:
        plot._extract()
    assert caught.value.args == ()


# --- outputs ----------------------------------------------------------------------------------------


def test_export_png_writes_the_name_given(volume_view, tmp_path):
    plot = plots.plot_for(volume_view, definition(kind="clip", normal=(0, 0, 1)))
    target = tmp_path / "new" / "picture"
    written = plot.export_png(target, width=320, height=240)
    assert written == str(target)
    rgb = png_pixels(target)
    assert rgb.shape == (240, 320, 3)
    # Not blank: the coloured clip and the background differ.
    assert len(np.unique(rgb.reshape(-1, 3), axis=0)) > 20
    assert volume_view.step == 0


def test_export_pngs_names_files_by_plot_and_step(volume_view, tmp_path):
    plot = plots.plot_for(volume_view, definition("mid", kind="regions", regions=regions("face", "right")))
    written = plot.export_pngs(tmp_path / "out", width=160, height=120)
    assert written == [str(tmp_path / "out" / "mid_a.png"), str(tmp_path / "out" / "mid_b.png")]
    images = [png_pixels(path) for path in written]
    assert all(rgb.shape == (120, 160, 3) for rgb in images)
    # Step b doubles the values but the colour range follows them: both pictures are drawn.
    assert all(len(np.unique(rgb.reshape(-1, 3), axis=0)) > 5 for rgb in images)
    assert volume_view.step == 0


def test_export_pngs_of_a_view_without_steps_writes_nothing(solid_mesh, tmp_path):
    view = View("empty", MeshSampler(solid_mesh, 0), [])
    plot = plots.plot_for(view, definition())
    assert plot.export_pngs(tmp_path / "out") == []
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("name", ["../escape", "sub/dir", "back\\slash"])
def test_export_pngs_refuses_names_that_leave_the_directory(volume_view, tmp_path, name):
    plot = plots.plot_for(volume_view, definition(name))
    with pytest.raises(ValueError, match="is not a plain file name") as caught:
        plot.export_pngs(tmp_path / "out" / "deeper", width=80, height=60)
    assert str(caught.value).startswith(f"Plot {name!r}: ")
    assert caught.value.__cause__ is None
    assert not any(tmp_path.rglob("*.png"))


def test_export_vtu_writes_the_surface_drawn(volume_view, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    plot = plots.plot_for(volume_view, definition(kind="cut_plane", normal=(0, 1, 0)))
    written = plot.export_vtu("out/surface", step=1)
    assert written == "out/surface.vtu"
    grid = read_vtu(tmp_path / written)
    section = plot.output(step=1)
    assert grid.GetNumberOfPoints() == section.GetNumberOfPoints()
    assert grid.GetNumberOfCells() == section.GetNumberOfCells()
    assert grid.GetPointData().GetArray("pressure_1") is not None
    assert volume_view.step == 0


class Unreadable(list):
    """Step labels that can be counted but not read."""

    def __getitem__(self, index):
        raise LookupError(index)


def test_show_opens_a_window_whose_keys_flip_steps(volume_view, monkeypatch):
    opened = {}

    def fake_window(scene, **options):
        opened.update(options, scene=scene, labels=[options["show_step"](1)])
        labels = volume_view.steps
        volume_view.steps = Unreadable(labels)
        with pytest.raises(LookupError):
            options["show_step"](1)  # a label that cannot be read raises, in the window's handler
        volume_view.steps = labels

    monkeypatch.setattr(plots, "open_window", fake_window)
    plot = plots.plot_for(volume_view, definition("mid"))
    assert plot.show(width=300, height=200) is None
    assert opened["title"] == "vorlan -- pressure: mid"
    options = ("n_steps", "initial_step", "width", "height", "show_axes")
    assert [opened[key] for key in options] == [2, 0, 300, 200, True]
    assert opened["labels"] == ["b"]
    assert volume_view.step == 1  # the step shown last becomes the view's current step
    assert opened["scene"].array_name == "pressure_1"


def test_errors_of_the_scene_propagate(volume_view):
    class Missing(plots.Plot):
        def _source(self):
            return lambda shown: self.view.sampler.new_grid()  # a grid without the view's arrays

    with pytest.raises(ValueError, match="Field 'pressure_0' not found in plot 'p' of view 'pressure'"):
        Missing(volume_view, definition("p")).output()


def test_a_plot_in_a_cycle_with_its_view_is_collected(solid_mesh):
    view = make_view(solid_mesh, fields=[ngs.x])
    plot = view.add_plot(definition(kind="regions", regions=regions("face", "left")))
    plot.output()
    assert view.plots == [plot]
    alive = weakref.ref(plot)
    del plot, view
    gc.collect()
    assert alive() is None


def test_outputs_refuse_a_nul_in_a_name_before_writing(volume_view, tmp_path):
    named = plots.plot_for(volume_view, definition("a\0b"))
    with pytest.raises(ValueError, match="is not a plain file name"):
        named.export_pngs(tmp_path / "out", width=80, height=60)
    plot = plots.plot_for(volume_view, definition())
    for export in (lambda: plot.export_png(tmp_path / "x\0y.png", width=80, height=60),
                   lambda: plot.export_vtu(tmp_path / "new/x\0y")):
        with pytest.raises(ValueError, match="embedded null byte"):
            export()
    assert list(tmp_path.iterdir()) == []


def test_a_plane_that_misses_the_part_exports_an_empty_grid(isolated, tmp_path):
    """An empty section or clip once crashed VTK's writer; it now writes a grid of no points."""
    done = isolated(f"""
        import ngsolve as ngs
        from netgen.occ import unit_cube
        from vorlan import plots
        from vorlan.conversion import MeshSampler
        from vorlan.definitions import PlotDefinition
        from vorlan.export import read_vtu
        from vorlan.views import View

        view = View("v", MeshSampler(ngs.Mesh(unit_cube.GenerateMesh(maxh=0.5)), 1), [ngs.x])
        for kind in ("cut_plane", "clip"):
            plot = plots.plot_for(view, PlotDefinition(kind, kind=kind, origin=(5, 0, 0), normal=(1, 0, 0)))
            grid = read_vtu(plot.export_vtu({str(tmp_path)!r} + "/" + kind))
            print(kind, grid.GetNumberOfPoints(), grid.GetNumberOfCells(), flush=True)
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["cut_plane 0 0", "clip 0 0"]
