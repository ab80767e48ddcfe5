// Element sampling: every element's block of lattice points, and the lattice cells of all
// elements renumbered into those blocks, grouped by element type and oriented.
#pragma once

#include "kernels/orientation.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vorlan::kernels {

// Where each element's points lie among the sample points.
struct PointLayout {
    std::vector<int64_t> element_offsets;  // first sample point of every element
    std::vector<int64_t> point_region;     // region index at every sample point
    size_t n_points = 0;
};

// `element_group[e]` names the lattice of element e; `group_points[g]` is that lattice's point count.
inline PointLayout lay_out_points(const std::vector<int32_t> &element_group, const std::vector<int64_t> &group_points,
                                  const std::vector<int64_t> &element_region) {
    PointLayout layout;
    layout.element_offsets.reserve(element_group.size());
    size_t total = 0;
    for (int32_t g : element_group) {
        layout.element_offsets.push_back(static_cast<int64_t>(total));
        total += static_cast<size_t>(group_points.at(static_cast<size_t>(g)));
    }
    layout.n_points = total;
    layout.point_region.reserve(total);
    for (size_t e = 0; e < element_group.size(); ++e) {
        const int64_t count = group_points[static_cast<size_t>(element_group[e])];
        layout.point_region.insert(layout.point_region.end(), static_cast<size_t>(count), element_region[e]);
    }
    return layout;
}

// One element type's lattice cells and how its cells are oriented.
struct CellGroup {
    const int64_t *lattice_cells = nullptr;  // n_cells rows of n_vertices point indices
    size_t n_cells = 0;
    size_t n_vertices = 0;
    uint8_t cell_type = 0;
    std::optional<Measure> measure;  // none: the lattice's vertex order is kept
};

// VTK's offsets-plus-connectivity cell array with a type and a region per cell.
struct SampledCells {
    std::vector<int64_t> connectivity;
    std::vector<int64_t> cell_offsets{0};
    std::vector<uint8_t> cell_types;
    std::vector<int64_t> cell_region;
};

// The cells of every group in group order; within a group element by element in mesh order, each
// element's lattice cells shifted to its block of points and then oriented.
inline SampledCells sample_cells(const std::vector<CellGroup> &groups, const std::vector<int32_t> &element_group,
                                 const std::vector<int64_t> &element_region, const PointLayout &layout,
                                 const Points3 &xyz, const Points3 &normals) {
    SampledCells out;
    for (size_t g = 0; g < groups.size(); ++g) {
        const CellGroup &group = groups[g];
        const size_t block = group.n_cells * group.n_vertices;
        std::vector<int64_t> cells;
        size_t n_elements = 0;
        for (size_t e = 0; e < element_group.size(); ++e) {
            if (static_cast<size_t>(element_group[e]) != g) continue;
            ++n_elements;
            const int64_t offset = layout.element_offsets[e];
            for (size_t i = 0; i < block; ++i) cells.push_back(group.lattice_cells[i] + offset);
            out.cell_region.insert(out.cell_region.end(), group.n_cells, element_region[e]);
        }
        if (group.measure) orient_cells(cells, group.n_vertices, *group.measure, xyz, normals);
        out.connectivity.insert(out.connectivity.end(), cells.begin(), cells.end());
        const size_t n_cells = n_elements * group.n_cells;
        out.cell_types.insert(out.cell_types.end(), n_cells, group.cell_type);
        for (size_t c = 0; c < n_cells; ++c)
            out.cell_offsets.push_back(out.cell_offsets.back() + static_cast<int64_t>(group.n_vertices));
    }
    return out;
}

}  // namespace vorlan::kernels
