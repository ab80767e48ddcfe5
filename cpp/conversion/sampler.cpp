// vorlan.conversion: Facets and MeshSampler (sampling, regions, field evaluation, smoothing, grouping).
#include "conversion/arguments.h"
#include "conversion/arrays.h"
#include "conversion/part_bindings.h"
#include "conversion/bindings.h"
#include "conversion/gc.h"
#include "conversion/vtk_arrays.h"
#include "kernels/cell_subset.h"
#include "kernels/grouping.h"

#include <string>
#include <unordered_set>

namespace vorlan::conversion {

namespace {

// The module whose first-half functions (sampling, VTK geometry, point arrays) the sampler calls by
// name; it lives as long as the process.
nb::handle conversion_module;

nb::object module_attr(const char *name) { return conversion_module.attr(name); }

}  // namespace

struct MeshSampler {
    nb::object mesh, subdivision, is_surface, mapped, n_points, cells, cell_types, points, material_names, groups,
        facets;
    // Made from the shared geometry or the element blocks on first use, then kept: none of them is
    // needed to make a grid, and none shares memory with one. Invalid until made (or assigned).
    nb::object connectivity, cell_offsets, cell_type_values, material_index, cell_region;
    std::shared_ptr<const kernels::ElementBlocks> blocks;

    template <class F> void for_each_reference(F &&visit) {
        for (nb::object *member : {&mesh, &subdivision, &is_surface, &mapped, &n_points, &cells, &cell_types, &points,
                                   &material_names, &groups, &facets, &connectivity, &cell_offsets, &cell_type_values,
                                   &material_index, &cell_region})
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

namespace {

MeshSampler make_sampler(nb::handle mesh, nb::handle subdivision) {
    require_mesh(mesh);
    require_int(subdivision, "subdivision");  // its range is the lattices' to check
    nb::object kind = module_attr("element_kind")(mesh);
    nb::object is_surface = nb::bool_(equal(kind, libs().ngsolve.attr("BND")));
    GridSampling sampled = sample_for_grids(mesh, kind, subdivision, is_surface);
    MeshSampler made;
    made.mesh = nb::borrow(mesh);
    made.subdivision = nb::borrow(subdivision);
    made.is_surface = is_surface;
    made.mapped = sampled.mapped;
    made.n_points = nb::int_(sampled.blocks->n_points());
    made.cells = sampled.cells;
    made.cell_types = sampled.cell_types;
    made.points = sampled.points;
    made.material_names = module_attr("material_names")(mesh);
    made.groups = nb::none();
    made.facets = nb::dict();
    made.blocks = std::move(sampled.blocks);
    return made;
}

// A NumPy copy of a VTK array's values (its own memory, not VTK's).
nb::object numpy_copy(nb::handle vtk_array) { return libs().np.attr("array")(numpy_of(vtk_array), "copy"_a = true); }

// The lazily made arrays: each made on first use, from the sampler's shared geometry as it stands
// then or from its element blocks, and the same object afterwards.
template <class Make> nb::object made_once(nb::object &member, Make make) {
    if (!member.is_valid()) member = make();
    return member;
}

nb::object connectivity_of(MeshSampler &s) {
    return made_once(s.connectivity, [&] { return numpy_copy(s.cells.attr("GetConnectivityArray")()); });
}

nb::object cell_offsets_of(MeshSampler &s) {
    return made_once(s.cell_offsets, [&] { return numpy_copy(s.cells.attr("GetOffsetsArray")()); });
}

nb::object cell_type_values_of(MeshSampler &s) {
    return made_once(s.cell_type_values, [&] { return numpy_copy(s.cell_types); });
}

// A new int64 NumPy array of `n` region indices that `fill` writes.
template <class Fill> nb::object regions_array(std::size_t n, Fill fill) {
    kernels::Filled<std::int64_t> regions(n);
    fill(regions.data());
    return owned_array(std::move(regions), {n});
}

nb::object material_index_of(MeshSampler &s) {
    return made_once(s.material_index, [&] {
        return regions_array(s.blocks->n_points(), [&](std::int64_t *out) { s.blocks->fill_point_regions(out); });
    });
}

nb::object cell_region_of(MeshSampler &s) {
    return made_once(s.cell_region, [&] {
        return regions_array(s.blocks->n_cells(), [&](std::int64_t *out) { s.blocks->fill_cell_regions(out); });
    });
}

// The sampler's connectivity as the kernels read it: its own array once made or assigned, else a
// view of the shared cells' (no copy made for a caller that only reads it).
nb::object connectivity_values(MeshSampler &s) {
    if (s.connectivity.is_valid()) return s.connectivity;
    return numpy_of(s.cells.attr("GetConnectivityArray")());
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

nb::object facets_of(MeshSampler &s, nb::handle given) {
    require_int(given, "codim");
    // As an int: the key of the cache and the index of the element kind.
    nb::object codim = nb::steal(PyNumber_Index(given.ptr()));
    if (!codim.is_valid()) throw nb::python_error();
    nb::object dim = s.mesh.attr("dim");
    nb::int_ own(s.codim());
    if (!(less(own, codim) && less(codim, dim))) {
        nb::list allowed;
        for (long c = s.codim() + 1; c < nb::cast<long>(dim); ++c) allowed.append(c);
        throw nb::value_error((s.label_starting_message() + " has facets at codim " + vorlan::repr(allowed) + ", not " +
                               str(given))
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
    nb::list given = iterable_entries(names, "names", "an iterable of region names (str)");
    for (nb::handle name : given)
        if (!PyUnicode_Check(name.ptr())) vorlan::raise_type_error("Region names", "text (str)", name);
    nb::object codim = codim_of(s, member);
    nb::object known = equal(codim, nb::int_(s.codim())) ? s.material_names : facets_of(s, codim).attr("names");
    nb::list known_names(known);
    nb::set wanted(given), known_set(known_names);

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
    Contiguous<std::int64_t> region = contiguous<std::int64_t>(material_index_of(s));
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
    s.groups = nb::make_tuple(owned_array(std::move(groups.inverse), {n}), owned_array(std::move(counts), {n_groups}),
                              owned_array(std::move(groups.first), {n_groups}));
    return s.groups;
}

nb::object smooth(MeshSampler &s, nb::handle values) {
    nb::handle np = libs().np;
    nb::object array = np.attr("asarray")(values);
    const std::string kind = str(array.attr("dtype").attr("kind"));
    if (kind.size() != 1 || std::string_view("biufc").find(kind[0]) == std::string_view::npos)
        vorlan::raise_type_error("values", "an array of real or complex numbers", values);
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
    nb::object result = owned_array(std::move(means), {n_points, width});
    return complex ? result.attr("view")("complex128") : result;
}

// How a field is evaluated at sample points, one row per point. A complex field is evaluated
// through its real-and-imaginary view, which NGSolve computes at its fast real speed: the
// interleaved (re, im) columns are exactly a complex128 row, so the view costs no copy.
struct FieldEvaluation {
    nb::object field, function;  // the field, and it or its real-and-imaginary view
    bool complex = false;        // NGSolve's values of the field are complex
    bool through_view = false;

    explicit FieldEvaluation(nb::handle given) : field(nb::borrow(given)) {
        complex = nb::hasattr(field, "is_complex") && truthy(field.attr("is_complex"));
        through_view = complex && nb::hasattr(field, "realimag");
        function = through_view ? field.attr("realimag") : field;
    }

    // The values NGSolve gives per point: the field's dimension (one when it does not tell).
    std::size_t components() const {
        PyObject *dim = PyObject_GetAttrString(field.ptr(), "dim");
        if (!dim) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            return 1;
        }
        std::size_t values = 1;
        if (!nb::try_cast(nb::steal(dim), values)) values = 1;
        return values;
    }

    // The doubles per point that the evaluation gives: twice the components through the view.
    std::size_t values_per_point() const { return through_view ? 2 * components() : components(); }

    // The values at `points` (mapped points, `n_rows` of them), as `_as_2d` shapes them. At no
    // points nothing is evaluated: the rows are none, of the field's components and kind.
    nb::object at(nb::handle points, std::size_t n_rows) const {
        nb::handle np = libs().np;
        if (n_rows == 0)
            return np.attr("zeros")(nb::make_tuple(0, components()), "dtype"_a = complex ? "complex128" : "float64");
        nb::object raw = function(points);
        if (through_view) {
            nb::object parts = np.attr("ascontiguousarray")(raw, "dtype"_a = "float64");
            raw = parts.attr("reshape")(n_rows, -1).attr("view")("complex128");
        }
        return module_attr("_as_2d")(raw, n_rows);
    }
};

// NGSolve's classes that tell which mesh a field lives on and what it is made of, bound at module
// initialisation.
struct FieldParts {
    nb::handle grid_function, space, product_space, mesh, coefficient_function;
};

FieldParts field_parts;

// Whether two NGSolve meshes are one: the same object, or two Mesh objects over the same netgen
// mesh (NGSolve evaluates a field of either at the points of the other alike).
bool same_mesh(nb::handle a, nb::handle b) {
    if (a.is(b)) return true;
    if (!nb::hasattr(a, "ngmesh") || !nb::hasattr(b, "ngmesh")) return false;
    // Both held at once: NGSolve hands out one Python object per netgen mesh while it lives.
    nb::object first = a.attr("ngmesh"), second = b.attr("ngmesh");
    return first.is(second);
}

// Calls `visit` on `field` and on every part it is made of, as far as NGSolve's objects tell them:
// a coefficient function's parts are those that its state for pickling lists; a GridFunction, a
// space and a mesh are not taken apart. A part that cannot tell its parts is passed over.
template <class Visit> void for_each_part(nb::handle field, Visit &&visit) {
    const FieldParts &types = field_parts;
    std::vector<nb::object> pending{nb::borrow(field)}, seen;  // `seen` keeps the parts visited alive
    std::unordered_set<PyObject *> visited;
    while (!pending.empty()) {
        nb::object part = std::move(pending.back());
        pending.pop_back();
        if (!visited.insert(part.ptr()).second) continue;
        seen.push_back(part);
        visit(part);
        if (nb::isinstance(part, types.grid_function) || !nb::isinstance(part, types.coefficient_function)) continue;
        PyObject *state = PyObject_GetAttrString(part.ptr(), "data");
        if (!state) {
            // Not picklable (NGSolve's archive knows no such part): its parts stay unknown. An
            // interrupt is no such failure and goes on.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
            PyErr_Clear();
            continue;
        }
        nb::object data = nb::steal(state);
        if (!nb::isinstance<nb::dict>(data) || !nb::cast<nb::dict>(data).contains("childs")) continue;
        nb::object children = data["childs"];
        for (nb::handle child : children) pending.push_back(nb::borrow(child));
    }
}

// The meshes that a field's values depend on: a GridFunction's (its space's mesh), a space's, a
// mesh itself, and those of the parts a coefficient function is made of.
std::vector<nb::object> field_meshes(nb::handle field) {
    const FieldParts &types = field_parts;
    std::vector<nb::object> meshes;
    for_each_part(field, [&](nb::handle part) {
        if (nb::isinstance(part, types.grid_function)) {
            nb::object space = part.attr("space");
            meshes.push_back(space.attr("mesh"));
        } else if (nb::isinstance(part, types.space)) {
            meshes.push_back(part.attr("mesh"));
        } else if (nb::isinstance(part, types.mesh)) {
            meshes.push_back(nb::borrow(part));
        }
    });
    return meshes;
}

// A GridFunction on a compound space, a product of spaces such as a velocity-pressure solution
// has: NGSolve evaluates its components, each on its own space, but not the whole. The spaces
// that are products only in how NGSolve builds them (VectorH1, VectorValued) evaluate as one.
bool on_compound_space(nb::handle part) {
    const FieldParts &types = field_parts;
    if (!nb::isinstance(part, types.grid_function)) return false;
    nb::object space = part.attr("space");
    nb::handle type = space.type();
    if (!type.is(types.product_space) && !type.is(types.space)) return false;
    nb::object components = part.attr("components");
    return nb::len(components) > 0;
}

// What an error raised while `field` was evaluated gets to say which field it was: "Raised while
// evaluating field 'up'", and, for a GridFunction on a compound space, what to pass instead.
std::string field_note(nb::handle name, nb::handle field) {
    std::string note = "Raised while evaluating field " + vorlan::repr(name);
    if (on_compound_space(field))
        return note + ": it is a GridFunction on a compound space, which NGSolve does not evaluate as a "
                      "whole; pass its .components as fields of their own";
    bool made_of_compound = false;
    for_each_part(field, [&](nb::handle part) { made_of_compound = made_of_compound || on_compound_space(part); });
    if (made_of_compound)
        return note + ": it is made of a GridFunction on a compound space, which NGSolve does not evaluate "
                      "as a whole; use that GridFunction's .components";
    return note;
}

}  // namespace

// Adds the field's note to an error on its way, keeping the error's type and message (so that
// whoever catches it still does). Once: an error that passes two conversions of the field is
// noted by the first. The note is a courtesy: if it cannot be made, the error goes on without it.
void add_field_note(nb::python_error &error, nb::handle name, nb::handle field) {
    try {
        nb::handle exception = error.value();
        if (!PyObject_HasAttrString(exception.ptr(), "add_note")) return;
        nb::object note = nb::str(field_note(name, field).c_str());
        nb::object notes = nb::getattr(exception, "__notes__", nb::none());
        if (nb::isinstance<nb::list>(notes) && contains(notes, note)) return;
        exception.attr("add_note")(note);
    } catch (...) {
        PyErr_Clear();
    }
}

namespace {

// Runs one field's evaluation; an error it raises gets the field's note.
template <class Work> auto with_field_note(nb::handle name, nb::handle field, Work &&work) -> decltype(work()) {
    try {
        return work();
    } catch (nb::python_error &error) {
        add_field_note(error, name, field);
        throw;
    }
}

// A field evaluated at another mesh's points gives values that belong to no point of this mesh.
void require_field_of_mesh(nb::handle mesh, nb::handle name, nb::handle field) {
    for (const nb::object &field_mesh : field_meshes(field))
        if (!same_mesh(field_mesh, mesh))
            raise_from_none(PyExc_ValueError,
                            "Field " + vorlan::repr(name) + " is defined on another mesh than the sampler's");
}

nb::object evaluate(MeshSampler &s, nb::handle name, nb::handle field, nb::handle smoothed) {
    require_array_name(name, "Field");
    require_field(field, "field");
    const bool smoothing = require_flag(smoothed, "smooth");
    require_field_of_mesh(s.mesh, name, field);
    return with_field_note(name, field, [&] {
        const std::size_t n_points = nb::cast<std::size_t>(s.n_points);
        nb::object values = FieldEvaluation(field).at(s.mapped, n_points);
        if (smoothing) values = smooth(s, values);
        nb::object point_arrays = module_attr("_real_point_arrays"), dim = module_attr("tensor_dim")(field);
        return point_arrays_of_evaluated(point_arrays, name, values, dim);
    });
}

// One array of a field being written: its name, its values per point and the VTK array.
struct ArrayBeingWritten {
    nb::object name;
    std::size_t width = 0;
    NewArray<double> target;
};

// The chunk's values of one array, `values`, into rows [start, start + rows) of its VTK array.
void write_rows(nb::handle name, nb::handle values, std::size_t start, std::size_t rows, ArrayBeingWritten &array) {
    double *out = array.target.values + start * array.width;
    if (copy_rows<double>(values, rows, array.width, out)) return;
    nb::object converted = libs().np.attr("ascontiguousarray")(values, "dtype"_a = "float64");
    if (!copy_rows<double>(converted, rows, array.width, out))
        raise_from_none(PyExc_ValueError, "Field " + vorlan::repr(name) + ": point array " +
                                              vorlan::repr(array.name) + " changed its shape between points");
}

// The VTK arrays, of all `n_points` points, for the arrays of a field's first chunk, once the memory
// they take is known to be there.
std::vector<ArrayBeingWritten> arrays_to_write(nb::handle name, nb::handle first_chunk, std::size_t n_points) {
    std::vector<ArrayBeingWritten> arrays;
    double values_per_point = 0.0;
    for (auto [array_name, values] : nb::cast<nb::dict>(first_chunk)) {
        require_array_name(array_name, "Point-array");
        std::size_t rows = 0, width = 0;
        if (!rows_and_width(libs().np.attr("asarray")(values), rows, width))
            raise_from_none(PyExc_ValueError, "Field " + vorlan::repr(name) + ": point array " +
                                                  vorlan::repr(array_name) + " is not a 1-D or 2-D array");
        arrays.push_back({nb::borrow(array_name), width, {}});
        values_per_point += static_cast<double>(width);
    }
    require_memory(values_per_point * 8.0 * static_cast<double>(n_points),
                   "Evaluating field " + vorlan::repr(name) + " (" + count_text(values_per_point) +
                       " values at each of " + count_text(static_cast<double>(n_points)) + " points)");
    nb::object double_array = libs().vtk.attr("vtkDoubleArray");
    for (ArrayBeingWritten &array : arrays) array.target = new_vtk_array<double>(double_array, n_points, array.width);
    return arrays;
}

// A field's arrays go into a grid that holds none of their names: one of this conversion's arrays
// would be lost otherwise. (The names are checked before anything is evaluated; this holds the
// line should the arrays that a field becomes differ from those its kind tells.)
void require_new_names(nb::handle grid, nb::handle field_name, const std::vector<nb::object> &names) {
    nb::object point_data = grid.attr("GetPointData")();
    for (const nb::object &array_name : names)
        if (!point_data.attr("GetAbstractArray")(array_name).is_none())
            raise_from_none(PyExc_ValueError, "Field " + vorlan::repr(field_name) + " gives the point array " +
                                                  vorlan::repr(array_name) +
                                                  ", which the grid holds already; rename the field");
}

// Adds a field's point arrays, as `evaluate` gives them, to the grid: the field is evaluated chunk
// by chunk (whole elements), each chunk's arrays made as for all points at once and copied into
// VTK arrays allocated once at their full size, so that no array of all points exists twice.
void write_field_arrays(MeshSampler &s, nb::handle grid, nb::handle name, nb::handle field) {
    const std::size_t n_points = nb::cast<std::size_t>(s.n_points);
    nb::handle np = libs().np;
    const bool by_chunks = n_points > 0 && s.blocks->n_points() == n_points &&
                           nb::isinstance(s.mapped, np.attr("ndarray")) && nb::len(s.mapped) == n_points;
    if (!by_chunks) {
        nb::dict arrays = nb::cast<nb::dict>(evaluate(s, name, field, nb::bool_(false)));
        std::vector<nb::object> names;
        for (auto [array_name, values] : arrays) names.push_back(nb::borrow(array_name));
        require_new_names(grid, name, names);
        for (auto [array_name, values] : arrays) add_point_array(grid, array_name, values);
        return;
    }
    std::vector<ArrayBeingWritten> arrays = with_field_note(name, field, [&] {
        const FieldEvaluation evaluation(field);
        nb::object point_arrays = module_attr("_real_point_arrays"), dim = module_attr("tensor_dim")(field);
        const std::vector<std::size_t> chunks = s.blocks->chunk_starts(points_per_chunk(evaluation.values_per_point()));
        std::vector<ArrayBeingWritten> written;
        for (std::size_t c = 0; c + 1 < chunks.size(); ++c) {
            const std::size_t start = chunks[c], rows = chunks[c + 1] - start;
            nb::object values = evaluation.at(mapped_points(s.mapped, start, start + rows), rows);
            nb::dict chunk = nb::cast<nb::dict>(point_arrays_of_evaluated(point_arrays, name, values, dim));
            if (c == 0) written = arrays_to_write(name, chunk, n_points);
            if (chunk.size() != written.size())
                raise_from_none(PyExc_ValueError,
                                "Field " + vorlan::repr(name) + ": its point arrays changed between points");
            std::size_t i = 0;
            for (auto [array_name, array_values] : chunk) {
                if (!equal(array_name, written[i].name))
                    raise_from_none(PyExc_ValueError,
                                    "Field " + vorlan::repr(name) + ": its point arrays changed between points");
                write_rows(name, array_values, start, rows, written[i++]);
            }
        }
        return written;
    });
    std::vector<nb::object> names;
    for (const ArrayBeingWritten &array : arrays) names.push_back(array.name);
    require_new_names(grid, name, names);
    for (ArrayBeingWritten &array : arrays) add_named_array(grid, array.name, array.target.array);
}

// The point arrays a field becomes, told from its kind without evaluating it: complex or not (what
// NGSolve says of it) and d x d or not (tensor_dim, from its dims).
struct FieldArrays {
    std::string kind;  // "field", "complex field", "tensor field" or "complex tensor field"
    std::vector<nb::object> names;
};

FieldArrays arrays_of_field(nb::handle name, nb::handle field) {
    FieldArrays arrays;
    const bool tensor = !module_attr("tensor_dim")(field).is_none();
    const bool complex = FieldEvaluation(field).complex;
    auto add = [&](nb::handle array_name) {
        if (!complex) {
            arrays.names.push_back(nb::borrow(array_name));
            return;
        }
        for (nb::handle part : bound.complex_field_names(array_name)) arrays.names.push_back(nb::borrow(part));
    };
    add(name);
    if (tensor)
        for (nb::handle quantity : bound.tensor_quantities) add(bound.derived_name(name, quantity));
    arrays.kind = std::string(complex ? "complex " : "") + (tensor ? "tensor " : "") + "field";
    return arrays;
}

// "'a', 'b' and 'c'"
std::string listed_names(const std::vector<nb::object> &names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += vorlan::repr(names[i]);
    }
    return text;
}

// " (complex field 'c' gives 'c_re', 'c_im' and 'c_abs')" for a field whose arrays are named
// other than it is; nothing for one whose single array takes its own name.
std::string what_field_gives(nb::handle name, const FieldArrays &arrays) {
    if (arrays.names.size() == 1 && equal(arrays.names[0], name)) return "";
    return arrays.kind + " " + vorlan::repr(name) + " gives " + listed_names(arrays.names);
}

std::string in_brackets(const std::vector<std::string> &texts) {
    std::string joined;
    for (const std::string &text : texts)
        if (!text.empty()) joined += (joined.empty() ? "" : "; ") + text;
    return joined.empty() ? joined : " (" + joined + ")";
}

}  // namespace

void check_fields_of_grid(nb::handle mesh, const std::vector<NamedField> &fields, nb::handle material) {
    for (const NamedField &named : fields) require_field_of_mesh(mesh, named.name, named.field);
    nb::dict taken;  // array name -> position of the field that gives it, -1 for the material index
    if (material.is_valid()) taken[material] = nb::int_(-1);
    nb::dict given;  // field names seen so far
    std::vector<FieldArrays> arrays;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const NamedField &named = fields[i];
        if (given.contains(named.name))
            raise_from_none(PyExc_ValueError, "Field " + vorlan::repr(named.name) +
                                                  " is given twice; the second would replace the first");
        given[named.name] = nb::none();
        arrays.push_back(with_field_note(named.name, named.field, [&] { return arrays_of_field(named.name, named.field); }));
        for (const nb::object &array_name : arrays.back().names) {
            if (!taken.contains(array_name)) {
                taken[array_name] = nb::int_(i);
                continue;
            }
            const long other = nb::cast<long>(taken[array_name]);
            if (other < 0)
                raise_from_none(PyExc_ValueError,
                                "Field " + vorlan::repr(named.name) + " would be stored as point array " +
                                    vorlan::repr(array_name) + ", which color_by_material adds for the material index" +
                                    in_brackets({what_field_gives(named.name, arrays.back())}) + "; rename the field");
            const NamedField &first = fields[static_cast<std::size_t>(other)];
            raise_from_none(PyExc_ValueError,
                            "Fields " + vorlan::repr(first.name) + " and " + vorlan::repr(named.name) +
                                " would both be stored as point array " + vorlan::repr(array_name) +
                                ", the one replacing the other" +
                                in_brackets({what_field_gives(first.name, arrays[static_cast<std::size_t>(other)]),
                                             what_field_gives(named.name, arrays.back())}) +
                                "; rename one of them");
        }
    }
}

namespace {

// Adds the material index as a float64 point array: from the element blocks when the sampler has
// not made (or been given) its material index, which is then not made at all.
void write_material_array(MeshSampler &s, nb::handle grid, nb::handle name) {
    if (s.material_index.is_valid()) {
        add_point_array(grid, name, s.material_index);
        return;
    }
    require_array_name(name, "Point-array");
    const std::size_t n_points = s.blocks->n_points();
    require_memory(8.0 * static_cast<double>(n_points),
                   "Writing the material index at " + count_text(static_cast<double>(n_points)) + " points");
    NewArray<double> index = new_vtk_array<double>(libs().vtk.attr("vtkDoubleArray"), n_points, 1);
    {
        nb::gil_scoped_release unlocked;
        s.blocks->fill_point_regions(index.values);
    }
    add_named_array(grid, name, index.array);
}

nb::tuple merged_cells(MeshSampler &s) {
    nb::object groups = grouping(s);
    nb::object group_numbers = groups[0], first = groups[2];
    Contiguous<std::int64_t> group_of = contiguous<std::int64_t>(group_numbers);
    Contiguous<std::int64_t> connectivity = contiguous<std::int64_t>(connectivity_values(s));
    std::vector<std::int64_t> merged;
    {
        nb::gil_scoped_release released;
        merged = kernels::take(group_of.data(), entries(group_of), connectivity.data(), entries(connectivity));
    }
    const std::size_t n = merged.size();
    return nb::make_tuple(first, owned_array(std::move(merged), {n}), cell_offsets_of(s), cell_type_values_of(s));
}

nb::object make_facets_record() {
    nb::handle np = libs().np;
    nb::object builtins = nb::module_::import_("builtins");
    nb::list fields;
    // Annotated as the stub declares them: a tuple of texts, and the sampling record itself.
    fields.append(nb::make_tuple("codim", builtins.attr("int")));
    fields.append(nb::make_tuple("names", builtins.attr("tuple")[nb::make_tuple(builtins.attr("str"), nb::ellipsis())]));
    fields.append(nb::make_tuple("sampling", bound.sampling_record));
    fields.append(nb::make_tuple("source", np.attr("ndarray")));
    nb::dict namespace_;
    namespace_["__doc__"] = "The sampled regions of one codimension below a mesh's elements (its faces or edges), with\n"
                            "the main-grid point at the place of every facet sample point: what MeshSampler.facets\n"
                            "gives and FacetGrid takes.";
    namespace_["__post_init__"] = nb::cpp_function(
        [](nb::handle self) {
            require_int(nb::getattr(self, "codim"), "codim");
            nb::object names = nb::getattr(self, "names");
            require_instance(names, reinterpret_cast<PyObject *>(&PyTuple_Type), "names",
                             "a tuple of region names (str)");
            for (nb::handle name : names)
                if (!PyUnicode_Check(name.ptr())) vorlan::raise_type_error("Region names", "text (str)", name);
            require_instance(nb::getattr(self, "sampling"), bound.sampling_record, "sampling",
                             "a _Sampling");
            require_ndarray(nb::getattr(self, "source"), "source");
        },
        nb::is_method(), nb::name("__post_init__"));
    nb::object record = libs().dataclasses.attr("make_dataclass")("Facets", fields, "namespace"_a = namespace_,
                                                                  "frozen"_a = true, "module"_a = "vorlan.conversion");
    document_constructor(record,
                         "`codim`: the codimension, 1 or 2. `names`: the names of the regions at that codimension, in\n"
                         "index order (region_names). `sampling`: the facets' own sampling, whose regions index\n"
                         "into `names`. `source`: for every facet sample point, the index of the main-grid point at\n"
                         "the same place (the highest-numbered one; the nearest where none coincides), an int64\n"
                         "array.");
    return record;
}

// The setter of a lazily made attribute: it takes any value, as on a plain class.
auto setter(nb::object MeshSampler::*member) {
    return [member](MeshSampler &s, nb::handle value) { s.*member = nb::borrow(value); };
}

}  // namespace

MeshSampler *own_sampler(nb::handle sampler) {
    if (!sampler.type().is(nb::type<MeshSampler>()) || !nb::inst_ready(sampler)) return nullptr;
    return nb::inst_ptr<MeshSampler>(sampler);
}

void add_material_array(MeshSampler &sampler, nb::handle grid, nb::handle name) {
    write_material_array(sampler, grid, name);
}

void add_field_arrays(MeshSampler &sampler, nb::handle grid, nb::handle name, nb::handle field) {
    write_field_arrays(sampler, grid, name, field);
}

MergedCells merged_cells_into_vtk(MeshSampler &s) {
    nb::object groups = grouping(s);
    nb::object group_numbers = groups[0], first = groups[2];
    Contiguous<std::int64_t> group_of = contiguous<std::int64_t>(group_numbers);
    Contiguous<std::int64_t> connectivity = contiguous<std::int64_t>(connectivity_values(s));
    NewArray<std::int64_t> merged =
        new_vtk_array<std::int64_t>(libs().vtk.attr("vtkIdTypeArray"), entries(connectivity), 1);
    {
        nb::gil_scoped_release released;
        kernels::gather_rows(reinterpret_cast<const std::byte *>(group_of.data()), entries(group_of),
                             sizeof(std::int64_t), connectivity.data(), entries(connectivity),
                             reinterpret_cast<std::byte *>(merged.values));
    }
    nb::object offsets = s.cell_offsets.is_valid() ? s.cell_offsets : numpy_of(s.cells.attr("GetOffsetsArray")());
    nb::object types = s.cell_type_values.is_valid() ? s.cell_type_values : numpy_of(s.cell_types);
    return {first, merged.array, offsets, types};
}

void bind_sampler(nb::module_ &m) {
    conversion_module = m;
    nb::handle ngs = libs().ngsolve;
    field_parts = {keep(ngs.attr("GridFunction")), keep(ngs.attr("comp").attr("FESpace")),
                   keep(ngs.attr("comp").attr("ProductSpace")), keep(ngs.attr("Mesh")),
                   keep(ngs.attr("CoefficientFunction"))};
    m.attr("Facets") = make_facets_record();

    nb::class_<MeshSampler>(m, "MeshSampler", gc_slots<MeshSampler>(),
                            "The sampling of one NGSolve mesh at the refined reference lattice of its elements, with\n"
                            "the shared VTK points and cells every grid of it uses, its regions, and the evaluation\n"
                            "of fields at its sample points. The points belong to one element each: a vertex that\n"
                            "elements share is repeated.")
        .def(
            "__init__",
            [](MeshSampler *self, nb::handle mesh, nb::handle subdivision) {
                new (self) MeshSampler(make_sampler(mesh, subdivision));
            },
            "mesh"_a.none(), "subdivision"_a.none() = 2,
            nb::sig("def __init__(self, mesh: ngsolve.Mesh, subdivision: int = 2) -> None"),
             "`mesh`: an NGSolve mesh; the elements that make up its geometry are sampled (a surface mesh's\n"
             "surface elements, else its volume elements). `subdivision`: every edge is split into\n"
             "2**`subdivision` pieces (a pyramid stays one cell). The sampling is done here, once. A\n"
             "TypeError for a `mesh` that is not an ngsolve.Mesh or a `subdivision` that is not an int, a\n"
             "ValueError for a negative `subdivision`, a NotImplementedError for an element type without a\n"
             "lattice, a MemoryError when the sampling cannot fit in memory.")
        .def_rw("mesh", &MeshSampler::mesh, nb::for_getter(nb::sig("def mesh(self, /) -> ngsolve.Mesh")),
                nb::for_getter("The NGSolve mesh sampled."), any_value)
        .def_rw("subdivision", &MeshSampler::subdivision, nb::for_getter(nb::sig("def subdivision(self, /) -> int")),
                nb::for_getter("The subdivision sampled at: every edge split into 2**subdivision pieces."), any_value)
        .def_rw("is_surface", &MeshSampler::is_surface, nb::for_getter(nb::sig("def is_surface(self, /) -> bool")),
                nb::for_getter("Whether the sampled elements are a surface mesh's surface elements (BND)."), any_value)
        .def_rw("_mapped", &MeshSampler::mapped, any_value)
        .def_rw("n_points", &MeshSampler::n_points, nb::for_getter(nb::sig("def n_points(self, /) -> int")),
                nb::for_getter("The number of sample points: the lattice points of every element."), any_value)
        .def_rw("_cells", &MeshSampler::cells, any_value)
        .def_prop_rw("_connectivity", &connectivity_of, setter(&MeshSampler::connectivity), any_value)
        .def_prop_rw("_cell_offsets", &cell_offsets_of, setter(&MeshSampler::cell_offsets), any_value)
        .def_prop_rw("_cell_type_values", &cell_type_values_of, setter(&MeshSampler::cell_type_values), any_value)
        .def_rw("_cell_types", &MeshSampler::cell_types, any_value)
        .def_rw("_points", &MeshSampler::points, any_value)
        .def_rw("material_names", &MeshSampler::material_names, nb::for_getter(nb::sig("def material_names(self, /) -> tuple[str, ...]")),
                nb::for_getter("The names of the regions that the sample points belong to, in index order\n"
                               "(material_names of the mesh)."),
                any_value)
        .def_prop_rw("material_index", &material_index_of, setter(&MeshSampler::material_index),
                     nb::for_getter(nb::sig("def material_index(self, /) -> numpy.typing.NDArray[numpy.int64]")),
                     nb::for_getter("The region index of every sample point, an index into material_names (int64,\n"
                                    "shape (n_points,))."),
                     any_value)
        .def_prop_rw("cell_region", &cell_region_of, setter(&MeshSampler::cell_region),
                     nb::for_getter(nb::sig("def cell_region(self, /) -> numpy.typing.NDArray[numpy.int64]")),
                     nb::for_getter("The region index of every cell of the sampler's grids, in cell order (int64)."),
                     any_value)
        .def_rw("_groups", &MeshSampler::groups, any_value)
        .def_rw("_facets", &MeshSampler::facets, any_value)
        .def_prop_ro("codim", &MeshSampler::codim, nb::sig("def codim(self, /) -> int"),
                     "The codimension of the sampled elements in NGSolve's numbering: 1 for a surface mesh, else 0.")
        .def("_mesh_label", &MeshSampler::label)
        .def("codim_of", &codim_of, "kind"_a.none(), nb::sig("def codim_of(self, kind: RegionKind | str) -> int"),
             "The codimension at which this mesh keeps regions of `kind` (a RegionKind, or its value): the\n"
             "mesh's dimension minus the kind's. A ValueError when the mesh has no regions of that kind (no\n"
             "solid regions in a 2D or a surface mesh, say), or for a text that names no kind.")
        .def("facets", &facets_of, "codim"_a.none(), nb::sig("def facets(self, codim: int) -> Facets"),
             "The regions of codimension `codim` below the sampled elements, sampled on first request and\n"
             "the same Facets on every later one. `codim` lies strictly between the sampler's codim and the\n"
             "mesh's dimension (1 or 2 for a volume mesh, 1 for a 2D mesh, 2 for a surface mesh); a\n"
             "ValueError otherwise, a TypeError for a `codim` that is not an int.")
        .def("region_indices", &region_indices, "kind"_a.none(), "names"_a.none(),
             nb::sig("def region_indices(self, kind: RegionKind | str, names: collections.abc.Iterable[str]) "
                     "-> list[int]"),
             "The indices, ascending, of the regions of `kind` (a RegionKind, or its value) whose name is one\n"
             "of `names`, at the codimension codim_of(kind); a name that several regions share gives each of\n"
             "them. A KeyError that lists the unknown names and the known ones; a ValueError for a kind the\n"
             "mesh has no regions of; a TypeError for `names` that are not an iterable of text (a text\n"
             "alone is one name: put it in a list).")
        .def("new_grid", &new_grid, nb::sig("def new_grid(self) -> vtkmodules.vtkCommonDataModel.vtkUnstructuredGrid"),
             "A new vtkUnstructuredGrid on the sampler's points and cells, without point data. Every grid of\n"
             "the sampler shares them: they are read-only, and each grid has point data of its own.")
        .def("evaluate", &evaluate, "name"_a.none(), "field"_a.none(), "smooth"_a.none() = false,
             nb::sig("def evaluate(self, name: str, field: ngsolve.CoefficientFunction, smooth: bool = False) "
                     "-> dict[str, numpy.typing.NDArray[numpy.float64]]"),
             "The real point arrays of `field` (an NGSolve GridFunction or CoefficientFunction of this mesh)\n"
             "at every sample point, by array name: `name` for a real field, else the arrays named after it\n"
             "that mesh_to_grid lists, in that order. With `smooth` the values are first averaged over the\n"
             "coincident points of each material region (see smooth). A TypeError when `name` is not text,\n"
             "`field` no NGSolve field or `smooth` no bool; a ValueError for a field of another mesh, or for\n"
             "a name that a grid cannot keep as it is (an empty one, one with a NUL character). An error\n"
             "that NGSolve raises evaluating the field passes unchanged, with a note that names the field\n"
             "(and, for a GridFunction on a compound space, says to pass its .components instead).")
        .def("smooth", &smooth, "values"_a.none(), nb::sig("def smooth(self, values: numpy.typing.ArrayLike) -> numpy.typing.NDArray[typing.Any]"),
             "`values` (shape (n_points, k), real or complex, a row per sample point) averaged over the\n"
             "coincident sample points of each material region: a new float64 (complex128 for complex\n"
             "values) array of the same shape, continuous within every region, which keeps its jumps\n"
             "between regions. A ValueError for values of another shape, a TypeError for values that are\n"
             "not numbers.")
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
             "The sampler's cells over its merged points, one for each set of coincident sample points of\n"
             "one material region, numbered in ascending order of their rounded x, y and z and region:\n"
             "(first, connectivity, offsets, types): the lowest-numbered sample point of every merged point,\n"
             "the cells' vertices as merged-point numbers, and the cell offsets and VTK cell types (uint8),\n"
             "in the sampler's cell order.");
}

}  // namespace vorlan::conversion
