// vqk.ui.widgets.scientificspinbox: a double spin box that shows and reads
// its value in scientific notation and keeps the full double.
#include <vqkrt/runtime.hpp>

#include <limits>
#include <string>

namespace py = pybind11;
using namespace vqkrt;

namespace {

// Shown digits: one before the point, three after ("1.234e-04").
constexpr const char* kFormat = ".3e";

struct State {
    py::module_ m;
    py::object cls;  // ScientificDoubleSpinBox
};

// QValidator.State, read at the call through the module's QtGui.
py::object validator_state(const State& s) {
    return global(s.m, "QtGui").attr("QValidator").attr("State");
}

// The number part of a spin box text: without prefix, suffix and the
// whitespace around it.
std::string number_text(py::handle self, py::handle text) {
    py::str t = py::reinterpret_borrow<py::str>(text);
    py::str prefix = self.attr("prefix")(), suffix = self.attr("suffix")();
    if (py::len(prefix) && py::bool_(t.attr("startswith")(prefix)))
        t = t[py::slice(py::len(prefix), PY_SSIZE_T_MAX, 1)];
    if (py::len(suffix) && py::bool_(t.attr("endswith")(suffix)))
        t = t[py::slice(0, py::len(t) - py::len(suffix), 1)];
    return t.attr("strip")().cast<std::string>();
}

// How far a text is a number: `[+-]? digits [. digits] [(e|E) [+-]? digits]`,
// read in one pass (a regular expression engine recurses per character, and a
// long paste overflowed its stack). `complete`: a whole number; `partial`: a
// text on its way to one ("", "-", "1.", "2e-"), or a number.
struct Reading {
    bool complete = false;
    bool partial = false;
};

Reading read_number(const std::string& s) {
    size_t i = 0;
    auto digits = [&] {
        size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - start;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t mantissa = digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        mantissa += digits();
    }
    bool exponent_complete = true;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        exponent_complete = digits() > 0;
    }
    Reading r;
    r.partial = i == s.size();
    r.complete = r.partial && mantissa > 0 && exponent_complete;
    return r;
}

// A complete number's value, read as the interpreter's float reads it.
double value_of(const std::string& s) {
    double out = PyOS_string_to_double(s.c_str(), nullptr, nullptr);
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

bool parse(const std::string& s, double& out) {
    if (!read_number(s).complete) return false;
    out = value_of(s);
    return true;
}

void build(py::module_& m) {
    m.attr("QtGui") = py::module_::import("qtpy.QtGui");
    m.attr("QtWidgets") = py::module_::import("qtpy.QtWidgets");

    auto st = std::make_shared<State>();
    st->m = m;
    ClassBuilder b(m, "ScientificDoubleSpinBox",
                   py::make_tuple(m.attr("QtWidgets").attr("QDoubleSpinBox")));
    b.doc("Double spin box showing its value in scientific notation.");

    b.method("__init__", nullptr, Sig().arg("self").varargs().varkw(),
             [st](const Args& a) -> py::object {
                 py::handle self = a[0];
                 py::object init = super_attr(st->cls, self, "__init__");
                 call_unpacked(init, a.varargs(), a.kwargs());
                 // As many decimals as the base allows, so its rounding keeps
                 // every double of magnitude 1e-306 and more; the whole range.
                 using limits = std::numeric_limits<double>;
                 self.attr("setDecimals")(limits::max_exponent10 + limits::digits10);
                 self.attr("setRange")(-limits::max(), limits::max());
                 return py::none();
             });

    b.method("textFromValue", nullptr, Sig().arg("self").arg("value"),
             [](const Args& a) -> py::object { return format_value(a.get("value"), kFormat); });

    b.method("valueFromText", nullptr, Sig().arg("self").arg("text"),
             [](const Args& a) -> py::object {
                 py::handle self = a[0];
                 // As the base reads it, the special value text stands for the minimum.
                 py::object special = self.attr("specialValueText")();
                 if (py::len(special) && special.equal(a.get("text")))
                     return self.attr("minimum")();
                 double value;
                 if (parse(number_text(self, a.get("text")), value)) return py::float_(value);
                 return self.attr("value")();
             });

    b.method("validate", nullptr, Sig().arg("self").arg("text").arg("pos"),
             [st](const Args& a) -> py::object {
                 py::handle self = a[0];
                 std::string s = number_text(self, a.get("text"));
                 Reading r = read_number(s);
                 if (r.complete) {
                     double value = value_of(s);
                     if (value >= self.attr("minimum")().cast<double>() &&
                         value <= self.attr("maximum")().cast<double>())
                         return validator_state(*st).attr("Acceptable");
                 }
                 return validator_state(*st).attr(r.partial ? "Intermediate" : "Invalid");
             });
    st->cls = b.build();
}

}  // namespace

PYBIND11_MODULE(scientificspinbox, m) { build(m); }
