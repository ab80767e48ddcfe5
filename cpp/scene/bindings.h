// The binding units of vorlan.scene and the interpreter helpers they share.
#pragma once

#include "common/interp.h"

#include <array>
#include <cstddef>
#include <vector>

namespace vorlan::scene {

// The module's own namespace, kept from initialisation on: every constant, bound library and
// function is looked up in it by name at each use, as the module's own globals.
void set_globals(nb::handle module_dict);

// The module-level name `name`; a NameError when it is missing, as for a Python global.
nb::object global(const char *name);

// Truth of a value as `if value:` tests it.
bool truthy(nb::handle value);

// `a OP b` as a Python bool, for the rich comparison `op` (Py_LT, Py_GT, ...).
bool compare(nb::handle a, nb::handle b, int op);

// `callable(*items)`: the items of any iterable spread into positional arguments.
nb::object call_spread(nb::handle callable, nb::handle items);

// `format(value, spec)`.
nb::object formatted(nb::handle value, const char *spec);

// The items of `value` unpacked into exactly N, with the interpreter's own errors for an
// object that is not iterable or holds another number of items.
std::vector<nb::object> unpack_items(nb::handle value, std::size_t count);

template <std::size_t N> std::array<nb::object, N> unpack(nb::handle value) {
    std::vector<nb::object> items = unpack_items(value, N);
    std::array<nb::object, N> result;
    for (std::size_t i = 0; i < N; ++i) result[i] = std::move(items[i]);
    return result;
}

// `slice(start, stop, step)`, None for an absent end.
nb::object slice(nb::handle start, nb::handle stop, nb::handle step);

// Argument checks. Each refuses a value of the wrong type with the type error
// "<what> must be <expected>, got <value>".

// Whether `value` is an instance of the VTK class `class_name`.
bool is_vtk(nb::handle value, const char *class_name);

// Refuses anything but an instance of the VTK class `class_name`.
void require_vtk(nb::handle value, const char *class_name, const char *what);

// Refuses anything but an instance of the VTK class `class_name` or None.
void require_vtk_or_none(nb::handle value, const char *class_name, const char *what);

// Refuses anything but text or None.
void require_text_or_none(nb::handle value, const char *what);

// Whether `value` is a real number (numbers.Real: ints, floats, NumPy's numbers; bools too).
bool is_real(nb::handle value);

// Whether a real number is finite.
bool is_finite(nb::handle number);

// The N items of `value`, each a real number: a type error naming `what` as `expected` when it
// is not iterable or an item is no number, the interpreter's value errors of unpacking for
// another count.
std::vector<nb::object> real_items(nb::handle value, std::size_t count, const char *what, const char *expected);

// A colour range (low, high) of two finite numbers; also a value error naming `what` when one
// of them is infinite or NaN.
std::array<nb::object, 2> finite_range(nb::handle value_range, const char *what);

// Whether `value` is of one of the interpreter's own types (None, a number, text, a container),
// none of which can be a scene's settings or data.
bool is_builtin_value(nb::handle value);

// Module functions of colour lookup tables: `_widened`, the colour-map tables, `lookup_table`
// and its two shorthands, created in this order.
void bind_lookup_tables(nb::module_ &m);

// Module functions of flatness and deformation scale: `is_flat_in_z`, `warp_field_for`,
// `auto_warp_scale`.
void bind_deformation(nb::module_ &m);

// Methods `_color_by` and `show` of the class `scene_class`.
void bind_show(nb::handle scene_class);

// Method `fit_camera` of the class `scene_class`.
void bind_fit_camera(nb::handle scene_class);

// The bounds of the finite points of a data set: its own GetBounds() when they are all finite,
// else those of its points whose coordinates are finite; None when it has no finite point.
// `all_finite`, when given, tells which of the two it was.
nb::object finite_bounds(nb::handle data, bool *all_finite = nullptr);

}  // namespace vorlan::scene
