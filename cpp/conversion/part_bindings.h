// vorlan.conversion's lattice, mesh-query, point-array, sampling, VTK-geometry and grid-array
// bindings, and what those units share: the bound libraries and small array and class helpers.
#pragma once

#include "common/interp.h"
#include "common/memory.h"
#include "kernels/buffers.h"
#include "kernels/lattice.h"
#include "kernels/orientation.h"
#include "kernels/sampling.h"

#include <nanobind/ndarray.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlan::conversion {

// What module initialisation binds, kept for the life of the process.
struct Bound {
    nb::handle make_dataclass;
    nb::handle ngs, np, vtk;
    nb::handle numpy_to_vtk, numpy_to_vtkIdTypeArray, vtk_to_numpy;
    nb::handle complex_field_names, tensor_components, as_3x3, derived_name, derived_quantities, peak_quantities;
    // Made by the bindings themselves as they are created.
    nb::handle reference_lattice, reference_lattice_record, sampling_record;
};

inline Bound bound;

// The module's own name, under which its records and classes say they live.
inline constexpr const char *module_name = "vorlan.conversion";

// `item in container`, as the interpreter answers it.
inline bool contains(nb::handle container, nb::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// tuple(items) and list(items), as the interpreter makes them from any iterable.
inline nb::tuple as_tuple(nb::handle items) {
    PyObject *made = PySequence_Tuple(items.ptr());
    if (!made) throw nb::python_error();
    return nb::steal<nb::tuple>(made);
}

inline nb::list as_list(nb::handle items) {
    PyObject *made = PySequence_List(items.ptr());
    if (!made) throw nb::python_error();
    return nb::steal<nb::list>(made);
}

// A frozen dataclass of the module: `fields` in order as (name, annotation) pairs, none with a
// default; `namespace_` holds its methods and properties.
nb::object frozen_record(const char *name, nb::list fields, nb::dict namespace_);

// Gives a record's constructor the text that tells what its fields mean: the class's own stays short.
void document_constructor(nb::handle record, const char *doc);

// A plain class of the module (no base class), its state in each instance's __dict__.
nb::object plain_class(const char *name, nb::dict namespace_);

// A new NumPy array that owns the vector's buffer (no copy).
template <typename T>
nb::object owned_array(std::vector<T> &&values, std::initializer_list<size_t> shape) {
    if (values.capacity() == 0) values.reserve(1);  // a buffer to point at, also for no entries
    auto *owned = new std::vector<T>(std::move(values));
    nb::capsule owner(owned, [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
    return nb::ndarray<nb::numpy, T>(owned->data(), shape, owner).cast();
}

template <typename T> nb::object owned_array(kernels::Filled<T> &&values, std::initializer_list<size_t> shape) {
    // Held here until the capsule owns it, so that a capsule that cannot be made frees it.
    auto owned = std::make_unique<kernels::Filled<T>>(std::move(values));
    nb::capsule owner(owned.get(), [](void *p) noexcept { delete static_cast<kernels::Filled<T> *>(p); });
    T *data = owned.release()->data();
    return nb::ndarray<nb::numpy, T>(data, shape, owner).cast();
}

// A count as text: the integer while it is exact, else three significant digits.
std::string count_text(double count);

// A vtkIdTypeArray holding a copy of `ids` (VTK owns it; the caller's array stays the caller's).
nb::object vtk_id_copy(nb::handle ids);

// `values` as a C-contiguous float64 array of shape (n, 3) (a copy only where needed).
nb::ndarray<const double, nb::shape<-1, 3>, nb::c_contig, nb::device::cpu> as_points3(nb::handle values);

// A 2-column array widened by a zero third column of its own dtype; any other array itself.
nb::object pad_planar(nb::handle array);

// Writes `values` as a float64 point array `name` of `grid`, replacing a same-named one in place,
// after the checks of `checked_point_values`.
void add_point_array(nb::handle grid, nb::handle name, nb::handle values);

// Adds a float64 VTK array to the grid's point data under `name` (replacing a same-named array in
// place), its components named by TENSOR_COMPONENTS when it has as many.
void add_named_array(nb::handle grid, nb::handle name, nb::handle array);

// Raises a TypeError naming `name` unless it is text; `what` names what it names ("Field").
void require_text_name(nb::handle name, const char *what);

// `values` as an array, once `name` is known to be text and its rows to be the grid's points: a
// TypeError or a ValueError naming the array otherwise, before anything is written.
nb::object checked_point_values(nb::handle grid, nb::handle name, nb::handle values);

// The lattice shape of an NGSolve element type (compared as reference_lattice compares it); none
// for a type without a lattice.
std::optional<kernels::Shape> lattice_shape(nb::handle element_type);

// How cells of a VTK cell type are checked for orientation (with or without surface normals);
// none for the types whose vertex order is kept.
std::optional<kernels::Measure> orientation_measure(nb::handle cell_type, bool with_normals);

// The point-array names of a data set, in storage order.
nb::list field_names(nb::handle grid);

// A mesh's elements of one kind sampled for a sampler's grids: NGSolve's mapped points, and the
// shared VTK points (float64, 3 per point), cells and cell types, each written once in place. The
// element blocks tell everything else per point or cell (regions, chunks) when it is asked for.
struct GridSampling {
    nb::object mapped, points, cells, cell_types;
    std::shared_ptr<const kernels::ElementBlocks> blocks;
};

// Coordinates and field values are evaluated in chunks of whole elements of about this many points,
// so that NGSolve's output is a small buffer, reused from chunk to chunk, copied into the array that
// keeps the values: 32768 points for up to 16 values per point, fewer for wider fields (some 4 MiB).
std::size_t points_per_chunk(std::size_t values_per_point);

GridSampling sample_for_grids(nb::handle mesh, nb::handle vb, nb::handle subdivision, nb::handle oriented_by_normal);

// The mapped points [start, stop) of a sampling (a view of them).
nb::object mapped_points(nb::handle mapped, std::size_t start, std::size_t stop);

// IntPoint, ReferenceLattice, _LatticeBuilder, _mid, _refine_triangle, _refine_tetrahedron, reference_lattice.
void bind_lattices(nb::module_ &m);

// is_surface_mesh, element_kind, material_names, _positively_oriented.
void bind_mesh_queries(nb::module_ &m);

// _as_2d, _pad_planar, _squeeze_scalar, _add_point_array, tensor_dim, _tensor_point_arrays, _real_point_arrays.
void bind_point_arrays(nb::module_ &m);

// region_names.
void bind_region_names(nb::module_ &m);

// _Sampling, _sample.
void bind_sampling(nb::module_ &m);

// _vtk_cells, _vtk_points, _matching_points, _point_cloud.
void bind_vtk_geometry(nb::module_ &m);

// _rows_of, set_point_arrays.
void bind_array_copies(nb::module_ &m);

// field_names, pad_planar_point_arrays.
void bind_array_listing(nb::module_ &m);

// _available_memory.
void bind_memory(nb::module_ &m);

}  // namespace vorlan::conversion
