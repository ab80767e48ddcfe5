// vorlan.conversion's side of the memory check: the counts its refusals name, and the private
// probe that reads the limits from a file-system tree of the caller's choosing.
#include "common/memory.h"
#include "conversion/part_bindings.h"

#include <nanobind/stl/optional.h>

#include <cstdio>
#include <string>

namespace vorlan::conversion {

std::string count_text(double count) {
    char text[64];
    std::snprintf(text, sizeof text, count < 1e15 ? "%.0f" : "%.3g", count);
    return text;
}

void bind_memory(nb::module_ &m) {
    m.def(
        "_available_memory",
        [](nb::handle root) -> std::optional<std::uint64_t> {
            nb::object fsencode = vorlan::import_attr("os", "fsencode");
            nb::object bytes = fsencode(root);
            const std::string path(PyBytes_AsString(bytes.ptr()), static_cast<std::size_t>(PyBytes_Size(bytes.ptr())));
            return vorlan::available_memory_bytes(path);
        },
        nb::arg("root") = "/", nb::sig("def _available_memory(root: str = '/') -> int | None"),
        "The bytes of memory that the checks before large work take as available, with /proc and /sys\n"
        "looked up under `root`; None when nothing can be read.");
}

}  // namespace vorlan::conversion
