// vqk.version: the version text of the package.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(version, m) { m.attr("__version__") = "0.1.0"; }
