// Row gathers: chosen rows of a row-major buffer, in the order given, into a new buffer.
#pragma once

#include "kernels/indices.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorlan::kernels {

// Copies rows[i] of `src` (n_rows rows of row_bytes bytes) to row i of `dst`. All rows are
// checked before anything is written, so a bad index leaves `dst` untouched.
inline void gather_rows(const std::byte *src, size_t n_rows, size_t row_bytes, const int64_t *rows, size_t n_out,
                        std::byte *dst) {
    check_indices(rows, n_out, n_rows);
    // Rows of no bytes: the buffers may be null, which memcpy may not be given even for no bytes.
    if (row_bytes == 0) return;
    for (size_t i = 0; i < n_out; ++i)
        std::memcpy(dst + i * row_bytes, src + resolve_index(rows[i], n_rows) * row_bytes, row_bytes);
}

}  // namespace vorlan::kernels
