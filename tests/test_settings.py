import dataclasses
import json

import numpy as np
import pytest

from vorlan.settings import DARK_TEXT, DIVERGING, SEQUENTIAL, Colormap, DisplaySettings


def test_defaults_are_a_plain_light_undeformed_drawing():
    s = DisplaySettings()
    assert s == DisplaySettings.from_dict({})
    assert max(s.background) == min(s.background) >= 0.9
    assert s.background_top is None and s.warp_scale is None and s.value_range is None
    assert s.deformed is False and s.edges is False and s.reverse_colormap is False
    assert not s.colormap and not s.colorbar_title
    assert (s.field, s.component, s.complex_part) == (None, None, "abs")
    assert s.text_color() == DARK_TEXT


def test_colormap_members_and_defaults():
    assert [c.name for c in Colormap] == ["DIVERGING", "SEQUENTIAL", "PLASMA", "INFERNO", "RAINBOW", "GRAYSCALE"]
    assert [c.matplotlib_name for c in Colormap] == ["coolwarm", "viridis", "plasma", "inferno", "turbo", "gray"]
    assert Colormap(DIVERGING) is Colormap.DIVERGING and Colormap(SEQUENTIAL) is Colormap.SEQUENTIAL
    assert all(Colormap(c.value) is c for c in Colormap)
    with pytest.raises(ValueError):
        Colormap("coolwarm-ish")


CHANGED = dict(
    field="u",
    component=2,
    complex_part="abs",
    background=[0, 0, 0.2],
    background_top=(0.5, 0.5, 1),
    deformed=True,
    warp_scale=3,
    edges=True,
    value_range=[-1, 1],
    colormap="grayscale",
    reverse_colormap=True,
    colorbar_title="Pressure",
)


def test_every_setting_round_trips_through_json():
    s = DisplaySettings(**CHANGED)
    data = s.to_dict()
    assert set(data) == {f.name for f in dataclasses.fields(DisplaySettings)}
    back = DisplaySettings.from_dict(json.loads(json.dumps(data)))
    assert back == s and hash(back) == hash(s)
    # Given lists, ints and values are normalised, so equal settings compare equal.
    assert s.background == (0.0, 0.0, 0.2) and s.value_range == (-1.0, 1.0) and s.warp_scale == 3.0
    assert s.colormap is Colormap.GRAYSCALE


def test_updated_returns_a_validated_copy():
    s = DisplaySettings()
    t = s.updated(colormap=Colormap.PLASMA, component="x")
    assert t.colormap is Colormap.PLASMA and t.component == "x"
    assert s == DisplaySettings()
    with pytest.raises(dataclasses.FrozenInstanceError):
        s.edges = True  # type: ignore[misc]
    with pytest.raises(TypeError):
        s.updated({"edges": True})  # type: ignore[misc]


RGB = "three numbers in 0..1"
RANGE = "two finite numbers (low, high) with low <= high, or None"
MAPS = "one of ['diverging', 'sequential', 'plasma', 'inferno', 'rainbow', 'grayscale'] or None"


@pytest.mark.parametrize(
    "key, value, error, expected",
    [
        ("background", (1, 1), ValueError, RGB),
        ("background", (0, 0, 1.5), ValueError, RGB),
        ("background", "red", TypeError, RGB),
        ("background", {"r": 0, "g": 0, "b": 0}, TypeError, RGB),
        ("background", (0, 0, True), TypeError, RGB),
        ("background", (0, 0, "1"), TypeError, RGB),
        ("background", 0.5, TypeError, RGB),
        ("background_top", (0, float("nan"), 0), ValueError, RGB + " or None"),
        ("background", (0, 0, 10**400), ValueError, RGB),
        ("value_range", (1,), ValueError, RANGE),
        ("value_range", (2, 1), ValueError, RANGE),
        ("value_range", ("0", "1"), TypeError, RANGE),
        ("warp_scale", float("inf"), ValueError, "a finite number or None"),
        ("warp_scale", "2", TypeError, "a finite number or None"),
        ("warp_scale", True, TypeError, "a finite number or None"),
        ("deformed", 1, TypeError, "True or False"),
        ("deformed", "false", TypeError, "True or False"),
        ("edges", None, TypeError, "True or False"),
        ("reverse_colormap", 0, TypeError, "True or False"),
        ("colormap", "coolwarm", ValueError, MAPS),
        ("colormap", 1, TypeError, MAPS),
        ("complex_part", "imaginary", ValueError, "one of ['real', 'imag', 'abs']"),
        ("complex_part", None, TypeError, "one of ['real', 'imag', 'abs']"),
        ("component", -1, ValueError, "a component name, an index >= 0 or None"),
        ("component", "", ValueError, "a component name, an index >= 0 or None"),
        ("component", 1.0, TypeError, "a component name, an index >= 0 or None"),
        ("component", False, TypeError, "a component name, an index >= 0 or None"),
        ("field", 3, TypeError, "a non-empty text or None"),
        ("field", "", ValueError, "a non-empty text or None"),
        ("colorbar_title", 5, TypeError, "a text or None"),
    ],
)
def test_bad_values_name_the_setting_what_it_must_be_and_the_value(key, value, error, expected):
    s = DisplaySettings(edges=True)
    shown = repr(value) if len(repr(value)) <= 80 else repr(value)[:77] + "..."
    for attempt in (lambda: DisplaySettings(**{key: value}), lambda: s.updated(**{key: value})):
        with pytest.raises(error) as info:
            attempt()
        assert str(info.value) == f"{key} must be {expected}, got {shown}"
        assert info.value.__cause__ is None and info.value.__suppress_context__
    # In the dictionary form every bad value is a ValueError, named by its place.
    document_expected = "true or false" if expected == "True or False" else expected
    json_value = list(value) if isinstance(value, tuple) else value
    shown = repr(json_value) if len(repr(json_value)) <= 80 else repr(json_value)[:77] + "..."
    with pytest.raises(ValueError) as info:
        DisplaySettings.from_dict({"edges": True, key: json_value})
    assert str(info.value) == f"{key} must be {document_expected}, got {shown}"
    with pytest.raises(ValueError) as info:
        DisplaySettings.from_dict({key: json_value}, place='plots["k"][0].settings')
    assert str(info.value) == f'plots["k"][0].settings.{key} must be {document_expected}, got {shown}'
    assert s == DisplaySettings(edges=True)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: DisplaySettings.from_dict([("edges", True)]), TypeError,
         "mapping must be a mapping of display settings, got [('edges', True)]"),
        (lambda: DisplaySettings.from_dict(None), TypeError, "mapping must be a mapping of display settings, got None"),
        (lambda: DisplaySettings.from_dict("edges", place="settings"), ValueError,
         "settings must be an object of display settings, got 'edges'"),
        (lambda: DisplaySettings.from_dict({}, place=None), TypeError, "place must be a text, got None"),
        (lambda: DisplaySettings.from_dict({"colour": 1}), ValueError, "Unknown display setting 'colour' (value 1)"),
        (lambda: DisplaySettings.from_dict({5: 1}, place="settings"), ValueError, "Unknown display setting 5 in settings (value 1)"),
        (lambda: DisplaySettings().updated(colour=[1]), ValueError, "Unknown display setting 'colour' (value [1])"),
        # Values that are not the interpreter's own are named by their type.
        (lambda: DisplaySettings(deformed=np.bool_(True)), TypeError, "deformed must be True or False, got a numpy.bool"),
        (lambda: DisplaySettings.from_dict({"background": np.zeros(3)}), ValueError,
         "background must be three numbers in 0..1, got a numpy.ndarray"),
        (lambda: DisplaySettings(field="x" * 100), None, None),
        (lambda: DisplaySettings(colorbar_title=["é" * 60]), TypeError,
         "colorbar_title must be a text or None, got ['" + "é" * 37 + "..."),
    ],
)
def test_wrong_arguments_and_documents_are_named(call, error, text):
    if error is None:
        call()
        return
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text


def test_documents_hold_lists_where_arguments_take_any_sequence():
    assert DisplaySettings(background=np.array([0, 0.5, 1]), value_range=range(2)).value_range == (0.0, 1.0)
    assert DisplaySettings.from_dict({"background": (0, 0.5, 1)}).background == (0.0, 0.5, 1.0)
    with pytest.raises(TypeError):
        DisplaySettings(background={0, 0.5, 1})  # a set has no order
    assert DisplaySettings(warp_scale=np.float32(2)).warp_scale == 2.0 and type(DisplaySettings(warp_scale=2).warp_scale) is float


@pytest.mark.parametrize(
    "background, top, expected",
    [
        ((1, 1, 1), None, DARK_TEXT),
        ((0.9, 0.9, 0.85), None, DARK_TEXT),
        ((0, 0, 0), None, None),
        ((0.1, 0.15, 0.3), None, None),
        ((0, 0, 0), (0.1, 0.1, 0.2), None),
        ((1, 1, 1), (0.8, 0.85, 1), DARK_TEXT),
    ],
)
def test_text_contrasts_with_the_background(background, top, expected):
    color = DisplaySettings(background=background, background_top=top).text_color()
    assert len(color) == 3 and all(0 <= c <= 1 for c in color)
    if expected is None:
        assert color != DARK_TEXT and min(color) > 0.5
    else:
        assert color == expected


@pytest.mark.parametrize(
    "value",
    [None, 5, "x" * 100, ["é" * 60], ("\ud800" * 50,), {"a": [1, 2]}, np.zeros(3), DisplaySettings, int, object],
    ids=["none", "int", "long-text", "cut-in-characters", "surrogates", "dict", "array", "class", "builtin-class", "object-class"],
)
def test_values_are_named_as_the_extension_modules_name_them(value):
    from vorlan.definitions import PlotDefinition

    with pytest.raises(TypeError) as native:
        PlotDefinition("p", settings=value)
    with pytest.raises(TypeError) as here:
        DisplaySettings(deformed=value)
    assert str(native.value).split(", got ", 1)[1] == str(here.value).split(", got ", 1)[1]
