// vorlan.conversion: the one-off conversion of a mesh and its fields to a grid.
#include "conversion/bindings.h"

namespace vorlan::conversion {

void bind_mesh_to_grid(nb::module_ &) {}

}  // namespace vorlan::conversion
