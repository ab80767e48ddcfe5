"""How one plot is drawn (DisplaySettings) and the named colour maps (Colormap)."""

from __future__ import annotations

import dataclasses
import enum
import math
import numbers
from collections.abc import Callable, Iterable, Mapping
from typing import Any

from vorlan._arguments import cut as _cut
from vorlan._arguments import describe as _describe

__all__ = ["Colormap", "DisplaySettings", "DIVERGING", "SEQUENTIAL", "DARK_TEXT", "LIGHT_TEXT"]

RGB = tuple[float, float, float]


class Colormap(enum.StrEnum):
    """The named colour maps a plot can be coloured with."""

    DIVERGING = "diverging"
    SEQUENTIAL = "sequential"
    PLASMA = "plasma"
    INFERNO = "inferno"
    RAINBOW = "rainbow"
    GRAYSCALE = "grayscale"

    @property
    def matplotlib_name(self) -> str:
        """The matplotlib colour map the colours are sampled from."""
        return _MATPLOTLIB_NAMES[self]


_MATPLOTLIB_NAMES = {
    Colormap.DIVERGING: "coolwarm",
    Colormap.SEQUENTIAL: "viridis",
    Colormap.PLASMA: "plasma",
    Colormap.INFERNO: "inferno",
    Colormap.RAINBOW: "turbo",
    Colormap.GRAYSCALE: "gray",
}

# The default maps for signed values and for values that are never negative.
DIVERGING = Colormap.DIVERGING
SEQUENTIAL = Colormap.SEQUENTIAL

# Text on a light background is dark and drawn without a shadow; on a dark one it is light.
DARK_TEXT: RGB = (0.1, 0.1, 0.1)
LIGHT_TEXT: RGB = (0.95, 0.95, 0.95)

COMPLEX_PARTS = ("real", "imag", "abs")


class _Refused(Exception):
    """A setting's value refused: `expected` says what it must be; `of_type` when its type is wrong
    (a TypeError for an argument), else its value (a ValueError)."""

    def __init__(self, expected: str, *, of_type: bool) -> None:
        super().__init__(expected)
        self.expected = expected
        self.of_type = of_type


def _is_number(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _finite(value: Any) -> float | None:
    """A real number as a finite float, or None when it is not finite as a float."""
    try:
        number = float(value)
    except (OverflowError, ValueError, TypeError):
        return None
    return number if math.isfinite(number) else None


def _numbers(value: Any, count: int, expected: str, document: bool) -> tuple[float, ...]:
    # A document holds lists; an argument may be any ordered iterable (a tuple, a NumPy array).
    if document:
        ordered = isinstance(value, (list, tuple))
    else:
        ordered = not isinstance(value, (str, bytes, Mapping, set, frozenset)) and isinstance(value, Iterable)
    if not ordered:
        raise _Refused(expected, of_type=True)
    items = tuple(value)
    if not all(map(_is_number, items)):
        raise _Refused(expected, of_type=True)
    floats = [number for number in map(_finite, items) if number is not None]
    if len(items) != count or len(floats) != count:
        raise _Refused(expected, of_type=False)
    return tuple(floats)


def _color(value: Any, document: bool) -> RGB:
    expected = "three numbers in 0..1"
    red, green, blue = _numbers(value, 3, expected, document)
    if not all(0.0 <= c <= 1.0 for c in (red, green, blue)):
        raise _Refused(expected, of_type=False)
    return (red, green, blue)


def _optional_color(value: Any, document: bool) -> RGB | None:
    if value is None:
        return None
    try:
        return _color(value, document)
    except _Refused as refused:
        raise _Refused(refused.expected + " or None", of_type=refused.of_type) from None


def _flag(value: Any, document: bool) -> bool:
    if not isinstance(value, bool):
        raise _Refused("true or false" if document else "True or False", of_type=True)
    return value


def _field(value: Any, document: bool) -> str | None:
    if value is None:
        return None
    expected = "a non-empty text or None"
    if not isinstance(value, str):
        raise _Refused(expected, of_type=True)
    if not value:
        raise _Refused(expected, of_type=False)
    return value


def _title(value: Any, document: bool) -> str | None:
    if value is not None and not isinstance(value, str):
        raise _Refused("a text or None", of_type=True)
    return value


def _component(value: Any, document: bool) -> str | int | None:
    expected = "a component name, an index >= 0 or None"
    if value is None:
        return None
    if isinstance(value, str):
        if not value:
            raise _Refused(expected, of_type=False)
        return value
    if not isinstance(value, int) or isinstance(value, bool):
        raise _Refused(expected, of_type=True)
    if value < 0:
        raise _Refused(expected, of_type=False)
    return int(value)


def _complex_part(value: Any, document: bool) -> str:
    expected = "one of " + repr(list(COMPLEX_PARTS))
    if not isinstance(value, str):
        raise _Refused(expected, of_type=True)
    if value not in COMPLEX_PARTS:
        raise _Refused(expected, of_type=False)
    return str(value)


def _warp_scale(value: Any, document: bool) -> float | None:
    if value is None:
        return None
    expected = "a finite number or None"
    if not _is_number(value):
        raise _Refused(expected, of_type=True)
    number = _finite(value)
    if number is None:
        raise _Refused(expected, of_type=False)
    return number


def _value_range(value: Any, document: bool) -> tuple[float, float] | None:
    if value is None:
        return None
    expected = "two finite numbers (low, high) with low <= high, or None"
    low, high = _numbers(value, 2, expected, document)
    if low > high:
        raise _Refused(expected, of_type=False)
    return (low, high)


def _colormap(value: Any, document: bool) -> Colormap | None:
    if value is None:
        return None
    expected = "one of " + repr([c.value for c in Colormap]) + " or None"
    if not isinstance(value, str):  # a member is a text too
        raise _Refused(expected, of_type=True)
    try:
        return Colormap(value)
    except ValueError:
        raise _Refused(expected, of_type=False) from None


# How each setting is checked and normalised, in the order of the fields.
_CHECKS: dict[str, Callable[[Any, bool], Any]] = {
    "field": _field,
    "component": _component,
    "complex_part": _complex_part,
    "background": _color,
    "background_top": _optional_color,
    "deformed": _flag,
    "warp_scale": _warp_scale,
    "edges": _flag,
    "value_range": _value_range,
    "colormap": _colormap,
    "reverse_colormap": _flag,
    "colorbar_title": _title,
}


@dataclasses.dataclass(frozen=True)
class DisplaySettings:
    """How one plot is drawn: what it shows, how it is coloured and whether it is deformed.

    Every setting is a keyword of the constructor, of `updated` and of the dictionary form (see
    `from_dict`). A value of the wrong type raises a TypeError, a value out of its range a
    ValueError; both name the setting, what it must be and what was given.
    """

    field: str | None = None
    """The point array shown (a complex one by its base name); None shows the view's step."""
    component: str | int | None = None
    """A component name or index of a multi-component field; None shows its magnitude."""
    complex_part: str = "abs"
    """The part of a complex field shown: "real", "imag" or "abs" (its magnitude)."""
    background: RGB = (1.0, 1.0, 1.0)
    """The background colour, or its bottom colour with `background_top`."""
    background_top: RGB | None = None
    """The top colour of a gradient background; None for a flat background."""
    deformed: bool = False
    """Whether the mesh is drawn deformed by a displacement field (the shown one, or its real part)."""
    warp_scale: float | None = None
    """The deformation's scale factor; None for the automatic scale."""
    edges: bool = False
    """Whether the cells' edges are drawn."""
    value_range: tuple[float, float] | None = None
    """The (low, high) values the colour map spans; None for the range of the values shown."""
    colormap: Colormap | None = None
    """None for the default map of the values shown."""
    reverse_colormap: bool = False
    """Whether the colour map runs the other way."""
    colorbar_title: str | None = None
    """The colour bar's title; None for the name of the array shown."""

    def __post_init__(self) -> None:
        # Every value is checked before any is stored, so a bad one leaves nothing behind.
        normalised = {}
        for name, check in _CHECKS.items():
            value = getattr(self, name)
            try:
                normalised[name] = check(value, False)
            except _Refused as refused:
                if refused.of_type:
                    raise TypeError(f"{name} must be {refused.expected}, got {_describe(value)}") from None
                raise ValueError(f"{name} must be {refused.expected}, got {_cut(repr(value))}") from None
        for name, value in normalised.items():
            object.__setattr__(self, name, value)

    def to_dict(self) -> dict[str, Any]:
        """A JSON-ready dict of every setting, which `from_dict` reads back."""
        return {
            "field": self.field,
            "component": self.component,
            "complex_part": self.complex_part,
            "background": list(self.background),
            "background_top": None if self.background_top is None else list(self.background_top),
            "deformed": self.deformed,
            "warp_scale": self.warp_scale,
            "edges": self.edges,
            "value_range": None if self.value_range is None else list(self.value_range),
            "colormap": None if self.colormap is None else self.colormap.value,
            "reverse_colormap": self.reverse_colormap,
            "colorbar_title": self.colorbar_title,
        }

    @classmethod
    def from_dict(cls, mapping: Mapping[str, Any], *, place: str = "") -> DisplaySettings:
        """Settings from their dictionary form, as `to_dict` writes it (a plot's "settings").

        Every key is optional; a missing key keeps its default, so {} gives the defaults:

        key                 JSON type                                     default
        "field"             a non-empty text, or null                     null
        "component"         a text (a component's name) or an integer
                            >= 0 (its index), or null                     null
        "complex_part"      "real", "imag" or "abs"                       "abs"
        "background"        a list of 3 numbers in 0..1 (red, green,
                            blue)                                         [1.0, 1.0, 1.0]
        "background_top"    a list of 3 numbers in 0..1, or null          null
        "deformed"          true or false                                 false
        "warp_scale"        a finite number, or null (automatic)          null
        "edges"             true or false                                 false
        "value_range"       a list of 2 finite numbers [low, high] with
                            low <= high, or null                          null
        "colormap"          "diverging", "sequential", "plasma",
                            "inferno", "rainbow" or "grayscale", or null  null
        "reverse_colormap"  true or false                                 false
        "colorbar_title"    a text, or null (the array's name)            null

        Numbers are JSON numbers (true and false are not numbers, texts are not either). A key
        that is no setting, or a value of another type or out of its range, raises a ValueError
        that names the key, what its value must be and what it is; `place` is where `mapping`
        stands in a larger document (such as 'plots["k"][0].settings'), and the key is named
        after it. `mapping` itself not being a mapping is a TypeError (a ValueError with `place`).
        """
        if not isinstance(place, str):
            raise TypeError(f"place must be a text, got {_describe(place)}")
        if not isinstance(mapping, Mapping):
            if place:
                raise ValueError(f"{place} must be an object of display settings, got {_describe(mapping)}")
            raise TypeError(f"mapping must be a mapping of display settings, got {_describe(mapping)}")
        _refuse_unknown(mapping, place)
        values = {}
        for name, check in _CHECKS.items():
            if name not in mapping:
                continue
            value = mapping[name]
            try:
                values[name] = check(value, True)
            except _Refused as refused:
                where = f"{place}.{name}" if place else name
                raise ValueError(f"{where} must be {refused.expected}, got {_describe(value)}") from None
        return cls(**values)

    def updated(self, /, **changes: Any) -> DisplaySettings:
        """A copy with `changes` applied (validated again); the receiver is unchanged."""
        _refuse_unknown(changes, "")
        return dataclasses.replace(self, **changes)

    def text_color(self) -> RGB:
        """The colour of text drawn over the background: dark on a light one, light on a dark one."""
        shades = [self.background] if self.background_top is None else [self.background, self.background_top]
        luminance = sum(0.2126 * r + 0.7152 * g + 0.0722 * b for r, g, b in shades) / len(shades)
        return DARK_TEXT if luminance > 0.5 else LIGHT_TEXT


_FIELD_NAMES = frozenset(f.name for f in dataclasses.fields(DisplaySettings))


def _refuse_unknown(mapping: Mapping[Any, Any], place: str) -> None:
    for key, value in mapping.items():
        if key not in _FIELD_NAMES:
            where = f" in {place}" if place else ""
            raise ValueError(f"Unknown display setting {_cut(repr(key))}{where} (value {_describe(value)})")
