// A new VTK data array filled in place from a NumPy array of its own element type: the one copy of
// the values on their way into VTK, strided views included, without an intermediate buffer.
#pragma once

#include "common/interp.h"

#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorlan::conversion {

// A new `vtk_class` array (its element type T) of one tuple per row of `values`: one component for a
// 1-D array, k for an (n, k) one, VTK owning its copy of the values. An invalid object when `values`
// is not a 1-D or 2-D array of T in native byte order with at least one component, or when VTK's
// buffer is not laid out as expected: the caller then converts through NumPy instead.
template <class T> nb::object vtk_copy_of(nb::handle values, nb::handle vtk_class, nb::handle vtk_to_numpy) {
    using View = nb::ndarray<const T, nb::device::cpu>;
    View view;
    if (!nb::try_cast(values, view, false)) return nb::object();
    if (view.ndim() != 1 && view.ndim() != 2) return nb::object();
    const std::size_t n_rows = view.shape(0), n_components = view.ndim() == 2 ? view.shape(1) : 1;
    if (n_components == 0) return nb::object();

    nb::object array = vtk_class();
    array.attr("SetNumberOfComponents")(n_components);
    array.attr("SetNumberOfTuples")(n_rows);
    if (n_rows == 0) return array;
    using Target = nb::ndarray<T, nb::c_contig, nb::device::cpu>;
    Target target;
    if (!nb::try_cast(vtk_to_numpy(array), target, false) || target.size() != n_rows * n_components)
        return nb::object();
    {
        nb::gil_scoped_release unlocked;
        T *out = target.data();
        const T *in = view.data();
        const std::int64_t row_step = view.stride(0), column_step = view.ndim() == 2 ? view.stride(1) : 1;
        if (column_step == 1 && row_step == static_cast<std::int64_t>(n_components)) {
            std::memcpy(out, in, n_rows * n_components * sizeof(T));
        } else {
            for (std::size_t r = 0; r < n_rows; ++r, out += n_components) {
                const T *row = in + static_cast<std::int64_t>(r) * row_step;
                for (std::size_t c = 0; c < n_components; ++c) out[c] = row[static_cast<std::int64_t>(c) * column_step];
            }
        }
    }
    return array;
}

}  // namespace vorlan::conversion
