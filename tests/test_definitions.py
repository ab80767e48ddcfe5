import copy
import dataclasses
import json
import math
import pickle
import subprocess
import sys
import types
import typing

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vorlan import definitions
from vorlan.definitions import PlotDefinition, PlotKind, PostDocument, RegionKind, RegionSelection, _vector
from vorlan.settings import Colormap, DisplaySettings

KINDS_MSG = "kind must be one of ['solid', 'face', 'edge'], got "


# --- kinds -------------------------------------------------------------------------------------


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
    for bad in ["CLIP", None, 1, "volume", ["clip"]]:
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
    assert set(definitions.__all__) == {
        "PlotKind", "RegionKind", "RegionSelection", "PlotDefinition", "PostDocument", "SCHEMA", "Vector3"
    }


def test_import_needs_the_display_settings():
    # A fresh interpreter whose settings module lacks DisplaySettings cannot import the definitions.
    code = (
        "import sys, types\n"
        "sys.modules['vorlan.settings'] = types.ModuleType('vorlan.settings')\n"
        "try:\n"
        "    import vorlan.definitions\n"
        "except ImportError as error:\n"
        "    print(error.__cause__, error)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "None cannot import name 'DisplaySettings' from 'vorlan.settings'"


# --- region selections and vectors -------------------------------------------------------------


def test_region_selection_normalises_and_round_trips():
    s = RegionSelection("face", ["f3"])
    assert s.kind is RegionKind.FACE and s.names == ("f3",)
    assert s.to_dict() == {"kind": "face", "names": ["f3"]} and list(s.to_dict()) == ["kind", "names"]
    assert RegionSelection.from_dict(s.to_dict()) == s
    assert RegionSelection("face", "f3").names == ("f", "3")
    names = ("a", "b")
    assert RegionSelection(kind=RegionKind.EDGE, names=names).names is names
    assert RegionSelection.from_dict({"kind": "solid", "names": ["a", "a"], "extra": 1}).names == ("a", "a")
    assert {s: 1}[RegionSelection("face", ("f3",))] == 1
    with pytest.raises(dataclasses.FrozenInstanceError):
        s.names = ("x",)


@pytest.mark.parametrize(
    "kind, names, error, text",
    [
        ("volume", ["a"], ValueError, KINDS_MSG + "'volume'"),
        ("volume", [], ValueError, KINDS_MSG + "'volume'"),
        ("FACE", ["a"], ValueError, KINDS_MSG + "'FACE'"),
        (None, ["a"], ValueError, KINDS_MSG + "None"),
        (RegionKind.EDGE, [], ValueError, "A region selection needs at least one region name"),
        ("edge", "", ValueError, "A region selection needs at least one region name"),
        ("edge", None, TypeError, None),
        ("edge", 5, TypeError, None),
    ],
)
def test_region_selection_errors(kind, names, error, text):
    with pytest.raises(error) as info:
        RegionSelection(kind, names)
    if text is not None:
        assert str(info.value) == text
    if error is ValueError:
        assert info.value.__cause__ is None and info.value.__suppress_context__


@pytest.mark.parametrize(
    "data, error",
    [
        ({"kind": "volume", "names": ["a"]}, ValueError),  # the enumeration's own message here
        ({"names": ["a"]}, KeyError),
        ({}, KeyError),
        ({"kind": "face"}, KeyError),
        ({"kind": "face", "names": None}, ValueError),
        ({"kind": "face", "names": []}, ValueError),
    ],
)
def test_region_selection_reading_errors(data, error):
    with pytest.raises(error) as info:
        RegionSelection.from_dict(data)
    if data.get("kind") == "volume":
        assert "RegionKind" in str(info.value)
    if error is KeyError:
        assert info.value.args == ("kind" if "kind" not in data else "names",)


@pytest.mark.parametrize(
    "value, what, expected",
    [
        ((1, 2, 3), "origin", (1.0, 2.0, 3.0)),
        (["0", "0", "1"], "normal", (0.0, 0.0, 1.0)),
        (iter([True, 0.5, -2]), "normal", (1.0, 0.5, -2.0)),
        ((0, 0), "normal", "normal must be 3 finite numbers, got (0, 0)"),
        ([0, 1], "normal", "normal must be 3 finite numbers, got [0, 1]"),
        ((0, 0, float("inf")), "origin", "origin must be 3 finite numbers, got (0, 0, inf)"),
        ((1, 2, 3, 4), "origin", "origin must be 3 finite numbers, got (1, 2, 3, 4)"),
        ((float("nan"), 0, 0), 7, "7 must be 3 finite numbers, got (nan, 0, 0)"),
    ],
)
def test_vector(value, what, expected):
    if isinstance(expected, tuple):
        result = _vector(value, what)
        assert result == expected and type(result) is tuple and all(type(c) is float for c in result)
    else:
        with pytest.raises(ValueError) as info:
            _vector(value, what)
        assert str(info.value) == expected


@pytest.mark.parametrize(
    "value, error, match",
    [
        ((1, 2, "x"), ValueError, "could not convert string to float"),
        # every item is converted before any is counted
        ((1, 2, 3, "x"), ValueError, "could not convert string to float"),
        ((1, None), TypeError, None),
        (None, TypeError, "not iterable"),
        (3.0, TypeError, "not iterable"),
    ],
)
def test_vector_lets_conversion_errors_through(value, error, match):
    with pytest.raises(error, match=match):
        _vector(value, "normal")


class _NoUtf8Repr:
    def __repr__(self):
        return "\udcff"  # what a file name decoded with surrogateescape may hold


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: _vector([0], "\ud800"), "\ud800 must be 3 finite numbers, got [0]"),
        (lambda: _vector([0], "a\0b"), "a\0b must be 3 finite numbers, got [0]"),
        (lambda: RegionSelection(_NoUtf8Repr(), ["a"]), KINDS_MSG + "\udcff"),
    ],
)
def test_messages_keep_text_that_has_no_utf8_form(call, text):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == text


# --- plot definitions --------------------------------------------------------------------------

FACES = RegionSelection("face", ["f3"])


def test_default_definition():
    d = PlotDefinition("a")
    assert d.kind is PlotKind.SURFACE and d.settings == DisplaySettings()
    assert (d.regions, d.origin, d.normal, d.invert, d.context) == (None, None, (1.0, 0.0, 0.0), False, False)
    assert d.settings is not PlotDefinition("b").settings
    assert d.to_dict() == {"name": "a", "kind": "surface", "settings": DisplaySettings().to_dict()}
    assert not d.has_plane
    assert [f.name for f in dataclasses.fields(PlotDefinition)] == [
        "name", "kind", "settings", "regions", "origin", "normal", "invert", "context"
    ]
    assert PlotDefinition.__doc__.startswith("One plot of a view.\n") and PlotDefinition.__module__ == "vorlan.definitions"


@pytest.mark.parametrize(
    "definition, keys",
    [
        (PlotDefinition("s", regions=FACES, origin=(1, 2, 3), invert=True, context=True), ["name", "kind", "settings"]),
        (PlotDefinition("r", kind="regions", regions=FACES), ["name", "kind", "settings", "regions", "context"]),
        (PlotDefinition("c", kind="cut_plane", regions=FACES), ["name", "kind", "settings", "origin", "normal", "context"]),
        (PlotDefinition("k", "clip"), ["name", "kind", "settings", "origin", "normal", "invert", "context"]),
    ],
)
def test_dictionary_keeps_only_the_options_of_the_kind(definition, keys):
    data = definition.to_dict()
    assert list(data) == keys
    assert json.loads(json.dumps(data)) == data
    assert definition.has_plane == ("origin" in keys)


def test_plane_options_are_written_as_lists():
    d = PlotDefinition("c", kind="cut_plane", origin=[0, 0, 1], normal=["0", 2, 0])
    assert d.origin == (0.0, 0.0, 1.0) and d.normal == (0.0, 2.0, 0.0)
    assert d.to_dict()["origin"] == [0.0, 0.0, 1.0] and d.to_dict()["normal"] == [0.0, 2.0, 0.0]
    assert PlotDefinition("c", kind="cut_plane").to_dict()["origin"] is None
    clip = PlotDefinition("k", kind=PlotKind.CLIP, invert=True, context=True)
    assert clip.to_dict()["invert"] is True and clip.to_dict()["context"] is True


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(name="", kind="bad", normal=(0, 0, 0)), ValueError, "A plot needs a name"),
        (dict(name=None), ValueError, "A plot needs a name"),
        (dict(name="p", kind="bad", origin="x"), ValueError, "'bad' is not a valid PlotKind"),
        (dict(name="r", kind="regions", origin=(1, 2)), ValueError, "Regions plot 'r' needs regions"),
        (dict(name="p", origin=(1, 2), normal=(0, 0, 0)), ValueError, "origin must be 3 finite numbers, got (1, 2)"),
        (dict(name="p", normal=(0, 0, 0)), ValueError, "The normal of plot 'p' must not be zero"),
        (dict(name="p", normal=(0, -0.0, 0)), ValueError, "The normal of plot 'p' must not be zero"),
        (dict(name="p", normal=[0, 1]), ValueError, "normal must be 3 finite numbers, got [0, 1]"),
        (dict(name="p", normal=None), TypeError, None),
        (dict(name="p", origin=(1, 2, "x")), ValueError, "could not convert string to float: 'x'"),
    ],
)
def test_construction_errors_in_order(kwargs, error, text):
    with pytest.raises(error) as info:
        PlotDefinition(**kwargs)
    if text is not None:
        assert str(info.value) == text


def test_updated():
    d = PlotDefinition("p", settings=DisplaySettings(edges=True), regions=FACES)
    clip = d.updated(kind="clip")
    assert clip.kind is PlotKind.CLIP and clip.settings is d.settings and clip.regions is d.regions
    assert d.kind is PlotKind.SURFACE
    assert d.updated() == d and d.updated() is not d
    with pytest.raises(TypeError):
        d.updated(colour=1)
    with pytest.raises(TypeError):
        d.updated("clip")
    with pytest.raises(ValueError, match="The normal of plot 'p' must not be zero"):
        d.updated(normal=(0, 0, 0))
    with pytest.raises(ValueError, match="Regions plot 'p' needs regions"):
        d.updated(kind="regions", regions=None)
    assert dataclasses.replace(d, name="q").name == "q"
    with pytest.raises(dataclasses.FrozenInstanceError):
        d.name = "q"


def test_equality_and_hashing():
    a = PlotDefinition("p", kind="cut_plane", origin=(0, 0, 1))
    b = PlotDefinition("p", kind=PlotKind.CUT_PLANE, origin=[0.0, 0.0, 1.0])
    assert a == b and hash(a) == hash(b)
    assert a != b.updated(settings=DisplaySettings(edges=True))
    assert pickle.loads(pickle.dumps(a)) == a and copy.deepcopy(a) == a


@pytest.mark.parametrize("settings_value", [None, {}, "missing"])
def test_reading_without_settings_gives_the_defaults(settings_value):
    data = {"name": "p"} if settings_value == "missing" else {"name": "p", "settings": settings_value}
    d = PlotDefinition.from_dict(data)
    assert d == PlotDefinition("p") and d.settings == DisplaySettings.from_dict({})


def test_reading_a_dictionary():
    d = PlotDefinition.from_dict(
        {
            "name": "p",
            "kind": "surface",
            "regions": {"kind": "edge", "names": ["e1"]},  # read for every kind
            "origin": (1, 2.5, 3),
            "normal": [0, 0, -1.0],
            "invert": True,
            "context": False,
            "unknown": object(),
            "settings": {"colormap": "plasma"},
        }
    )
    assert d.regions == RegionSelection("edge", ["e1"]) and d.origin == (1.0, 2.5, 3.0) and d.normal == (0, 0, -1)
    assert d.invert is True and d.context is False and d.settings.colormap is Colormap.PLASMA

    class Special(PlotDefinition):
        pass

    assert type(Special.from_dict({"name": "p"})) is Special


@pytest.mark.parametrize(
    "data, error, text",
    [
        ({"kind": "clip"}, KeyError, "'name'"),
        ({"name": "", "kind": "nope"}, ValueError, "'nope' is not a valid PlotKind"),
        ({"name": "p", "kind": "clip", "normal": None}, ValueError, "normal must be 3 finite numbers, got None"),
        ({"name": "p", "normal": [0, 0, 0]}, ValueError, "The normal of plot 'p' must not be zero"),
        ({"name": "", "normal": [0, 0, 0]}, ValueError, "A plot needs a name"),
        ({"name": "r", "kind": "regions"}, ValueError, "Regions plot 'r' needs regions"),
        ({"name": "r", "regions": {"kind": "volume", "names": ["a"]}}, ValueError, "'volume' is not a valid RegionKind"),
        ({"name": "p", "settings": {"colour": 1}}, ValueError, None),
        ({"name": "p", "settings": [1]}, ValueError, "settings must be an object (the display settings) or null, got [1]"),
        ({"name": "p", "origin": [1, 2]}, ValueError, "origin must be 3 finite numbers, got [1, 2]"),
        ([("name", "p")], TypeError, "data must be a mapping, got [('name', 'p')]"),
        (None, TypeError, "data must be a mapping, got None"),
    ],
)
def test_reading_errors(data, error, text):
    with pytest.raises(error) as info:
        PlotDefinition.from_dict(data)
    if text is not None:
        assert str(info.value) == text


def test_options_outside_the_kind_do_not_survive_the_round_trip():
    d = PlotDefinition("s", regions=FACES, origin=(1, 2, 3), normal=(0, 0, 1), invert=True, context=True)
    assert PlotDefinition.from_dict(d.to_dict()) == PlotDefinition("s")


# --- post documents ----------------------------------------------------------------------------


def test_empty_document():
    doc = PostDocument()
    assert doc.plots == {} and doc.plots is not PostDocument().plots
    assert doc.to_dict() == {"schema": 1, "plots": {}}
    assert PostDocument.from_dict(doc.to_dict()) == doc == PostDocument.from_dict({})
    assert PostDocument.__doc__.startswith("The unit an application stores.\n")


def test_document_stores_tuples_in_order():
    a, b = PlotDefinition("a"), PlotDefinition("b", kind="clip")
    given = {"static": [a, b], "modal": (b,)}
    doc = PostDocument(given)
    assert doc.plots == {"static": (a, b), "modal": (b,)} and list(doc.plots) == ["static", "modal"]
    assert doc.plots is not given and doc.plots["modal"] is given["modal"]
    assert doc.plots_of("static") is doc.plots_of("static") == (a, b)
    assert doc.plots_of("other") == ()
    data = doc.to_dict()
    assert list(data) == ["schema", "plots"] and data["plots"]["static"] == [a.to_dict(), b.to_dict()]
    assert PostDocument.from_dict(json.loads(json.dumps(data))) == doc
    assert PostDocument(plots={"k": [a]}) == PostDocument({"k": (a,)})
    with pytest.raises(TypeError):
        hash(doc)
    with pytest.raises(dataclasses.FrozenInstanceError):
        doc.plots = {}


def named(*names):
    return [PlotDefinition(n) for n in names]


@pytest.mark.parametrize(
    "plots, error, text",
    [
        ({"k": named("a", "a")}, ValueError, "Duplicate plot name(s) ['a'] for 'k'"),
        ({"k": named("b", "a", "b", "a", "c")}, ValueError, "Duplicate plot name(s) ['a', 'b'] for 'k'"),
        ({"k0": named("x"), "k1": named("a", "a"), "k2": named("b", "b")}, ValueError, "Duplicate plot name(s) ['a'] for 'k1'"),
        ({"k": [types.SimpleNamespace(name=n) for n in ("a", 1, "a", 1)]}, TypeError, None),
        (None, AttributeError, "plots must be a mapping from texts to plot definitions, got None"),
        ([("k", [])], AttributeError, "plots must be a mapping from texts to plot definitions, got [('k', [])]"),
        ({5: named("a")}, TypeError, "plots keys must be texts, got 5"),
        ({"k": 5}, TypeError, 'plots["k"] must be an iterable of plot definitions, got 5'),
        ({"k": "ab"}, TypeError, 'plots["k"] must be an iterable of plot definitions, got \'ab\''),
        ({"k": PlotDefinition("a")}, TypeError, None),
        ({"k": [PlotDefinition("a"), 5]}, TypeError, 'plots["k"][1] must be a PlotDefinition, got 5'),
    ],
)
def test_document_errors(plots, error, text):
    with pytest.raises(error) as info:
        PostDocument(plots)
    if text is not None:
        assert str(info.value) == text


def test_same_name_under_two_keys_is_accepted():
    doc = PostDocument({"k1": named("a"), "k2": named("a")})
    assert len(doc.plots) == 2


@pytest.mark.parametrize(
    "data, text",
    [
        ({"schema": 2, "plots": {}}, "Unsupported plot document schema 2; this vorlan reads schema 1"),
        ({"schema": "1"}, "Unsupported plot document schema '1'; this vorlan reads schema 1"),
        ({"schema": None, "plots": 5}, "Unsupported plot document schema None; this vorlan reads schema 1"),
    ],
)
def test_other_schemas_are_refused(data, text):
    with pytest.raises(ValueError) as info:
        PostDocument.from_dict(data)
    assert str(info.value) == text


@pytest.mark.parametrize("data", [{"schema": 1.0}, {"schema": True}, {"plots": None}, {"schema": 1, "plots": []}])
def test_documents_read_as_empty(data):
    assert PostDocument.from_dict(data) == PostDocument()


@pytest.mark.parametrize(
    "data, error",
    [
        ({"plots": {"k": [{"name": "a"}, {"kind": "clip"}]}}, KeyError),
        ({"plots": {"k": [{"name": "a"}, {"name": "a"}]}}, ValueError),
    ],
)
def test_document_reading_errors(data, error):
    with pytest.raises(error):
        PostDocument.from_dict(data)


# --- one JSON type per field of a document -------------------------------------------------------


def document_with(plot, key="k"):
    """A document whose key `key` holds a plain plot and then `plot`, which is thus plots[key][1]."""
    return {"schema": 1, "plots": {key: [{"name": "first"}, plot]}}


AT = 'plots["k"][1]'


@pytest.mark.parametrize(
    "plot, text",
    [
        ({"name": "p", "kind": "clip", "invert": "false"}, AT + ".invert must be true or false, got 'false'"),
        ({"name": "p", "kind": "regions", "context": "no", "regions": {"kind": "face", "names": ["a"]}},
         AT + ".context must be true or false, got 'no'"),
        ({"name": "p", "invert": 0}, AT + ".invert must be true or false, got 0"),
        ({"name": "p", "context": None}, AT + ".context must be true or false, got None"),
        ({"name": "p", "kind": "regions", "regions": {"kind": "face", "names": "abc"}},
         AT + ".regions.names must be a list of texts, got 'abc'"),
        ({"name": "p", "regions": {"kind": "face", "names": ["a", 5]}}, AT + ".regions.names must be a list of texts, got ['a', 5]"),
        ({"name": "p", "regions": {"kind": "face", "names": None}}, AT + ".regions.names must be a list of texts, got None"),
        ({"name": "p", "regions": ["face", ["a"]]}, AT + ".regions must be an object (a region selection) or null, got ['face', ['a']]"),
        ({"name": 5}, AT + ".name must be a text, got 5"),
        ({"name": None}, AT + ".name must be a text, got None"),
        ({"name": ["p"]}, AT + ".name must be a text, got ['p']"),
        ({"name": "p", "settings": "edges"}, AT + ".settings must be an object (the display settings) or null, got 'edges'"),
        ({"name": "p", "settings": ""}, AT + ".settings must be an object (the display settings) or null, got ''"),
        ({"name": "p", "settings": []}, AT + ".settings must be an object (the display settings) or null, got []"),
        ({"name": "p", "settings": {"deformed": "yes"}}, AT + ".settings.deformed must be true or false, got 'yes'"),
        ({"name": "p", "settings": {"background": [0, 0, True]}}, AT + ".settings.background must be three numbers in 0..1, got [0, 0, True]"),
        ({"name": "p", "settings": {"colour": 1}}, "Unknown display setting 'colour' in " + AT + ".settings (value 1)"),
        ({"name": "p", "origin": ["1", 2, 3]}, AT + ".origin must be 3 finite numbers, got ['1', 2, 3]"),
        ({"name": "p", "origin": [True, 0, 0]}, AT + ".origin must be 3 finite numbers, got [True, 0, 0]"),
        ({"name": "p", "origin": "123"}, AT + ".origin must be 3 finite numbers, got '123'"),
        ({"name": "p", "origin": {"x": 1, "y": 2, "z": 3}}, AT + ".origin must be 3 finite numbers, got {'x': 1, 'y': 2, 'z': 3}"),
        ({"name": "p", "origin": [1, 2]}, AT + ".origin must be 3 finite numbers, got [1, 2]"),
        ({"name": "p", "normal": None}, AT + ".normal must be 3 finite numbers, got None"),
        ({"name": "p", "normal": [0, 0, float("nan")]}, AT + ".normal must be 3 finite numbers, got [0, 0, nan]"),
        # An integer too large for a float is a number, but not a finite one.
        ({"name": "p", "normal": [0, 0, 10**400]}, AT + ".normal must be 3 finite numbers, got [0, 0, 1000000000000"),
    ],
)
def test_a_value_of_another_json_type_is_refused_naming_its_place(plot, text):
    with pytest.raises(ValueError) as info:
        PostDocument.from_dict(document_with(plot))
    assert str(info.value).startswith(text) and len(str(info.value)) <= len(text) + 80
    assert info.value.__cause__ is None and (info.value.__context__ is None or info.value.__suppress_context__)
    # Read on its own, the plot's fields are named from the plot.
    with pytest.raises(ValueError) as alone:
        PlotDefinition.from_dict(plot)
    assert str(alone.value).startswith(text.replace(AT + ".", "", 1))


@pytest.mark.parametrize(
    "data, text",
    [
        ({"plots": [{"name": "a"}]}, "plots must be an object from each key to a list of plots, got [{'name': 'a'}]"),
        ({"plots": "static"}, "plots must be an object from each key to a list of plots, got 'static'"),
        ({"plots": 0}, "plots must be an object from each key to a list of plots, got 0"),
        ({"plots": {5: [{"name": "a"}]}}, "plots keys must be texts, got 5"),
        ({"plots": {"k": {"name": "a"}}}, 'plots["k"] must be a list of plots, got {\'name\': \'a\'}'),
        ({"plots": {"k": "text"}}, 'plots["k"] must be a list of plots, got \'text\''),
        ({"plots": {"k": ["text"]}}, 'plots["k"][0] must be an object (a plot), got \'text\''),
        ({"plots": {"k": [{"name": "a"}, [("name", "b")]]}}, 'plots["k"][1] must be an object (a plot), got [(\'name\', \'b\')]'),
        ({"plots": {'say "hi"\n': [{"name": 5}]}}, 'plots["say \\"hi\\"\\n"][0].name must be a text, got 5'),
    ],
)
def test_the_document_itself_has_one_json_type_per_field(data, text):
    with pytest.raises(ValueError) as info:
        PostDocument.from_dict(data)
    assert str(info.value) == text


def test_a_key_that_json_would_turn_into_text_is_refused():
    # Written and read back through JSON, the key 5 would have become "5".
    with pytest.raises(TypeError, match="plots keys must be texts, got 5"):
        PostDocument({5: [PlotDefinition("a")]})
    with pytest.raises(ValueError, match="plots keys must be texts, got 5"):
        PostDocument.from_dict({"plots": {5: [{"name": "a"}]}})


@pytest.mark.parametrize(
    "plot, error, text, place",
    [
        ({"kind": "clip"}, KeyError, "'name'", AT + ".name"),
        ({"name": "p", "kind": "nope"}, ValueError, "'nope' is not a valid PlotKind", AT + ".kind"),
        ({"name": "p", "kind": 5}, ValueError, "5 is not a valid PlotKind", AT + ".kind"),
        ({"name": "p", "regions": {"names": ["a"]}}, KeyError, "'kind'", AT + ".regions.kind"),
        ({"name": "p", "regions": {"kind": "face"}}, KeyError, "'names'", AT + ".regions.names"),
        ({"name": "p", "regions": {"kind": "volume", "names": ["a"]}}, ValueError, "'volume' is not a valid RegionKind", AT + ".regions.kind"),
        ({"name": "p", "regions": {"kind": "face", "names": []}}, ValueError, "A region selection needs at least one region name", AT + ".regions"),
        ({"name": ""}, ValueError, "A plot needs a name", AT),
        ({"name": "r", "kind": "regions"}, ValueError, "Regions plot 'r' needs regions", AT),
        ({"name": "p", "normal": [0, -0.0, 0]}, ValueError, "The normal of plot 'p' must not be zero", AT),
    ],
)
def test_errors_of_fixed_text_keep_it_and_note_the_place(plot, error, text, place):
    with pytest.raises(error) as info:
        PostDocument.from_dict(document_with(plot))
    assert str(info.value) == text and info.value.__notes__ == ["at " + place]
    with pytest.raises(error) as alone:
        PlotDefinition.from_dict(plot)
    assert str(alone.value) == text
    assert getattr(alone.value, "__notes__", []) == ([] if place == AT else ["at " + place.replace(AT + ".", "")])


@pytest.mark.parametrize(
    "data, text",
    [
        ({"kind": "face", "names": "abc"}, "names must be a list of texts, got 'abc'"),
        ({"kind": "face", "names": [1, 2]}, "names must be a list of texts, got [1, 2]"),
        ({"kind": "face", "names": ("a", None)}, "names must be a list of texts, got ('a', None)"),
    ],
)
def test_region_names_are_a_list_of_texts(data, text):
    with pytest.raises(ValueError) as info:
        RegionSelection.from_dict(data)
    assert str(info.value) == text
    assert RegionSelection.from_dict({"kind": "face", "names": ("a", "b")}).names == ("a", "b")


# --- arguments of the wrong type ---------------------------------------------------------------


class _Named:
    name = "a"


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: RegionSelection("face", None), TypeError, "names must be an iterable of texts, got None"),
        (lambda: RegionSelection("face", 5), TypeError, "names must be an iterable of texts, got 5"),
        (lambda: RegionSelection("face", ["a", 5]), TypeError, "names[1] must be a text, got 5"),
        (lambda: RegionSelection("face", [b"a"]), TypeError, "names[0] must be a text, got b'a'"),
        (lambda: RegionSelection.from_dict(None), TypeError, "data must be a mapping, got None"),
        (lambda: RegionSelection.from_dict([("kind", "face")]), TypeError, "data must be a mapping, got [('kind', 'face')]"),
        (lambda: PlotDefinition(5), TypeError, "name must be a text, got 5"),
        (lambda: PlotDefinition(b"p"), TypeError, "name must be a text, got b'p'"),
        (lambda: PlotDefinition(_Named()), TypeError, "name must be a text, got a test_definitions._Named"),
        (lambda: PlotDefinition(0), ValueError, "A plot needs a name"),
        (lambda: PlotDefinition("p", settings=None), TypeError, "settings must be a vorlan.settings.DisplaySettings, got None"),
        (lambda: PlotDefinition("p", settings={"edges": True}), TypeError,
         "settings must be a vorlan.settings.DisplaySettings, got {'edges': True}"),
        (lambda: PlotDefinition("p", regions={"kind": "face", "names": ["a"]}), TypeError,
         "regions must be a RegionSelection or None, got {'kind': 'face', 'names': ['a']}"),
        (lambda: PlotDefinition("p", "regions", regions=["a"]), TypeError, "regions must be a RegionSelection or None, got ['a']"),
        (lambda: PlotDefinition("p", "clip", invert=1), TypeError, "invert must be True or False, got 1"),
        (lambda: PlotDefinition("p", "clip", invert="false"), TypeError, "invert must be True or False, got 'false'"),
        (lambda: PlotDefinition("p", "clip", context=None), TypeError, "context must be True or False, got None"),
        (lambda: PlotDefinition("p", normal=None), TypeError, "normal must be 3 finite numbers, got None"),
        (lambda: PlotDefinition("p", normal=(1, None, 0)), TypeError, "normal must be 3 finite numbers, got (1, None, 0)"),
        (lambda: PlotDefinition("p", origin=5), TypeError, "origin must be 3 finite numbers, got 5"),
        (lambda: PlotDefinition("p").updated(invert="yes"), TypeError, "invert must be True or False, got 'yes'"),
        (lambda: PlotDefinition.from_dict("p"), TypeError, "data must be a mapping, got 'p'"),
        (lambda: PostDocument({"k": [None]}), TypeError, 'plots["k"][0] must be a PlotDefinition, got None'),
        (lambda: PostDocument().plots_of(5), TypeError, "key must be a text, got 5"),
        (lambda: PostDocument().plots_of(None), TypeError, "key must be a text, got None"),
        (lambda: PostDocument.from_dict(None), TypeError, "data must be a mapping, got None"),
        (lambda: PostDocument.from_dict('{"schema": 1}'), TypeError, "data must be a mapping, got '{\"schema\": 1}'"),
    ],
)
def test_wrong_argument_types_are_named(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text
    assert info.value.__cause__ is None and info.value.__suppress_context__


def test_any_mapping_is_read():
    data = types.MappingProxyType({"plots": types.MappingProxyType({"k": [types.MappingProxyType({"name": "p"})]})})
    assert PostDocument.from_dict(data) == PostDocument({"k": [PlotDefinition("p")]})


def test_the_format_is_documented_where_it_is_read():
    plot_keys = ["name", "kind", "settings", "regions", "origin", "normal", "invert", "context"]
    for reader, keys in [
        (PostDocument, ["schema", "plots", *plot_keys]),
        (PostDocument.from_dict, ["schema", "plots", *plot_keys]),
        (PlotDefinition, plot_keys),
        (PlotDefinition.from_dict, plot_keys),
        (RegionSelection, ["kind", "names"]),
        (RegionSelection.from_dict, ["kind", "names"]),
        (DisplaySettings.from_dict, [f.name for f in dataclasses.fields(DisplaySettings)]),
    ]:
        for key in keys:
            assert f'"{key}"' in reader.__doc__, (reader, key)


# --- properties --------------------------------------------------------------------------------

json_like = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=4),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=4), inner, max_size=4),
    max_leaves=12,
)

# Plot dictionaries whose keys are the real ones and whose values are mostly plausible, so that
# the reading often gets past its first checks and reaches the later ones.
def mostly(plausible, odds=3, other=json_like):
    return st.integers(0, odds).flatmap(lambda i: plausible if i else other)


coordinates = st.lists(st.one_of(st.integers(-3, 3), st.floats(), st.sampled_from(["1", "x"])), min_size=2, max_size=4)
setting_values = st.fixed_dictionaries(
    {},
    optional={
        "background": mostly(st.lists(st.floats(0, 1), min_size=3, max_size=3), 1) | coordinates,
        "colormap": mostly(st.sampled_from([c.value for c in Colormap])),
        "edges": mostly(st.booleans()),
        "value_range": mostly(st.lists(st.integers(-3, 3), min_size=2, max_size=2), 1) | coordinates,
    },
)
region_values = st.fixed_dictionaries(
    {"kind": mostly(st.sampled_from(["face", "edge", "volume"]))},
    optional={"names": mostly(st.lists(st.text(max_size=2), max_size=2)), "extra": json_like},
)
vector_values = mostly(st.lists(st.integers(-3, 3) | st.floats(-5, 5), min_size=3, max_size=3), 2, coordinates)
plot_options = {
    "settings": mostly(setting_values),
    "regions": mostly(region_values),
    "origin": mostly(vector_values),
    "normal": mostly(vector_values),
    "invert": mostly(st.booleans()),
    "context": mostly(st.booleans()),
    "extra": json_like,
}
plot_dicts = mostly(
    st.fixed_dictionaries(
        {"name": mostly(st.sampled_from(["p", "q", "r"])), "kind": mostly(st.sampled_from([k.value for k in PlotKind]))},
        optional=plot_options,
    ),
    other=st.fixed_dictionaries({}, optional={"name": json_like, "kind": json_like, **plot_options}),
)
document_dicts = mostly(
    st.fixed_dictionaries(
        {"plots": mostly(st.dictionaries(st.sampled_from(["static", "modal"]), st.lists(plot_dicts, max_size=2), max_size=2), 6)},
        optional={"schema": mostly(st.sampled_from([1, 1, 1, 1.0, True, 2, "1"]), 6)},
    ),
)

# What reading a project file may raise: a key error for a missing key, a value error for the rest.
READING_ERRORS = (ValueError, KeyError)

FEW = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def assert_valid_definition(d):
    assert type(d) is PlotDefinition and type(d.name) is str and d.name and isinstance(d.kind, PlotKind)
    assert d.regions is None or all(type(n) is str for n in d.regions.names)
    assert isinstance(d.settings, DisplaySettings)
    assert d.kind is not PlotKind.REGIONS or d.regions is not None
    for vector in [d.normal] + ([] if d.origin is None else [d.origin]):
        assert type(vector) is tuple and len(vector) == 3 and all(math.isfinite(c) for c in vector)
    assert any(d.normal)
    assert type(d.invert) is bool and type(d.context) is bool
    # What was read writes itself back, and reading that gives what it writes.
    assert PlotDefinition.from_dict(d.to_dict()).to_dict() == d.to_dict()


@FEW
@given(plot_dicts)
def test_reading_any_plot_dictionary_gives_a_definition_or_a_named_error(data):
    try:
        d = PlotDefinition.from_dict(data)
    except READING_ERRORS:
        return
    assert_valid_definition(d)


@FEW
@given(document_dicts)
def test_reading_any_document_gives_a_document_or_a_named_error(data):
    if not isinstance(data, dict):
        with pytest.raises(TypeError, match="^data must be a mapping, got "):
            PostDocument.from_dict(data)
        return
    try:
        doc = PostDocument.from_dict(data)
    except READING_ERRORS:
        return
    assert type(doc) is PostDocument and type(doc.plots) is dict
    for definitions_of_key in doc.plots.values():
        assert type(definitions_of_key) is tuple
        names = [d.name for d in definitions_of_key]
        assert all(names[i] != names[j] for i in range(len(names)) for j in range(i))
        for d in definitions_of_key:
            assert_valid_definition(d)
    assert PostDocument.from_dict(doc.to_dict()).to_dict() == doc.to_dict()


unit = st.floats(0, 1)
finite = st.floats(allow_nan=False, allow_infinity=False, width=32)
display_settings = st.builds(
    DisplaySettings,
    field=st.none() | st.text(min_size=1, max_size=4),
    component=st.none() | st.integers(0, 8) | st.sampled_from(["x", "xx"]),
    complex_part=st.sampled_from(["real", "imag", "abs"]),
    background=st.tuples(unit, unit, unit),
    background_top=st.none() | st.tuples(unit, unit, unit),
    deformed=st.booleans(),
    warp_scale=st.none() | finite,
    value_range=st.none() | st.tuples(finite, finite).map(sorted),
    colormap=st.none() | st.sampled_from(list(Colormap)),
    colorbar_title=st.none() | st.text(max_size=4),
)
vectors = st.tuples(finite, finite, finite)
normals = vectors.filter(any)


@st.composite
def definitions_at_defaults_outside_their_kind(draw):
    kind = draw(st.sampled_from(list(PlotKind)))
    plane = kind in (PlotKind.CUT_PLANE, PlotKind.CLIP)
    return PlotDefinition(
        name=draw(st.text(min_size=1, max_size=6)),
        kind=kind,
        settings=draw(display_settings),
        regions=draw(st.builds(RegionSelection, st.sampled_from(list(RegionKind)), st.lists(st.text(max_size=3), min_size=1, max_size=3)))
        if kind is PlotKind.REGIONS
        else None,
        origin=draw(st.none() | vectors) if plane else None,
        normal=draw(normals) if plane else (1.0, 0.0, 0.0),
        invert=draw(st.booleans()) if kind is PlotKind.CLIP else False,
        context=draw(st.booleans()) if kind is not PlotKind.SURFACE else False,
    )


@settings(max_examples=100, deadline=None)
@given(definitions_at_defaults_outside_their_kind())
def test_definitions_round_trip(d):
    assert PlotDefinition.from_dict(d.to_dict()) == d
    assert PlotDefinition.from_dict(json.loads(json.dumps(d.to_dict()))) == d


@settings(max_examples=30, deadline=None)
@given(st.dictionaries(st.text(max_size=4), st.lists(definitions_at_defaults_outside_their_kind(), max_size=3, unique_by=lambda d: d.name), max_size=3))
def test_documents_round_trip(plots):
    doc = PostDocument(plots)
    assert PostDocument.from_dict(json.loads(json.dumps(doc.to_dict()))) == doc


selections = st.builds(RegionSelection, st.sampled_from(list(RegionKind)), st.lists(st.text(max_size=3), min_size=1, max_size=3))
any_definitions = st.builds(
    PlotDefinition,
    name=st.text(min_size=1, max_size=6),
    kind=st.sampled_from(list(PlotKind)),
    settings=display_settings,
    regions=selections,
    origin=st.none() | vectors,
    normal=normals,
    invert=st.booleans(),
    context=st.booleans(),
)


def kept_by_the_dictionary(d):
    """`d` with the options outside its kind at their defaults, as its dictionary keeps it."""
    plane = d.has_plane
    return d.updated(
        regions=d.regions if d.kind is PlotKind.REGIONS else None,
        origin=d.origin if plane else None,
        normal=d.normal if plane else (1.0, 0.0, 0.0),
        invert=d.invert if d.kind is PlotKind.CLIP else False,
        context=d.context if d.kind is not PlotKind.SURFACE else False,
    )


@settings(max_examples=100, deadline=None)
@given(st.dictionaries(st.text(max_size=4), st.lists(any_definitions, max_size=3, unique_by=lambda d: d.name), max_size=3))
def test_everything_that_to_dict_writes_loads(plots):
    doc = PostDocument(plots)
    read = PostDocument.from_dict(json.loads(json.dumps(doc.to_dict())))
    assert read == PostDocument({key: [kept_by_the_dictionary(d) for d in ds] for key, ds in plots.items()})
