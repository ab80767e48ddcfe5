// Writing a file made by VTK so that it appears whole or not at all, and durably: into a new file
// beside the target, renamed onto it once complete. Shared by the modules that write files.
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

// Run `writer` (a VTK writer whose input is set) into a new file beside `path` (a pathlib.Path),
// then rename it onto `path`: the file under that name is either the old one or the complete new
// one, also after a power failure (the new file reaches the disk before the rename, the rename
// before this returns). A device or a pipe standing there takes the bytes in place. The missing
// parent directories are created first. When VTK writes to the file itself and `largest_size` is
// given, a file system or file size limit without room for that many bytes fails the write before
// it starts. Raises an OS error "Failed to write " followed by the path's text when VTK reports a
// failure or the file cannot be put in place.
void write_into_place(nb::handle writer, nb::handle path, Making making,
                      std::optional<std::uint64_t> largest_size = std::nullopt);

}  // namespace vorlan::file_output
