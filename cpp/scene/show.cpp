// vorlan.scene: Scene._color_by and Scene.show, which colour, warp and rewire the scene's pipeline.
#include "scene/bindings.h"

#include <string>

namespace vorlan::scene {

namespace {

using namespace nb::literals;

[[noreturn]] void missing_field(nb::handle self, nb::handle array_name, nb::handle data) {
    nb::object available = nb::steal(PySequence_List(global("field_names")(data).ptr()));
    if (!available.is_valid()) throw nb::python_error();
    raise_from_none(PyExc_ValueError, "Field " + vorlan::repr(array_name) + " not found in " +
                                          vorlan::str(formatted(self.attr("_source_label"), "")) +
                                          "; available fields: " + vorlan::str(available));
}

void set_text_colors(nb::handle text_property, nb::handle text) {
    call_spread(text_property.attr("SetColor"), text);
    text_property.attr("SetShadow")(nb::bool_(compare(text, global("DARK_TEXT"), Py_NE)));
}

// A new colour bar on a new table each time: the bar shows the true, unscaled values.
void color_by(nb::handle self, nb::handle array_name, nb::handle settings, nb::handle title, nb::handle component,
              nb::handle sequential, nb::handle data_given, nb::handle shown) {
    nb::object colorbar_renderer = self.attr("colorbar_renderer");
    nb::object old_bar = self.attr("scalar_bar");
    if (!old_bar.is_none()) {
        colorbar_renderer.attr("RemoveActor")(old_bar);
        nb::setattr(self, "scalar_bar", nb::none());
    }

    nb::object mapper = self.attr("mapper");
    nb::object renderer = self.attr("renderer");
    if (array_name.is_none()) {
        mapper.attr("ScalarVisibilityOff")();
        call_spread(self.attr("actor").attr("GetProperty")().attr("SetColor"), global("_PLAIN_SURFACE_COLOR"));
        renderer.attr("SetViewport")(0.0, 0.0, 1.0, 1.0);
        return;
    }

    nb::object data = data_given.is_none() ? self.attr("grid") : nb::borrow(data_given);
    nb::object array = data.attr("GetPointData")().attr("GetArray")(array_name);
    if (array.is_none()) missing_field(self, array_name, data);

    // The range spans the part drawn when there is one to read it from.
    if (!shown.is_none() && compare(shown.attr("GetNumberOfPoints")(), nb::int_(0), Py_GT)) {
        nb::object shown_array = shown.attr("GetPointData")().attr("GetArray")(array_name);
        if (!shown_array.is_none()) array = shown_array;
    }

    if (!component.is_none()) {
        nb::object components = array.attr("GetNumberOfComponents")();
        if (!(compare(nb::int_(0), component, Py_LE) && compare(component, components, Py_LT))) {
            raise_from_none(PyExc_ValueError, "Field " + vorlan::repr(array_name) + " has no component " +
                                                  vorlan::str(formatted(component, "")));
        }
    }

    // Infinite and NaN values are left out of the range; they are drawn in the colours of its ends
    // and in the table's NaN colour. Without any finite value the bar and the surface both span
    // 0 to 1, as the field gives none.
    nb::object data_range =
        array.attr("GetFiniteRange")(component.is_none() ? nb::int_(-1) : nb::borrow(component));
    auto [finite_low, finite_high] = unpack<2>(data_range);
    if (compare(finite_low, finite_high, Py_GT)) data_range = nb::make_tuple(0.0, 1.0);
    nb::object settings_range = settings.attr("value_range");
    if (!settings_range.is_none()) finite_range(settings_range, "settings.value_range");
    nb::object value_range = settings_range.is_none() ? data_range : settings_range;

    nb::object colormap = settings.attr("colormap");
    if (!truthy(colormap)) colormap = truthy(sequential) ? global("SEQUENTIAL") : global("DIVERGING");

    nb::object reverse = settings.attr("reverse_colormap");
    nb::object table = global("lookup_table")(colormap, value_range, "reverse"_a = reverse);
    if (!component.is_none()) {
        table.attr("SetVectorModeToComponent")();
        table.attr("SetVectorComponent")(component);
    }

    mapper.attr("SetScalarModeToUsePointFieldData")();
    mapper.attr("SelectColorArray")(array_name);
    mapper.attr("SetLookupTable")(table);
    mapper.attr("SetScalarRange")(value_range);
    mapper.attr("ScalarVisibilityOn")();

    nb::object bar = global("vtk").attr("vtkScalarBarActor")();
    bar.attr("SetLookupTable")(table);
    nb::object colorbar_title = settings.attr("colorbar_title");
    nb::handle bar_title = array_name;
    if (truthy(colorbar_title)) {
        bar_title = colorbar_title;
    } else if (truthy(title)) {
        bar_title = title;
    }
    bar.attr("SetTitle")(bar_title);
    bar.attr("SetNumberOfLabels")(5);
    bar.attr("UnconstrainedFontSizeOn")();
    bar.attr("SetPosition")(0.15, 0.1);
    bar.attr("SetPosition2")(0.8, 0.8);

    nb::object text = settings.attr("text_color")();
    set_text_colors(bar.attr("GetTitleTextProperty")(), text);
    nb::object label_text = bar.attr("GetLabelTextProperty")();
    set_text_colors(label_text, text);
    // The top label is centred on the bar's end and so reaches half its height above it, into the
    // title: the bar starts one label font size lower, which leaves a clear gap at any resolution.
    bar.attr("SetVerticalTitleSeparation")(label_text.attr("GetFontSize")());

    colorbar_renderer.attr("AddActor")(bar);
    nb::object main_end = nb::float_(1.0) - global("_COLORBAR_STRIP_WIDTH");
    renderer.attr("SetViewport")(0.0, 0.0, main_end, 1.0);
    nb::setattr(self, "scalar_bar", bar);
}

void set_backgrounds(nb::handle renderer, nb::handle settings) {
    call_spread(renderer.attr("SetBackground"), settings.attr("background"));
    nb::object top = settings.attr("background_top");
    if (!top.is_none()) {
        call_spread(renderer.attr("SetBackground2"), top);
        renderer.attr("GradientBackgroundOn")();
    } else {
        renderer.attr("GradientBackgroundOff")();
    }
}

// VTK's OpenGL mapper shifts and scales the coordinates it hands to the GPU by the bounds of its
// input. A warp that sends points to infinity or NaN gives bounds that turn every vertex into NaN,
// and the whole surface vanishes; such a drawing goes unshifted, so that its finite cells show.
void shift_coordinates_when_finite(nb::handle mapper, nb::handle drawn) {
    constexpr int no_shift = 0, automatic_shift = 1;  // VTK's DISABLE_SHIFT_SCALE and AUTO_SHIFT_SCALE
    if (!PyObject_HasAttrString(mapper.ptr(), "SetVBOShiftScaleMethod")) return;
    bool finite = true;
    finite_bounds(drawn, &finite);
    if (!finite) {
        mapper.attr("SetVBOShiftScaleMethod")(no_shift);
    } else if (nb::cast<int>(mapper.attr("GetVBOShiftScaleMethod")()) == no_shift) {
        mapper.attr("SetVBOShiftScaleMethod")(automatic_shift);
    }
}

// Settings are read member by member, so any object with the members serves; what cannot be
// settings at all (None, a number, a dict of settings) is refused by name.
void check_settings(nb::handle settings) {
    nb::object display_settings = global("DisplaySettings");
    const int is_settings = PyObject_IsInstance(settings.ptr(), display_settings.ptr());
    if (is_settings < 0) throw nb::python_error();
    if (!is_settings && is_builtin_value(settings)) vorlan::raise_type_error("settings", "a DisplaySettings", settings);
}

bool is_flag(nb::handle value) {
    if (PyBool_Check(value.ptr()) || PyIndex_Check(value.ptr())) return true;
    nb::object numpy_bool = global("np").attr("bool_");
    const int result = PyObject_IsInstance(value.ptr(), numpy_bool.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

nb::object checked_component(nb::handle component) {
    if (component.is_none()) return nb::none();
    if (PyBool_Check(component.ptr()) || !PyIndex_Check(component.ptr()))
        vorlan::raise_type_error("component", "an int or None", component);
    return nb::steal(PyNumber_Index(component.ptr()));
}

// Every argument of show is checked before the scene changes at all.
void check_show_arguments(nb::handle array_name, nb::handle settings, nb::handle title, nb::handle warp_array,
                          nb::handle source, nb::handle extract, nb::handle context) {
    require_text_or_none(array_name, "array_name");
    check_settings(settings);
    require_text_or_none(title, "title");
    require_text_or_none(warp_array, "warp_array");
    require_vtk_or_none(source, "vtkDataSet", "source");
    require_vtk_or_none(extract, "vtkAlgorithm", "extract");
    if (!is_flag(context)) vorlan::raise_type_error("context", "a bool", context);
}

void show(nb::handle self, nb::handle array_name, nb::handle settings, nb::handle title, nb::handle warp_array,
          nb::handle component_given, nb::handle sequential, nb::handle source, nb::handle extract,
          nb::handle context_given) {
    check_show_arguments(array_name, settings, title, warp_array, source, extract, context_given);
    nb::object component = checked_component(component_given);
    // A NumPy bool is handed to VTK as the interpreter's own.
    nb::object context = PyIndex_Check(context_given.ptr()) || PyBool_Check(context_given.ptr())
                             ? nb::borrow(context_given)
                             : nb::object(nb::bool_(truthy(context_given)));
    set_backgrounds(self.attr("renderer"), settings);
    set_backgrounds(self.attr("colorbar_renderer"), settings);
    nb::object warp_label = self.attr("_warp_label");
    call_spread(warp_label.attr("GetTextProperty")().attr("SetColor"), settings.attr("text_color")());

    nb::object grid = self.attr("grid");
    nb::object data = source.is_none() ? grid : nb::borrow(source);

    // Warp arrays are always the grid's own, also when a part of it is drawn.
    nb::object warp_field = nb::none();
    if (truthy(settings.attr("deformed"))) {
        nb::handle name = warp_array.is_none() ? array_name : warp_array;
        nb::object point_data = self.attr("point_data");
        warp_field = global("warp_field_for")(point_data, name);
        if (!warp_array.is_none() && compare(warp_field, warp_array, Py_NE)) {
            raise_from_none(PyExc_ValueError, "Warp field " + vorlan::repr(warp_array) +
                                                  " is not a 3-component point array of " +
                                                  vorlan::str(formatted(self.attr("_source_label"), "")));
        }
    }

    nb::object upstream = nb::none();
    if (warp_field.is_none()) {
        warp_label.attr("SetInput")("");
    } else {
        // The whole grid's scale, so a part is deformed as it is within the whole.
        nb::object warp_scale = settings.attr("warp_scale");
        nb::object scale = warp_scale.is_none() ? global("auto_warp_scale")(grid, warp_field) : warp_scale;
        nb::object points = global("vtk").attr("vtkDataObject").attr("FIELD_ASSOCIATION_POINTS");
        for (const char *warp_name : {"_warp", "_context_warp"}) {
            nb::object warp = self.attr(warp_name);
            warp.attr("SetInputArrayToProcess")(0, 0, 0, points, warp_field);
            warp.attr("SetScaleFactor")(scale);
        }
        nb::object warp = self.attr("_warp");
        warp.attr("SetInputData")(data);
        upstream = warp.attr("GetOutputPort")();
        // An auto-scaled picture gives no other hint of how exaggerated it is.
        warp_label.attr("SetInput")(nb::str("Deformation scale: x{}").format(formatted(scale, ".3g")));
    }

    if (!extract.is_none()) {
        if (upstream.is_none()) {
            extract.attr("SetInputDataObject")(0, data);
        } else {
            extract.attr("SetInputConnection")(upstream);
        }
        upstream = extract.attr("GetOutputPort")();
    }

    nb::object surface = self.attr("_surface");
    if (upstream.is_none()) {
        surface.attr("SetInputData")(data);
    } else {
        surface.attr("SetInputConnection")(upstream);
    }

    // The colouring reads the outputs of this update.
    nb::object normals = self.attr("_normals");
    normals.attr("Update")();

    nb::object shown = nb::none();
    if (!extract.is_none()) {
        shown = extract.attr("GetOutputDataObject")(0);
    } else if (!source.is_none()) {
        shown = surface.attr("GetOutput")();
    }

    self.attr("_color_by")(array_name, settings, title, component, sequential, "data"_a = data, "shown"_a = shown);
    nb::setattr(self, "array_name", array_name);

    nb::object drawn = normals.attr("GetOutput")();
    bool edges_only = compare(drawn.attr("GetNumberOfPolys")(), nb::int_(0), Py_EQ) &&
                      compare(drawn.attr("GetNumberOfLines")(), nb::int_(0), Py_GT);
    nb::object property = self.attr("actor").attr("GetProperty")();
    nb::object edges = settings.attr("edges");
    // A drawing of edges alone would vanish under its own edge lines, so it gets none but thick tubes.
    nb::object edge_visibility = truthy(edges) ? nb::object(nb::bool_(!edges_only)) : edges;
    property.attr("SetEdgeVisibility")(edge_visibility);
    property.attr("SetLineWidth")(edges_only ? global("_EDGE_LINE_WIDTH") : nb::object(nb::float_(1.0)));
    property.attr("SetRenderLinesAsTubes")(nb::bool_(edges_only));

    nb::object context_actor = self.attr("context_actor");
    context_actor.attr("SetVisibility")(context);
    if (truthy(context)) {
        nb::object context_surface = self.attr("_context_surface");
        const char *context_input = warp_field.is_none() ? "_context_merge" : "_context_warp";
        context_surface.attr("SetInputConnection")(self.attr(context_input).attr("GetOutputPort")());
        context_surface.attr("Update")();
        shift_coordinates_when_finite(context_actor.attr("GetMapper")(), context_surface.attr("GetOutput")());
    }
    shift_coordinates_when_finite(self.attr("mapper"), drawn);
}

}  // namespace

void bind_show(nb::handle scene_class) {
    nb::cpp_function_def(
        &color_by, nb::scope(scene_class), nb::name("_color_by"), nb::is_method(), "array_name"_a.none(),
        "settings"_a.none(), "title"_a.none(), "component"_a.none() = nb::none(), "sequential"_a.none() = false,
        "data"_a.none() = nb::none(), "shown"_a.none() = nb::none(),
        nb::sig("def _color_by(self, array_name: str | None, settings: DisplaySettings, title: str | None, "
                "component: int | None = None, sequential: bool = False, "
                "data: vtkmodules.vtkCommonDataModel.vtkDataSet | None = None, "
                "shown: vtkmodules.vtkCommonDataModel.vtkDataSet | None = None) -> None"),
        "Colour the surface by a point array of `data` over the range of `shown`, with a new colour bar.");

    nb::cpp_function_def(
        &show, nb::scope(scene_class), nb::name("show"), nb::is_method(), "array_name"_a.none(), "settings"_a.none(),
        "title"_a.none() = nb::none(), nb::kw_only(), "warp_array"_a.none() = nb::none(),
        "component"_a.none() = nb::none(), "sequential"_a.none() = false, "source"_a.none() = nb::none(),
        "extract"_a.none() = nb::none(), "context"_a.none() = false,
        nb::sig("def show(self, array_name: str | None, settings: DisplaySettings, title: str | None = None, *, "
                "warp_array: str | None = None, component: int | None = None, sequential: bool = False, "
                "source: vtkmodules.vtkCommonDataModel.vtkDataSet | None = None, "
                "extract: vtkmodules.vtkCommonExecutionModel.vtkAlgorithm | None = None, "
                "context: bool = False) -> None"),
        "Draw the surface coloured by the point array `array_name` (None: plain, without a colour bar)\n"
        "as `settings` (DisplaySettings) say, with a colour bar titled `title` (default: the array's\n"
        "name, unless the settings name one); renders nothing. Keywords: `warp_array`, the 3-component\n"
        "array to warp by when the settings deform (default: the shown field's own); `component`, the\n"
        "component to colour by instead of the magnitude; `sequential`, the sequential colour map when\n"
        "the settings name none (else the diverging one); `source`, a data set with the grid's arrays\n"
        "to draw instead of the grid; `extract`, a VTK filter (a cut, clip or cell extraction) put in\n"
        "front of the surface; `context`, also draw the whole grid translucent. Every argument is checked\n"
        "first: a TypeError names the one of the wrong type. The colours span the finite values shown\n"
        "(0 to 1 when there are none).");
}

}  // namespace vorlan::scene
