// vqk.models.ann: the neural-network predictor. Each network of the project is
// one closed-form equation of its output over named inputs.
#include <vqkrt/runtime.hpp>

#include <cmath>
#include <string>

namespace py = pybind11;
using namespace vqkrt;

namespace {

constexpr size_t kMaxCompiled = 64;

struct State {
    py::module_ m;
    // Compiled equations by (text, input names): parsing and compiling cost
    // far more than an evaluation.
    ContentCache compiled{kMaxCompiled};
};

std::string quoted(py::handle text) { return py::str(py::repr(py::str(text))); }

// The equation of `output` compiled to a numpy function of its inputs, in the
// order of `names`; the text passes the check of every formula text first.
// The function's parameters are sympy's dummies, one per position: no input
// name ever reaches the source that lambdify generates.
py::object compile(State& s, py::handle output, py::handle text, py::tuple names) {
    return s.compiled.get(py::make_tuple(text, names), [&]() -> py::object {
        py::object sp = global(s.m, "sp");
        py::dict locals, by_position;
        py::list parameters;
        for (py::handle name : names) {
            py::object symbol = sp.attr("Symbol")(name), dummy = sp.attr("Dummy")();
            locals[name] = symbol;
            by_position[symbol] = dummy;
            parameters.append(dummy);
        }
        py::object expr = global(s.m, "_sympify")(text, locals);
        for (py::handle symbol : expr.attr("free_symbols")) {
            if (!locals.contains(py::str(symbol)))
                value_error("The ANN equation of " + quoted(output) + " uses " +
                            quoted(py::str(symbol)) + ", which is not one of its inputs");
        }
        return sp.attr("lambdify")(parameters, expr.attr("xreplace")(by_position), "numpy");
    });
}

double input_value(py::handle key, py::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        type_error("ANN.predict() argument '" + std::string(py::str(key)) +
                   "' must be a real number, not '" + type_name(value) + "'");
    }
    return v;
}

// The value of one equation at the given inputs, with numpy's floating-point
// warnings off; a value that is not finite is refused.
double evaluate(State& s, py::handle output, py::handle equation, py::dict inputs) {
    py::tuple names(py::reinterpret_borrow<py::object>(equation.attr("inputs")));
    py::object fn = compile(s, output, equation.attr("equation"), names);
    // numpy scalars, so a division by zero or an overflow gives inf, as in numpy.
    py::object np = global(s.m, "np");
    py::object float64 = np.attr("float64");
    py::list values;
    for (py::handle name : names) values.append(float64(input_value(name, inputs[name])));
    py::object result;
    {
        FloatErrorsIgnored quiet(np, {"all"});
        result = invoke(fn, values);
    }
    double v = PyFloat_AsDouble(result.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        v = NAN;
    }
    if (!std::isfinite(v)) {
        py::list given;
        for (py::handle name : names) given.append(py::str("{}={}").format(name, inputs[name]));
        value_error("The ANN equation of " + quoted(output) + " gives no finite value for " +
                    joined(given));
    }
    return v;
}

// Every output whose equation has all its inputs given and which was not
// given itself, in database key order.
py::dict predict(State& s, py::handle self, py::dict inputs) {
    py::object database = self.attr("io").attr("database");
    py::dict equations = database.attr("ann").attr("equations");
    py::dict outputs;
    for (py::handle key : database.attr("keys")) {
        if (inputs.contains(key) || !equations.contains(key)) continue;
        py::object equation = equations[key];
        bool complete = true;
        for (py::handle name : equation.attr("inputs"))
            complete = complete && inputs.contains(name);
        if (complete) outputs[key] = py::float_(evaluate(s, key, equation, inputs));
    }
    return outputs;
}

void build(py::module_& m) {
    m.attr("np") = py::module_::import("numpy");
    m.attr("sp") = py::module_::import("sympy");
    m.attr("_sympify") = py::module_::import("vqk.io").attr("_sympify");
    m.attr("PredictionBase") = py::module_::import("vqk.models.base").attr("PredictionBase");

    auto st = std::make_shared<State>();
    st->m = m;
    ClassBuilder b(m, "ANN", py::make_tuple(m.attr("PredictionBase")));
    b.doc("Neural network (ANN) model.");
    b.method("predict", "Predict the outputs whose equation inputs are all given.",
             Sig().arg("self").varkw("inputs", "float").returns("dict[str, float]"),
             [st](const Args& a) -> py::object { return predict(*st, a[0], a.kwargs()); });
    b.build();
}

}  // namespace

PYBIND11_MODULE(ann, m) { build(m); }
