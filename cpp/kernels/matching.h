// Point matching: for every query point, the target point at the same place (rounded keys equal).
#pragma once

#include "kernels/grouping.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlan::kernels {

namespace detail {

struct Key3 {
    double x, y, z;

    bool has_nan() const { return std::isnan(x) || std::isnan(y) || std::isnan(z); }
    // NumPy's row equality: -0.0 equals 0.0, NaN equals nothing.
    bool operator==(const Key3 &o) const { return x == o.x && y == o.y && z == o.z; }

    uint64_t hash() const {
        uint64_t h = 0x9e3779b97f4a7c15ull;
        for (double v : {x, y, z}) {
            h ^= std::bit_cast<uint64_t>(v + 0.0) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);  // -0.0 -> 0.0
            h *= 0xff51afd7ed558ccdull;
            h ^= h >> 33;
        }
        return h;
    }
};

inline Key3 key_of(const double *row, double tolerance) {
    return {std::nearbyint(row[0] / tolerance), std::nearbyint(row[1] / tolerance), std::nearbyint(row[2] / tolerance)};
}

}  // namespace detail

// For every query (row-major, three coordinates per row), the highest index of the targets whose
// rounded key equals the query's, or -1 where none does. Keys are the coordinates divided by the
// targets' coincidence tolerance and rounded halves to even; only equality of keys matters here,
// so no ordering of the groups is needed.
inline std::vector<int64_t> coinciding_targets(const double *targets, size_t n_targets, const double *queries,
                                               size_t n_queries) {
    const double tolerance = coincidence_tolerance(targets, n_targets, 3);
    // Open addressing over the distinct target keys; a later target with the same key replaces an
    // earlier one, so each key keeps its highest target index.
    const size_t capacity = std::bit_ceil(std::max<size_t>(16, 2 * n_targets));
    const size_t mask = capacity - 1;
    std::vector<int64_t> table(capacity, -1);
    std::vector<detail::Key3> keys(n_targets);
    for (size_t t = 0; t < n_targets; ++t) {
        keys[t] = detail::key_of(targets + 3 * t, tolerance);
        if (keys[t].has_nan()) continue;
        size_t slot = static_cast<size_t>(keys[t].hash()) & mask;
        while (table[slot] >= 0 && !(keys[static_cast<size_t>(table[slot])] == keys[t])) slot = (slot + 1) & mask;
        table[slot] = static_cast<int64_t>(t);
    }
    std::vector<int64_t> match(n_queries, -1);
    for (size_t q = 0; q < n_queries; ++q) {
        const detail::Key3 key = detail::key_of(queries + 3 * q, tolerance);
        if (key.has_nan()) continue;
        size_t slot = static_cast<size_t>(key.hash()) & mask;
        while (table[slot] >= 0 && !(keys[static_cast<size_t>(table[slot])] == key)) slot = (slot + 1) & mask;
        match[q] = table[slot];
    }
    return match;
}

}  // namespace vorlan::kernels
