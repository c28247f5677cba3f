// The float annotation of the optimizer result records: a real number, where a
// one-element array (a library's best value is often array([v])) counts as the
// number it holds.
#pragma once

#include <vqkrt/runtime.hpp>

#include <string>

namespace vqkopt {

namespace py = pybind11;

inline py::object scalar_float(const std::string& module) {
    py::object validator = vqkrt::make_function(
        module, "_scalar", nullptr, vqkrt::Sig().arg("value"),
        [](const vqkrt::Args& a) -> py::object {
            py::object value = a.get("value");
            py::object ndarray = py::module_::import("numpy").attr("ndarray");
            if (py::isinstance(value, ndarray) && value.attr("ndim").cast<long>() > 0 &&
                value.attr("size").cast<long>() == 1)
                return value.attr("item")();
            return value;
        });
    py::object before = py::module_::import("pydantic").attr("BeforeValidator")(validator);
    py::object annotated = py::module_::import("typing").attr("Annotated");
    py::object flt = py::module_::import("builtins").attr("float");
    return annotated[py::make_tuple(flt, before)];
}

}  // namespace vqkopt
