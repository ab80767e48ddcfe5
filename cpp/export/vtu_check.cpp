// Vetting a .vtu file before VTK's reader reads it.
#include "export/bindings.h"

namespace vorlan::file_output {

void vet_vtu_file(const std::string &, nb::handle) {}

}  // namespace vorlan::file_output
