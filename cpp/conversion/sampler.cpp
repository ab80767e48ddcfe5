// vorlan.conversion: Facets and MeshSampler (sampling, regions, field evaluation, smoothing, grouping).
#include "conversion/arrays.h"
#include "conversion/bindings.h"
#include "conversion/gc.h"
#include "kernels/cell_subset.h"
#include "kernels/grouping.h"

#include <string>

namespace vorlan::conversion {

namespace {

// The module whose first-half functions (sampling, VTK geometry, point arrays) the sampler calls by
// name; it lives as long as the process.
nb::handle conversion_module;

nb::object module_attr(const char *name) { return conversion_module.attr(name); }

struct MeshSampler {
    nb::object mesh, subdivision, is_surface, mapped, n_points, cells, connectivity, cell_offsets,
        cell_type_values, cell_types, points, material_names, material_index, cell_region, groups, facets;

    template <class F> void for_each_reference(F &&visit) {
        for (nb::object *member : {&mesh, &subdivision, &is_surface, &mapped, &n_points, &cells, &connectivity,
                                   &cell_offsets, &cell_type_values, &cell_types, &points, &material_names,
                                   &material_index, &cell_region, &groups, &facets})
            visit(*member);
    }

    long codim() const { return truthy(is_surface) ? 1 : 0; }

    // "a 3D mesh", "a 2D mesh", "a 3D surface mesh": the mesh as messages name it.
    std::string label() const {
        return "a " + str(mesh.attr("dim")) + "D " + (truthy(is_surface) ? "surface " : "") + "mesh";
    }

    // The label as a message starts with it: its first letter upper-cased, the rest unchanged.
    std::string label_starting_message() const {
        std::string text = label();
        text[0] = 'A';
        return text;
    }
};

MeshSampler *make_sampler(nb::handle mesh, nb::handle subdivision) {
    nb::object kind = module_attr("element_kind")(mesh);
    nb::object is_surface = nb::bool_(equal(kind, libs().ngsolve.attr("BND")));
    nb::object sampling = module_attr("_sample")(mesh, kind, subdivision, "oriented_by_normal"_a = is_surface);
    nb::object connectivity = sampling.attr("connectivity"), cell_offsets = sampling.attr("cell_offsets");
    nb::object cell_type_values = sampling.attr("cell_types"), xyz = sampling.attr("xyz");
    MeshSampler made{
        nb::borrow(mesh),
        nb::borrow(subdivision),
        is_surface,
        sampling.attr("mapped"),
        sampling.attr("n_points"),
        module_attr("_vtk_cells")(connectivity, cell_offsets),
        connectivity,
        cell_offsets,
        cell_type_values,
        vtk_cell_types(cell_type_values),
        module_attr("_vtk_points")(xyz),
        module_attr("material_names")(mesh),
        sampling.attr("point_region"),
        sampling.attr("cell_region"),
        nb::none(),
        nb::dict(),
    };
    return new MeshSampler(std::move(made));
}

// The sampler's shared points as a float64 NumPy array (n_points, 3), a view of VTK's values.
nb::object point_coordinates(const MeshSampler &s) { return numpy_of(s.points.attr("GetData")()); }

nb::object codim_of(MeshSampler &s, nb::handle kind) {
    nb::object member = module_attr("RegionKind")(kind);
    nb::object codim = s.mesh.attr("dim") - member.attr("dimension");
    if (less(codim, nb::int_(s.codim())))
        throw nb::value_error(
            (s.label_starting_message() + " has no " + str(member.attr("value")) + " regions").c_str());
    return codim;
}

nb::object facets_of(MeshSampler &s, nb::handle codim) {
    nb::object dim = s.mesh.attr("dim");
    nb::int_ own(s.codim());
    if (!(less(own, codim) && less(codim, dim))) {
        nb::list allowed;
        for (long c = s.codim() + 1; c < nb::cast<long>(dim); ++c) allowed.append(c);
        throw nb::value_error((s.label_starting_message() + " has facets at codim " + vorlan::repr(allowed) + ", not " +
                               str(codim))
                                  .c_str());
    }
    // `_facets` takes any value, as on a plain class: it is used through the mapping protocol only.
    nb::object cache = s.facets;
    int cached = PySequence_Contains(cache.ptr(), codim.ptr());
    if (cached < 0) throw nb::python_error();
    if (cached) return cache[codim];
    bool faces_of_volume = equal(codim, nb::int_(1)) && equal(dim, nb::int_(3));
    nb::object element_kind = module_attr("_VORB")[codim];
    nb::object sampling = module_attr("_sample")(s.mesh, element_kind, s.subdivision,
                                                 "oriented_by_normal"_a = faces_of_volume);
    nb::object xyz = sampling.attr("xyz");
    nb::object source = module_attr("_matching_points")(point_coordinates(s), xyz);
    nb::object record = module_attr("Facets")(codim, module_attr("region_names")(s.mesh, codim), sampling, source);
    cache[codim] = record;
    return record;
}

nb::list region_indices(MeshSampler &s, nb::handle kind, nb::handle names) {
    nb::object member = module_attr("RegionKind")(kind);
    nb::object codim = codim_of(s, member);
    nb::object known = equal(codim, nb::int_(s.codim())) ? s.material_names : facets_of(s, codim).attr("names");
    nb::list known_names(known);
    nb::set wanted(names), known_set(known_names);

    nb::list unknown;
    for (nb::handle name : wanted)
        if (!known_set.contains(name)) unknown.append(name);
    if (PyList_Sort(unknown.ptr()) < 0) throw nb::python_error();
    if (nb::len(unknown) > 0) {
        nb::list listed;  // every known name once, at its first occurrence
        nb::set seen;
        for (nb::handle name : known_names)
            if (!seen.contains(name)) {
                seen.add(name);
                listed.append(name);
            }
        std::string value = str(member.attr("value"));
        std::string message =
            "No " + value + " region(s) " + vorlan::repr(unknown) + "; " + value + " regions: " + vorlan::repr(listed);
        raise_from_none(PyExc_KeyError, message);
    }
    nb::list indices;
    for (std::size_t i = 0; i < known_names.size(); ++i)
        if (wanted.contains(known_names[i])) indices.append(i);
    return indices;
}

nb::object new_grid(MeshSampler &s) {
    nb::object grid = libs().vtk.attr("vtkUnstructuredGrid")();
    grid.attr("SetPoints")(s.points);
    grid.attr("SetCells")(s.cell_types, s.cells);
    return grid;
}

// The cached grouping, (groups, counts, first). `_groups` takes any value, as on a plain class, so
// callers read it by position through the sequence protocol only.
nb::object grouping(MeshSampler &s) {
    if (!s.groups.is_none()) return s.groups;
    Contiguous<double> xyz = contiguous<double>(point_coordinates(s));
    Contiguous<std::int64_t> region = contiguous<std::int64_t>(s.material_index);
    const std::size_t n = xyz.ndim() == 2 ? xyz.shape(0) : 0, width = xyz.ndim() == 2 ? xyz.shape(1) : 0;
    if (entries(region) != n) throw nb::value_error("material_index must hold one region per sample point");
    kernels::RowGroups groups;
    {
        nb::gil_scoped_release released;
        double tolerance = kernels::coincidence_tolerance(xyz.data(), n, width);
        std::vector<double> keys = kernels::rounded_keys(xyz.data(), n * width, tolerance);
        groups = kernels::group_rows(keys.data(), n, width, region.data());
    }
    const std::size_t n_groups = groups.first.size();
    std::vector<double> counts(groups.counts.begin(), groups.counts.end());
    s.groups = nb::make_tuple(to_numpy(std::move(groups.inverse), {n}), to_numpy(std::move(counts), {n_groups}),
                              to_numpy(std::move(groups.first), {n_groups}));
    return s.groups;
}

nb::object smooth(MeshSampler &s, nb::handle values) {
    nb::handle np = libs().np;
    nb::object array = np.attr("asarray")(values);
    nb::tuple shape = array.attr("shape");
    const std::size_t n_points = nb::cast<std::size_t>(s.n_points);
    if (shape.size() != 2 || nb::cast<std::size_t>(shape[0]) != n_points)
        throw nb::value_error(("smooth needs values of shape (n_points, k) with n_points = " +
                               std::to_string(n_points) + ", got shape " + str(shape))
                                  .c_str());
    const bool complex = truthy(np.attr("iscomplexobj")(array));
    // A complex128 row is its columns' (real, imaginary) pairs side by side: the mean of every
    // double column is then the mean of each part.
    nb::object doubles = complex ? np.attr("ascontiguousarray")(array, "dtype"_a = "complex128").attr("view")("float64")
                                 : array;
    Contiguous<double> input = contiguous<double>(doubles);
    const std::size_t width = input.ndim() == 2 ? input.shape(1) : 0;
    nb::object groups = grouping(s);
    nb::object group_numbers = groups[0], group_counts = groups[1];
    Contiguous<std::int64_t> group_of = contiguous<std::int64_t>(group_numbers);
    Contiguous<double> counts = contiguous<double>(group_counts);
    std::vector<double> means(n_points * width);
    {
        nb::gil_scoped_release released;
        kernels::group_means(group_of.data(), counts.data(), entries(counts), input.data(), n_points, width,
                             means.data());
    }
    nb::object result = to_numpy(std::move(means), {n_points, width});
    return complex ? result.attr("view")("complex128") : result;
}

// The values of a field at every sample point, one row per point. A complex field is evaluated
// through its real-and-imaginary view, which NGSolve computes at its fast real speed: the
// interleaved (re, im) columns are exactly a complex128 row, so the view costs no copy.
nb::object evaluated_values(MeshSampler &s, nb::handle field) {
    const bool complex = nb::hasattr(field, "is_complex") && truthy(field.attr("is_complex")) &&
                         nb::hasattr(field, "realimag") && nb::cast<std::size_t>(s.n_points) > 0;
    nb::object raw;
    if (complex) {
        nb::object parts = libs().np.attr("ascontiguousarray")(field.attr("realimag")(s.mapped), "dtype"_a = "float64");
        raw = parts.attr("reshape")(s.n_points, -1).attr("view")("complex128");
    } else {
        raw = field(s.mapped);
    }
    return module_attr("_as_2d")(raw, s.n_points);
}

nb::object evaluate(MeshSampler &s, nb::handle name, nb::handle field, nb::handle smoothed) {
    nb::object values = evaluated_values(s, field);
    if (truthy(smoothed)) values = smooth(s, values);
    nb::object point_arrays = module_attr("_real_point_arrays"), dim = module_attr("tensor_dim")(field);
    return point_arrays_of_evaluated(point_arrays, name, values, dim);
}

nb::tuple merged_cells(MeshSampler &s) {
    nb::object groups = grouping(s);
    nb::object group_numbers = groups[0], first = groups[2];
    Contiguous<std::int64_t> group_of = contiguous<std::int64_t>(group_numbers);
    Contiguous<std::int64_t> connectivity = contiguous<std::int64_t>(s.connectivity);
    std::vector<std::int64_t> merged;
    {
        nb::gil_scoped_release released;
        merged = kernels::take(group_of.data(), entries(group_of), connectivity.data(), entries(connectivity));
    }
    const std::size_t n = merged.size();
    return nb::make_tuple(first, to_numpy(std::move(merged), {n}), s.cell_offsets, s.cell_type_values);
}

nb::object make_facets_record() {
    nb::handle np = libs().np;
    nb::list fields;
    fields.append(nb::make_tuple("codim", nb::module_::import_("builtins").attr("int")));
    fields.append(nb::make_tuple("names", import_attr("typing", "Tuple")[nb::make_tuple(
                                              nb::module_::import_("builtins").attr("str"), nb::ellipsis())]));
    fields.append(nb::make_tuple("sampling", "_Sampling"));
    fields.append(nb::make_tuple("source", np.attr("ndarray")));
    nb::dict namespace_;
    namespace_["__doc__"] = "The sampled regions of one codimension below a mesh's elements, with the main-grid "
                            "point at the place of every facet sample point.";
    return libs().dataclasses.attr("make_dataclass")("Facets", fields, "namespace"_a = namespace_, "frozen"_a = true,
                                                     "module"_a = "vorlan.conversion");
}

}  // namespace

void bind_sampler(nb::module_ &m) {
    conversion_module = m;
    libs();
    m.attr("Facets") = make_facets_record();

    nb::class_<MeshSampler>(m, "MeshSampler", gc_slots<MeshSampler>(),
                            "The sampling of one NGSolve mesh at the refined reference lattice of its elements, "
                            "with the shared VTK points and cells every grid of it uses.")
        .def(nb::new_([](nb::handle mesh, nb::handle subdivision) { return make_sampler(mesh, subdivision); }),
             "mesh"_a.none(), "subdivision"_a.none() = 2)
        .def_rw("mesh", &MeshSampler::mesh, nb::for_getter(nb::sig("def mesh(self, /) -> ngsolve.Mesh")), any_value)
        .def_rw("subdivision", &MeshSampler::subdivision, nb::for_getter(nb::sig("def subdivision(self, /) -> int")), any_value)
        .def_rw("is_surface", &MeshSampler::is_surface, nb::for_getter(nb::sig("def is_surface(self, /) -> bool")), any_value)
        .def_rw("_mapped", &MeshSampler::mapped, any_value)
        .def_rw("n_points", &MeshSampler::n_points, nb::for_getter(nb::sig("def n_points(self, /) -> int")), any_value)
        .def_rw("_cells", &MeshSampler::cells, any_value)
        .def_rw("_connectivity", &MeshSampler::connectivity, any_value)
        .def_rw("_cell_offsets", &MeshSampler::cell_offsets, any_value)
        .def_rw("_cell_type_values", &MeshSampler::cell_type_values, any_value)
        .def_rw("_cell_types", &MeshSampler::cell_types, any_value)
        .def_rw("_points", &MeshSampler::points, any_value)
        .def_rw("material_names", &MeshSampler::material_names, nb::for_getter(nb::sig("def material_names(self, /) -> tuple[str, ...]")), any_value)
        .def_rw("material_index", &MeshSampler::material_index, nb::for_getter(nb::sig("def material_index(self, /) -> numpy.typing.NDArray[numpy.int64]")), any_value)
        .def_rw("cell_region", &MeshSampler::cell_region, nb::for_getter(nb::sig("def cell_region(self, /) -> numpy.typing.NDArray[numpy.int64]")), any_value)
        .def_rw("_groups", &MeshSampler::groups, any_value)
        .def_rw("_facets", &MeshSampler::facets, any_value)
        .def_prop_ro("codim", &MeshSampler::codim, "Codimension of the sampled elements: 1 for a surface mesh, else 0.")
        .def("_mesh_label", &MeshSampler::label)
        .def("codim_of", &codim_of, "kind"_a.none(), nb::sig("def codim_of(self, kind: RegionKind | str) -> int"),
             "The codimension at which this mesh keeps regions of `kind`.")
        .def("facets", &facets_of, "codim"_a.none(), nb::sig("def facets(self, codim: int) -> Facets"),
             "The regions of codimension `codim`, sampled on first request.")
        .def("region_indices", &region_indices, "kind"_a.none(), "names"_a.none(),
             nb::sig("def region_indices(self, kind: RegionKind | str, names: collections.abc.Iterable[str]) "
                     "-> list[int]"),
             "Ascending indices of the regions of `kind` named by one of `names`.")
        .def("new_grid", &new_grid, nb::sig("def new_grid(self) -> vtkmodules.vtkCommonDataModel.vtkUnstructuredGrid"),
             "A new vtkUnstructuredGrid on the shared points and cells, without point data.")
        .def("evaluate", &evaluate, "name"_a.none(), "field"_a.none(), "smooth"_a.none() = false,
             nb::sig("def evaluate(self, name: str, field: ngsolve.CoefficientFunction, smooth: bool = False) "
                     "-> dict[str, numpy.typing.NDArray[numpy.float64]]"),
             "The named real point arrays of `field` at every sample point, smoothed within regions on request.")
        .def("smooth", &smooth, "values"_a.none(), nb::sig("def smooth(self, values: numpy.typing.ArrayLike) -> numpy.typing.NDArray[typing.Any]"),
             "Values averaged over the coincident sample points of each material region.")
        .def("_coincident_groups",
             [](MeshSampler &s) {
                 nb::object groups = grouping(s);
                 nb::object group_numbers = groups[0], counts = groups[1];
                 return nb::make_tuple(group_numbers, counts);
             })
        .def("_grouping", &grouping)
        .def("merged_cells", &merged_cells,
             nb::sig("def merged_cells(self) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64], "
                     "numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.uint8]]"),
             "(first, merged connectivity, cell offsets, cell types): the cells over the merged points.");
}

}  // namespace vorlan::conversion
