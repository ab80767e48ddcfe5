// What every module needs to talk to the interpreter: imports by name, messages with
// repr-formatted values, and raising a standard exception without a chained cause.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace vorlan {

namespace nb = nanobind;

// `module.attr`, imported now; raises what the import raises.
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

// A handle kept for the life of the process: modules bind their libraries once, at import,
// and never release them (releasing after the interpreter finalised would crash).
inline nb::handle keep(nb::object value) { return value.release(); }

}  // namespace vorlan
