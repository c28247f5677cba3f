// The runtime compiled into every module.
#pragma once

#include "args.hpp"
#include "checks.hpp"
#include "classbuilder.hpp"
#include "files.hpp"
#include "function.hpp"
#include "slots.hpp"
#include "unpack.hpp"

namespace vqkrt {

inline py::object import(const char* name) { return py::module_::import(name); }

// format(obj, spec), as the interpreter's format builtin.
inline py::object format_value(py::handle obj, const char* spec = "") {
    PyObject* r = PyObject_Format(obj.ptr(), py::str(spec).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Checks whether `e` is (a subclass of) AttributeError.
inline bool is_attribute_error(py::error_already_set& e) { return e.matches(PyExc_AttributeError); }

}  // namespace vqkrt
