// vorlan.definitions: plot and region kinds, region selections, plot definitions and post documents.
#include "common/interp.h"

#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char *module_name = "vorlan.definitions";
constexpr int schema = 1;

// What the module binds at import, kept for the life of the process.
struct Bound {
    nb::handle module;
    nb::handle builtins_sorted, replace;
    nb::handle display_settings;
    nb::handle plot_kind, region_kind;
    nb::handle surface, regions, cut_plane, clip;
    nb::handle region_selection, plot_definition;
    nb::handle default_normal, empty_tuple;
};

Bound bound;

[[noreturn]] void value_error(const std::string &message) {
    vorlan::raise_from_none(PyExc_ValueError, message);
}

nb::object checked(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// Attribute and item reads as plain objects: an accessor handed on as a call argument would
// be resolved where an error cannot propagate.
nb::object attr(nb::handle object, const char *name) { return checked(PyObject_GetAttrString(object.ptr(), name)); }

nb::object item(nb::handle mapping, const char *key) {
    return checked(PyObject_GetItem(mapping.ptr(), nb::str(key).ptr()));
}

bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

bool equal(nb::handle a, nb::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw nb::python_error();
    return result != 0;
}

bool contains(nb::handle sequence, nb::handle item) {
    int result = PySequence_Contains(sequence.ptr(), item.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// tuple(value): a tuple stays the same object, any other iterable becomes the tuple of its items.
nb::tuple as_tuple(nb::handle value) { return nb::borrow<nb::tuple>(checked(PySequence_Tuple(value.ptr()))); }

nb::list as_list(nb::handle value) { return nb::borrow<nb::list>(checked(PySequence_List(value.ptr()))); }

// Records are frozen; their own validation stores normalised values past the frozen __setattr__.
void store(nb::handle self, const char *field, nb::handle value) {
    if (PyObject_GenericSetAttr(self.ptr(), nb::str(field).ptr(), value.ptr()) != 0) throw nb::python_error();
}

using Members = std::initializer_list<std::pair<const char *, const char *>>;

// A string enumeration made as a class statement would make it, so members are str and
// str() of a member is its value; `extra` adds further non-member attributes.
template <typename Extra>
nb::object make_str_enum(const char *name, const char *doc, Members members, Extra &&extra) {
    nb::object enum_module = nb::module_::import_("enum");
    nb::object metaclass = enum_module.attr("EnumType");
    nb::tuple bases = nb::make_tuple(attr(enum_module, "StrEnum"));
    nb::object namespace_ = metaclass.attr("__prepare__")(name, bases);
    namespace_["__module__"] = module_name;
    namespace_["__qualname__"] = name;
    namespace_["__doc__"] = doc;
    for (const auto &[member, value] : members) namespace_[member] = value;
    extra(namespace_);
    return metaclass(name, bases, namespace_);
}

// A point or direction as three finite floats; `what` names it in the message.
nb::object vector(nb::handle value, nb::handle what) {
    nb::object iterator = checked(PyObject_GetIter(value.ptr()));
    std::vector<double> items;
    // Every item is converted before any is counted, so a bad item reports its own error.
    while (PyObject *item = PyIter_Next(iterator.ptr())) {
        nb::object number = checked(PyNumber_Float(nb::steal(item).ptr()));
        items.push_back(PyFloat_AsDouble(number.ptr()));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    bool valid = items.size() == 3;
    for (std::size_t i = 0; valid && i < items.size(); ++i) valid = std::isfinite(items[i]);
    if (!valid) value_error(vorlan::str(what) + " must be 3 finite numbers, got " + vorlan::repr(value));
    return nb::make_tuple(items[0], items[1], items[2]);
}

nb::object method(nb::object (*body)(nb::handle), const char *name, const char *signature,
                  const char *doc) {
    return nb::cpp_function(body, nb::is_method(), nb::name(name), nb::sig(signature), doc);
}

nb::object class_method(nb::object (*body)(nb::handle, nb::handle), const char *name,
                        const char *signature, const char *doc) {
    nb::object function =
        nb::cpp_function(body, nb::name(name), nb::arg("cls"), nb::arg("data").none(), nb::sig(signature), doc);
    return nb::module_::import_("builtins").attr("classmethod")(function);
}

nb::object read_only_property(nb::object (*getter)(nb::handle), const char *name, const char *signature,
                              const char *doc) {
    nb::object function = nb::cpp_function(getter, nb::is_method(), nb::name(name), nb::sig(signature), doc);
    return nb::module_::import_("builtins").attr("property")(function, nb::none(), nb::none(), doc);
}

// `init_doc` tells what the constructor's parameters mean: the class's own text stays short.
nb::object frozen_record(const char *name, nb::list fields, nb::dict namespace_, const char *doc,
                         const char *init_doc) {
    namespace_["__doc__"] = doc;
    nb::object make_dataclass = vorlan::import_attr("dataclasses", "make_dataclass");
    nb::object record = make_dataclass(name, fields, "namespace"_a = namespace_, "frozen"_a = true,
                                       "module"_a = module_name);
    nb::object init = attr(record, "__init__");
    nb::setattr(init, "__doc__", nb::str(init_doc));
    return record;
}

// --- RegionSelection -------------------------------------------------------------------------

nb::object selection_post_init(nb::handle self) {
    nb::object given_kind = attr(self, "kind");
    nb::object kind;
    try {
        kind = bound.region_kind(given_kind);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        nb::list values;
        for (nb::handle member : bound.region_kind) values.append(attr(member, "value"));
        value_error("kind must be one of " + vorlan::repr(values) + ", got " + vorlan::repr(given_kind));
    }
    store(self, "kind", kind);
    nb::tuple names = as_tuple(attr(self, "names"));
    if (names.size() == 0) value_error("A region selection needs at least one region name");
    store(self, "names", names);
    return nb::none();
}

nb::object selection_to_dict(nb::handle self) {
    nb::object kind = attr(attr(self, "kind"), "value");
    nb::object names = as_list(attr(self, "names"));
    nb::dict out;
    out["kind"] = kind;
    out["names"] = names;
    return out;
}

nb::object selection_from_dict(nb::handle cls, nb::handle data) {
    nb::object kind = bound.region_kind(item(data, "kind"));
    nb::object names = as_tuple(item(data, "names"));
    return cls("kind"_a = kind, "names"_a = names);
}

// --- PlotDefinition --------------------------------------------------------------------------

bool draws_plane(nb::handle kind) { return equal(kind, bound.cut_plane) || equal(kind, bound.clip); }

nb::object definition_post_init(nb::handle self) {
    nb::object name = attr(self, "name");
    if (!truthy(name)) value_error("A plot needs a name");
    nb::object kind = bound.plot_kind(attr(self, "kind"));
    store(self, "kind", kind);
    if (equal(kind, bound.regions) && attr(self, "regions").is_none())
        value_error("Regions plot " + vorlan::repr(name) + " needs regions");
    nb::object origin = attr(self, "origin");
    if (!origin.is_none()) store(self, "origin", vector(origin, nb::str("origin")));
    nb::object normal = vector(attr(self, "normal"), nb::str("normal"));
    bool zero = true;
    for (nb::handle component : normal) zero = zero && PyFloat_AsDouble(component.ptr()) == 0.0;
    if (zero) value_error("The normal of plot " + vorlan::repr(name) + " must not be zero");
    store(self, "normal", normal);
    return nb::none();
}

nb::object definition_has_plane(nb::handle self) { return nb::bool_(draws_plane(attr(self, "kind"))); }

nb::object definition_updated(nb::handle self, nb::kwargs changes) { return bound.replace(self, **changes); }

nb::object definition_to_dict(nb::handle self) {
    nb::object kind = attr(self, "kind");
    nb::dict out;
    out["name"] = attr(self, "name");
    out["kind"] = attr(kind, "value");
    out["settings"] = attr(attr(self, "settings"), "to_dict")();
    nb::object regions = attr(self, "regions");
    if (equal(kind, bound.regions) && !regions.is_none()) out["regions"] = attr(regions, "to_dict")();
    if (draws_plane(kind)) {
        nb::object origin = attr(self, "origin");
        out["origin"] = origin.is_none() ? nb::none() : nb::object(as_list(origin));
        out["normal"] = as_list(attr(self, "normal"));
    }
    if (equal(kind, bound.clip)) out["invert"] = attr(self, "invert");
    if (!equal(kind, bound.surface)) out["context"] = attr(self, "context");
    return out;
}

nb::object definition_from_dict(nb::handle cls, nb::handle data) {
    nb::object get = attr(data, "get");
    nb::object regions = get("regions"), origin = get("origin");
    nb::object name = item(data, "name");
    nb::object kind = bound.plot_kind(get("kind", "surface"));
    nb::object settings = get("settings");
    if (!truthy(settings)) settings = nb::dict();
    settings = attr(bound.display_settings, "from_dict")(settings);
    if (!regions.is_none()) regions = attr(bound.region_selection, "from_dict")(regions);
    if (!origin.is_none()) origin = vector(origin, nb::str("origin"));
    nb::object normal = vector(get("normal", bound.default_normal), nb::str("normal"));
    bool invert = truthy(get("invert", false)), context = truthy(get("context", false));
    return cls("name"_a = name, "kind"_a = kind, "settings"_a = settings, "regions"_a = regions,
               "origin"_a = origin, "normal"_a = normal, "invert"_a = invert, "context"_a = context);
}

// --- PostDocument ----------------------------------------------------------------------------

// The (key, value) pairs of mapping.items(), as a for loop with two targets takes them.
template <typename Visit>
void for_each_item(nb::handle mapping, Visit &&visit) {
    nb::object items = attr(mapping, "items")();
    for (nb::handle entry : items) {
        nb::tuple pair = as_tuple(entry);
        if (pair.size() != 2)
            value_error((pair.size() < 2 ? "not enough values to unpack (expected 2, got "
                                         : "too many values to unpack (expected 2, got ") +
                        std::to_string(pair.size()) + ")");
        visit(pair[0], pair[1]);
    }
}

nb::object document_post_init(nb::handle self) {
    nb::dict plots;
    for_each_item(attr(self, "plots"), [&](nb::handle key, nb::handle definitions) {
        nb::tuple stored = as_tuple(definitions);
        plots[key] = stored;
    });
    for (auto [key, definitions] : plots) {
        // Compared by equality, not hashed: names are whatever the definitions hold.
        nb::list seen, duplicates;
        for (nb::handle definition : definitions) {
            nb::object name = attr(definition, "name");
            if (!contains(seen, name))
                seen.append(name);
            else if (!contains(duplicates, name))
                duplicates.append(name);
        }
        if (duplicates.size() > 0)
            value_error("Duplicate plot name(s) " + vorlan::repr(bound.builtins_sorted(duplicates)) + " for " +
                        vorlan::repr(key));
    }
    store(self, "plots", plots);
    return nb::none();
}

nb::object document_plots_of(nb::handle self, nb::handle key) {
    return attr(attr(self, "plots"), "get")(key, bound.empty_tuple);
}

nb::object document_to_dict(nb::handle self) {
    nb::object stored = attr(self, "plots");
    nb::dict plots;
    for_each_item(stored, [&](nb::handle key, nb::handle definitions) {
        nb::list written;
        for (nb::handle definition : definitions) written.append(attr(definition, "to_dict")());
        plots[key] = written;
    });
    nb::dict out;
    out["schema"] = schema;
    out["plots"] = plots;
    return out;
}

nb::object document_from_dict(nb::handle cls, nb::handle data) {
    nb::object get = attr(data, "get");
    nb::object read_schema = get("schema", schema);
    nb::object current = nb::int_(schema);
    int differs = PyObject_RichCompareBool(read_schema.ptr(), current.ptr(), Py_NE);
    if (differs < 0) throw nb::python_error();
    if (differs)
        value_error("Unsupported plot document schema " + vorlan::repr(read_schema) + "; this vorlan reads schema " +
                    std::to_string(schema));
    nb::object given = get("plots");
    if (!truthy(given)) given = nb::dict();
    nb::dict plots;
    nb::object read_definition = attr(bound.plot_definition, "from_dict");
    for_each_item(given, [&](nb::handle key, nb::handle written) {
        nb::list definitions;
        for (nb::handle definition : written) definitions.append(read_definition(definition));
        nb::tuple read = as_tuple(definitions);
        plots[key] = read;
    });
    return cls(plots);
}

}  // namespace

VORLAN_MODULE(definitions, m) {
    nb::object typing = nb::module_::import_("typing");
    nb::object dataclasses = nb::module_::import_("dataclasses");
    nb::object builtins = nb::module_::import_("builtins");
    bound.module = vorlan::keep(nb::borrow(m));
    bound.builtins_sorted = vorlan::keep(builtins.attr("sorted"));
    bound.replace = vorlan::keep(dataclasses.attr("replace"));
    nb::object field = dataclasses.attr("field");
    nb::object optional = typing.attr("Optional"), tuple_of = typing.attr("Tuple");
    nb::handle float_type = (PyObject *) &PyFloat_Type, str_type = (PyObject *) &PyUnicode_Type,
               bool_type = (PyObject *) &PyBool_Type, ellipsis = Py_Ellipsis;

    nb::object display_settings = vorlan::import_attr("vorlan.settings", "DisplaySettings");
    bound.display_settings = vorlan::keep(display_settings);

    m.attr("SCHEMA") = schema;
    nb::object vector3 = tuple_of[nb::make_tuple(float_type, float_type, float_type)];
    m.attr("Vector3") = vector3;

    nb::object plot_kind = make_str_enum(
        "PlotKind",
        "What part of the mesh a plot draws: the outer surface, some regions, the section by a plane, or the "
        "part on one side of a plane.",
        {{"SURFACE", "surface"}, {"REGIONS", "regions"}, {"CUT_PLANE", "cut_plane"}, {"CLIP", "clip"}},
        [](nb::handle) {});
    bound.plot_kind = vorlan::keep(plot_kind);
    bound.surface = vorlan::keep(plot_kind.attr("SURFACE"));
    bound.regions = vorlan::keep(plot_kind.attr("REGIONS"));
    bound.cut_plane = vorlan::keep(plot_kind.attr("CUT_PLANE"));
    bound.clip = vorlan::keep(plot_kind.attr("CLIP"));
    m.attr("PlotKind") = plot_kind;

    nb::object region_kind = make_str_enum(
        "RegionKind", "The kind of a mesh region, by the region's own dimension: solid 3, face 2, edge 1.",
        {{"SOLID", "solid"}, {"FACE", "face"}, {"EDGE", "edge"}}, [](nb::handle namespace_) {
            // Looked up on every read: the module table is the one place the dimensions live.
            namespace_["dimension"] = read_only_property(
                [](nb::handle self) {
                    return checked(PyObject_GetItem(attr(bound.module, "_KIND_DIMENSION").ptr(), self.ptr()));
                },
                "dimension", "def dimension(self) -> int", "The region's own dimension: 3, 2 or 1.");
        });
    bound.region_kind = vorlan::keep(region_kind);
    m.attr("RegionKind") = region_kind;

    nb::dict kind_dimension;
    for (auto [member, dimension] : {std::pair{"SOLID", 3}, {"FACE", 2}, {"EDGE", 1}})
        kind_dimension[attr(region_kind, member)] = dimension;
    m.attr("_KIND_DIMENSION") = kind_dimension;

    nb::dict selection_methods;
    selection_methods["__post_init__"] =
        method(selection_post_init, "__post_init__", "def __post_init__(self) -> None", "Validate and normalise.");
    selection_methods["to_dict"] = method(selection_to_dict, "to_dict", "def to_dict(self) -> dict[str, typing.Any]",
                                          "The selection as a JSON-ready dict: \"kind\", the kind's value, and "
                                          "\"names\", a list.");
    selection_methods["from_dict"] = class_method(
        selection_from_dict, "from_dict",
        "def from_dict(cls, data: typing.Mapping[str, typing.Any]) -> RegionSelection",
        "A new selection from `data`, a dict as `to_dict` makes it.");
    nb::list selection_fields;
    selection_fields.append(nb::make_tuple("kind", region_kind));
    selection_fields.append(nb::make_tuple("names", tuple_of[nb::make_tuple(str_type, ellipsis)]));
    nb::object region_selection =
        frozen_record("RegionSelection", selection_fields, selection_methods, "Mesh regions by kind and name.",
                      "`kind`: a RegionKind, or its value. `names`: the regions' names, at least one (any\n"
                      "iterable of text, kept as a tuple).");
    bound.region_selection = vorlan::keep(region_selection);
    m.attr("RegionSelection") = region_selection;

    m.def(
        "_vector", [](nb::handle value, nb::handle what) { return vector(value, what); }, nb::arg("value").none(), nb::arg("what").none(),
        nb::sig("def _vector(value: typing.Sequence[float], what: str) -> Vector3"),
        "`value` as a tuple of three finite floats; `what` names it in the message.");

    bound.default_normal = vorlan::keep(nb::make_tuple(1.0, 0.0, 0.0));
    bound.empty_tuple = vorlan::keep(nb::tuple());

    nb::dict definition_methods;
    definition_methods["__post_init__"] = method(definition_post_init, "__post_init__",
                                                 "def __post_init__(self) -> None", "Validate and normalise.");
    definition_methods["has_plane"] =
        read_only_property(definition_has_plane, "has_plane", "def has_plane(self) -> bool",
                           "Whether the plot draws a plane: a cut or a clip.");
    definition_methods["updated"] =
        nb::cpp_function(definition_updated, nb::is_method(), nb::name("updated"),
                         nb::sig("def updated(self, **changes: typing.Any) -> PlotDefinition"),
                         "A new definition with the fields named in `changes` set to the values given, validated "
                         "again.");
    definition_methods["to_dict"] =
        method(definition_to_dict, "to_dict", "def to_dict(self) -> dict[str, typing.Any]",
               "The definition as a JSON-ready dict: \"name\", \"kind\" (its value), \"settings\" (the "
               "settings' own dict) and the options of the plot's kind only.");
    definition_methods["from_dict"] = class_method(
        definition_from_dict, "from_dict",
        "def from_dict(cls, data: typing.Mapping[str, typing.Any]) -> PlotDefinition",
        "A new definition from `data`, a dict as `to_dict` makes it; missing options take their defaults.");
    nb::list definition_fields;
    definition_fields.append(nb::make_tuple("name", str_type));
    definition_fields.append(nb::make_tuple("kind", plot_kind, bound.surface));
    definition_fields.append(
        nb::make_tuple("settings", display_settings, field("default_factory"_a = display_settings)));
    definition_fields.append(nb::make_tuple("regions", optional[region_selection], nb::none()));
    definition_fields.append(nb::make_tuple("origin", optional[vector3], nb::none()));
    definition_fields.append(nb::make_tuple("normal", vector3, bound.default_normal));
    definition_fields.append(nb::make_tuple("invert", bool_type, false));
    definition_fields.append(nb::make_tuple("context", bool_type, false));
    nb::object plot_definition =
        frozen_record("PlotDefinition", definition_fields, definition_methods, "One plot of a view.",
                      "`name`: the plot's name, not empty. `kind`: a PlotKind, or its value. `settings`: how\n"
                      "it is drawn (DisplaySettings; the defaults when not given). `regions`: the regions\n"
                      "that a regions plot draws (a RegionSelection; needed there). `origin`: a point of the\n"
                      "plane of a cut-plane or clip plot, or None for the centre of the mesh's bounding box.\n"
                      "`normal`: the plane's normal, three numbers, not all zero. `invert`: whether a clip\n"
                      "keeps the side that the normal points away from. `context`: whether a plot of part of\n"
                      "the mesh also draws the whole mesh, translucent.");
    bound.plot_definition = vorlan::keep(plot_definition);
    m.attr("PlotDefinition") = plot_definition;

    nb::dict document_methods;
    document_methods["__post_init__"] = method(document_post_init, "__post_init__",
                                               "def __post_init__(self) -> None", "Normalise and check names.");
    document_methods["plots_of"] = nb::cpp_function(
        document_plots_of, nb::is_method(), nb::name("plots_of"), nb::arg("key").none(),
        nb::sig("def plots_of(self, key: str) -> tuple[PlotDefinition, ...]"),
        "The plot definitions stored under `key`, or an empty tuple.");
    document_methods["to_dict"] = method(document_to_dict, "to_dict", "def to_dict(self) -> dict[str, typing.Any]",
                                         "The document as a JSON-ready dict: \"schema\" (SCHEMA) and \"plots\", "
                                         "each key's definitions as a list of their dicts.");
    document_methods["from_dict"] = class_method(
        document_from_dict, "from_dict",
        "def from_dict(cls, data: typing.Mapping[str, typing.Any]) -> PostDocument",
        "A new document from `data`, a dict as `to_dict` makes it (read as schema 1 without \"schema\"); a "
        "ValueError for another schema.");
    nb::list document_fields;
    document_fields.append(nb::make_tuple(
        "plots", typing.attr("Dict")[nb::make_tuple(str_type, tuple_of[nb::make_tuple(plot_definition, ellipsis)])],
        field("default_factory"_a = attr(builtins, "dict"))));
    m.attr("PostDocument") =
        frozen_record("PostDocument", document_fields, document_methods, "The unit an application stores.",
                      "`plots`: a mapping from a key (a result's, say) to that key's plot definitions (any\n"
                      "iterable, kept as a tuple), their names distinct within each key.");

    m.attr("__all__") = nb::make_tuple("PlotKind", "RegionKind", "RegionSelection", "PlotDefinition",
                                       "PostDocument", "SCHEMA", "Vector3");
}
