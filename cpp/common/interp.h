// What every module needs to talk to the interpreter: imports by name, messages with
// repr-formatted values, and raising a standard exception without a chained cause.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace vorlan {

namespace nb = nanobind;

// `from module import attr`, now: raises what the import raises, and an import error when the
// module lacks the name, as the statement does.
nb::object import_attr(const char *module, const char *attr);

// The text the interpreter's repr() gives for a value (text in quotes).
std::string repr(nb::handle value);

// The text the interpreter's str() gives for a value.
std::string str(nb::handle value);

// Raise `exc_type(message)` with no chained cause or context shown, like
// `raise exc_type(message) from None`. Never returns.
[[noreturn]] void raise_from_none(nb::handle exc_type, std::string_view message);

// The same for an exception object made by the caller (for example one with several arguments).
[[noreturn]] void raise_from_none(nb::object exception);

// How a message names a value that was given: values of the interpreter's own types (None,
// numbers, text, lists...) as repr() writes them, cut to 80 bytes of UTF-8; a VTK object by its
// VTK class, as "a vtkPolyData"; any other object by its type, as "a vorlan.scene.Scene".
std::string describe(nb::handle value);

// Raise the type error "<what> must be <expected>, got <describe(got)>", with no chained cause:
// the one form in which every module refuses an argument of the wrong type.
[[noreturn]] void raise_type_error(std::string_view what, std::string_view expected, nb::handle got);

// A handle kept for the life of the process: modules bind their libraries once, at import,
// and never release them (releasing after the interpreter finalised would crash).
inline nb::handle keep(nb::object value) { return value.release(); }

}  // namespace vorlan

// The module's initialisation entry, like NB_MODULE, except that an error raised while the module
// body runs fails the import as it stands (NB_MODULE would wrap it in an ImportError). The module is
// made by the interpreter from a definition of our own and handed to nanobind to register.
#define VORLAN_MODULE(name, variable) VORLAN_MODULE_IMPL(name, variable)
#define VORLAN_MODULE_IMPL(name, variable)                                                    \
    static void vorlan_##name##_body(nanobind::module_);                                     \
    static int vorlan_##name##_exec(PyObject *m) {                                           \
        if (!nanobind::register_module(m))                                                   \
            return -1;                                                                       \
        try {                                                                                \
            vorlan_##name##_body(nanobind::borrow<nanobind::module_>(m));                    \
            return 0;                                                                        \
        } catch (nanobind::python_error &e) {                                                \
            e.restore();                                                                     \
        } catch (const std::exception &e) {                                                  \
            PyErr_SetString(PyExc_ImportError, e.what());                                    \
        }                                                                                    \
        return -1;                                                                           \
    }                                                                                        \
    static PyModuleDef_Slot vorlan_##name##_slots[] = {                                      \
        {Py_mod_exec, (void *) vorlan_##name##_exec},                                        \
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},          \
        {0, nullptr}};                                                                       \
    static struct PyModuleDef vorlan_##name##_module = {                                     \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, vorlan_##name##_slots, nullptr, nullptr, nullptr}; \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                     \
    extern "C" PyObject *PyInit_##name(void) { return PyModuleDef_Init(&vorlan_##name##_module); } \
    void vorlan_##name##_body(nanobind::module_ variable)
