// vorlan.scene: flatness of a bounding box, the array to warp by, and the automatic deformation scale.
#include "scene/bindings.h"

namespace vorlan::scene {

namespace {

using namespace nb::literals;

nb::object is_flat_in_z(nb::handle bounds, nb::handle tol) {
    auto [xmin, xmax, ymin, ymax, zmin, zmax] = unpack<6>(bounds);
    // As max() picks: the first of equal largest values, a later one only when strictly greater.
    nb::object size = xmax - xmin;
    nb::object dy = ymax - ymin;
    if (compare(dy, size, Py_GT)) size = dy;
    nb::object floor = nb::float_(1.0);
    if (compare(floor, size, Py_GT)) size = floor;
    nb::object limit = nb::borrow(tol) * size;
    return nb::bool_(compare(zmax - zmin, limit, Py_LT));
}

nb::object warp_field_for(nb::handle point_data, nb::handle field_name) {
    if (field_name.is_none()) return nb::none();
    nb::object candidate = nb::borrow(field_name);
    // The magnitude of a complex field is drawn warped by its real part, the phase-zero snapshot.
    if (truthy(field_name.attr("endswith")("_abs"))) {
        nb::object base = field_name[slice(nb::none(), nb::int_(-4), nb::none())];
        candidate = global("complex_field_names")(base)[0];
    }
    nb::object array = point_data.attr("GetArray")(candidate);
    if (array.is_none()) return nb::none();
    if (!compare(array.attr("GetNumberOfComponents")(), nb::int_(3), Py_EQ)) return nb::none();
    return candidate;
}

nb::object auto_warp_scale(nb::handle grid, nb::handle warp_field) {
    nb::object max_displacement = grid.attr("GetPointData")().attr("GetArray")(warp_field).attr("GetMaxNorm")();
    if (compare(max_displacement, nb::float_(0.0), Py_LE)) return nb::float_(0.0);
    nb::object extent = global("AUTO_WARP_FRACTION") * grid.attr("GetLength")();
    return extent / max_displacement;
}

}  // namespace

void bind_deformation(nb::module_ &m) {
    m.def("is_flat_in_z", &is_flat_in_z, "bounds"_a.none(), "tol"_a.none() = 1e-6,
          nb::sig("def is_flat_in_z(bounds: tuple[float, float, float, float, float, float], "
                  "tol: float = 1e-06) -> bool"),
          "Whether a data set lies in a plane z = const: `bounds` are its six bounds in VTK's order\n"
          "(x min, x max, y min, y max, z min, z max); true when the z extent is below `tol` times the\n"
          "largest of the x extent, the y extent and 1.");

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
          "of `grid` is drawn as AUTO_WARP_FRACTION of the grid's diagonal (0.0 when nothing moves).");
}

}  // namespace vorlan::scene
