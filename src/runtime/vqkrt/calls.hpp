// Calls spelled with the interpreter's unpacking, fn(*items, **mapping) and
// `a, b = obj`, and the interpreter's error texts for them.
#pragma once

#include "args.hpp"

#include <string>
#include <vector>

namespace vqkrt {

// The name the interpreter gives a callable in its call errors: "mod.Qual()".
inline std::string function_str(py::handle fn) {
    py::object qual = py::getattr(fn, "__qualname__", py::none());
    if (qual.is_none()) return std::string(py::str(fn));
    py::object mod = py::getattr(fn, "__module__", py::none());
    if (py::isinstance<py::str>(mod) && std::string(py::str(mod)) != "builtins")
        return std::string(py::str(mod)) + "." + std::string(py::str(qual)) + "()";
    return std::string(py::str(qual)) + "()";
}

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
    return checked(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

// fn(**mapping).
inline py::object call_unpacked(py::handle fn, py::handle mapping) {
    return call_unpacked(fn, py::tuple(), mapping);
}

// fn(*args, **kwargs) for any iterable args and any mapping kwargs (a null
// handle for none).
inline py::object invoke(py::handle fn, py::handle args, py::handle kwargs = py::handle()) {
    if (!kwargs) return call_unpacked(fn, args, py::dict());
    return call_unpacked(fn, args, kwargs);
}

// fn(*args, **first, **rest) with the interpreter's text for a key given twice.
inline py::object call_merged(py::handle fn, py::tuple args, py::dict first, py::dict rest) {
    std::string name = function_str(fn);
    name.resize(name.size() - 2);
    py::dict kw = merge_keywords(name, std::move(first), std::move(rest));
    return checked(PyObject_Call(fn.ptr(), args.ptr(), kw.ptr()));
}

// `a, b, ... = obj` for n targets, with the interpreter's error texts.
inline std::vector<py::object> unpack(py::handle obj, size_t n) {
    PyObject* it = PyObject_GetIter(obj.ptr());
    if (!it) {
        PyTypeObject* tp = Py_TYPE(obj.ptr());
        if (PyErr_ExceptionMatches(PyExc_TypeError) && tp->tp_iter == nullptr &&
            !PySequence_Check(obj.ptr())) {
            PyErr_Clear();
            type_error("cannot unpack non-iterable " + type_name(obj) + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    while (out.size() <= n) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        out.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (out.size() < n)
        value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                    std::to_string(out.size()) + ")");
    if (out.size() > n)
        value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    return out;
}

}  // namespace vqkrt
