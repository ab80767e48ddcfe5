// Cell orientation: reorder the cells whose signed measure in physical space is negative.
#pragma once

#include "kernels/indices.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vorlan::kernels {

// What decides a cell's sign.
enum class MeasureKind {
    Volume,       // triple product of the edges from vertex 0 (tetrahedra)
    AgainstZ,     // z of the normal of vertices 0, 1, 2 (planar triangles)
    AlongNormal,  // normal of vertices 0, 1, 2 against a surface normal at vertex 0
    Hexahedron,   // Jacobian of the trilinear map at the centre, VTK's vertex order
    Wedge,        // Jacobian of the wedge's map at its centre, triangles 0, 1, 2 and 3, 4, 5
};

// How the cells of one type are checked. `positive` is the sign of the measure that counts as a
// positively oriented cell: for hexahedra and wedges that is whatever the VTK in use says of a
// reference cell, since VTK releases differ in how they number a wedge.
struct Measure {
    MeasureKind kind = MeasureKind::Volume;
    double positive = 1.0;
};

// Row-major coordinates of `n_rows` points, three per row; every row asked for is checked.
struct Points3 {
    const double *data = nullptr;
    size_t n_rows = 0;

    const double *row(int64_t index) const { return data + 3 * resolve_index(index, n_rows); }
};

// The same for rows that the caller has already checked (the points of one element's block).
struct CheckedRows3 {
    const double *data = nullptr;

    const double *row(int64_t index) const { return data + 3 * index; }
};

namespace detail {

struct Vec3 {
    double x, y, z;
};

inline Vec3 edge(const double *from, const double *to) { return {to[0] - from[0], to[1] - from[1], to[2] - from[2]}; }

inline Vec3 cross(const Vec3 &a, const Vec3 &b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline double dot(const Vec3 &a, const Vec3 &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The sum of the points `to` minus the sum of the points `from` of a cell (as many of each): a
// multiple of the derivative of the cell's map along the axis that leads from one side to the other.
template <size_t N, class Rows>
Vec3 axis(const int64_t *cell, const Rows &xyz, const size_t (&from)[N], const size_t (&to)[N]) {
    Vec3 sum{0.0, 0.0, 0.0};
    for (size_t i = 0; i < N; ++i) {
        Vec3 e = edge(xyz.row(cell[from[i]]), xyz.row(cell[to[i]]));
        sum = {sum.x + e.x, sum.y + e.y, sum.z + e.z};
    }
    return sum;
}

template <class Rows> double hexahedron_jacobian(const int64_t *cell, const Rows &xyz) {
    Vec3 along_x = axis(cell, xyz, {0, 3, 4, 7}, {1, 2, 5, 6});
    Vec3 along_y = axis(cell, xyz, {0, 1, 4, 5}, {3, 2, 7, 6});
    Vec3 along_z = axis(cell, xyz, {0, 1, 2, 3}, {4, 5, 6, 7});
    return dot(along_x, cross(along_y, along_z));
}

template <class Rows> double wedge_jacobian(const int64_t *cell, const Rows &xyz) {
    Vec3 along_first = axis(cell, xyz, {0, 3}, {1, 4});
    Vec3 along_second = axis(cell, xyz, {0, 3}, {2, 5});
    Vec3 along_axis = axis(cell, xyz, {0, 1, 2}, {3, 4, 5});
    return dot(cross(along_first, along_second), along_axis);
}

}  // namespace detail

// The fewest vertices a cell needs for `kind` to measure it.
inline size_t vertices_measured(MeasureKind kind) {
    switch (kind) {
    case MeasureKind::Volume:
        return 4;
    case MeasureKind::Hexahedron:
        return 8;
    case MeasureKind::Wedge:
        return 6;
    case MeasureKind::AgainstZ:
    case MeasureKind::AlongNormal:
        break;
    }
    return 3;
}

// The signed measure of one cell (its vertex indices `cell`, at least `vertices_measured(kind)`),
// its points' coordinates and normals given as rows (Points3 or CheckedRows3).
template <class Rows>
double signed_measure(const int64_t *cell, MeasureKind kind, const Rows &xyz, const Rows &normals) {
    using namespace detail;
    if (kind == MeasureKind::Hexahedron) return hexahedron_jacobian(cell, xyz);
    if (kind == MeasureKind::Wedge) return wedge_jacobian(cell, xyz);
    const double *p0 = xyz.row(cell[0]), *p1 = xyz.row(cell[1]), *p2 = xyz.row(cell[2]);
    Vec3 c = cross(edge(p0, p1), edge(p0, p2));
    switch (kind) {
    case MeasureKind::Volume:
        return dot(c, edge(p0, xyz.row(cell[3])));
    case MeasureKind::AgainstZ:
        return c.z;
    case MeasureKind::AlongNormal: {
        const double *m = normals.row(cell[0]);
        return dot(c, {m[0], m[1], m[2]});
    }
    case MeasureKind::Hexahedron:
    case MeasureKind::Wedge:
        break;
    }
    return 0.0;
}

// Turns a negative cell positive with the same points and faces: a hexahedron or wedge trades its
// two end faces (0, 1, 2, 3 with 4, 5, 6, 7; 0, 1, 2 with 3, 4, 5), any other cell reverses its
// vertices after vertex 0.
inline void reorder(int64_t *cell, size_t n_vertices, MeasureKind kind) {
    if (kind == MeasureKind::Hexahedron || kind == MeasureKind::Wedge) {
        const size_t half = vertices_measured(kind) / 2;
        std::swap_ranges(cell, cell + half, cell + half);
    } else {
        std::reverse(cell + 1, cell + n_vertices);
    }
}

// Reorders every cell whose measure, taken with `measure.positive`, is strictly negative (a
// degenerate or NaN measure leaves the cell alone). `cells` holds `n_cells` rows of `n_vertices` indices.
inline void orient_cells(int64_t *cells, size_t n_cells, size_t n_vertices, Measure measure, const Points3 &xyz,
                         const Points3 &normals) {
    const size_t needed = vertices_measured(measure.kind);
    if (n_cells == 0) return;
    if (n_vertices < needed) index_out_of_bounds(static_cast<int64_t>(needed - 1), 1, n_vertices);
    for (size_t c = 0; c < n_cells; ++c) {
        int64_t *cell = cells + c * n_vertices;
        if (measure.positive * signed_measure(cell, measure.kind, xyz, normals) < 0.0)
            reorder(cell, n_vertices, measure.kind);
    }
}

}  // namespace vorlan::kernels
