// vorlan.conversion: Facets and MeshSampler.
#include "conversion/bindings.h"

namespace vorlan::conversion {

void bind_sampler(nb::module_ &) {}

}  // namespace vorlan::conversion
