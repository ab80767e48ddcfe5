import math

import pytest

from vorlan import naming


def test_complex_names_are_base_plus_suffix_in_order():
    assert naming.complex_field_names("pressure") == ("pressure_re", "pressure_im", "pressure_abs")
    assert naming.complex_field_names(5) == ("5_re", "5_im", "5_abs")


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: naming.frequency_sweep_field_name("pressure", 0), "pressure_0"),
        (lambda: naming.complex_field_names(naming.frequency_sweep_field_name("pressure", 2))[2], "pressure_2_abs"),
        (lambda: naming.frequency_sweep_field_name("p", -1), "p_-1"),
        (lambda: naming.frequency_sweep_field_name(field_name="p", step_index=2.0), "p_2.0"),
        (lambda: naming.modal_field_name(1), "mode1"),
        (lambda: naming.modal_field_name(12), "mode12"),
        (lambda: naming.modal_field_name(0), "mode0"),
        (lambda: naming.modal_field_name(True), "modeTrue"),
        (lambda: naming.modal_field_name(None), "modeNone"),
        (lambda: naming.frequency_sweep_field_name(None, None), "None_None"),
        (lambda: naming.complex_field_names(name=None), ("None_re", "None_im", "None_abs")),
    ],
)
def test_names_are_formatted_as_given(call, expected):
    assert call() == expected


@pytest.mark.parametrize(
    "eigenvalue, expected",
    [(0.0, 0.0), (-4.0, 0.0), (-math.inf, 0.0), (math.inf, math.inf), ((2 * math.pi * 3.5) ** 2, 3.5), (4, 1 / math.pi)],
)
def test_modal_frequency(eigenvalue, expected):
    result = naming.modal_frequency_hz(eigenvalue)
    assert type(result) is float
    assert result == pytest.approx(expected)


def test_modal_frequency_keeps_nan_and_negative_zero():
    assert math.isnan(naming.modal_frequency_hz(math.nan))
    assert math.copysign(1.0, naming.modal_frequency_hz(-0.0)) == -1.0


@pytest.mark.parametrize(
    "bad, text",
    [
        (1j, "eigenvalue must be a real number, got 1j ('>' not supported between instances of 'float' and 'complex')"),
        ("1", "eigenvalue must be a real number, got '1' ('>' not supported between instances of 'float' and 'str')"),
        (None, "eigenvalue must be a real number, got None ('>' not supported between instances of 'float' and 'NoneType')"),
        ([4.0], "eigenvalue must be a real number, got [4.0] ('>' not supported between instances of 'float' and 'list')"),
    ],
)
def test_modal_frequency_rejects_unordered_values(bad, text):
    # The comparison's own error, with the argument named: no square root is taken.
    with pytest.raises(TypeError, match="'>' not supported between instances of 'float' and") as info:
        naming.modal_frequency_hz(eigenvalue=bad)
    assert str(info.value) == text and info.value.__cause__ is None and info.value.__suppress_context__


class _Unordered:
    def __lt__(self, other):
        raise KeyError("k")

    __gt__ = __lt__


def test_modal_frequency_lets_other_comparison_errors_through():
    with pytest.raises(KeyError):
        naming.modal_frequency_hz(_Unordered())


def test_argument_errors():
    with pytest.raises(TypeError):
        naming.modal_field_name()
    with pytest.raises(TypeError):
        naming.complex_field_names(nam="x")


class _Unformattable:
    def __init__(self, error):
        self.error = error

    def __format__(self, spec):
        raise self.error


def test_formatting_errors_propagate_first_argument_first():
    with pytest.raises(KeyError):
        naming.complex_field_names(_Unformattable(KeyError("k")))
    with pytest.raises(KeyError):
        naming.frequency_sweep_field_name(_Unformattable(KeyError("k")), _Unformattable(ValueError("v")))
    with pytest.raises(ValueError):
        naming.modal_field_name(_Unformattable(ValueError("v")))
