"""Refusing an argument of the wrong type, in the words the compiled modules use."""
from __future__ import annotations

import operator
from typing import Any, NoReturn

_LONGEST = 80


def describe(value: Any) -> str:
    """How a message names a value that was given: values of the interpreter's own types (None,
    numbers, text, lists...) as repr() writes them, cut to 80 bytes of UTF-8 (whole characters); a
    VTK object by its VTK class, as "a vtkPolyData"; any other object by its type, as
    "a vorlan.scene.Scene"."""
    cls = type(value)
    module = getattr(cls, "__module__", None)
    if module is not None and module != "builtins":
        if str(module).startswith("vtkmodules") and callable(getattr(value, "GetClassName", None)):
            return f"a {value.GetClassName()}"
        return f"a {module}.{cls.__qualname__}"
    return cut(repr(value))


def cut(text: str) -> str:
    """`text` cut to 80 bytes of UTF-8 (whole characters), marked with "..."."""
    data = text.encode("utf-8", "surrogatepass")
    if len(data) <= _LONGEST:
        return text
    end = _LONGEST - 3
    while end > 0 and (data[end] & 0xC0) == 0x80:
        end -= 1
    return data[:end].decode("utf-8", "surrogatepass") + "..."


def type_error(what: str, expected: str, got: Any) -> NoReturn:
    """Raise the TypeError "<what> must be <expected>, got <describe(got)>", without a chained cause."""
    raise TypeError(f"{what} must be {expected}, got {describe(got)}") from None


def index(value: Any, what: str, expected: str = "an int") -> int:
    """`value` as an int: an integer of any kind but a bool, else the type error naming `what`."""
    if isinstance(value, bool):
        type_error(what, expected, value)
    try:
        return operator.index(value)
    except TypeError:
        type_error(what, expected, value)


def pixels(value: Any, what: str) -> int:
    """A side of a window in pixels: an integer of at least 1."""
    side = index(value, what, "an integer")
    if side < 1:
        raise ValueError(f"{what} must be at least 1 pixel, got {value!r}")
    return side
