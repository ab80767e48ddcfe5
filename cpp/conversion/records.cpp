// vorlan.conversion: making the module's frozen records and plain classes, and array conversion.
#include "conversion/part_bindings.h"

namespace vorlan::conversion {

using namespace nb::literals;

nb::object frozen_record(const char *name, nb::list fields, nb::dict namespace_) {
    return bound.make_dataclass(name, fields, "namespace"_a = namespace_, "frozen"_a = true,
                                "module"_a = module_name);
}

void document_constructor(nb::handle record, const char *doc) {
    // The text goes on __init__ alone, so the class's __doc__ is unchanged.
    nb::object init = record.attr("__init__");
    nb::setattr(init, "__doc__", nb::str(doc));
}

nb::object plain_class(const char *name, nb::dict namespace_) {
    // Both entries are written into the caller's own dict. Without __module__, type() would take
    // the module name from whichever Python frame is running.
    namespace_["__module__"] = module_name;
    namespace_["__qualname__"] = name;
    nb::handle type = reinterpret_cast<PyObject *>(&PyType_Type);
    return type(name, nb::tuple(), namespace_);
}

nb::ndarray<const double, nb::shape<-1, 3>, nb::c_contig, nb::device::cpu> as_points3(nb::handle values) {
    // Lists and other dtypes are converted here, while a contiguous float64 array passes without a
    // copy. Shape (0, 3) is accepted; a single point of shape (3,) is refused.
    nb::object array = bound.np.attr("ascontiguousarray")(values, "dtype"_a = bound.np.attr("float64"));
    nb::tuple shape = nb::cast<nb::tuple>(array.attr("shape"));
    if (shape.size() != 2 || !shape[1].equal(nb::int_(3)))
        raise_from_none(PyExc_ValueError, "points must have shape (n, 3), got shape " + vorlan::repr(shape));
    return nb::cast<nb::ndarray<const double, nb::shape<-1, 3>, nb::c_contig, nb::device::cpu>>(array);
}

}  // namespace vorlan::conversion
