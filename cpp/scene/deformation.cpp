// vorlan.scene: flatness of a bounding box, the array to warp by, and the automatic deformation scale.
#include "kernels/finite.h"
#include "scene/bindings.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>

#include <cmath>

namespace vorlan::scene {

namespace {

using namespace nb::literals;

using Values = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The values of a VTK array as float64, tuple after tuple.
Values values_of(nb::handle array) {
    nb::object np = global("np");
    // Conversion to float64 lets the kernels take one element type whatever the array stores.
    // Flattening leaves component c of tuple i at i * width + c, which is why callers must pass
    // the width separately or know it is 3.
    nb::object as_float = np.attr("asarray")(array, "dtype"_a = np.attr("float64"));
    nb::object flat = np.attr("ascontiguousarray")(as_float).attr("reshape")(-1);
    // The returned view holds a reference to the NumPy array, so its memory outlives the local
    // objects here.
    return nb::cast<Values>(flat);
}

bool finite_values(nb::handle six) {
    // Only finiteness is tested, not order: the inverted box VTK gives a data set without points
    // (1, -1 on each axis) passes.
    for (nb::handle value : six) {
        if (!is_finite(value)) return false;
    }
    return true;
}

const char *const bounds_expected = "six numbers (xmin, xmax, ymin, ymax, zmin, zmax)";

nb::object is_flat_in_z(nb::handle bounds, nb::handle tol) {
    std::vector<nb::object> six = real_items(bounds, 6, "bounds", bounds_expected);
    if (!is_real(tol)) vorlan::raise_type_error("tol", "a number", tol);
    const nb::object &xmin = six[0], &xmax = six[1], &ymin = six[2], &ymax = six[3], &zmin = six[4], &zmax = six[5];
    // As max() picks: the first of equal largest values, a later one only when strictly greater.
    nb::object size = xmax - xmin;
    nb::object dy = ymax - ymin;
    // For bounds (0, 2, 0, 5, 0, 0), size goes from 2 to 5, the floor of 1 changes nothing, and
    // the limit is 5e-6 with the default tolerance.
    if (compare(dy, size, Py_GT)) size = dy;
    // The floor keeps the limit above zero for a tiny or single-point model, where a purely
    // relative tolerance would shrink to nothing.
    nb::object floor = nb::float_(1.0);
    if (compare(floor, size, Py_GT)) size = floor;
    nb::object limit = nb::borrow(tol) * size;
    // The comparison is strict, so a tolerance of 0 rejects even an exact plane. An inverted,
    // empty box has a negative z extent and counts as flat.
    return nb::bool_(compare(zmax - zmin, limit, Py_LT));
}

nb::object warp_field_for(nb::handle point_data, nb::handle field_name) {
    require_vtk(point_data, "vtkPointData", "point_data");
    require_text_or_none(field_name, "field_name");
    if (field_name.is_none()) return nb::none();
    nb::object candidate = nb::borrow(field_name);
    // The magnitude of a complex field is drawn warped by its real part, the phase-zero snapshot.
    if (truthy(field_name.attr("endswith")("_abs"))) {
        // Drops the four characters of the suffix: "u_abs" becomes "u", from which the first of
        // the complex field names is taken.
        nb::object base = field_name[slice(nb::none(), nb::int_(-4), nb::none())];
        candidate = global("complex_field_names")(base)[0];
    }
    nb::object array = point_data.attr("GetArray")(candidate);
    if (array.is_none()) return nb::none();
    // A scalar or two-component array cannot serve as a displacement, so it gives None just as a
    // missing array does.
    if (!compare(array.attr("GetNumberOfComponents")(), nb::int_(3), Py_EQ)) return nb::none();
    return candidate;
}

// The largest norm of the finite tuples of a VTK array: an infinite or NaN displacement is left
// out of the scale rather than turning it into 0 or NaN.
nb::object largest_finite_norm(nb::handle array) {
    const auto width = nb::cast<std::size_t>(array.attr("GetNumberOfComponents")());
    if (nb::cast<long long>(array.attr("GetNumberOfTuples")()) == 0) return array.attr("GetMaxNorm")();
    Values values = values_of(array);
    kernels::FiniteNorm norm;
    {
        // The kernel reads only raw memory that `values` keeps alive, so other Python threads may
        // run meanwhile. The block must end before the next interpreter call, which needs the lock
        // again.
        nb::gil_scoped_release released;
        norm = kernels::largest_finite_norm({values.data(), values.shape(0)}, width);
    }
    return norm.all_finite ? array.attr("GetMaxNorm")() : nb::float_(norm.largest);
}

// The diagonal of the finite points' bounding box.
nb::object finite_length(nb::handle grid) {
    nb::object length = grid.attr("GetLength")();
    if (is_finite(length)) return length;
    nb::object bounds = finite_bounds(grid);
    // A zero length makes the automatic scale 0 instead of raising an error.
    if (bounds.is_none()) return nb::float_(0.0);
    auto b = nb::cast<std::array<double, 6>>(bounds);
    return nb::float_(std::sqrt((b[1] - b[0]) * (b[1] - b[0]) + (b[3] - b[2]) * (b[3] - b[2]) +
                                (b[5] - b[4]) * (b[5] - b[4])));
}

nb::object auto_warp_scale(nb::handle grid, nb::handle warp_field) {
    require_vtk(grid, "vtkDataSet", "grid");
    // None is refused here, so a None from warp_field_for must be handled before this call.
    if (!PyUnicode_Check(warp_field.ptr())) vorlan::raise_type_error("warp_field", "a str", warp_field);
    nb::object array = grid.attr("GetPointData")().attr("GetArray")(warp_field);
    if (array.is_none()) {
        raise_from_none(PyExc_AttributeError,
                        "Warp field " + vorlan::repr(warp_field) + " is not a point array of the grid");
    }
    nb::object max_displacement = largest_finite_norm(array);
    // Returning early also keeps the division below from dividing by zero.
    if (compare(max_displacement, nb::float_(0.0), Py_LE)) return nb::float_(0.0);
    nb::object extent = global("AUTO_WARP_FRACTION") * finite_length(grid);
    // With a fraction of 0.1, a diagonal of 10 and a largest displacement of 0.02, the scale is 1
    // / 0.02 = 50.
    return extent / max_displacement;
}

}  // namespace

nb::object finite_bounds(nb::handle data, bool *all_finite) {
    nb::object bounds = data.attr("GetBounds")();
    const bool finite = finite_values(bounds);
    // Set before any return, so the caller can read the flag even when the result is None.
    if (all_finite != nullptr) *all_finite = finite;
    if (finite) return bounds;
    nb::object points = data.attr("GetPoints")();
    if (points.is_none()) return bounds;
    Values xyz = values_of(points.attr("GetData")());
    kernels::FiniteBounds found;
    {
        nb::gil_scoped_release released;
        found = kernels::finite_bounds({xyz.data(), xyz.shape(0)});
    }
    if (!found.any) return nb::none();
    const auto &b = found.bounds;
    return nb::make_tuple(b[0], b[1], b[2], b[3], b[4], b[5]);
}

void bind_deformation(nb::module_ &m) {
    // fit_camera finds this function by its name in the module namespace, so renaming it here
    // breaks the camera fit at run time. Accepting None in the binding leaves its refusal to the
    // function's own checks and their messages.
    m.def("is_flat_in_z", &is_flat_in_z, "bounds"_a.none(), "tol"_a.none() = 1e-6,
          nb::sig("def is_flat_in_z(bounds: tuple[float, float, float, float, float, float], "
                  "tol: float = 1e-06) -> bool"),
          "Whether a data set lies in a plane z = const: `bounds` are its six bounds in VTK's order\n"
          "(x min, x max, y min, y max, z min, z max); true when the z extent is below `tol` times the\n"
          "largest of the x extent, the y extent and 1. A TypeError when they are not six numbers.");

    m.def("warp_field_for", &warp_field_for, "point_data"_a.none(), "field_name"_a.none(),
          nb::sig("def warp_field_for(point_data: vtkmodules.vtkCommonDataModel.vtkPointData, "
                  "field_name: str | None) -> str | None"),
          "The name of the 3-component array of `point_data` that a shown field `field_name` warps by:\n"
          "the field itself, or for a name ending in \"_abs\" its \"_re\" part; None when there is\n"
          "no such array (or no field).");

    m.def("auto_warp_scale", &auto_warp_scale, "grid"_a.none(), "warp_field"_a.none(),
          nb::sig("def auto_warp_scale(grid: vtkmodules.vtkCommonDataModel.vtkDataSet, warp_field: str) "
                  "-> float"),
          "The warp scale at which the largest displacement of the 3-component point array `warp_field`\n"
          "of `grid` is drawn as AUTO_WARP_FRACTION of the grid's diagonal (0.0 when nothing moves). Tuples\n"
          "with an infinite or NaN component are left out of the largest displacement.");
}

}  // namespace vorlan::scene
