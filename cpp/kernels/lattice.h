// Reference lattices: NGSolve reference elements refined on integer coordinates into linear cells.
#pragma once

#include <cmath>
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

}  // namespace detail

// Largest subdivision (or number of refinement levels) whose lattice scale and coordinates fit the
// integer arithmetic.
inline constexpr int64_t max_subdivision = 61;

// Refinement levels as the refinements take them: at least 0, at most `max_subdivision`, so that
// the recursion stays as shallow as a lattice's.
inline void require_levels(int64_t levels) {
    if (levels < 0) throw std::invalid_argument("levels must be >= 0, got " + std::to_string(levels));
    if (levels > max_subdivision)
        throw std::overflow_error("levels must be <= " + std::to_string(max_subdivision) + ", got " +
                                  std::to_string(levels));
}

// Red refinement: 4**levels triangles, depth first.
inline std::vector<IntCell> refine_triangle(const IntCell &tri, int64_t levels) {
    require_levels(levels);
    if (tri.size() != 3) throw std::invalid_argument("a triangle has 3 vertices");
    std::vector<IntCell> out;
    detail::refine_triangle_into(tri[0], tri[1], tri[2], levels, out);
    return out;
}

// Red refinement: 8**levels tetrahedra, depth first.
inline std::vector<IntCell> refine_tetrahedron(const IntCell &tet, int64_t levels) {
    require_levels(levels);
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

// The size of a lattice, told without building it: floating-point counts, exact up to 2**53 and
// finite for every subdivision up to `max_subdivision`, so that a lattice far too large to build can
// still be measured (and refused) before anything is allocated.
struct LatticeSize {
    double points = 0.0;
    double cells = 0.0;
    size_t n_vertices = 0;  // per cell
    size_t dim = 0;         // coordinates per point
};

inline LatticeSize lattice_size(Shape shape, int64_t subdivision) {
    if (shape == Shape::Pyramid) return {5.0, 1.0, 5, 3};
    if (subdivision < 0 || subdivision > max_subdivision)
        throw std::invalid_argument("subdivision out of range for a lattice size");
    const double n = std::ldexp(1.0, static_cast<int>(subdivision));
    switch (shape) {
    case Shape::Segment: return {n + 1, n, 2, 1};
    case Shape::Triangle: return {(n + 1) * (n + 2) / 2, n * n, 3, 2};
    case Shape::Tetrahedron: return {(n + 1) * (n + 2) * (n + 3) / 6, n * n * n, 4, 3};
    case Shape::Quadrilateral: return {(n + 1) * (n + 1), n * n, 4, 2};
    case Shape::Hexahedron: return {(n + 1) * (n + 1) * (n + 1), n * n * n, 8, 3};
    case Shape::Prism: return {(n + 1) * (n + 2) / 2 * (n + 1), n * n * n, 6, 3};
    case Shape::Pyramid: break;
    }
    throw std::logic_error("unknown lattice shape");
}

// Bytes of one cell of a refinement's result (an IntCell of `n_vertices` IntPoints of `dim`
// coordinates, as the standard library lays out nested vectors: each vector 24 bytes plus its
// heap block, a block at least 32 bytes with its 16 bytes of bookkeeping).
inline double refined_cell_bytes(size_t n_vertices, size_t dim) {
    auto block = [](double payload) { return payload + 16.0 < 32.0 ? 32.0 : payload + 16.0; };
    return 24.0 + block(24.0 * static_cast<double>(n_vertices)) +
           static_cast<double>(n_vertices) * block(8.0 * static_cast<double>(dim));
}

// Peak bytes that building a lattice takes: the refined cells (triangles for prisms), the
// builder's map from points to indices (a tree node and its key per point) and its cell list
// (which grows by doubling), and the lattice's arrays twice (built, then handed to NumPy).
inline double lattice_build_bytes(Shape shape, int64_t subdivision) {
    const LatticeSize size = lattice_size(shape, subdivision);
    double refined = 0.0;
    if (shape == Shape::Triangle || shape == Shape::Prism)
        refined = lattice_size(Shape::Triangle, subdivision).cells * refined_cell_bytes(3, 2);
    else if (shape == Shape::Tetrahedron)
        refined = size.cells * refined_cell_bytes(4, 3);
    const double dim = static_cast<double>(size.dim), vertices = static_cast<double>(size.n_vertices);
    const double per_point = 64.0 + 32.0 + (24.0 + 32.0) + 2 * 8.0 * dim;
    const double per_cell = 3 * 8.0 * vertices + 2 * 8.0 * vertices;
    return refined + size.points * per_point + size.cells * per_cell;
}

// The lattice of one shape at 2**subdivision cells per edge (a pyramid is never refined).
inline Lattice reference_lattice(Shape shape, int64_t subdivision) {
    if (subdivision < 0) throw std::invalid_argument("subdivision must be >= 0");
    if (shape == Shape::Pyramid) {
        LatticeBuilder builder(1, 3);
        builder.add_cell({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}});
        return builder.build();
    }
    if (subdivision > max_subdivision)
        throw std::overflow_error("subdivision must be <= " + std::to_string(max_subdivision) + ", got " +
                                  std::to_string(subdivision));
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
