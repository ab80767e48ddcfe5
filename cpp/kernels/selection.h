// Cells chosen by region: the positions of the cells whose region is one of the wanted ones.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorlan::kernels {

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

}  // namespace vorlan::kernels
