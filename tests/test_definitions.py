import typing

import pytest

from vorlan import definitions
from vorlan.definitions import PlotKind, RegionKind


def test_kinds_are_strings_in_their_order():
    assert [k.value for k in PlotKind] == ["surface", "regions", "cut_plane", "clip"]
    assert [k.value for k in RegionKind] == ["solid", "face", "edge"]
    assert all(isinstance(k, str) for k in [*PlotKind, *RegionKind])
    assert PlotKind.REGIONS == "regions" and {PlotKind.REGIONS: 1}["regions"] == 1
    assert {"face": 1}[RegionKind.FACE] == 1
    assert str(RegionKind.FACE) == "face" and f"{PlotKind.CUT_PLANE}" == "cut_plane"
    assert PlotKind.__module__ == RegionKind.__module__ == "vorlan.definitions"


def test_kind_conversion():
    assert PlotKind("cut_plane") is PlotKind.CUT_PLANE
    assert PlotKind(PlotKind.CLIP) is PlotKind.CLIP
    for bad in ["CLIP", None, 1, "volume"]:
        with pytest.raises(ValueError, match="PlotKind"):
            PlotKind(bad)


def test_region_dimensions_come_from_the_module_table():
    assert [k.dimension for k in RegionKind] == [3, 2, 1]
    assert list(definitions._KIND_DIMENSION.items()) == [(RegionKind.SOLID, 3), (RegionKind.FACE, 2), (RegionKind.EDGE, 1)]
    with pytest.raises(AttributeError):
        RegionKind.FACE.dimension = 5


def test_module_constants():
    assert definitions.SCHEMA == 1 and type(definitions.SCHEMA) is int
    assert definitions.Vector3 == typing.Tuple[float, float, float]
