// Tensor invariants and cycle peaks over row-major 3x3 tensors: symmetric parts, deviator products,
// von Mises values, principal values, and the extremes of a harmonic tensor over one cycle.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <vector>

namespace vorlan::tensors {

inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The six independent entries of a symmetric 3x3 tensor.
struct Sym3 {
    double xx, yy, zz, xy, xz, yz;
};

// 0.5 (t + t^T) of one row-major tensor.
inline Sym3 symmetric_part(const double *t) {
    return {t[0], t[4], t[8], 0.5 * (t[1] + t[3]), 0.5 * (t[2] + t[6]), 0.5 * (t[5] + t[7])};
}

inline Sym3 combine(const Sym3 &a, double ca, const Sym3 &b, double cb) {
    return {a.xx * ca - b.xx * cb, a.yy * ca - b.yy * cb, a.zz * ca - b.zz * cb,
            a.xy * ca - b.xy * cb, a.xz * ca - b.xz * cb, a.yz * ca - b.yz * cb};
}

// 3/2 dev(a):dev(b) of two row-major tensors.
inline double deviator_product(const double *a, const double *b) {
    double mean_a = (a[0] + a[4] + a[8]) / 3.0, mean_b = (b[0] + b[4] + b[8]) / 3.0;
    double sum = 0.0;
    for (int k = 0; k < 9; ++k) {
        bool diagonal = k % 4 == 0;
        sum += (diagonal ? a[k] - mean_a : a[k]) * (diagonal ? b[k] - mean_b : b[k]);
    }
    return 1.5 * sum;
}

// The same for symmetric tensors (each off-diagonal entry stands twice in the full contraction).
inline double deviator_product(const Sym3 &a, const Sym3 &b) {
    double mean_a = (a.xx + a.yy + a.zz) / 3.0, mean_b = (b.xx + b.yy + b.zz) / 3.0;
    double diagonal = (a.xx - mean_a) * (b.xx - mean_b) + (a.yy - mean_a) * (b.yy - mean_b) +
                      (a.zz - mean_a) * (b.zz - mean_b);
    double off_diagonal = a.xy * b.xy + a.xz * b.xz + a.yz * b.yz;
    return 1.5 * (diagonal + 2.0 * off_diagonal);
}

// sqrt(max(value, 0)), with NaN passed through as a maximum that propagates NaN does.
inline double clamped_root(double value) { return std::isnan(value) ? value : std::sqrt(std::max(value, 0.0)); }

inline bool all_finite(const Sym3 &s) {
    return std::isfinite(s.xx) && std::isfinite(s.yy) && std::isfinite(s.zz) && std::isfinite(s.xy) &&
           std::isfinite(s.xz) && std::isfinite(s.yz);
}

// What to divide the entries by before the closed form, so that none of its squares and cubes
// overflows or underflows: 1 for finite entries of moderate size (the common case, left as they
// stand), else the largest magnitude; 0 for the zero tensor and NaN when an entry is not finite.
inline double working_scale(const Sym3 &s) {
    double largest = std::max(std::max(std::max(std::fabs(s.xx), std::fabs(s.yy)), std::fabs(s.zz)),
                              std::max(std::max(std::fabs(s.xy), std::fabs(s.xz)), std::fabs(s.yz)));
    double probe = s.xx + s.yy + s.zz + s.xy + s.xz + s.yz;  // NaN if any entry is, which max() drops
    if (largest > 1e-90 && largest < 1e90 && !std::isnan(probe)) return 1.0;
    if (!all_finite(s)) return nan;
    return largest;
}

inline Sym3 scaled(const Sym3 &s, double scale) {
    if (scale == 1.0) return s;
    return {s.xx / scale, s.yy / scale, s.zz / scale, s.xy / scale, s.xz / scale, s.yz / scale};
}

// Eigenvalues in ascending order by cyclic Jacobi rotations: slower than the closed form, but exact
// to rounding when eigenvalues (nearly) coincide. Expects entries of moderate size (callers scale).
inline std::array<double, 3> jacobi_eigenvalues(const Sym3 &s) {
    double a[3][3] = {{s.xx, s.xy, s.xz}, {s.xy, s.yy, s.yz}, {s.xz, s.yz, s.zz}};
    constexpr int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int sweep = 0; sweep < 32; ++sweep) {
        double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
        double diagonal = a[0][0] * a[0][0] + a[1][1] * a[1][1] + a[2][2] * a[2][2];
        if (off <= 1e-36 * (diagonal + off)) break;
        for (const auto &pair : pairs) {
            int p = pair[0], q = pair[1], r = 3 - p - q;
            double apq = a[p][q];
            if (apq == 0.0) continue;
            double theta = (a[q][q] - a[p][p]) / (2.0 * apq);
            double t = std::fabs(theta) > 1e150 ? 0.5 / theta
                                                 : std::copysign(1.0, theta) /
                                                       (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
            double c = 1.0 / std::sqrt(t * t + 1.0), sn = t * c;
            a[p][p] -= t * apq;
            a[q][q] += t * apq;
            a[p][q] = a[q][p] = 0.0;
            double arp = a[r][p], arq = a[r][q];
            a[r][p] = a[p][r] = c * arp - sn * arq;
            a[r][q] = a[q][r] = sn * arp + c * arq;
        }
    }
    std::array<double, 3> values = {a[0][0], a[1][1], a[2][2]};
    std::sort(values.begin(), values.end());
    return values;
}

// The trigonometric closed form of a symmetric 3x3 eigenproblem: the eigenvalues are
// mean + 2 radius cos(angle + 2 pi k / 3), where cos(3 angle) = det(deviator) / (2 radius^3).
struct ClosedForm {
    double mean, radius, cos_3angle;
};

inline ClosedForm closed_form(const Sym3 &s) {
    constexpr double third = 1.0 / 3.0, sixth = 1.0 / 6.0;
    double mean = (s.xx + s.yy + s.zz) * third;
    double dxx = s.xx - mean, dyy = s.yy - mean, dzz = s.zz - mean;
    double squares = dxx * dxx + dyy * dyy + dzz * dzz + 2.0 * (s.xy * s.xy + s.xz * s.xz + s.yz * s.yz);
    double radius = std::sqrt(squares * sixth);
    double det = dxx * (dyy * dzz - s.yz * s.yz) - s.xy * (s.xy * dzz - s.yz * s.xz) +
                 s.xz * (s.xy * s.yz - dyy * s.xz);
    // A radius so small against the entries that its cube underflows leaves every eigenvalue at the
    // mean to rounding, whatever the angle.
    double cube = 2.0 * radius * radius * radius;
    return {mean, radius, cube > 0.0 ? std::clamp(det / cube, -1.0, 1.0) : 0.0};
}

// How close cos(3 angle) may come to -1 or +1 before the closed form loses accuracy (two
// eigenvalues then nearly coincide) and Jacobi rotations take over.
inline constexpr double near_double_root = 1e-6;

// The same bound for the block solver, whose deflation is cheap enough to take over earlier.
inline constexpr double near_double_root_of_block = 1e-3;

// cos(acos(r) / 3), the largest root c of 4 c^3 - 3 c = r, without the arccosine and cosine: a
// polynomial in s = sqrt((1 + r) / 2), in which the root is smooth over all of [-1, 1], comes within
// 2.1e-10 of it, and one Newton step on the cubic takes it to rounding while r stays clear of -1.
inline double cos_third_angle(double r) {
    double s = std::sqrt(0.5 * (1.0 + r));
    double c = 0.5000000002086374 +
               s * (0.57735024070258 +
               s * (-0.11111014589528578 +
               s * (0.053444116259904646 +
               s * (-0.032807468832480154 +
               s * (0.022307111980378495 +
               s * (-0.015264632905918238 +
               s * (0.00937203507294433 +
               s * (-0.004491138899620889 +
               s * (0.0014097158657143494 +
               s * -0.0002098337090435851)))))))));
    double square = c * c;
    return c - (c * (4.0 * square - 3.0) - r) / (12.0 * square - 3.0);
}

inline void sort3(double &a, double &b, double &c) {
    double low = std::min(a, b), high = std::max(a, b);
    a = std::min(low, c);
    double upper = std::max(low, c);
    b = std::min(high, upper);
    c = std::max(high, upper);
}

struct Vec3 {
    double x, y, z;
};

inline double dot(const Vec3 &a, const Vec3 &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(const Vec3 &a, const Vec3 &b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline Vec3 times(const Sym3 &s, const Vec3 &v) {
    return {s.xx * v.x + s.xy * v.y + s.xz * v.z, s.xy * v.x + s.yy * v.y + s.yz * v.z,
            s.xz * v.x + s.yz * v.y + s.zz * v.z};
}

// The longest of three vectors and its squared length, chosen without branches.
inline Vec3 longest(const Vec3 &a, const Vec3 &b, const Vec3 &c, double &length2) {
    const double la = dot(a, a), lb = dot(b, b), lc = dot(c, c);
    const bool b_over_c = lb >= lc;
    const Vec3 bc{b_over_c ? b.x : c.x, b_over_c ? b.y : c.y, b_over_c ? b.z : c.z};
    const double lbc = b_over_c ? lb : lc;
    const bool a_wins = la >= lbc;
    length2 = a_wins ? la : lbc;
    return {a_wins ? a.x : bc.x, a_wins ? a.y : bc.y, a_wins ? a.z : bc.z};
}

// cos(acos(r) / 3) for r within near_double_root below 1: with x = 1 - r (exact there), the root
// 1 - y of 4 c^3 - 3 c = r has y = x/9 + 4 x^2/243 + 28 x^3/6561 + O(x^4), the rest below 1e-24.
inline double cos_third_angle_near_one(double r) {
    const double x = 1.0 - r;
    return 1.0 - x * (1.0 / 9.0 + x * (4.0 / 243.0 + x * (28.0 / 6561.0)));
}

// The simple eigenvalue of the deflation, as a multiple of the radius away from the mean.
inline double simple_root(const ClosedForm &form) {
    const double sign = form.cos_3angle >= 0.0 ? 1.0 : -1.0, r = sign * form.cos_3angle;
    return sign * 2.0 * (1.0 - r < near_double_root ? cos_third_angle_near_one(r) : cos_third_angle(r));
}

// Ascending eigenvalues of a moderate tensor whose closed form lies near a double root. The simple
// eigenvalue, which stands about three radii apart from the other two, comes from the closed form,
// where it is well conditioned (for cos(3 angle) near -1 as the largest eigenvalue of the negated
// deviator). The close pair are the eigenvalues of the tensor restricted to the plane orthogonal to
// the simple one's eigenvector, whose 2x2 formula keeps their gap exact to rounding however small it
// is: the longest row p of deviator - simple I lies in that plane, and so does q = n x p for the
// eigenvector n (the longest cross product of two such rows). The work runs on the deviator divided
// by the radius, whose entries are of order one. False when the plane is not found. `simple` is
// `simple_root(form)`, given by callers that work out many at once.
inline bool deflated_eigenvalues(const Sym3 &s, const ClosedForm &form, double simple, std::array<double, 3> &values) {
    const double per_radius = 1.0 / form.radius;
    const Sym3 d{(s.xx - form.mean) * per_radius, (s.yy - form.mean) * per_radius, (s.zz - form.mean) * per_radius,
                 s.xy * per_radius,               s.xz * per_radius,               s.yz * per_radius};
    const Vec3 r0{d.xx - simple, d.xy, d.xz}, r1{d.xy, d.yy - simple, d.yz}, r2{d.xz, d.yz, d.zz - simple};
    double normal2 = 0.0, p2 = 0.0;
    const Vec3 normal = longest(cross(r0, r1), cross(r0, r2), cross(r1, r2), normal2);
    const Vec3 p = longest(r0, r1, r2, p2);
    const Vec3 q = cross(normal, p);
    const double q2 = dot(q, q);
    if (!(normal2 > 0.0 && p2 > 0.0 && q2 > 0.0 && q2 < 1e300)) return false;
    const Vec3 dp = times(d, p);
    const double b11 = dot(p, dp) / p2, b22 = dot(q, times(d, q)) / q2, b12 = dot(q, dp);
    const double pair_mean = 0.5 * (b11 + b22), half_difference = 0.5 * (b11 - b22);
    const double half_gap = std::sqrt(half_difference * half_difference + b12 * b12 / (p2 * q2));
    double low = form.mean + form.radius * (pair_mean - half_gap),
           high = form.mean + form.radius * (pair_mean + half_gap), other = form.mean + form.radius * simple;
    sort3(low, high, other);
    values = {low, high, other};
    return true;
}

inline bool deflated_eigenvalues(const Sym3 &s, const ClosedForm &form, std::array<double, 3> &values) {
    return deflated_eigenvalues(s, form, simple_root(form), values);
}

// Eigenvalues of a symmetric tensor in ascending order; NaN all three when an entry is not finite.
inline std::array<double, 3> eigenvalues(const Sym3 &s) {
    double scale = working_scale(s);
    if (std::isnan(scale)) return {nan, nan, nan};
    if (scale == 0.0) return {0.0, 0.0, 0.0};
    Sym3 unit = scaled(s, scale);
    ClosedForm form = closed_form(unit);
    std::array<double, 3> values;
    if (1.0 - std::fabs(form.cos_3angle) < near_double_root) {
        if (!deflated_eigenvalues(unit, form, values)) values = jacobi_eigenvalues(unit);
    } else {
        // With the angle in [0, pi/3], cos(angle + 2 pi / 3) = -c / 2 - (sqrt(3) / 2) sin(angle).
        double c = cos_third_angle(form.cos_3angle);
        double sine = std::sqrt(std::max(1.0 - c * c, 0.0));
        double largest = form.mean + 2.0 * form.radius * c;
        double smallest = form.mean - form.radius * (c + std::numbers::sqrt3 * sine);
        double middle = 3.0 * form.mean - largest - smallest;
        values = {smallest, middle, largest};
        std::sort(values.begin(), values.end());
    }
    if (scale != 1.0)
        for (double &value : values) value *= scale;
    return values;
}

// The largest eigenvalue alone: only a near-double largest root needs Jacobi rotations.
inline double largest_eigenvalue(const Sym3 &s) {
    double scale = working_scale(s);
    if (std::isnan(scale)) return nan;
    if (scale == 0.0) return 0.0;
    Sym3 unit = scaled(s, scale);
    ClosedForm form = closed_form(unit);
    double largest = 1.0 + form.cos_3angle < near_double_root
                         ? jacobi_eigenvalues(unit)[2]
                         : form.mean + 2.0 * form.radius * cos_third_angle(form.cos_3angle);
    return largest * scale;
}

// ---- loops over n row-major tensors (9 doubles each) ----

inline void symmetric_parts(const double *t, std::size_t n, double *out) {
    for (std::size_t i = 0; i < n; ++i, t += 9, out += 9) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) out[3 * r + c] = 0.5 * (t[3 * r + c] + t[3 * c + r]);
    }
}

inline void deviator_products(const double *a, const double *b, std::size_t n, double *out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = deviator_product(a + 9 * i, b + 9 * i);
}

inline double von_mises(const double *t) {
    Sym3 s = symmetric_part(t);
    return clamped_root(deviator_product(s, s));
}

inline void von_mises_values(const double *t, std::size_t n, double *out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = von_mises(t + 9 * i);
}

// Finite entries of moderate size, or all zero: the closed form takes them as they stand, and so
// every combination a cos - b sin of two such tensors.
inline bool moderate(const Sym3 &s) {
    double scale = working_scale(s);
    return scale == 1.0 || scale == 0.0;
}

// Ascending eigenvalues of up to `block` symmetric tensors at a time. The closed forms run in
// stages over the whole block, so that the long chains of roots and divisions of different tensors
// overlap; tensors the closed form does not suit (near a double root, not moderate) are then
// solved one by one.
class BlockEigensolver {
public:
    static constexpr std::size_t block = 64;
    static_assert(block <= 256, "the lists of one block number its tensors in bytes");

    // values[3 i], values[3 i + 1], values[3 i + 2] for tensors[i], i < count <= block.
    void solve(const Sym3 *tensors, std::size_t count, double *values) {
        // The tensors the closed form suits, and the others, each listed in order, so that neither
        // kind does the other's work.
        std::size_t n_closed = 0, n_other = 0;
        for (std::size_t i = 0; i < count; ++i) {
            ClosedForm form = closed_form(tensors[i]);
            mean_[i] = form.mean;
            radius_[i] = form.radius;
            cos_3angle_[i] = form.cos_3angle;
            moderate_[i] = moderate(tensors[i]);
            const bool closed = moderate_[i] && 1.0 - std::fabs(form.cos_3angle) >= near_double_root_of_block;
            closed_list_[n_closed] = static_cast<unsigned char>(i);
            other_list_[n_other] = static_cast<unsigned char>(i);
            n_closed += closed ? 1 : 0;
            n_other += closed ? 0 : 1;
        }
        for (std::size_t j = 0; j < n_closed; ++j) {
            const std::size_t i = closed_list_[j];
            // With the angle in [0, pi/3], cos(angle + 2 pi / 3) = -c / 2 - (sqrt(3) / 2) sin(angle).
            double c = cos_third_angle(cos_3angle_[i]);
            double sine = std::sqrt(std::max(1.0 - c * c, 0.0));
            double largest = mean_[i] + 2.0 * radius_[i] * c;
            double smallest = mean_[i] - radius_[i] * (c + std::numbers::sqrt3 * sine);
            double middle = 3.0 * mean_[i] - largest - smallest;
            sort3(smallest, middle, largest);
            values[3 * i] = smallest;
            values[3 * i + 1] = middle;
            values[3 * i + 2] = largest;
        }
        // The simple roots first, in a stage of their own: their long chains of one tensor and the
        // next then overlap.
        for (std::size_t j = 0; j < n_other; ++j) {
            const std::size_t i = other_list_[j];
            simple_[i] = simple_root({mean_[i], radius_[i], cos_3angle_[i]});
        }
        for (std::size_t j = 0; j < n_other; ++j) {
            const std::size_t i = other_list_[j];
            std::array<double, 3> exact;
            if (!moderate_[i] ||
                !deflated_eigenvalues(tensors[i], {mean_[i], radius_[i], cos_3angle_[i]}, simple_[i], exact))
                exact = eigenvalues(tensors[i]);
            std::copy(exact.begin(), exact.end(), values + 3 * i);
        }
    }

private:
    double mean_[block], radius_[block], cos_3angle_[block], simple_[block];
    bool moderate_[block];
    unsigned char closed_list_[block], other_list_[block];
};

// Calls `use(first, count, symmetric parts, eigenvalues)` for consecutive blocks of the n tensors.
template <class Use>
void for_each_block(const double *t, std::size_t n, Use use) {
    BlockEigensolver solver;
    Sym3 parts[BlockEigensolver::block];
    double values[3 * BlockEigensolver::block];
    for (std::size_t first = 0; first < n; first += BlockEigensolver::block) {
        std::size_t count = std::min(BlockEigensolver::block, n - first);
        for (std::size_t i = 0; i < count; ++i) parts[i] = symmetric_part(t + 9 * (first + i));
        solver.solve(parts, count, values);
        use(first, count, parts, values);
    }
}

// (n, 3) rows of ascending principal values.
inline void principal_values(const double *t, std::size_t n, double *out) {
    for_each_block(t, n, [out](std::size_t first, std::size_t count, const Sym3 *, const double *values) {
        std::copy(values, values + 3 * count, out + 3 * first);
    });
}

inline void derived_quantities(const double *t, std::size_t n, double *von_mises_out, double *max_out,
                               double *min_out) {
    for_each_block(t, n, [&](std::size_t first, std::size_t count, const Sym3 *parts, const double *values) {
        for (std::size_t i = 0; i < count; ++i) {
            von_mises_out[first + i] = clamped_root(deviator_product(parts[i], parts[i]));
            max_out[first + i] = values[3 * i + 2];
            min_out[first + i] = values[3 * i];
        }
    });
}

// The exact maximum of the von Mises value of re cos(phi) - im sin(phi) over phi: the largest
// eigenvalue of the quadratic form [[qa, -qab], [-qab, qb]] in (cos phi, sin phi).
inline void peak_von_mises(const double *re, const double *im, std::size_t n, double *out) {
    for (std::size_t i = 0; i < n; ++i) {
        Sym3 a = symmetric_part(re + 9 * i), b = symmetric_part(im + 9 * i);
        double qa = deviator_product(a, a), qb = deviator_product(b, b), qab = deviator_product(a, b);
        // hypot keeps the squares of large values from overflowing, but hypot(inf, NaN) is inf where
        // the root of the sum of squares is NaN: a NaN term must stay NaN
        double half_difference = 0.5 * (qa - qb);
        double radius = std::isnan(half_difference) || std::isnan(qab) ? nan : std::hypot(half_difference, qab);
        double largest = 0.5 * (qa + qb) + radius;
        out[i] = clamped_root(largest);
    }
}

// The refined maximum of one periodic signal sampled at k equal phases: the vertex of the parabola
// through the best sample (the first of equal maxima, NaN counting as the largest) and its two
// neighbours, wrapping around the cycle. The arithmetic follows the vectorised form operation by
// operation, so NaN and infinity come out as they do there.
inline double peak_over_cycle(const double *row, std::size_t k) {
    std::size_t best = 0;
    if (!std::isnan(row[0])) {
        for (std::size_t j = 1; j < k; ++j) {
            if (std::isnan(row[j])) {
                best = j;
                break;
            }
            if (row[j] > row[best]) best = j;
        }
    }
    double left = row[(best + k - 1) % k], mid = row[best], right = row[(best + 1) % k];
    double curvature = left - 2.0 * mid + right;
    double shift = curvature < 0.0 ? 0.5 * (left - right) / curvature : 0.0;
    return mid - 0.25 * (left - right) * shift;
}

inline void peaks_over_cycle(const double *samples, std::size_t n, std::size_t k, double *out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = peak_over_cycle(samples + k * i, k);
}

// The largest principal value of a cos(phi_j) - b sin(phi_j) at every phase. The closed form runs
// in stages over all phases at once, so that the long chains of roots and divisions of different
// phases overlap; the few phases near a double largest root are then redone by Jacobi rotations.
class PhaseSampler {
public:
    explicit PhaseSampler(std::size_t phases)
        : cosines_(phases), sines_(phases), mean_(phases), radius_(phases), cos_3angle_(phases) {
        double step = 2.0 * std::numbers::pi / static_cast<double>(phases);
        for (std::size_t j = 0; j < phases; ++j) {
            double phase = static_cast<double>(j) * step;
            cosines_[j] = std::cos(phase);
            sines_[j] = std::sin(phase);
        }
    }

    void largest(const Sym3 &a, const Sym3 &b, double *samples) {
        std::size_t phases = cosines_.size();
        if (!moderate(a) || !moderate(b)) {
            for (std::size_t j = 0; j < phases; ++j) samples[j] = largest_eigenvalue(at(a, b, j));
            return;
        }
        for (std::size_t j = 0; j < phases; ++j) {
            ClosedForm form = closed_form(at(a, b, j));
            mean_[j] = form.mean;
            radius_[j] = form.radius;
            cos_3angle_[j] = form.cos_3angle;
        }
        for (std::size_t j = 0; j < phases; ++j)
            samples[j] = mean_[j] + 2.0 * radius_[j] * cos_third_angle(cos_3angle_[j]);
        for (std::size_t j = 0; j < phases; ++j)
            if (1.0 + cos_3angle_[j] < near_double_root) samples[j] = jacobi_eigenvalues(at(a, b, j))[2];
    }

private:
    Sym3 at(const Sym3 &a, const Sym3 &b, std::size_t j) const { return combine(a, cosines_[j], b, sines_[j]); }

    std::vector<double> cosines_, sines_, mean_, radius_, cos_3angle_;
};

// The cycle peak of the largest principal value of re cos(phi) - im sin(phi), sampled at the phases
// 2 pi j / k; `peak_out[i]` gets the peak and `negated_out[i]` its negative (the smallest principal
// value's trough, since the tensor flips sign half a cycle later).
inline void peak_principals(const double *re, const double *im, std::size_t n, std::size_t k,
                            double *peak_out, double *negated_out) {
    PhaseSampler sampler(k);
    std::vector<double> samples(k);
    for (std::size_t i = 0; i < n; ++i) {
        sampler.largest(symmetric_part(re + 9 * i), symmetric_part(im + 9 * i), samples.data());
        double peak = peak_over_cycle(samples.data(), k);
        peak_out[i] = peak;
        negated_out[i] = -peak;
    }
}

}  // namespace vorlan::tensors
