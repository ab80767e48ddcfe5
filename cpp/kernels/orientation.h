// Cell orientation: reverse the cells whose signed measure in physical space is negative.
#pragma once

#include "kernels/indices.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vorlan::kernels {

// What decides a cell's sign.
enum class Measure {
    Volume,       // triple product of the edges from vertex 0 (tetrahedra)
    AgainstZ,     // z of the normal of vertices 0, 1, 2 (planar triangles)
    AlongNormal,  // normal of vertices 0, 1, 2 against a surface normal at vertex 0
};

// Row-major coordinates of `n_rows` points, three per row.
struct Points3 {
    const double *data = nullptr;
    size_t n_rows = 0;

    const double *row(int64_t index) const { return data + 3 * resolve_index(index, n_rows); }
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

}  // namespace detail

// The signed measure of one cell (its vertex indices `cell`, at least 3 or 4 of them).
inline double signed_measure(const int64_t *cell, Measure measure, const Points3 &xyz, const Points3 &normals) {
    using namespace detail;
    const double *p0 = xyz.row(cell[0]), *p1 = xyz.row(cell[1]), *p2 = xyz.row(cell[2]);
    Vec3 c = cross(edge(p0, p1), edge(p0, p2));
    switch (measure) {
    case Measure::Volume:
        return dot(c, edge(p0, xyz.row(cell[3])));
    case Measure::AgainstZ:
        return c.z;
    case Measure::AlongNormal: {
        const double *m = normals.row(cell[0]);
        return dot(c, {m[0], m[1], m[2]});
    }
    }
    return 0.0;
}

// Reverses vertices 1..last of every cell whose measure is strictly negative (a degenerate or NaN
// measure leaves the cell alone). `cells` holds `n_cells` rows of `n_vertices` indices.
inline void orient_cells(int64_t *cells, size_t n_cells, size_t n_vertices, Measure measure, const Points3 &xyz,
                         const Points3 &normals) {
    const size_t needed = measure == Measure::Volume ? 4 : 3;
    if (n_cells == 0) return;
    if (n_vertices < needed) index_out_of_bounds(static_cast<int64_t>(needed - 1), 1, n_vertices);
    for (size_t c = 0; c < n_cells; ++c) {
        int64_t *cell = cells + c * n_vertices;
        if (signed_measure(cell, measure, xyz, normals) < 0.0) std::reverse(cell + 1, cell + n_vertices);
    }
}

}  // namespace vorlan::kernels
