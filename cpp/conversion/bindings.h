// The binding units of vorlan.conversion; module initialisation calls them in the order of its names.
#pragma once

#include "common/interp.h"

#include <vector>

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
// The field's name and the field are those that `check_fields_of_grid` passed; an error raised in
// its evaluation gets a note that names the field.
void add_material_array(MeshSampler &sampler, nb::handle grid, nb::handle name);
void add_field_arrays(MeshSampler &sampler, nb::handle grid, nb::handle name, nb::handle field);

// One entry of the fields of a conversion, its name already known to be one that VTK keeps and
// its field an NGSolve field.
struct NamedField {
    nb::object name, field;
};

// Refuses, before anything is evaluated, the fields of one grid of `mesh` that would lose values:
// a field of another mesh, and a point array that two fields, or a field and the material index
// (`material`, an invalid handle when none is added), would both be stored as. Each field's
// arrays are told from its kind (complex or not, d x d or not), which NGSolve tells without
// evaluating it.
void check_fields_of_grid(nb::handle mesh, const std::vector<NamedField> &fields, nb::handle material);

// An error raised while `field` was evaluated, with a note that names the field added.
void add_field_note(nb::python_error &error, nb::handle name, nb::handle field);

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
