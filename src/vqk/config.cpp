// vqk.config: the application's settings object.
#include <vqkrt/runtime.hpp>

namespace py = pybind11;
using namespace vqkrt;

PYBIND11_MODULE(config, m) {
    // Class attributes are the defaults; assigning on `config` overrides them.
    ClassBuilder b(m, "Config");
    b.attr("language", py::str("en_US"));
    b.attr("verbose", py::bool_(false));
    py::object cls = b.build();
    m.attr("config") = cls();
}
