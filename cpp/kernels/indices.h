// Index checks with NumPy's rules: negative indices count from the end, others must lie inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vorlan::kernels {

[[noreturn]] inline void index_out_of_bounds(int64_t index, size_t axis, size_t size) {
    throw std::out_of_range("index " + std::to_string(index) + " is out of bounds for axis " +
                            std::to_string(axis) + " with size " + std::to_string(size));
}

// The row that `index` names in an axis of `size` entries, as NumPy's indexing resolves it.
inline size_t resolve_index(int64_t index, size_t size) {
    const int64_t n = static_cast<int64_t>(size);
    if (index < -n || index >= n) index_out_of_bounds(index, 0, size);
    return static_cast<size_t>(index < 0 ? index + n : index);
}

// Throws NumPy's index error for the first entry that lies outside an axis of `size` entries.
inline void check_indices(const int64_t *indices, size_t count, size_t size) {
    for (size_t i = 0; i < count; ++i) resolve_index(indices[i], size);
}

}  // namespace vorlan::kernels
