// Interpreter helpers of vorlan.scene: module globals by name, truth, comparison, spreading, unpacking.
#include "scene/bindings.h"

#include <cmath>
#include <string>

namespace vorlan::scene {

namespace {

// Every module name a helper needs is looked up in this dictionary at the moment of the call;
// is_vtk finds its classes that way too. It is a bare handle that holds no reference, so
// set_globals must run before the first lookup and the dictionary must outlive the last. Failed
// Python calls leave here as C++ exceptions, and the checks build on one another: finite_range
// uses real_items, which uses unpack_items and is_real.
nb::handle module_globals;

}  // namespace

void set_globals(nb::handle module_dict) { module_globals = module_dict; }

// The lookup is made anew at each call, so a name rebound in Python takes effect at the next one.
// PyDict_GetItemString returns a borrowed reference; borrow adds one for the caller.
nb::object global(const char *name) {
    PyObject *value = PyDict_GetItemString(module_globals.ptr(), name);
    if (value == nullptr) {
        raise_from_none(PyExc_NameError, std::string("name '") + name + "' is not defined");
    }
    return nb::borrow(value);
}

bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// The op is one of Python's Py_LT to Py_GE codes. PyObject_RichCompareBool takes an object as
// equal to itself without asking it, so Py_EQ on one and the same NaN object gives true.
bool compare(nb::handle a, nb::handle b, int op) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// Takes an iterable as well as a tuple: items (1, 0, 0) become callable(1, 0, 0).
nb::object call_spread(nb::handle callable, nb::handle items) {
    nb::object arguments = nb::steal(PySequence_Tuple(items.ptr()));
    if (!arguments.is_valid()) throw nb::python_error();
    nb::object result = nb::steal(PyObject_CallObject(callable.ptr(), arguments.ptr()));
    if (!result.is_valid()) throw nb::python_error();
    return result;
}

// With the spec ".3g", 1234.5 gives "1.23e+03".
nb::object formatted(nb::handle value, const char *spec) {
    nb::str format_spec(spec);
    nb::object result = nb::steal(PyObject_Format(value.ptr(), format_spec.ptr()));
    if (!result.is_valid()) throw nb::python_error();
    return result;
}

// Reads at most count + 1 items, so an endless iterator ends too: for count 2 a third item is
// enough to know that there are too many.
std::vector<nb::object> unpack_items(nb::handle value, std::size_t count) {
    nb::object iterator = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iterator.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        std::string type_name = str(value.type().attr("__name__"));
        raise_from_none(PyExc_TypeError, "cannot unpack non-iterable " + type_name + " object");
    }
    std::vector<nb::object> items;
    while (items.size() <= count) {
        nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
        if (!item.is_valid()) {
            // PyIter_Next returns null both at the end and on failure; the error indicator alone
            // tells them apart.
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        items.push_back(std::move(item));
    }
    if (items.size() < count) {
        raise_from_none(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(count) +
                                              ", got " + std::to_string(items.size()) + ")");
    }
    if (items.size() > count) {
        raise_from_none(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(count) + ")");
    }
    return items;
}

bool is_vtk(nb::handle value, const char *class_name) {
    nb::object cls = global("vtk").attr(class_name);
    const int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

void require_vtk(nb::handle value, const char *class_name, const char *what) {
    if (!is_vtk(value, class_name)) vorlan::raise_type_error(what, std::string("a ") + class_name, value);
}

void require_vtk_or_none(nb::handle value, const char *class_name, const char *what) {
    if (!value.is_none() && !is_vtk(value, class_name))
        vorlan::raise_type_error(what, std::string("a ") + class_name + " or None", value);
}

void require_text_or_none(nb::handle value, const char *what) {
    if (!value.is_none() && !PyUnicode_Check(value.ptr())) vorlan::raise_type_error(what, "a str or None", value);
}

bool is_real(nb::handle value) {
    static nb::handle real = keep(import_attr("numbers", "Real"));
    const int result = PyObject_IsInstance(value.ptr(), real.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// PyFloat_AsDouble returns -1.0 for a failure and for a real -1.0, hence the second test.
bool is_finite(nb::handle number) {
    const double value = PyFloat_AsDouble(number.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        // An integer too large for a float is still a finite number.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        return true;
    }
    return std::isfinite(value);
}

std::vector<nb::object> real_items(nb::handle value, std::size_t count, const char *what, const char *expected) {
    nb::object iterator = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iterator.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        vorlan::raise_type_error(what, expected, value);
    }
    // An iterator's iterator is itself, so a one-shot input goes on from here. A wrong count is a
    // ValueError, a wrong item a TypeError.
    std::vector<nb::object> items = unpack_items(iterator, count);
    for (const nb::object &item : items) {
        if (!is_real(item)) vorlan::raise_type_error(what, expected, value);
    }
    return items;
}

// The order of the ends is not checked: (5, 1) passes. The original objects are returned, not
// doubles.
std::array<nb::object, 2> finite_range(nb::handle value_range, const char *what) {
    std::vector<nb::object> items = real_items(value_range, 2, what, "a pair (low, high) of numbers");
    if (!is_finite(items[0]) || !is_finite(items[1])) {
        raise_from_none(PyExc_ValueError,
                        std::string(what) + " must be two finite numbers, got " + describe(value_range));
    }
    return {items[0], items[1]};
}

// Judges by the type's module: None, 3 and a dict give true, an instance of a class defined in
// another module gives false.
bool is_builtin_value(nb::handle value) {
    nb::object module = nb::getattr(value.type(), "__module__", nb::none());
    return !module.is_none() && str(module) == "builtins";
}

nb::object slice(nb::handle start, nb::handle stop, nb::handle step) {
    nb::object result = nb::steal(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
    if (!result.is_valid()) throw nb::python_error();
    return result;
}

}  // namespace vorlan::scene
