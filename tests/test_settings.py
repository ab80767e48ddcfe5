import dataclasses
import json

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


@pytest.mark.parametrize(
    "key, value",
    [
        ("colour", 1),
        ("background", (1, 1)),
        ("background", (0, 0, 1.5)),
        ("background", "red"),
        ("background", (0, 0, True)),
        ("background_top", (0, float("nan"), 0)),
        ("background", (0, 0, 10**400)),
        ("value_range", (1,)),
        ("value_range", (2, 1)),
        ("value_range", ("0", "1")),
        ("warp_scale", float("inf")),
        ("deformed", 1),
        ("edges", None),
        ("colormap", "coolwarm"),
        ("complex_part", "imaginary"),
        ("component", -1),
        ("component", ""),
        ("field", 3),
        ("colorbar_title", 5),
    ],
)
def test_bad_values_name_the_key_and_the_value(key, value):
    s = DisplaySettings(edges=True)
    for attempt in (lambda: DisplaySettings.from_dict({"edges": True, key: value}), lambda: s.updated(**{key: value})):
        with pytest.raises(ValueError) as info:
            attempt()
        assert repr(key) in str(info.value) and repr(value) in str(info.value)
    assert s == DisplaySettings(edges=True)


def test_from_dict_wants_a_mapping():
    with pytest.raises(TypeError, match="mapping"):
        DisplaySettings.from_dict([("edges", True)])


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
