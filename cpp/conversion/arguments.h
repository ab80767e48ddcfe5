// Checks of what vorlan.conversion's public entry points are given: a value of the wrong kind is
// refused before any work, with an error that names the parameter, what it takes and what it got.
#pragma once

#include "common/interp.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlan::conversion {

// NGSolve's and VTK's classes that arguments are checked against, bound at module initialisation.
void bind_argument_types(nb::handle ngsolve, nb::handle vtk);

// "<what> must be <expected>, got <what was given>", the text of every refusal of an argument.
std::string argument_message(std::string_view what, std::string_view expected, nb::handle got);

// The same refusal as an AttributeError, where a caller may rely on that type (an object that
// lacks an attribute that is read from it).
[[noreturn]] void raise_attribute_error(std::string_view what, std::string_view expected, nb::handle got);

// An NGSolve mesh (ngsolve.Mesh); a TypeError otherwise.
void require_mesh(nb::handle mesh, std::string_view what = "mesh");

// An integer, as operator.index takes one (a NumPy integer too, not a float or a text); a
// TypeError otherwise.
std::int64_t require_int(nb::handle value, std::string_view what);

// True or False (a NumPy bool too); a TypeError for anything else, whose truth would be a guess.
bool require_flag(nb::handle value, std::string_view what);

// A VTK data set (vtkDataSet, the point data's owner); a TypeError otherwise.
void require_data_set(nb::handle value, std::string_view what);

// An NGSolve field: a CoefficientFunction, GridFunctions included; a TypeError otherwise.
void require_field(nb::handle value, std::string_view what);

bool is_grid_function(nb::handle value);

// A NumPy array; a TypeError otherwise.
void require_ndarray(nb::handle value, std::string_view what);

// An instance of `type`; a TypeError "<what> must be <expected>, got ..." otherwise.
void require_instance(nb::handle value, nb::handle type, std::string_view what, std::string_view expected);

// A name under which VTK keeps a point array, such that reading it back gives this very name:
// text (a TypeError "<kind> names must be text (str), got ..." otherwise), and a ValueError for a
// name that VTK would cut at a NUL or cannot encode, and, unless `empty_allowed`, for the empty
// name, which a .vtu file does not read back. `kind` is "Field" or "Point-array".
void require_array_name(nb::handle name, const char *kind, bool empty_allowed = false);

// The entries of `items`, an iterable other than a text: a text is one name, and iterating it
// would take its letters for names. A TypeError "<what> must be <expected>, got ..." otherwise.
nb::list iterable_entries(nb::handle items, std::string_view what, std::string_view expected);

}  // namespace vorlan::conversion
