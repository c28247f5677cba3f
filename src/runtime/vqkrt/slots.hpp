// Slots for Qt connections that carry data of their own (a row's key, say)
// and so cannot be a bound method.
#pragma once

#include "args.hpp"

#include <functional>
#include <string>
#include <utility>

namespace vqkrt {

// A compiled function to connect in place of a closure over `receiver`. It
// holds the receiver weakly, as a connection holds the receiver of a bound
// method, so a connection kept by a child of the receiver keeps nothing
// alive: while the receiver lives, a call runs body(receiver, args); after
// that it does nothing. `sig` says what it takes of the signal's arguments
// (the binding passes as many as it takes).
inline py::object weak_slot(const std::string& module, const std::string& qualname,
                            py::handle receiver, Sig sig,
                            std::function<void(py::handle, const Args&)> body) {
    py::object ref = py::module_::import("weakref").attr("ref")(receiver);
    return make_function(module, qualname, nullptr, std::move(sig),
                         [ref, body = std::move(body)](const Args& a) -> py::object {
                             py::object target = ref();
                             if (!target.is_none()) body(target, a);
                             return py::none();
                         });
}

}  // namespace vqkrt
