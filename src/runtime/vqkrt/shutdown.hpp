// Stopping native work when the interpreter exits.
#pragma once

#include <pybind11/pybind11.h>

namespace vqkrt {

// Whether native work of this module should stop because the interpreter is
// exiting; safe to call without the interpreter's lock.
inline bool stop_requested() { return false; }

// With the interpreter's lock: throws the pending stop when stop_requested().
inline void stop_point() {}

}  // namespace vqkrt
