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

// mesh_to_grid.
void bind_mesh_to_grid(nb::module_ &m);

}  // namespace vorlan::conversion
