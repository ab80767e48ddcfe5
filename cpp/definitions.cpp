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

// Set as `__module__` on the enumerations and records made below. Pickle looks a class up under
// that name, so it has to stay the name by which the module is imported.
constexpr const char *module_name = "vorlan.definitions";
// Written by document_to_dict, assumed by document_from_dict when the key is missing, and the one
// value it accepts.
constexpr int schema = 1;

// What the module binds at import, kept for the life of the process.
struct Bound {
    // A handle owns no reference, so each object stored here must be kept alive by other means;
    // the module body passes each one through vorlan::keep before storing it.
    nb::handle module;
    nb::handle builtins_sorted, replace;
    nb::handle display_settings;
    nb::handle plot_kind, region_kind;
    nb::handle surface, regions, cut_plane, clip;
    nb::handle region_selection, plot_definition;
    nb::handle default_normal, empty_tuple;
    nb::handle mapping_abc, real_abc;
};

// Null handles until the module body fills them one after another. The functions below read them
// when they are called, not when they are registered, so a function may name a class that is made
// after it.
Bound bound;

[[noreturn]] void value_error(const std::string &message) {
    vorlan::raise_from_none(PyExc_ValueError, message);
}

// Takes over a new reference from a C API call, where null means that a Python error is pending. A
// borrowed reference must not be passed: it would be released once too often.
nb::object checked(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// Attribute and item reads as plain objects: an accessor handed on as a call argument would
// be resolved where an error cannot propagate.
nb::object attr(nb::handle object, const char *name) { return checked(PyObject_GetAttrString(object.ptr(), name)); }

// A missing key raises the mapping's own KeyError, which the readers of the dictionary forms let
// through with a note of its place.
nb::object item(nb::handle mapping, const char *key) {
    return checked(PyObject_GetItem(mapping.ptr(), nb::str(key).ptr()));
}

// The result is -1 when the value's own truth test raises. Taken as a plain truth value that would
// count as true and leave the error pending, so it is thrown here; the next two functions do the
// same.
bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// Python equality, with identical objects equal at once. Kinds are string enumeration members, so
// a member also equals its plain text: PlotKind.CLIP equals "clip".
bool equal(nb::handle a, nb::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// On a list this is a linear search by equality, which is what lets document_post_init look for
// names that may not be hashable.
bool contains(nb::handle sequence, nb::handle item) {
    int result = PySequence_Contains(sequence.ptr(), item.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// tuple(value): a tuple stays the same object, any other iterable becomes the tuple of its items.
nb::tuple as_tuple(nb::handle value) { return nb::borrow<nb::tuple>(checked(PySequence_Tuple(value.ptr()))); }

// The result is a new list even when a list is given, so whoever edits a dictionary form does not
// change the record it came from.
nb::list as_list(nb::handle value) { return nb::borrow<nb::list>(checked(PySequence_List(value.ptr()))); }

// Records are frozen; their own validation stores normalised values past the frozen __setattr__.
void store(nb::handle self, const char *field, nb::handle value) {
    // The generic setter does what object.__setattr__ does, so the class's own `__setattr__`,
    // which raises on a frozen dataclass, is never called. Meant for `__post_init__` alone:
    // afterwards a record should not change.
    if (PyObject_GenericSetAttr(self.ptr(), nb::str(field).ptr(), value.ptr()) != 0) throw nb::python_error();
}

// A text from UTF-8 bytes that may hold lone surrogates (quoted from a key or a name).
nb::str text(const std::string &utf8) {
    // Strict UTF-8 decoding refuses a surrogate such as U+D800, and the text of an error message
    // would then raise an error of its own.
    return nb::borrow<nb::str>(
        checked(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass")));
}

bool is_instance(nb::handle value, nb::handle type) {
    int result = PyObject_IsInstance(value.ptr(), type.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// Subclasses of str pass too, so a member of a string enumeration counts as a text.
bool is_text(nb::handle value) { return PyUnicode_Check(value.ptr()); }

// Whether iter(value) works; an error other than the type error of a value that cannot be
// iterated propagates.
bool iterable(nb::handle value) {
    // The iterator is dropped without taking an item. A generator returns itself here and loses
    // nothing, so the caller can still read all of it afterwards.
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (iterator) {
        Py_DECREF(iterator);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

// The dict test answers the common case without the slower abstract class check, which is there
// for other mapping types.
bool is_mapping(nb::handle value) { return PyDict_Check(value.ptr()) || is_instance(value, bound.mapping_abc); }

// A JSON array as Python holds it: a list (what json.loads gives) or a tuple.
bool is_array(nb::handle value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }

// A JSON number: true and false are not numbers, however Python counts them.
bool is_number(nb::handle value) {
    // Must come first: bool is a subclass of int, so PyLong_Check would accept True. The abstract
    // class at the end admits other real types, such as fractions.Fraction.
    if (PyBool_Check(value.ptr())) return false;
    return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) || is_instance(value, bound.real_abc);
}

// --- Places in a plot document ----------------------------------------------------------------
// A place names where a value stands in the document: plots["static"][0].settings.deformed. The
// empty place is the top of the dictionary being read.

std::string field_place(const std::string &place, const char *field) {
    // Place plots["a"][0] and field "kind" give plots["a"][0].kind; the empty place gives just
    // kind, without a leading dot.
    return place.empty() ? std::string(field) : place + "." + field;
}

// A key as JSON writes a text: in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted_key(nb::handle key) {
    const std::string raw = vorlan::str(key);
    std::string out = "\"";
    for (char c : raw) {
        // Plain char may be signed. Without the cast a UTF-8 byte of 0x80 or more could be
        // negative, pass the test for control characters below and be escaped.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    static const char digits[] = "0123456789abcdef";
                    out += "\\u00";
                    out += digits[byte >> 4];
                    out += digits[byte & 0xF];
                } else {
                    // Bytes of 0x80 and above are copied as they are, so text outside ASCII stays
                    // readable UTF-8 in the message.
                    out += c;
                }
        }
    }
    return out + "\"";
}

[[noreturn]] void refuse_in_document(const std::string &place, const char *expected, nb::handle got) {
    // The text reads as one sentence, so `expected` has to follow on from "must be", as in: names
    // must be a list of texts, got ...
    value_error(place + " must be " + expected + ", got " + vorlan::describe(got));
}

// Errors whose text is fixed (a missing key, a bad kind, an empty name) keep it; inside a larger
// document a note says where they arose.
template <typename Read>
nb::object noted(const std::string &place, Read &&read) {
    // Calls must not be nested around the same error, or it would collect two notes;
    // read_definition therefore calls read_selection outside of noted, as that function adds its
    // own, more exact places.
    try {
        return read();
    } catch (nb::python_error &error) {
        // At the top of a dictionary read on its own the place is empty, and a note would say
        // nothing.
        if (!place.empty()) {
            try {
                // The fallback of None covers an error object without the method; it then goes on
                // without a note.
                nb::object add_note = nb::getattr(error.value(), "add_note", nb::none());
                if (!add_note.is_none()) add_note(text("at " + place));
            } catch (nb::python_error &) {
                // The error itself matters more than its note.
            }
        }
        // The inner handler has ended by now, so a bare throw passes on the error caught first,
        // with its type and traceback, and not one raised while adding the note.
        throw;
    }
}

using Members = std::initializer_list<std::pair<const char *, const char *>>;

// A string enumeration made as a class statement would make it, so members are str and
// str() of a member is its value; `extra` adds further non-member attributes.
template <typename Extra>
nb::object make_str_enum(const char *name, const char *doc, Members members, Extra &&extra) {
    nb::object enum_module = nb::module_::import_("enum");
    nb::object metaclass = enum_module.attr("EnumType");
    nb::tuple bases = nb::make_tuple(attr(enum_module, "StrEnum"));
    // The metaclass supplies its own namespace object, which records the members as they are
    // assigned. A plain dict in its place would not be accepted when the class is made.
    nb::object namespace_ = metaclass.attr("__prepare__")(name, bases);
    namespace_["__module__"] = module_name;
    namespace_["__qualname__"] = name;
    namespace_["__doc__"] = doc;
    // The order of assignment is the order of iteration, and so the order in which
    // selection_post_init lists the allowed values.
    for (const auto &[member, value] : members) namespace_[member] = value;
    // Has to run before the class is made. A property put in here is a descriptor, which an
    // enumeration leaves as an attribute and does not turn into a member.
    extra(namespace_);
    return metaclass(name, bases, namespace_);
}

// A point or direction as three finite floats; `what` names it in the message. With
// `name_type_errors`, a value that is no iterable of numbers is refused naming `what` (a
// TypeError still); otherwise the interpreter's own error is let through.
nb::object vector(nb::handle value, nb::handle what, bool name_type_errors = false) {
    if (name_type_errors && !iterable(value)) vorlan::raise_type_error(vorlan::str(what), "3 finite numbers", value);
    // Any iterable will do, a generator or a NumPy array included. It is read to its end before
    // the items are counted, so it must be finite.
    nb::object iterator = checked(PyObject_GetIter(value.ptr()));
    std::vector<double> items;
    // Every item is converted before any is counted, so a bad item reports its own error.
    while (PyObject *item = PyIter_Next(iterator.ptr())) {
        PyObject *number_ptr = PyNumber_Float(item);
        // The item is released before the result is looked at, so neither of the two ways to throw
        // below can leak it.
        Py_DECREF(item);
        // Only a TypeError is reworded. Another error of the conversion, such as the ValueError of
        // float("x"), reaches the caller unchanged through checked().
        if (!number_ptr && name_type_errors && PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            vorlan::raise_type_error(vorlan::str(what), "3 finite numbers", value);
        }
        nb::object number = checked(number_ptr);
        items.push_back(PyFloat_AsDouble(number.ptr()));
    }
    // PyIter_Next returns null both at the end and when the iterator fails; only the pending error
    // tells the two apart. Without this test a failed iteration would pass for a short vector.
    if (PyErr_Occurred()) throw nb::python_error();
    bool valid = items.size() == 3;
    // With any count but three the loop does not run, and it stops at the first infinity or NaN.
    // Past the check below, the three items are known to exist.
    for (std::size_t i = 0; valid && i < items.size(); ++i) valid = std::isfinite(items[i]);
    if (!valid) value_error(vorlan::str(what) + " must be 3 finite numbers, got " + vorlan::repr(value));
    return nb::make_tuple(items[0], items[1], items[2]);
}

// A vector of a plot document: a list of 3 numbers, each finite as a float; anything else is
// refused with the text of a bad vector, `place` taking the place of the vector's name.
nb::object document_vector(nb::handle value, const std::string &place) {
    // The type test comes first, so the size is asked only of a list or a tuple. A text of three
    // characters is refused here, though it is a sequence of length 3.
    bool valid = is_array(value) && PySequence_Size(value.ptr()) == 3;
    double components[3] = {0.0, 0.0, 0.0};
    for (Py_ssize_t i = 0; valid && i < 3; ++i) {
        nb::object component = checked(PySequence_GetItem(value.ptr(), i));
        // Tested before the conversion, which would turn true into 1.0 without complaint.
        valid = is_number(component);
        if (!valid) break;
        components[i] = PyFloat_AsDouble(component.ptr());
        // -1.0 is both the error value of PyFloat_AsDouble and a valid component, so the pending
        // error decides. A normal of [-1, 0, 0] passes; an integer such as 10**400 overflows and
        // ends in the ValueError below.
        if (components[i] == -1.0 && PyErr_Occurred()) {
            // An integer too large for a float is a number that is not finite as one.
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
            PyErr_Clear();
            valid = false;
        }
        valid = valid && std::isfinite(components[i]);
    }
    if (!valid) value_error(place + " must be 3 finite numbers, got " + vorlan::describe(value));
    return nb::make_tuple(components[0], components[1], components[2]);
}

nb::object method(nb::object (*body)(nb::handle), const char *name, const char *signature,
                  const char *doc) {
    // is_method makes the function bind its first argument to the instance, as a Python def in a
    // class body would. The signature text is what help() shows, so it has to be kept in step with
    // the body by hand.
    return nb::cpp_function(body, nb::is_method(), nb::name(name), nb::sig(signature), doc);
}

nb::object class_method(nb::object (*body)(nb::handle, nb::handle), const char *name,
                        const char *signature, const char *doc) {
    // Made without is_method, since classmethod does the binding and passes the class as `cls`.
    // Allowing None for `data` lets it reach the body, whose own check then refuses it with a
    // message naming `data`.
    nb::object function =
        nb::cpp_function(body, nb::name(name), nb::arg("cls"), nb::arg("data").none(), nb::sig(signature), doc);
    return nb::module_::import_("builtins").attr("classmethod")(function);
}

nb::object read_only_property(nb::object (*getter)(nb::handle), const char *name, const char *signature,
                              const char *doc) {
    nb::object function = nb::cpp_function(getter, nb::is_method(), nb::name(name), nb::sig(signature), doc);
    // The two None values are the setter and the deleter, so assigning to the property or deleting
    // it raises an AttributeError.
    return nb::module_::import_("builtins").attr("property")(function, nb::none(), nb::none(), doc);
}

// `init_doc` tells what the constructor's parameters mean: the class's own text stays short.
nb::object frozen_record(const char *name, nb::list fields, nb::dict namespace_, const char *doc,
                         const char *init_doc) {
    // Set before the class is made, because dataclass writes a text of its own when it finds none.
    // `__post_init__` must be in the namespace by now too: the generated constructor calls it only
    // if the class has it when it is decorated.
    namespace_["__doc__"] = doc;
    nb::object make_dataclass = vorlan::import_attr("dataclasses", "make_dataclass");
    // The module is named outright, as make_dataclass would otherwise work it out from the calling
    // Python frame, and C++ code has none of its own.
    nb::object record = make_dataclass(name, fields, "namespace"_a = namespace_, "frozen"_a = true,
                                       "module"_a = module_name);
    nb::object init = attr(record, "__init__");
    nb::setattr(init, "__doc__", nb::str(init_doc));
    return record;
}

// --- RegionSelection -------------------------------------------------------------------------

nb::object selection_post_init(nb::handle self) {
    // Runs at the end of the generated constructor, when the fields hold just what the caller
    // gave. The kind is checked before the names, so with both wrong the error is about the kind.
    nb::object given_kind = attr(self, "kind");
    nb::object kind;
    try {
        // Calling the enumeration returns a member unchanged and looks up anything else by value:
        // "face" gives RegionKind.FACE.
        kind = bound.region_kind(given_kind);
    } catch (nb::python_error &error) {
        // Only the refusal of an unknown value is reworded; an error of another type goes on as it
        // is.
        if (!error.matches(PyExc_ValueError)) throw;
        nb::list values;
        for (nb::handle member : bound.region_kind) values.append(attr(member, "value"));
        value_error("kind must be one of " + vorlan::repr(values) + ", got " + vorlan::repr(given_kind));
    }
    store(self, "kind", kind);
    nb::object given_names = attr(self, "names");
    if (!iterable(given_names)) vorlan::raise_type_error("names", "an iterable of texts", given_names);
    // Taken once and used from here on: if the names came from a generator, reading the field a
    // second time would find it empty.
    nb::tuple names = as_tuple(given_names);
    if (names.size() == 0) value_error("A region selection needs at least one region name");
    // A name that is no text would not survive the dictionary form.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!is_text(names[i])) vorlan::raise_type_error("names[" + std::to_string(i) + "]", "a text", names[i]);
    // Stored after the last check, so the names kept are a tuple of at least one text, whatever
    // iterable was given.
    store(self, "names", names);
    return nb::none();
}

nb::object selection_to_dict(nb::handle self) {
    // The member's value is written, a plain text such as "face", so the dictionary does not
    // depend on the enumeration.
    nb::object kind = attr(attr(self, "kind"), "value");
    nb::object names = as_list(attr(self, "names"));
    nb::dict out;
    out["kind"] = kind;
    out["names"] = names;
    return out;
}

// A selection from its dictionary at `place` of a document.
nb::object read_selection(nb::handle cls, nb::handle data, const std::string &place) {
    // Kind before names: a dictionary with neither raises the KeyError of "kind".
    nb::object kind = noted(field_place(place, "kind"), [&] { return bound.region_kind(item(data, "kind")); });
    nb::object names = noted(field_place(place, "names"), [&] { return item(data, "names"); });
    // A list or tuple is required because a text is itself a sequence of texts: "f3" would
    // otherwise pass as the names "f" and "3". An empty list passes here and is refused by the
    // constructor below.
    bool texts = is_array(names);
    for (Py_ssize_t i = 0; texts && i < PySequence_Size(names.ptr()); ++i)
        texts = is_text(checked(PySequence_GetItem(names.ptr(), i)));
    if (!texts) refuse_in_document(field_place(place, "names"), "a list of texts", names);
    nb::tuple name_tuple = as_tuple(names);
    // What the constructor refuses has no place in its text, so the note carries that of the whole
    // selection.
    return noted(place, [&] { return cls("kind"_a = kind, "names"_a = name_tuple); });
}

nb::object selection_from_dict(nb::handle cls, nb::handle data) {
    if (!is_mapping(data)) vorlan::raise_type_error("data", "a mapping", data);
    // With an empty place the messages name the bare field, such as names, and no note is added.
    return read_selection(cls, data, "");
}

// --- PlotDefinition --------------------------------------------------------------------------

bool draws_plane(nb::handle kind) { return equal(kind, bound.cut_plane) || equal(kind, bound.clip); }

void require_flag(nb::handle self, const char *field) {
    nb::object value = attr(self, field);
    // Only True and False pass. 0, 1 and None are refused although Python would take them as truth
    // values, so `to_dict` writes a JSON true or false.
    if (!PyBool_Check(value.ptr())) vorlan::raise_type_error(field, "True or False", value);
}

nb::object definition_post_init(nb::handle self) {
    nb::object name = attr(self, "name");
    if (!is_text(name)) {
        // None and other false values are a missing name, whatever their type.
        int truth = name.is_none() ? 0 : PyObject_IsTrue(name.ptr());
        // A value whose truth test raises is treated as a wrong type: its error is cleared and the
        // TypeError below is raised. So 0 and [] give "A plot needs a name", while 5 gives the
        // TypeError.
        if (truth < 0) PyErr_Clear();
        if (truth == 0) value_error("A plot needs a name");
        vorlan::raise_type_error("name", "a text", name);
    }
    // The name is a text from here on, so only the empty one is caught.
    if (!truthy(name)) value_error("A plot needs a name");
    nb::object settings = attr(self, "settings");
    if (!is_instance(settings, bound.display_settings))
        vorlan::raise_type_error("settings", "a vorlan.settings.DisplaySettings", settings);
    nb::object regions = attr(self, "regions");
    if (!regions.is_none() && !is_instance(regions, bound.region_selection))
        vorlan::raise_type_error("regions", "a RegionSelection or None", regions);
    require_flag(self, "invert");
    require_flag(self, "context");
    // Accepts a member or its value. The enumeration's own ValueError is let through, unlike in
    // selection_post_init, which lists the allowed values.
    nb::object kind = bound.plot_kind(attr(self, "kind"));
    store(self, "kind", kind);
    // Regions given for another kind are not refused; they stay in the record, and
    // definition_to_dict leaves them out.
    if (equal(kind, bound.regions) && regions.is_none())
        value_error("Regions plot " + vorlan::repr(name) + " needs regions");
    nb::object origin = attr(self, "origin");
    // None is kept as it is and stands for the centre of the mesh's bounding box; any other origin
    // becomes a tuple of three floats.
    if (!origin.is_none()) store(self, "origin", vector(origin, nb::str("origin"), true));
    nb::object normal = vector(attr(self, "normal"), nb::str("normal"), true);
    bool zero = true;
    // Zero means that all three components compare equal to 0.0, which -0.0 does as well. (0, 0,
    // 0.001) passes, and the length is neither checked nor scaled to 1.
    for (nb::handle component : normal) zero = zero && PyFloat_AsDouble(component.ptr()) == 0.0;
    if (zero) value_error("The normal of plot " + vorlan::repr(name) + " must not be zero");
    store(self, "normal", normal);
    return nb::none();
}

nb::object definition_has_plane(nb::handle self) { return nb::bool_(draws_plane(attr(self, "kind"))); }

// dataclasses.replace passes the unchanged fields to the constructor as well, so the combination
// is checked: changing only the kind to "regions" on a plot without regions raises a ValueError. A
// name that is no field raises a TypeError.
nb::object definition_updated(nb::handle self, nb::kwargs changes) { return bound.replace(self, **changes); }

// Options that the kind does not use are dropped, so a round trip resets them: a surface plot with
// `context` set comes back with it false.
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
        // A missing origin is written as null and not left out. The inner conversion gives both
        // branches of the conditional one type.
        out["origin"] = origin.is_none() ? nb::none() : nb::object(as_list(origin));
        out["normal"] = as_list(attr(self, "normal"));
    }
    // The keys depend on the kind: a clip has origin, normal, invert and context, a cut plane the
    // same without invert, a regions plot regions and context, and a surface plot none of them.
    if (equal(kind, bound.clip)) out["invert"] = attr(self, "invert");
    if (!equal(kind, bound.surface)) out["context"] = attr(self, "context");
    return out;
}

nb::object document_flag(nb::handle get, const std::string &place, const char *field) {
    // The default covers a missing key only. An explicit null is returned as None and refused
    // below, as are 0 and 1.
    nb::object value = get(field, false);
    if (!PyBool_Check(value.ptr())) refuse_in_document(field_place(place, field), "true or false", value);
    return value;
}

// A definition from its dictionary at `place` of a document; each value is read in the order of
// the format, and one of the wrong JSON type is refused where it is read.
nb::object read_definition(nb::handle cls, nb::handle data, const std::string &place) {
    nb::object get = attr(data, "get");
    // Only fetched here. They are checked further down, after the name, the kind and the settings,
    // so an error in one of those is reported first.
    nb::object regions = get("regions"), origin = get("origin");
    nb::object name = noted(field_place(place, "name"), [&] { return item(data, "name"); });
    if (!is_text(name)) refuse_in_document(field_place(place, "name"), "a text", name);
    // A missing kind means "surface"; an explicit null reaches the enumeration as None and raises
    // its ValueError.
    nb::object kind = noted(field_place(place, "kind"), [&] { return bound.plot_kind(get("kind", "surface")); });
    nb::object settings = get("settings");
    if (!settings.is_none() && !is_mapping(settings))
        refuse_in_document(field_place(place, "settings"), "an object (the display settings) or null", settings);
    // Null, a missing key and an empty object all lead to an empty dict, so
    // DisplaySettings.from_dict has a mapping to read in each case.
    if (settings.is_none() || !truthy(settings)) settings = nb::dict();
    nb::object read_settings = attr(bound.display_settings, "from_dict");
    // The place is handed on so that the settings can name their own, such as
    // plots["static"][0].settings.deformed. It goes through text() because the key quoted in it
    // may hold a lone surrogate.
    settings = read_settings(settings, "place"_a = text(field_place(place, "settings")));
    if (!regions.is_none()) {
        if (!is_mapping(regions))
            refuse_in_document(field_place(place, "regions"), "an object (a region selection) or null", regions);
        regions = read_selection(bound.region_selection, regions, field_place(place, "regions"));
    }
    if (!origin.is_none()) origin = document_vector(origin, field_place(place, "origin"));
    // The default is a tuple, which document_vector accepts like a list. An explicit null replaces
    // the default and is refused, unlike for the origin, where null has a meaning.
    nb::object normal = document_vector(get("normal", bound.default_normal), field_place(place, "normal"));
    nb::object invert = document_flag(get, place, "invert"), context = document_flag(get, place, "context");
    return noted(place, [&] {
        // The constructor runs definition_post_init, where the rules that are not about JSON types
        // are checked: an empty name, a regions plot without regions, a zero normal. Their texts
        // are fixed, hence the note.
        return cls("name"_a = name, "kind"_a = kind, "settings"_a = settings, "regions"_a = regions,
                   "origin"_a = origin, "normal"_a = normal, "invert"_a = invert, "context"_a = context);
    });
}

nb::object definition_from_dict(nb::handle cls, nb::handle data) {
    if (!is_mapping(data)) vorlan::raise_type_error("data", "a mapping", data);
    return read_definition(cls, data, "");
}

// --- PostDocument ----------------------------------------------------------------------------

// The (key, value) pairs of mapping.items(), as a for loop with two targets takes them.
template <typename Visit>
void for_each_item(nb::handle items_of, Visit &&visit) {
    // `items_of` is the bound `items` method, not its result; the call is made here, so an error
    // in it reaches the caller as it is.
    nb::object items = items_of();
    for (nb::handle entry : items) {
        nb::tuple pair = as_tuple(entry);
        // A mapping of another type may yield entries of any length. The test keeps pair[0] and
        // pair[1] within the tuple and words the error as Python's own unpacking does.
        if (pair.size() != 2)
            value_error((pair.size() < 2 ? "not enough values to unpack (expected 2, got "
                                         : "too many values to unpack (expected 2, got ") +
                        std::to_string(pair.size()) + ")");
        visit(pair[0], pair[1]);
    }
}

nb::object document_post_init(nb::handle self) {
    nb::object given = attr(self, "plots");
    // Looked up by hand because only a missing attribute is reworded. Any other error raised while
    // reading it stays pending and is thrown by checked() below.
    PyObject *items_ptr = PyObject_GetAttrString(given.ptr(), "items");
    if (!items_ptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        vorlan::raise_from_none(PyExc_AttributeError, "plots must be a mapping from texts to plot definitions, got " +
                                                          vorlan::describe(given));
    }
    nb::object items = checked(items_ptr);
    // Filled anew rather than kept from the caller, so later changes to the given mapping or its
    // lists do not reach the document.
    nb::dict plots;
    for_each_item(items, [&](nb::handle key, nb::handle definitions) {
        // The dictionary form keys the plots by text; JSON would turn any other key into one.
        if (!is_text(key)) vorlan::raise_type_error("plots keys", "texts", key);
        const std::string at = "plots[" + quoted_key(key) + "]";
        // A text is iterable, but never a list of plots.
        if (is_text(definitions) || !iterable(definitions))
            vorlan::raise_type_error(at, "an iterable of plot definitions", definitions);
        // Each iterable is read once, here; the check for duplicates and the stored document both
        // use the tuple.
        plots[key] = as_tuple(definitions);
    });
    // A second pass over the finished dict, so a bad key or value anywhere in the mapping is
    // reported before a duplicate name.
    for (auto [key, definitions] : plots) {
        // Compared by equality, not hashed: names are whatever the definitions hold.
        nb::list seen, duplicates;
        std::size_t index = 0;
        for (nb::handle definition : definitions) {
            PyObject *name_ptr = PyObject_GetAttrString(definition.ptr(), "name");
            if (!name_ptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                vorlan::raise_type_error("plots[" + quoted_key(key) + "][" + std::to_string(index) + "]",
                                         "a PlotDefinition", definition);
            }
            nb::object name = checked(name_ptr);
            // Each repeated name is listed once: the names a, b, a, a leave a and b in `seen` and
            // a single a in `duplicates`. The search is quadratic in the number of plots under one
            // key.
            if (!contains(seen, name))
                seen.append(name);
            else if (!contains(duplicates, name))
                duplicates.append(name);
            ++index;
        }
        if (duplicates.size() > 0)
            value_error("Duplicate plot name(s) " + vorlan::repr(bound.builtins_sorted(duplicates)) + " for " +
                        vorlan::repr(key));
    }
    // Replaces the caller's mapping only after every key has passed; until then the field still
    // holds what was given.
    store(self, "plots", plots);
    return nb::none();
}

nb::object document_plots_of(nb::handle self, nb::handle key) {
    if (!is_text(key)) vorlan::raise_type_error("key", "a text", key);
    // An unknown key gives the one shared empty tuple, which is harmless to hand out because a
    // tuple cannot be changed.
    return attr(attr(self, "plots"), "get")(key, bound.empty_tuple);
}

nb::object document_to_dict(nb::handle self) {
    nb::object stored = attr(self, "plots");
    // Built from new dicts and lists on every call, so a caller may change the result without
    // touching the document.
    nb::dict plots;
    for_each_item(attr(stored, "items"), [&](nb::handle key, nb::handle definitions) {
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
    if (!is_mapping(data)) vorlan::raise_type_error("data", "a mapping", data);
    nb::object get = attr(data, "get");
    // A document without the key is read as the current version, so a later change of `schema`
    // would change how such documents are read.
    nb::object read_schema = get("schema", schema);
    nb::object current = nb::int_(schema);
    // Compared by Python equality and not by type, so 1.0 is accepted like 1, while the text "1"
    // is refused.
    int differs = PyObject_RichCompareBool(read_schema.ptr(), current.ptr(), Py_NE);
    if (differs < 0) throw nb::python_error();
    if (differs)
        value_error("Unsupported plot document schema " + vorlan::repr(read_schema) + "; this vorlan reads schema " +
                    std::to_string(schema));
    nb::object given = get("plots");
    nb::dict plots;
    // No plots at all may also be written as null or an empty list.
    bool none = given.is_none() || (PyList_Check(given.ptr()) && PyList_Size(given.ptr()) == 0);
    // An empty object is a mapping and goes on to a loop that finds nothing. Other empty values,
    // such as "" or false, are refused.
    if (!none && !is_mapping(given))
        refuse_in_document("plots", "an object from each key to a list of plots", given);
    if (!none) {
        for_each_item(attr(given, "items"), [&](nb::handle key, nb::handle written) {
            // A JSON file has only text keys; another type can come only from a mapping built in
            // Python.
            if (!is_text(key)) value_error("plots keys must be texts, got " + vorlan::describe(key));
            const std::string at = "plots[" + quoted_key(key) + "]";
            if (!is_array(written)) refuse_in_document(at, "a list of plots", written);
            nb::list definitions;
            for (Py_ssize_t i = 0; i < PySequence_Size(written.ptr()); ++i) {
                // The second plot under the key static gets the place plots["static"][1], from
                // which the places of its fields are built.
                const std::string plot_at = at + "[" + std::to_string(i) + "]";
                nb::object plot = checked(PySequence_GetItem(written.ptr(), i));
                if (!is_mapping(plot)) refuse_in_document(plot_at, "an object (a plot)", plot);
                // Read with the class kept in `bound`, while `cls` is the document class. A plot
                // that fails throws out of the loop, and the definitions read so far are dropped.
                definitions.append(read_definition(bound.plot_definition, plot, plot_at));
            }
            plots[key] = as_tuple(definitions);
        });
    }
    // The constructor runs document_post_init, which checks the finished dict again and is where
    // two plots of one name under one key are found.
    return cls(plots);
}

// --- What help() says of the dictionary forms ---------------------------------------------------
// The tables stand both in a class's help and in its from_dict's, where a reader of a file looks.

const std::string selection_keys = R"doc(key       JSON type                           meaning
"kind"    "solid", "face" or "edge"           what the names are (a RegionKind); required
"names"   a non-empty list of texts           the mesh's region names of that kind, in order;
                                              required
Other keys are ignored.)doc";

// Has to match read_definition for the defaults and definition_to_dict for the last column. It
// stands before the texts that include it because objects of static lifetime in one source file
// are initialised in order of definition.
const std::string plot_keys = R"doc(key         JSON type                               default          written for the kinds
"name"      a non-empty text; required              -                all
"kind"      "surface", "regions", "cut_plane" or    "surface"        all
            "clip"
"settings"  an object: the display settings, as     the defaults     all
            DisplaySettings.from_dict reads them;
            or null
"regions"   an object: "kind" ("solid", "face" or   null             "regions" (which needs
            "edge") and "names" (a non-empty list                    it)
            of texts), as RegionSelection's
            from_dict reads it; or null
"origin"    a list of 3 numbers (a point of the     null             "cut_plane", "clip"
            plane), or null (the centre of the
            mesh's bounding box)
"normal"    a list of 3 numbers, not all zero (the  [1.0, 0.0, 0.0]  "cut_plane", "clip"
            plane's normal)
"invert"    true or false: a clip keeps the side    false            "clip"
            that the normal points away from
"context"   true or false: also draw the whole      false            "regions", "cut_plane",
            mesh, translucent                                        "clip"

Numbers are finite JSON numbers (true and false are not numbers, nor are texts). Other keys are
ignored. Every option is read for every kind; `to_dict` writes only those of the plot's kind.)doc";

// The version is written out here and in the example of `document_doc`, so a new value of `schema`
// has to be entered in both by hand.
const std::string document_keys = R"doc(key        JSON type                                                  default
"schema"   the integer 1 (SCHEMA): the version of the format          1
"plots"    an object from each key (a text) to the list of that       no plots
           key's plots (objects), in display order; null or [] for
           no plots
Other keys are ignored.)doc";

// The keys are those that definition_to_dict writes for a clip, in its order, without "regions".
// The indentation inside the literal is kept, which sets the example off in help().
const std::string plot_example = R"doc(    {"name": "inside", "kind": "clip", "settings": {"deformed": true},
     "origin": null, "normal": [0.0, 0.0, 1.0], "invert": false, "context": false})doc";

// The adjacent literals are joined into one before the + is applied. A string of static lifetime,
// like those below, so the pointer that c_str() gives the module body stays valid.
const std::string selection_doc = "Mesh regions by kind and name.\n\n"
                                  "The dictionary form (JSON-ready: `to_dict` writes it, `from_dict` reads it), for example\n"
                                  "{\"kind\": \"face\", \"names\": [\"f3\", \"f7\"]}:\n\n" +
                                  selection_keys;

const std::string selection_from_dict_doc =
    "A new selection from `data`, its dictionary form as `to_dict` writes it:\n\n" + selection_keys +
    R"doc(

A missing key raises a KeyError; a kind that is none of the three, RegionKind's ValueError;
names that are not a list of texts, a ValueError that names "names" and what it must be; an
empty list, "A region selection needs at least one region name". `data` that is not a mapping
raises a TypeError.)doc";

const std::string definition_doc = R"doc(One plot of a view.

A plot's name, its kind, how it is drawn and the options of its kind, validated when it is made.
The dictionary form (JSON-ready: `to_dict` writes it, `from_dict` reads it), for example

)doc" + plot_example + "\n\n" + plot_keys;

// The errors promised here come from two places: wrong JSON types from read_definition, fixed
// texts from the constructor it calls. Moving a check from one to the other changes the text that
// callers see.
const std::string definition_from_dict_doc =
    "A new definition from `data`, its dictionary form as `to_dict` writes it; a missing option takes\n"
    "its default:\n\n" +
    plot_keys + R"doc(

A value of another JSON type raises a ValueError that names its place, such as "invert" or
"settings.deformed", and what it must be. A missing "name" raises a KeyError; a kind that is none
of the four, PlotKind's ValueError; an empty name, a regions plot without "regions" and a zero
normal, the constructor's ValueErrors. `data` that is not a mapping raises a TypeError.)doc";

const std::string document_doc = R"doc(The unit an application stores.

Every plot definition of a project, by key (the name of the study whose result they plot, or any
other text that the application uses), each key's definitions in display order and with distinct
names. The dictionary form (JSON-ready: `to_dict` writes it, `from_dict` reads it), for example

    {"schema": 1, "plots": {"static": [{"name": "stress", "kind": "surface", "settings": {}}],
                            "modal": [<a plot>, ...]}}

)doc" + document_keys + "\n\nEach plot, for example\n\n" + plot_example + "\n\n" + plot_keys;

const std::string document_from_dict_doc =
    "A new document from `data`, its dictionary form as `to_dict` writes it:\n\n" + document_keys +
    "\n\nEach plot:\n\n" + plot_keys + R"doc(

Another schema raises a ValueError. A value of another JSON type raises a ValueError that names
its place in the document, such as plots["static"][0].invert or
plots["static"][0].settings.deformed, and what it must be. The errors of a plot that keep a fixed
text (a missing "name", a bad kind, an empty name, a zero normal) carry a note with its place.
Two plots of one name under one key raise "Duplicate plot name(s) ...". `data` that is not a
mapping raises a TypeError. Nothing is returned unless every plot is read.)doc";

}  // namespace

// The order of the steps matters: the enumerations come first, then RegionSelection,
// PlotDefinition and PostDocument, since the fields of each record name types made before it.
VORLAN_MODULE(definitions, m) {
    nb::object typing = nb::module_::import_("typing");
    nb::object dataclasses = nb::module_::import_("dataclasses");
    nb::object builtins = nb::module_::import_("builtins");
    // The getter of RegionKind.dimension finds its table through this handle, so it has to be the
    // module itself and not a copy of its contents.
    bound.module = vorlan::keep(nb::borrow(m));
    bound.builtins_sorted = vorlan::keep(builtins.attr("sorted"));
    bound.replace = vorlan::keep(dataclasses.attr("replace"));
    bound.mapping_abc = vorlan::keep(vorlan::import_attr("collections.abc", "Mapping"));
    bound.real_abc = vorlan::keep(vorlan::import_attr("numbers", "Real"));
    nb::object field = dataclasses.attr("field");
    nb::object optional = typing.attr("Optional"), tuple_of = typing.attr("Tuple");
    // The built-in types as objects, needed to subscript the typing generics below.
    nb::handle float_type = (PyObject *) &PyFloat_Type, str_type = (PyObject *) &PyUnicode_Type,
               bool_type = (PyObject *) &PyBool_Type, ellipsis = Py_Ellipsis;

    // Importing it here means that this module cannot be loaded without vorlan.settings.
    nb::object display_settings = vorlan::import_attr("vorlan.settings", "DisplaySettings");
    bound.display_settings = vorlan::keep(display_settings);

    m.attr("SCHEMA") = schema;
    // Serves as an annotation only: a dataclass does not check its fields against their types, so
    // the length and the finite values are enforced by vector().
    nb::object vector3 = tuple_of[nb::make_tuple(float_type, float_type, float_type)];
    m.attr("Vector3") = vector3;

    nb::object plot_kind = make_str_enum(
        "PlotKind",
        "What part of the mesh a plot draws: the outer surface, some regions, the section by a plane, or the "
        "part on one side of a plane.",
        {{"SURFACE", "surface"}, {"REGIONS", "regions"}, {"CUT_PLANE", "cut_plane"}, {"CLIP", "clip"}},
        [](nb::handle) {});
    bound.plot_kind = vorlan::keep(plot_kind);
    // The members are kept singly so that the comparisons of a kind need no attribute lookup on
    // the class.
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
                    // The member itself is the key, so RegionKind.FACE.dimension reads
                    // _KIND_DIMENSION[RegionKind.FACE] and gives 2. A kind missing from the table
                    // would raise a KeyError.
                    return checked(PyObject_GetItem(attr(bound.module, "_KIND_DIMENSION").ptr(), self.ptr()));
                },
                "dimension", "def dimension(self) -> int", "The region's own dimension: 3, 2 or 1.");
        });
    bound.region_kind = vorlan::keep(region_kind);
    m.attr("RegionKind") = region_kind;

    // The keys are members, so the table can be made only after the class. The getter looks for it
    // when the property is read, which is why it may be missing while the class is being made.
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
        selection_from_dict_doc.c_str());
    // Each tuple is a name, a type and, where there is one, a default. The order is that of the
    // constructor's positional parameters; neither field here has a default, so both must be
    // given.
    nb::list selection_fields;
    selection_fields.append(nb::make_tuple("kind", region_kind));
    selection_fields.append(nb::make_tuple("names", tuple_of[nb::make_tuple(str_type, ellipsis)]));
    nb::object region_selection =
        frozen_record("RegionSelection", selection_fields, selection_methods, selection_doc.c_str(),
                      "`kind`: a RegionKind, or its value. `names`: the regions' names, texts, at least one\n"
                      "(any iterable of them, kept as a tuple).");
    bound.region_selection = vorlan::keep(region_selection);
    m.attr("RegionSelection") = region_selection;

    // The lambda passes two arguments and so leaves `name_type_errors` at false: here a value that
    // cannot be iterated raises the interpreter's own TypeError, while the fields of a plot get
    // the reworded one.
    m.def(
        "_vector", [](nb::handle value, nb::handle what) { return vector(value, what); }, nb::arg("value").none(), nb::arg("what").none(),
        nb::sig("def _vector(value: typing.Sequence[float], what: str) -> Vector3"),
        "`value` as a tuple of three finite floats; `what` names it in the message.");

    // One immutable tuple serves both as the default of the field and as the fallback in
    // read_definition, so a plot made in Python and one read from a dictionary start from the same
    // normal.
    bound.default_normal = vorlan::keep(nb::make_tuple(1.0, 0.0, 0.0));
    bound.empty_tuple = vorlan::keep(nb::tuple());

    nb::dict definition_methods;
    definition_methods["__post_init__"] = method(definition_post_init, "__post_init__",
                                                 "def __post_init__(self) -> None", "Validate and normalise.");
    definition_methods["has_plane"] =
        read_only_property(definition_has_plane, "has_plane", "def has_plane(self) -> bool",
                           "Whether the plot draws a plane: a cut or a clip.");
    // Registered directly because method() takes only bodies whose sole argument is the instance.
    definition_methods["updated"] =
        nb::cpp_function(definition_updated, nb::is_method(), nb::name("updated"),
                         nb::sig("def updated(self, **changes: typing.Any) -> PlotDefinition"),
                         "A copy with `changes` applied (validated again): the fields named take the values "
                         "given, the others stay the same objects.");
    definition_methods["to_dict"] =
        method(definition_to_dict, "to_dict", "def to_dict(self) -> dict[str, typing.Any]",
               "A JSON-ready dict; only the options of the plot's kind are kept (see PlotDefinition's "
               "help for the keys).");
    definition_methods["from_dict"] = class_method(
        definition_from_dict, "from_dict",
        "def from_dict(cls, data: typing.Mapping[str, typing.Any]) -> PlotDefinition",
        definition_from_dict_doc.c_str());
    // `name` has no default and so must stand first: a dataclass refuses a field without a default
    // after one that has one.
    nb::list definition_fields;
    definition_fields.append(nb::make_tuple("name", str_type));
    definition_fields.append(nb::make_tuple("kind", plot_kind, bound.surface));
    // The class serves as the factory, so each plot made without settings gets an object of its
    // own and none is shared between plots.
    definition_fields.append(
        nb::make_tuple("settings", display_settings, field("default_factory"_a = display_settings)));
    definition_fields.append(nb::make_tuple("regions", optional[region_selection], nb::none()));
    definition_fields.append(nb::make_tuple("origin", optional[vector3], nb::none()));
    definition_fields.append(nb::make_tuple("normal", vector3, bound.default_normal));
    definition_fields.append(nb::make_tuple("invert", bool_type, false));
    definition_fields.append(nb::make_tuple("context", bool_type, false));
    nb::object plot_definition =
        frozen_record("PlotDefinition", definition_fields, definition_methods, definition_doc.c_str(),
                      "`name`: the plot's name, a text, not empty. `kind`: a PlotKind, or its value. `settings`: how\n"
                      "it is drawn (DisplaySettings; the defaults when not given). `regions`: the regions\n"
                      "that a regions plot draws (a RegionSelection; needed there). `origin`: a point of the\n"
                      "plane of a cut-plane or clip plot, or None for the centre of the mesh's bounding box.\n"
                      "`normal`: the plane's normal, three numbers, not all zero. `invert`: whether a clip\n"
                      "keeps the side that the normal points away from (a bool). `context`: whether a plot of\n"
                      "part of the mesh also draws the whole mesh, translucent (a bool).");
    // Needed by document_from_dict, which builds its plots with this class.
    bound.plot_definition = vorlan::keep(plot_definition);
    m.attr("PlotDefinition") = plot_definition;

    nb::dict document_methods;
    document_methods["__post_init__"] = method(document_post_init, "__post_init__",
                                               "def __post_init__(self) -> None", "Normalise and check names.");
    // Allowing None lets it reach document_plots_of, which refuses it by name like any other key
    // that is not a text.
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
        document_from_dict_doc.c_str());
    nb::list document_fields;
    // With the dict type as the factory, PostDocument() makes a new empty mapping for each
    // document.
    document_fields.append(nb::make_tuple(
        "plots", typing.attr("Dict")[nb::make_tuple(str_type, tuple_of[nb::make_tuple(plot_definition, ellipsis)])],
        field("default_factory"_a = attr(builtins, "dict"))));
    // Not stored in `bound`, as no function here looks it up: document_from_dict receives the
    // class as `cls`.
    m.attr("PostDocument") =
        frozen_record("PostDocument", document_fields, document_methods, document_doc.c_str(),
                      "`plots`: a mapping from a key (a text: a result's name, say) to that key's plot\n"
                      "definitions (any iterable, kept as a tuple), their names distinct within each key.");

    // Leaves out `_vector` and `_KIND_DIMENSION`, which remain reachable as attributes but are not
    // brought in by a star import.
    m.attr("__all__") = nb::make_tuple("PlotKind", "RegionKind", "RegionSelection", "PlotDefinition",
                                       "PostDocument", "SCHEMA", "Vector3");
}
