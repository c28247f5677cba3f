// vqk.io: the project object, the soil database with its statistics and
// variable transforms, and the settings of the predictors with the HSS
// formula evaluation.
#include <vqkrt/runtime.hpp>

#include <string>
#include <vector>

namespace py = pybind11;
using namespace vqkrt;

namespace {

struct State {
    py::module_ m;
    py::object pd, sp, np;
    py::object Symbol, sympify, solve, lambdify, SympifyError;
    py::object iskeyword;
    py::object builtins;
    // The transforms by content, shared by every record: parsing, solving and
    // compiling are pure functions of the texts and the database keys, and a
    // prediction asks for them many times. A forward transform is keyed by
    // (expression text, database keys); the table of all forward transforms
    // and the solved inverse system by (database keys, expression texts).
    std::unique_ptr<ContentCache> forward, tables, inverse;
};

constexpr size_t kMaxTransforms = 256;  // expression texts over database keys
constexpr size_t kMaxSystems = 64;      // sets of database keys and expression texts

// ---------------------------------------------------------------------------
// Expression texts come from project files and sympify evaluates them as code,
// so every text is checked against a small expression grammar first: numbers,
// names not starting with "_", arithmetic operators, parentheses, and calls of
// the mathematical functions below with positional arguments. Texts that pass
// are handed to sympify unchanged.

constexpr size_t kMaxExpressionLength = 4096;
constexpr size_t kMaxNesting = 64;
// Longer runs of operators ("----a") and long power chains only serve to
// exhaust the parser's recursion.
constexpr size_t kMaxOperatorRun = 3;
constexpr size_t kMaxPowers = 64;

const char* const kFunctions[] = {
    "exp",   "log",   "ln",    "sqrt",  "cbrt",    "root",  "sin",   "cos",   "tan",
    "cot",   "sec",   "csc",   "asin",  "acos",    "atan",  "atan2", "sinh",  "cosh",
    "tanh",  "asinh", "acosh", "atanh", "Abs",     "abs",   "sign",  "floor", "ceiling",
    "Min",   "Max",   "erf",   "erfc",  "gamma",   "Heaviside"};

bool is_function_name(const std::string& name) {
    for (const char* f : kFunctions)
        if (name == f) return true;
    return false;
}

[[noreturn]] void refuse(const State& s, py::handle text, const std::string& why) {
    py::object base = s.builtins.attr("ValueError")(py::str(why));
    PyErr_SetObject(s.SympifyError.ptr(), s.SympifyError(text, base).ptr());
    throw py::error_already_set();
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_name_char(unsigned char c) {
    return c == '_' || c >= 0x80 || is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void check_expression(const State& s, py::handle text) {
    if (!PyUnicode_Check(text.ptr())) refuse(s, text, "expression must be a text");
    if (static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())) > kMaxExpressionLength)
        refuse(s, text, "expression longer than " + std::to_string(kMaxExpressionLength) +
                            " characters");
    Py_ssize_t size = 0;
    const char* raw = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!raw) throw py::error_already_set();
    const std::string src(raw, static_cast<size_t>(size));

    enum Prev { Start, Operator, Open, Comma, Number, Name, Function, Close };
    Prev prev = Start;
    std::vector<bool> calls;  // open parentheses: true for a call's argument list
    size_t run = 0, powers = 0;
    size_t i = 0;
    while (i < src.size()) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        bool op = c == '+' || c == '-' || c == '*' || c == '/' || c == '%' || c == '^';
        run = op ? run + 1 : 0;
        if (run > kMaxOperatorRun) refuse(s, text, "too many operators in a row");
        if (c == '^' || (c == '*' && i + 1 < src.size() && src[i + 1] == '*')) {
            if (++powers > kMaxPowers) refuse(s, text, "too many powers");
        }
        if (is_digit(c) || (c == '.' && i + 1 < src.size() && is_digit(src[i + 1]))) {
            while (i < src.size() && is_digit(src[i])) ++i;
            if (i < src.size() && src[i] == '.') {
                ++i;
                while (i < src.size() && is_digit(src[i])) ++i;
            }
            if (i < src.size() && (src[i] == 'e' || src[i] == 'E')) {
                size_t j = i + 1;
                if (j < src.size() && (src[j] == '+' || src[j] == '-')) ++j;
                if (j < src.size() && is_digit(src[j])) {
                    i = j;
                    while (i < src.size() && is_digit(src[i])) ++i;
                }
            }
            if (i < src.size() && (is_name_char(src[i]) || src[i] == '.'))
                refuse(s, text, "malformed number");
            prev = Number;
            continue;
        }
        if (is_name_char(c)) {
            size_t start = i;
            while (i < src.size() && is_name_char(src[i])) ++i;
            std::string name = src.substr(start, i - start);
            py::str pyname(name);
            if (name[0] == '_') refuse(s, text, "name '" + name + "' is not allowed");
            if (!pyname.attr("isidentifier")().cast<bool>())
                refuse(s, text, "'" + name + "' is not a name");
            if (s.iskeyword(pyname).cast<bool>())
                refuse(s, text, "keyword '" + name + "' is not allowed");
            prev = is_function_name(name) ? Function : Name;
            // A name directly before "(" must be a listed function.
            size_t j = i;
            while (j < src.size() && (src[j] == ' ' || src[j] == '\t')) ++j;
            if (j < src.size() && src[j] == '(' && prev != Function)
                refuse(s, text, "call of '" + name + "' is not allowed");
            continue;
        }
        switch (c) {
            case '(':
                if (prev == Number || prev == Name || prev == Close)
                    refuse(s, text, "call of an expression is not allowed");
                if (calls.size() >= kMaxNesting) refuse(s, text, "expression nested too deeply");
                calls.push_back(prev == Function);
                prev = Open;
                break;
            case ')':
                if (calls.empty()) refuse(s, text, "unbalanced parentheses");
                calls.pop_back();
                prev = Close;
                break;
            case ',':
                if (calls.empty() || !calls.back()) refuse(s, text, "',' outside a call");
                prev = Comma;
                break;
            case '+':
            case '-':
            case '*':
            case '/':
            case '%':
            case '^':
                prev = Operator;
                break;
            default: {
                std::string ch = c < 0x80 ? std::string(1, static_cast<char>(c)) : "?";
                refuse(s, text, "character '" + ch + "' is not allowed");
            }
        }
        ++i;
    }
    if (!calls.empty()) refuse(s, text, "unbalanced parentheses");
}

// subs parses a text value as an expression, and the items of a tuple, mapping
// or set too, with every text found in any iterable among them: each such text
// gets the check of the formula texts.
void check_items(const State& s, py::handle value, size_t depth);

void check_value(const State& s, py::handle value, size_t depth = 0) {
    PyObject* p = value.ptr();
    if (PyUnicode_Check(p)) return check_expression(s, value);
    if (PyTuple_Check(p) || PyDict_Check(p) || PyAnySet_Check(p)) check_items(s, value, depth);
}

void check_items(const State& s, py::handle value, size_t depth) {
    PyObject* p = value.ptr();
    if (PyUnicode_Check(p)) return check_expression(s, value);
    if (PyBytes_Check(p) || PyByteArray_Check(p)) return;
    if (depth >= kMaxNesting) refuse(s, value, "value nested too deeply");
    if (PyDict_Check(p)) {
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            check_items(s, item.first, depth + 1);
            check_items(s, item.second, depth + 1);
        }
        return;
    }
    PyObject* it = PyObject_GetIter(p);
    if (!it) {
        PyErr_Clear();  // not iterable: converted without parsing
        return;
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* item = PyIter_Next(it)) check_items(s, py::reinterpret_steal<py::object>(item), depth + 1);
    if (PyErr_Occurred()) throw py::error_already_set();
}

py::object parse(const State& s, py::handle text, py::dict locals) {
    check_expression(s, text);
    return s.sympify(text, py::arg("locals") = locals);
}

py::list symbol_names(py::handle expr) {
    py::list names;
    for (py::handle sym : expr.attr("free_symbols")) names.append(py::str(sym));
    return names;
}

py::str position_symbol(size_t i) { return py::str("Y" + std::to_string(i)); }

// ---------------------------------------------------------------------------
// Database table and transforms.

// A new list of the items of `seq`.
py::list new_list(py::handle seq) {
    PyObject* out = PySequence_List(seq.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(out);
}

py::list db_keys(py::handle self) { return new_list(self.attr("inputs")); }

py::object db_df(const State& s, py::handle self) {
    return s.pd.attr("DataFrame")(self.attr("data"), py::arg("columns") = db_keys(self));
}

// One transform: [expression, names of its free symbols (a tuple), its
// numeric function or None]. The function is compiled at first use.
py::list new_transform(py::object expr) {
    py::list entry;
    entry.append(expr);
    entry.append(py::tuple(symbol_names(expr)));
    entry.append(py::none());
    return entry;
}

py::object transform_expr(py::handle entry) { return py::reinterpret_borrow<py::list>(entry)[0]; }

py::tuple transform_names(py::handle entry) { return py::reinterpret_borrow<py::list>(entry)[1]; }

// The (expression, names) pair of a transform table, with a list of its own.
py::tuple table_pair(py::handle entry) {
    return py::make_tuple(transform_expr(entry), new_list(transform_names(entry)));
}

py::object compiled(const State& s, py::handle entry) {
    py::list e = py::reinterpret_borrow<py::list>(entry);
    py::object fn = e[2];
    if (fn.is_none()) {
        fn = s.lambdify(new_list(e[1]), e[0], "numpy");
        e[2] = fn;
    }
    return fn;
}

// Calls the transform's numeric function with one keyword per name, the
// value `values[name]`: one call for a number, an array or a whole column.
py::object evaluate(const State& s, py::handle entry, py::handle values) {
    py::object fn = compiled(s, entry);
    py::dict kw;
    for (py::handle name : transform_names(entry)) kw[name] = values[name];
    PyObject* r = PyObject_Call(fn.ptr(), py::tuple().ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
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

// The forward transform of one text over the database keys `keys`.
py::object forward_transform(const State& s, py::handle text, py::tuple keys, bool plain) {
    plain = plain && PyUnicode_CheckExact(text.ptr());
    return by_content(*s.forward, py::make_tuple(text, keys), plain, [&] {
        py::dict table;
        for (py::handle key : keys) table[key] = s.Symbol(key);
        return new_transform(parse(s, text, table));
    });
}

// Joint-distribution variable -> its forward transform, in settings order.
py::dict forward_table(const State& s, py::handle self) {
    py::tuple keys(db_keys(self));
    py::tuple texts(py::reinterpret_borrow<py::object>(self.attr("jointdist").attr("inputs")));
    const bool plain_keys = exact_texts(keys);
    py::tuple entries =
        by_content(*s.tables, py::make_tuple(keys, texts), plain_keys && exact_texts(texts), [&] {
            py::list out;
            for (py::handle text : texts) out.append(forward_transform(s, text, keys, plain_keys));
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

// The first solution of the inverse system as a tuple in key order: the solver
// reports a linear system as a mapping, others as a list of tuples or mappings.
py::tuple first_solution(const State& s, py::object solution, py::list symbols) {
    py::object first = py::isinstance<py::dict>(solution)
                           ? solution
                           : solution.attr("__getitem__")(0);
    if (py::isinstance<py::dict>(first)) {
        py::dict byname = py::reinterpret_borrow<py::dict>(first);
        py::list ordered;
        for (py::handle sym : symbols) {
            if (!byname.contains(sym))
                value_error("No unique solution for the database key " +
                            std::string(py::str(py::repr(py::str(sym)))));
            ordered.append(byname[sym]);
        }
        return py::tuple(ordered);
    }
    return py::reinterpret_borrow<py::tuple>(require_result(first, tuple_type()));
}

// The inverse transforms in key order: the system solved once per content.
py::tuple inverse_transforms(const State& s, py::handle self) {
    py::tuple keys(db_keys(self));
    py::tuple texts(py::reinterpret_borrow<py::object>(self.attr("jointdist").attr("inputs")));
    bool plain = exact_texts(keys) && exact_texts(texts);
    return by_content(*s.inverse, py::make_tuple(keys, texts), plain, [&]() -> py::object {
        py::list equations;
        size_t i = 0;
        for (auto item : forward_table(s, self))
            equations.append(transform_expr(item.second) - s.Symbol(position_symbol(++i)));
        py::list symbols;
        for (py::handle key : keys) symbols.append(s.Symbol(key));
        py::tuple solution = first_solution(s, s.solve(equations, symbols), symbols);
        py::list entries;
        for (size_t j = 0; j < keys.size(); ++j)
            entries.append(new_transform(solution.attr("__getitem__")(j)));
        return py::tuple(entries);
    });
}

// Database key -> its inverse transform, in key order.
py::dict inverse_table(const State& s, py::handle self) {
    py::tuple inverse = inverse_transforms(s, self);
    py::dict result;
    size_t j = 0;
    for (py::handle key : db_keys(self)) result[key] = inverse[j++];
    return result;
}

py::dict db_XY(const State& s, py::handle self) {
    py::dict result;
    for (auto item : inverse_table(s, self)) result[item.first] = table_pair(item.second);
    return result;
}

py::object single_name(py::handle pair) {
    py::object names = py::reinterpret_borrow<py::tuple>(pair)[1];
    contract(py::len(names) == 1, "Only one variable is expected");
    return names.attr("__getitem__")(0);
}

bool all_given(py::handle names, py::dict given) {
    for (py::handle name : names)
        if (!given.contains(name)) return false;
    return true;
}

// Evaluates every transform of `transforms` (label -> transform) whose names
// are all in `given`, under its label.
py::dict evaluate_given(const State& s, py::dict transforms, py::dict given) {
    py::dict result;
    for (auto item : transforms) {
        if (!all_given(transform_names(item.second), given)) continue;
        result[item.first] = evaluate(s, item.second, given);
    }
    return result;
}

py::dict db_Ys(const State& s, py::handle self, py::dict xs) {
    return evaluate_given(s, forward_table(s, self), xs);
}

py::dict db_Xs(const State& s, py::handle self, py::dict ys) {
    py::list keys = self.attr("jointdist").attr("keys");
    py::dict given;
    for (auto item : ys) {
        size_t pos = keys.attr("index")(item.first).cast<size_t>();
        given[position_symbol(pos + 1)] = item.second;
    }
    return evaluate_given(s, inverse_table(s, self), given);
}

py::object db_df_jointdist(const State& s, py::handle self) {
    py::object table = db_df(s, self);
    py::dict original;
    for (py::handle key : db_keys(self)) original[key] = table[key];
    py::dict columns;
    for (auto item : forward_table(s, self)) columns[item.first] = evaluate(s, item.second, original);
    return s.pd.attr("DataFrame")(columns);
}

// ---------------------------------------------------------------------------
// HSS formula evaluation.

py::tuple hss_set_predict(const State& s, py::handle self, py::handle given) {
    require_exact(given, dict_type(), "inputs");
    py::dict inputs = py::reinterpret_borrow<py::dict>(given);
    py::list needed = self.attr("inputs");
    py::dict equations, values;
    py::object fmt_args = py::str("{}({}) = {}").attr("format");
    py::object fmt_const = py::str("{} = {}").attr("format");
    for (auto item : py::reinterpret_borrow<py::dict>(self.attr("outputs"))) {
        if (!all_given(needed, inputs)) continue;
        py::dict table;
        for (py::handle name : needed) table[name] = s.Symbol(name);
        py::object expr = parse(s, item.second, table);
        py::list names = symbol_names(expr);
        equations[item.first] = py::len(names)
                                    ? fmt_args(item.first, py::str(", ").attr("join")(names),
                                               py::str(expr))
                                    : fmt_const(item.first, py::str(expr));
        py::dict substitution;
        for (auto input : inputs) {
            check_value(s, input.second);
            substitution[s.Symbol(input.first)] = input.second;
        }
        try {
            values[item.first] = s.builtins.attr("float")(expr.attr("subs")(substitution));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            values[item.first] = py::float_(-1.0);
        }
    }
    return py::make_tuple(equations, values);
}

py::tuple hss_predict(const State& s, py::handle self, py::handle soilType, py::handle given) {
    require_exact(soilType, str_type(), "soilType");
    require_exact(given, dict_type(), "inputs");
    py::object soil = self.attr("parameters")[soilType];
    py::dict equations, outputs;
    for (const char* group : {"parameters", "updates"}) {
        for (py::handle set : soil.attr(group)) {
            py::tuple pair = set.attr("predict")(given);
            equations.attr("update")(pair[0]);
            outputs.attr("update")(pair[1]);
        }
    }
    return py::make_tuple(equations, outputs);
}

// A method memoised in the class-level `cache` of its record, keyed by hashkey
// over the record and the bound arguments: a hit returns the stored object,
// a failure stores nothing. The wrapper keeps nothing on the instance.
void cached_method(ClassBuilder& b, py::object hashkey, const char* name, const char* doc, Sig sig,
                   Impl impl) {
    b.method(name, doc, std::move(sig), [hashkey, impl](const Args& a) -> py::object {
        py::object cache = a[0].attr("cache");
        py::list parts;
        for (size_t i = 0; i < a.size(); ++i) parts.append(a[i]);
        py::object key = hashkey(*py::tuple(parts));
        try {
            return cache[key];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) throw;
        }
        py::object value = impl(a);
        try {
            cache[key] = value;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;  // larger than the cache holds
        }
        return value;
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

void build(py::module_& m) {
    auto st = std::make_shared<State>();
    State& s = *st;
    s.m = m;
    s.builtins = py::module_::import("builtins");
    s.pd = py::module_::import("pandas");
    s.sp = py::module_::import("sympy");
    s.np = py::module_::import("numpy");
    m.attr("pd") = s.pd;
    m.attr("sp") = s.sp;
    m.attr("np") = s.np;
    m.attr("cachetools") = py::module_::import("cachetools");
    m.attr("Literal") = py::module_::import("typing_extensions").attr("Literal");
    m.attr("hashkey") = py::module_::import("vqk.hashkey").attr("hashkey");
    py::object base = py::module_::import("vqk.pydantic").attr("HashableBaseModelIO");
    m.attr("HashableBaseModelIO") = base;
    py::object typing = py::module_::import("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("ClassVar") = typing.attr("ClassVar");

    s.Symbol = s.sp.attr("Symbol");
    s.sympify = s.sp.attr("sympify");
    s.solve = s.sp.attr("solve");
    s.lambdify = s.sp.attr("lambdify");
    s.SympifyError = s.sp.attr("SympifyError");
    s.iskeyword = py::module_::import("keyword").attr("iskeyword");
    s.forward = std::make_unique<ContentCache>(kMaxTransforms);
    s.tables = std::make_unique<ContentCache>(kMaxSystems);
    s.inverse = std::make_unique<ContentCache>(kMaxSystems);

    py::dict scope;
    for (const char* name : {"Any", "ClassVar", "Literal", "cachetools"}) scope[name] = m.attr(name);
    auto ann = [&](const char* expr) { return annotation(expr, scope); };
    auto bases = py::make_tuple(base);
    py::dict arbitrary;
    arbitrary["arbitrary_types_allowed"] = true;
    auto new_cache = [&] {
        return m.attr("cachetools").attr("LRUCache")(py::arg("maxsize") = 128);
    };

    {
        ClassBuilder b(m, "EquationIO", bases);
        b.field("inputs", ann("list[str]")).field("equation", ann("str"));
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
        scope["JointdistIO"] = b.build();
    }
    {
        ClassBuilder b(m, "HSSParametersIO", bases, arbitrary);
        b.field("inputs", ann("list[str]"))
            .field("outputs", ann("dict[str, str]"))
            .field("cache", ann("ClassVar[cachetools.LRUCache]"), new_cache());
        cached_method(b, m.attr("hashkey"), "predict", kDocHSS, Sig().arg("self").arg("inputs"),
                      [st](const Args& a) -> py::object { return hss_set_predict(*st, a[0], a[1]); });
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
        cached_method(b, m.attr("hashkey"), "predict", kDocHSS,
                      Sig().arg("self").arg("soilType").arg("inputs"),
                      [st](const Args& a) -> py::object { return hss_predict(*st, a[0], a[1], a[2]); });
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
        b.property("keys", "Get the keys for the database.",
                   [](py::handle self) -> py::object { return db_keys(self); });
        b.property("df", kDocDf, [st](py::handle self) -> py::object { return db_df(*st, self); });
        b.property("YX", kDocYX, [st](py::handle self) -> py::object { return db_YX(*st, self); });
        b.method("Y", "Get the variable in the multivariate distribution from the original variable.",
                 Sig().arg("self").arg("X"), [st](const Args& a) -> py::object {
                     require_exact(a[1], str_type(), "X");
                     py::dict xy = inverse_table(*st, a[0]);
                     py::object name = single_name(table_pair(xy[a[1]]));
                     py::object digits = name.attr("__getitem__")(py::slice(1, {}, {}));
                     py::object k = st->builtins.attr("int")(digits);
                     long pos = k.cast<long>();
                     // Position symbols count from 1; never wrap around to the end.
                     if (pos < 1) raise(PyExc_IndexError, "list index out of range");
                     py::list keys = a[0].attr("jointdist").attr("keys");
                     return keys.attr("__getitem__")(pos - 1);
                 });
        b.method("Ys",
                 "Get the values for the variables in the multivariate distribution from the "
                 "original variables.",
                 Sig().arg("self").varkw("xs"),
                 [st](const Args& a) -> py::object { return db_Ys(*st, a[0], a.kwargs()); });
        b.property("XY", kDocXY, [st](py::handle self) -> py::object { return db_XY(*st, self); });
        b.method("X", "Get the original variable from the variable in the multivariate distribution.",
                 Sig().arg("self").arg("Y"), [st](const Args& a) -> py::object {
                     require_exact(a[1], str_type(), "Y");
                     py::dict yx = forward_table(*st, a[0]);
                     return single_name(table_pair(yx[a[1]]));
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
                         require_exact(a[1], str_type(), "key");
                         return db_df(*st, a[0])[a[1]].attr(name.c_str())();
                     });
        }
        b.method("cov", "Get the coefficient of variation of the database key.",
                 Sig().arg("self").arg("key"), [](const Args& a) -> py::object {
                     require_exact(a[1], str_type(), "key");
                     py::object sd = a[0].attr("std")(a[1]);
                     py::object mean = a[0].attr("mean")(a[1]);
                     PyObject* r = PyNumber_TrueDivide(sd.ptr(), mean.ptr());
                     if (!r) throw py::error_already_set();
                     return py::reinterpret_steal<py::object>(r);
                 });
        b.method("describe", "Get the statistics of the database key.",
                 Sig().arg("self").arg("key"), [](const Args& a) -> py::object {
                     require_exact(a[1], str_type(), "key");
                     py::handle self = a[0];
                     py::list out;
                     for (const char* name : {"mean", "min", "max", "std", "cov"})
                         out.append(self.attr(name)(a[1]));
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
            require_exact_or_none(a[1], dict_type(), "locals");
            py::dict locals = a[1].is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(a[1]);
            return parse(*st, a[0], locals);
        });
}

}  // namespace

PYBIND11_MODULE(io, m) { build(m); }
