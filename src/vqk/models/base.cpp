// vqk.models.base: the record base of the prediction models.
#include <vqkrt/runtime.hpp>

namespace py = pybind11;
using namespace vqkrt;

PYBIND11_MODULE(base, m) {
    py::object record = py::module_::import("vqk.pydantic").attr("HashableBaseModelIO");
    py::object project = py::module_::import("vqk.io").attr("VQKIO");
    m.attr("HashableBaseModelIO") = record;
    m.attr("VQKIO") = project;
    // The project object is kept as given (records are not validated again).
    ClassBuilder b(m, "PredictionBase", py::make_tuple(record));
    b.field("io", project);
    b.build();
}
