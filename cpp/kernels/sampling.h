// Element sampling: every element's block of lattice points, and the lattice cells of all
// elements renumbered into those blocks, grouped by element type and oriented.
#pragma once

#include "kernels/buffers.h"
#include "kernels/orientation.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vorlan::kernels {

// Where each element's points lie among the sample points.
struct PointLayout {
    std::vector<int64_t> element_offsets;  // first sample point of every element
    Filled<int64_t> point_region;          // region index at every sample point
    size_t n_points = 0;
};

// `element_group[e]` names the lattice of element e; `group_points[g]` is that lattice's point count.
inline PointLayout lay_out_points(const std::vector<int32_t> &element_group, const std::vector<int64_t> &group_points,
                                  const std::vector<int64_t> &element_region) {
    PointLayout layout;
    layout.element_offsets.resize(element_group.size());
    size_t total = 0;
    for (size_t e = 0; e < element_group.size(); ++e) {
        layout.element_offsets[e] = static_cast<int64_t>(total);
        total += static_cast<size_t>(group_points.at(static_cast<size_t>(element_group[e])));
    }
    layout.n_points = total;
    layout.point_region = Filled<int64_t>(total);
    for (size_t e = 0; e < element_group.size(); ++e) {
        const size_t count = static_cast<size_t>(group_points[static_cast<size_t>(element_group[e])]);
        std::fill_n(layout.point_region.data() + layout.element_offsets[e], count, element_region[e]);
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
    Filled<int64_t> connectivity;
    Filled<int64_t> cell_offsets;
    Filled<uint8_t> cell_types;
    Filled<int64_t> cell_region;
};

// The cells of every group in group order; within a group element by element in mesh order, each
// element's lattice cells shifted to its block of points and then oriented. One pass over the
// elements writes every array, each element's cells oriented while its points are still in cache.
inline SampledCells sample_cells(const std::vector<CellGroup> &groups, const std::vector<int32_t> &element_group,
                                 const std::vector<int64_t> &element_region, const PointLayout &layout,
                                 const Points3 &xyz, const Points3 &normals) {
    // Where each group's cells start, so that one pass over the elements fills every group.
    std::vector<size_t> elements_in(groups.size(), 0);
    for (int32_t g : element_group) ++elements_in.at(static_cast<size_t>(g));
    std::vector<size_t> first_cell(groups.size() + 1, 0), first_entry(groups.size() + 1, 0);
    for (size_t g = 0; g < groups.size(); ++g) {
        first_cell[g + 1] = first_cell[g] + elements_in[g] * groups[g].n_cells;
        first_entry[g + 1] = first_entry[g] + elements_in[g] * groups[g].n_cells * groups[g].n_vertices;
        if (groups[g].measure && elements_in[g] > 0 && groups[g].n_cells > 0) {
            const size_t needed = vertices_measured(groups[g].measure->kind);
            if (groups[g].n_vertices < needed)
                index_out_of_bounds(static_cast<int64_t>(needed - 1), 1, groups[g].n_vertices);
        }
    }
    SampledCells out;
    out.connectivity = Filled<int64_t>(first_entry.back());
    out.cell_region = Filled<int64_t>(first_cell.back());
    out.cell_types = Filled<uint8_t>(first_cell.back());
    out.cell_offsets = Filled<int64_t>(first_cell.back() + 1);

    std::vector<size_t> next_cell(first_cell.begin(), first_cell.end() - 1);
    std::vector<size_t> next_entry(first_entry.begin(), first_entry.end() - 1);
    for (size_t e = 0; e < element_group.size(); ++e) {
        const size_t g = static_cast<size_t>(element_group[e]);
        const CellGroup &group = groups[g];
        const size_t n_vertices = group.n_vertices;
        const int64_t offset = layout.element_offsets[e];
        const size_t cell = next_cell[g], entry = next_entry[g];
        int64_t *entries = out.connectivity.data() + entry;
        for (size_t c = 0; c < group.n_cells; ++c) {
            int64_t *vertices = entries + c * n_vertices;
            const int64_t *lattice = group.lattice_cells + c * n_vertices;
            for (size_t i = 0; i < n_vertices; ++i) vertices[i] = lattice[i] + offset;
            if (group.measure &&
                group.measure->positive * signed_measure(vertices, group.measure->kind, xyz, normals) < 0.0)
                reorder(vertices, n_vertices, group.measure->kind);
            out.cell_offsets[cell + c] = static_cast<int64_t>(entry + c * n_vertices);
        }
        std::fill_n(out.cell_region.data() + cell, group.n_cells, element_region[e]);
        std::fill_n(out.cell_types.data() + cell, group.n_cells, group.cell_type);
        next_entry[g] += group.n_cells * n_vertices;
        next_cell[g] += group.n_cells;
    }
    out.cell_offsets[first_cell.back()] = static_cast<int64_t>(first_entry.back());
    return out;
}

}  // namespace vorlan::kernels
