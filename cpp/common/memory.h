// How much more memory this process can take, so that work sized by its input is refused before it
// starts instead of failing, or having the process killed, half-way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorlan {

// The least of what is left under every limit that can be read: what the system reports as
// available (MemAvailable, or its free pages where that is missing); for this process's own
// cgroup and each one above it, its memory limit less its usage (v2 memory.max less
// memory.current, v1 memory.limit_in_bytes less memory.usage_in_bytes); and what the
// address-space and data limits leave (RLIMIT_AS less VmSize, RLIMIT_DATA less VmData). A file
// that is missing or holds no number counts as no limit. None when nothing can be read.
// `root` is the file system in which /proc and /sys are looked up. Never throws.
std::optional<std::uint64_t> available_memory_bytes(const std::string &root = "/") noexcept;

// Raises the MemoryError "<subject> needs 1.5 GiB of memory, more than the 1.1 GiB available"
// when `bytes` (an estimate of what some work takes at its peak) is more than is available;
// `subject` names the work ("Sampling 12 elements at subdivision 9 (...)"). Where the available
// memory cannot be told, or the estimate is NaN, nothing is refused.
void require_memory(double bytes, const std::string &subject);

// The same MemoryError for work already known not to fit (the system refused the memory for it);
// where the available memory cannot be told, the text ends "more than is available".
[[noreturn]] void refuse_memory(double bytes, const std::string &subject);

// A size in binary units: "512 bytes", "1.5 GiB"; beyond 10^4 EiB in scientific notation.
std::string bytes_text(double bytes);

}  // namespace vorlan
