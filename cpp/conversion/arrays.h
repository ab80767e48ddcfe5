// Array glue of the sampler and grid units: libraries bound at import and contiguous typed views of
// NumPy arrays for the kernels (C++-filled buffers reach NumPy through `owned_array`).
#pragma once

#include "common/interp.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vorlan::conversion {

using namespace nb::literals;

// The libraries these units call, imported once (at module initialisation, by the first bind
// function that asks) and kept for the life of the process.
struct Libraries {
    nb::handle np, vtk, ngsolve, numpy_to_vtk, vtk_to_numpy, dataclasses;
};

inline const Libraries &libs() {
    static const Libraries bound = [] {
        nb::object support = nb::module_::import_("vtkmodules.util.numpy_support");
        return Libraries{keep(nb::module_::import_("numpy")), keep(nb::module_::import_("vtk")),
                         keep(nb::module_::import_("ngsolve")),
                         keep(support.attr("numpy_to_vtk")), keep(support.attr("vtk_to_numpy")),
                         keep(nb::module_::import_("dataclasses"))};
    }();
    return bound;
}

template <class T> struct numpy_name;
template <> struct numpy_name<double> { static constexpr const char *value = "float64"; };
template <> struct numpy_name<std::int64_t> { static constexpr const char *value = "int64"; };
template <> struct numpy_name<std::uint8_t> { static constexpr const char *value = "uint8"; };

// A read-only C-contiguous view of any array-like, converted to T (a copy only when needed). The
// view keeps its array alive, so its data may be read after the GIL is released.
template <class T> using Contiguous = nb::ndarray<const T, nb::c_contig, nb::device::cpu>;

template <class T> Contiguous<T> contiguous(nb::handle values) {
    nb::object array = libs().np.attr("ascontiguousarray")(values, "dtype"_a = numpy_name<T>::value);
    return nb::cast<Contiguous<T>>(array);
}

// Entries of a view, whatever its shape.
template <class T> std::size_t entries(const Contiguous<T> &view) {
    std::size_t n = 1;
    for (std::size_t d = 0; d < view.ndim(); ++d) n *= view.shape(d);
    return n;
}

// NumPy's view of a VTK data array's values (no copy).
inline nb::object numpy_of(nb::handle vtk_array) { return libs().vtk_to_numpy(vtk_array); }

// A deep-copied VTK unsigned-char array of cell types, the types argument of SetCells.
inline nb::object vtk_cell_types(nb::handle types) {
    return libs().numpy_to_vtk(types, "deep"_a = true, "array_type"_a = libs().vtk.attr("VTK_UNSIGNED_CHAR"));
}

inline bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

inline bool equal(nb::handle a, nb::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw nb::python_error();
    return result != 0;
}

inline bool less(nb::handle a, nb::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// The setter annotation of an attribute that, as on a plain class, takes any value, None included.
inline const auto any_value = nb::for_setter(nb::arg("value").none());

// The items of `values`, unpacked as `a, b, ... = values` unpacks them: exactly `count` of them.
inline std::vector<nb::object> unpacked(nb::handle values, std::size_t count) {
    nb::tuple items(values);
    if (items.size() < count)
        throw nb::value_error(("not enough values to unpack (expected " + std::to_string(count) + ", got " +
                               std::to_string(items.size()) + ")")
                                  .c_str());
    if (items.size() > count)
        throw nb::value_error(("too many values to unpack (expected " + std::to_string(count) + ")").c_str());
    std::vector<nb::object> result;
    for (std::size_t i = 0; i < count; ++i) result.push_back(items[i]);
    return result;
}

// Removes every point array of a data set's point data, first to last.
inline void remove_point_arrays(nb::handle point_data) {
    while (nb::cast<long>(point_data.attr("GetNumberOfArrays")()) > 0) point_data.attr("RemoveArray")(0);
}

}  // namespace vorlan::conversion
