// vorlan.conversion: what a mesh is made of (surface mesh, element kind, region names), and the
// orientation of sampled cells.
#include "conversion/arguments.h"
#include "conversion/part_bindings.h"
#include "kernels/orientation.h"

#include <array>
#include <optional>
#include <vector>

namespace vorlan::conversion {

namespace {

using namespace nb::literals;
namespace k = vorlan::kernels;

// The test is on the count of volume elements alone: a 3D mesh with no elements at all counts as a
// surface mesh too, while a 2D mesh never does, whatever it contains.
bool is_surface_mesh(nb::handle mesh) {
    require_mesh(mesh);
    // `ne` is read only for a 3D mesh.
    return mesh.attr("dim").equal(nb::int_(3)) && mesh.attr("ne").equal(nb::int_(0));
}

// VTK's cell types that are checked, read once at module initialisation, and for hexahedra and
// wedges the sign of the kernel's measure that the VTK in use calls a positive volume (0 when it
// gave no sign, and cells of that type then keep their order).
struct CheckedTypes {
    nb::handle triangle, quad, tetra, hexahedron, wedge;
    double hexahedron_positive = 0.0, wedge_positive = 0.0;
};

// Filled by bind_mesh_queries. Until then the handles are null and both signs are 0, so
// orientation_measure must not be called earlier.
CheckedTypes checked_types;

// The sign of `kind`'s measure of one reference cell, `corners` in VTK's vertex order, times the
// sign of the volume that VTK's vtkCellSizeFilter gives it; 0 when either is 0 or NaN.
double vtk_positive_sign(nb::handle cell_type, k::MeasureKind kind, const std::vector<std::array<double, 3>> &corners) {
    // Builds a grid of one cell, lets VTK measure it, and measures the same corners with the
    // kernel. Asking VTK at run time ties the result to the installed library's own sign
    // convention for this cell type.
    nb::handle vtk = bound.vtk;
    nb::object points = vtk.attr("vtkPoints")(), ids = vtk.attr("vtkIdList")();
    std::vector<int64_t> cell;
    for (const auto &corner : corners) {
        points.attr("InsertNextPoint")(corner[0], corner[1], corner[2]);
        // The corners are numbered 0, 1, 2 and so on in the order given, and the same numbers go
        // to VTK and to `cell`, so both sides measure the same vertex order.
        ids.attr("InsertNextId")(static_cast<int64_t>(cell.size()));
        cell.push_back(static_cast<int64_t>(cell.size()));
    }
    nb::object grid = vtk.attr("vtkUnstructuredGrid")();
    grid.attr("SetPoints")(points);
    grid.attr("InsertNextCell")(cell_type, ids);
    nb::object sizes = vtk.attr("vtkCellSizeFilter")();
    sizes.attr("SetInputData")(grid);
    sizes.attr("Update")();
    nb::object volumes = sizes.attr("GetOutput")().attr("GetCellData")().attr("GetArray")("Volume");
    const double vtk_volume = nb::cast<double>(volumes.attr("GetValue")(0));
    // The corners are arrays of three doubles stored back to back, so the first one's data pointer
    // serves as a flat x, y, z table; `corners` must not be empty. The empty last argument takes
    // the place of the normals, which are not supplied for this measurement.
    const double measured = k::signed_measure(cell.data(), kind, k::Points3{corners.front().data(), corners.size()},
                                              k::Points3{});
    auto has_sign = [](double value) { return value > 0.0 || value < 0.0; };  // neither 0 nor NaN
    if (!has_sign(vtk_volume) || !has_sign(measured)) return 0.0;
    // Equal signs give 1, opposite signs -1: a VTK volume of 1 with a kernel measure of -6 gives
    // -1, and two negative values give 1.
    return (vtk_volume > 0.0) == (measured > 0.0) ? 1.0 : -1.0;
}

nb::object positively_oriented(nb::handle cells, nb::handle cell_type, nb::handle xyz, nb::handle normals) {
    // Gives the element type and memory layout that the typed view below asks for, and may hand
    // back the caller's own array when that already fits. A flat list of indices arrives with one
    // dimension and is refused by the next check.
    nb::object rows = bound.np.attr("ascontiguousarray")(cells, "dtype"_a = bound.np.attr("int64"));
    if (nb::cast<int64_t>(rows.attr("ndim")) != 2)
        raise_from_none(PyExc_ValueError, "cells must have shape (n_cells, n_vertices), got shape " +
                                              vorlan::repr(rows.attr("shape")));
    auto cell_array = nb::cast<nb::ndarray<const int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(rows);
    auto points = as_points3(xyz);
    const size_t n_cells = cell_array.shape(0), n_vertices = cell_array.shape(1);
    {
        // Every cell's vertices must name sample points, whether or not its type is checked.
        nb::gil_scoped_release unlocked;
        // Has to come before orient_cells, which uses these indices to look up points. It also
        // comes before the early return, so a bad index is reported for unchecked cell types as
        // well.
        k::check_indices(cell_array.data(), cell_array.size(), points.shape(0));
    }
    std::optional<k::Measure> measure = orientation_measure(cell_type, !normals.is_none());
    // Returns `cells` and not the converted `rows`, so for an unchecked type the caller gets the
    // same object back with its own dtype.
    if (!measure) return nb::borrow(cells);

    std::optional<nb::ndarray<const double, nb::shape<-1, 3>, nb::c_contig, nb::device::cpu>> normal_array;
    // Normals are converted only when the measure uses them; for a tetrahedron, say, a given
    // `normals` is never read. The conversion works on Python objects and so has to happen before
    // the GIL is released.
    if (measure->kind == k::MeasureKind::AlongNormal) normal_array = as_points3(normals);
    // orient_cells reorders in place, and `rows` may share memory with the caller's array, so the
    // work is done on a copy.
    std::vector<int64_t> oriented(cell_array.data(), cell_array.data() + cell_array.size());
    {
        nb::gil_scoped_release unlocked;
        // Plain pointers into the arrays; `points` and `normal_array` outlive this block and keep
        // the memory alive while other Python threads run.
        k::Points3 at{points.data(), points.shape(0)};
        k::Points3 normal_at = normal_array ? k::Points3{normal_array->data(), normal_array->shape(0)} : k::Points3{};
        k::orient_cells(oriented.data(), n_cells, n_vertices, *measure, at, normal_at);
    }
    return owned_array(std::move(oriented), {n_cells, n_vertices});
}

}  // namespace

// Chooses how a cell type's orientation is measured, or nullopt when its cells are to be left as
// they are. A triangle can be checked either way, along its normals or against z, whereas a
// quadrilateral is checked only with normals; tetrahedra, hexahedra and wedges ignore
// `with_normals`.
std::optional<k::Measure> orientation_measure(nb::handle cell_type, bool with_normals) {
    using Kind = k::MeasureKind;
    const CheckedTypes &types = checked_types;
    if (cell_type.equal(types.tetra)) return k::Measure{Kind::Volume};
    if (cell_type.equal(types.triangle)) return k::Measure{with_normals ? Kind::AlongNormal : Kind::AgainstZ};
    if (with_normals && cell_type.equal(types.quad)) return k::Measure{Kind::AlongNormal};
    // A sign of 0 means that the probe at initialisation gave no usable answer; the type then
    // falls through to nullopt. Otherwise the sign travels with the measure, so that positive
    // means what VTK calls positive.
    if (types.hexahedron_positive != 0.0 && cell_type.equal(types.hexahedron))
        return k::Measure{Kind::Hexahedron, types.hexahedron_positive};
    if (types.wedge_positive != 0.0 && cell_type.equal(types.wedge))
        return k::Measure{Kind::Wedge, types.wedge_positive};
    return std::nullopt;
}

void bind_mesh_queries(nb::module_ &m) {
    m.def("is_surface_mesh", [](nb::handle mesh) { return is_surface_mesh(mesh); }, "mesh"_a.none(),
          nb::sig("def is_surface_mesh(mesh: ngsolve.Mesh) -> bool"),
          "Whether `mesh` (an NGSolve mesh) is a surface mesh: a 3D mesh of surface elements only, with\n"
          "no volume elements. A TypeError for a `mesh` that is not an ngsolve.Mesh.");

    // The lambda below captures these as bare handles, which own no reference, so both objects are
    // passed through keep first.
    nb::handle vol = keep(bound.ngs.attr("VOL")), bnd = keep(bound.ngs.attr("BND"));
    m.def(
        "element_kind",
        [vol, bnd](nb::handle mesh) { return is_surface_mesh(mesh) ? nb::borrow(bnd) : nb::borrow(vol); }, "mesh"_a.none(),
        nb::sig("def element_kind(mesh: ngsolve.Mesh) -> ngsolve.VorB"),
        "The NGSolve element kind of the elements that make up the geometry of `mesh`: BND for a surface\n"
        "mesh (see is_surface_mesh), else VOL. A TypeError for a `mesh` that is not an ngsolve.Mesh.");

    m.def(
        "material_names",
        [](nb::handle mesh) {
            // Only the getter that applies is called. A surface mesh has no volume elements, so
            // its elements' indices refer to boundaries and not to materials.
            nb::object names = is_surface_mesh(mesh) ? mesh.attr("GetBoundaries")() : mesh.attr("GetMaterials")();
            return as_tuple(names);
        },
        "mesh"_a.none(), nb::sig("def material_names(mesh: ngsolve.Mesh) -> tuple[str, ...]"),
        "The names of the regions that the elements of `mesh` belong to, in index order (an element's\n"
        "`index` counts into them): its materials, or a surface mesh's faces. A name may repeat. A\n"
        "TypeError for a `mesh` that is not an ngsolve.Mesh.");

    // Done in two steps because vtk_positive_sign needs the cell type handles. This assignment
    // also sets both signs to 0, and the two probes below then overwrite them, so it has to stay
    // first.
    checked_types = {keep(bound.vtk.attr("VTK_TRIANGLE")), keep(bound.vtk.attr("VTK_QUAD")),
                     keep(bound.vtk.attr("VTK_TETRA")), keep(bound.vtk.attr("VTK_HEXAHEDRON")),
                     keep(bound.vtk.attr("VTK_WEDGE"))};
    // The unit cube, and the unit prism over the counterclockwise triangle (0, 0), (1, 0), (0, 1).
    checked_types.hexahedron_positive =
        vtk_positive_sign(checked_types.hexahedron, k::MeasureKind::Hexahedron,
                          {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}});
    checked_types.wedge_positive =
        vtk_positive_sign(checked_types.wedge, k::MeasureKind::Wedge,
                          {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}});
    m.def(
        "_positively_oriented", &positively_oriented,
        "cells"_a.none(), "cell_type"_a.none(), "xyz"_a.none(), "normals"_a = nb::none(),
        nb::sig("def _positively_oriented(cells: numpy.ndarray, cell_type: int, xyz: numpy.ndarray, "
                "normals: numpy.ndarray | None = None) -> numpy.ndarray"),
        "The cells with every negatively oriented one reordered: hexahedra and wedges trade their end faces, "
        "other cells are reversed after their first vertex. A new array for tetrahedra, hexahedra, wedges, "
        "triangles and (with normals) quadrilaterals, the very `cells` for other types.");
}

// Unlike material_names, this does not ask whether the mesh is a surface mesh: `codim` alone picks
// the getter, so 0 means GetMaterials for every mesh.
void bind_region_names(nb::module_ &m) {
    m.def(
        "region_names",
        [](nb::handle mesh, nb::handle codim) {
            // The getters are looked up first, so a mesh lacking one fails whatever `codim` is.
            for (const char *getter : {"GetMaterials", "GetBoundaries", "GetBBoundaries"})
                if (!nb::hasattr(mesh, getter)) raise_attribute_error("mesh", "an ngsolve.Mesh", mesh);
            nb::object materials = mesh.attr("GetMaterials"), boundaries = mesh.attr("GetBoundaries"),
                       bboundaries = mesh.attr("GetBBoundaries");
            // The position in the tuple is the codimension, so the order of the three getters must
            // not change.
            nb::tuple getters = nb::make_tuple(materials, boundaries, bboundaries);
            require_int(codim, "codim");
            nb::object zero = nb::int_(0), three = nb::int_(3);
            // Both bounds are compared as Python integers, so a value too large for a C integer is
            // still reported as out of range and not as an overflow.
            int at_least_zero = PyObject_RichCompareBool(codim.ptr(), zero.ptr(), Py_GE);
            if (at_least_zero < 0) throw nb::python_error();
            // The upper bound is compared only if the lower one holds. With -1 `below_three` stays
            // 0 and the ValueError follows; without the lower bound, -1 would index the tuple from
            // its end and pick GetBBoundaries.
            int below_three = at_least_zero ? PyObject_RichCompareBool(codim.ptr(), three.ptr(), Py_LT) : 0;
            if (below_three < 0) throw nb::python_error();
            if (!below_three) raise_from_none(PyExc_ValueError, "codim must be 0, 1 or 2, got " + str(codim));
            // Indexed as the interpreter indexes a tuple (True is 1).
            PyObject *getter = PyObject_GetItem(getters.ptr(), codim.ptr());
            if (!getter) throw nb::python_error();
            // PyObject_GetItem returned a new reference, which steal takes over. This is the first
            // call of a getter: the other two were only looked up.
            return as_tuple(nb::steal(getter)());
        },
        "mesh"_a.none(), "codim"_a.none(), nb::sig("def region_names(mesh: ngsolve.Mesh, codim: int) -> tuple[str, ...]"),
        "The names of the regions of `mesh` at codimension `codim`, in index order: 0 its materials, 1\n"
        "its boundaries, 2 the boundaries of boundaries (the mesh's own numbering, for a surface mesh\n"
        "too). A ValueError for a `codim` outside 0 to 2, a TypeError for one that is not an int, an\n"
        "AttributeError for a `mesh` without the three region getters of an ngsolve.Mesh.");
}

}  // namespace vorlan::conversion
