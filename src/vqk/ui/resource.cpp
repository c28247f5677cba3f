// vqk.ui.resource: the code templates shipped with the package.
#include <vqkrt/runtime.hpp>

#include <cerrno>

namespace py = pybind11;
using namespace vqkrt;

namespace {

// A template is a file of the templates folder named by its plain file name.
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

// getTemplate(name, encoding): the text of the code template called name, a plain file name.
py::object get_template(const py::module_& m, const Args& a) {
    require_exact(a.get("name"), str_type(), "name");
    require_exact(a.get("encoding"), str_type(), "encoding");
    std::string name = py::str(a.get("name"));
    if (!plain_name(name))
        value_error("Template name must be a file name, got " +
                    std::string(py::str(py::repr(a.get("name")))));
    py::object path = m.attr("Path")(m.attr("__file__"))
                          .attr("parent")
                          .attr("joinpath")("templates", a.get("name"));
    if (!py::bool_(path.attr("is_file")())) {
        py::object error =
            py::handle(PyExc_FileNotFoundError)(ENOENT, "No such template", a.get("name"));
        PyErr_SetObject(PyExc_FileNotFoundError, error.ptr());
        throw py::error_already_set();
    }
    return read_text(path, a.get("encoding"));
}

void build(py::module_& m) {
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    def(m, "getTemplate", "Get the text of the code template `name`.",
        Sig().arg("name").arg("encoding", py::str("utf-8-sig")),
        [m](const Args& a) -> py::object { return get_template(m, a); });
}

}  // namespace

PYBIND11_MODULE(resource, m) { build(m); }
