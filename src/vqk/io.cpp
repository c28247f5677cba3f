// vqk.io: the project object, the soil database with its statistics and
// variable transforms, and the settings of the predictors with the HSS
// formula evaluation. Formula texts pass the guard of exprguard.hpp before
// sympy reads them; the records' own checks are in recordchecks.hpp.
#include "exprguard.hpp"
#include "recordchecks.hpp"
#include "symbolicwork.hpp"

#include <vqkrt/runtime.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;
using namespace vqkrt;

namespace {

using exprguard::NameSizes;
using exprguard::Size;

struct State {
    py::module_ m;
    // The module's globals (pd, sp, np), read at the call (see runtime.hpp).
    py::object g(const char* name) const { return global(m, name); }
    py::object iskeyword;
    py::object builtins;
    py::object model_validator, field_validator, field_serializer;
    py::object Real;  // numbers.Real
    // The transforms by content, shared by every record: parsing, solving and
    // compiling are pure functions of the texts and the database keys, and a
    // prediction asks for them many times. A forward transform is keyed by
    // (expression text, database keys); the table of all forward transforms
    // and the solved inverse system by (database keys, expression texts).
    std::unique_ptr<ContentCache> forward, tables, inverse;
    // The branch of an inverse with several solutions, by the content key
    // of the database it was chosen on.
    std::unique_ptr<ContentCache> branches;
    // HSS formulas parsed, by (text, input names of their set).
    std::unique_ptr<ContentCache> formulas;
    // Refusals of parses and solves that overran their budget.
    std::unique_ptr<ContentCache> overruns;
    // The helper processes of the symbolic work (vqk._symbolic), and the
    // sympy they run: where this module's sp or its functions are not those,
    // the work is done here, with the replaced ones.
    std::unique_ptr<Helpers> helpers;
    py::object sympy, originals;
    symbolicwork::Parsed parsed;  // this process's own evaluations
    // (id of a formula set, id of the inputs) -> its pair, evaluated ahead
    // for the HSSIO.predict call under way.
    py::dict prefetched;
};

constexpr size_t kMaxTransforms = 256;  // expression texts over database keys
constexpr size_t kMaxSystems = 64;      // sets of database keys and expression texts
constexpr size_t kMaxFormulas = 1024;   // HSS formula texts over input names

// The guard's view of the interpreter for a check about to begin.
exprguard::Context guard(const State& s, py::handle sp) {
    return {sp.attr("SympifyError"), s.iskeyword};
}

// ---------------------------------------------------------------------------
// Symbolic work within its budget, in the helper processes of vqk._symbolic
// (vqkrt/budget.hpp, symbolicwork.hpp). Each step is labelled for its
// refusal: ("parse", text, the names read as symbols), ("evaluate",
// parameter, text), ("solve", variables, database keys) or ("invert",
// variable, its names).

Budget symbolic_budget() {
    py::object config = py::module_::import("vqk.config").attr("config");
    int overflow = 0;
    py::object bytes = config.attr("symbolic_bytes");
    long long n = PyLong_AsLongLongAndOverflow(bytes.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) n = LLONG_MAX;
    return {to_double(config.attr("symbolic_seconds")), n};
}

// A text for a message: at most `most` characters of it, and how long it is
// where it was cut.
std::string cut(const std::string& text, size_t most = 160) {
    py::str whole(text);
    size_t n = py::len(whole);
    if (n <= most) return text;
    return std::string(py::str(whole.attr("__getitem__")(py::slice(0, most, 1)))) + "... (" +
           std::to_string(n) + " characters)";
}

std::string quoted_cut(py::handle text) { return cut(py::str(py::repr(py::str(text)))); }

std::string overrun_reason(const Budget& b, Overrun why, const std::string& detail) {
    switch (why) {
        case Overrun::Time:
            return "its symbolic work exceeded the budget of " +
                   formatted(py::float_(b.seconds), "g") +
                   " seconds (vqk.config.config.symbolic_seconds)";
        case Overrun::Memory:
            return "its symbolic work exceeded the budget of " + std::to_string(b.bytes) +
                   " bytes of memory (vqk.config.config.symbolic_bytes)";
        case Overrun::Crash: break;
    }
    return "its symbolic work ended the process that did it (" + detail + ")";
}

[[noreturn]] void refuse_symbolic(const State& s, const Budget& b, const Overran& o) {
    std::string reason = overrun_reason(b, o.why, o.detail);
    py::handle label = o.label;
    if (label.is_none()) value_error("Symbolic work was refused: " + reason);
    py::tuple step = py::reinterpret_borrow<py::tuple>(label);
    std::string kind = py::str(step[0]);
    if (kind == "parse") {
        // As the formula guard refuses a text: sympify's own error.
        py::object base = py::handle(PyExc_ValueError)(py::str(reason));
        py::object error = s.g("sp").attr("SympifyError")(step[1], base);
        PyErr_SetObject(py::type::handle_of(error).ptr(), error.ptr());
        throw py::error_already_set();
    }
    if (kind == "evaluate")
        value_error("Cannot evaluate the formula of " + quoted_cut(step[1]) + ", " +
                    quoted_cut(step[2]) + ", at the given values: " + reason);
    if (kind == "invert")
        value_error("Cannot solve the joint-distribution variable " + quoted_cut(step[1]) +
                    " for " + joined(step[2]) + ": " + reason);
    std::string texts;
    for (py::handle text : step[1]) texts += (texts.empty() ? "" : ", ") + quoted_cut(text);
    value_error("Cannot solve the joint-distribution variables (" + cut(texts, 600) +
                ") for the database keys: " + reason);
}

// A parse or a solve that overran its budget does so again: its refusal is
// kept, by its step's label and the budget, and given again at once.
py::tuple overrun_key(const Budget& b, py::handle label) {
    return py::make_tuple(label, b.seconds, b.bytes);
}

bool repeats(py::handle label) {
    std::string kind = py::str(py::reinterpret_borrow<py::tuple>(label)[0]);
    return kind == "parse" || kind == "solve";
}

void raise_kept_refusal(const State& s, const Budget& b, py::handle label) {
    py::object kept = s.overruns->find(overrun_key(b, label));
    if (!kept) return;
    py::tuple refusal = kept;  // (exception class, its arguments)
    PyErr_SetObject(refusal[0].ptr(), refusal[0](*refusal[1]).ptr());
    throw py::error_already_set();
}

// `refuse` raises a refusal, which is kept under `label` where the step
// would overrun again.
[[noreturn]] void refuse_and_keep(const State& s, const Budget& b, py::handle label, bool again,
                                  const std::function<void()>& refuse) {
    try {
        refuse();
    } catch (py::error_already_set& e) {
        if (again && !label.is_none() && repeats(label)) {
            py::object error = e.value();
            py::tuple refusal = py::make_tuple(py::type::handle_of(error), error.attr("args"));
            s.overruns->get(overrun_key(b, label), [&] { return py::object(refusal); });
        }
        throw;
    }
    throw std::logic_error("a refusal that raised nothing");
}

// Whether this module's sympy is the one the helpers run: sp itself and the
// functions the work calls.
bool own_sympy(const State& s, py::handle sp) {
    if (!sp.is(s.sympy)) return false;
    py::tuple originals = s.originals;
    size_t i = 0;
    for (const char* name : {"sympify", "Symbol", "solve"})
        if (!py::object(sp.attr(name)).is(py::object(originals[i++]))) return false;
    return true;
}

// `request` (see symbolicwork.hpp) answered within the budget of symbolic
// work; `refuse` where its refusal is not the plain one of its step.
py::object symbolic(const State& s, py::tuple request, const Refusal* refuse = nullptr) {
    py::object sp = s.g("sp");
    if (!own_sympy(s, sp)) return symbolicwork::handle(sp, request, const_cast<State&>(s).parsed);
    const Budget b = symbolic_budget();
    Refusal plain = [&](const Overran& o) {
        refuse_and_keep(s, b, o.label, o.again, [&] { refuse_symbolic(s, b, o); });
    };
    return s.helpers->run(b, request, refuse ? *refuse : plain);
}

// What parsing reads of sympy, read at the call.
struct Parser {
    py::object Symbol;
    exprguard::Context context;
};

Parser parser(const State& s) {
    py::object sp = s.g("sp");
    return {sp.attr("Symbol"), guard(s, sp)};
}

// The texts with their locals, each checked by the formula guard, then
// parsed in one request: [(expression, its text as sympy prints it), ...].
py::list parse_all(const State& s, const Parser& p, py::list items) {
    const Budget b = symbolic_budget();
    for (py::handle item : items) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::dict locals = pair[1];
        exprguard::check_expression(p.context, pair[0], exprguard::symbol_sizes(locals));
        raise_kept_refusal(s, b, py::make_tuple("parse", pair[0], py::tuple(locals)));
    }
    return symbolic(s, py::make_tuple("parse", items));
}

py::object parse(const State& s, const Parser& p, py::handle text, py::dict locals) {
    py::list items;
    items.append(py::make_tuple(text, locals));
    return py::tuple(parse_all(s, p, items)[0])[0];
}

// `names` -> their plain symbols, the table sympify reads them from.
py::dict symbol_table(const Parser& p, py::handle names) {
    py::dict table;
    for (py::handle name : names) table[name] = p.Symbol(name);
    return table;
}

py::list symbol_names(py::handle expr) {
    py::list names;
    for (py::handle sym : expr.attr("free_symbols")) names.append(py::str(sym));
    return names;
}

py::str position_symbol(size_t i) { return py::str("Y" + std::to_string(i)); }

// ---------------------------------------------------------------------------
// Database table and transforms.

py::list db_keys(py::handle self) { return new_list(self.attr("inputs")); }

std::string text_of(py::handle obj) { return py::str(obj); }

std::string capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = char(text[0] - 'a' + 'A');
    return text;
}

py::object db_df(const State& s, py::handle self) {
    return s.g("pd").attr("DataFrame")(self.attr("data"), py::arg("columns") = db_keys(self));
}

// One transform: an expression, the names of its free symbols and its numeric
// function, compiled at first use. The caches and tables hold each in a
// capsule that owns it.
struct Transform {
    py::object expr;
    py::tuple names;
    py::object fn;  // null until compiled
};

constexpr const char* kTransformCapsule = "vqk.io.Transform";

py::object new_transform(py::object expr) {
    py::tuple names(symbol_names(expr));
    return py::capsule(new Transform{std::move(expr), std::move(names), py::object()},
                       kTransformCapsule, [](void* t) { delete static_cast<Transform*>(t); });
}

Transform& transform(py::handle entry) {
    void* t = PyCapsule_GetPointer(entry.ptr(), kTransformCapsule);
    if (!t) throw py::error_already_set();
    return *static_cast<Transform*>(t);
}

// The (expression, names) pair of a transform table, with a list of its own.
py::tuple table_pair(py::handle entry) {
    const Transform& t = transform(entry);
    return py::make_tuple(t.expr, new_list(t.names));
}

// What a transform table holds, for messages: "the joint-distribution
// variable 'log(a)'" or "the inverse of the database key 'a'".
std::string described(const char* what, py::handle label) {
    return std::string(what) + " " + std::string(py::str(py::repr(label)));
}

constexpr const char* kVariable = "the joint-distribution variable";
constexpr const char* kInverse = "the inverse of the database key";

py::object compiled(const State& s, py::handle entry, const std::string& what) {
    Transform& t = transform(entry);
    if (!t.fn) {
        try {
            t.fn = s.g("sp").attr("lambdify")(new_list(t.names), t.expr, "numpy");
        } catch (py::error_already_set& err) {
            // sympy has no numeric form for its infinities and undefined values;
            // a stop or a Ctrl-C passes on as it came.
            if (!err.matches(PyExc_Exception)) throw;
            py::raise_from(err, PyExc_ValueError,
                           ("Cannot evaluate " + what + ": it is " + cut(py::str(t.expr)) +
                            ", not a finite number")
                               .c_str());
            throw py::error_already_set();
        }
    }
    return t.fn;
}

// Calls the transform's numeric function with one keyword per name, the
// value `values[name]`: one call for a number, an array or a whole column.
py::object evaluate(const State& s, py::handle entry, py::handle values, const std::string& what) {
    py::object fn = compiled(s, entry, what);
    py::dict kw;
    for (py::handle name : transform(entry).names) kw[name] = values[name];
    PyObject* result = PyObject_Call(fn.ptr(), py::tuple().ptr(), kw.ptr());
    if (!result && PyErr_ExceptionMatches(PyExc_NameError)) {
        // A function of the expression that numpy has no counterpart for.
        py::error_already_set err;
        py::object name = py::getattr(err.value(), "name", py::none());
        std::string which = name.is_none() ? std::string(py::str(err.value()))
                                           : "the function " + std::string(py::str(name));
        py::raise_from(
            err, PyExc_ValueError,
            ("Cannot evaluate " + what + ": its expression " + cut(py::str(transform(entry).expr)) +
             " uses " + which + ", which has no numeric form in numpy")
                .c_str());
        throw py::error_already_set();
    }
    return checked(result);
}

bool exact_texts(py::handle seq) {
    for (py::handle item : seq)
        if (!PyUnicode_CheckExact(item.ptr())) return false;
    return true;
}

// `compute()` through `cache` under `key` when every text of the key's
// content is a plain text (others hash and compare as they like), else anew.
template <class Compute>
py::object by_content(ContentCache& cache, py::tuple key, bool plain, Compute compute) {
    if (!plain) return compute();
    return cache.get(key, compute);
}

// The forward transform of one text over the database keys `keys`; `parsed`,
// where not null, is its expression.
py::object forward_transform(const State& s, py::handle text, py::tuple keys, bool plain,
                             py::handle parsed = py::handle()) {
    plain = plain && PyUnicode_CheckExact(text.ptr());
    return by_content(*s.forward, py::make_tuple(text, keys), plain, [&] {
        if (parsed) return new_transform(py::reinterpret_borrow<py::object>(parsed));
        const Parser p = parser(s);
        return new_transform(parse(s, p, text, symbol_table(p, keys)));
    });
}

// Joint-distribution variable -> its forward transform, in settings order.
// The texts no cache holds yet are parsed in one request.
py::dict forward_table(const State& s, py::handle self) {
    py::tuple keys(db_keys(self));
    py::tuple texts(py::reinterpret_borrow<py::object>(self.attr("jointdist").attr("inputs")));
    const bool plain_keys = exact_texts(keys);
    py::tuple entries =
        by_content(*s.tables, py::make_tuple(keys, texts), plain_keys && exact_texts(texts), [&] {
            std::vector<size_t> missing;
            for (size_t i = 0; i < texts.size(); ++i)
                if (!plain_keys || !PyUnicode_CheckExact(texts[i].ptr()) ||
                    !s.forward->find(py::make_tuple(texts[i], keys)))
                    missing.push_back(i);
            std::map<size_t, py::object> parsed;
            if (missing.size() > 1) {
                const Parser p = parser(s);
                py::dict table = symbol_table(p, keys);
                py::list items;
                for (size_t i : missing) items.append(py::make_tuple(texts[i], table));
                py::list exprs = parse_all(s, p, items);
                for (size_t k = 0; k < missing.size(); ++k)
                    parsed[missing[k]] = py::tuple(exprs[k])[0];
            }
            py::list out;
            for (size_t i = 0; i < texts.size(); ++i)
                out.append(forward_transform(s, texts[i], keys, plain_keys,
                                             parsed.count(i) ? parsed[i] : py::handle()));
            return py::tuple(out);
        });
    py::dict result;
    for (size_t i = 0; i < texts.size(); ++i) result[texts[i]] = entries[i];
    return result;
}

py::dict db_YX(const State& s, py::handle self) {
    py::dict result;
    for (auto item : forward_table(s, self)) result[item.first] = table_pair(item.second);
    return result;
}

// Why the joint-distribution variables are no transform of the database keys
// (one variable per key, each over that key alone), or "" when they are.
std::string structure_cause(const State& s, py::handle self) {
    py::list keys = db_keys(self);
    py::dict table = forward_table(s, self);
    if (!py::len(table))
        return "the settings list no joint-distribution variable (JointdistIO.inputs is empty)";
    py::list texts = self.attr("jointdist").attr("keys");
    for (py::handle text : texts)
        if (texts.attr("count")(text).cast<size_t>() > 1)
            return described(kVariable, text) + " is listed more than once";
    py::dict users;
    for (py::handle key : keys) users[key] = py::list();
    for (auto item : table) {
        std::string what = described(kVariable, item.first);
        py::list own;
        for (py::handle name : transform(item.second).names) {
            if (!users.contains(name))
                return what + " uses " + std::string(py::str(name)) +
                       ", which is not a database key";
            own.append(name);
        }
        if (!py::len(own)) return what + " uses no database key";
        if (py::len(own) > 1)
            return what + " uses " + std::to_string(py::len(own)) +
                   " database keys: " + joined(own);
        users[own[0]].attr("append")(item.first);
    }
    for (auto item : users) {
        size_t n = py::len(item.second);
        std::string key = py::str(py::repr(item.first));
        if (n == 0) return "the database key " + key + " is used by no joint-distribution variable";
        if (n > 1)
            return "the database key " + key + " is used by " + std::to_string(n) +
                   " joint-distribution variables: " + joined(item.second);
    }
    return "";
}

// " (cause)" where the structure of the variables explains a failure.
std::string because(const State& s, py::handle self) {
    std::string cause = structure_cause(s, self);
    return cause.empty() ? "" : ": " + cause;
}

bool all_given(py::handle names, py::dict given) {
    for (py::handle name : names)
        if (!given.contains(name)) return false;
    return true;
}

// One solution of the inverse system as a tuple in key order: the solver
// reports a linear system as a mapping, others as a list of tuples or mappings.
py::tuple solution_tuple(const State& s, py::handle self, py::handle solution, py::list symbols) {
    if (py::isinstance<py::dict>(solution)) {
        py::dict byname = py::reinterpret_borrow<py::dict>(solution);
        py::list ordered;
        for (py::handle sym : symbols) {
            if (!byname.contains(sym))
                value_error("No unique solution for the database key " +
                            std::string(py::str(py::repr(py::str(sym)))) + because(s, self));
            ordered.append(byname[sym]);
        }
        return py::tuple(ordered);
    }
    return py::reinterpret_borrow<py::tuple>(
        require_result(py::reinterpret_borrow<py::object>(solution), tuple_type()));
}

// Every solution of the inverse system, the first one first; a later one
// that is no tuple of one expression per key is left out.
py::list all_solutions(const State& s, py::handle self, py::object solution, py::list symbols) {
    if (!py::len(solution))
        raise(PyExc_IndexError,
              "The joint-distribution variables have no solution for the database "
              "keys" +
                  because(s, self));
    py::list out;
    if (py::isinstance<py::dict>(solution)) {
        out.append(solution_tuple(s, self, solution, symbols));
        return out;
    }
    bool first = true;
    for (py::handle item : solution) {
        if (first) {
            out.append(solution_tuple(s, self, item, symbols));
            first = false;
            continue;
        }
        try {
            py::tuple t = solution_tuple(s, self, item, symbols);
            if (t.size() == symbols.size()) out.append(t);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
    }
    return out;
}

// Where solving the whole system overran its budget: each variable alone,
// solved for its own names, so that the refusal names the one whose solving
// overruns; where none does, the refusal of the whole system.
[[noreturn]] void refuse_system(const State& s, const Budget& b, const Overran& o,
                                py::dict forward) {
    if (o.why != Overrun::Crash) {
        py::object Symbol = s.g("sp").attr("Symbol");
        py::list items;
        size_t i = 0;
        for (auto item : forward) {
            const Transform& t = transform(item.second);
            ++i;
            if (t.names.size() == 1 && t.expr.equal(Symbol(t.names[0]))) continue;
            items.append(py::make_tuple(py::make_tuple("invert", item.first, t.names),
                                        t.expr - Symbol(position_symbol(i)), t.names));
        }
        Refusal named = [&](const Overran& v) { refuse_symbolic(s, b, v); };
        symbolic(s, py::make_tuple("invert", items), &named);
    }
    refuse_symbolic(s, b, o);
}

// Every solution of the inverse system, as tuples of expressions in key
// order, solved in one request (where the texts of the solutions are printed
// too, as a message may print them later).
py::list solve_system(const State& s, py::handle self, py::dict forward, py::tuple keys) {
    py::object Symbol = s.g("sp").attr("Symbol");
    py::tuple label = py::make_tuple("solve", py::tuple(py::list(forward)), keys);
    const Budget b = symbolic_budget();
    raise_kept_refusal(s, b, label);
    py::list equations;
    size_t i = 0;
    for (auto item : forward)
        equations.append(transform(item.second).expr - Symbol(position_symbol(++i)));
    py::list symbols;
    for (py::handle key : keys) symbols.append(Symbol(key));
    Refusal refuse = [&](const Overran& o) {
        refuse_and_keep(s, b, label, o.again, [&] { refuse_system(s, b, o, forward); });
    };
    py::object found = symbolic(s, py::make_tuple("solve", label, equations, keys), &refuse);
    return all_solutions(s, self, found, symbols);
}

// The position k of the symbol "Y<k>" among `count` variables, 0 for any
// other name.
size_t position_of(const std::string& name, size_t count) {
    if (name.size() < 2 || name[0] != 'Y' || name[1] == '0') return 0;
    for (size_t i = 1; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return 0;
    size_t pos = std::strtoul(name.c_str() + 1, nullptr, 10);
    return pos <= count ? pos : 0;
}

// The solved inverse system, once per content: (the solutions, each a tuple
// of transforms in key order; the positions of the keys whose inverse differs
// between solutions; the positions of the keys whose data decide between them).
py::tuple inverse_system(const State& s, py::handle self) {
    py::tuple keys(db_keys(self));
    py::tuple texts(py::reinterpret_borrow<py::object>(self.attr("jointdist").attr("inputs")));
    bool plain = exact_texts(keys) && exact_texts(texts);
    return by_content(*s.inverse, py::make_tuple(keys, texts), plain, [&]() -> py::object {
        py::dict forward = forward_table(s, self);
        py::list users;  // per position symbol: the names of its variable
        for (auto item : forward) users.append(transform(item.second).names);
        py::list solutions;
        for (py::handle solution : solve_system(s, self, forward, keys)) {
            py::list entries;
            for (size_t j = 0; j < keys.size(); ++j)
                entries.append(new_transform(solution.attr("__getitem__")(j)));
            solutions.append(py::tuple(entries));
        }
        std::vector<bool> needed(keys.size(), false);
        py::list branched;
        for (size_t j = 0; j < keys.size() && py::len(solutions) > 1; ++j) {
            py::object first = transform(py::tuple(solutions[0])[j]).expr;
            bool differs = false;
            for (py::handle sol : solutions)
                differs = differs ||
                          !first.equal(transform(py::reinterpret_borrow<py::tuple>(sol)[j]).expr);
            if (!differs) continue;
            branched.append(j);
            needed[j] = true;
            // The keys of the variables its inverses are written in.
            for (py::handle sol : solutions)
                for (py::handle name : transform(py::reinterpret_borrow<py::tuple>(sol)[j]).names) {
                    size_t pos = position_of(py::str(name), py::len(users));
                    if (!pos) continue;
                    for (py::handle used : users[pos - 1])
                        for (size_t k = 0; k < keys.size(); ++k)
                            if (py::str(keys[k]).equal(used)) needed[k] = true;
                }
        }
        py::list columns;
        for (size_t k = 0; k < keys.size(); ++k)
            if (needed[k]) columns.append(k);
        return py::make_tuple(py::tuple(solutions), py::tuple(branched), py::tuple(columns));
    });
}

// The values of the j-th database key in every row, NaN for a gap (or a
// value that is no number).
std::vector<double> data_column(py::handle self, size_t j) {
    py::object data = self.attr("data");
    PyObject* rows = PySequence_Fast(data.ptr(), "data is no sequence of rows");
    if (!rows) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(rows);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows);
    PyObject** items = PySequence_Fast_ITEMS(rows);
    std::vector<double> out(size_t(n), std::nan(""));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* r = items[i];
        PyObject* cell = nullptr;
        py::object held;
        if (PyList_CheckExact(r)) {
            if (Py_ssize_t(j) < PyList_GET_SIZE(r)) cell = PyList_GET_ITEM(r, j);
        } else {
            cell = PySequence_GetItem(r, Py_ssize_t(j));
            if (!cell) PyErr_Clear();
            held = py::reinterpret_steal<py::object>(cell);
        }
        if (!cell || cell == Py_None) continue;
        if (PyFloat_CheckExact(cell)) {
            out[size_t(i)] = PyFloat_AS_DOUBLE(cell);
            continue;
        }
        double v = PyFloat_AsDouble(cell);
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        out[size_t(i)] = v;
    }
    return out;
}

py::array_t<double> as_array(const std::vector<double>& values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// The values of a transform evaluated on whole columns, as complex numbers
// (a constant spread over every row); empty where they are no numbers.
std::vector<std::complex<double>> complex_values(const State& s, py::handle entry,
                                                 py::handle values, size_t rows,
                                                 const std::string& what) {
    try {
        py::object r = evaluate(s, entry, values, what);
        py::object np = s.g("np");
        py::object arr = np.attr("broadcast_to")(
            np.attr("asarray")(r, py::arg("dtype") = np.attr("complex128")), py::int_(rows));
        auto c =
            py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>::ensure(
                arr);
        if (!c) throw py::error_already_set();
        return std::vector<std::complex<double>>(c.data(), c.data() + rows);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        return {};
    }
}

bool real_number(std::complex<double> c) { return std::isfinite(c.real()) && c.imag() == 0.0; }

// How one inverse of the j-th key maps the key's own values back: rows that
// have a value of the key and of the variables the inverse is written in.
struct Roundtrip {
    size_t checked = 0, returned = 0;
    long misfit = -1;  // the first row not returned
    bool all() const { return returned == checked; }
};

Roundtrip roundtrip(const std::vector<double>& x, const std::vector<std::complex<double>>& back,
                    const std::vector<bool>& usable) {
    Roundtrip out;
    double scale = 0.0;
    for (size_t r = 0; r < x.size(); ++r)
        if (usable[r]) scale = std::max(scale, std::fabs(x[r]));
    for (size_t r = 0; r < x.size(); ++r) {
        if (!usable[r]) continue;
        ++out.checked;
        double tol = 1e-6 * (std::fabs(x[r]) + 1e-3 * scale);
        bool ok = !back.empty() && std::isfinite(back[r].real()) && std::isfinite(back[r].imag()) &&
                  std::fabs(back[r].real() - x[r]) <= tol && std::fabs(back[r].imag()) <= tol;
        if (ok)
            ++out.returned;
        else if (out.misfit < 0)
            out.misfit = long(r);
    }
    return out;
}

std::string number_text(double v) { return formatted(py::float_(v), ".6g"); }

// Of several solutions, the first whose inverses map the database's own
// values back onto themselves: (its index, key position -> the text of the
// refusal for every key none of whose inverses does).
py::object choose_branch(const State& s, py::handle self, py::tuple system) {
    py::tuple solutions = system[0], branched = system[1], columns = system[2];
    py::list keys = db_keys(self);
    py::list texts = self.attr("jointdist").attr("keys");
    py::dict forward = forward_table(s, self);
    py::dict values;  // database key -> its column
    std::map<size_t, std::vector<double>> data;
    size_t rows = 0;
    for (py::handle k : columns) {
        size_t j = k.cast<size_t>();
        data[j] = data_column(self, j);
        rows = data[j].size();
        values[keys[j]] = as_array(data[j]);
    }
    // Each variable the inverses are written in, evaluated on the data.
    py::dict ys;
    std::map<std::string, std::vector<std::complex<double>>> computed;
    auto variable_values = [&](py::handle name) {
        std::string text = py::str(name);
        if (computed.count(text)) return;
        size_t pos = position_of(text, py::len(texts));
        computed[text] = {};  // a name that is no position symbol has no values
        if (pos) {
            py::handle label = texts[pos - 1];
            py::object entry = forward[label];
            if (all_given(transform(entry).names, values))
                computed[text] =
                    complex_values(s, entry, values, rows, described(kVariable, label));
        }
        std::vector<double> re(rows, std::nan(""));
        for (size_t r = 0; r < rows && !computed[text].empty(); ++r)
            if (real_number(computed[text][r])) re[r] = computed[text][r].real();
        ys[name] = as_array(re);
    };
    FloatErrorsIgnored quiet(s.g("np"), {"all"});
    std::map<std::pair<size_t, size_t>, Roundtrip> trips;  // (solution, key) -> roundtrip
    for (py::handle k : branched) {
        size_t j = k.cast<size_t>();
        for (size_t i = 0; i < solutions.size(); ++i) {
            py::handle entry = py::tuple(solutions[i])[j];
            std::vector<bool> usable(rows);
            for (py::handle name : transform(entry).names) variable_values(name);
            for (size_t r = 0; r < rows; ++r) {
                bool ok = std::isfinite(data[j][r]);
                for (py::handle name : transform(entry).names) {
                    const auto& v = computed[std::string(py::str(name))];
                    ok = ok && !v.empty() && real_number(v[r]);
                }
                usable[r] = ok;
            }
            std::string what = described(kInverse, keys[j]);
            trips[{i, j}] = roundtrip(data[j], complex_values(s, entry, ys, rows, what), usable);
        }
    }
    // The refusals: every key none of whose inverses returns its values.
    py::dict refused;
    for (py::handle k : branched) {
        size_t j = k.cast<size_t>();
        bool some = false;
        for (size_t i = 0; i < solutions.size(); ++i) some = some || trips[{i, j}].all();
        if (some) continue;
        std::string key = py::str(keys[j]);
        std::string users;  // "'(w - 40)**2' (Y8)"
        size_t pos = 0;
        for (auto item : forward) {
            ++pos;
            for (py::handle name : transform(item.second).names)
                if (py::str(name).equal(keys[j]))
                    users += (users.empty() ? "" : ", ") + text_of(py::repr(item.first)) + " (" +
                             text_of(position_symbol(pos)) + ")";
        }
        std::string parts;
        std::vector<std::string> seen;
        for (size_t i = 0; i < solutions.size(); ++i) {
            std::string expr = cut(py::str(transform(py::tuple(solutions[i])[j]).expr));
            if (std::find(seen.begin(), seen.end(), expr) != seen.end()) continue;
            seen.push_back(expr);
            const Roundtrip& t = trips[{i, j}];
            parts += (parts.empty() ? "" : ", ") + key + " = " + expr + " returns " +
                     std::to_string(t.returned) + " of " + std::to_string(t.checked);
            if (t.misfit >= 0)
                parts += " (not row " + std::to_string(t.misfit) + ", " + key + " = " +
                         number_text(data[j][size_t(t.misfit)]) + ")";
        }
        refused[py::int_(j)] =
            py::str("No branch of the inverse of the joint-distribution variable " + users +
                    " maps the database's values of " + key + " back onto themselves: " + parts);
    }
    // The first solution that gives back the values of every other key.
    for (size_t i = 0; i < solutions.size(); ++i) {
        bool all = true;
        for (py::handle k : branched)
            all = all && (refused.contains(k) || trips[{i, k.cast<size_t>()}].all());
        if (all) return py::make_tuple(i, refused);
    }
    // Each key has an inverse that gives its values back, no solution has all.
    for (py::handle k : branched)
        refused[k] = py::str(
            "No solution of the joint-distribution variables maps the database's "
            "values of every key back onto themselves (the keys " +
            joined(keys) + ")");
    return py::make_tuple(0, refused);
}

// The inverse transforms in key order. Of several solutions, where a key in
// `wanted` (positions; null: every key) has several inverses, the solution
// that maps the database's values back onto themselves, checked once per
// content of the database (its key from vqk.hashkey, which a prediction's
// content scope has read already); else the first. `refused` receives, for
// each key none of whose inverses does, the text of its refusal (its entry
// is that of the first solution, for its names only).
py::tuple inverse_transforms(const State& s, py::handle self, py::tuple system, py::dict& refused,
                             const std::vector<bool>* wanted = nullptr) {
    py::tuple solutions = system[0];
    bool choose = false;
    for (py::handle k : py::tuple(system[1]))
        choose = choose || !wanted || (*wanted)[k.cast<size_t>()];
    if (!choose) return solutions[0];
    py::tuple keys(db_keys(self));
    py::tuple texts(py::reinterpret_borrow<py::object>(self.attr("jointdist").attr("inputs")));
    bool plain = exact_texts(keys) && exact_texts(texts);
    py::tuple choice = by_content(*s.branches, py::make_tuple(s.g("record_key")(self)), plain,
                                  [&] { return choose_branch(s, self, system); });
    for (auto item : py::dict(choice[1])) refused[keys[item.first.cast<size_t>()]] = item.second;
    return solutions[choice[0].cast<size_t>()];
}

// Database key -> its inverse transform of `solution`, in key order.
py::dict inverse_table(py::handle self, py::tuple solution) {
    py::dict result;
    size_t j = 0;
    for (py::handle key : db_keys(self)) result[key] = solution[j++];
    return result;
}

// Raises the refusal of `key`, if it has one.
void check_refused(py::dict refused, py::handle key) {
    if (refused.contains(key)) value_error(text_of(refused[key]));
}

// The names the inverse of the j-th key uses: the same in every solution
// (else those of the chosen one, with its refusal).
py::tuple inverse_names(const State& s, py::handle self, py::tuple system, size_t j) {
    py::tuple solutions = system[0];
    py::tuple names = transform(py::tuple(solutions[0])[j]).names;
    if (!py::len(system[1])) return names;  // one inverse per key
    for (py::handle sol : solutions)
        if (!transform(py::reinterpret_borrow<py::tuple>(sol)[j]).names.equal(names)) {
            std::vector<bool> wanted(py::len(solutions[0]), false);
            wanted[j] = true;
            py::dict refused;
            py::tuple chosen = inverse_transforms(s, self, system, refused, &wanted);
            check_refused(refused, db_keys(self)[j]);
            return transform(chosen[j]).names;
        }
    return names;
}

py::dict db_XY(const State& s, py::handle self) {
    py::dict refused;
    py::dict table =
        inverse_table(self, inverse_transforms(s, self, inverse_system(s, self), refused));
    if (py::len(refused)) {
        std::string all;
        for (auto item : refused) all += (all.empty() ? "" : "; ") + text_of(item.second);
        value_error(all);
    }
    py::dict result;
    for (auto item : table) result[item.first] = table_pair(item.second);
    return result;
}

// The one name a transform uses; `what` says whose transform it is.
// An inverse that needs several variables, or none, has its cause in the
// structure of the variables (`self` given).
py::object single_name(const State& s, py::handle self, py::handle pair, const std::string& what) {
    py::object names = py::reinterpret_borrow<py::tuple>(pair)[1];
    contract(py::len(names) == 1, "Only one variable is expected", [&] {
        std::string used = py::len(names) ? "uses " + joined(names) : "uses no name";
        return capitalised(what) + " " + used + (self ? because(s, self) : "");
    });
    return names.attr("__getitem__")(0);
}

// Evaluates every transform of `transforms` (label -> transform) whose names
// are all in `given`, under its label.
py::dict evaluate_given(const State& s, py::dict transforms, py::dict given, const char* what) {
    py::dict result;
    for (auto item : transforms) {
        if (!all_given(transform(item.second).names, given)) continue;
        result[item.first] = evaluate(s, item.second, given, described(what, item.first));
    }
    return result;
}

py::dict db_Ys(const State& s, py::handle self, py::dict xs) {
    return evaluate_given(s, forward_table(s, self), xs, kVariable);
}

py::dict db_Xs(const State& s, py::handle self, py::dict ys) {
    py::list keys = self.attr("jointdist").attr("keys");
    py::dict given;
    for (auto item : ys) {
        size_t pos = keys.attr("index")(item.first).cast<size_t>();
        given[position_symbol(pos + 1)] = item.second;
    }
    py::tuple system = inverse_system(s, self);
    py::tuple first = py::tuple(system[0])[0];
    if (!py::len(system[1])) return evaluate_given(s, inverse_table(self, first), given, kInverse);
    // The keys evaluated: those whose inverses use given names only.
    std::vector<bool> wanted;
    for (py::handle entry : first) wanted.push_back(all_given(transform(entry).names, given));
    py::dict refused;
    py::dict table = inverse_table(self, inverse_transforms(s, self, system, refused, &wanted));
    for (auto item : table)
        if (all_given(transform(item.second).names, given)) check_refused(refused, item.first);
    return evaluate_given(s, table, given, kInverse);
}

py::object db_df_jointdist(const State& s, py::handle self) {
    py::object table = db_df(s, self);
    py::dict original;
    for (py::handle key : db_keys(self)) original[key] = table[key];
    py::dict columns;
    for (auto item : forward_table(s, self)) {
        std::string what = described(kVariable, item.first);
        for (py::handle name : transform(item.second).names)
            if (!original.contains(name))
                raise_noted(PyExc_KeyError, name,
                            capitalised(what) + " uses " + text_of(name) +
                                ", which is not a database key (keys: " + joined(db_keys(self)) +
                                ")");
        columns[item.first] = evaluate(s, item.second, original, what);
    }
    return s.g("pd").attr("DataFrame")(columns);
}

using Check = std::function<void(py::handle)>;

// A record validator that runs after the fields have validated.
void after_validator(const State& s, ClassBuilder& b, const char* name, Check check) {
    py::object fn =
        b.function(name, nullptr, Sig().arg("self"), [check](const Args& a) -> py::object {
            check(a[0]);
            return a[0];
        });
    b.attr(name, s.model_validator(py::arg("mode") = "after")(fn));
}

// ---------------------------------------------------------------------------
// HSS formula evaluation.

// An HSS formula parsed over the input names of its set: (expression, the
// names of its free symbols, its text as sympy prints it), kept by content.
// `parsed`, where not null, is (expression, text), made already.
py::object hss_formula(const State& s, const Parser& p, py::handle text, py::tuple needed,
                       py::handle parsed = py::handle()) {
    bool plain = PyUnicode_CheckExact(text.ptr()) && exact_texts(needed);
    return by_content(*s.formulas, py::make_tuple(text, needed), plain, [&]() -> py::object {
        py::tuple made;
        if (parsed) {
            made = py::reinterpret_borrow<py::tuple>(parsed);
        } else {
            py::list items;
            items.append(py::make_tuple(text, symbol_table(p, needed)));
            made = parse_all(s, p, items)[0];
        }
        return py::make_tuple(made[0], py::tuple(symbol_names(made[0])), made[1]);
    });
}

// Parses, in one request, the formulas of `sets` that `inputs` lets evaluate
// and no cache holds yet.
void prepare_formulas(const State& s, const Parser& p, py::list sets, py::dict inputs) {
    py::list items;
    std::vector<std::pair<py::object, py::tuple>> missing;
    for (py::handle set : sets) {
        py::tuple needed(py::reinterpret_borrow<py::object>(set.attr("inputs")));
        if (!all_given(needed, inputs) || !exact_texts(needed)) continue;
        for (auto item : py::reinterpret_borrow<py::dict>(set.attr("outputs"))) {
            py::object text = py::reinterpret_borrow<py::object>(item.second);
            if (!PyUnicode_CheckExact(text.ptr()) || s.formulas->find(py::make_tuple(text, needed)))
                continue;
            missing.emplace_back(text, needed);
            items.append(py::make_tuple(text, symbol_table(p, needed)));
        }
    }
    if (missing.empty()) return;
    py::list parsed = parse_all(s, p, items);
    for (size_t i = 0; i < missing.size(); ++i)
        hss_formula(s, p, missing[i].first, missing[i].second, parsed[i]);
}

// The pairs of `sets` at `inputs`: the formulas parsed once each (kept), the
// equation texts and the checks of the given values made here, then every
// formula evaluated in one request, each its own step.
py::list hss_pairs(const State& s, py::list sets, py::dict inputs) {
    const Parser p = parser(s);
    prepare_formulas(s, p, sets, inputs);
    py::object fmt_args = py::str("{}({}) = {}").attr("format");
    py::object fmt_const = py::str("{} = {}").attr("format");
    // The sizes of the given values, the same for every formula: read at the
    // first formula to evaluate.
    std::map<std::string, Size> sizes;
    bool sized = false;
    py::list pairs, work;
    std::vector<std::pair<size_t, py::object>> slots;  // (set, parameter) of each work item
    for (size_t k = 0; k < sets.size(); ++k) {
        py::handle set = sets[k];
        py::tuple needed(py::reinterpret_borrow<py::object>(set.attr("inputs")));
        py::dict table = symbol_table(p, needed);
        const NameSizes given_sizes = exprguard::symbol_sizes(table, &sizes);
        py::dict equations;
        for (auto item : py::reinterpret_borrow<py::dict>(set.attr("outputs"))) {
            if (!all_given(needed, inputs)) continue;
            py::tuple formula = hss_formula(s, p, item.second, needed);
            py::tuple names = formula[1];
            equations[item.first] = names.size()
                                        ? fmt_args(item.first, py::str(joined(names)), formula[2])
                                        : fmt_const(item.first, formula[2]);
            if (!sized) {
                for (auto input : inputs)
                    sizes[py::str(input.first)] = exprguard::value_size(p.context, input.second);
                sized = true;
            }
            // The given values must keep the work of the evaluation bounded too.
            exprguard::check_expression(p.context, item.second, given_sizes);
            work.append(py::make_tuple(py::make_tuple("evaluate", item.first, item.second),
                                       item.second, needed));
            slots.emplace_back(k, py::reinterpret_borrow<py::object>(item.first));
        }
        pairs.append(py::make_tuple(equations, py::dict()));
    }
    if (slots.empty()) return pairs;
    py::list values = symbolic(s, py::make_tuple("evaluate", work, inputs));
    for (size_t i = 0; i < slots.size(); ++i) {
        py::dict out = py::tuple(pairs[slots[i].first])[1];
        out[slots[i].second] = values[i];
    }
    return pairs;
}

py::tuple prefetch_key(py::handle set, py::handle given) {
    return py::make_tuple(py::int_(size_t(set.ptr())), py::int_(size_t(given.ptr())));
}

// The evaluation of one formula set (or its pair, taken from the evaluation
// of its soil type made for this very call).
py::object hss_set_predict(const State& s, py::handle self, py::handle given) {
    require_exact(given, dict_type(), "inputs");
    py::tuple key = prefetch_key(self, given);
    if (PyObject* pair = PyDict_GetItemWithError(s.prefetched.ptr(), key.ptr())) {
        py::object found = py::reinterpret_borrow<py::object>(pair);
        PyDict_DelItem(s.prefetched.ptr(), key.ptr());
        return found;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::list sets;
    sets.append(self);
    return hss_pairs(s, sets, py::reinterpret_borrow<py::dict>(given))[0];
}

// The pairs of the formula sets evaluated ahead, which their predict takes in
// place of an evaluation of its own while the scope lasts. Each entry is
// removed at the end of the scope, also where making them failed halfway.
class Prefetched {
public:
    explicit Prefetched(const State& s) : table_(s.prefetched) {}
    void add(py::handle set, py::handle given, py::handle pair) {
        py::tuple key = prefetch_key(set, given);
        keys_.append(key);
        table_[key] = pair;
    }
    ~Prefetched() {
        for (py::handle key : keys_)
            if (PyDict_DelItem(table_.ptr(), key.ptr()) < 0) PyErr_Clear();
    }
    Prefetched(const Prefetched&) = delete;
    Prefetched& operator=(const Prefetched&) = delete;

private:
    py::dict table_;
    py::list keys_;
};

// Every formula set of the soil type, evaluated in one request; each set's
// predict then takes its pair from there.
py::object hss_predict(const State& s, py::handle self, py::handle soilType, py::handle given) {
    require_exact(soilType, str_type(), "soilType");
    require_exact(given, dict_type(), "inputs");
    py::object soil = self.attr("parameters")[soilType];
    py::list sets;
    for (const char* group : {"parameters", "updates"})
        for (py::handle set : soil.attr(group)) sets.append(set);
    Prefetched ahead(s);
    py::list pairs = hss_pairs(s, sets, py::reinterpret_borrow<py::dict>(given));
    for (size_t k = 0; k < sets.size(); ++k) ahead.add(sets[k], given, pairs[k]);
    py::dict equations, outputs;
    for (py::handle set : sets) {
        py::tuple pair = set.attr("predict")(given);
        equations.attr("update")(pair[0]);
        outputs.attr("update")(pair[1]);
    }
    return py::make_tuple(equations, outputs);
}

// A method memoised in the class-level `cache` of its record, keyed by hashkey
// over the record and the bound arguments: a hit returns the stored object,
// a failure stores nothing. The wrapper keeps nothing on the instance; the
// caches of `group` share one bound on their bytes and one lock, as calls may
// come from several threads.
void cached_method(ClassBuilder& b, py::object hashkey, std::shared_ptr<CacheGroup> group,
                   const char* name, const char* doc, Sig sig, Impl impl) {
    b.method(name, doc, std::move(sig), [hashkey, impl, group](const Args& a) -> py::object {
        py::object cache = a[0].attr("cache");
        py::list parts;
        for (size_t i = 0; i < a.size(); ++i) parts.append(a[i]);
        py::object key = hashkey(*py::tuple(parts));
        return group->get(cache, key, [&] { return impl(a); });
    });
}

// ---------------------------------------------------------------------------

const char* const kDocDf =
    "Get the data for the database.\n\n"
    "Returns:\n"
    "    pd.DataFrame: The data for the database.";
const char* const kDocYX =
    "Symbolic expressions for the variables in the multivariate distribution from the original "
    "variables.\n\n"
    "Returns:\n"
    "    Dict[str, Tuple[sp.Expr, List[str]]]: A dictionary of (symbolic expression, free "
    "symbols) for each variable.";
const char* const kDocXY =
    "Symbolic expressions for the original variables from the variables in the multivariate "
    "distribution.\n\n"
    "Returns:\n"
    "    Dict[str, Tuple[sp.Expr, List[str]]]: A dictionary of (symbolic expression, free "
    "symbols) for each variable.";
const char* const kDocDfJointdist =
    "Get the data for the multivariate distribution.\n\n"
    "Returns:\n"
    "    pd.DataFrame: The data for the multivariate distribution.";
const char* const kDocHSS = "Get the output properties for the HSS model.";

// DatabaseIO.Y: the joint-distribution variable that carries database key X.
py::object variable_of_key(const State& st, const Args& a) {
    py::handle key = a.get("X");
    require_exact(key, str_type(), "X");
    // Its names only: the same in every branch of its inverse.
    py::tuple system = inverse_system(st, a[0]);
    py::list database_keys = db_keys(a[0]);
    if (!database_keys.contains(key)) key_error(key);
    size_t j = database_keys.attr("index")(key).cast<size_t>();
    py::tuple pair = py::make_tuple(py::none(), new_list(inverse_names(st, a[0], system, j)));
    py::object name = single_name(st, a[0], pair, described(kInverse, key));
    // A position symbol "Y<k>": anything else (the key itself,
    // left unsolved) means no variable carries the key.
    std::string text = py::str(name);
    if (text.empty() || text[0] != 'Y')
        value_error("No joint-distribution variable carries the database key " +
                    std::string(py::str(py::repr(key))) + " (its inverse is " + text + ")" +
                    because(st, a[0]));
    py::object digits = name.attr("__getitem__")(py::slice(1, {}, {}));
    py::object k = st.builtins.attr("int")(digits);
    long pos = k.cast<long>();
    py::list keys = a[0].attr("jointdist").attr("keys");
    // Position symbols count from 1; never wrap around to the end.
    if (pos < 1 || pos > long(py::len(keys)))
        raise(PyExc_IndexError,
              "list index out of range: " + text + " names no joint-distribution variable");
    return keys.attr("__getitem__")(pos - 1);
}

void build(py::module_& m) {
    auto st = std::make_shared<State>();
    State& s = *st;
    s.m = m;
    s.builtins = py::module_::import("builtins");
    // Started first, so that it starts while this module imports its
    // libraries and the first formula finds it running.
    s.helpers = std::make_unique<Helpers>("vqk._symbolic");
    s.helpers->prestart(symbolic_budget());
    m.attr("pd") = py::module_::import("pandas");
    m.attr("sp") = py::module_::import("sympy");
    m.attr("np") = py::module_::import("numpy");
    m.attr("cachetools") = py::module_::import("cachetools");
    m.attr("Literal") = py::module_::import("typing_extensions").attr("Literal");
    m.attr("hashkey") = py::module_::import("vqk.hashkey").attr("hashkey");
    m.attr("record_key") = py::module_::import("vqk.hashkey").attr("record_key");
    py::object base = py::module_::import("vqk.pydantic").attr("HashableBaseModelIO");
    m.attr("HashableBaseModelIO") = base;
    py::object typing = py::module_::import("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("ClassVar") = typing.attr("ClassVar");

    s.iskeyword = py::module_::import("keyword").attr("iskeyword");
    s.model_validator = py::module_::import("pydantic").attr("model_validator");
    s.field_validator = py::module_::import("pydantic").attr("field_validator");
    s.field_serializer = py::module_::import("pydantic").attr("field_serializer");
    s.Real = py::module_::import("numbers").attr("Real");
    s.forward = std::make_unique<ContentCache>(kMaxTransforms);
    s.tables = std::make_unique<ContentCache>(kMaxSystems);
    s.inverse = std::make_unique<ContentCache>(kMaxSystems);
    s.branches = std::make_unique<ContentCache>(kMaxSystems);
    s.formulas = std::make_unique<ContentCache>(kMaxFormulas);
    s.overruns = std::make_unique<ContentCache>(kMaxSystems);
    s.sympy = m.attr("sp");
    s.originals =
        py::make_tuple(s.sympy.attr("sympify"), s.sympy.attr("Symbol"), s.sympy.attr("solve"));

    py::dict scope;
    for (const char* name : {"Any", "ClassVar", "Literal", "cachetools"})
        scope[name] = m.attr(name);
    auto ann = [&](const char* expr) { return annotation(expr, scope); };
    auto bases = py::make_tuple(base);
    py::dict arbitrary;
    arbitrary["arbitrary_types_allowed"] = true;
    auto new_cache = [&] {
        return m.attr("cachetools").attr("LRUCache")(py::arg("maxsize") = 128);
    };
    auto hss_caches = std::make_shared<CacheGroup>(
        [] { return py::module_::import("vqk.config").attr("config").attr("cache_bytes"); });

    {
        ClassBuilder b(m, "EquationIO", bases);
        b.field("inputs", ann("list[str]")).field("equation", ann("str"));
        after_validator(s, b, "_check_inputs", [st](py::handle self) {
            recordchecks::check_input_names(st->iskeyword, self, true);
        });
        scope["EquationIO"] = b.build();
    }
    {
        ClassBuilder b(m, "ANNIO", bases);
        b.field("equations", ann("dict[str, EquationIO]"));
        scope["ANNIO"] = b.build();
    }
    {
        ClassBuilder b(m, "VariableIO", bases);
        b.field("name", ann("str"))
            .field("unit", ann("str"))
            .field("decimals", ann("int | Literal['scientific']"));
        after_validator(s, b, "_check_decimals", recordchecks::check_decimals);
        scope["VariableIO"] = b.build();
    }
    {
        ClassBuilder b(m, "JointdistIO", bases);
        b.field("inputs", ann("list[str]"))
            .field("tolerance", ann("float"), py::float_(0.01))
            .field("bootstraps", ann("int"), py::int_(1000))
            .field("optimizer", ann("str"), py::str("Scipy-LBFGSB"))
            .field("optimizer_options", ann("dict[str, Any]"), py::dict());
        b.property("keys", "Get the keys for the multivariate distribution.",
                   [](py::handle self) -> py::object { return new_list(self.attr("inputs")); });
        after_validator(s, b, "_check_settings", recordchecks::check_jointdist_settings);
        scope["JointdistIO"] = b.build();
    }
    {
        ClassBuilder b(m, "HSSParametersIO", bases, arbitrary);
        b.field("inputs", ann("list[str]"))
            .field("outputs", ann("dict[str, str]"))
            .field("cache", ann("ClassVar[cachetools.LRUCache]"), new_cache());
        after_validator(s, b, "_check_inputs", [st](py::handle self) {
            recordchecks::check_input_names(st->iskeyword, self, false);
        });
        cached_method(b, m.attr("hashkey"), hss_caches, "predict", kDocHSS,
                      Sig().arg("self").arg("inputs"), [st](const Args& a) -> py::object {
                          return hss_set_predict(*st, a[0], a.get("inputs"));
                      });
        scope["HSSParametersIO"] = b.build();
    }
    {
        ClassBuilder b(m, "InputIO", py::make_tuple(scope["VariableIO"]), arbitrary);
        b.field("default", ann("float"))
            .field("minimum", ann("float"))
            .field("maximum", ann("float"))
            .field("decimals", ann("int"))
            .field("singleStep", ann("float"));
        scope["InputIO"] = b.build();
    }
    {
        ClassBuilder b(m, "SoilParametersIO", bases);
        b.field("parameters", ann("list[HSSParametersIO]"))
            .field("updates", ann("list[HSSParametersIO]"));
        scope["SoilParametersIO"] = b.build();
    }
    {
        ClassBuilder b(m, "HSSIO", bases, arbitrary);
        b.field("inputs", ann("list[InputIO]"))
            .field("outputs", ann("list[VariableIO]"))
            .field("parameters", ann("dict[str, SoilParametersIO]"))
            .field("cache", ann("ClassVar[cachetools.LRUCache]"), new_cache());
        cached_method(b, m.attr("hashkey"), hss_caches, "predict", kDocHSS,
                      Sig().arg("self").arg("soilType").arg("inputs"),
                      [st](const Args& a) -> py::object {
                          return hss_predict(*st, a[0], a.get("soilType"), a.get("inputs"));
                      });
        scope["HSSIO"] = b.build();
    }
    {
        ClassBuilder b(m, "DatabaseIO", bases);
        b.field("inputs", ann("dict[str, VariableIO]"))
            .field("data", ann("list[list[float | None]]"), py::list())
            .field("stats", ann("dict[str, dict[str, Any]]"), py::dict())
            .field("ann", ann("ANNIO"))
            .field("jointdist", ann("JointdistIO"))
            .field("hss", ann("HSSIO"));
        py::object cells = b.function(
            "_check_cells", nullptr, Sig().arg("cls").arg("value").arg("info"),
            [st](const Args& a) {
                return recordchecks::check_cells(st->Real, a.get("value"), a.get("info"));
            });
        b.attr("_check_cells",
               s.field_validator("data", py::arg("mode") = "before")(as_classmethod(cells)));
        // Typed, so that the dump of the rows stays as quick as without it; it
        // changes the TOML form only, so cache keys may read the rows themselves.
        py::object dump = b.function(
            "_dump_cells", nullptr, Sig().arg("self").arg("value").arg("info"),
            [](const Args& a) { return recordchecks::dump_cells(a.get("value"), a.get("info")); });
        dump.attr("json_unchanged") = py::bool_(true);
        b.attr("_dump_cells", s.field_serializer("data", py::arg("return_type") = ann(
                                                             "list[list[float | None]]"))(dump));
        after_validator(s, b, "_check_keys",
                        [st](py::handle self) { recordchecks::check_keys(st->iskeyword, self); });
        after_validator(s, b, "_check_rows", recordchecks::check_rows);
        after_validator(s, b, "_check_content", [](py::handle self) {
            std::vector<recordchecks::Step> path;
            recordchecks::check_content(self, path);
        });
        b.property("keys", "Get the keys for the database.",
                   [](py::handle self) -> py::object { return db_keys(self); });
        b.property("df", kDocDf, [st](py::handle self) -> py::object { return db_df(*st, self); });
        b.property("YX", kDocYX, [st](py::handle self) -> py::object { return db_YX(*st, self); });
        b.method("Y",
                 "Get the variable in the multivariate distribution from the original variable.",
                 Sig().arg("self").arg("X"),
                 [st](const Args& a) -> py::object { return variable_of_key(*st, a); });
        b.method("Ys",
                 "Get the values for the variables in the multivariate distribution from the "
                 "original variables.",
                 Sig().arg("self").varkw("xs"),
                 [st](const Args& a) -> py::object { return db_Ys(*st, a[0], a.kwargs()); });
        b.property("XY", kDocXY, [st](py::handle self) -> py::object { return db_XY(*st, self); });
        b.method("X",
                 "Get the original variable from the variable in the multivariate distribution.",
                 Sig().arg("self").arg("Y"), [st](const Args& a) -> py::object {
                     py::handle variable = a.get("Y");
                     require_exact(variable, str_type(), "Y");
                     py::dict yx = forward_table(*st, a[0]);
                     return single_name(*st, py::handle(), table_pair(yx[variable]),
                                        described(kVariable, variable));
                 });
        b.method("Xs",
                 "Get the values for the original variables from the variables in the "
                 "multivariate distribution.",
                 Sig().arg("self").varkw("ys"),
                 [st](const Args& a) -> py::object { return db_Xs(*st, a[0], a.kwargs()); });
        b.property("df_jointdist", kDocDfJointdist,
                   [st](py::handle self) -> py::object { return db_df_jointdist(*st, self); });

        struct Stat {
            const char* name;
            const char* doc;
        };
        static const Stat stats[] = {
            {"mean", "Get the mean of the database key."},
            {"min", "Get the minimum of the database key."},
            {"max", "Get the maximum of the database key."},
            {"std", "Get the standard deviation of the database key."},
        };
        for (const Stat& stat : stats) {
            std::string name = stat.name;
            b.method(stat.name, stat.doc, Sig().arg("self").arg("key"),
                     [st, name](const Args& a) -> py::object {
                         py::handle key = a.get("key");
                         require_exact(key, str_type(), "key");
                         return db_df(*st, a[0])[key].attr(name.c_str())();
                     });
        }
        b.method("cov", "Get the coefficient of variation of the database key.",
                 Sig().arg("self").arg("key"), [](const Args& a) -> py::object {
                     py::handle key = a.get("key");
                     require_exact(key, str_type(), "key");
                     py::object sd = a[0].attr("std")(key);
                     py::object mean = a[0].attr("mean")(key);
                     return checked(PyNumber_TrueDivide(sd.ptr(), mean.ptr()));
                 });
        b.method("describe", "Get the statistics of the database key.",
                 Sig().arg("self").arg("key"), [](const Args& a) -> py::object {
                     py::handle key = a.get("key");
                     require_exact(key, str_type(), "key");
                     py::handle self = a[0];
                     py::list out;
                     for (const char* name : {"mean", "min", "max", "std", "cov"})
                         out.append(self.attr(name)(key));
                     return py::tuple(out);
                 });
        scope["DatabaseIO"] = b.build();
    }
    {
        ClassBuilder b(m, "VQKIO", bases);
        b.field("database", ann("DatabaseIO"));
        b.build();
    }
    // For the package's other formula texts (the neural-network equations).
    def(m, "_sympify", "sympify(text, locals=locals) after the check of the formula texts.",
        Sig().arg("text").arg("locals", py::none()), [st](const Args& a) -> py::object {
            py::handle given = a.get("locals");
            require_exact_or_none(given, dict_type(), "locals");
            py::dict locals =
                given.is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(given);
            return parse(*st, parser(*st), a.get("text"), locals);
        });
}

}  // namespace

PYBIND11_MODULE(io, m) { build(m); }
