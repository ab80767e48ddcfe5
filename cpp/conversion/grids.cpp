// vorlan.conversion: FacetGrid and MergedGrid, grids of part of a mesh that copy a main grid's arrays.
#include "conversion/arguments.h"
#include "conversion/arrays.h"
#include "conversion/bindings.h"
#include "conversion/gc.h"
#include "conversion/part_bindings.h"
#include "conversion/vtk_arrays.h"
#include "kernels/cell_subset.h"

#include <string>

namespace vorlan::conversion {

namespace {

// Set by bind_grids and holds no reference of its own.
nb::handle conversion_module;

// Looks the name up at each call, so a function that was replaced in the module is the one used,
// and names created after bind_grids ran are found too.
nb::object module_attr(const char *name) { return conversion_module.attr(name); }

// Raised when a main grid lacks an array asked for; the list names what it holds.
[[noreturn]] void no_point_array(nb::handle name, nb::handle main) {
    // Callers count on this not returning: their next line uses the array that was just found to
    // be None.
    raise_from_none(PyExc_KeyError, "No point array " + vorlan::repr(name) + " to copy; arrays: " +
                                        vorlan::repr(module_attr("field_names")(main)));
}

// New vtkPoints holding the rows `rows` of the (n, 3) coordinates `xyz`, gathered straight into
// VTK's array (every row checked first).
nb::object points_at(nb::handle xyz, const std::int64_t *rows, std::size_t n_rows) {
    // The number of rows of this view is the bound handed to the gather, while `rows` says which
    // of them to take, in what order.
    auto coordinates = as_points3(xyz);
    // Point i of the result is row rows[i] of `xyz`: rows of {4, 0} give two points, xyz[4] and
    // then xyz[0], each 3 * 8 = 24 bytes.
    NewArray<double> data = new_vtk_array<double>(libs().vtk.attr("vtkDoubleArray"), n_rows, 3);
    {
        // Only raw memory is touched while the GIL is released; `coordinates` and `data` hold the
        // arrays behind the pointers until the function returns.
        nb::gil_scoped_release released;
        kernels::gather_rows(reinterpret_cast<const std::byte *>(coordinates.data()), coordinates.shape(0),
                             3 * sizeof(double), rows, n_rows, reinterpret_cast<std::byte *>(data.values));
    }
    nb::object points = libs().vtk.attr("vtkPoints")();
    // vtkPoints takes a reference to the array and does not copy it, so the rows gathered above
    // become the points themselves.
    points.attr("SetData")(data.array);
    return points;
}

// A grid of its own over the given points and cells (VTK arrays of offsets, connectivity and types).
nb::object grid_of(nb::handle points, nb::handle offsets, nb::handle connectivity, nb::handle types) {
    // Cell i owns the connectivity entries from offsets[i] up to offsets[i + 1]. Two triangles
    // have offsets [0, 3, 6], six point ids and two types, so there is one offset more than there
    // are cells.
    nb::object cells = libs().vtk.attr("vtkCellArray")();
    cells.attr("SetData")(offsets, connectivity);
    nb::object grid = libs().vtk.attr("vtkUnstructuredGrid")();
    grid.attr("SetPoints")(points);
    // SetCells takes the types first, while this function takes them last.
    grid.attr("SetCells")(types, cells);
    return grid;
}

// `source` gives the main-grid row for each point of `grid`, and `main` is the grid that the
// arrays now held were copied from. Holding a reference to `main` also keeps a later grid from
// turning up at the same address and passing the identity test in facet_grid_for.
struct FacetGrid {
    nb::object source, cell_region, grid, main;

    // The garbage collector sees only what is listed here, so a new nb::object member has to be
    // added, or cycles through it are never collected. Clearing sets the listed members to None.
    template <class F> void for_each_reference(F &&visit) {
        for (nb::object *member : {&source, &cell_region, &grid, &main}) visit(*member);
    }
};

// The Facets record of a sampler, or an object with the same fields; an AttributeError for one
// without them, as reading them would raise.
void require_facets(nb::handle facets) {
    // Tests for the fields and not for the class, so any object with both passes; the arrays
    // inside `sampling` are first read in make_facet_grid.
    for (const char *field : {"sampling", "source"})
        if (!nb::hasattr(facets, field))
            raise_attribute_error("facets", "the Facets of a MeshSampler (MeshSampler.facets)", facets);
}

// Picks the cells first and learns their counts, then makes VTK arrays of exactly that size and
// fills them in place. The points that those cells use decide both the coordinates and `source`,
// so the three stay in step.
FacetGrid make_facet_grid(nb::handle facets, nb::handle indices) {
    require_facets(facets);
    nb::list given = iterable_entries(indices, "indices", "an iterable of region indices (int)");
    std::vector<std::int64_t> wanted;
    for (nb::handle index : given) {
        // An int beyond int64 arrives as INT64_MAX or INT64_MIN, which are dropped below instead
        // of being looked for as regions.
        const std::int64_t value = require_int(index, "Region indices");
        // Beyond int64, no cell has that region.
        if (value != INT64_MAX && value != INT64_MIN) wanted.push_back(value);
    }
    nb::object sampling = facets.attr("sampling");

    // These views have to live until the last kernel call, because `cells` below holds bare
    // pointers into them.
    Contiguous<std::int64_t> connectivity = contiguous<std::int64_t>(sampling.attr("connectivity"));
    Contiguous<std::int64_t> offsets = contiguous<std::int64_t>(sampling.attr("cell_offsets"));
    Contiguous<std::int64_t> cell_region = contiguous<std::int64_t>(sampling.attr("cell_region"));
    Contiguous<std::int64_t> source = contiguous<std::int64_t>(facets.attr("source"));
    Contiguous<std::uint8_t> cell_types = contiguous<std::uint8_t>(sampling.attr("cell_types"));
    // Four cells need 5 offsets, 4 types and 4 regions. The kernels take the cell count from
    // `cell_region` alone, so a shorter array beside it would be read past its end.
    if (entries(offsets) != entries(cell_region) + 1 || entries(cell_types) != entries(cell_region))
        throw nb::value_error("a facet sampling needs one offset more than cells, and one type and region per cell");

    // The chosen cells are written straight into the facet grid's VTK arrays.
    kernels::CellSubset subset;
    // Owns nothing; it is used in both blocks that run without the GIL.
    const kernels::CellsView cells{connectivity.data(), entries(connectivity), offsets.data(), cell_region.data(),
                                   entries(cell_region)};
    {
        nb::gil_scoped_release released;
        // `wanted` is moved into the call and must not be read afterwards.
        subset = kernels::cells_of_regions(cells, std::move(wanted));
    }
    // Both may be 0, when no cell has a wanted region; the grid is then built empty, not refused.
    const std::size_t n_cells = subset.chosen_cells.size(), n_points = subset.used_points.size();
    nb::object id_array = libs().vtk.attr("vtkIdTypeArray");
    NewArray<std::int64_t> chosen_connectivity = new_vtk_array<std::int64_t>(id_array, subset.n_entries, 1);
    // One entry more than cells, so even an empty choice has an offsets array of length 1.
    NewArray<std::int64_t> chosen_offsets = new_vtk_array<std::int64_t>(id_array, n_cells + 1, 1);
    NewArray<std::uint8_t> chosen_types = new_vtk_array<std::uint8_t>(libs().vtk.attr("vtkUnsignedCharArray"), n_cells, 1);
    // Declared outside the block because they are filled without the GIL, while turning them into
    // NumPy arrays below needs it.
    std::vector<std::int64_t> chosen_source, chosen_region;
    {
        nb::gil_scoped_release released;
        kernels::write_subset_cells(cells, subset, chosen_connectivity.values, chosen_offsets.values);
        const auto &chosen = subset.chosen_cells;
        // Rows of one byte, since the cell types are uint8.
        kernels::gather_rows(reinterpret_cast<const std::byte *>(cell_types.data()), entries(cell_types), 1,
                             chosen.data(), n_cells, reinterpret_cast<std::byte *>(chosen_types.values));
        // Goes through two numberings: with a facet source of [7, 9, 4] and used points [0, 2],
        // the new source is [7, 4], the main-grid rows of the two points kept.
        chosen_source =
            kernels::take(source.data(), entries(source), subset.used_points.data(), subset.used_points.size());
        chosen_region = kernels::take(cell_region.data(), entries(cell_region), chosen.data(), chosen.size());
    }
    // The coordinates are gathered by the same `used_points` as `source`, so point i of the grid
    // and entry i of `source` mean the same place.
    nb::object grid = grid_of(points_at(sampling.attr("xyz"), subset.used_points.data(), n_points),
                              chosen_offsets.array, chosen_connectivity.array, chosen_types.array);
    // The vectors are moved, so NumPy takes over their memory. `main` starts as None, which no
    // data set is, so the first request always counts as a new main grid.
    return FacetGrid{owned_array(std::move(chosen_source), {n_points}), owned_array(std::move(chosen_region), {n_cells}),
                     grid, nb::none()};
}

// Gathers the arrays asked for over calls; a new main grid object starts over.
// The names of `grid_for`, each text or None. They are looked up as text: VTK would take an
// integer for an array's position, and a name cut at a NUL for another array.
nb::list names_to_copy(nb::handle given) {
    // The list made here lets the caller walk the names again after this check, even if a
    // generator was given.
    nb::list names = iterable_entries(given, "names", "an iterable of point-array names (str or None)");
    // `true` admits the empty name: it is only looked up in a main grid here, and a grid may hold
    // an array under it.
    for (nb::handle name : names)
        if (!name.is_none()) require_array_name(name, "Point-array", true);
    return names;
}

// Arrays add up over calls: asking for "u" and then for "v" of the same `main` leaves both on the
// grid. An array once copied is not read again, so values changed in place in `main` do not show
// here.
nb::object facet_grid_for(FacetGrid &g, nb::handle main, nb::handle given) {
    require_data_set(main, "main");
    nb::list names = names_to_copy(given);
    nb::object point_data = g.grid.attr("GetPointData")();
    // Compared by identity, not by content: an equal grid in another object starts over.
    if (!main.is(g.main)) {
        remove_point_arrays(point_data);
        // Recorded before anything is copied. If a later name fails, the arrays copied so far do
        // belong to this `main`, and the next call can go on from them.
        g.main = nb::borrow(main);
    }
    nb::object main_data = main.attr("GetPointData")();
    for (nb::handle name : names) {
        // Skips what is already on the grid, which also takes care of a name given twice in one
        // request.
        if (name.is_none() || !point_data.attr("GetArray")(name).is_none()) continue;
        nb::object array = main_data.attr("GetArray")(name);
        if (array.is_none()) no_point_array(name, main);
        // Row i of the copy is row source[i] of the main array. `_rows_of` carries the name over,
        // and by that name the test above finds the array next time.
        point_data.attr("AddArray")(module_attr("_rows_of")(array, g.source));
    }
    // Reached even when every array was already there, so each successful call marks the grid; a
    // call that throws does not get this far.
    g.grid.attr("Modified")();
    return g.grid;
}

// `first` gives the main-grid row for each merged point; `main` and `names` record the last
// request that was completed, against which merged_grid_for compares the next one.
struct MergedGrid {
    nb::object first, grid, main, names;
    // False after a request failed midway: the grid then holds part of an array set, and the next
    // request rebuilds whatever it asks for.
    bool arrays_complete = true;

    // Lists every member that holds a Python reference; `arrays_complete` is a plain bool and has
    // no place here.
    template <class F> void for_each_reference(F &&visit) {
        for (nb::object *member : {&first, &grid, &main, &names}) visit(*member);
    }
};

// Both branches end with the same four parts: the first sample points, and the offsets,
// connectivity and types of the merged cells. They differ only in whether C++ reads the sampler
// directly or Python's `merged_cells` is called.
MergedGrid make_merged_grid(nb::handle sampler) {
    // A MeshSampler, or an object that answers for one.
    if (!own_sampler(sampler) && !(nb::hasattr(sampler, "merged_cells") && nb::hasattr(sampler, "new_grid")))
        vorlan::raise_type_error("sampler", "a MeshSampler", sampler);
    // The grid made here serves only for its coordinates and is dropped at once; the NumPy view
    // keeps the VTK array underneath it alive.
    nb::object xyz = numpy_of(sampler.attr("new_grid")().attr("GetPoints")().attr("GetData")());
    nb::object first, offsets, connectivity, types;
    // Null for a subclass too, so a `merged_cells` overridden in Python is honoured through the
    // other branch.
    if (MeshSampler *own = own_sampler(sampler)) {
        // The module's own sampler: the merged connectivity is written straight into VTK's array.
        MergedCells merged = merged_cells_into_vtk(*own);
        first = merged.first;
        connectivity = merged.connectivity;
        // Offsets and types may be views of the sampler's shared arrays, so the grid gets copies
        // and does not depend on the sampler's memory.
        offsets = vtk_id_copy(merged.offsets);
        types = vtk_cell_types(merged.types);
    } else {
        // Exactly four items, in the order first, connectivity, offsets, types; any other number
        // raises a ValueError.
        std::vector<nb::object> cells = unpacked(sampler.attr("merged_cells")(), 4);
        first = cells[0];
        // Another object's connectivity may have a different integer type or gaps between its
        // entries, so it is made contiguous int64 before it is copied into VTK.
        connectivity = vtk_id_copy(libs().np.attr("ascontiguousarray")(cells[1], "dtype"_a = "int64"));
        offsets = vtk_id_copy(cells[2]);
        types = vtk_cell_types(cells[3]);
    }
    // With `first` as [0, 2, 5] the grid gets three points, at xyz[0], xyz[2] and xyz[5].
    Contiguous<std::int64_t> rows = contiguous<std::int64_t>(first);
    nb::object grid = grid_of(points_at(xyz, rows.data(), entries(rows)), offsets, connectivity, types);
    // With `main` as None no request can match yet, so the first one always copies, even when it
    // asks for no names.
    return MergedGrid{first, grid, nb::none(), nb::tuple()};
}

// Carries exactly the arrays last asked for; the same request again leaves the grid untouched.
nb::object merged_grid_for(MergedGrid &g, nb::handle main, nb::handle names) {
    require_data_set(main, "main");
    nb::dict unique;  // the names in order, each at its first occurrence
    for (nb::handle name : names_to_copy(names))
        if (!name.is_none()) unique[name] = nb::none();
    // From ["u", None, "v", "u"] this gives ("u", "v").
    nb::tuple wanted(unique.keys());
    // Tuples compare in order, so asking for ("v", "u") after ("u", "v") copies again, and the
    // arrays then stand in the new order.
    if (g.arrays_complete && main.is(g.main) && equal(wanted, g.names)) return g.grid;

    nb::object point_data = g.grid.attr("GetPointData")();
    // Everything goes, including arrays that the new request asks for again; the copies that
    // follow are therefore fresh.
    remove_point_arrays(point_data);
    // From here until the flag is set again the grid matches no request. If "u" is copied and "v"
    // is then missing, the grid keeps "u" alone, and this flag makes the next call rebuild it.
    g.arrays_complete = false;
    // Also lets go of the previous main grid before the new copies are made.
    g.main = nb::none();
    g.names = nb::tuple();
    nb::object main_data = main.attr("GetPointData")();
    for (nb::handle name : wanted) {
        nb::object array = main_data.attr("GetArray")(name);
        if (array.is_none()) no_point_array(name, main);
        // Looks `_rows_of` up in the module, as facet_grid_for does, with `first` in the part of
        // `source`.
        point_data.attr("AddArray")(module_attr("_rows_of")(array, g.first));
    }
    // The request is recorded only once its last array is in place, with the flag set after both
    // members.
    g.main = nb::borrow(main);
    g.names = wanted;
    g.arrays_complete = true;
    // Only a rebuild gets here. The early return above leaves the modification time alone, so VTK
    // filters fed by this grid do not run again for an unchanged request.
    g.grid.attr("Modified")();
    return g.grid;
}

}  // namespace

void bind_grids(nb::module_ &m) {
    // Has to be set before a grid is asked for arrays, since module_attr reads it.
    conversion_module = m;
    // Called for its effect: the libraries are imported now, so one that is missing fails at
    // import and not when the first grid is made.
    libs();

    nb::class_<FacetGrid>(m, "FacetGrid", gc_slots<FacetGrid>(),
                          "The grid of some regions of one codimension below a mesh's elements (faces or edges);\n"
                          "it copies named point arrays from a main grid of the same sampler on demand. Every\n"
                          "facet point shows the value of the highest-numbered main-grid point at its place, which\n"
                          "for a discontinuous field may be that of an element the facet does not bound.")
        .def(
            "__init__",
            [](FacetGrid *self, nb::handle facets, nb::handle indices) {
                // nanobind has already reserved the memory, so the object is built in place.
                // make_facet_grid runs first; if it throws, no FacetGrid has been constructed.
                new (self) FacetGrid(make_facet_grid(facets, indices));
            },
            "facets"_a.none(), "indices"_a.none(),
            nb::sig("def __init__(self, facets: Facets, indices: collections.abc.Iterable[int]) -> None"),
             "`facets`: the Facets of a MeshSampler (MeshSampler.facets). `indices`: the region indices, at\n"
             "their codimension, whose cells the grid holds (as MeshSampler.region_indices gives them;\n"
             "indices that no cell has are allowed). The grid starts without point arrays. An\n"
             "AttributeError for `facets` without the fields of a Facets, a TypeError for `indices` that\n"
             "are not an iterable of ints.")
        .def_rw("source", &FacetGrid::source, nb::for_getter(nb::sig("def source(self, /) -> numpy.typing.NDArray[numpy.int64]")),
                nb::for_getter("For every point of the facet grid, the index of the main-grid point whose values it\n"
                               "shows (int64)."),
                any_value)
        .def_rw("cell_region", &FacetGrid::cell_region, nb::for_getter(nb::sig("def cell_region(self, /) -> numpy.typing.NDArray[numpy.int64]")),
                nb::for_getter("The region index of every cell of the facet grid, at the facets' codimension (int64)."),
                any_value)
        .def_rw("_grid", &FacetGrid::grid, any_value)
        .def_rw("_main", &FacetGrid::main, any_value)
        .def_prop_ro("n_cells", [](FacetGrid &g) { return g.grid.attr("GetNumberOfCells")(); },
                     nb::sig("def n_cells(self, /) -> int"), "The number of cells of the facet grid.")
        .def("grid_for", &facet_grid_for, "main"_a.none(), "names"_a.none(),
             nb::sig("def grid_for(self, main: vtkmodules.vtkCommonDataModel.vtkDataSet, names: collections.abc.Iterable[str | None]) "
                     "-> vtkmodules.vtkCommonDataModel.vtkUnstructuredGrid"),
             "The facet grid, the same vtkUnstructuredGrid on every call, holding the point arrays `names`\n"
             "(None entries ignored) of `main`, a grid of the whole mesh that the same sampler made\n"
             "(MeshSampler.new_grid). Each array is copied once per main grid and kept; another `main`\n"
             "object drops every array copied before. Marks the grid modified. A KeyError for a name that\n"
             "`main` does not hold; a TypeError for a `main` that is no vtkDataSet, or `names` that are no\n"
             "iterable of text (a text alone is one name); a ValueError for a name with a NUL character.");

    // The underscore attributes can be assigned from Python, and merged_grid_for reads them at
    // each call: a new `_first` takes effect only at the next rebuild, and setting `_main` to None
    // forces one. `arrays_complete` is not exposed.
    nb::class_<MergedGrid>(m, "MergedGrid", gc_slots<MergedGrid>(),
                           "The grid of the whole mesh over merged points (coincident points of one material region\n"
                           "are one point); it copies named point arrays from a main grid of the same sampler on\n"
                           "demand, every merged point showing the value of its first sample point.")
        .def(
            "__init__", [](MergedGrid *self, nb::handle sampler) { new (self) MergedGrid(make_merged_grid(sampler)); },
            "sampler"_a.none(), nb::sig("def __init__(self, sampler: MeshSampler) -> None"),
             "`sampler`: the MeshSampler whose mesh the grid covers, with the sampler's cells in their order\n"
             "over the merged points (MeshSampler.merged_cells). The grid starts without point arrays. A\n"
             "TypeError for a `sampler` that is no MeshSampler.")
        .def_rw("_first", &MergedGrid::first, any_value)
        .def_rw("_grid", &MergedGrid::grid, any_value)
        .def_rw("_main", &MergedGrid::main, any_value)
        .def_rw("_names", &MergedGrid::names, any_value)
        .def_prop_ro("n_points", [](MergedGrid &g) { return g.grid.attr("GetNumberOfPoints")(); },
                     nb::sig("def n_points(self, /) -> int"), "The number of merged points.")
        .def("grid_for", &merged_grid_for, "main"_a.none(), "names"_a.none(),
             nb::sig("def grid_for(self, main: vtkmodules.vtkCommonDataModel.vtkDataSet, names: collections.abc.Iterable[str | None]) "
                     "-> vtkmodules.vtkCommonDataModel.vtkUnstructuredGrid"),
             "The merged grid, the same vtkUnstructuredGrid on every call, holding exactly the point arrays\n"
             "`names` (None entries and repeats ignored) of `main`, a grid of the whole mesh that the same\n"
             "sampler made (MeshSampler.new_grid). Asked for the same names of the same `main` again, it\n"
             "returns the grid untouched, not marked modified; otherwise it copies the arrays anew and marks\n"
             "the grid modified. A KeyError for a name that `main` does not hold; a TypeError for a `main`\n"
             "that is no vtkDataSet, or `names` that are no iterable of text (a text alone is one name); a\n"
             "ValueError for a name with a NUL character.");
}

}  // namespace vorlan::conversion
