// Transparent huge pages for large buffers that are about to be filled: a hint that makes their first touch cheap.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vorlan::kernels {

// Asks the system to back the whole 2 MiB pages inside a freshly allocated, not yet touched buffer with
// transparent huge pages, as NumPy does for its own large arrays: filling it then takes one page fault
// per 2 MiB instead of one per 4 KiB. A hint only: where the system declines, nothing changes.
inline void advise_huge_pages(void *data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    if (bytes < 2 * huge) return;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1), end = (start + bytes) & ~(huge - 1);
    if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace vorlan::kernels
