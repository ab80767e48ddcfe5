// Garbage-collector slots for the conversion classes that hold Python references, so that cycles
// through a sampler or grid are collected (nanobind's "reference leaks" pattern).
#pragma once

#include "common/interp.h"

namespace vorlan::conversion {

// T lists its references through `for_each_reference(visit)`, visit taking an nb::object &.
template <class T> int traverse_references(PyObject *self, visitproc visit, void *arg) {
    // The instance depends on its heap type, which the collector must see too.
    if (int result = visit((PyObject *) Py_TYPE(self), arg)) return result;
    // Traversal may happen before __init__ has built the C++ object.
    if (!nb::inst_ready(self)) return 0;
    int result = 0;
    nb::inst_ptr<T>(self)->for_each_reference([&](nb::object &reference) {
        if (result == 0 && reference.is_valid()) result = visit(reference.ptr(), arg);
    });
    return result;
}

template <class T> int clear_references(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    nb::inst_ptr<T>(self)->for_each_reference([](nb::object &reference) { reference = nb::none(); });
    return 0;
}

template <class T> nb::type_slots gc_slots() {
    static PyType_Slot slots[] = {{Py_tp_traverse, (void *) traverse_references<T>},
                                  {Py_tp_clear, (void *) clear_references<T>},
                                  {0, nullptr}};
    return nb::type_slots(slots);
}

}  // namespace vorlan::conversion
