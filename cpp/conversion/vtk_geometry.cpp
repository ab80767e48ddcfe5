// vorlan.conversion: VTK cell arrays and points from sampled geometry, and matching one point set
// against another.
#include "conversion/part_bindings.h"
#include "conversion/vtk_arrays.h"
#include "kernels/matching.h"

namespace vorlan::conversion {

namespace {

using namespace nb::literals;
namespace k = vorlan::kernels;

// SetData takes the offsets first and the connectivity second, the reverse of this function's
// parameters. In this layout offsets [0, 3, 7] give cell 0 the first three connectivity entries
// and cell 1 the next four.
nb::object vtk_cells(nb::handle connectivity, nb::handle cell_offsets) {
    nb::object cells = bound.vtk.attr("vtkCellArray")();
    nb::object offsets = vtk_id_copy(cell_offsets);
    cells.attr("SetData")(offsets, vtk_id_copy(connectivity));
    return cells;
}

nb::object vtk_points(nb::handle xyz) {
    nb::handle np = bound.np;
    // Only a 1-D or 2-D float64 array takes this direct path; float32 coordinates or a plain list
    // give an invalid object and go through NumPy below.
    nb::object data = vtk_copy_of<double>(xyz, bound.vtk.attr("vtkDoubleArray"));
    if (!data.is_valid()) {
        nb::object values = np.attr("ascontiguousarray")(xyz, "dtype"_a = np.attr("float64"));
        // The deep copy is needed because `values` may be a temporary that dies with this block,
        // and the points must not refer to its memory.
        data = bound.numpy_to_vtk(values, "deep"_a = true);
    }
    nb::object points = bound.vtk.attr("vtkPoints")();
    points.attr("SetData")(data);
    return points;
}

nb::object point_cloud(nb::handle xyz) {
    nb::object cloud = bound.vtk.attr("vtkPolyData")();
    cloud.attr("SetPoints")(vtk_points(xyz));
    return cloud;
}

nb::object matching_points(nb::handle targets, nb::handle queries) {
    auto target_rows = as_points3(targets);
    auto query_rows = as_points3(queries);
    const size_t n_queries = query_rows.shape(0);
    std::vector<int64_t> match;
    {
        nb::gil_scoped_release unlocked;
        // The kernel gets bare pointers and counts, so it can run without the GIL; `target_rows`
        // and `query_rows` keep the memory alive meanwhile.
        match = k::coinciding_targets(target_rows.data(), target_rows.shape(0), query_rows.data(), n_queries);
    }
    // The locator only for queries that coincide with no target (off by a rounding boundary, or
    // far from every target): the nearest target then.
    nb::object locator;
    for (size_t q = 0; q < n_queries; ++q) {
        if (match[q] != -1) continue;
        // Built at the first unmatched query and reused for the later ones; when every query has a
        // match, no VTK object is made at all.
        if (!locator.is_valid()) {
            locator = bound.vtk.attr("vtkStaticPointLocator")();
            locator.attr("SetDataSet")(point_cloud(targets));
            locator.attr("BuildLocator")();
        }
        nb::tuple query = nb::make_tuple(query_rows(q, 0), query_rows(q, 1), query_rows(q, 2));
        match[q] = nb::cast<int64_t>(locator.attr("FindClosestPoint")(query));
    }
    return owned_array(std::move(match), {n_queries});
}

}  // namespace

nb::object vtk_id_copy(nb::handle ids) {
    // int64 ids are copied straight into VTK's array; the bridge checks and converts any other.
    nb::object copy = vtk_copy_of<int64_t>(ids, bound.vtk.attr("vtkIdTypeArray"));
    // Ids of another type, such as int32, give an invalid copy and take the second branch, where
    // `deep` again keeps VTK off the caller's memory.
    return copy.is_valid() ? copy : bound.numpy_to_vtkIdTypeArray(ids, "deep"_a = true);
}

void bind_vtk_geometry(nb::module_ &m) {
    m.def("_vtk_cells", &vtk_cells, "connectivity"_a.none(), "cell_offsets"_a.none(),
          "A new vtkCellArray of deep copies of the offsets and connectivity (int64).");
    m.def("_vtk_points", &vtk_points, "xyz"_a.none(), "New vtkPoints holding a float64 deep copy of the (n, 3) coordinates.");
    m.def("_matching_points", &matching_points, "targets"_a.none(), "queries"_a.none(),
          "For every query point the index of the target at the same place (the highest such index), or "
          "else of the nearest target.");
    m.def("_point_cloud", &point_cloud, "xyz"_a.none(), "A new vtkPolyData of the points and no cells.");
}

}  // namespace vorlan::conversion
