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

}  // namespace vqkrt
