// Whether the cells of an unstructured grid (offsets, connectivity, cell types) can be walked
// safely: VTK's filters index points and cell layouts by these arrays without checking them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vorlan::kernels {

// How many points a cell of a VTK cell type takes: exactly `least` when `exact`, else at least
// `least`. Types this table does not know are refused.
struct CellSize {
    bool known = false;
    bool exact = true;
    std::int64_t least = 0;
};

// `all_kinds` admits polyhedra and Lagrange and Bezier cells, whose layouts (faces stored apart,
// orders and degrees) are not checked here.
inline CellSize cell_size(std::uint8_t type, bool all_kinds) {
    switch (type) {
        case 0: return {true, true, 0};     // empty cell
        case 1: return {true, true, 1};     // vertex
        case 2: return {true, false, 1};    // poly-vertex
        case 3: return {true, true, 2};     // line
        case 4: return {true, false, 2};    // poly-line
        case 5: return {true, true, 3};     // triangle
        case 6: return {true, false, 3};    // triangle strip
        case 7: return {true, false, 3};    // polygon
        case 8: case 9: case 10: return {true, true, 4};  // pixel, quad, tetra
        case 11: case 12: return {true, true, 8};         // voxel, hexahedron
        case 13: return {true, true, 6};    // wedge
        case 14: return {true, true, 5};    // pyramid
        case 15: return {true, true, 10};   // pentagonal prism
        case 16: return {true, true, 12};   // hexagonal prism
        case 21: return {true, true, 3};    // quadratic edge
        case 22: return {true, true, 6};    // quadratic triangle
        case 23: return {true, true, 8};    // quadratic quad
        case 24: return {true, true, 10};   // quadratic tetra
        case 25: return {true, true, 20};   // quadratic hexahedron
        case 26: return {true, true, 15};   // quadratic wedge
        case 27: return {true, true, 13};   // quadratic pyramid
        case 28: return {true, true, 9};    // biquadratic quad
        case 29: return {true, true, 27};   // triquadratic hexahedron
        case 30: return {true, true, 6};    // quadratic-linear quad
        case 31: return {true, true, 12};   // quadratic-linear wedge
        case 32: return {true, true, 18};   // biquadratic-quadratic wedge
        case 33: return {true, true, 24};   // biquadratic-quadratic hexahedron
        case 34: return {true, true, 7};    // biquadratic triangle
        case 35: return {true, true, 4};    // cubic line
        case 36: return {true, false, 6};   // quadratic polygon
        case 37: return {true, true, 19};   // triquadratic pyramid
        case 41: return {true, false, 4};   // convex point set
        case 42: return {all_kinds, false, 4};  // polyhedron
        case 68: case 75: return {all_kinds, false, 2};  // Lagrange and Bezier curves
        case 69: case 76: return {all_kinds, false, 3};  // triangles
        case 70: case 77: return {all_kinds, false, 4};  // quadrilaterals
        case 71: case 78: return {all_kinds, false, 4};  // tetrahedra
        case 72: case 79: return {all_kinds, false, 8};  // hexahedra
        case 73: case 80: return {all_kinds, false, 6};  // wedges
        case 74: case 81: return {all_kinds, false, 5};  // pyramids
        default: return {};
    }
}

struct CellProblem {
    enum Kind { counts, offsets, type, size, point } kind;
    std::int64_t cell = 0;   // the cell at fault (offsets: the first offset that breaks the rule)
    std::int64_t value = 0;  // its type, its number of points, or the point it names
};

// The first fault of the cells, if any: offsets must hold one entry more than there are types,
// start at 0, never decrease and end at the connectivity's length; every cell must be of a
// known type (see `cell_size`) with a number of points that the type takes, and name points
// below `n_points`.
template <class Offset, class Id>
std::optional<CellProblem> first_cell_problem(std::span<const Offset> offsets, std::span<const Id> connectivity,
                                              std::span<const std::uint8_t> types, std::int64_t n_points,
                                              bool all_kinds) {
    const std::size_t n_cells = types.size();
    if (offsets.empty()) {
        if (n_cells != 0 || !connectivity.empty()) return CellProblem{CellProblem::counts};
        return std::nullopt;
    }
    if (offsets.size() != n_cells + 1) return CellProblem{CellProblem::counts};
    if (offsets[0] != 0) return CellProblem{CellProblem::offsets, 0, static_cast<std::int64_t>(offsets[0])};
    for (std::size_t i = 0; i < n_cells; ++i) {
        if (offsets[i + 1] < offsets[i])
            return CellProblem{CellProblem::offsets, static_cast<std::int64_t>(i + 1),
                               static_cast<std::int64_t>(offsets[i + 1])};
    }
    if (static_cast<std::uint64_t>(offsets[n_cells]) != connectivity.size())
        return CellProblem{CellProblem::offsets, static_cast<std::int64_t>(n_cells),
                           static_cast<std::int64_t>(offsets[n_cells])};
    for (std::size_t i = 0; i < n_cells; ++i) {
        const auto cell = static_cast<std::int64_t>(i);
        const CellSize size = cell_size(types[i], all_kinds);
        if (!size.known) return CellProblem{CellProblem::type, cell, types[i]};
        const auto begin = static_cast<std::size_t>(offsets[i]), end = static_cast<std::size_t>(offsets[i + 1]);
        const auto count = static_cast<std::int64_t>(end - begin);
        if (size.exact ? count != size.least : count < size.least) return CellProblem{CellProblem::size, cell, count};
        for (std::size_t k = begin; k < end; ++k) {
            const auto id = static_cast<std::int64_t>(connectivity[k]);
            if (id < 0 || id >= n_points) return CellProblem{CellProblem::point, cell, id};
        }
    }
    return std::nullopt;
}

}  // namespace vorlan::kernels
