// vorlan.conversion: a data set's point arrays by name: listing, adding, copying chosen rows, and
// widening 2-component arrays to 3.
#include "conversion/arguments.h"
#include "conversion/part_bindings.h"
#include "kernels/gather.h"

#include <string>

namespace vorlan::conversion {

namespace {

using namespace nb::literals;
namespace k = vorlan::kernels;

using Bytes = nb::ndarray<nb::c_contig, nb::device::cpu>;
using ReadBytes = nb::ndarray<nb::ro, nb::c_contig, nb::device::cpu>;

// Rounds up to whole bytes: a float64 has 64 bits and one lane, so (64 + 7) / 8 gives 8, and a
// 1-bit type would give 1.
size_t item_bytes(const nb::dlpack::dtype &dtype) { return (static_cast<size_t>(dtype.bits) * dtype.lanes + 7) / 8; }

void set_point_arrays(nb::handle grid, nb::handle arrays) {
    require_data_set(grid, "grid");
    // items() first: a mapping without it fails before anything is added. Every pair is checked
    // before the first is written, so that a bad one leaves the grid as it was.
    PyObject *items_method = PyObject_GetAttrString(arrays.ptr(), "items");
    if (!items_method) {
        // Only a missing `items` becomes the refusal below; an error of another type raised by the
        // lookup itself is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        raise_attribute_error("arrays", "a mapping of point-array names to values (with items())", arrays);
    }
    nb::list items = as_list(nb::steal(items_method)());
    // Holds each name with the result of checked_point_values. The second loop writes from this
    // list and does not go back to the mapping.
    nb::list checked;
    nb::set seen;
    for (nb::handle item : items) {
        nb::object pair = nb::borrow(item);
        nb::object name = pair[0], values = pair[1];
        checked.append(nb::make_tuple(name, checked_point_values(grid, name, values)));
        // A mapping other than a dict may name an array twice: the second would replace the first.
        if (seen.contains(name))
            raise_from_none(PyExc_ValueError,
                            "Point array " + vorlan::repr(name) + " is given twice; the second would replace the first");
        seen.add(name);
    }
    for (nb::handle pair : checked) {
        nb::object name = pair[0], values = pair[1];
        store_point_array(grid, name, values);
    }
    // Called once after the loop, however many arrays were stored; an empty mapping gets here too
    // and still marks the grid.
    grid.attr("Modified")();
}

// Works in three steps: `rows` is turned into int64 row numbers, whole rows are copied as raw
// bytes into a new VTK array, and the names are carried over. Working on bytes lets one gather
// serve every element type.
nb::object rows_of(nb::handle array, nb::handle rows) {
    nb::handle np = bound.np;
    // The gather finds row i at i * row_bytes, which holds only if the rows lie one after another
    // without gaps.
    nb::object values = np.attr("ascontiguousarray")(bound.vtk_to_numpy(array));
    auto source = nb::cast<ReadBytes>(values);
    const size_t n_rows = source.ndim() ? source.shape(0) : 0;
    // Integer rows take the native gather; any other index (a Boolean mask, floats) is resolved
    // to row numbers by NumPy's own indexing, so it selects, or fails, as it would there.
    nb::object index = rows.type().is(np.attr("ndarray")) ? nb::borrow(rows) : nb::object();
    // `kind` stays empty for anything but an exact ndarray, so a list or an ndarray subclass also
    // takes NumPy's route below.
    std::string kind = index.is_valid() ? str(index.attr("dtype").attr("kind")) : std::string();
    // With 4 rows and the mask [True, False, True, True], arange gives [0, 1, 2, 3] and the
    // indexing leaves [0, 2, 3].
    if (kind != "i" && kind != "u") index = np.attr("arange")(n_rows)[rows];
    // The view takes one dimension only, so an index array of two dimensions fails at this cast.
    auto chosen = nb::cast<nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(
        np.attr("ascontiguousarray")(index, "dtype"_a = np.attr("int64")));
    const size_t n_components = nb::cast<size_t>(array.attr("GetNumberOfComponents")());
    // Three float64 components make 8 * 3 = 24 bytes per row.
    const size_t row_bytes = item_bytes(source.dtype()) * n_components;
    const size_t n_out = chosen.shape(0);
    {
        // The check reads raw memory and touches no Python object, so other threads may run;
        // `chosen` keeps its array alive meanwhile.
        nb::gil_scoped_release unlocked;
        k::check_indices(chosen.data(), n_out, n_rows);
    }

    // A new array of the source's own class, so its element type follows the source's.
    nb::object copy = array.attr("NewInstance")();
    // The component count has to be set before the tuples, because SetNumberOfTuples sizes the
    // storage by it: 5 tuples of 3 components need 15 values.
    copy.attr("SetNumberOfComponents")(n_components);
    copy.attr("SetNumberOfTuples")(n_out);
    // With no row chosen there is nothing to copy, and the empty array still gets its component
    // count and its names below.
    if (n_out > 0) {
        // This is a view of the new array's own memory, so the gather writes straight into VTK's
        // storage.
        auto target = nb::cast<Bytes>(bound.vtk_to_numpy(copy));
        // Guards the raw copy: 5 rows of 24 bytes need a target of exactly 120 bytes, and any
        // other size means that the source and the new array are laid out differently.
        if (target.nbytes() != n_out * row_bytes) throw std::runtime_error("_rows_of: unexpected array layout");
        nb::gil_scoped_release unlocked;
        k::gather_rows(static_cast<const std::byte *>(source.data()), n_rows, row_bytes, chosen.data(), n_out,
                       static_cast<std::byte *>(target.data()));
    }
    copy.attr("SetName")(array.attr("GetName")());
    // Components without a name stay unnamed in the copy: VTK gives None for them, and that is not
    // passed on.
    for (size_t c = 0; c < n_components; ++c) {
        nb::object name = array.attr("GetComponentName")(c);
        if (!name.is_none() && nb::len(name) > 0) copy.attr("SetComponentName")(c, name);
    }
    return copy;
}

void pad_planar_point_arrays(nb::handle grid) {
    require_data_set(grid, "grid");
    nb::object point_data = grid.attr("GetPointData")();
    // The names are listed in full before the first array is replaced, so storing arrays does not
    // disturb the loop.
    for (nb::handle name : field_names(grid)) {
        nb::object array = point_data.attr("GetArray")(name);
        // GetArray gives None for a name whose array is not numeric, such as a string array; that
        // one is skipped, as is every component count other than 2.
        if (array.is_none() || nb::cast<int64_t>(array.attr("GetNumberOfComponents")()) != 2) continue;
        // The name is the grid's own (whatever it is, the empty one too) and keeps its place.
        store_point_array(grid, name, pad_planar(bound.vtk_to_numpy(array)));
    }
}

}  // namespace

// Does not check `grid` itself; the callers here run require_data_set first.
nb::list field_names(nb::handle grid) {
    nb::object point_data = grid.attr("GetPointData")();
    // This count includes arrays that are not numeric, so the list can hold a name for which
    // GetArray gives None.
    const int64_t n = nb::cast<int64_t>(point_data.attr("GetNumberOfArrays")());
    nb::list names;
    for (int64_t i = 0; i < n; ++i) names.append(point_data.attr("GetArrayName")(i));
    return names;
}

void bind_array_copies(nb::module_ &m) {
    m.def("_rows_of", &rows_of, "array"_a.none(), "rows"_a.none(),
          nb::sig("def _rows_of(array: vtk.vtkDataArray, rows: numpy.ndarray) -> vtk.vtkDataArray"),
          "A new VTK array of the chosen rows of `array`, in order, with its name and component names.");
    // `.none()` lets a None through nanobind's own argument check, so that require_data_set and
    // the items() lookup refuse it with an error that names the parameter.
    m.def("set_point_arrays", &set_point_arrays, "grid"_a.none(), "arrays"_a.none(),
          nb::sig("def set_point_arrays(grid: vtkmodules.vtkCommonDataModel.vtkDataSet, "
                  "arrays: collections.abc.Mapping[str, numpy.typing.NDArray[typing.Any]]) -> None"),
          "Add the point arrays `arrays` to `grid` (a vtkDataSet), in the mapping's order: each name\n"
          "(text) to its real values, one row per point of the grid (shape (n,) or (n, k)), stored as a\n"
          "float64 copy (9 components named xx, xy, ... zz). A same-named array is replaced in its place.\n"
          "Marks the grid modified once. Every pair is checked before the first is added: a TypeError\n"
          "for a `grid` that is no vtkDataSet, a name that is not text, or values that are complex or not\n"
          "numbers; an AttributeError for `arrays` without items(); a ValueError for values of another\n"
          "number of rows or of more than 2 dimensions, and for a name that the grid cannot keep as it\n"
          "is (an empty one, one with a NUL character) or that is given twice.");
}

// Kept apart from bind_array_copies because module initialisation binds mesh_to_grid between the
// two, and the calls follow the order of the module's names.
void bind_array_listing(nb::module_ &m) {
    m.def(
        "field_names",
        [](nb::handle grid) {
            // The check sits in this wrapper rather than in the C++ field_names, which
            // pad_planar_point_arrays calls after a check of its own.
            require_data_set(grid, "grid");
            return field_names(grid);
        },
        "grid"_a.none(),
          nb::sig("def field_names(grid: vtkmodules.vtkCommonDataModel.vtkDataSet) -> list[str]"), "The names of the point arrays of `grid` (a vtkDataSet), in storage order (None for an array\n"
          "without a name): a new list on every call. A TypeError for a `grid` that is no vtkDataSet.");
    m.def("pad_planar_point_arrays", &pad_planar_point_arrays, "grid"_a.none(),
          nb::sig("def pad_planar_point_arrays(grid: vtkmodules.vtkCommonDataModel.vtkDataSet) -> None"),
          "Widen every 2-component point array of `grid` (a vtkDataSet) to 3 components, z = 0, in\n"
          "place: the new array is float64, keeps the name and the position and names no components;\n"
          "other arrays stay as they are. The grid is not marked modified. A TypeError for a `grid` that\n"
          "is no vtkDataSet.");
}

}  // namespace vorlan::conversion
