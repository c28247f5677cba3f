// The symbolic work that formula texts cause, on plain data: what the helper
// processes of vqk._symbolic do for vqk.io, and what vqk.io does itself where
// its sympy was replaced. Each piece of work is a step (budget_step) with a
// label its refusal names:
//   ("parse", [(text, locals), ...])      -> [(expression, its text), ...]
//       each a step ("parse", text, names of locals): sympify(text, locals=locals)
//   ("solve", label, equations, names)    -> solve(equations, [Symbol(n), ...])
//       one step `label`; every expression of the solutions printed once, as a
//       message may print them
//   ("invert", [(label, equation, names), ...]) -> None
//       a step each: the solve of one variable alone (one whose solve fails
//       is passed over), to find the one whose solve does not end
//   ("evaluate", [(label, text, names), ...], inputs) -> [value, ...]
//       a step each: float(expression.subs({Symbol(k): v for the inputs})),
//       -1.0 where that is not a real number (TypeError)
#pragma once

#include <vqkrt/runtime.hpp>

#include <string>

namespace symbolicwork {

namespace py = pybind11;

// Formulas parsed by this process for its evaluations, by (text, names).
class Parsed {
public:
    py::object find(py::handle key) {
        PyObject* hit = PyDict_GetItemWithError(entries_.ptr(), key.ptr());
        if (!hit && PyErr_Occurred()) throw py::error_already_set();
        return hit ? py::reinterpret_borrow<py::object>(hit) : py::object();
    }
    void put(py::handle key, py::handle expr) {
        if (py::len(entries_) >= kMost) entries_.clear();
        entries_[key] = expr;
    }

private:
    static constexpr size_t kMost = 1024;
    py::dict entries_;
};

inline py::dict symbol_table(py::handle sp, py::handle names) {
    py::object Symbol = sp.attr("Symbol");
    py::dict table;
    for (py::handle name : names) table[name] = Symbol(name);
    return table;
}

inline py::object parse(py::handle sp, py::handle text, py::dict locals) {
    vqkrt::budget_step(py::make_tuple("parse", text, py::tuple(locals)));
    return sp.attr("sympify")(text, py::arg("locals") = locals);
}

inline py::object parse_all(py::handle sp, py::handle items) {
    py::list out;
    for (py::handle item : items) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object expr = parse(sp, pair[0], pair[1]);
        out.append(py::make_tuple(expr, py::str(expr)));
    }
    return out;
}

inline py::object solve(py::handle sp, py::tuple request) {
    vqkrt::budget_step(request[1]);
    py::list symbols;
    for (py::handle name : request[3]) symbols.append(sp.attr("Symbol")(name));
    py::object found = sp.attr("solve")(request[2], symbols);
    // A list of tuples or of mappings, or one mapping.
    py::list solutions = py::isinstance<py::dict>(found) ? py::list() : py::list(found);
    if (py::isinstance<py::dict>(found)) solutions.append(found);
    for (py::handle solution : solutions) {
        if (py::isinstance<py::dict>(solution)) {
            for (py::handle expr : solution.attr("values")()) py::str printed(expr);
        } else if (py::isinstance<py::tuple>(solution) || py::isinstance<py::list>(solution)) {
            for (py::handle expr : solution) py::str printed(expr);
        } else {
            py::str printed(solution);
        }
    }
    return found;
}

inline py::object invert(py::handle sp, py::handle items) {
    for (py::handle item : items) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        vqkrt::budget_step(t[0]);
        py::list symbols;
        for (py::handle name : t[2]) symbols.append(sp.attr("Symbol")(name));
        try {
            sp.attr("solve")(t[1], symbols);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        }
    }
    return py::none();
}

inline py::object evaluate(py::handle sp, py::tuple request, Parsed& parsed) {
    py::object Symbol = sp.attr("Symbol");
    py::dict substitution;
    for (auto input : py::reinterpret_borrow<py::dict>(request[2]))
        substitution[Symbol(input.first)] = input.second;
    py::object to_float = py::module_::import("builtins").attr("float");
    py::list values;
    for (py::handle item : request[1]) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        py::tuple key = py::make_tuple(t[1], t[2]);
        py::object expr = parsed.find(key);
        if (!expr) {
            expr = parse(sp, t[1], symbol_table(sp, t[2]));
            parsed.put(key, expr);
        }
        vqkrt::budget_step(t[0]);
        try {
            values.append(to_float(expr.attr("subs")(substitution)));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            values.append(py::float_(-1.0));
        }
    }
    return values;
}

// The work of one request (see above).
inline py::object handle(py::handle sp, py::handle data, Parsed& parsed) {
    py::tuple request = py::reinterpret_borrow<py::tuple>(data);
    std::string kind = py::str(request[0]);
    if (kind == "parse") return parse_all(sp, request[1]);
    if (kind == "solve") return solve(sp, request);
    if (kind == "invert") return invert(sp, request[1]);
    if (kind == "evaluate") return evaluate(sp, request, parsed);
    vqkrt::value_error("no symbolic work is called " + kind);
}

}  // namespace symbolicwork
