// vorlan.results: the structural interfaces of static, modal and frequency-sweep results, and is_complex.
#include "common/interp.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

struct Member {
    const char *name;
    const char *signature;
    const char *doc;
};

// A read-only property whose getter has an empty body: an object that derives from the interface
// without defining the member reads None.
nb::object empty_property(nb::handle property, const Member &member) {
    nb::object getter = nb::cpp_function([](nb::handle) { return nb::none(); }, nb::is_method(),
                                         nb::name(member.name), nb::sig(member.signature), member.doc);
    return property(getter, nb::none(), nb::none(), member.doc);
}

// class <name>(Protocol) with the given members, made through Protocol's own metaclass so that it
// is a protocol exactly as a class statement would make it (and, like one, not run-time checkable).
nb::object protocol_class(nb::handle protocol, nb::handle property, const char *name, const char *doc,
                          std::initializer_list<Member> members) {
    nb::dict namespace_;
    namespace_["__module__"] = "vorlan.results";
    namespace_["__qualname__"] = name;
    namespace_["__doc__"] = doc;
    for (const Member &member : members) namespace_[member.name] = empty_property(property, member);
    nb::handle metaclass = (PyObject *) Py_TYPE(protocol.ptr());
    return metaclass(name, nb::make_tuple(protocol), namespace_);
}

bool is_complex(nb::handle gridfunction) {
    PyObject *value = PyObject_GetAttrString(gridfunction.ptr(), "is_complex");
    if (!value) {
        // No such attribute (or a property that raised one) means a real field; anything else is a fault.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    int truth = PyObject_IsTrue(value);
    Py_DECREF(value);
    if (truth < 0) throw nb::python_error();
    return truth != 0;
}

}  // namespace

VORLAN_MODULE(results, m) {
    nb::object protocol = vorlan::import_attr("typing", "Protocol");
    nb::object property = vorlan::import_attr("builtins", "property");

    m.attr("StaticResultLike") = protocol_class(
        protocol, property, "StaticResultLike",
        "A static result: one solved field. Any object with a `gridfunction` member serves; the\n"
        "interface is for readers and type checkers, nothing checks an object against it.",
        {{"gridfunction", "def gridfunction(self) -> typing.Any",
          "The solved field (an NGSolve GridFunction) of a static result or of one point of a sweep."}});

    m.attr("ModalResultLike") = protocol_class(
        protocol, property, "ModalResultLike",
        "A modal result: eigenvalues and their mode shapes. Mode k (1-based) is entry k - 1 of both\n"
        "members; any object with `eigenvalues` and `eigenvectors` serves.",
        {{"eigenvalues", "def eigenvalues(self) -> typing.Sequence[float]",
          "The modal eigenvalues (omega squared), in ascending order."},
         {"eigenvectors", "def eigenvectors(self) -> typing.Sequence[typing.Any]",
          "The mode shapes (NGSolve GridFunctions), in the order of `eigenvalues`."}});

    m.attr("FrequencySweepResultLike") = protocol_class(
        protocol, property, "FrequencySweepResultLike",
        "A frequency sweep: one static-like result per swept frequency. Step i (0-based) is entry i\n"
        "of both members; any object with `frequencies` and `results` serves.",
        {{"frequencies", "def frequencies(self) -> typing.Sequence[float]", "The swept frequencies in Hz."},
         {"results", "def results(self) -> typing.Sequence[StaticResultLike]",
          "One static-like result per frequency, in the order of `frequencies`."}});

    // Any object is asked, None included: it has no `is_complex` and so is real.
    m.def("is_complex", &is_complex, "gridfunction"_a.none(),
          nb::sig("def is_complex(gridfunction: typing.Any) -> bool"),
          "Whether `gridfunction` (an NGSolve GridFunction or CoefficientFunction, or any object) is\n"
          "complex-valued: the truth of its `is_complex` attribute, False when it has none.");
}
