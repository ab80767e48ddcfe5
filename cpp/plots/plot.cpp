// Plot, the base of every plot class (its checks, drawing and outputs), and SurfacePlot.
#include "plots/bindings.h"

#include <map>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace vorlan::plots {

namespace {

// Both handles stay empty until bind_plot fills them through vorlan::keep. export_png, export_pngs
// and show bind their leading arguments onto them, so bind_plot must have run before any of those
// is called.
nb::handle call_draw_function;  // _call_draw(plot, scene, step): a shot's preparing callable
nb::handle show_step_function;  // _show_step(plot, view, scene, index): the window's key handler

// Read afresh at each use, because configure puts a new definition object on the plot instead of
// editing the old one; a definition held across that call would be stale.
nb::object definition_of(nb::handle self) { return self.attr("_definition"); }

// PyObject_IsInstance answers 1, 0 or -1, the last with a Python error pending. The -1 has to be
// thrown on, since a plain test for non-zero would take it for a match.
bool is_instance(nb::handle value, const char *class_name) {
    nb::object cls = global(class_name);
    const int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// Argument checks: each refuses a value of the wrong type by name, before anything is drawn.

void check_scene(nb::handle scene) {
    if (!is_instance(scene, "Scene")) vorlan::raise_type_error("scene", "a vorlan.scene.Scene", scene);
}

// None passes and stands for the view's current step. A bool is tested for first because Python's
// bool is a subclass of int: PyIndex_Check alone would let True through as step 1. Only the type
// is checked here, not the range.
void check_step(nb::handle step) {
    if (!step.is_none() && (PyBool_Check(step.ptr()) || !PyIndex_Check(step.ptr())))
        vorlan::raise_type_error("step", "a step index (an int) or None", step);
}

// `what` is the parameter's name for the message. The test looks at the type alone: a str, or an
// object with `__fspath__`, passes whatever path it holds.
void check_path(nb::handle path, const char *what) {
    if (!PyUnicode_Check(path.ptr()) && !PyObject_HasAttrString(path.ptr(), "__fspath__"))
        vorlan::raise_type_error(what, "a str or os.PathLike", path);
}

// A side of a window in pixels, as render_pngs takes it: an integer (not a bool) of at least 1.
void check_pixels(nb::handle value, const char *what) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) vorlan::raise_type_error(what, "an integer", value);
    // PyNumber_Index gives a new reference, which steal takes over, or null with a Python error
    // pending when the object's own `__index__` raises.
    nb::object side = nb::steal(PyNumber_Index(value.ptr()));
    if (!side.is_valid()) throw nb::python_error();
    // Compared as Python integers, so a huge value cannot overflow on the way: 0 and -5 are
    // refused, while 1 and 10**30 pass.
    if (side < nb::int_(1)) {
        vorlan::raise_from_none(PyExc_ValueError,
                                std::string(what) + " must be at least 1 pixel, got " + vorlan::repr(value));
    }
}

// Goes from cheap to specific: argument types, then the kind, then the class's own `_check`. An
// exception at any of these leaves the constructor, so no caller receives a plot that failed one.
void init(nb::handle self, nb::handle view, nb::handle definition) {
    check_view_and_definition(view, definition);
    nb::handle cls = self.type();
    nb::object kind = definition.attr("kind");
    // The expected kind is read from the class, so a subclass only has to set its `kind` attribute
    // to be guarded here. A SurfacePlot given a definition of kind REGIONS, for example, ends in
    // this error.
    if (kind.not_equal(cls.attr("kind"))) {
        throw nb::value_error(("A " + vorlan::str(cls.attr("__name__")) + " cannot draw a " +
                               vorlan::str(kind.attr("value")) + " plot")
                                  .c_str());
    }
    // Both attributes must be in place before `_check` runs, because an override reads them: the
    // one of RegionsPlot takes the regions from `_definition` and the sampler from `_view`.
    nb::setattr(self, "_view", view);
    nb::setattr(self, "_definition", definition);
    self.attr("_check")();
}

// Takes the name of the actual class, so subclasses need no repr of their own: a SurfacePlot named
// p on a view named v reads SurfacePlot('p', view='v').
nb::str plot_repr(nb::handle self) {
    nb::handle cls = self.type();
    nb::object name = self.attr("name");
    nb::object view_name = self.attr("view").attr("name");
    return nb::str((vorlan::str(cls.attr("__name__")) + "(" + vorlan::repr(name) + ", view=" +
                    vorlan::repr(view_name) + ")")
                       .c_str());
}

// Works in two stages, new settings from the current ones and then a new definition holding them.
// `_definition` is assigned last, so if either stage raises, the plot keeps the definition it had.
nb::object configure(nb::handle self, nb::kwargs settings) {
    nb::object definition = definition_of(self);
    nb::object changed = self.attr("settings").attr("updated")(**settings);
    nb::setattr(self, "_definition", definition.attr("updated")("settings"_a = changed));
    // A new reference to the same plot, which lets a call be chained, as in
    // plot.configure(...).show().
    return nb::borrow(self);
}

// A surface plot never shows a context; any other kind shows one when its definition asks.
nb::object context_of(nb::handle self) {
    nb::object context = definition_of(self).attr("context");
    // A falsy context is handed on as it is, not turned into a bool. A truthy one becomes True or
    // False by kind: False for SURFACE, True for REGIONS.
    if (!nb::bool_(context)) return context;
    return nb::bool_(self.attr("kind").not_equal(global("PlotKind").attr("SURFACE")));
}

// The single route by which this class draws: output, show and both PNG exports reach it through
// the `draw` attribute, so an override in a subclass affects them all. The hooks are asked again
// at every draw, and the view does the actual work with what they return.
void draw(nb::handle self, nb::handle scene, nb::handle step, nb::handle fit_camera) {
    check_scene(scene);
    check_step(step);
    nb::object view = self.attr("_view");
    nb::object settings = self.attr("settings");
    // `_source` yields None or a callable, not a data set. The view gets the callable itself, to
    // be called with the _Shown being drawn.
    nb::object source = self.attr("_source")();
    nb::object extract = self.attr("_extract")();
    nb::object context = context_of(self);
    view.attr("_draw_with")(scene, step, settings, "fit_camera"_a = fit_camera, "source"_a = source,
                            "extract"_a = extract, "context"_a = context);
}

// Draws into a scene of its own and takes the result from that scene's mapper, so a window or
// export that uses another scene is not disturbed. The camera is not framed, since only the
// geometry and its arrays are wanted.
nb::object output(nb::handle self, nb::handle step) {
    check_step(step);
    nb::object scene = self.attr("_scene")();
    self.attr("draw")(scene, step, "fit_camera"_a = false);
    // The mapper's input belongs to the scene's pipeline. The deep copy gives the caller a data
    // set with its own arrays, which stays unchanged when that pipeline runs again or goes away.
    nb::object surface = global("vtk").attr("vtkPolyData")();
    surface.attr("DeepCopy")(scene.attr("mapper").attr("GetInput")());
    return surface;
}

// Makes a new scene at each call, so callers that need several draws in one scene must hold on to
// the result, as export_pngs and show do. The label names the source, for example: plot 'p' of
// view 'v'.
nb::object scene_of(nb::handle self) {
    nb::object view = self.attr("view");
    std::string label = "plot " + vorlan::repr(self.attr("name")) + " of view " +
                        vorlan::repr(view.attr("name"));
    nb::object grid = view.attr("grid");
    return global("Scene")(grid, "source_label"_a = nb::str(label.c_str()));
}

// Checks the path and the step before a scene is built. The width and height are left to
// render_pngs, which checks both before it makes its window.
nb::object export_png(nb::handle self, nb::handle filename, nb::handle step, nb::handle width,
                      nb::handle height) {
    check_path(filename, "filename");
    check_step(step);
    nb::object scene = self.attr("_scene")();
    // Nothing is drawn yet. bind_front fixes plot, scene and step, leaving a callable without
    // arguments, which is how render_pngs calls the first item of a shot just before it renders.
    nb::object shot = nb::make_tuple(bind_front(call_draw_function, self, scene, step), filename);
    nb::list shots;
    shots.append(shot);
    nb::object written =
        global("render_pngs")(scene, shots, "width"_a = width, "height"_a = height);
    // One shot went in, so the list of written paths has exactly one entry; a failed shot has
    // already left as an exception.
    return written[0];
}

// Plot names and step labels come from users' project files: an image name with a path
// separator would write outside the directory asked for, and one with a NUL would be cut short
// there by the system, so either is refused before any rendering.
void refuse_unless_plain_file_name(nb::handle self, const std::string &file) {
    // The length 3 is needed because the literal contains a NUL: built from the pointer alone, the
    // string would end after the backslash and a NUL in a name would go unnoticed. A name such as
    // a/b_1.png is refused at its slash.
    if (file.find_first_of(std::string("/\\\0", 3)) == std::string::npos) return;
    nb::object name = self.attr("name");
    vorlan::raise_from_none(PyExc_ValueError, "Plot " + vorlan::repr(name) + ": the image name " +
                                                  vorlan::repr(nb::str(file.data(), file.size())) +
                                                  " is not a plain file name");
}

// Two steps whose labels give one file name would write one picture over the other.
void refuse_a_second_step_of_one_file(nb::handle self, std::map<std::string, Py_ssize_t> &steps_of_files,
                                      const std::string &file, Py_ssize_t index, nb::handle label) {
    // emplace leaves an existing entry alone and returns it, so `earlier` is the step that claimed
    // the file first. With labels a, b, a, the third call finds a's entry with value 0 and the
    // error names steps 0 and 2.
    auto [earlier, first] = steps_of_files.emplace(file, index);
    if (first) return;
    const std::string written_to = vorlan::repr(nb::str(file.data(), file.size()));
    raise_plot_error(self, "steps " + std::to_string(earlier->second) + " and " + std::to_string(index) +
                               " have the same label " + vorlan::repr(nb::str(label)) +
                               ", so both pictures would be written to " + written_to +
                               "; give the steps distinct labels");
}

// Builds the whole list of shots before render_pngs is called, so a bad or repeated name at the
// last step is found while no picture has been written. All shots share one scene, and each draws
// its own step into it when its turn comes.
nb::object export_pngs(nb::handle self, nb::handle directory, nb::handle width, nb::handle height) {
    check_path(directory, "directory");
    nb::object folder = global("Path")(directory);
    nb::object scene = self.attr("_scene")();
    nb::list shots;
    std::map<std::string, Py_ssize_t> steps_of_files;
    Py_ssize_t index = 0;
    for (nb::handle label : self.attr("view").attr("steps")) {
        // The step is bound by its position, not by its label; the label serves only for the file
        // name. call_draw_function leaves `fit_camera` at its default of true, so the camera is
        // framed for each picture.
        nb::object prepare = bind_front(call_draw_function, self, scene, nb::int_(index));
        // A plot named stress with a step labelled 2 gives stress_2.png.
        std::string file = vorlan::str(self.attr("name")) + "_" + vorlan::str(label) + ".png";
        // Has to come before the name is joined to the folder: c_str() below would be cut at a
        // NUL, and pathlib drops the folder when the right-hand side is an absolute path.
        refuse_unless_plain_file_name(self, file);
        refuse_a_second_step_of_one_file(self, steps_of_files, file, index, label);
        shots.append(nb::make_tuple(prepare, folder / nb::str(file.c_str())));
        // Counts from 0 in the order of the view's steps. A view without steps leaves `shots`
        // empty, and render_pngs then returns an empty list.
        ++index;
    }
    return global("render_pngs")(scene, shots, "width"_a = width, "height"_a = height);
}

// Draws the current step and frames it before the window opens; later steps are drawn into the
// same scene by show_step_function. Sizes are checked first, so a wrong one is refused before a
// scene is made.
void show(nb::handle self, nb::handle width, nb::handle height, nb::handle show_axes) {
    check_pixels(width, "width");
    check_pixels(height, "height");
    nb::object view = self.attr("view");
    nb::object scene = self.attr("_scene")();
    // Leaves the step index as the one argument the window still has to supply.
    nb::object show_step = bind_front(show_step_function, self, view, scene);
    self.attr("draw")(scene);
    std::string title = "vorlan -- " + vorlan::str(view.attr("name")) + ": " +
                        vorlan::str(self.attr("name"));
    nb::object steps = view.attr("steps");
    nb::object initial_step = view.attr("step");
    global("open_window")(scene, "n_steps"_a = nb::int_(nb::len(steps)), "show_step"_a = show_step,
                          "initial_step"_a = initial_step,
                          "title"_a = nb::str(title.c_str()), "width"_a = width,
                          "height"_a = height, "show_axes"_a = show_axes);
}

// Reuses `output`, so the file holds the same surface that call returns, whichever subclass the
// plot is.
nb::object export_vtu(nb::handle self, nb::handle filename, nb::handle step) {
    check_path(filename, "filename");
    check_step(step);
    // A .vtu file holds an unstructured grid while the surface is vtkPolyData. vtkAppendFilter
    // turns out an unstructured grid whatever its inputs are, so passing a single input through it
    // does the conversion.
    nb::object append = global("vtk").attr("vtkAppendFilter")();
    append.attr("AddInputData")(self.attr("output")(step));
    append.attr("Update")();
    return global("write_vtu")(append.attr("GetOutput")(), filename);
}

}  // namespace

// Lies outside the unnamed namespace, so it can be called from other source files. It must come
// before any attribute of the definition is read, so that a wrong object gets a type error naming
// the argument and not an attribute error.
void check_view_and_definition(nb::handle view, nb::handle definition) {
    if (!is_instance(view, "View")) vorlan::raise_type_error("view", "a vorlan.views.View", view);
    if (!is_instance(definition, "PlotDefinition"))
        vorlan::raise_type_error("definition", "a vorlan.definitions.PlotDefinition", definition);
}

// Fills the two callables above, then makes the class and hangs the methods on it. The class it
// returns can be given to binders such as bind_surface_plot, which take their base class as an
// argument.
nb::object bind_plot(nb::module_ &m) {
    call_draw_function = vorlan::keep(nb::cpp_function(
        [](nb::handle plot, nb::handle scene, nb::handle step) {
            plot.attr("draw")(scene, step);
        },
        nb::name("_call_draw"), nb::arg("plot"), nb::arg("scene"), arg_or_none("step")));
    // Selects the step on the view before drawing, so that the view and the picture agree. The
    // camera is not framed again, which keeps the user's viewpoint while stepping. For index 4 it
    // selects 4, draws 4 and returns the label steps[4].
    show_step_function = vorlan::keep(nb::cpp_function(
        [](nb::handle plot, nb::handle view, nb::handle scene, nb::handle index) {
            view.attr("select_step")(index);
            plot.attr("draw")(scene, index, "fit_camera"_a = false);
            nb::object steps = view.attr("steps");
            return nb::object(steps[index]);
        },
        nb::name("_show_step"), nb::arg("plot"), nb::arg("view"), nb::arg("scene"),
        arg_or_none("index")));

    nb::dict attributes;
    // `__init__` compares this with the definition's kind, so Plot itself accepts surface
    // definitions, and a subclass that sets no kind of its own inherits that.
    attributes["kind"] = global("PlotKind").attr("SURFACE");
    nb::object cls = new_class(
        "Plot", nb::tuple(),
        "One drawing of a view's fields, made from a plot definition.\n\n"
        "Draws the view's current step unless given another; subclasses set `kind` and\n"
        "override the private hooks `_check`, `_source` and `_extract`.",
        attributes);
    m.attr("Plot") = cls;

    add_method(cls, "__init__", init, arg_or_none("view"), arg_or_none("definition"),
               nb::sig("def __init__(self, view: View, definition: PlotDefinition) -> None"),
               "A plot of `view` (the result field it draws, step by step) as `definition` (a\n"
               "PlotDefinition of this class's kind) says; a ValueError when the definition cannot be\n"
               "drawn on the view's mesh, a TypeError when `view` or `definition` is of another type.");
    add_method(cls, "__repr__", plot_repr);
    // Does nothing here, so the base accepts every definition that passed the kind test.
    // `__init__` calls it last, once the view and definition are stored.
    add_method(
        cls, "_check", [](nb::handle) {},
        "Raise a value error when the definition cannot be drawn on the view's mesh.");
    add_property(
        cls, "view", [](nb::handle self) -> nb::object { return self.attr("_view"); },
        "def view(self) -> View", "The plot's view.");
    add_property(
        cls, "name", [](nb::handle self) -> nb::object { return definition_of(self).attr("name"); },
        "def name(self) -> str", "The plot's name.");
    add_property(
        cls, "definition", [](nb::handle self) { return definition_of(self); },
        "def definition(self) -> PlotDefinition", "The current plot definition.");
    add_property(
        cls, "settings",
        [](nb::handle self) -> nb::object { return definition_of(self).attr("settings"); },
        "def settings(self) -> DisplaySettings", "The plot's display settings.");
    add_method(cls, "configure", configure,
               nb::sig("def configure(self, **settings: typing.Any) -> Plot"),
               "Change the plot's display settings: `settings` are DisplaySettings fields and their new\n"
               "values. Returns the plot itself.");
    // None from this hook and from `_extract` is passed on to the view as it is; a plot that
    // overrides neither, such as SurfacePlot, draws that way.
    add_method(
        cls, "_source", [](nb::handle) { return nb::none(); },
        "None, or a callable that takes a _Shown and returns the data set to draw.");
    add_method(
        cls, "_extract", [](nb::handle) { return nb::none(); },
        "None, or the VTK filter that extracts the part to draw.");
    add_method(cls, "draw", draw, arg_or_none("scene"), arg_or_none("step") = nb::none(),
               nb::kw_only(), arg_or_none("fit_camera") = true,
               nb::sig("def draw(self, scene: Scene, step: vorlan.views.StepKey | None = None, *, "
                       "fit_camera: bool = True) -> None"),
               "Draw step `step` of the view (None: its current step) into `scene`, a Scene of the\n"
               "view's grid, and frame it unless `fit_camera` is false; renders nothing.");
    add_method(cls, "output", output, arg_or_none("step") = nb::none(),
               nb::sig("def output(self, step: vorlan.views.StepKey | None = None) "
                       "-> vtkmodules.vtkCommonDataModel.vtkPolyData"),
               "A copy of the surface (vtkPolyData with the drawn arrays) that the plot draws for step\n"
               "`step` (None: the view's current step).");
    add_method(cls, "_scene", scene_of, nb::sig("def _scene(self) -> Scene"));
    add_method(cls, "export_png", export_png, arg_or_none("filename"), nb::kw_only(),
               arg_or_none("step") = nb::none(), arg_or_none("width") = 1200,
               arg_or_none("height") = 900,
               nb::sig("def export_png(self, filename: PathLike, *, "
                       "step: vorlan.views.StepKey | None = None, width: int = 1200, "
                       "height: int = 900) -> str"),
               "Render step `step` (None: the view's current step) off-screen, `width` x `height`\n"
               "pixels, to the PNG file `filename` (missing folders are made, no suffix added); returns\n"
               "the path written, as text.");
    add_method(cls, "export_pngs", export_pngs, arg_or_none("directory"), nb::kw_only(),
               arg_or_none("width") = 1200, arg_or_none("height") = 900,
               nb::sig("def export_pngs(self, directory: PathLike, *, width: int = 1200, "
                       "height: int = 900) -> list[str]"),
               "Render every step of the view off-screen, `width` x `height` pixels, to the PNG files\n"
               "<plot name>_<step label>.png in `directory` (made when missing); returns the paths\n"
               "written, as text, in step order. Before anything is written, a ValueError when two steps'\n"
               "labels give one file name (their pictures would overwrite one another).");
    add_method(cls, "show", show, nb::kw_only(), arg_or_none("width") = 1200,
               arg_or_none("height") = 900, arg_or_none("show_axes") = true,
               nb::sig("def show(self, *, width: int = 1200, height: int = 900, "
                       "show_axes: bool = True) -> None"),
               "Open an interactive window of `width` x `height` pixels on the plot, with axes unless\n"
               "`show_axes` is false; the keys n and p show the next and the previous step. Returns when\n"
               "the window is closed.");
    add_method(cls, "export_vtu", export_vtu, arg_or_none("filename"), nb::kw_only(),
               arg_or_none("step") = nb::none(),
               nb::sig("def export_vtu(self, filename: PathLike, *, "
                       "step: vorlan.views.StepKey | None = None) -> str"),
               "Write the surface drawn for step `step` (None: the view's current step) as a .vtu file\n"
               "under `filename` (\".vtu\" appended unless it is the suffix); returns the path written,\n"
               "as text.");
    return cls;
}

// Adds no methods: drawing, outputs and the do-nothing hooks all come from `plot`, the base class
// passed in.
nb::object bind_surface_plot(nb::module_ &m, nb::handle plot) {
    nb::dict attributes;
    attributes["kind"] = global("PlotKind").attr("SURFACE");
    nb::object cls = new_class("SurfacePlot", nb::make_tuple(plot),
                               "The outer surface of the view's mesh.", attributes);
    m.attr("SurfacePlot") = cls;
    return cls;
}

}  // namespace vorlan::plots
