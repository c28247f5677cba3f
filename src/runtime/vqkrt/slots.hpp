// Qt slots for compiled methods. PySide6 inspects the code object of a bound
// method given to connect() and crashes on a compiled one; connect the plain
// compiled function from bound_slot instead.
#pragma once

#include "args.hpp"

namespace vqkrt {

// A compiled function that calls obj.<method>(*args) while obj is alive and
// does nothing afterwards. It holds obj weakly, so a connection does not keep
// the receiver alive.
inline py::object bound_slot(py::handle obj, const char* method) {
    py::object ref = py::module_::import("weakref").attr("ref")(obj);
    std::string name = method;
    std::string qualname =
        std::string(py::str(py::type::handle_of(obj).attr("__qualname__"))) + "." + name;
    std::string module = py::str(py::type::handle_of(obj).attr("__module__"));
    return make_function(module, qualname, nullptr, Sig().varargs(),
                         [ref, name](const Args& a) -> py::object {
                             py::object target = ref();
                             if (target.is_none()) return py::none();
                             PyObject* r = PyObject_Call(target.attr(name.c_str()).ptr(),
                                                         a.varargs().ptr(), nullptr);
                             if (!r) throw py::error_already_set();
                             return py::reinterpret_steal<py::object>(r);
                         });
}

}  // namespace vqkrt
