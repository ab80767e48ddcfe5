// vorlan.naming: the names of the point arrays that stand for one part of a field.
#include "common/interp.h"

#include <cmath>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// A value as format(value, "") writes it: str for text and numbers, else the object's own __format__.
// Raises at once what that formatting raises, so a later argument is never formatted over a pending error.
nb::object formatted(nb::handle value) {
    nb::object text = nb::steal(PyObject_Format(value.ptr(), nullptr));
    if (!text.is_valid()) throw nb::python_error();
    return text;
}

nb::str concat(nb::handle a, const char *b) { return nb::str("{}{}").format(formatted(a), b); }

}  // namespace

// Arguments are taken as they are, None included: it is formatted (or compared) like any value.
VORLAN_MODULE(naming, m) {
    nb::handle math = vorlan::keep(nb::module_::import_("math"));

    m.def(
        "complex_field_names",
        [](nb::handle name) {
            return nb::make_tuple(concat(name, "_re"), concat(name, "_im"), concat(name, "_abs"));
        },
        "name"_a.none(), nb::sig("def complex_field_names(name: str) -> tuple[str, str, str]"),
        "The names of the point arrays that a complex field `name` is stored as: its real part, imaginary\n"
        "part and magnitude, `name` followed by \"_re\", \"_im\" and \"_abs\".");

    m.def(
        "frequency_sweep_field_name",
        [](nb::handle field_name, nb::handle step_index) {
            nb::object head = formatted(field_name);
            return nb::str("{}_{}").format(head, formatted(step_index));
        },
        "field_name"_a.none(), "step_index"_a.none(),
        nb::sig("def frequency_sweep_field_name(field_name: str, step_index: int) -> str"),
        "The name of the field `field_name` at step `step_index` (0-based) of a frequency sweep: the\n"
        "field's name, \"_\" and the index, as in \"pressure_0\".");

    m.def(
        "modal_field_name",
        [](nb::handle mode_index) {
            return nb::str("mode{}").format(formatted(mode_index));
        },
        "mode_index"_a.none(), nb::sig("def modal_field_name(mode_index: int) -> str"),
        "The name of mode shape `mode_index` (1-based) of a modal result: \"mode\" and the index, as in\n"
        "\"mode1\".");

    m.def(
        "modal_frequency_hz",
        [math](nb::handle eigenvalue) -> nb::object {
            nb::object zero = nb::float_(0.0);
            // 0.0 on the left: NaN compares false and is kept, so is a negative zero.
            int below = PyObject_RichCompareBool(zero.ptr(), eigenvalue.ptr(), Py_GT);
            if (below < 0) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
                // The comparison's own text says which operation failed; the message adds what was given.
                nb::python_error comparison;
                vorlan::raise_from_none(PyExc_TypeError, "eigenvalue must be a real number, got " +
                                                             vorlan::describe(eigenvalue) + " (" +
                                                             vorlan::str(comparison.value()) + ")");
            }
            nb::object clamped = below ? zero : nb::borrow(eigenvalue);
            nb::object root = math.attr("sqrt")(clamped);
            double two_pi = 2.0 * nb::cast<double>(math.attr("pi"));
            return root / nb::float_(two_pi);
        },
        "eigenvalue"_a.none(), nb::sig("def modal_frequency_hz(eigenvalue: float) -> float"),
        "The natural frequency in Hz of a modal `eigenvalue`, omega squared: sqrt(eigenvalue) / (2 pi), and\n"
        "0.0 for a negative eigenvalue.");
}
