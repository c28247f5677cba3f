// Contract checks: assertions that are skipped when the interpreter runs with -O.
#pragma once

#include "args.hpp"

namespace vqkrt {

namespace detail {
inline int& optimize_level() {
    static int level = -1;
    return level;
}
}  // namespace detail

// True while the interpreter checks assertions (no -O).
inline bool assertions_enabled() {
    int& level = detail::optimize_level();
    if (level < 0) level = py::module_::import("sys").attr("flags").attr("optimize").cast<int>();
    return level == 0;
}

// Raises AssertionError with `text` unless `cond` holds or assertions are off.
inline void contract(bool cond, const char* text) {
    if (!cond && assertions_enabled()) raise(PyExc_AssertionError, text);
}

// Raises `kind(arg)` with `note` added to it: the cause, shown under the
// message in a traceback, where the message itself is fixed.
[[noreturn]] inline void raise_noted(PyObject* kind, py::handle arg, const std::string& note) {
    py::object exc = py::reinterpret_borrow<py::object>(kind)(arg);
    exc.attr("add_note")(py::str(note));
    PyErr_SetObject(kind, exc.ptr());
    throw py::error_already_set();
}

// As contract, with the cause `note()` added to the AssertionError.
template <typename Note>
void contract(bool cond, const char* text, Note note) {
    if (!cond && assertions_enabled()) raise_noted(PyExc_AssertionError, py::str(text), note());
}

}  // namespace vqkrt
