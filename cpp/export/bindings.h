// The binding units of vorlan.export: reading a .vtu file under watch; files are written through
// the shared file replacement.
#pragma once

#include "common/interp.h"
#include "common/replace_file.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vorlan::file_output {

// Read the .vtu file at `path` (the file system's bytes; `text` is its text) with VTK's reader,
// and return its grid. Raises a memory error naming the file when reading it would take more
// memory than is available, and an OS error naming it when it holds what the reader would walk
// out of bounds, when the reader reports an error or a warning, or when the grid made does not
// hold the points and cells the file declares.
nb::object read_vtu_file(nb::handle vtk, const std::string &path, nb::handle text);

// The type that gathers VTK's messages while a file is read.
void bind_vtu_messages(nb::module_ &m);

}  // namespace vorlan::file_output
