// New VTK data arrays allocated once at their final size and filled in place: the one write of
// their values, from a kernel or from a NumPy array of their element type, strided views included.
#pragma once

#include "common/interp.h"
#include "common/memory.h"

#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vorlan::conversion {

// A new VTK array and where its values lie (null when it holds none). The pointer stays valid
// while the array lives and is not resized; VTK owns the values and frees them with the array.
template <class T> struct NewArray {
    nb::object array;
    T *values = nullptr;
};

// A new `vtk_class` array (its element type T) of `n_tuples` tuples of `n_components` values, their
// contents not yet written. A MemoryError when VTK could not allocate them.
template <class T> NewArray<T> new_vtk_array(nb::handle vtk_class, std::size_t n_tuples, std::size_t n_components) {
    NewArray<T> made{vtk_class(), nullptr};
    made.array.attr("SetNumberOfComponents")(n_components);
    made.array.attr("SetNumberOfTuples")(n_tuples);
    const std::size_t expected = n_tuples * n_components * sizeof(T);
    Py_buffer view;
    if (PyObject_GetBuffer(made.array.ptr(), &view, PyBUF_WRITABLE | PyBUF_ND) != 0) throw nb::python_error();
    const bool allocated = view.len >= 0 && static_cast<std::size_t>(view.len) == expected && view.itemsize == sizeof(T);
    made.values = expected > 0 ? static_cast<T *>(view.buf) : nullptr;
    PyBuffer_Release(&view);
    if (!allocated || (expected > 0 && made.values == nullptr))
        refuse_memory(static_cast<double>(n_tuples) * static_cast<double>(n_components) * sizeof(T),
                      "A VTK array of " + std::to_string(n_tuples * n_components) + " values of " +
                          std::to_string(sizeof(T)) + " bytes");
    return made;
}

// Copies the rows of `values`, a 1-D array of `rows` entries (`width` 1) or a (rows, width) array of
// T in native byte order with any strides, to `out` (rows * width values, row-major), with the GIL
// released. False, copying nothing, when `values` is no such array.
template <class T> bool copy_rows(nb::handle values, std::size_t rows, std::size_t width, T *out) {
    nb::ndarray<const T, nb::device::cpu> view;
    if (!nb::try_cast(values, view, false)) return false;
    const std::size_t columns = view.ndim() == 2 ? view.shape(1) : 1;
    if ((view.ndim() != 1 && view.ndim() != 2) || view.shape(0) != rows || columns != width) return false;
    if (rows == 0 || width == 0) return true;
    nb::gil_scoped_release unlocked;
    const T *in = view.data();
    const std::int64_t row_step = view.stride(0), column_step = view.ndim() == 2 ? view.stride(1) : 1;
    if (column_step == 1 && row_step == static_cast<std::int64_t>(width)) {
        std::memcpy(out, in, rows * width * sizeof(T));
    } else {
        for (std::size_t r = 0; r < rows; ++r, out += width) {
            const T *row = in + static_cast<std::int64_t>(r) * row_step;
            for (std::size_t c = 0; c < width; ++c) out[c] = row[static_cast<std::int64_t>(c) * column_step];
        }
    }
    return true;
}

// The number of rows and of values per row of a 1-D or 2-D array (width 1 for 1-D); false for any
// other array or a 2-D one without columns.
inline bool rows_and_width(nb::handle values, std::size_t &rows, std::size_t &width) {
    nb::ndarray<nb::ro, nb::device::cpu> view;
    if (!nb::try_cast(values, view, false) || (view.ndim() != 1 && view.ndim() != 2)) return false;
    rows = view.shape(0);
    width = view.ndim() == 2 ? view.shape(1) : 1;
    return width > 0;
}

// A new `vtk_class` array holding a copy of `values` (a 1-D or 2-D array of T, one tuple per row);
// an invalid object when `values` is not such an array: the caller then converts through NumPy.
template <class T> nb::object vtk_copy_of(nb::handle values, nb::handle vtk_class) {
    std::size_t rows = 0, width = 0;
    if (!rows_and_width(values, rows, width)) return nb::object();
    {
        nb::ndarray<const T, nb::device::cpu> typed;  // of T: checked before VTK allocates anything
        if (!nb::try_cast(values, typed, false)) return nb::object();
    }
    NewArray<T> copy = new_vtk_array<T>(vtk_class, rows, width);
    if (!copy_rows<T>(values, rows, width, copy.values)) return nb::object();
    return copy.array;
}

}  // namespace vorlan::conversion
