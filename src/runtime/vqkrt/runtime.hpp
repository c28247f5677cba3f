// The runtime compiled into every module.
#pragma once

#include "args.hpp"
#include "cache.hpp"
#include "checks.hpp"
#include "classbuilder.hpp"
#include "files.hpp"
#include "forms.hpp"
#include "function.hpp"
#include "slots.hpp"
#include "unpack.hpp"

#include <initializer_list>

namespace vqkrt {

// format(obj, spec), as the interpreter's format builtin.
inline py::object format_value(py::handle obj, const char* spec = "") {
    PyObject* r = PyObject_Format(obj.ptr(), py::str(spec).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// fn(*args, **kwargs) for any iterable args and any mapping kwargs (a null
// handle for none).
inline py::object invoke(py::handle fn, py::handle args, py::handle kwargs = py::handle()) {
    if (!kwargs) return call_unpacked(fn, args, py::dict());
    return call_unpacked(fn, args, kwargs);
}

// numpy's handling of the floating-point errors named in `kinds` ("all",
// "divide", ...) set to "ignore" for the life of the scope; the caller's
// handling comes back after, also on failure.
class FloatErrorsIgnored {
public:
    FloatErrorsIgnored(py::handle np, std::initializer_list<const char*> kinds)
        : seterr_(np.attr("seterr")) {
        py::dict kw;
        for (const char* kind : kinds) kw[kind] = "ignore";
        old_ = invoke(seterr_, py::tuple(), kw);
    }
    ~FloatErrorsIgnored() {
        try {
            invoke(seterr_, py::tuple(), old_);
        } catch (py::error_already_set& e) {
            // A Ctrl-C that lands here is raised again at the next check.
            if (e.matches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
        }
    }
    FloatErrorsIgnored(const FloatErrorsIgnored&) = delete;
    FloatErrorsIgnored& operator=(const FloatErrorsIgnored&) = delete;

private:
    py::object seterr_, old_;
};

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
    if (out.size() > n) value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    return out;
}

}  // namespace vqkrt
