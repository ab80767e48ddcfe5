// vorlan.scene: colour lookup tables sampled from matplotlib's colour maps, and their value ranges.
#include "scene/bindings.h"

#include <string>

namespace vorlan::scene {

namespace {

using namespace nb::literals;

// VTK's AddRGBPoint needs strictly increasing positions, so a range without width (a constant
// field, such as the material index of a one-material mesh) gets one unit of it.
nb::object widened(nb::handle value_range) {
    auto [low, high] = unpack<2>(value_range);
    if (compare(high, low, Py_GT)) return nb::make_tuple(low, high);
    nb::object half = nb::float_(0.5);
    return nb::make_tuple(low - half, high + half);
}

// The member's colours, one RGB row per sample, taken from matplotlib's registry now: the
// package stores no colour values of its own.
nb::object sampled_colors(nb::handle member) {
    nb::object span = global("_SPANS").attr("get")(member, nb::make_tuple(0.0, 1.0));
    auto [first, last] = unpack<2>(span);
    nb::object fractions = global("np").attr("linspace")(first, last, global("_SAMPLES"));
    nb::object name = global("_MATPLOTLIB_NAMES")[member];
    nb::object colormap = global("matplotlib").attr("colormaps")[name];
    nb::object rgba = colormap(fractions);
    nb::object all = slice(nb::none(), nb::none(), nb::none());
    return rgba[nb::make_tuple(all, slice(nb::none(), nb::int_(3), nb::none()))];
}

// `Colormap(colormap)`, its refusal naming the parameter and the values it takes.
nb::object colormap_member(nb::handle colormap) {
    nb::object enumeration = global("Colormap");
    PyObject *member = PyObject_CallFunctionObjArgs(enumeration.ptr(), colormap.ptr(), nullptr);
    if (member != nullptr) return nb::steal(member);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
    PyErr_Clear();
    std::string values;
    for (nb::handle each : enumeration) {
        values += (values.empty() ? "" : ", ") + vorlan::repr(each.attr("value"));
    }
    raise_from_none(PyExc_ValueError,
                    "colormap must be a Colormap or one of " + values + ", got " + describe(colormap));
}

nb::object lookup_table(nb::handle colormap, nb::handle value_range, nb::handle reverse) {
    nb::object member = colormap_member(colormap);
    // A range without finite ends would put NaN control points into the table.
    auto [given_low, given_high] = finite_range(value_range, "value_range");
    nb::object colors = sampled_colors(member);
    if (truthy(reverse)) colors = colors[slice(nb::none(), nb::none(), nb::int_(-1))];

    auto [low, high] = unpack<2>(global("_widened")(nb::make_tuple(given_low, given_high)));
    nb::object table = global("vtk").attr("vtkColorTransferFunction")();
    nb::list positions = nb::borrow<nb::list>(
        global("np").attr("linspace")(low, high, global("_SAMPLES")).attr("tolist")());
    nb::list rows = nb::borrow<nb::list>(colors.attr("tolist")());
    nb::object add_point = table.attr("AddRGBPoint");
    for (size_t k = 0; k < positions.size(); ++k) {
        nb::handle row = rows[k];
        add_point(nb::float_(positions[k]), nb::float_(row[0]), nb::float_(row[1]), nb::float_(row[2]));
    }
    table.attr("SetVectorModeToMagnitude")();
    return table;
}

}  // namespace

void bind_lookup_tables(nb::module_ &m) {
    m.def("_widened", &widened, "value_range"_a.none(),
          nb::sig("def _widened(value_range: tuple[float, float]) -> tuple[float, float]"),
          "The range itself when high > low, else (low - 0.5, high + 0.5).");

    nb::object colormap = global("Colormap");
    nb::dict matplotlib_names;
    matplotlib_names[colormap.attr("DIVERGING")] = "coolwarm";
    matplotlib_names[colormap.attr("SEQUENTIAL")] = "viridis";
    matplotlib_names[colormap.attr("PLASMA")] = "plasma";
    matplotlib_names[colormap.attr("INFERNO")] = "inferno";
    matplotlib_names[colormap.attr("RAINBOW")] = "turbo";
    matplotlib_names[colormap.attr("GRAYSCALE")] = "gray";
    m.attr("_MATPLOTLIB_NAMES") = matplotlib_names;

    // Grey's ends are black and white, which vanish against a dark or a white background.
    nb::dict spans;
    spans[colormap.attr("GRAYSCALE")] = nb::make_tuple(0.1, 0.9);
    m.attr("_SPANS") = spans;
    m.attr("_SAMPLES") = 256;

    m.def("lookup_table", &lookup_table, "colormap"_a.none(), "value_range"_a.none(), nb::kw_only(),
          "reverse"_a.none() = false,
          nb::sig("def lookup_table(colormap: Colormap | str, value_range: tuple[float, float], *, "
                  "reverse: bool = False) -> vtkmodules.vtkRenderingCore.vtkColorTransferFunction"),
          "A new colour transfer function that maps `value_range` (low, high) onto `colormap` (a\n"
          "Colormap, or its value) through 256 control points, reversed with `reverse`; it colours\n"
          "vectors by their magnitude. A range with high <= low is widened to (low - 0.5, high + 0.5).\n"
          "A ValueError for a colormap that Colormap does not know or a range with an infinite or NaN\n"
          "end; a TypeError for a range that is not two numbers.");

    m.def(
        "diverging_lookup_table",
        [](nb::handle value_range) { return global("lookup_table")(global("DIVERGING"), value_range); },
        "value_range"_a.none(),
        nb::sig("def diverging_lookup_table(value_range: tuple[float, float]) "
                "-> vtkmodules.vtkRenderingCore.vtkColorTransferFunction"),
        "`lookup_table(DIVERGING, value_range)`: the colour map for signed values.");

    m.def(
        "sequential_lookup_table",
        [](nb::handle value_range) { return global("lookup_table")(global("SEQUENTIAL"), value_range); },
        "value_range"_a.none(),
        nb::sig("def sequential_lookup_table(value_range: tuple[float, float]) "
                "-> vtkmodules.vtkRenderingCore.vtkColorTransferFunction"),
        "`lookup_table(SEQUENTIAL, value_range)`: the colour map for values that are never negative.");
}

}  // namespace vorlan::scene
