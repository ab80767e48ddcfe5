// vorlan.plots: the plot classes of a view (surface, regions, cut plane, clip) and plot_for.
#include "plots/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace vorlan::plots {

namespace {

nb::handle module_handle;
nb::handle builtin_type;
nb::handle partial_function;

}  // namespace

nb::object global(const char *name) { return module_handle.attr(name); }

nb::handle functools_partial() { return partial_function; }

nb::object new_class(const char *name, nb::handle bases, const char *doc, nb::dict attributes) {
    nb::dict ns;
    ns["__module__"] = "vorlan.plots";
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    for (auto [key, value] : attributes) ns[key] = value;
    return builtin_type(name, bases, ns);
}

void raise_plot_error(nb::handle plot, std::string_view message) {
    std::string text = "Plot " + vorlan::repr(plot.attr("name")) + ": ";
    text += message;
    vorlan::raise_from_none(PyExc_ValueError, text);
}

}  // namespace vorlan::plots

VORLAN_MODULE(plots, m) {
    namespace plots = vorlan::plots;
    m.doc() =
        "Plots: several drawings of one view's data.\n\n"
        "A plot draws a view's fields as its definition says: the outer surface, some regions,\n"
        "the section by a plane or the part on one side of it. It draws into a Scene, gives\n"
        "the surface it draws, writes PNGs of one step or of every step and .vtu files, and\n"
        "opens an interactive window.";
    plots::module_handle = vorlan::keep(nb::borrow(m));
    plots::builtin_type = vorlan::keep(nb::module_::import_("builtins").attr("type"));
    plots::partial_function = vorlan::keep(vorlan::import_attr("functools", "partial"));

    // What the plots call is bound by name now; a missing module or name fails the import.
    m.attr("Path") = vorlan::import_attr("pathlib", "Path");
    for (const char *name : {"Any", "Dict", "List", "Optional", "Tuple", "Type"})
        m.attr(name) = vorlan::import_attr("typing", name);
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("vtk") = nb::module_::import_("vtk");
    m.attr("FacetGrid") = vorlan::import_attr("vorlan.conversion", "FacetGrid");
    m.attr("PlotDefinition") = vorlan::import_attr("vorlan.definitions", "PlotDefinition");
    m.attr("PlotKind") = vorlan::import_attr("vorlan.definitions", "PlotKind");
    m.attr("PathLike") = vorlan::import_attr("vorlan.export", "PathLike");
    m.attr("write_vtu") = vorlan::import_attr("vorlan.export", "write_vtu");
    m.attr("render_pngs") = vorlan::import_attr("vorlan.render", "render_pngs");
    m.attr("Scene") = vorlan::import_attr("vorlan.scene", "Scene");
    m.attr("DisplaySettings") = vorlan::import_attr("vorlan.settings", "DisplaySettings");
    m.attr("open_window") = vorlan::import_attr("vorlan.viewer", "open_window");
    m.attr("StepKey") = vorlan::import_attr("vorlan.views", "StepKey");
    m.attr("View") = vorlan::import_attr("vorlan.views", "View");
    m.attr("_Shown") = vorlan::import_attr("vorlan.views", "_Shown");

    nb::object plot = plots::bind_plot(m);
    nb::object surface = plots::bind_surface_plot(m, plot);
    nb::object regions = plots::bind_regions_plot(m, plot);
    plots::bind_arrays_of(m);
    nb::object plane = plots::bind_plane_plot(m, plot);
    nb::object cut_plane = plots::bind_cut_plane_plot(m, plane);
    nb::object clip = plots::bind_clip_plot(m, plane);

    nb::dict plot_types;
    for (nb::handle cls : {surface, regions, cut_plane, clip}) plot_types[cls.attr("kind")] = cls;
    m.attr("_PLOT_TYPES") = plot_types;

    m.def(
        "plot_for",
        [](nb::handle view, nb::handle definition) {
            plots::check_view_and_definition(view, definition);
            nb::object kind = definition.attr("kind");
            nb::object cls = plots::global("_PLOT_TYPES")[kind];
            return cls(view, definition);
        },
        plots::arg_or_none("view"), plots::arg_or_none("definition"),
        nb::sig("def plot_for(view: View, definition: PlotDefinition) -> Plot"),
        "A new plot of `view` as `definition` says, of the plot class of the definition's kind\n"
        "(SurfacePlot, RegionsPlot, CutPlanePlot or ClipPlot).");

    nb::list public_names;
    for (const char *name :
         {"Plot", "SurfacePlot", "RegionsPlot", "CutPlanePlot", "ClipPlot", "plot_for"})
        public_names.append(name);
    m.attr("__all__") = public_names;
}
