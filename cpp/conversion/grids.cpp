// vorlan.conversion: FacetGrid and MergedGrid.
#include "conversion/bindings.h"

namespace vorlan::conversion {

void bind_grids(nb::module_ &) {}

}  // namespace vorlan::conversion
