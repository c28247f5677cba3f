// The runtime compiled into every module.
#pragma once

#include "args.hpp"
#include "checks.hpp"
#include "classbuilder.hpp"
#include "files.hpp"
#include "function.hpp"

namespace vqkrt {

inline py::object import(const char* name) { return py::module_::import(name); }

// Checks whether `e` is (a subclass of) AttributeError.
inline bool is_attribute_error(py::error_already_set& e) { return e.matches(PyExc_AttributeError); }

}  // namespace vqkrt
