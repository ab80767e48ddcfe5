// Element sampling: every element's block of lattice points, and the lattice cells of all
// elements renumbered into those blocks, grouped by element type and oriented.
#pragma once

#include "kernels/orientation.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vorlan::kernels {

// The elements of one kind as sampling lays them out: each element's group (its element type's
// lattice) and region, and each group's lattice size. Points are element-major in mesh order, each
// element a block of its lattice's points; cells are grouped by type, within a group element-major.
// Everything per point or per cell (regions, chunks) follows from these few numbers on demand.
struct ElementBlocks {
    std::vector<int32_t> element_group;
    std::vector<int64_t> element_region;
    std::vector<size_t> group_points;  // points of each group's lattice
    std::vector<size_t> group_cells;   // cells of each group's lattice

    size_t n_elements() const { return element_group.size(); }
    size_t points_of(size_t e) const { return group_points.at(static_cast<size_t>(element_group[e])); }

    size_t n_points() const {
        size_t total = 0;
        for (size_t e = 0; e < n_elements(); ++e) total += points_of(e);
        return total;
    }

    size_t n_cells() const {
        size_t total = 0;
        for (int32_t g : element_group) total += group_cells.at(static_cast<size_t>(g));
        return total;
    }

    // The first sample point of every element.
    std::vector<int64_t> element_offsets() const {
        std::vector<int64_t> offsets(n_elements());
        size_t total = 0;
        for (size_t e = 0; e < n_elements(); ++e) {
            offsets[e] = static_cast<int64_t>(total);
            total += points_of(e);
        }
        return offsets;
    }

    // The region index at every sample point, as T (`out` holds n_points() entries).
    template <class T> void fill_point_regions(T *out) const {
        for (size_t e = 0; e < n_elements(); ++e) out = std::fill_n(out, points_of(e), static_cast<T>(element_region[e]));
    }

    // The region index of every cell, in cell order (`out` holds n_cells() entries).
    void fill_cell_regions(int64_t *out) const {
        for (size_t g = 0; g < group_cells.size(); ++g)
            for (size_t e = 0; e < n_elements(); ++e)
                if (static_cast<size_t>(element_group[e]) == g) out = std::fill_n(out, group_cells[g], element_region[e]);
    }

    // Point ranges [starts[i], starts[i + 1]) of whole elements, each as few elements as reach
    // `points_per_chunk` points (the last may have fewer); starts run from 0 to n_points().
    std::vector<size_t> chunk_starts(size_t points_per_chunk) const {
        std::vector<size_t> starts{0};
        size_t total = 0;
        for (size_t e = 0; e < n_elements(); ++e) {
            total += points_of(e);
            if (total - starts.back() >= points_per_chunk && e + 1 < n_elements()) starts.push_back(total);
        }
        if (total > 0) starts.push_back(total);
        return starts;
    }
};

// One element type's lattice cells and how its cells are oriented.
struct CellGroup {
    const int64_t *lattice_cells = nullptr;  // n_cells rows of n_vertices point indices, below n_points
    size_t n_cells = 0;
    size_t n_vertices = 0;
    size_t n_points = 0;  // of the lattice
    uint8_t cell_type = 0;
    std::optional<Measure> measure;  // none: the lattice's vertex order is kept
};

// How many entries VTK's offsets-plus-connectivity arrays of the sampled cells hold.
struct CellCounts {
    size_t n_cells = 0;
    size_t n_entries = 0;  // of the connectivity
};

inline CellCounts count_cells(const std::vector<CellGroup> &groups, const std::vector<int32_t> &element_group) {
    CellCounts counts;
    for (int32_t g : element_group) {
        const CellGroup &group = groups.at(static_cast<size_t>(g));
        counts.n_cells += group.n_cells;
        counts.n_entries += group.n_cells * group.n_vertices;
    }
    return counts;
}

// Where the sampled cells go: the connectivity, n_cells + 1 offsets, a type per cell and, when
// wanted, a region per cell (null where it is not).
struct CellArrays {
    int64_t *connectivity = nullptr;
    int64_t *offsets = nullptr;
    uint8_t *types = nullptr;
    int64_t *regions = nullptr;
};

namespace detail {

// One element's lattice cells, shifted by `offset` into its block of points (`block`, whose rows its
// lattice's indices all name) and oriented as `Kind` measures them; `Measured` false keeps their
// order. The kind is fixed at compile time, so that the loop over cells measures without a switch.
template <bool Measured, MeasureKind Kind>
void element_cells(const CellGroup &group, int64_t offset, const CheckedRows3 &block, const CheckedRows3 &normals,
                   int64_t *entries, int64_t *offsets, size_t first_entry) {
    const size_t n_vertices = group.n_vertices;
    const double positive = group.measure ? group.measure->positive : 1.0;
    for (size_t c = 0; c < group.n_cells; ++c) {
        int64_t *vertices = entries + c * n_vertices;
        const int64_t *lattice = group.lattice_cells + c * n_vertices;
        for (size_t i = 0; i < n_vertices; ++i) vertices[i] = lattice[i] + offset;
        if constexpr (Measured) {
            if (positive * signed_measure(lattice, Kind, block, normals) < 0.0) reorder(vertices, n_vertices, Kind);
        }
        offsets[c] = static_cast<int64_t>(first_entry + c * n_vertices);
    }
}

}  // namespace detail

// The cells of every group in group order; within a group element by element in mesh order, each
// element's lattice cells shifted to its block of points and then oriented. One pass over the
// elements writes every array, each element's cells oriented while its points are still in cache;
// the lattices and the blocks are checked once, so that the cells are measured without a check per
// vertex.
inline void sample_cells(const std::vector<CellGroup> &groups, const std::vector<int32_t> &element_group,
                         const std::vector<int64_t> &element_region, const std::vector<int64_t> &element_offsets,
                         const Points3 &xyz, const Points3 &normals, const CellArrays &out) {
    for (const CellGroup &group : groups)
        for (size_t i = 0; i < group.n_cells * group.n_vertices; ++i)
            if (group.lattice_cells[i] < 0 || static_cast<size_t>(group.lattice_cells[i]) >= group.n_points)
                index_out_of_bounds(group.lattice_cells[i], 0, group.n_points);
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

    std::vector<size_t> next_cell(first_cell.begin(), first_cell.end() - 1);
    std::vector<size_t> next_entry(first_entry.begin(), first_entry.end() - 1);
    for (size_t e = 0; e < element_group.size(); ++e) {
        const size_t g = static_cast<size_t>(element_group[e]);
        const CellGroup &group = groups[g];
        const int64_t offset = element_offsets[e];
        const size_t cell = next_cell[g], entry = next_entry[g];
        int64_t *entries = out.connectivity + entry;
        if (group.measure) {
            // The element's block of points: its lattice's indices all lie inside.
            if (offset < 0 || static_cast<size_t>(offset) + group.n_points > xyz.n_rows)
                index_out_of_bounds(offset + static_cast<int64_t>(group.n_points) - 1, 0, xyz.n_rows);
            if (normals.data && static_cast<size_t>(offset) + group.n_points > normals.n_rows)
                index_out_of_bounds(offset + static_cast<int64_t>(group.n_points) - 1, 0, normals.n_rows);
        }
        const CheckedRows3 block{xyz.data + 3 * offset}, block_normals{normals.data ? normals.data + 3 * offset : nullptr};
        int64_t *offsets = out.offsets + cell;
        using detail::element_cells;
        using K = MeasureKind;
        switch (group.measure ? group.measure->kind : K::Volume) {
        case K::Volume:
            if (group.measure) element_cells<true, K::Volume>(group, offset, block, block_normals, entries, offsets, entry);
            else element_cells<false, K::Volume>(group, offset, block, block_normals, entries, offsets, entry);
            break;
        case K::AgainstZ:
            element_cells<true, K::AgainstZ>(group, offset, block, block_normals, entries, offsets, entry);
            break;
        case K::AlongNormal:
            element_cells<true, K::AlongNormal>(group, offset, block, block_normals, entries, offsets, entry);
            break;
        case K::Hexahedron:
            element_cells<true, K::Hexahedron>(group, offset, block, block_normals, entries, offsets, entry);
            break;
        case K::Wedge:
            element_cells<true, K::Wedge>(group, offset, block, block_normals, entries, offsets, entry);
            break;
        }
        if (out.regions) std::fill_n(out.regions + cell, group.n_cells, element_region[e]);
        std::fill_n(out.types + cell, group.n_cells, group.cell_type);
        next_entry[g] += group.n_cells * group.n_vertices;
        next_cell[g] += group.n_cells;
    }
    out.offsets[first_cell.back()] = static_cast<int64_t>(first_entry.back());
}

}  // namespace vorlan::kernels
