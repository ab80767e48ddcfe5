// vorlan.conversion: refusing work whose memory the process cannot have, before any of it is allocated.
#include "conversion/part_bindings.h"
#include "kernels/memory.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace vorlan::conversion {

namespace {

// "1.5 GiB": binary units up to EiB, beyond that the EiB in scientific notation.
std::string bytes_text(double bytes) {
    static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    std::size_t unit = 0;
    while (unit + 1 < std::size(units) && bytes >= 1024.0) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[64];
    if (unit == 0) std::snprintf(text, sizeof text, "%.0f bytes", bytes);
    else std::snprintf(text, sizeof text, bytes < 1e4 ? "%.1f %s" : "%.3g %s", bytes, units[unit]);
    return text;
}

}  // namespace

std::string count_text(double count) {
    char text[64];
    std::snprintf(text, sizeof text, count < 1e15 ? "%.0f" : "%.3g", count);
    return text;
}

void require_memory(double bytes, const std::string &subject) {
    const std::optional<std::uint64_t> available = kernels::available_memory_bytes();
    if (!available || !(bytes > static_cast<double>(*available))) return;  // a NaN estimate refuses nothing
    raise_from_none(PyExc_MemoryError, subject + " needs " + bytes_text(bytes) + " of memory, more than the " +
                                           bytes_text(static_cast<double>(*available)) + " available");
}

}  // namespace vorlan::conversion
