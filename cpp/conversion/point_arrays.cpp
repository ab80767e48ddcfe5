// vorlan.conversion: the real point arrays that one evaluated field becomes (complex parts, planar
// vectors widened to 3 components, tensors with their derived values), and writing one into a grid.
#include "conversion/arguments.h"
#include "conversion/bindings.h"
#include "conversion/part_bindings.h"
#include "conversion/vtk_arrays.h"

#include <nanobind/stl/complex.h>

#include <cmath>
#include <complex>
#include <memory>

namespace vorlan::conversion {

namespace {

using namespace nb::literals;

// Empty until the end of bind_point_arrays. point_arrays_of_evaluated compares against it by
// identity to learn whether the function it was given is still the module's own.
nb::handle module_real_point_arrays;  // `_real_point_arrays` as the module made it

// The -1 lets NumPy work out the number of columns: 12 values for 4 points become shape (4, 3),
// and 4 values become (4, 1). A number of values that does not divide evenly among the points
// raises NumPy's ValueError.
nb::object as_2d(nb::handle values, nb::handle n_points) {
    return bound.np.attr("asarray")(values).attr("reshape")(n_points, -1);
}

// The number of dimensions is tested first because shape[1] does not exist for a 1-D array and
// reading it would raise an IndexError.
bool has_columns(nb::handle array, int64_t columns) {
    return nb::cast<int64_t>(array.attr("ndim")) == 2 && nb::cast<int64_t>(array.attr("shape")[1]) == columns;
}

// Takes array[:, 0], so shape (n, 1) becomes (n,) and still shares the input's memory. Other
// shapes come back as the same object with a new reference.
nb::object squeeze_scalar(nb::handle array) {
    if (!has_columns(array, 1)) return nb::borrow(array);
    return array[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)];
}

// NumPy's linalg.norm(values, axis=1) of complex values: the root of each row's sum of re^2 + im^2.
// Native for complex128 rows of one or two entries, whose sum has one order of additions only.
nb::object complex_row_norms(nb::handle values) {
    using Rows = nb::ndarray<const std::complex<double>, nb::ndim<2>, nb::device::cpu>;
    Rows rows;
    // The cast is tried without conversion, so complex64 values, 1-D arrays and anything else that
    // is not already a 2-D complex128 array go to NumPy, as do rows with no entries or more than
    // two.
    if (!nb::try_cast(values, rows, false) || rows.shape(1) < 1 || rows.shape(1) > 2)
        return bound.np.attr("linalg").attr("norm")(values, "axis"_a = 1);
    const size_t n = rows.shape(0), k = rows.shape(1);
    std::unique_ptr<double[]> norms(new double[n > 0 ? n : 1]);
    {
        // The loop reads and writes plain buffers only, so other Python threads may run meanwhile.
        // `rows` keeps the input alive, and the scope closes before the capsule and the array are
        // made, which needs the interpreter lock again.
        nb::gil_scoped_release unlocked;
        const std::complex<double> *in = rows.data();
        // Strides count elements, not bytes, and are signed: a reversed or sliced view can have a
        // negative or larger step, so the row offset is computed in int64_t rather than size_t.
        const int64_t row_step = rows.stride(0), column_step = rows.stride(1);
        for (size_t i = 0; i < n; ++i) {
            const std::complex<double> *row = in + static_cast<int64_t>(i) * row_step;
            double re = row[0].real(), im = row[0].imag();
            // For the row (1+2j, 2+4j) the sum is 1 + 4 = 5, then 5 + 4 + 16 = 25, and the norm is
            // 5.
            double sum = re * re + im * im;
            if (k == 2) {
                re = row[column_step].real();
                im = row[column_step].imag();
                sum += re * re + im * im;
            }
            norms[i] = std::sqrt(sum);
        }
    }
    // The pointer is taken before release(), after which the unique_ptr is null. From then on the
    // capsule owns the buffer and frees it once no array refers to it.
    double *data = norms.get();
    nb::capsule owner(norms.release(), [](void *p) noexcept { delete[] static_cast<double *>(p); });
    return nb::ndarray<nb::numpy, double>(data, {n}, owner).cast();
}

// The dtype decides, not the values: a complex array whose imaginary parts are all zero still
// counts as complex, so the names a field produces do not depend on its data.
bool is_complex(nb::handle values) { return nb::cast<bool>(bound.np.attr("iscomplexobj")(values)); }

// Only an AttributeError counts as a field without `dims`; other errors from the lookup are passed
// on. Dims of (3, 3) give 3, while (2, 3), (3,) and () give None.
nb::object tensor_dim(nb::handle field) {
    nb::object dims;
    PyObject *found = PyObject_GetAttrString(field.ptr(), "dims");
    if (found) {
        dims = nb::steal(found);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        dims = nb::tuple();
    } else {
        throw nb::python_error();
    }
    nb::list entries;
    for (nb::handle d : dims) entries.append(nb::int_(d));
    if (nb::len(entries) == 2 && entries[0].equal(entries[1])) return entries[0];
    return nb::none();
}

// A d x d field's arrays: the padded tensor as 9 components (three arrays for a complex one), then
// its derived values; a complex tensor's "_abs" values are the modulus per component and the peaks.
// The (n, 3, 3) tensors of d x d values: a new padded array, or, for 3 x 3 values that nobody else
// holds (`own_values`), a view of them, which holds the same entries without a padded copy.
nb::object padded_tensors(nb::handle values, nb::handle dim, bool own_values) {
    // The test for an int comes before the cast, which would throw for other types. The view
    // shares memory with `values`, hence the demand that nobody else holds them. Column 3 * a + b
    // becomes entry [a, b] of a point's tensor: column 5 is [1, 2].
    if (own_values && nb::isinstance<nb::int_>(dim) && nb::cast<long>(dim) == 3 &&
        nb::isinstance(values, bound.np.attr("ndarray")) && has_columns(values, 9))
        return values.attr("reshape")(-1, 3, 3);
    return bound.as_3x3(values, dim);
}

nb::dict tensor_point_arrays(nb::handle name, nb::handle values, nb::handle dim, bool own_values) {
    nb::handle np = bound.np;
    nb::object t = padded_tensors(values, dim, own_values);
    nb::object n = t.attr("shape")[0];
    nb::object flat_shape = nb::make_tuple(n, 9);
    // The dict keeps insertion order, which is the order callers see: the tensor first, then each
    // derived value.
    nb::dict arrays;
    if (!is_complex(t)) {
        arrays[name] = t.attr("reshape")(flat_shape);
        nb::object derived = bound.derived_quantities(t);
        for (auto [quantity, value] : nb::cast<nb::dict>(derived)) arrays[bound.derived_name(name, quantity)] = value;
        return arrays;
    }
    // For a NumPy array these are views into `t`, so taking the parts does not copy the tensor.
    nb::object real = t.attr("real"), imag = t.attr("imag");
    nb::tuple names = nb::cast<nb::tuple>(bound.complex_field_names(name));
    arrays[names[0]] = real.attr("reshape")(flat_shape);
    arrays[names[1]] = imag.attr("reshape")(flat_shape);
    // The modulus is taken per component, so an entry 3+4j becomes 5.
    arrays[names[2]] = np.attr("abs")(t).attr("reshape")(flat_shape);
    nb::dict of_real = nb::cast<nb::dict>(bound.derived_quantities(real));
    nb::dict of_imag = nb::cast<nb::dict>(bound.derived_quantities(imag));
    // The peaks need both parts together; they cannot be worked out from the two sets of derived
    // values above.
    nb::dict peaks = nb::cast<nb::dict>(bound.peak_quantities(real, imag));
    // The quantity goes into the name before the complex suffix, giving name_von_mises_re rather
    // than name_re_von_mises. The loop runs over the real part's quantities, so the other two
    // dicts must have the same keys; a missing one raises a KeyError.
    for (auto [quantity, value] : of_real) {
        nb::tuple parts = nb::cast<nb::tuple>(bound.complex_field_names(bound.derived_name(name, quantity)));
        arrays[parts[0]] = value;
        arrays[parts[1]] = of_imag[quantity];
        arrays[parts[2]] = peaks[quantity];
    }
    return arrays;
}

nb::dict real_point_arrays(nb::handle name, nb::handle values, nb::handle dim, bool own_values) {
    // Any `dim` other than None selects the tensor path, and `own_values` matters only there.
    if (!dim.is_none()) return tensor_point_arrays(name, values, dim, own_values);
    nb::dict arrays;
    if (is_complex(values)) {
        nb::tuple names = nb::cast<nb::tuple>(bound.complex_field_names(name));
        // At most one of the two helpers changes the array: padding acts on 2 columns, squeezing
        // on 1. A complex planar field therefore gives _re and _im of shape (n, 3), and a complex
        // scalar gives both as (n,).
        arrays[names[0]] = squeeze_scalar(pad_planar(values.attr("real")));
        arrays[names[1]] = squeeze_scalar(pad_planar(values.attr("imag")));
        // The norm is taken of the values before padding, which a zero column would not change, so
        // planar rows keep their two entries and can use the native loop.
        arrays[names[2]] = complex_row_norms(values);
        return arrays;
    }
    arrays[name] = squeeze_scalar(pad_planar(values));
    return arrays;
}

}  // namespace

nb::object pad_planar(nb::handle array) {
    if (!has_columns(array, 2)) return nb::borrow(array);
    nb::handle np = bound.np;
    // Looked up before the call: a lookup that raises inside a call's arguments cannot be reported.
    nb::object n_rows = array.attr("shape")[0], dtype = array.attr("dtype");
    // The zeros take the array's own dtype because stacking a float32 array with NumPy's default
    // float64 zeros would turn the result into float64. A row (1, 2) becomes (1, 2, 0) in a new
    // array.
    nb::object zeros = np.attr("zeros")(nb::make_tuple(n_rows, 1), "dtype"_a = dtype);
    return np.attr("column_stack")(nb::make_tuple(array, zeros));
}

nb::object checked_point_values(nb::handle grid, nb::handle name, nb::handle values) {
    // The name is checked first, since each message below quotes it.
    require_array_name(name, "Point-array");
    nb::object array = bound.np.attr("asarray")(values);
    const int64_t n_dims = nb::cast<int64_t>(array.attr("ndim"));
    if (n_dims > 2)
        raise_from_none(PyExc_ValueError, "Point array " + vorlan::repr(name) + " has " + std::to_string(n_dims) +
                                              " dimensions; a point array has 1 or 2 (one row per point)");
    if (is_complex(array))  // VTK keeps real values: a cast would drop the imaginary parts
        raise_from_none(PyExc_TypeError, "Point array " + vorlan::repr(name) +
                                             " is complex; point arrays are real (its parts go in arrays of their own)");
    // NumPy's kind letters: b is bool, i and u are signed and unsigned integers, f is floating
    // point. Text, object and date arrays fail here.
    const std::string kind = vorlan::str(array.attr("dtype").attr("kind"));
    if (kind.size() != 1 || std::string_view("biuf").find(kind[0]) == std::string_view::npos)
        vorlan::raise_type_error("Point array " + vorlan::repr(name), "an array of real numbers", values);
    // A 0-d array has no shape[0]; it counts as one row and so fits only a grid with a single
    // point.
    const int64_t rows = n_dims == 0 ? 1 : nb::cast<int64_t>(array.attr("shape")[0]);
    const int64_t n_points = nb::cast<int64_t>(grid.attr("GetNumberOfPoints")());
    if (rows != n_points)
        raise_from_none(PyExc_ValueError, "Point array " + vorlan::repr(name) + " has " + std::to_string(rows) +
                                              (rows == 1 ? " row" : " rows") + ", but the grid has " +
                                              std::to_string(n_points) + (n_points == 1 ? " point" : " points"));
    return array;
}

// The checks finish before anything is stored, so refused values leave the grid as it was.
void add_point_array(nb::handle grid, nb::handle name, nb::handle given) {
    store_point_array(grid, name, checked_point_values(grid, name, given));
}

// Makes no checks of its own: callers pass real values with one row per grid point.
void store_point_array(nb::handle grid, nb::handle name, nb::handle values) {
    // float64 values, views included, are copied straight into the new VTK array; any other
    // dtype is first converted by NumPy.
    nb::object array = vtk_copy_of<double>(values, bound.vtk.attr("vtkDoubleArray"));
    if (!array.is_valid()) {
        nb::handle np = bound.np;
        nb::object contiguous = np.attr("ascontiguousarray")(values, "dtype"_a = np.attr("float64"));
        // With deep set, VTK copies the data, so the stored array does not depend on `contiguous`,
        // which is released on return.
        array = bound.numpy_to_vtk(contiguous, "deep"_a = true);
    }
    add_named_array(grid, name, array);
}

void add_named_array(nb::handle grid, nb::handle name, nb::handle array) {
    // The name has to be set before AddArray, which uses it to find and replace an array already
    // stored under that name.
    array.attr("SetName")(name);
    const size_t n_names = nb::len(bound.tensor_components);
    if (nb::cast<size_t>(array.attr("GetNumberOfComponents")()) == n_names)
        for (size_t i = 0; i < n_names; ++i) array.attr("SetComponentName")(i, bound.tensor_components[i]);
    grid.attr("GetPointData")().attr("AddArray")(array);
}

nb::object point_arrays_of_evaluated(nb::handle function, nb::handle name, nb::handle values, nb::handle dim) {
    // The last argument promises that nobody else holds `values`, so 3 x 3 tensors may be views of
    // them; callers must pass freshly evaluated arrays. A function put in place of the module's
    // own is called with the three public arguments, and its result is returned as it is.
    if (function.is(module_real_point_arrays)) return real_point_arrays(name, values, dim, true);
    return function(name, values, dim);
}

void bind_point_arrays(nb::module_ &m) {
    m.def("_as_2d", &as_2d, "values"_a.none(), "n_points"_a.none(), "The values as an array of `n_points` rows.");
    m.def("_pad_planar", &pad_planar, "array"_a.none(),
          "A 2-column array widened by a zero third column of its own dtype; any other array itself.");
    m.def("_squeeze_scalar", &squeeze_scalar, "array"_a.none(),
          "The single column of a 1-column array as a 1-D view; any other array itself.");
    m.def("_add_point_array", &add_point_array, "grid"_a.none(), "name"_a.none(), "values"_a.none(),
          "Store the values as a float64 point array of the grid, replacing a same-named one in place.");
    m.def("tensor_dim", &tensor_dim, "field"_a.none(), nb::sig("def tensor_dim(field: object) -> int | None"),
          "d when `field` (an NGSolve field) is d x d matrix-valued, its `dims` being (d, d); else None,\n"
          "also for a field without `dims`.");
    // A Python caller may still hold the array and change it later, so own_values is false here
    // and the tensors go through as_3x3.
    m.def("_tensor_point_arrays", [](nb::handle name, nb::handle values, nb::handle dim) { return tensor_point_arrays(name, values, dim, false); }, "name"_a.none(), "values"_a.none(), "dim"_a.none(),
          "The point arrays of a d x d field: its 9-component tensor array(s), then its derived values.");
    m.def("_real_point_arrays", [](nb::handle name, nb::handle values, nb::handle dim) { return real_point_arrays(name, values, dim, false); }, "name"_a.none(), "values"_a.none(), "dim"_a = nb::none(),
          nb::sig("def _real_point_arrays(name: str, values: numpy.ndarray, dim: int | None = None) "
                  "-> dict[str, numpy.ndarray]"),
          "The real point arrays, by name, that one field's evaluated values become.");
    // Must follow the definition above: the attribute is read back to get the very function object
    // that Python code sees.
    module_real_point_arrays = keep(m.attr("_real_point_arrays"));
}

}  // namespace vorlan::conversion
