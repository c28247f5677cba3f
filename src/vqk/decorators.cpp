// vqk.decorators: method decorators.
#include <vqkrt/runtime.hpp>

namespace py = pybind11;
using namespace vqkrt;

namespace {

// Copies what functools.update_wrapper copies from `wrapped` onto `wrapper`.
void update_wrapper(py::handle wrapper, py::handle wrapped) {
    for (const char* name : {"__module__", "__name__", "__qualname__", "__doc__", "__annotations__"}) {
        if (py::hasattr(wrapped, name)) py::setattr(wrapper, name, wrapped.attr(name));
    }
    py::object src = py::getattr(wrapped, "__dict__", py::none());
    if (py::isinstance<py::dict>(src)) wrapper.attr("__dict__").attr("update")(src);
    py::setattr(wrapper, "__wrapped__", wrapped);
}

}  // namespace

PYBIND11_MODULE(decorators, m) {
    def(m, "timing", nullptr, Sig().arg("func"), [](const Args& a) -> py::object {
        py::object func = a[0];
        std::string qual = py::str(py::getattr(func, "__qualname__", py::str("timing")));
        std::string mod = py::str(py::getattr(func, "__module__", py::str("vqk.decorators")));
        // A compiled function binds like an interpreter function, so the
        // wrapper works as a method; the call passes through unchanged.
        py::object wrapper = make_raw_function(mod, qual, nullptr, [func](const RawCall& c) {
            PyObject* r = PyObject_Vectorcall(func.ptr(), c.args, static_cast<size_t>(c.nargs),
                                              c.kwnames);
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        });
        update_wrapper(wrapper, func);
        return wrapper;
    });
}
