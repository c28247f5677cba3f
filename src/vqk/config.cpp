// vqk.config: the application's settings object.
#include <vqkrt/runtime.hpp>

#include <cmath>
#include <string>

namespace py = pybind11;
using namespace vqkrt;

namespace {

const char* const kLanguageVariable = "VQK_LANGUAGE";
constexpr long long kCacheBytes = 1000000000;  // 1 GB
// The budget of each step of symbolic work a project's text causes.
constexpr double kSymbolicSeconds = 5.0;
constexpr long long kSymbolicBytes = 1000000000;  // 1 GB

// Whether `value` is text that UTF-8 can encode: a byte of the environment
// that the file-system encoding could not decode stands in it as a lone
// surrogate, which neither UTF-8 nor Qt takes.
bool encodable(py::handle value) {
    if (PyUnicode_AsUTF8AndSize(value.ptr(), nullptr)) return true;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// The language when none is assigned: VQK_LANGUAGE as Qt names its locale, or
// the system's locale. A value Qt does not know, or one that is no text
// (an undecodable byte), gives the "C" locale, whose texts are the English
// source texts, with a warning.
py::object default_language() {
    py::object core = py::module_::import("qtpy.QtCore");
    py::object value = py::module_::import("os").attr("environ").attr("get")(kLanguageVariable, "");
    if (encodable(value)) {
        std::string text = py::str(value);
        if (text.empty()) return core.attr("QLocale").attr("system")().attr("name")();
        py::object name = core.attr("QLocale")(value).attr("name")();
        if (!name.equal(py::str("C")) || text == "C" || text == "POSIX") return name;
    }
    py::module_::import("warnings")
        .attr("warn")(std::string(kLanguageVariable) + "=" + std::string(py::str(py::repr(value))) +
                          " is no language Qt knows; texts stay in English",
                      py::arg("stacklevel") = 2);
    return py::str("C");
}

// The value assigned under `name` on the instance, else `fallback`.
py::object assigned(py::handle self, const char* name, py::object fallback) {
    py::dict values = self.attr("__dict__");
    return values.contains(name) ? py::object(values[name]) : fallback;
}

bool is_integer(py::handle value) {
    return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
}

// A whole number of bytes, `least` or more, kept as the interpreter's int.
void set_bytes(py::handle self, const char* field, const char* name, py::handle value, int least) {
    if (!is_integer(value) || py::int_(py::reinterpret_borrow<py::object>(value)) < py::int_(least))
        value_error(std::string(name) + " must be a whole number of bytes, " +
                    std::to_string(least) + " or more, got " +
                    std::string(py::str(py::repr(value))));
    self.attr("__dict__")[field] = py::int_(py::reinterpret_borrow<py::object>(value));
}

}  // namespace

PYBIND11_MODULE(config, m) {
    // Class attributes are the defaults; assigning on `config` overrides them.
    // `language` is read from the environment on first use, so importing the
    // settings loads no Qt.
    ClassBuilder b(m, "Config");
    b.property(
        "language",
        "The locale of the user interface's texts (a name QLocale accepts): VQK_LANGUAGE, "
        "else the system's locale.",
        [](py::handle self) -> py::object {
            py::dict values = self.attr("__dict__");
            if (!values.contains("_language")) values["_language"] = default_language();
            return values["_language"];
        },
        [](py::handle self, py::handle value) { self.attr("__dict__")["_language"] = value; });
    b.attr("verbose", py::bool_(false));
    b.property(
        "cache_bytes",
        "The bound on the bytes that the result caches of a model class hold together "
        "(1 GB); past it the entries used least recently are dropped first.",
        [](py::handle self) { return assigned(self, "_cache_bytes", py::int_(kCacheBytes)); },
        [](py::handle self, py::handle value) {
            set_bytes(self, "_cache_bytes", "cache_bytes", value, 0);
        });
    b.property(
        "symbolic_seconds",
        "The time each step of symbolic work on a project's formula texts may take (parsing, "
        "solving, evaluating; 5 seconds); a step that takes longer is refused.",
        [](py::handle self) {
            return assigned(self, "_symbolic_seconds", py::float_(kSymbolicSeconds));
        },
        [](py::handle self, py::handle value) {
            double seconds = std::nan("");
            if (PyFloat_Check(value.ptr()) || is_integer(value)) {
                seconds = PyFloat_AsDouble(value.ptr());
                if (seconds == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    seconds = std::nan("");
                }
            }
            if (!(seconds > 0.0) || !std::isfinite(seconds))
                value_error("symbolic_seconds must be a number of seconds above 0, got " +
                            std::string(py::str(py::repr(value))));
            self.attr("__dict__")["_symbolic_seconds"] = py::float_(seconds);
        });
    b.property(
        "symbolic_bytes",
        "The memory each step of symbolic work on a project's formula texts may take beyond "
        "what the process holds (1 GB); a step that needs more is refused.",
        [](py::handle self) { return assigned(self, "_symbolic_bytes", py::int_(kSymbolicBytes)); },
        [](py::handle self, py::handle value) {
            set_bytes(self, "_symbolic_bytes", "symbolic_bytes", value, 1);
        });
    py::object cls = b.build();
    m.attr("config") = cls();
}
