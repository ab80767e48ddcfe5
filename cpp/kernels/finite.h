// Extremes over finite values only: the bounds of a point set's finite points and the largest
// finite norm of an array's tuples, so that one infinite or NaN value spoils neither a camera fit
// nor a deformation scale.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <span>

namespace vorlan::kernels {

struct FiniteBounds {
    // xmin, xmax, ymin, ymax, zmin, zmax of the points whose three coordinates are all finite.
    std::array<double, 6> bounds{};
    bool any = false;  // false when no point is finite; `bounds` is then meaningless
};

// `xyz` holds n points row by row, three coordinates each.
inline FiniteBounds finite_bounds(std::span<const double> xyz) {
    FiniteBounds out;
    for (std::size_t i = 0; i + 2 < xyz.size(); i += 3) {
        const double *p = xyz.data() + i;
        if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) continue;
        for (std::size_t axis = 0; axis < 3; ++axis) {
            double &low = out.bounds[2 * axis];
            double &high = out.bounds[2 * axis + 1];
            if (!out.any) {
                low = high = p[axis];
            } else if (p[axis] < low) {
                low = p[axis];
            } else if (p[axis] > high) {
                high = p[axis];
            }
        }
        out.any = true;
    }
    return out;
}

struct FiniteNorm {
    double largest = 0.0;     // the largest Euclidean norm of a tuple whose components are all finite
    bool all_finite = true;   // whether every component of every tuple is finite
};

// The norm of finite components whose squares overflow, computed on components scaled by the largest.
inline double scaled_norm(std::span<const double> tuple) {
    double scale = 0.0;
    for (double v : tuple) scale = std::fmax(scale, std::fabs(v));
    double sum = 0.0;
    for (double v : tuple) sum += (v / scale) * (v / scale);
    return scale * std::sqrt(sum);
}

// `values` holds tuples of `width` components row by row.
inline FiniteNorm largest_finite_norm(std::span<const double> values, std::size_t width) {
    FiniteNorm out;
    if (width == 0) return out;
    for (std::size_t i = 0; i + width <= values.size(); i += width) {
        double sum = 0.0;
        bool finite = true;
        for (std::size_t k = 0; k < width; ++k) {
            const double v = values[i + k];
            finite = finite && std::isfinite(v);
            sum += v * v;
        }
        if (!finite) {
            out.all_finite = false;
            continue;
        }
        const double norm = std::isfinite(sum) ? std::sqrt(sum) : scaled_norm(values.subspan(i, width));
        if (norm > out.largest) out.largest = norm;
    }
    return out;
}

}  // namespace vorlan::kernels
