// Whether the cells of an unstructured grid (offsets, connectivity, cell types, polyhedron faces)
// can be walked safely: VTK's filters index points and cell layouts by these arrays without
// checking them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorlan::kernels {

// How many points a cell of a VTK cell type takes: exactly `least` when `exact`, else at least
// `least`. Types this table does not know are refused.
// Lagrange and Bezier cells take the point counts of their shape's orders instead.
enum class Shape { fixed, curve, triangle, quadrilateral, tetrahedron, hexahedron, wedge };

struct CellSize {
    bool known = false;
    bool exact = true;
    std::int64_t least = 0;
    Shape shape = Shape::fixed;
};

// Pyramids of Lagrange and Bezier cells have types but no cells that VTK makes of them.
inline CellSize cell_size(std::uint8_t type) {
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
        case 42: return {true, false, 4};   // polyhedron: its faces are checked apart
        case 68: case 75: return {true, false, 2, Shape::curve};          // Lagrange and Bezier curves
        case 69: case 76: return {true, false, 3, Shape::triangle};       // triangles
        case 70: case 77: return {true, false, 4, Shape::quadrilateral};  // quadrilaterals
        case 71: case 78: return {true, false, 4, Shape::tetrahedron};    // tetrahedra
        case 72: case 79: return {true, false, 8, Shape::hexahedron};     // hexahedra
        case 73: case 80: return {true, false, 6, Shape::wedge};          // wedges
        default: return {};
    }
}

namespace detail {

// Whether `count` is f(p) for some order p >= 1 of an increasing f.
template <class F>
bool is_count_of_order(std::int64_t count, F f) {
    for (std::int64_t p = 1;; ++p) {
        const std::int64_t n = f(p);
        if (n == count) return true;
        if (n > count) return false;
    }
}

// Whether a Lagrange or Bezier cell of `count` points fits its shape's orders: the orders that
// its point count gives, or the degrees stated for it (where a grid states them).
inline bool fits_orders(Shape shape, std::int64_t count, const double *degrees) {
    const auto degree = [&](int k) {
        const double d = degrees[k];
        return d >= 1 && d <= 1e6 && d == static_cast<double>(static_cast<std::int64_t>(d)) ? static_cast<std::int64_t>(d)
                                                                                            : std::int64_t(-1);
    };
    switch (shape) {
        case Shape::curve: return count >= 2 && (!degrees || count == degree(0) + 1);
        case Shape::triangle: return count == 7 || is_count_of_order(count, [](std::int64_t p) { return (p + 1) * (p + 2) / 2; });
        case Shape::tetrahedron:
            return count == 15 || is_count_of_order(count, [](std::int64_t p) { return (p + 1) * (p + 2) * (p + 3) / 6; });
        case Shape::quadrilateral:
            if (degrees) return degree(0) > 0 && degree(1) > 0 && count == (degree(0) + 1) * (degree(1) + 1);
            return is_count_of_order(count, [](std::int64_t p) { return (p + 1) * (p + 1); });
        case Shape::hexahedron:
            if (degrees)
                return degree(0) > 0 && degree(1) > 0 && degree(2) > 0 &&
                       count == (degree(0) + 1) * (degree(1) + 1) * (degree(2) + 1);
            return is_count_of_order(count, [](std::int64_t p) { return (p + 1) * (p + 1) * (p + 1); });
        case Shape::wedge:
            if (degrees)
                return degree(0) > 0 && degree(0) == degree(1) && degree(2) > 0 &&
                       count == (degree(0) + 1) * (degree(0) + 2) / 2 * (degree(2) + 1);
            return count == 21 || is_count_of_order(count, [](std::int64_t p) { return (p + 1) * (p + 1) * (p + 2) / 2; });
        case Shape::fixed:
        default: return true;
    }
}

}  // namespace detail

struct CellProblem {
    enum Kind { counts, offsets, type, size, point, orders, faces, face_point } kind;
    std::int64_t cell = 0;   // the cell at fault (offsets: the first offset that breaks the rule)
    std::int64_t value = 0;  // its type, its number of points, or the point it names
};

// The first fault of the cells, if any: offsets must hold one entry more than there are types,
// start at 0, never decrease and end at the connectivity's length; every cell must be of a
// known type (see `cell_size`) with a number of points that the type takes, and name points
// below `n_points`. `degrees` holds three orders a cell where the grid states them (Lagrange and
// Bezier cells), or is empty.
template <class Offset, class Id>
std::optional<CellProblem> first_cell_problem(std::span<const Offset> offsets, std::span<const Id> connectivity,
                                              std::span<const std::uint8_t> types, std::int64_t n_points,
                                              std::span<const double> degrees = {}) {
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
        const CellSize size = cell_size(types[i]);
        if (!size.known) return CellProblem{CellProblem::type, cell, types[i]};
        const auto begin = static_cast<std::size_t>(offsets[i]), end = static_cast<std::size_t>(offsets[i + 1]);
        const auto count = static_cast<std::int64_t>(end - begin);
        if (size.exact ? count != size.least : count < size.least) return CellProblem{CellProblem::size, cell, count};
        const double *cell_degrees = degrees.size() == 3 * n_cells ? degrees.data() + 3 * i : nullptr;
        if (size.shape != Shape::fixed && !detail::fits_orders(size.shape, count, cell_degrees))
            return CellProblem{CellProblem::orders, cell, count};
        for (std::size_t k = begin; k < end; ++k) {
            const auto id = static_cast<std::int64_t>(connectivity[k]);
            if (id < 0 || id >= n_points) return CellProblem{CellProblem::point, cell, id};
        }
    }
    return std::nullopt;
}

// The first fault of the polyhedron faces, if any: every polyhedron (type 42) must have a face
// list, naming faces that exist, each face naming only points of its own cell. `locations` are a
// cell array (offsets, ids) of face numbers for each cell, `faces` one of point ids for each face.
template <class Id>
std::optional<CellProblem> first_face_problem(std::span<const Id> offsets, std::span<const Id> connectivity,
                                              std::span<const std::uint8_t> types,
                                              std::span<const Id> location_offsets, std::span<const Id> locations,
                                              std::span<const Id> face_offsets, std::span<const Id> faces) {
    const std::size_t n_cells = types.size();
    const auto well_formed = [](std::span<const Id> ends, std::size_t length) {
        if (ends.empty()) return length == 0;
        if (ends[0] != 0) return false;
        for (std::size_t k = 1; k < ends.size(); ++k)
            if (ends[k] < ends[k - 1]) return false;
        return static_cast<std::uint64_t>(ends.back()) == length;
    };
    if (!well_formed(face_offsets, faces.size()) || !well_formed(location_offsets, locations.size()))
        return CellProblem{CellProblem::faces, 0, 0};
    const std::size_t n_faces = face_offsets.empty() ? 0 : face_offsets.size() - 1;
    const std::size_t n_located = location_offsets.empty() ? 0 : location_offsets.size() - 1;
    std::vector<Id> points;
    for (std::size_t i = 0; i < n_cells; ++i) {
        if (types[i] != 42) continue;
        const auto cell = static_cast<std::int64_t>(i);
        if (i >= n_located || location_offsets[i + 1] == location_offsets[i])
            return CellProblem{CellProblem::faces, cell, 0};
        points.assign(connectivity.begin() + static_cast<std::ptrdiff_t>(offsets[i]),
                      connectivity.begin() + static_cast<std::ptrdiff_t>(offsets[i + 1]));
        std::sort(points.begin(), points.end());
        for (auto k = location_offsets[i]; k < location_offsets[i + 1]; ++k) {
            const Id face = locations[static_cast<std::size_t>(k)];
            if (face < 0 || static_cast<std::uint64_t>(face) >= n_faces)
                return CellProblem{CellProblem::faces, cell, static_cast<std::int64_t>(face)};
            const auto f = static_cast<std::size_t>(face);
            for (auto j = face_offsets[f]; j < face_offsets[f + 1]; ++j) {
                const Id id = faces[static_cast<std::size_t>(j)];
                if (!std::binary_search(points.begin(), points.end(), id))
                    return CellProblem{CellProblem::face_point, cell, static_cast<std::int64_t>(id)};
            }
        }
    }
    return std::nullopt;
}

struct QuadratureProblem {
    enum Kind { nodes, points } kind;
    std::int64_t cell = 0;
    std::int64_t value = 0;  // the cell's number of points, or its first quadrature point
};

// The first cell whose quadrature scheme disagrees with the grid: `nodes` and `points` hold, for
// each cell type, the nodes and quadrature points of its definition (0 where there is none); a
// cell of a type with a definition must have as many points as the definition has nodes, and
// where `first_points` holds the index of each cell's first quadrature point in arrays of
// `tuples` tuples, its quadrature points must lie in them.
template <class Offset>
std::optional<QuadratureProblem> first_quadrature_problem(std::span<const Offset> offsets,
                                                          std::span<const std::uint8_t> types,
                                                          std::span<const std::int64_t, 256> nodes,
                                                          std::span<const std::int64_t, 256> points,
                                                          std::span<const double> first_points, std::int64_t tuples) {
    for (std::size_t i = 0; i < types.size() && i + 1 < offsets.size(); ++i) {
        const std::int64_t n_nodes = nodes[types[i]];
        if (n_nodes <= 0) continue;
        const auto cell = static_cast<std::int64_t>(i);
        const auto count = static_cast<std::int64_t>(offsets[i + 1] - offsets[i]);
        if (count != n_nodes) return QuadratureProblem{QuadratureProblem::nodes, cell, count};
        if (i >= first_points.size()) continue;
        const double first = first_points[i];
        if (!(first >= 0 && first + static_cast<double>(points[types[i]]) <= static_cast<double>(tuples)))
            return QuadratureProblem{QuadratureProblem::points, cell,
                                     std::fabs(first) < 9e18 ? static_cast<std::int64_t>(first) : -1};
    }
    return std::nullopt;
}

}  // namespace vorlan::kernels
