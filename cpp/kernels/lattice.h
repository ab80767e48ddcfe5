// Reference lattices: NGSolve reference elements refined on integer coordinates into linear cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorlan::kernels {

// An integer lattice point: reference coordinates times the lattice scale.
using IntPoint = std::vector<int64_t>;

// floor((a + b) / 2) without overflowing; within a lattice the sum is even and the midpoint exact.
inline int64_t floor_half_sum(int64_t a, int64_t b) {
    return (a >> 1) + (b >> 1) + (a & b & 1);
}

// Midpoint of two lattice points, coordinates paired up to the shorter of the two.
inline IntPoint midpoint(const IntPoint &a, const IntPoint &b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    IntPoint m(n);
    for (size_t i = 0; i < n; ++i) m[i] = floor_half_sum(a[i], b[i]);
    return m;
}

// A cell as its vertices in order (3 for a triangle, 4 for a tetrahedron).
using IntCell = std::vector<IntPoint>;

namespace detail {

inline void refine_triangle_into(const IntPoint &a, const IntPoint &b, const IntPoint &c, int64_t levels,
                                 std::vector<IntCell> &out) {
    if (levels == 0) {
        out.push_back({a, b, c});
        return;
    }
    IntPoint ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
    // Depth first, the inner triangle last: the order fixes the lattice's point numbering.
    refine_triangle_into(a, ab, ca, levels - 1, out);
    refine_triangle_into(ab, b, bc, levels - 1, out);
    refine_triangle_into(ca, bc, c, levels - 1, out);
    refine_triangle_into(ab, bc, ca, levels - 1, out);
}

inline void refine_tetrahedron_into(const IntPoint &a, const IntPoint &b, const IntPoint &c, const IntPoint &d,
                                    int64_t levels, std::vector<IntCell> &out) {
    if (levels == 0) {
        out.push_back({a, b, c, d});
        return;
    }
    IntPoint ab = midpoint(a, b), ac = midpoint(a, c), ad = midpoint(a, d);
    IntPoint bc = midpoint(b, c), bd = midpoint(b, d), cd = midpoint(c, d);
    // Four corner children, then the inner octahedron cut around its diagonal ac-bd.
    refine_tetrahedron_into(a, ab, ac, ad, levels - 1, out);
    refine_tetrahedron_into(ab, b, bc, bd, levels - 1, out);
    refine_tetrahedron_into(ac, bc, c, cd, levels - 1, out);
    refine_tetrahedron_into(ad, bd, cd, d, levels - 1, out);
    refine_tetrahedron_into(ac, bd, ab, ad, levels - 1, out);
    refine_tetrahedron_into(ac, bd, ad, cd, levels - 1, out);
    refine_tetrahedron_into(ac, bd, cd, bc, levels - 1, out);
    refine_tetrahedron_into(ac, bd, bc, ab, levels - 1, out);
}

inline void require_levels(int64_t levels) {
    if (levels < 0) throw std::invalid_argument("levels must be >= 0, got " + std::to_string(levels));
}

}  // namespace detail

// Red refinement: 4**levels triangles, depth first.
inline std::vector<IntCell> refine_triangle(const IntCell &tri, int64_t levels) {
    detail::require_levels(levels);
    if (tri.size() != 3) throw std::invalid_argument("a triangle has 3 vertices");
    std::vector<IntCell> out;
    detail::refine_triangle_into(tri[0], tri[1], tri[2], levels, out);
    return out;
}

// Red refinement: 8**levels tetrahedra, depth first.
inline std::vector<IntCell> refine_tetrahedron(const IntCell &tet, int64_t levels) {
    detail::require_levels(levels);
    if (tet.size() != 4) throw std::invalid_argument("a tetrahedron has 4 vertices");
    std::vector<IntCell> out;
    detail::refine_tetrahedron_into(tet[0], tet[1], tet[2], tet[3], levels, out);
    return out;
}

// A refined reference element: points in reference coordinates (row-major, `dim` columns) and
// cells as point indices (row-major, `n_vertices` columns).
struct Lattice {
    size_t dim = 0;
    size_t n_vertices = 0;
    std::vector<double> points;
    std::vector<int64_t> cells;

    size_t n_points() const { return dim ? points.size() / dim : 0; }
    size_t n_cells() const { return n_vertices ? cells.size() / n_vertices : 0; }
};

// Collects distinct points in the order of first use, and cells that reference them.
class LatticeBuilder {
public:
    LatticeBuilder(int64_t scale, size_t dim) : scale_(scale), dim_(dim) {}

    int64_t point(const IntPoint &p) {
        auto [it, inserted] = index_.try_emplace(p, static_cast<int64_t>(order_.size()));
        if (inserted) order_.push_back(p);
        return it->second;
    }

    void add_cell(const IntCell &vertices) {
        if (n_vertices_ == 0) n_vertices_ = vertices.size();
        for (const IntPoint &p : vertices) cells_.push_back(point(p));
    }

    Lattice build() const {
        Lattice lattice;
        lattice.dim = dim_;
        lattice.n_vertices = n_vertices_;
        lattice.points.reserve(order_.size() * dim_);
        for (const IntPoint &p : order_)
            for (int64_t c : p) lattice.points.push_back(static_cast<double>(c) / static_cast<double>(scale_));
        lattice.cells = cells_;
        return lattice;
    }

private:
    int64_t scale_;
    size_t dim_;
    size_t n_vertices_ = 0;
    std::map<IntPoint, int64_t> index_;
    std::vector<IntPoint> order_;
    std::vector<int64_t> cells_;
};

// The element shapes that have a lattice.
enum class Shape { Segment, Triangle, Tetrahedron, Quadrilateral, Hexahedron, Prism, Pyramid };

// Largest subdivision whose lattice scale and coordinates fit the integer arithmetic.
inline constexpr int64_t max_subdivision = 61;

// The lattice of one shape at 2**subdivision cells per edge (a pyramid is never refined).
inline Lattice reference_lattice(Shape shape, int64_t subdivision) {
    if (subdivision < 0) throw std::invalid_argument("subdivision must be >= 0");
    if (shape == Shape::Pyramid) {
        LatticeBuilder builder(1, 3);
        builder.add_cell({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}});
        return builder.build();
    }
    if (subdivision > max_subdivision) throw std::overflow_error("subdivision too large for a lattice");
    const int64_t n = int64_t{1} << subdivision;
    switch (shape) {
    case Shape::Segment: {
        LatticeBuilder builder(n, 1);
        for (int64_t i = 0; i < n; ++i) builder.add_cell({{i}, {i + 1}});
        return builder.build();
    }
    case Shape::Triangle: {
        LatticeBuilder builder(n, 2);
        for (const IntCell &tri : refine_triangle({{n, 0}, {0, n}, {0, 0}}, subdivision)) builder.add_cell(tri);
        return builder.build();
    }
    case Shape::Tetrahedron: {
        LatticeBuilder builder(n, 3);
        for (const IntCell &tet : refine_tetrahedron({{n, 0, 0}, {0, n, 0}, {0, 0, n}, {0, 0, 0}}, subdivision))
            builder.add_cell(tet);
        return builder.build();
    }
    case Shape::Quadrilateral: {
        LatticeBuilder builder(n, 2);
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j < n; ++j) builder.add_cell({{i, j}, {i + 1, j}, {i + 1, j + 1}, {i, j + 1}});
        return builder.build();
    }
    case Shape::Hexahedron: {
        LatticeBuilder builder(n, 3);
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j < n; ++j)
                for (int64_t k = 0; k < n; ++k)
                    builder.add_cell({{i, j, k}, {i + 1, j, k}, {i + 1, j + 1, k}, {i, j + 1, k},
                                      {i, j, k + 1}, {i + 1, j, k + 1}, {i + 1, j + 1, k + 1}, {i, j + 1, k + 1}});
        return builder.build();
    }
    case Shape::Prism: {
        LatticeBuilder builder(n, 3);
        for (const IntCell &tri : refine_triangle({{n, 0}, {0, n}, {0, 0}}, subdivision))
            for (int64_t k = 0; k < n; ++k) {
                IntCell wedge;
                for (int64_t level : {k, k + 1})
                    for (const IntPoint &p : tri) wedge.push_back({p[0], p[1], level});
                builder.add_cell(wedge);
            }
        return builder.build();
    }
    case Shape::Pyramid:
        break;
    }
    throw std::logic_error("unknown lattice shape");
}

}  // namespace vorlan::kernels
