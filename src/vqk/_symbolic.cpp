// vqk._symbolic: the helper processes of the symbolic work that formula texts
// cause (vqkrt/budget.hpp). vqk.io starts them; each imports this module,
// which imports sympy alone, and serves vqk.io's requests (symbolicwork.hpp).
#include "symbolicwork.hpp"

namespace py = pybind11;
using namespace vqkrt;

PYBIND11_MODULE(_symbolic, m) {
    def(m, "_serve",
        "Serves the requests read from descriptor `into`, answering on `out`, within `bytes` "
        "of memory beyond what the process holds.",
        Sig().arg("into").arg("out").arg("bytes"), [](const Args& a) -> py::object {
            py::object sp = py::module_::import("sympy");
            symbolicwork::Parsed parsed;
            serve_requests(a.get("into").cast<int>(), a.get("out").cast<int>(),
                           a.get("bytes").cast<long long>(), [&](py::handle request) {
                               return symbolicwork::handle(sp, request, parsed);
                           });
            return py::none();
        });
}
