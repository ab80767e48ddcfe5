// vorlan.scene: the render scene over one data set, with every VTK object it builds, and module assembly.
#include "scene/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace vorlan::scene {

namespace {

nb::object vtk_new(const char *class_name) { return global("vtk").attr(class_name)(); }

// Every VTK object the scene will ever use is made here, once; show() only rewires them, so
// switching the array, the settings or the part drawn never rebuilds the pipeline.
void construct(nb::handle self, nb::handle grid, nb::handle source_label) {
    require_vtk(grid, "vtkDataSet", "grid");
    nb::setattr(self, "grid", grid);
    nb::setattr(self, "point_data", grid.attr("GetPointData")());
    nb::setattr(self, "array_name", nb::none());
    nb::setattr(self, "scalar_bar", nb::none());
    nb::setattr(self, "_source_label", source_label);

    // Fed nothing until a show warps: show() then puts it in front of the surface.
    nb::object warp = vtk_new("vtkWarpVector");
    warp.attr("SetInputData")(grid);
    nb::setattr(self, "_warp", warp);

    nb::object surface = vtk_new("vtkGeometryFilter");
    surface.attr("SetInputData")(grid);
    nb::setattr(self, "_surface", surface);

    // Split at sharp edges: a curved shell shades smoothly while a fold or a box corner stays crisp.
    nb::object normals = vtk_new("vtkPolyDataNormals");
    normals.attr("SetInputConnection")(surface.attr("GetOutputPort")());
    normals.attr("SetFeatureAngle")(global("_FEATURE_ANGLE"));
    normals.attr("SplittingOn")();
    normals.attr("ConsistencyOff")();
    normals.attr("AutoOrientNormalsOff")();
    normals.attr("ComputeCellNormalsOff")();
    nb::setattr(self, "_normals", normals);

    nb::object mapper = vtk_new("vtkPolyDataMapper");
    mapper.attr("SetInputConnection")(normals.attr("GetOutputPort")());
    nb::setattr(self, "mapper", mapper);

    nb::object actor = vtk_new("vtkActor");
    actor.attr("SetMapper")(mapper);
    nb::object property = actor.attr("GetProperty")();
    property.attr("SetEdgeColor")(0.1, 0.1, 0.1);
    property.attr("SetLineWidth")(1.0);
    nb::setattr(self, "actor", actor);

    // Lit on both sides, so neither the inside of an open shell nor a slope turned away is dark.
    nb::object renderer = vtk_new("vtkRenderer");
    renderer.attr("TwoSidedLightingOn")();
    nb::setattr(self, "renderer", renderer);

    nb::object light_kit = vtk_new("vtkLightKit");
    light_kit.attr("AddLightsToRenderer")(renderer);
    nb::setattr(self, "_light_kit", light_kit);

    renderer.attr("AddActor")(actor);

    nb::object colorbar_renderer = vtk_new("vtkRenderer");
    nb::object strip_start = nb::float_(1.0) - global("_COLORBAR_STRIP_WIDTH");
    colorbar_renderer.attr("SetViewport")(strip_start, 0.0, 1.0, 1.0);
    colorbar_renderer.attr("InteractiveOff")();
    nb::setattr(self, "colorbar_renderer", colorbar_renderer);

    // The context is the whole grid with the points that elements share merged, so that its
    // surface is the outer boundary and not every element's faces.
    nb::object context_merge = vtk_new("vtkStaticCleanUnstructuredGrid");
    context_merge.attr("SetInputData")(grid);
    context_merge.attr("SetTolerance")(1e-08);
    context_merge.attr("RemoveUnusedPointsOff")();
    nb::setattr(self, "_context_merge", context_merge);

    nb::object context_warp = vtk_new("vtkWarpVector");
    context_warp.attr("SetInputConnection")(context_merge.attr("GetOutputPort")());
    nb::setattr(self, "_context_warp", context_warp);

    nb::object context_surface = vtk_new("vtkGeometryFilter");
    context_surface.attr("SetInputConnection")(context_merge.attr("GetOutputPort")());
    nb::setattr(self, "_context_surface", context_surface);

    nb::object context_mapper = vtk_new("vtkPolyDataMapper");
    context_mapper.attr("SetInputConnection")(context_surface.attr("GetOutputPort")());
    context_mapper.attr("ScalarVisibilityOff")();

    nb::object context_actor = vtk_new("vtkActor");
    context_actor.attr("SetMapper")(context_mapper);
    nb::object context_property = context_actor.attr("GetProperty")();
    call_spread(context_property.attr("SetColor"), global("_PLAIN_SURFACE_COLOR"));
    context_property.attr("SetOpacity")(global("CONTEXT_OPACITY"));
    context_actor.attr("PickableOff")();
    context_actor.attr("VisibilityOff")();
    nb::setattr(self, "context_actor", context_actor);

    renderer.attr("AddActor")(context_actor);

    nb::object warp_label = vtk_new("vtkTextActor");
    warp_label.attr("GetTextProperty")().attr("SetFontSize")(16);
    warp_label.attr("GetPositionCoordinate")().attr("SetCoordinateSystemToNormalizedViewport")();
    warp_label.attr("SetPosition")(0.01, 0.95);
    nb::setattr(self, "_warp_label", warp_label);

    renderer.attr("AddActor")(warp_label);
}

// The scene never keeps the window: it belongs to whoever made it.
// Each renderer is read into an object before the call: a lookup that raises inside nanobind's
// argument packing would abort the process instead of raising.
void attach(nb::handle self, nb::handle render_window) {
    require_vtk(render_window, "vtkRenderWindow", "render_window");
    nb::object renderer = self.attr("renderer");
    render_window.attr("AddRenderer")(renderer);
    nb::object colorbar_renderer = self.attr("colorbar_renderer");
    render_window.attr("AddRenderer")(colorbar_renderer);
}

void detach(nb::handle self, nb::handle render_window) {
    require_vtk(render_window, "vtkRenderWindow", "render_window");
    nb::object renderer = self.attr("renderer");
    render_window.attr("RemoveRenderer")(renderer);
    nb::object colorbar_renderer = self.attr("colorbar_renderer");
    render_window.attr("RemoveRenderer")(colorbar_renderer);
}

// A plain class whose state lives in its instances' __dict__, so the garbage collector sees
// every reference a scene holds.
nb::object make_scene_class() {
    nb::dict namespace_;
    namespace_["__module__"] = "vorlan.scene";
    namespace_["__qualname__"] = "Scene";
    namespace_["__doc__"] =
        "The render scene over one data set: its outer surface with normals, warping, colouring "
        "with a colour bar, a translucent context, the deformation-scale label and a camera fit, "
        "in two renderers that a caller's render window takes.";
    nb::object type = nb::borrow(reinterpret_cast<PyObject *>(&PyType_Type));
    nb::object scene_class = type("Scene", nb::make_tuple(), namespace_);

    nb::cpp_function_def(&construct, nb::scope(scene_class), nb::name("__init__"), nb::is_method(), "grid"_a.none(),
                         "source_label"_a.none() = "grid",
                         nb::sig("def __init__(self, grid: vtkmodules.vtkCommonDataModel.vtkDataSet, "
                                 "source_label: typing.Any = 'grid') -> None"),
                         "A scene of `grid`, the data set to show (it stays the caller's); `source_label` names\n"
                         "the data in error messages. Builds every VTK object of the scene; renders nothing.\n"
                         "A TypeError when `grid` is not a vtkDataSet.");
    nb::cpp_function_def(&attach, nb::scope(scene_class), nb::name("attach"), nb::is_method(), "render_window"_a.none(),
                         nb::sig("def attach(self, render_window: vtkmodules.vtkRenderingCore.vtkRenderWindow) "
                                 "-> None"),
                         "Add the main renderer, then the colour-bar renderer, to the caller's window (a\n"
                         "vtkRenderWindow; a TypeError for anything else).");
    nb::cpp_function_def(&detach, nb::scope(scene_class), nb::name("detach"), nb::is_method(), "render_window"_a.none(),
                         nb::sig("def detach(self, render_window: vtkmodules.vtkRenderingCore.vtkRenderWindow) "
                                 "-> None"),
                         "Remove the main renderer, then the colour-bar renderer, from the window.");
    bind_show(scene_class);
    bind_fit_camera(scene_class);
    return scene_class;
}

}  // namespace

}  // namespace vorlan::scene

VORLAN_MODULE(scene, m) {
    namespace scene = vorlan::scene;
    m.doc() = "The render scene over one data set: colour lookup tables, deformation scale, camera fit.";
    scene::set_globals(vorlan::keep(nb::borrow(m.attr("__dict__"))));

    nb::module_ typing = nb::module_::import_("typing");
    // Each name is read into an object first: assigning a lookup that raises straight to a module
    // attribute aborts the process instead of failing the import.
    for (const char *name : {"Any", "Dict", "Optional", "Tuple"}) {
        nb::object value = typing.attr(name);
        m.attr(name) = value;
    }

    m.attr("matplotlib") = nb::module_::import_("matplotlib");
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("vtk") = nb::module_::import_("vtk");

    m.attr("field_names") = vorlan::import_attr("vorlan.conversion", "field_names");
    m.attr("complex_field_names") = vorlan::import_attr("vorlan.naming", "complex_field_names");
    for (const char *name : {"DARK_TEXT", "DIVERGING", "SEQUENTIAL", "Colormap", "DisplaySettings"})
        m.attr(name) = vorlan::import_attr("vorlan.settings", name);

    m.attr("AUTO_WARP_FRACTION") = 0.1;
    m.attr("_COLORBAR_STRIP_WIDTH") = 0.15;
    m.attr("_FEATURE_ANGLE") = 30.0;
    m.attr("_OBLIQUE_Z_UP") = nb::make_tuple(-1.0, -2.0, 1.4);
    m.attr("_PLAIN_SURFACE_COLOR") = nb::make_tuple(0.7, 0.75, 0.85);
    m.attr("CONTEXT_OPACITY") = 0.15;
    m.attr("_EDGE_LINE_WIDTH") = 4.0;

    scene::bind_lookup_tables(m);
    scene::bind_deformation(m);
    m.attr("Scene") = scene::make_scene_class();
}
