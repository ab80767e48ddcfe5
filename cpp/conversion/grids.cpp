// vorlan.conversion: FacetGrid and MergedGrid, grids of part of a mesh that copy a main grid's arrays.
#include "conversion/arrays.h"
#include "conversion/bindings.h"
#include "conversion/gc.h"
#include "kernels/cell_subset.h"

#include <string>

namespace vorlan::conversion {

namespace {

nb::handle conversion_module;

nb::object module_attr(const char *name) { return conversion_module.attr(name); }

// Raised when a main grid lacks an array asked for; the list names what it holds.
[[noreturn]] void no_point_array(nb::handle name, nb::handle main) {
    raise_from_none(PyExc_KeyError, "No point array " + vorlan::repr(name) + " to copy; arrays: " +
                                        vorlan::repr(module_attr("field_names")(main)));
}

// A grid of its own over the rows `rows` of the coordinates `xyz` and the given cells.
nb::object grid_of(nb::handle xyz, const std::vector<std::int64_t> &rows, nb::handle cell_types,
                   nb::handle connectivity, nb::handle offsets) {
    Contiguous<double> coordinates = contiguous<double>(xyz);
    const std::size_t n_rows = coordinates.ndim() == 2 ? coordinates.shape(0) : 0;
    const std::size_t width = coordinates.ndim() == 2 ? coordinates.shape(1) : 0;
    std::vector<double> chosen;
    {
        nb::gil_scoped_release released;
        chosen = kernels::take_rows(coordinates.data(), n_rows, width, rows.data(), rows.size());
    }
    nb::object grid = libs().vtk.attr("vtkUnstructuredGrid")();
    grid.attr("SetPoints")(module_attr("_vtk_points")(to_numpy(std::move(chosen), {rows.size(), width})));
    grid.attr("SetCells")(vtk_cell_types(cell_types), module_attr("_vtk_cells")(connectivity, offsets));
    return grid;
}

std::vector<std::int64_t> as_vector(const Contiguous<std::int64_t> &view) {
    return {view.data(), view.data() + entries(view)};
}

struct FacetGrid {
    nb::object source, cell_region, grid, main;

    template <class F> void for_each_reference(F &&visit) {
        for (nb::object *member : {&source, &cell_region, &grid, &main}) visit(*member);
    }
};

FacetGrid *make_facet_grid(nb::handle facets, nb::handle indices) {
    nb::object sampling = facets.attr("sampling");
    std::vector<std::int64_t> wanted;
    for (nb::handle index : nb::list(indices)) {
        nb::object integer = nb::steal(PyNumber_Index(index.ptr()));  // region indices are integers
        if (!integer.is_valid()) throw nb::python_error();
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow == 0) wanted.push_back(value);  // beyond int64, no cell has that region

    }

    Contiguous<std::int64_t> connectivity = contiguous<std::int64_t>(sampling.attr("connectivity"));
    Contiguous<std::int64_t> offsets = contiguous<std::int64_t>(sampling.attr("cell_offsets"));
    Contiguous<std::int64_t> cell_region = contiguous<std::int64_t>(sampling.attr("cell_region"));
    Contiguous<std::int64_t> source = contiguous<std::int64_t>(facets.attr("source"));
    Contiguous<std::uint8_t> cell_types = contiguous<std::uint8_t>(sampling.attr("cell_types"));
    if (entries(offsets) != entries(cell_region) + 1 || entries(cell_types) != entries(cell_region))
        throw nb::value_error("a facet sampling needs one offset more than cells, and one type and region per cell");

    kernels::CellSubset subset;
    std::vector<std::int64_t> chosen_source, chosen_region;
    std::vector<std::uint8_t> chosen_types;
    {
        nb::gil_scoped_release released;
        subset = kernels::cells_of_regions(
            {connectivity.data(), entries(connectivity), offsets.data(), cell_region.data(), entries(cell_region)},
            std::move(wanted));
        const auto &cells = subset.chosen_cells;
        chosen_source =
            kernels::take(source.data(), entries(source), subset.used_points.data(), subset.used_points.size());
        chosen_region = kernels::take(cell_region.data(), entries(cell_region), cells.data(), cells.size());
        chosen_types = kernels::take_rows(cell_types.data(), entries(cell_types), 1, cells.data(), cells.size());
    }
    const std::size_t n_cells = subset.chosen_cells.size(), n_points = subset.used_points.size();
    const std::size_t n_connectivity = subset.connectivity.size();
    nb::object grid = grid_of(sampling.attr("xyz"), subset.used_points, to_numpy(std::move(chosen_types), {n_cells}),
                              to_numpy(std::move(subset.connectivity), {n_connectivity}),
                              to_numpy(std::move(subset.offsets), {n_cells + 1}));
    return new FacetGrid{to_numpy(std::move(chosen_source), {n_points}), to_numpy(std::move(chosen_region), {n_cells}),
                         grid, nb::none()};
}

// Gathers the arrays asked for over calls; a new main grid object starts over.
nb::object facet_grid_for(FacetGrid &g, nb::handle main, nb::handle names) {
    nb::object point_data = g.grid.attr("GetPointData")();
    if (!main.is(g.main)) {
        remove_point_arrays(point_data);
        g.main = nb::borrow(main);
    }
    nb::object main_data = main.attr("GetPointData")();
    for (nb::handle name : names) {
        if (name.is_none() || !point_data.attr("GetArray")(name).is_none()) continue;
        nb::object array = main_data.attr("GetArray")(name);
        if (array.is_none()) no_point_array(name, main);
        point_data.attr("AddArray")(module_attr("_rows_of")(array, g.source));
    }
    g.grid.attr("Modified")();
    return g.grid;
}

struct MergedGrid {
    nb::object first, grid, main, names;
    // False after a request failed midway: the grid then holds part of an array set, and the next
    // request rebuilds whatever it asks for.
    bool arrays_complete = true;

    template <class F> void for_each_reference(F &&visit) {
        for (nb::object *member : {&first, &grid, &main, &names}) visit(*member);
    }
};

MergedGrid *make_merged_grid(nb::handle sampler) {
    std::vector<nb::object> cells = unpacked(sampler.attr("merged_cells")(), 4);
    nb::object first = cells[0];
    nb::object xyz = numpy_of(sampler.attr("new_grid")().attr("GetPoints")().attr("GetData")());
    nb::object connectivity = libs().np.attr("ascontiguousarray")(cells[1], "dtype"_a = "int64");
    nb::object grid = grid_of(xyz, as_vector(contiguous<std::int64_t>(first)), cells[3], connectivity, cells[2]);
    return new MergedGrid{first, grid, nb::none(), nb::tuple()};
}

// Carries exactly the arrays last asked for; the same request again leaves the grid untouched.
nb::object merged_grid_for(MergedGrid &g, nb::handle main, nb::handle names) {
    nb::dict unique;  // the names in order, each at its first occurrence; raises for unhashable ones
    for (nb::handle name : names)
        if (!name.is_none()) unique[name] = nb::none();
    nb::tuple wanted(unique.keys());
    if (g.arrays_complete && main.is(g.main) && equal(wanted, g.names)) return g.grid;

    nb::object point_data = g.grid.attr("GetPointData")();
    remove_point_arrays(point_data);
    g.arrays_complete = false;
    g.main = nb::none();
    g.names = nb::tuple();
    nb::object main_data = main.attr("GetPointData")();
    for (nb::handle name : wanted) {
        nb::object array = main_data.attr("GetArray")(name);
        if (array.is_none()) no_point_array(name, main);
        point_data.attr("AddArray")(module_attr("_rows_of")(array, g.first));
    }
    g.main = nb::borrow(main);
    g.names = wanted;
    g.arrays_complete = true;
    g.grid.attr("Modified")();
    return g.grid;
}

}  // namespace

void bind_grids(nb::module_ &m) {
    conversion_module = m;
    libs();

    nb::class_<FacetGrid>(m, "FacetGrid", gc_slots<FacetGrid>(),
                          "The grid of some regions of one codimension below a mesh's elements; it copies named "
                          "point arrays from a main grid of the same sampler on demand.")
        .def(nb::new_([](nb::handle facets, nb::handle indices) { return make_facet_grid(facets, indices); }),
             "facets"_a.none(), "indices"_a.none())
        .def_rw("source", &FacetGrid::source, nb::for_getter(nb::sig("def source(self, /) -> numpy.typing.NDArray[numpy.int64]")), any_value)
        .def_rw("cell_region", &FacetGrid::cell_region, nb::for_getter(nb::sig("def cell_region(self, /) -> numpy.typing.NDArray[numpy.int64]")),
                any_value)
        .def_rw("_grid", &FacetGrid::grid, any_value)
        .def_rw("_main", &FacetGrid::main, any_value)
        .def_prop_ro("n_cells", [](FacetGrid &g) { return g.grid.attr("GetNumberOfCells")(); },
                     nb::sig("def n_cells(self, /) -> int"), "Number of cells of the facet grid.")
        .def("grid_for", &facet_grid_for, "main"_a.none(), "names"_a.none(),
             nb::sig("def grid_for(self, main: vtkmodules.vtkCommonDataModel.vtkDataSet, names: collections.abc.Iterable[str | None]) "
                     "-> vtkmodules.vtkCommonDataModel.vtkUnstructuredGrid"),
             "The facet grid holding the named arrays of `main`, each copied once per main grid.");

    nb::class_<MergedGrid>(m, "MergedGrid", gc_slots<MergedGrid>(),
                           "The grid of the whole mesh over merged points (coincident points of one material "
                           "region are one point); it copies named point arrays from a main grid on demand.")
        .def(nb::new_([](nb::handle sampler) { return make_merged_grid(sampler); }), "sampler"_a.none())
        .def_rw("_first", &MergedGrid::first, any_value)
        .def_rw("_grid", &MergedGrid::grid, any_value)
        .def_rw("_main", &MergedGrid::main, any_value)
        .def_rw("_names", &MergedGrid::names, any_value)
        .def_prop_ro("n_points", [](MergedGrid &g) { return g.grid.attr("GetNumberOfPoints")(); },
                     nb::sig("def n_points(self, /) -> int"), "Number of merged points.")
        .def("grid_for", &merged_grid_for, "main"_a.none(), "names"_a.none(),
             nb::sig("def grid_for(self, main: vtkmodules.vtkCommonDataModel.vtkDataSet, names: collections.abc.Iterable[str | None]) "
                     "-> vtkmodules.vtkCommonDataModel.vtkUnstructuredGrid"),
             "The merged grid holding exactly the named arrays of `main`; untouched when asked the same again.");
}

}  // namespace vorlan::conversion
