"""Tensor invariants and cycle peaks of vorlan.tensors against a plain NumPy formulation, side by side.

Run: PYTHONPATH=<package dir> python bench/bench_tensors.py [--points N] [--repeat R]
Prints the best time of each, their ratio, and the largest deviation relative to the tensor norm.
"""

import argparse
import time

import numpy as np

from vorlan import tensors

TOLERANCE = 1e-10
GOALS = {"derived_quantities": 10.0, "peak_quantities": 20.0}


# ---- the NumPy formulation: whole-array operations, one batched eigensolve per phase ----


def symmetric(t):
    return 0.5 * (t + np.swapaxes(t, -1, -2))


def deviator_product(a, b):
    eye = np.eye(3)
    dev_a = a - (np.trace(a, axis1=-2, axis2=-1) / 3.0)[..., None, None] * eye
    dev_b = b - (np.trace(b, axis1=-2, axis2=-1) / 3.0)[..., None, None] * eye
    return 1.5 * np.einsum("...ij,...ij->...", dev_a, dev_b)


def derived_quantities(t):
    s = symmetric(t)
    p = np.linalg.eigvalsh(s)
    return {
        "von_mises": np.sqrt(np.maximum(deviator_product(s, s), 0.0)),
        "max_principal": p[:, 2],
        "min_principal": p[:, 0],
    }


def peak_over_cycle(samples):
    k = samples.shape[1]
    best = np.argmax(samples, axis=1)
    rows = np.arange(samples.shape[0])
    left = samples[rows, (best - 1) % k]
    mid = samples[rows, best]
    right = samples[rows, (best + 1) % k]
    curvature = left - 2.0 * mid + right
    with np.errstate(divide="ignore", invalid="ignore"):
        shift = np.where(curvature < 0.0, 0.5 * (left - right) / curvature, 0.0)
    return mid - 0.25 * (left - right) * shift


def peak_quantities(real, imag, phases=36):
    a, b = symmetric(real), symmetric(imag)
    qa, qb, qab = deviator_product(a, a), deviator_product(b, b), deviator_product(a, b)
    largest = 0.5 * (qa + qb) + np.sqrt(0.25 * (qa - qb) ** 2 + qab**2)
    samples = np.empty((real.shape[0], phases))
    for j, phase in enumerate(np.linspace(0.0, 2.0 * np.pi, phases, endpoint=False)):
        sigma = real * np.cos(phase) - imag * np.sin(phase)
        samples[:, j] = np.linalg.eigvalsh(symmetric(sigma))[:, 2]
    peak = peak_over_cycle(samples)
    return {"von_mises": np.sqrt(np.maximum(largest, 0.0)), "max_principal": peak, "min_principal": -peak}


# ---- the comparison ----


def best_time(function, args, repeat):
    best, result = np.inf, None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function(*args)
        best = min(best, time.perf_counter() - start)
    return best, result


def largest_deviation(native, reference, norm):
    assert list(native) == list(reference), (list(native), list(reference))
    return max(float(np.max(np.abs(native[key] - reference[key]) / norm)) for key in reference)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=10**6)
    parser.add_argument("--repeat", type=int, default=3, help="runs of the native code (NumPy runs once)")
    options = parser.parse_args()

    rng = np.random.default_rng(2026)
    real = rng.standard_normal((options.points, 3, 3))
    imag = rng.standard_normal((options.points, 3, 3))
    norm_real = np.linalg.norm(real.reshape(-1, 9), axis=1)
    norm_pair = np.hypot(norm_real, np.linalg.norm(imag.reshape(-1, 9), axis=1))

    cases = [
        ("derived_quantities", tensors.derived_quantities, derived_quantities, (real,), norm_real),
        ("peak_quantities", tensors.peak_quantities, peak_quantities, (real, imag), norm_pair),
    ]
    print(f"{options.points} random non-symmetric tensors")
    failed = False
    for name, native, reference, args, norm in cases:
        native_time, native_result = best_time(native, args, options.repeat)
        numpy_time, numpy_result = best_time(reference, args, 1)
        deviation = largest_deviation(native_result, numpy_result, norm)
        ratio = numpy_time / native_time
        verdict = "ok" if deviation <= TOLERANCE and ratio >= GOALS[name] else "BELOW GOAL"
        failed |= deviation > TOLERANCE
        print(
            f"{name:20s} native {native_time:8.3f} s  numpy {numpy_time:8.3f} s  "
            f"ratio {ratio:6.1f} (goal {GOALS[name]:.0f})  deviation {deviation:.1e}  {verdict}"
        )
    raise SystemExit(1 if failed else 0)


if __name__ == "__main__":
    main()
