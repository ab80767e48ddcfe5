// The binding units of vorlan.conversion; module initialisation calls them in the order of its names.
#pragma once

#include "common/interp.h"

namespace vorlan::conversion {

// Facets and MeshSampler (the sampler, its facets, evaluation, smoothing and grouping).
void bind_sampler(nb::module_ &m);

// FacetGrid and MergedGrid.
void bind_grids(nb::module_ &m);

// `function(name, values, dim)`, where `function` is what the module now names `_real_point_arrays`
// and `values` were just evaluated and are held by nobody else: the module's own function then
// takes 3 x 3 tensors as they stand instead of padding a copy.
nb::object point_arrays_of_evaluated(nb::handle function, nb::handle name, nb::handle values, nb::handle dim);

// The module's own MeshSampler behind `sampler` (not a subclass), or null for any other object.
struct MeshSampler;
MeshSampler *own_sampler(nb::handle sampler);

// What `set_point_arrays(grid, {name: sampler.material_index})` adds, and what
// `set_point_arrays(grid, sampler.evaluate(name, field))` adds, without marking the grid modified:
// the same arrays, names, order and values, each written once into the VTK array the grid keeps.
void add_material_array(MeshSampler &sampler, nb::handle grid, nb::handle name);
void add_field_arrays(MeshSampler &sampler, nb::handle grid, nb::handle name, nb::handle field);

// The merged cells of a sampler, as `merged_cells` gives them, for its merged grid: the first
// sample point of every merged point, the merged connectivity already in a VTK id array, and the
// sampler's own offsets and cell types (NumPy; views of the shared cells' unless made or assigned).
struct MergedCells {
    nb::object first, connectivity, offsets, types;
};
MergedCells merged_cells_into_vtk(MeshSampler &sampler);

// mesh_to_grid.
void bind_mesh_to_grid(nb::module_ &m);

}  // namespace vorlan::conversion
