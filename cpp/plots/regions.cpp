// RegionsPlot: some materials, faces or edges of the view's mesh; and _arrays_of.
#include "kernels/cell_subset.h"
#include "plots/bindings.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <span>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vorlan::plots {

namespace {

using RegionArray = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Both are empty until bind_regions_plot sets them. `source` binds the leading arguments, so that
// only `shown` remains for the caller.
nb::handle merged_source_function;  // _merged_source(view, shown)
nb::handle facet_source_function;   // _facet_source(view, facets, shown)

// sys.flags.optimize is 0 in a normal run, 1 under -O and 2 under -OO, and Python drops assert
// statements for the last two; the check below follows the same rule.
bool assertions_enabled() {
    return nb::cast<int>(vorlan::import_attr("sys", "flags").attr("optimize")) == 0;
}

// The positions of the cells of the given regions, in cell order.
std::vector<std::int64_t> cells_of_regions(nb::handle cell_region, nb::handle indices) {
    // Brings the regions into the one layout RegionArray accepts, contiguous int64, copying only
    // when they are not so already. `regions` and `array` must outlive `values`, which merely
    // points into their memory.
    nb::object regions = global("np").attr("ascontiguousarray")(cell_region, "dtype"_a = "int64");
    RegionArray array = nb::cast<RegionArray>(regions);
    std::vector<std::int64_t> wanted = nb::cast<std::vector<std::int64_t>>(indices);
    std::span<const std::int64_t> values(array.data(), array.shape(0));
    // From here to the return only plain C++ data is touched, as the Python values were converted
    // above. Being declared last, the guard is destroyed first, so the interpreter lock is held
    // again when the Python objects are released.
    nb::gil_scoped_release released;
    // With cell regions 2, 0, 1, 0 and wanted regions 0 and 2, the result is cells 0, 1 and 3.
    return kernels::cells_in_regions(values, std::move(wanted));
}

// The filter comes back with its list of cells but no input; that is connected by whoever draws
// with it. The ids are positions, so they fit only a grid that keeps the sampler's cell order.
nb::object cell_extraction(const std::vector<std::int64_t> &cells) {
    nb::object vtk = global("vtk");
    nb::object ids = vtk.attr("vtkIdList")();
    nb::object insert = ids.attr("InsertNextId");
    for (std::int64_t cell : cells) insert(nb::int_(cell));
    nb::object extract = vtk.attr("vtkExtractCells")();
    extract.attr("SetCellList")(ids);
    return extract;
}

// Runs once, from the constructor, and settles how every later draw is made. It leaves exactly one
// of `_cells` and `_facets` set and the other None, which `_source` and `_extract` rely on.
void check(nb::handle self) {
    nb::object selection = self.attr("_definition").attr("regions");
    if (selection.is_none() && assertions_enabled()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw nb::python_error();
    }
    nb::object sampler = self.attr("_view").attr("sampler");
    nb::object codim;
    try {
        nb::object kind = selection.attr("kind");
        codim = sampler.attr("codim_of")(kind);
        nb::object names = selection.attr("names");
        nb::setattr(self, "_indices", sampler.attr("region_indices")(kind, names));
    } catch (nb::python_error &error) {
        // An unknown kind or region name reported by the sampler as a KeyError or ValueError is
        // raised again as an error naming this plot. Anything else passes through unchanged.
        if (!error.matches(PyExc_KeyError) && !error.matches(PyExc_ValueError)) throw;
        // The sampler's message as it was built, without the quotes of a key error's own text.
        nb::object args = error.value().attr("args");
        // str() of KeyError("no x") is 'no x' with its quotes, while args[0] is the bare text. An
        // error raised without arguments has no args[0], so its own str() is used.
        nb::object message =
            nb::len(args) > 0 ? nb::str(nb::object(args[0])) : nb::str(error.value());
        raise_plot_error(self, vorlan::str(message));
    }
    // Both are set before the branch, so that each attribute exists whichever way it goes.
    nb::setattr(self, "_facets", nb::none());
    nb::setattr(self, "_cells", nb::none());
    nb::object indices = self.attr("_indices");
    // Regions of the sampler's own codim are cells of its grid and are picked out by a filter.
    // Regions of another codim are not cells there and need a grid of their own: with a sampler of
    // codim 0, a kind of codim 1 takes the second branch.
    if (codim.equal(sampler.attr("codim"))) {
        // The positions hold for the view's grid and its merged grid alike: both keep the
        // sampler's cells in the sampler's order.
        std::vector<std::int64_t> cells = cells_of_regions(sampler.attr("cell_region"), indices);
        nb::setattr(self, "_cells", cell_extraction(cells));
    } else {
        nb::object facets = sampler.attr("facets")(codim);
        // Made once here and kept, so that each draw only asks it for a grid through `grid_for`.
        nb::setattr(self, "_facets", global("FacetGrid")(facets, indices));
    }
}

// Returns a callable, not a grid, because the arrays needed are known only when a step is shown.
// Without facets it gives the merged grid, from which the `_extract` filter takes the cells; with
// facets, `_extract` is None.
nb::object source(nb::handle self) {
    nb::object view = self.attr("_view");
    nb::object facets = self.attr("_facets");
    if (facets.is_none()) return bind_front(merged_source_function, view);
    return bind_front(facet_source_function, view, facets);
}

}  // namespace

// The order, coloured array and then warp array, matters: the tuple goes as it stands to
// `merged_grid` and `grid_for`. Either entry may be None.
nb::object arrays_of(nb::handle shown) {
    nb::object array = shown.attr("array");
    nb::object warp = shown.attr("warp");
    return nb::make_tuple(array, warp);
}

// Gives other source files the callable that this file keeps private. The handle is empty before
// bind_regions_plot has run, so it should be fetched after that.
nb::handle merged_source() { return merged_source_function; }

// Makes the two source callables first, then a subclass of `plot` that replaces just the three
// hooks; drawing and outputs are inherited.
nb::object bind_regions_plot(nb::module_ &m, nb::handle plot) {
    merged_source_function = vorlan::keep(nb::cpp_function(
        [](nb::handle view, nb::handle shown) {
            return view.attr("merged_grid")(arrays_of(shown));
        },
        nb::name("_merged_source"), nb::arg("view"), arg_or_none("shown")));
    facet_source_function = vorlan::keep(nb::cpp_function(
        [](nb::handle view, nb::handle facets, nb::handle shown) {
            nb::object main = view.attr("grid");
            return facets.attr("grid_for")(main, arrays_of(shown));
        },
        nb::name("_facet_source"), nb::arg("view"), nb::arg("facets"), arg_or_none("shown")));

    nb::dict attributes;
    attributes["kind"] = global("PlotKind").attr("REGIONS");
    nb::object cls = new_class("RegionsPlot", nb::make_tuple(plot),
                               "Some regions of the view's mesh: materials, faces or edges.",
                               attributes);
    m.attr("RegionsPlot") = cls;
    add_method(cls, "_check", check);
    add_method(cls, "_source", source);
    // None when the regions are facets, whose grid is built from the chosen indices and needs no
    // extraction.
    add_method(cls, "_extract", [](nb::handle self) -> nb::object { return self.attr("_cells"); });
    return cls;
}

void bind_arrays_of(nb::module_ &m) {
    m.def("_arrays_of", arrays_of, arg_or_none("shown"),
          nb::sig("def _arrays_of(shown: _Shown) -> Tuple[Optional[str], Optional[str]]"),
          "The point arrays that drawing `shown` reads: (coloured array, warp array).");
}

}  // namespace vorlan::plots
