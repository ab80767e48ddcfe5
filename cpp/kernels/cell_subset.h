// Cell subsets: the cells of chosen regions with their points renumbered, and row gathers.
#pragma once

#include "kernels/gather.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorlan::kernels {

// Rows `rows` of a row-major (n_rows, width) buffer, in the order given (as `src[rows]`). Every index
// is checked before anything is copied.
template <class T>
std::vector<T> take_rows(const T *src, std::size_t n_rows, std::size_t width, const std::int64_t *rows,
                         std::size_t n_out) {
    std::vector<T> out(n_out * width);
    gather_rows(reinterpret_cast<const std::byte *>(src), n_rows, width * sizeof(T), rows, n_out,
                reinterpret_cast<std::byte *>(out.data()));
    return out;
}

// Ascending positions i with cell_region[i] among `wanted` (as np.flatnonzero(np.isin(...))):
// repeated or absent wanted regions change nothing.
inline std::vector<std::int64_t> cells_in_regions(std::span<const std::int64_t> cell_region,
                                                  std::vector<std::int64_t> wanted) {
    std::sort(wanted.begin(), wanted.end());
    std::vector<std::int64_t> chosen;
    for (std::size_t i = 0; i < cell_region.size(); ++i) {
        if (std::binary_search(wanted.begin(), wanted.end(), cell_region[i]))
            chosen.push_back(static_cast<std::int64_t>(i));
    }
    return chosen;
}

// Cells given as VTK offsets plus connectivity, with a region index per cell.
struct CellsView {
    const std::int64_t *connectivity;
    std::size_t n_connectivity;
    const std::int64_t *offsets;  // n_cells + 1 entries
    const std::int64_t *cell_region;
    std::size_t n_cells;
};

struct CellSubset {
    std::vector<std::int64_t> chosen_cells;  // ascending cell indices whose region is wanted
    std::vector<std::int64_t> used_points;   // distinct point ids of those cells, ascending
    std::size_t n_entries = 0;               // of the chosen cells' connectivity
};

// The cells whose region is among `wanted` (as np.flatnonzero(np.isin(cell_region, wanted))), kept in
// cell order, and the points they use: ascending old point ids (np.unique), so that the subset's
// geometry is independent of the region order.
inline CellSubset cells_of_regions(const CellsView &cells, std::vector<std::int64_t> wanted) {
    CellSubset out;
    out.chosen_cells = cells_in_regions({cells.cell_region, cells.n_cells}, std::move(wanted));
    for (std::int64_t c : out.chosen_cells) {
        const std::int64_t start = cells.offsets[c], stop = cells.offsets[c + 1];
        if (start < 0 || stop < start || static_cast<std::size_t>(stop) > cells.n_connectivity)
            throw std::out_of_range("cell offsets outside the connectivity");
        out.used_points.insert(out.used_points.end(), cells.connectivity + start, cells.connectivity + stop);
    }
    out.n_entries = out.used_points.size();
    std::sort(out.used_points.begin(), out.used_points.end());
    out.used_points.erase(std::unique(out.used_points.begin(), out.used_points.end()), out.used_points.end());
    return out;
}

// The chosen cells over the used points: their vertices as positions among the used points
// (`n_entries` of them) and their offsets (0, then the running sum of their sizes; one more than
// there are chosen cells).
inline void write_subset_cells(const CellsView &cells, const CellSubset &subset, std::int64_t *connectivity,
                               std::int64_t *offsets) {
    const auto &used = subset.used_points;
    std::size_t entry = 0;
    offsets[0] = 0;
    for (std::size_t i = 0; i < subset.chosen_cells.size(); ++i) {
        const std::int64_t c = subset.chosen_cells[i];
        for (std::int64_t k = cells.offsets[c]; k < cells.offsets[c + 1]; ++k)
            connectivity[entry++] = std::lower_bound(used.begin(), used.end(), cells.connectivity[k]) - used.begin();
        offsets[i + 1] = static_cast<std::int64_t>(entry);
    }
}

// `table[indices]` for a one-dimensional int64 table, with NumPy's index rules.
inline std::vector<std::int64_t> take(const std::int64_t *table, std::size_t n_table, const std::int64_t *indices,
                                      std::size_t n_indices) {
    return take_rows(table, n_table, 1, indices, n_indices);
}

}  // namespace vorlan::kernels
