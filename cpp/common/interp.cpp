// Interpreter helpers shared by every module; they hold no behaviour of the package.
#include "common/interp.h"

namespace vorlan {

namespace {

// The UTF-8 bytes of a text, embedded NULs included. Lone surrogates (a file name decoded with
// surrogateescape, a JSON "\ud800") pass through, so a message that quotes them can still be raised.
std::string utf8(nb::handle text) {
    Py_ssize_t size = 0;
    if (const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size))
        return std::string(data, static_cast<std::size_t>(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AsString(bytes.ptr()), static_cast<std::size_t>(PyBytes_Size(bytes.ptr())));
}

}  // namespace

nb::object import_attr(const char *module, const char *attr) {
    nb::object imported = nb::module_::import_(module);
    PyObject *value = PyObject_GetAttrString(imported.ptr(), attr);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        raise_from_none(PyExc_ImportError, "cannot import name " + vorlan::repr(nb::str(attr)) + " from " +
                                               vorlan::repr(nb::str(module)));
    }
    return nb::steal(value);
}

std::string repr(nb::handle value) { return utf8(nb::repr(value)); }

std::string str(nb::handle value) { return utf8(nb::str(value)); }

void raise_from_none(nb::object exception) {
    // Setting __cause__ (to None) also sets __suppress_context__, so neither a cause nor the
    // exception being handled is shown with it.
    nb::setattr(exception, "__cause__", nb::none());
    PyErr_SetObject((PyObject *) Py_TYPE(exception.ptr()), exception.ptr());
    throw nb::python_error();
}

std::string describe(nb::handle value) {
    nb::handle type = (PyObject *) Py_TYPE(value.ptr());
    nb::object module = nb::getattr(type, "__module__", nb::none());
    const std::string qualname = utf8(nb::getattr(type, "__qualname__"));
    if (!module.is_none() && utf8(nb::str(module)) != "builtins") {
        // VTK's wrapping hands out subclasses of its own (vtkmodules.util.data_model.PolyData for a
        // vtkPolyData): its objects are named by their VTK class.
        const std::string module_name = utf8(nb::str(module));
        nb::object class_name = nb::getattr(value, "GetClassName", nb::none());
        if (module_name.starts_with("vtkmodules") && PyCallable_Check(class_name.ptr()))
            return "a " + utf8(nb::str(class_name()));
        return "a " + module_name + "." + qualname;
    }
    std::string text = vorlan::repr(value);
    constexpr std::size_t longest = 80;
    if (text.size() > longest) {
        std::size_t cut = longest - 3;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
        text = text.substr(0, cut) + "...";
    }
    return text;
}

void raise_type_error(std::string_view what, std::string_view expected, nb::handle got) {
    raise_from_none(PyExc_TypeError, std::string(what) + " must be " + std::string(expected) + ", got " + describe(got));
}

void raise_from_none(nb::handle exc_type, std::string_view message) {
    nb::object text = nb::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "surrogatepass"));
    if (!text.is_valid()) throw nb::python_error();
    raise_from_none(exc_type(text));
}

}  // namespace vorlan
