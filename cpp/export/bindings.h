// The binding units of vorlan.export: vetting a .vtu file before VTK's reader is let loose on it;
// files are written through the shared file replacement.
#pragma once

#include "common/interp.h"
#include "common/replace_file.h"

#include <string>

namespace vorlan::file_output {

// Refuse, with a memory or OS error naming the file, a .vtu file whose reading would make VTK
// ask for more memory than there is, or that holds what VTK's reader walks without checking.
// `path` is the file system's bytes of the path, `text` its text.
void vet_vtu_file(const std::string &path, nb::handle text);

}  // namespace vorlan::file_output
