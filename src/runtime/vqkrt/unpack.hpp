// Calls spelled fn(*items, **mapping), with the interpreter's texts for an
// argument that is no iterable or no mapping.
#pragma once

#include "files.hpp"

namespace vqkrt {

// fn(*items, **mapping): `items` is any iterable, `mapping` any mapping.
inline py::object call_unpacked(py::handle fn, py::handle items, py::handle mapping) {
    py::object args;
    if (PyTuple_CheckExact(items.ptr())) {
        args = py::reinterpret_borrow<py::object>(items);
    } else {
        if (Py_TYPE(items.ptr())->tp_iter == nullptr && !PySequence_Check(items.ptr()))
            type_error(function_str(fn) + " argument after * must be an iterable, not " +
                       type_name(items));
        PyObject* t = PySequence_Tuple(items.ptr());
        if (!t) throw py::error_already_set();
        args = py::reinterpret_steal<py::object>(t);
    }
    py::object kwargs;
    if (PyDict_CheckExact(mapping.ptr())) {
        kwargs = py::reinterpret_borrow<py::object>(mapping);
    } else {
        kwargs = py::dict();
        if (PyDict_Merge(kwargs.ptr(), mapping.ptr(), 1) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            type_error(function_str(fn) + " argument after ** must be a mapping, not " +
                       type_name(mapping));
        }
    }
    PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// fn(**mapping).
inline py::object call_unpacked(py::handle fn, py::handle mapping) {
    return call_unpacked(fn, py::tuple(), mapping);
}

}  // namespace vqkrt
