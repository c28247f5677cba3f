// The runtime compiled into every module.
//
// Module globals: a module reads the names it publishes in its namespace (its
// imports such as `np` and `sp`, the objects it offers such as `registry`)
// where a Python module would read them. Inside a function that is at the
// call, from the namespace (`global(m, "sp")`), with what is reached through
// them (`sp.Symbol`) read through them then too: replacing `vqk.io.sp` or
// `jd.registry` (a test's monkeypatch, the console) takes effect at the next
// call. Where a class is made (its bases, decorators, class-level defaults)
// that is once, at import. A hot path reads them once at the entry of the call
// and passes them down. Objects a module does not publish, kept in its State,
// may be read once at import.
#pragma once

#include "args.hpp"
#include "budget.hpp"
#include "cache.hpp"
#include "calls.hpp"
#include "checks.hpp"
#include "classbuilder.hpp"
#include "files.hpp"
#include "forms.hpp"
#include "function.hpp"
#include "shutdown.hpp"
#include "slots.hpp"

#include <initializer_list>
#include <string>

namespace vqkrt {

// format(obj, spec), as the interpreter's format builtin.
inline py::object format_value(py::handle obj, const char* spec = "") {
    return checked(PyObject_Format(obj.ptr(), py::str(spec).ptr()));
}

// format(obj, spec) as a text, as an f-string writes it.
inline std::string formatted(py::handle obj, const char* spec = "") {
    return py::str(format_value(obj, spec));
}

// list(seq): a new list of the items of `seq`.
inline py::list new_list(py::handle seq) { return checked(PySequence_List(seq.ptr())); }

// The texts of the items (str of each), joined by `sep`.
inline std::string joined(py::handle items, const char* sep = ", ") {
    std::string out;
    bool first = true;
    for (py::handle item : items) {
        if (!first) out += sep;
        out += py::str(item).cast<std::string>();
        first = false;
    }
    return out;
}

// `text` as an interned str, made once for the lookups of a hot path: a
// lookup with it makes and hashes no text, and the interpreter's attribute
// cache, which knows names by identity, serves it.
inline py::str interned(const char* text) {
    return py::reinterpret_steal<py::str>(checked(PyUnicode_InternFromString(text)).release());
}

// The global `name` (a str) of module `m`, read now (see above); NameError
// where it has none, as in the interpreter.
inline py::object global(py::handle m, py::handle name) {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(m.ptr()), name.ptr());
    if (!found) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(found);
}

inline py::object global(py::handle m, const char* name) { return global(m, py::str(name)); }

// numpy's handling of the floating-point errors named in `kinds` ("all",
// "divide", ...) set to "ignore" for the life of the scope; the caller's
// handling comes back after, also on failure.
class FloatErrorsIgnored {
public:
    FloatErrorsIgnored(py::handle np, std::initializer_list<const char*> kinds)
        : seterr_(np.attr("seterr")) {
        py::dict kw;
        for (const char* kind : kinds) kw[kind] = "ignore";
        old_ = invoke(seterr_, py::tuple(), kw);
    }
    ~FloatErrorsIgnored() {
        try {
            invoke(seterr_, py::tuple(), old_);
        } catch (py::error_already_set& e) {
            // A Ctrl-C that lands here is raised again at the next check.
            if (e.matches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
        }
    }
    FloatErrorsIgnored(const FloatErrorsIgnored&) = delete;
    FloatErrorsIgnored& operator=(const FloatErrorsIgnored&) = delete;

private:
    py::object seterr_, old_;
};

}  // namespace vqkrt
