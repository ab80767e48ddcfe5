// The binding units of vorlan.export: writing a file so that it appears whole or not at all,
// and vetting a .vtu file before VTK's reader is let loose on it.
#pragma once

#include "common/interp.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vorlan::file_output {

// The path's text as str() writes it, refused with the value error that open() gives when it
// holds a NUL: the operating system would end the name there.
nb::str path_text(nb::handle path);

// The operating system's bytes of a path's text (os.fsencode): VTK takes file names as bytes
// too, also those that are no valid UTF-8.
std::string os_bytes(nb::handle text);

// How VTK makes the file: straight into the new file, or first in memory. VTK's XML writers
// crash when their stream fails part-way (a full disk) in binary data mode, so they write to
// memory whenever the file fits there; the PNG writer copes with a failing stream.
enum class Making { to_file, in_memory };

// Run `writer` (a VTK writer whose input is set) into a new file beside `path`, then rename it
// onto `path`: the file under that name is either the old one or the complete new one (a device
// or a pipe standing there takes the bytes in place). The missing parent directories are created
// first. When VTK writes to the file itself and `largest_size` is given, a file system or file
// size limit without room for that many bytes fails the write before it starts. Raises an OS
// error "Failed to write " followed by the path's text when VTK reports a failure or the file
// cannot be put in place.
void write_into_place(nb::handle writer, nb::handle path, Making making,
                      std::optional<std::uint64_t> largest_size = std::nullopt);

// Read the .vtu file at `path` (the file system's bytes; `text` is its text) with VTK's reader,
// and return its grid. Raises a memory error naming the file when reading it would take more
// memory than is available, and an OS error naming it when it holds what the reader would walk
// out of bounds, when the reader reports an error or a warning, or when the grid made does not
// hold the points and cells the file declares.
nb::object read_vtu_file(nb::handle vtk, const std::string &path, nb::handle text);

// The type that gathers VTK's messages while a file is read.
void bind_vtu_messages(nb::module_ &m);

}  // namespace vorlan::file_output
