// Grouping of coincident points: rounded coordinate keys, lexicographic row grouping, group means.
//
// Contract (what callers may rely on; each function states its own part):
// - Keys are doubles: a coordinate divided by a tolerance and rounded to the nearest integral value,
//   halves to even (as numpy.round / numpy.rint in the default rounding mode). Division, not
//   multiplication by the reciprocal, so that keys equal those of `np.round(xyz / tol)` bit for bit.
// - `group_rows` has exactly the semantics of
//       np.unique(keys, axis=0, return_index=True, return_inverse=True, return_counts=True)
//   for rows of doubles, optionally followed by one int64 column (for example a region index):
//   groups are numbered in ascending lexicographic order of their rows (first column first, the
//   extra column last), `first` is the lowest row index of each group, `inverse` the group of every
//   row, `counts` the rows per group. As in NumPy, -0.0 equals 0.0, a row holding NaN equals no
//   other row (it forms a group of its own) and sorts after the rows whose column there is a number;
//   NaN rows that tie in that order keep their row order.
// - `group_means` reproduces `np.bincount(groups, weights=column, minlength=n_groups) / counts`
//   taken back to every row by `groups`: sums accumulated in ascending row order, so results are
//   bitwise those of NumPy.
// No Python here: raw pointers with extents in, std::vector out; safe to call without the GIL.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace vorlan::kernels {

// The largest, over the columns, of max - min of an (n_rows, n_cols) row-major array; 0.0 without
// rows. A NaN coordinate makes it NaN (as np.ptp(axis=0).max() does).
inline double largest_extent(const double *values, std::size_t n_rows, std::size_t n_cols) {
    double extent = 0.0;
    for (std::size_t c = 0; c < n_cols; ++c) {
        if (n_rows == 0) break;
        double low = values[c], high = values[c];
        for (std::size_t r = 0; r < n_rows; ++r) {
            double v = values[r * n_cols + c];
            if (std::isnan(v)) return v;
            low = std::min(low, v);
            high = std::max(high, v);
        }
        extent = std::max(extent, high - low);
    }
    return extent;
}

// The tolerance under which two points of a set count as coincident: 1e-8 times the largest axis
// extent, the extent floored at 1e-300 so that a single point or a flat set still has one.
inline double coincidence_tolerance(const double *xyz, std::size_t n_rows, std::size_t n_cols) {
    double extent = largest_extent(xyz, n_rows, n_cols);
    if (std::isnan(extent)) return extent;
    return std::max(extent, 1e-300) * 1e-8;
}

// Every value divided by `tolerance` and rounded to the nearest integral value, halves to even.
inline std::vector<double> rounded_keys(const double *values, std::size_t n_values, double tolerance) {
    std::vector<double> keys(n_values);
    for (std::size_t i = 0; i < n_values; ++i) keys[i] = std::nearbyint(values[i] / tolerance);
    return keys;
}

struct RowGroups {
    std::vector<std::int64_t> inverse;  // group number of every row
    std::vector<std::int64_t> first;    // lowest row index of every group, groups in ascending row order
    std::vector<std::int64_t> counts;   // number of rows of every group
};

namespace detail {

// One row of keys: `n_cols` doubles at `keys + row * n_cols`, then `extra[row]` if there is a column.
struct KeyRows {
    const double *keys;
    std::size_t n_cols;
    const std::int64_t *extra;

    const double *row(std::size_t r) const { return keys + r * n_cols; }

    bool has_nan(std::size_t r) const {
        const double *p = row(r);
        for (std::size_t c = 0; c < n_cols; ++c)
            if (std::isnan(p[c])) return true;
        return false;
    }

    // Equal as NumPy's row comparison sees it (NaN never equal); only called for rows without NaN.
    bool equal(std::size_t a, std::size_t b) const {
        const double *p = row(a), *q = row(b);
        for (std::size_t c = 0; c < n_cols; ++c)
            if (p[c] != q[c]) return false;
        return extra == nullptr || extra[a] == extra[b];
    }

    // -1, 0, 1 as NumPy orders float fields when it sorts rows: NaN after every number, NaNs tie.
    static int compare(double a, double b) {
        if (a < b) return -1;
        if (a > b) return 1;
        if (a == b) return 0;
        return std::isnan(a) ? (std::isnan(b) ? 0 : 1) : -1;
    }

    int compare_rows(std::size_t a, std::size_t b) const {
        const double *p = row(a), *q = row(b);
        for (std::size_t c = 0; c < n_cols; ++c)
            if (int order = compare(p[c], q[c])) return order;
        if (extra != nullptr && extra[a] != extra[b]) return extra[a] < extra[b] ? -1 : 1;
        return 0;
    }

    std::uint64_t hash(std::size_t r) const {
        std::uint64_t h = 0x9e3779b97f4a7c15ull;
        auto mix = [&h](std::uint64_t v) {
            h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
            h *= 0xff51afd7ed558ccdull;
            h ^= h >> 33;
        };
        const double *p = row(r);
        for (std::size_t c = 0; c < n_cols; ++c) mix(std::bit_cast<std::uint64_t>(p[c] + 0.0));  // -0.0 -> 0.0
        if (extra != nullptr) mix(static_cast<std::uint64_t>(extra[r]));
        return h;
    }
};

}  // namespace detail

// Groups of equal rows; see the contract at the top. `keys` is (n_rows, n_cols) row-major;
// `extra` is null or one int64 per row, compared after the key columns.
inline RowGroups group_rows(const double *keys, std::size_t n_rows, std::size_t n_cols,
                            const std::int64_t *extra = nullptr) {
    const detail::KeyRows rows{keys, n_cols, extra};

    // First pass: provisional groups in order of first occurrence, through an open-addressing table
    // of provisional group numbers. Scanning rows in ascending order makes each group's first row its
    // lowest index.
    std::vector<std::int64_t> provisional(n_rows);
    std::vector<std::int64_t> first, counts;
    std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, n_rows + n_rows / 2));
    const std::size_t mask = capacity - 1;
    std::vector<std::int64_t> table(capacity, -1);
    for (std::size_t r = 0; r < n_rows; ++r) {
        std::int64_t group = -1;
        if (!rows.has_nan(r)) {
            std::size_t slot = static_cast<std::size_t>(rows.hash(r)) & mask;
            while (table[slot] >= 0 && !rows.equal(static_cast<std::size_t>(first[table[slot]]), r))
                slot = (slot + 1) & mask;
            if (table[slot] >= 0) {
                group = table[slot];
            } else {
                group = static_cast<std::int64_t>(first.size());
                table[slot] = group;
            }
        } else {
            group = static_cast<std::int64_t>(first.size());
        }
        if (group == static_cast<std::int64_t>(first.size())) {
            first.push_back(static_cast<std::int64_t>(r));
            counts.push_back(0);
        }
        ++counts[group];
        provisional[r] = group;
    }
    table = {};

    // Second pass: number the groups in ascending row order; ties (only NaN rows tie) keep row order.
    std::vector<std::int64_t> order(first.size());
    std::iota(order.begin(), order.end(), std::int64_t{0});
    std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        int c = rows.compare_rows(static_cast<std::size_t>(first[a]), static_cast<std::size_t>(first[b]));
        return c != 0 ? c < 0 : first[a] < first[b];
    });
    std::vector<std::int64_t> number(first.size());
    RowGroups result;
    result.first.resize(first.size());
    result.counts.resize(first.size());
    for (std::size_t g = 0; g < order.size(); ++g) {
        number[order[g]] = static_cast<std::int64_t>(g);
        result.first[g] = first[order[g]];
        result.counts[g] = counts[order[g]];
    }
    result.inverse.resize(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) result.inverse[r] = number[provisional[r]];
    return result;
}

// The mean of every column over the rows of each group, taken back to every row: for an
// (n_rows, n_cols) row-major `values`, out[r, c] = (sum of values[s, c] over the rows s of the group
// of r, in ascending s) / counts[group of r]. `groups` holds every row's group number, each in
// [0, n_groups); `counts` the rows per group as doubles. `out` may not alias `values`. Without
// columns nothing is read or written (the buffers may then be null), but the groups are checked.
inline void group_means(const std::int64_t *groups, const double *counts, std::size_t n_groups,
                        const double *values, std::size_t n_rows, std::size_t n_cols, double *out) {
    for (std::size_t r = 0; r < n_rows; ++r)
        if (groups[r] < 0 || static_cast<std::size_t>(groups[r]) >= n_groups)
            throw std::out_of_range("group number out of range");
    if (n_cols == 0) return;
    std::vector<double> sums(n_groups * n_cols, 0.0);
    for (std::size_t r = 0; r < n_rows; ++r) {
        double *sum = sums.data() + static_cast<std::size_t>(groups[r]) * n_cols;
        const double *v = values + r * n_cols;
        for (std::size_t c = 0; c < n_cols; ++c) sum[c] += v[c];
    }
    for (std::size_t g = 0; g < n_groups; ++g)
        for (std::size_t c = 0; c < n_cols; ++c) sums[g * n_cols + c] /= counts[g];
    for (std::size_t r = 0; r < n_rows; ++r) {
        const double *mean = sums.data() + static_cast<std::size_t>(groups[r]) * n_cols;
        std::copy(mean, mean + n_cols, out + r * n_cols);
    }
}

}  // namespace vorlan::kernels
