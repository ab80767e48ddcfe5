// The binding units of vorlan.conversion; module initialisation calls them in the order of its names.
#pragma once

#include "common/interp.h"

namespace vorlan::conversion {

// Facets and MeshSampler (the sampler, its facets, evaluation, smoothing and grouping).
void bind_sampler(nb::module_ &m);

// FacetGrid and MergedGrid.
void bind_grids(nb::module_ &m);

// mesh_to_grid.
void bind_mesh_to_grid(nb::module_ &m);

}  // namespace vorlan::conversion
