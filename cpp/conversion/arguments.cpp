// vorlan.conversion: refusing arguments of the wrong kind, by parameter, before any work.
#include "conversion/arguments.h"

namespace vorlan::conversion {

namespace {

// Handles own no reference, so every class stored here has to go through `keep` first.
struct ArgumentTypes {
    nb::handle mesh, coefficient_function, grid_function, data_set, numpy_bool, numpy_array;
};

// Holds null handles until bind_argument_types has run. Every check that calls instance_of reads
// it, so that call has to come before the first argument is checked.
ArgumentTypes types;

// Subclasses count as instances, so a GridFunction passes where a CoefficientFunction is asked
// for. A result of -1 means that the test itself raised, and that error is passed on instead of
// being read as "no".
bool instance_of(nb::handle value, nb::handle type) {
    int result = PyObject_IsInstance(value.ptr(), type.ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

}  // namespace

void bind_argument_types(nb::handle ngsolve, nb::handle vtk) {
    // The braces fill the members by position, so this order has to follow the declaration in
    // ArgumentTypes; all are plain handles, and a swap would go unnoticed until a check refused
    // the wrong thing.
    types = {keep(ngsolve.attr("Mesh")), keep(ngsolve.attr("CoefficientFunction")),
             keep(ngsolve.attr("GridFunction")), keep(vtk.attr("vtkDataSet")),
             keep(nb::module_::import_("numpy").attr("bool_")), keep(nb::module_::import_("numpy").attr("ndarray"))};
}

// For "mesh" and "an ngsolve.Mesh" the text is "mesh must be an ngsolve.Mesh, got " followed by
// what `describe` says of the value.
std::string argument_message(std::string_view what, std::string_view expected, nb::handle got) {
    return std::string(what) + " must be " + std::string(expected) + ", got " + describe(got);
}

void raise_attribute_error(std::string_view what, std::string_view expected, nb::handle got) {
    raise_from_none(PyExc_AttributeError, argument_message(what, expected, got));
}

void require_mesh(nb::handle mesh, std::string_view what) {
    if (!instance_of(mesh, types.mesh)) vorlan::raise_type_error(what, "an ngsolve.Mesh", mesh);
}

std::int64_t require_int(nb::handle value, std::string_view what) {
    // Goes through `__index__`, which a float lacks; True has it and passes as 1.
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) {
        // Only a TypeError is reworded as a refusal. Anything else that `__index__` raised is the
        // caller's own error and goes on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        vorlan::raise_type_error(what, "an int", value);
    }
    // -1 is also a valid value, so it counts as a failure only with an error pending. An int that
    // is too large sets `overflow` to 1 or -1 and raises nothing.
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (result == -1 && PyErr_Occurred()) throw nb::python_error();
    // 2**70 becomes INT64_MAX and -2**70 becomes INT64_MIN; make_facet_grid leaves out both
    // values.
    if (overflow != 0) return overflow > 0 ? INT64_MAX : INT64_MIN;  // beyond every bound that is checked
    return result;
}

bool require_flag(nb::handle value, std::string_view what) {
    // NumPy's bool does not derive from Python's, hence the second test. The ints 0 and 1 are
    // refused.
    if (!PyBool_Check(value.ptr()) && !instance_of(value, types.numpy_bool))
        vorlan::raise_type_error(what, "a bool (True or False)", value);
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
}

void require_data_set(nb::handle value, std::string_view what) {
    if (!instance_of(value, types.data_set)) vorlan::raise_type_error(what, "a vtkDataSet", value);
}

void require_field(nb::handle value, std::string_view what) {
    if (!instance_of(value, types.coefficient_function))
        vorlan::raise_type_error(what, "an NGSolve CoefficientFunction or GridFunction", value);
}

// Only asks and refuses nothing, unlike the `require_` functions around it.
bool is_grid_function(nb::handle value) { return instance_of(value, types.grid_function); }

void require_ndarray(nb::handle value, std::string_view what) {
    if (!instance_of(value, types.numpy_array)) vorlan::raise_type_error(what, "a numpy.ndarray", value);
}

void require_instance(nb::handle value, nb::handle type, std::string_view what, std::string_view expected) {
    if (!instance_of(value, type)) vorlan::raise_type_error(what, expected, value);
}

// The order matters: the length, the search and the encoding below are defined for a str only, so
// the type is settled first.
void require_array_name(nb::handle name, const char *kind, bool empty_allowed) {
    if (!PyUnicode_Check(name.ptr())) vorlan::raise_type_error(std::string(kind) + " names", "text (str)", name);
    const Py_ssize_t length = PyUnicode_GetLength(name.ptr());
    if (length < 0) throw nb::python_error();
    if (length == 0 && !empty_allowed)
        raise_from_none(PyExc_ValueError, std::string(kind) +
                                              " names must not be empty: a .vtu file does not read back a point "
                                              "array without a name");
    // Searches forward from 0 to `length`: "a\0b" gives 1, a name without a NUL gives -1, and -2
    // reports an error.
    const Py_ssize_t nul = PyUnicode_FindChar(name.ptr(), 0, 0, length, 1);
    if (nul == -2) throw nb::python_error();
    if (nul >= 0)
        raise_from_none(PyExc_ValueError, std::string(kind) + " name " + vorlan::repr(name) +
                                              " holds a NUL character, at which VTK would cut it short");
    // The encoded bytes are not used; the attempt alone tells whether the name has a UTF-8 form.
    nb::object encoded = nb::steal(PyUnicode_AsUTF8String(name.ptr()));
    if (!encoded.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
        PyErr_Clear();
        raise_from_none(PyExc_ValueError, std::string(kind) + " name " + vorlan::repr(name) +
                                              " is not UTF-8 text (it holds a lone surrogate), which VTK cannot keep");
    }
}

nb::list iterable_entries(nb::handle items, std::string_view what, std::string_view expected) {
    // Bytes are refused along with text: b"ab" would iterate as the ints 97 and 98, which would
    // pass for region indices.
    if (PyUnicode_Check(items.ptr()) || PyBytes_Check(items.ptr())) vorlan::raise_type_error(what, expected, items);
    // The entries go into a new list, so a generator is read once and callers can walk the result
    // more than once.
    PyObject *listed = PySequence_List(items.ptr());
    if (!listed) {
        // Taken out of the interpreter first: attribute lookups must not run with an error pending.
        nb::python_error failure;
        if (!failure.matches(PyExc_TypeError) || PyIter_Check(items.ptr()) ||
            PyObject_HasAttrString(items.ptr(), "__iter__"))
            throw failure;  // an iterable that failed on its way: its own error
        vorlan::raise_type_error(what, expected, items);
    }
    return nb::steal<nb::list>(listed);
}

}  // namespace vorlan::conversion
