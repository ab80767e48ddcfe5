"""vorlan.results: the result protocols and is_complex."""

import typing

import numpy as np
import pytest

from vorlan import results

INTERFACES = {
    results.StaticResultLike: ("gridfunction",),
    results.ModalResultLike: ("eigenvalues", "eigenvectors"),
    results.FrequencySweepResultLike: ("frequencies", "results"),
}


@pytest.mark.parametrize("interface, members", INTERFACES.items(), ids=[i.__name__ for i in INTERFACES])
def test_interfaces_are_plain_protocols_of_read_only_properties(interface, members):
    assert interface.__bases__ == (typing.Protocol,)
    assert interface.__module__ == "vorlan.results"
    assert interface._is_protocol
    assert interface.__protocol_attrs__ == set(members)
    assert all(isinstance(interface.__dict__[member], property) for member in members)
    with pytest.raises(TypeError):  # not run-time checkable
        isinstance(object(), interface)

    derived = type("Derived", (interface,), {})()
    for member in members:
        assert getattr(derived, member) is None
        with pytest.raises(AttributeError):
            setattr(derived, member, 1)


def test_a_derived_class_defines_the_members():
    class Modal(results.ModalResultLike):
        eigenvalues = (1.0, 4.0)

    assert Modal().eigenvalues == (1.0, 4.0)
    assert Modal().eigenvectors is None


class _Raising:
    def __init__(self, error):
        self.error = error

    @property
    def is_complex(self):
        raise self.error


class _WithMethod:
    def is_complex(self):
        raise AssertionError("must not be called")


class _Attr:
    def __init__(self, value):
        self.is_complex = value


@pytest.mark.parametrize(
    "field, expected",
    [
        (object(), False),
        (None, False),
        (_Attr(None), False),
        (_Attr(0), False),
        (_Attr(1), True),
        (_Attr(np.bool_(True)), True),
        (_Raising(AttributeError("gone")), False),
        (_WithMethod(), True),
    ],
)
def test_is_complex(field, expected):
    assert results.is_complex(field) is expected
    assert results.is_complex(gridfunction=field) is expected


@pytest.mark.parametrize(
    "field, error",
    [(_Raising(KeyError("k")), KeyError), (_Attr(np.zeros(2)), ValueError)],
)
def test_is_complex_lets_other_errors_through(field, error):
    with pytest.raises(error):
        results.is_complex(field)


def test_is_complex_of_ngsolve_fields():
    import ngsolve
    from ngsolve.meshes import MakeStructured2DMesh

    mesh = MakeStructured2DMesh(nx=1, ny=1)
    assert results.is_complex(ngsolve.GridFunction(ngsolve.H1(mesh, complex=True))) is True
    assert results.is_complex(ngsolve.GridFunction(ngsolve.H1(mesh))) is False


def test_is_complex_argument_errors():
    with pytest.raises(TypeError):
        results.is_complex()
    with pytest.raises(TypeError):
        results.is_complex(object(), object())
