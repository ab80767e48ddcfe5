"""vorlan.tensors against the whole-array NumPy formulation of its invariants and cycle peaks."""

import math
import warnings

import numpy as np
import pytest

from vorlan import tensors

# ---- the whole-array NumPy formulation the native loops must agree with ----


def ref_symmetric(t):
    return 0.5 * (t + np.swapaxes(t, -1, -2))


def ref_deviator_product(a, b):
    eye = np.eye(3)
    dev_a = a - (np.trace(a, axis1=-2, axis2=-1) / 3.0)[..., None, None] * eye
    dev_b = b - (np.trace(b, axis1=-2, axis2=-1) / 3.0)[..., None, None] * eye
    return 1.5 * np.einsum("...ij,...ij->...", dev_a, dev_b)


def ref_von_mises(t):
    s = ref_symmetric(t)
    return np.sqrt(np.maximum(ref_deviator_product(s, s), 0.0))


def ref_principal_values(t):
    return np.linalg.eigvalsh(ref_symmetric(t))


def ref_peak_von_mises(real, imag):
    a, b = ref_symmetric(real), ref_symmetric(imag)
    qa, qb, qab = ref_deviator_product(a, a), ref_deviator_product(b, b), ref_deviator_product(a, b)
    return np.sqrt(np.maximum(0.5 * (qa + qb) + np.sqrt(0.25 * (qa - qb) ** 2 + qab**2), 0.0))


def ref_peak_over_cycle(samples):
    k = samples.shape[1]
    best = np.argmax(samples, axis=1)
    rows = np.arange(samples.shape[0])
    left, mid, right = samples[rows, (best - 1) % k], samples[rows, best], samples[rows, (best + 1) % k]
    curvature = left - 2.0 * mid + right
    with np.errstate(divide="ignore", invalid="ignore"):
        shift = np.where(curvature < 0.0, 0.5 * (left - right) / curvature, 0.0)
    return mid - 0.25 * (left - right) * shift


def ref_peak_max_principal(real, imag, phases=36):
    samples = np.empty((len(real), phases))
    for j, phase in enumerate(np.linspace(0.0, 2.0 * np.pi, phases, endpoint=False)):
        samples[:, j] = ref_principal_values(real * np.cos(phase) - imag * np.sin(phase))[:, 2]
    return ref_peak_over_cycle(samples)


def close(actual, expected, scale, rtol=1e-10):
    """Agreement up to rounding, measured against the size of the tensors involved."""
    assert actual.shape == expected.shape
    scale = np.reshape(scale, (len(scale),) + (1,) * (expected.ndim - 1))
    deviation = np.abs(actual - expected)
    with np.errstate(divide="ignore", invalid="ignore"):
        worst = np.nanmax(deviation / scale, initial=0.0)
    assert np.all(deviation <= rtol * scale), f"largest deviation {worst:.3g} relative to the tensor norm"


def norms(*arrays):
    return np.sqrt(sum(np.sum(np.reshape(a, (len(a), -1)) ** 2, axis=1) for a in arrays))


def rotated(eigenvalues, seed):
    q, _ = np.linalg.qr(np.random.default_rng(seed).standard_normal((3, 3)))
    return q @ np.diag(eigenvalues) @ q.T


@pytest.fixture(scope="module")
def pair():
    """Random non-symmetric tensors of mixed size, with hard cases for the eigensolver mixed in."""
    rng = np.random.default_rng(7)
    n = 3000
    real = rng.standard_normal((n, 3, 3)) * 10.0 ** rng.uniform(-3, 3, (n, 1, 1))
    imag = rng.standard_normal((n, 3, 3)) * 10.0 ** rng.uniform(-3, 3, (n, 1, 1))
    hard = [
        np.eye(3) * 4.0,
        np.diag([2.0, 0.0, 0.0]),
        np.diag([-2.0, 0.0, 0.0]),
        rotated([1.0, 1.0, 2.0], 1),
        rotated([1.0, 2.0, 2.0], 2),
        rotated([1.0, 1.0 + 1e-9, 2.0], 3),
        rotated([-1.0, 1.0 - 1e-7, 1.0], 4),
        rotated([5.0, 5.0, 5.0 + 1e-12], 5),
        1e6 * np.eye(3) + rotated([1.0, 2.0, 3.0], 6),
    ]
    real[: len(hard)] = hard
    imag[: len(hard) // 2] = 0.0
    imag[len(hard) // 2 : len(hard)] = np.array(hard[: len(hard) - len(hard) // 2]) * 0.5
    return real, imag


def test_constants():
    assert tensors.TENSOR_COMPONENTS == ("xx", "xy", "xz", "yx", "yy", "yz", "zx", "zy", "zz")
    assert tensors.DERIVED == ("von_mises", "max_principal", "min_principal")
    assert (tensors.VON_MISES, tensors.MAX_PRINCIPAL, tensors.MIN_PRINCIPAL) == tensors.DERIVED
    assert tensors.PEAK_PHASES == 36 and type(tensors.PEAK_PHASES) is int


@pytest.mark.parametrize(
    "name, quantity, expected",
    [("stress", tensors.VON_MISES, "stress_von_mises"), ("s", "anything", "s_anything"), (5, 2.0, "5_2.0"), (None, None, "None_None")],
)
def test_derived_name(name, quantity, expected):
    assert tensors.derived_name(name, quantity) == expected
    assert tensors.derived_name(quantity=quantity, name=name) == expected


@pytest.mark.parametrize(
    "values, dim, expected",
    [
        (np.array([[1, 2, 3, 4]]), 2, [[[1, 2, 0], [3, 4, 0], [0, 0, 0]]]),
        (np.array([[1 + 1j, 2, 3, 4j]]), 2, [[[1 + 1j, 2, 0], [3, 4j, 0], [0, 0, 0]]]),
        (np.array([[7.0]]), 1, [[[7, 0, 0], [0, 0, 0], [0, 0, 0]]]),
        (np.arange(18.0).reshape(2, 9), 3, np.arange(18.0).reshape(2, 3, 3)),
        (np.arange(8, dtype=np.float32).reshape(2, 2, 2), 2, [[[0, 1, 0], [2, 3, 0], [0] * 3], [[4, 5, 0], [6, 7, 0], [0] * 3]]),
    ],
)
def test_as_3x3(values, dim, expected):
    before = values.copy()
    padded = tensors.as_3x3(values, dim)
    assert padded.shape == (len(values), 3, 3) and padded.dtype == values.dtype
    np.testing.assert_array_equal(padded, expected)
    padded[...] = 0
    np.testing.assert_array_equal(values, before)


@pytest.mark.parametrize(
    "values, dim, error, text",
    [
        (np.zeros((2, 5)), 2, ValueError, None),
        (np.zeros((2, 16)), 4, ValueError, None),
        (np.zeros((2, 8)), 2, ValueError, None),
        ([[1.0, 2.0, 3.0, 4.0]], 2, TypeError, "as_3x3: values must be a NumPy array, got [[1.0, 2.0, 3.0, 4.0]]"),
        (3.0, 1, TypeError, "as_3x3: values must be a NumPy array, got 3.0"),
        (None, 1, TypeError, "as_3x3: values must be a NumPy array, got None"),
        (np.float64(3.0), 1, TypeError, "as_3x3: values must be a NumPy array, got a numpy.float64"),
        (np.array(3.0), 1, TypeError, "as_3x3: values must be an array of n rows, got an array of shape ()"),
        (np.zeros((1, 4)), 2.0, TypeError, "as_3x3: dim must be an integer (1, 2 or 3), got 2.0"),
        (np.zeros((1, 4)), "2", TypeError, "as_3x3: dim must be an integer (1, 2 or 3), got '2'"),
        (np.zeros((1, 1)), True, TypeError, "as_3x3: dim must be an integer (1, 2 or 3), got True"),
        (np.zeros((1, 4)), None, TypeError, "as_3x3: dim must be an integer (1, 2 or 3), got None"),
        (np.zeros((2, 4)), 0, ValueError, "as_3x3: dim must be 1, 2 or 3, got 0"),
        (np.zeros((2, 4)), -2, ValueError, "as_3x3: dim must be 1, 2 or 3, got -2"),
    ],
)
def test_as_3x3_errors(values, dim, error, text):
    with pytest.raises(error) as info:
        tensors.as_3x3(values, dim)
    if text is not None:
        assert str(info.value) == text


def test_as_3x3_takes_any_integer_dim():
    np.testing.assert_array_equal(tensors.as_3x3(np.ones((1, 4)), np.int64(2))[0, :2, :2], np.ones((2, 2)))


def test_invariants_agree_with_numpy(pair):
    real, imag = pair
    scale = norms(real)
    close(tensors._symmetric(real), ref_symmetric(real), scale)
    close(tensors._deviator_product(real, imag), ref_deviator_product(real, imag), norms(real) * norms(imag))
    close(tensors.von_mises(real), ref_von_mises(real), scale)
    close(tensors.principal_values(real), ref_principal_values(real), scale)

    derived = tensors.derived_quantities(tensors=real)
    assert list(derived) == list(tensors.DERIVED)
    p = ref_principal_values(real)
    for key, expected in zip(tensors.DERIVED, (ref_von_mises(real), p[:, 2], p[:, 0])):
        assert derived[key].shape == (len(real),) and derived[key].dtype == np.float64
        close(derived[key], expected, scale)
    np.testing.assert_array_equal(tensors.principal_values(real), np.sort(tensors.principal_values(real), axis=1))


def test_peaks_agree_with_numpy(pair):
    real, imag = pair
    scale = norms(real, imag)
    peaks = tensors.peak_quantities(real=real, imag=imag)
    assert list(peaks) == list(tensors.DERIVED)
    close(peaks[tensors.VON_MISES], ref_peak_von_mises(real, imag), scale)
    close(peaks[tensors.MAX_PRINCIPAL], ref_peak_max_principal(real, imag), scale)
    np.testing.assert_array_equal(peaks[tensors.MIN_PRINCIPAL], -peaks[tensors.MAX_PRINCIPAL])
    np.testing.assert_array_equal(tensors._peak_von_mises(real, imag), peaks[tensors.VON_MISES])
    principals = tensors._peak_principals(real, imag)
    assert list(principals) == [tensors.MAX_PRINCIPAL, tensors.MIN_PRINCIPAL]
    np.testing.assert_array_equal(principals[tensors.MAX_PRINCIPAL], peaks[tensors.MAX_PRINCIPAL])


def test_inputs_of_other_layouts_and_dtypes(pair):
    real = pair[0][:50]
    transposed = np.ascontiguousarray(np.swapaxes(real, 1, 2)).swapaxes(1, 2)  # same values, F-ordered rows
    np.testing.assert_array_equal(tensors.principal_values(transposed), tensors.principal_values(real))
    integers = np.arange(50 * 9).reshape(50, 3, 3) % 7 - 3
    close(tensors.von_mises(integers), ref_von_mises(integers.astype(float)), norms(integers))
    single = real.astype(np.float32)
    close(tensors.principal_values(single), ref_principal_values(single.astype(float)), norms(real))
    close(tensors.von_mises(real.tolist()), ref_von_mises(real), norms(real))


def test_key_names_are_read_at_each_call(monkeypatch):
    monkeypatch.setattr(tensors, "VON_MISES", "vm")
    assert list(tensors.derived_quantities(np.zeros((1, 3, 3)))) == ["vm", "max_principal", "min_principal"]
    assert list(tensors.peak_quantities(np.zeros((1, 3, 3)), np.zeros((1, 3, 3))))[0] == "vm"


@pytest.mark.parametrize(
    "tensor, von_mises, principal",
    [
        (np.eye(3) * 2.5, 0.0, (2.5, 2.5, 2.5)),
        (np.diag([3.0, 0, 0]), 3.0, (0.0, 0.0, 3.0)),
        (np.diag([-3.0, 0, 0]), 3.0, (-3.0, 0.0, 0.0)),
        ([[0, 1, 0], [0, 0, 0], [0, 0, 0]], math.sqrt(0.75), (-0.5, 0.0, 0.5)),
        (tensors.as_3x3(np.array([[0.0, 2.0, 2.0, 0.0]]), 2)[0], math.sqrt(12.0), (-2.0, 0.0, 2.0)),
    ],
    ids=["hydrostatic", "tension", "compression", "skew-part-ignored", "planar-shear"],
)
def test_known_invariants(tensor, von_mises, principal):
    t = np.array([tensor], dtype=float)
    assert tensors.von_mises(t)[0] == pytest.approx(von_mises, abs=1e-14)
    np.testing.assert_allclose(tensors.principal_values(t)[0], principal, atol=1e-14)


@pytest.mark.parametrize("value", [np.nan, np.inf])
@pytest.mark.parametrize("entry", [(0, 0), (0, 1), (2, 1)])
def test_non_finite_entries(value, entry):
    t = np.stack([np.eye(3), np.eye(3)])
    t[1][entry] = value
    if np.isnan(value):
        assert np.isnan(tensors.von_mises(t)[1])
    # One bad tensor spoils its own principal values only, all three of them.
    p = tensors.principal_values(t)
    assert np.isnan(p[1]).all() and (p[0] == 1.0).all()
    derived = tensors.derived_quantities(t)
    assert np.isnan(derived["max_principal"][1]) and np.isnan(derived["min_principal"][1])
    peaks = tensors.peak_quantities(t, np.zeros_like(t))
    assert np.isnan(peaks["max_principal"][1]) and np.isnan(peaks["min_principal"][1])
    assert peaks["max_principal"][0] == pytest.approx(1.0)


@pytest.mark.parametrize("entry", [(0, 0), (0, 1)])
def test_von_mises_peak_of_infinite_parts_as_numpy(entry):
    # Infinite real and imaginary parts leave NaN in the quadratic form's discriminant.
    real, imag = np.zeros((1, 3, 3)), np.zeros((1, 3, 3))
    real[0][entry] = imag[0][entry] = np.inf
    with np.errstate(invalid="ignore"):
        expected = ref_peak_von_mises(real, imag)
    np.testing.assert_array_equal(tensors._peak_von_mises(real, imag), expected)
    np.testing.assert_array_equal(tensors.peak_quantities(real, imag)["von_mises"], expected)


@pytest.mark.parametrize("scale, rtol", [(1e200, 1e-13), (1e-200, 1e-13), (1e-310, 1e-7)])
def test_extreme_magnitudes(pair, scale, rtol):
    """Far from 1 the closed form's squares and cubes would overflow or underflow unless scaled."""
    real, imag = pair[0][:100] * scale, pair[1][:100] * scale
    size = norms(real / scale) * scale
    close(tensors.principal_values(real), ref_principal_values(real), size, rtol)
    peak = tensors._peak_principals(real, imag)["max_principal"]
    close(peak / scale, ref_peak_max_principal(real / scale, imag / scale), norms(real / scale, imag / scale), 1e3 * rtol)


def test_empty_input():
    empty = np.zeros((0, 3, 3))
    assert tensors.principal_values(empty).shape == (0, 3)
    assert all(v.shape == (0,) for v in tensors.derived_quantities(empty).values())
    assert all(v.shape == (0,) for v in tensors.peak_quantities(empty, empty).values())


def test_peak_edge_cases(pair):
    real = pair[0][:200]
    scale = norms(real)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        zero = tensors.peak_quantities(np.zeros((2, 3, 3)), np.zeros((2, 3, 3)))
    assert all((v == 0).all() for v in zero.values())

    still = tensors.peak_quantities(real, np.zeros_like(real))
    p = ref_principal_values(real)
    close(still["von_mises"], ref_von_mises(real), scale)
    close(still["max_principal"], np.maximum(p[:, 2], -p[:, 0]), scale)

    close(tensors._peak_von_mises(real, 3.0 * real), math.sqrt(10.0) * ref_von_mises(real), scale * 10)
    xx, yy = np.diag([1.0, 0, 0])[None], np.diag([0, 1.0, 0])[None]
    assert tensors._peak_von_mises(xx, yy)[0] == pytest.approx(math.sqrt(1.5), rel=1e-14)


def test_peak_phases_is_read_at_each_call(pair, monkeypatch):
    real, imag = pair[0][:100], pair[1][:100]
    monkeypatch.setattr(tensors, "PEAK_PHASES", 7)
    close(tensors._peak_principals(real, imag)["max_principal"], ref_peak_max_principal(real, imag, 7), norms(real, imag))
    for bad, error in [(0, ValueError), (-3, ValueError), (2.5, TypeError), ("36", TypeError)]:
        monkeypatch.setattr(tensors, "PEAK_PHASES", bad)
        with pytest.raises(error, match="PEAK_PHASES"):
            tensors.peak_quantities(real, imag)


M, L = 2.0, 1.0
PHI = np.linspace(0.0, 2.0 * np.pi, 36, endpoint=False)


@pytest.mark.parametrize(
    "row, expected",
    [
        ([3.0] * 5, 3.0),
        ([4.0], 4.0),
        ([1.0, 5.0], 5.0),
        ([0.0, L, M, M, L, 0.0], M + (M - L) / 8),
        (np.cos(PHI - np.radians(5.0)), pytest.approx(0.99998, abs=1e-5)),
        (np.cos(PHI), 1.0),
        ([M, L, 0.0, L, M], M + (M - L) / 8),  # the first of the equal maxima, its left neighbour wrapped
        ([1.0, np.nan, 2.0], np.nan),
        ([np.inf, 0.0, 1.0], np.inf),
    ],
)
def test_peak_over_cycle(row, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = tensors._peak_over_cycle(np.array([row], dtype=float))
    assert result.shape == (1,)
    if isinstance(expected, float) and np.isnan(expected):
        assert np.isnan(result[0])
    else:
        assert result[0] == expected
    np.testing.assert_array_equal(result, ref_peak_over_cycle(np.array([row], dtype=float)))


def test_peak_over_cycle_matches_numpy_with_ties():
    rng = np.random.default_rng(3)
    samples = rng.integers(0, 4, (500, 9)).astype(float)  # many equal maxima, adjacent and apart
    samples[::17, 4] = np.nan
    np.testing.assert_array_equal(tensors._peak_over_cycle(samples), ref_peak_over_cycle(samples))
    assert tensors._peak_over_cycle(np.zeros((0, 4))).shape == (0,)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: tensors.von_mises(np.zeros((4, 2, 2))), ValueError, r"von_mises: tensors must have shape \(n, 3, 3\)"),
        (lambda: tensors.principal_values(np.zeros((3, 3))), ValueError, "principal_values"),
        (lambda: tensors.derived_quantities(np.zeros((4, 9))), ValueError, r"got shape \(4, 9\)"),
        (lambda: tensors._symmetric(np.zeros((1, 3, 3), complex)), TypeError, "complex128"),
        (lambda: tensors.von_mises(np.array([[["a"] * 3] * 3])), TypeError, "real numbers"),
        (lambda: tensors._deviator_product(np.zeros((2, 3, 3)), np.zeros((3, 3, 3))), ValueError, "a and b"),
        (lambda: tensors.peak_quantities(np.zeros((2, 3, 3)), np.zeros((1, 3, 3))), ValueError, "real and imag"),
        (lambda: tensors._peak_von_mises(np.zeros((2, 3, 3)), np.zeros((2, 2, 2))), ValueError, "imag"),
        (lambda: tensors._peak_principals(np.zeros((2, 3, 3)), None), TypeError,
         "^_peak_principals: imag must be an array of real numbers, got None$"),
        (lambda: tensors.von_mises(None), TypeError, "^von_mises: tensors must be an array of real numbers, got None$"),
        (lambda: tensors.principal_values("abc"), TypeError,
         "^principal_values: tensors must be an array of real numbers, got 'abc'$"),
        (lambda: tensors.derived_quantities({"xx": 1}), TypeError, r"^derived_quantities: tensors must be an array of real numbers, got \{'xx': 1\}$"),
        (lambda: tensors.peak_quantities(None, np.zeros((1, 3, 3))), TypeError, "^peak_quantities: real must be an array"),
        (lambda: tensors._deviator_product(np.zeros((1, 3, 3)), [[["a"] * 3] * 3]), TypeError, "^_deviator_product: b must be an array"),
        (lambda: tensors._peak_over_cycle(None), TypeError, "^_peak_over_cycle: samples must be an array of real numbers, got None$"),
        (lambda: tensors._peak_over_cycle(np.zeros(5)), ValueError, r"shape \(n, k\)"),
        (lambda: tensors._peak_over_cycle(np.zeros((3, 0))), ValueError, "at least one sample"),
        (lambda: tensors.von_mises(), TypeError, None),
        (lambda: tensors.peak_quantities(np.zeros((1, 3, 3)), image=np.zeros((1, 3, 3))), TypeError, None),
    ],
)
def test_errors(call, error, text):
    with pytest.raises(error, match=text):
        call()
