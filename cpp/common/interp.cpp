// Interpreter helpers shared by every module; they hold no behaviour of the package.
#include "common/interp.h"

namespace vorlan {

nb::object import_attr(const char *module, const char *attr) {
    return nb::module_::import_(module).attr(attr);
}

std::string repr(nb::handle value) { return nb::repr(value).c_str(); }

std::string str(nb::handle value) { return nb::str(value).c_str(); }

void raise_from_none(nb::object exception) {
    // Setting __cause__ (to None) also sets __suppress_context__, so neither a cause nor the
    // exception being handled is shown with it.
    nb::setattr(exception, "__cause__", nb::none());
    PyErr_SetObject((PyObject *) Py_TYPE(exception.ptr()), exception.ptr());
    throw nb::python_error();
}

void raise_from_none(nb::handle exc_type, std::string_view message) {
    raise_from_none(exc_type(nb::str(message.data(), message.size())));
}

}  // namespace vorlan
