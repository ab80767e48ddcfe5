"""How one plot is drawn (DisplaySettings) and the named colour maps (Colormap)."""

from __future__ import annotations

import dataclasses
import enum
import math
import numbers
from collections.abc import Mapping
from typing import Any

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


def _bad(key: str, value: Any, expected: str) -> ValueError:
    return ValueError(f"Display setting {key!r} must be {expected}, got {value!r}")


def _finite(value: Any) -> float | None:
    """`value` as a finite float, or None when it is no real number (bools are not numbers here)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        return None
    try:
        number = float(value)
    except (OverflowError, ValueError, TypeError):
        return None
    return number if math.isfinite(number) else None


def _numbers(key: str, value: Any, count: int, expected: str) -> tuple[float, ...]:
    if isinstance(value, (str, bytes, Mapping)):
        raise _bad(key, value, expected)
    try:
        items = tuple(value)
    except TypeError:
        raise _bad(key, value, expected) from None
    floats = [number for number in map(_finite, items) if number is not None]
    if len(items) != count or len(floats) != count:
        raise _bad(key, value, expected)
    return tuple(floats)


def _color(key: str, value: Any) -> RGB:
    expected = "three numbers in 0..1"
    red, green, blue = _numbers(key, value, 3, expected)
    if not all(0.0 <= c <= 1.0 for c in (red, green, blue)):
        raise _bad(key, value, expected)
    return (red, green, blue)


def _flag(key: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise _bad(key, value, "true or false")
    return value


def _optional_text(key: str, value: Any, *, allow_empty: bool) -> str | None:
    if value is None:
        return None
    if not isinstance(value, str) or (not value and not allow_empty):
        raise _bad(key, value, "a text or None" if allow_empty else "a non-empty text or None")
    return value


@dataclasses.dataclass(frozen=True)
class DisplaySettings:
    """How one plot is drawn: what it shows, how it is coloured and whether it is deformed."""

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
        normalised = {
            "field": _optional_text("field", self.field, allow_empty=False),
            "component": self._checked_component(self.component),
            "complex_part": self._checked_complex_part(self.complex_part),
            "background": _color("background", self.background),
            "background_top": None if self.background_top is None else _color("background_top", self.background_top),
            "deformed": _flag("deformed", self.deformed),
            "warp_scale": self._checked_warp_scale(self.warp_scale),
            "edges": _flag("edges", self.edges),
            "value_range": self._checked_value_range(self.value_range),
            "colormap": self._checked_colormap(self.colormap),
            "reverse_colormap": _flag("reverse_colormap", self.reverse_colormap),
            "colorbar_title": _optional_text("colorbar_title", self.colorbar_title, allow_empty=True),
        }
        for name, value in normalised.items():
            object.__setattr__(self, name, value)

    @staticmethod
    def _checked_component(value: Any) -> str | int | None:
        if value is None or (isinstance(value, str) and value):
            return value
        if isinstance(value, int) and not isinstance(value, bool) and value >= 0:
            return int(value)
        raise _bad("component", value, "a component name, an index >= 0 or None")

    @staticmethod
    def _checked_complex_part(value: Any) -> str:
        if isinstance(value, str) and value in COMPLEX_PARTS:
            return value
        raise _bad("complex_part", value, "one of " + repr(list(COMPLEX_PARTS)))

    @staticmethod
    def _checked_warp_scale(value: Any) -> float | None:
        if value is None:
            return None
        number = _finite(value)
        if number is None:
            raise _bad("warp_scale", value, "a finite number or None")
        return number

    @staticmethod
    def _checked_value_range(value: Any) -> tuple[float, float] | None:
        if value is None:
            return None
        expected = "two finite numbers (low, high) with low <= high, or None"
        low, high = _numbers("value_range", value, 2, expected)
        if low > high:
            raise _bad("value_range", value, expected)
        return (low, high)

    @staticmethod
    def _checked_colormap(value: Any) -> Colormap | None:
        if value is None:
            return None
        try:
            return Colormap(value)
        except ValueError:
            raise _bad("colormap", value, "one of " + repr([c.value for c in Colormap]) + " or None") from None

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
    def from_dict(cls, mapping: Mapping[str, Any]) -> DisplaySettings:
        """Settings from a dict of `to_dict`; missing keys keep their defaults."""
        if not isinstance(mapping, Mapping):
            raise TypeError(f"Display settings must be a mapping, got {mapping!r}")
        _refuse_unknown(mapping)
        return cls(**mapping)

    def updated(self, /, **changes: Any) -> DisplaySettings:
        """A copy with `changes` applied (validated again); the receiver is unchanged."""
        _refuse_unknown(changes)
        return dataclasses.replace(self, **changes)

    def text_color(self) -> RGB:
        """The colour of text drawn over the background: dark on a light one, light on a dark one."""
        shades = [self.background] if self.background_top is None else [self.background, self.background_top]
        luminance = sum(0.2126 * r + 0.7152 * g + 0.0722 * b for r, g, b in shades) / len(shades)
        return DARK_TEXT if luminance > 0.5 else LIGHT_TEXT


_FIELD_NAMES = frozenset(f.name for f in dataclasses.fields(DisplaySettings))


def _refuse_unknown(mapping: Mapping[Any, Any]) -> None:
    for key, value in mapping.items():
        if key not in _FIELD_NAMES:
            raise ValueError(f"Unknown display setting {key!r} (value {value!r})")
