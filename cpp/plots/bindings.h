// The binding units of vorlan.plots: the plot classes, made with the interpreter's own `type` so
// that they are ordinary Python classes whose subclasses override the private hooks.
#pragma once

#include "common/interp.h"

namespace vorlan::plots {

// The module's global `name`, looked up now: the plots call what the module binds by name, as
// a Python module body's functions do.
nb::object global(const char *name);

// A new class `name` of vorlan.plots with the given bases (a tuple) and class attributes.
nb::object new_class(const char *name, nb::handle bases, const char *doc, nb::dict attributes);

// A named argument that also takes None: the plots hand their arguments on and leave judging
// them to the callee, as an interpreter function would.
inline auto arg_or_none(const char *name) { return nb::arg(name).none(); }

// Put `function` into `cls` as the method `name`.
template <typename F, typename... Extra>
void add_method(nb::handle cls, const char *name, F &&function, const Extra &...extra) {
    nb::setattr(cls, name,
                nb::cpp_function(std::forward<F>(function), nb::scope(cls), nb::name(name),
                                 nb::is_method(), extra...));
}

// Put a read-only property `name` into `cls`, its getter declared by `signature`.
template <typename F>
void add_property(nb::handle cls, const char *name, F &&getter, const char *signature, const char *doc) {
    nb::object fget = nb::cpp_function(std::forward<F>(getter), nb::scope(cls), nb::name(name), nb::is_method(),
                                       nb::sig(signature), doc);
    nb::object property = nb::module_::import_("builtins").attr("property");
    nb::setattr(cls, name, property(fget, nb::none(), nb::none(), doc));
}

// Everything handed to a call, a tuple or a return here is an object read beforehand, never an
// `x.attr(...)` or `x[...]` lookup: nanobind converts those in noexcept code, where a lookup that
// raises aborts the process instead of raising.

// `functools.partial(function, bound...)`: the callables that plots hand out keep what they
// need as the partial's arguments, where the garbage collector sees them.
nb::handle functools_partial();

template <typename... Bound>
nb::object bind_front(nb::handle function, const Bound &...bound) {
    return functools_partial()(function, bound...);
}

// "Plot 'name': " + message, raised as a value error with no chained cause.
[[noreturn]] void raise_plot_error(nb::handle plot, std::string_view message);

// Refuses a view that is not a View or a definition that is not a PlotDefinition, by name.
void check_view_and_definition(nb::handle view, nb::handle definition);

// Plot and SurfacePlot.
nb::object bind_plot(nb::module_ &m);
nb::object bind_surface_plot(nb::module_ &m, nb::handle plot);

// RegionsPlot, then the module function _arrays_of.
nb::object bind_regions_plot(nb::module_ &m, nb::handle plot);
void bind_arrays_of(nb::module_ &m);

// _PlanePlot, CutPlanePlot and ClipPlot.
nb::object bind_plane_plot(nb::module_ &m, nb::handle plot);
nb::object bind_cut_plane_plot(nb::module_ &m, nb::handle plane_plot);
nb::object bind_clip_plot(nb::module_ &m, nb::handle plane_plot);

// _merged_source(view, shown): the view's merged grid carrying the arrays that `shown` reads.
nb::handle merged_source();

// The shown-state's arrays (array, warp), the names a drawing of it reads.
nb::object arrays_of(nb::handle shown);

}  // namespace vorlan::plots
