// Argument binding with the interpreter's own error texts, exact-type checks
// and float conversion.
#pragma once

#include "function.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vqkrt {

// Binds the raw arguments of a vectorcall to a declared parameter list, failing with the
// interpreter's error texts, and describes that same list to introspection. A Sig is built by
// chained calls; make_function puts it in shared ownership with the callable, and at a call
// bind_args turns the RawCall into an Args whose slots follow the Sig's parameter order, which the
// impl reads by name. The same Sig feeds signature and param_list through factories. The helpers
// at the top raise Python errors as C++ exceptions and compare types by identity. Everything here
// touches Python objects, so the GIL must be held.
inline std::string type_name(py::handle obj) {
    return py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__"));
}

inline std::string type_name_of_type(py::handle tp) { return py::str(tp.attr("__name__")); }

// The Python error has to be set before the throw, because error_already_set takes over the
// pending error when it is constructed.
[[noreturn]] inline void raise(PyObject* kind, const std::string& text) {
    PyErr_SetString(kind, text.c_str());
    throw py::error_already_set();
}

[[noreturn]] inline void type_error(const std::string& text) { raise(PyExc_TypeError, text); }
[[noreturn]] inline void value_error(const std::string& text) { raise(PyExc_ValueError, text); }
// Hands over the key object instead of a text, so the KeyError carries the key and shows its repr.
[[noreturn]] inline void key_error(py::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

// Exact-type check of an argument: the type itself, no subclass.
inline void require_exact(py::handle obj, py::handle tp, const char* argname) {
    // Compares type pointers, so True passed where int is expected fails with "expected int, got
    // bool", although bool is a subclass of int.
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) != tp.ptr()) {
        type_error(std::string("Argument '") + argname + "' has incorrect type (expected " +
                   type_name_of_type(tp) + ", got " + type_name(obj) + ")");
    }
}

inline void require_exact_or_none(py::handle obj, py::handle tp, const char* argname) {
    if (!obj.is_none()) require_exact(obj, tp, argname);
}

// Exact-type check of a result (None let through).
inline py::object require_result(py::object obj, py::handle tp) {
    // There is no argument name to report here, hence the shorter text than in require_exact.
    if (!obj.is_none() && reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) != tp.ptr()) {
        type_error("Expected " + type_name_of_type(tp) + ", got " + type_name(obj));
    }
    return obj;
}

// These handles own no reference; the built-in type objects they point at are static, so they can
// be kept or compared freely.
inline py::handle dict_type() { return py::handle(reinterpret_cast<PyObject*>(&PyDict_Type)); }
inline py::handle list_type() { return py::handle(reinterpret_cast<PyObject*>(&PyList_Type)); }
inline py::handle tuple_type() { return py::handle(reinterpret_cast<PyObject*>(&PyTuple_Type)); }
inline py::handle str_type() { return py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)); }
inline py::handle int_type() { return py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)); }
inline py::handle bytes_type() { return py::handle(reinterpret_cast<PyObject*>(&PyBytes_Type)); }

// float conversion as an argument declared float: ints, floats, numpy scalars
// and anything with __float__ or __index__.
inline double to_double(py::handle obj) {
    double v = PyFloat_AsDouble(obj.ptr());
    // -1.0 is both a legal result and the error mark, so only a pending error tells them apart:
    // float(-1) gets through, a failed conversion throws.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// bind_args matches keywords by name against the first two kinds only; the last two collect what
// is left over.
enum class Kind { Positional, KeywordOnly, VarPositional, VarKeyword };

struct Param {
    std::string name;
    Kind kind;
    bool required;
    // Null when no default is declared. Otherwise this one object is bound in every call that
    // omits the argument, so a mutable default is shared between calls, as with a def.
    py::object deflt;
    std::string type;  // the annotation's source text; empty: none
};

// The parameter list of a compiled function, in declaration order:
// positional-or-keyword, *args, keyword-only, **kwargs, with each parameter's
// annotation and the result's as source texts, as a def writes them:
// Sig().arg("self").arg("z", "Sequence[float]").returns("float").
// ClassBuilder makes the texts the function's __annotations__, from which its
// __signature__ takes them.
class Sig {
public:
    Sig& arg(const char* name) { return add(name, Kind::Positional, true, py::object()); }
    Sig& arg(const char* name, py::object deflt) {
        return add(name, Kind::Positional, false, std::move(deflt));
    }
    // A string literal in second place is taken as the annotation, so a text default has to be
    // passed as a Python object, such as py::str("x").
    Sig& arg(const char* name, const char* type) {
        return add(name, Kind::Positional, true, py::object(), type);
    }
    Sig& arg(const char* name, const char* type, py::object deflt) {
        return add(name, Kind::Positional, false, std::move(deflt), type);
    }
    Sig& kwonly(const char* name) { return add(name, Kind::KeywordOnly, true, py::object()); }
    Sig& kwonly(const char* name, py::object deflt) {
        return add(name, Kind::KeywordOnly, false, std::move(deflt));
    }
    Sig& kwonly(const char* name, const char* type) {
        return add(name, Kind::KeywordOnly, true, py::object(), type);
    }
    Sig& kwonly(const char* name, const char* type, py::object deflt) {
        return add(name, Kind::KeywordOnly, false, std::move(deflt), type);
    }
    // Not required and without a default: bind_args always fills this slot itself, with an empty
    // tuple if nothing is left over.
    Sig& varargs(const char* name = "args", const char* type = nullptr) {
        return add(name, Kind::VarPositional, false, py::object(), type);
    }
    Sig& varkw(const char* name = "kwargs", const char* type = nullptr) {
        return add(name, Kind::VarKeyword, false, py::object(), type);
    }
    // The result's annotation.
    Sig& returns(const char* type) {
        returns_ = type;
        return *this;
    }

    const std::vector<Param>& params() const { return params_; }
    const std::string& return_type() const { return returns_; }
    // Whether a parameter or the result carries an annotation.
    bool annotated() const {
        if (!returns_.empty()) return true;
        for (const Param& p : params_)
            if (!p.type.empty()) return true;
        return false;
    }
    // Also the index of the first slot that is not positional, as long as positional parameters
    // are declared first.
    size_t n_positional() const { return n_pos_; }
    bool has_varargs() const { return has_varargs_; }
    bool has_varkw() const { return has_varkw_; }
    // Linear search; -1 means no such parameter, which Args::get turns into an exception.
    int index(std::string_view name) const {
        for (size_t i = 0; i < params_.size(); ++i)
            if (params_[i].name == name) return static_cast<int>(i);
        return -1;
    }

private:
    Sig& add(const char* name, Kind kind, bool required, py::object deflt,
             const char* type = nullptr) {
        // A null type becomes the empty text, which annotated() reads as no annotation.
        params_.push_back(Param{name, kind, required, std::move(deflt), type ? type : ""});
        // bind_args fills slots 0 to n_pos_ - 1 from the positional arguments, so positional
        // parameters must be added before the other kinds.
        if (kind == Kind::Positional) ++n_pos_;
        if (kind == Kind::VarPositional) has_varargs_ = true;
        if (kind == Kind::VarKeyword) has_varkw_ = true;
        return *this;
    }
    std::vector<Param> params_;
    std::string returns_;
    size_t n_pos_ = 0;
    bool has_varargs_ = false;
    bool has_varkw_ = false;
};

// The arguments of one call bound to a Sig (varargs is a tuple, varkw a
// dict). Read them by name, a.get("z"), which stays right when a parameter is
// inserted; a[0] is the first parameter (self or cls).
class Args {
public:
    // Keeps a pointer to the Sig, which must outlive this object; values[i] belongs to
    // sig.params()[i].
    Args(const Sig& sig, std::vector<py::object> values) : sig_(&sig), values_(std::move(values)) {}
    // No range check: i must be below size().
    const py::object& operator[](size_t i) const { return values_[i]; }
    const py::object& get(const char* name) const {
        int i = sig_->index(name);
        // An unknown name is a mistake in the impl, not in the caller's arguments, so it is a C++
        // logic_error and not a TypeError.
        if (i < 0) throw std::logic_error(std::string("no parameter ") + name);
        return values_[static_cast<size_t>(i)];
    }
    // Throws logic_error when the Sig declares no *args; kwargs() does the same for **kwargs.
    py::tuple varargs() const {
        return py::reinterpret_borrow<py::tuple>(values_[vi(Kind::VarPositional)]);
    }
    py::dict kwargs() const {
        return py::reinterpret_borrow<py::dict>(values_[vi(Kind::VarKeyword)]);
    }
    size_t size() const { return values_.size(); }

private:
    size_t vi(Kind k) const {
        const auto& ps = sig_->params();
        for (size_t i = 0; i < ps.size(); ++i)
            if (ps[i].kind == k) return i;
        throw std::logic_error("parameter kind not in signature");
    }
    const Sig* sig_;
    std::vector<py::object> values_;
};

namespace detail {

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c', with the comma before
// "and" only from three on.
inline std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Only 1 is singular: 0 gives "0 positional arguments".
inline std::string plural(size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace detail

// Binds a vectorcall to `sig` with the interpreter's error texts; `fname` is
// the function's qualified name.
inline Args bind_args(const Sig& sig, const std::string& fname, const RawCall& call) {
    const auto& ps = sig.params();
    // Slots start as null objects, and null means "not bound yet" until the end: the duplicate
    // check, the keyword-only count and the filling of defaults all rest on it.
    std::vector<py::object> values(ps.size());
    const size_t npos = sig.n_positional();
    const size_t given = static_cast<size_t>(call.nargs);
    // The two indexes mean something only when their flag is set, since 0 is also a valid slot.
    size_t vpos = 0, vkw = 0;
    bool has_vpos = false, has_vkw = false;
    for (size_t i = 0; i < ps.size(); ++i) {
        if (ps[i].kind == Kind::VarPositional) vpos = i, has_vpos = true;
        if (ps[i].kind == Kind::VarKeyword) vkw = i, has_vkw = true;
    }
    // Stops at npos; surplus arguments go into the *args tuple below or lead to the error after
    // the keywords.
    for (size_t i = 0; i < given && i < npos; ++i)
        values[i] = py::reinterpret_borrow<py::object>(call.args[i]);
    if (has_vpos) {
        // With npos 2 and 5 arguments given, extra is 3 and the tuple takes call.args[2] to
        // call.args[4].
        size_t extra = given > npos ? given - npos : 0;
        py::tuple t(extra);
        for (size_t j = 0; j < extra; ++j)
            t[j] = py::reinterpret_borrow<py::object>(call.args[npos + j]);
        values[vpos] = std::move(t);
    }
    py::dict varkw;
    // A vectorcall without keywords may pass null here.
    if (call.kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(call.kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(call.kwnames, k);
            // Vectorcall lays the keyword values directly after the positional ones, in the order
            // of kwnames.
            PyObject* val = call.args[call.nargs + k];
            std::string kname = py::reinterpret_borrow<py::str>(key);
            int idx = -1;
            for (size_t i = 0; i < ps.size(); ++i) {
                // The names of *args and **kwargs are left out, so a keyword called "args" goes
                // into **kwargs or is refused as unexpected.
                if ((ps[i].kind == Kind::Positional || ps[i].kind == Kind::KeywordOnly) &&
                    ps[i].name == kname) {
                    idx = static_cast<int>(i);
                    break;
                }
            }
            if (idx < 0) {
                if (!has_vkw)
                    type_error(fname + "() got an unexpected keyword argument '" + kname + "'");
                varkw[key] = py::reinterpret_borrow<py::object>(val);
                continue;
            }
            // The slot was filled by a positional argument: f(1, a=2) with a as first parameter
            // ends here.
            if (values[idx])
                type_error(fname + "() got multiple values for argument '" + kname + "'");
            values[idx] = py::reinterpret_borrow<py::object>(val);
        }
    }
    if (has_vkw) values[vkw] = varkw;
    // As the interpreter: keyword errors first, then too many positional arguments.
    if (given > npos && !sig.has_varargs()) {
        // required counts the positional parameters without default and decides between "takes 2"
        // and "takes from 1 to 2".
        size_t required = 0, kwonly_given = 0;
        for (size_t i = 0; i < npos; ++i) required += ps[i].required;
        for (size_t i = 0; i < ps.size(); ++i)
            kwonly_given += ps[i].kind == Kind::KeywordOnly && values[i];
        std::string takes = required == npos
                                ? "takes " + detail::plural(npos, "positional argument")
                                : "takes from " + std::to_string(required) + " to " +
                                      std::to_string(npos) + " positional arguments";
        std::string counted = std::to_string(given);
        // For f(a, b=0, *, k) called as f(1, 2, 3, k=4) the text ends "takes from 1 to 2
        // positional arguments but 3 positional arguments (and 1 keyword-only argument) were
        // given".
        if (kwonly_given)
            counted += std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                       detail::plural(kwonly_given, "keyword-only argument") + ")";
        // "was" needs exactly one positional and no keyword-only argument: "takes 0 positional
        // arguments but 1 was given".
        type_error(fname + "() " + takes + " but " + counted +
                   (given == 1 && !kwonly_given ? " was" : " were") + " given");
    }
    // Names are gathered first so that one error lists them all; missing positional ones are
    // reported before keyword-only ones.
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < ps.size(); ++i) {
        if (values[i] || ps[i].kind == Kind::VarPositional || ps[i].kind == Kind::VarKeyword)
            continue;
        // Defaults go in only now, after the duplicate and count checks, which would otherwise
        // take them for given arguments.
        if (!ps[i].required) {
            values[i] = ps[i].deflt;
            continue;
        }
        (ps[i].kind == Kind::Positional ? missing_pos : missing_kw).push_back(ps[i].name);
    }
    if (!missing_pos.empty())
        type_error(fname + "() missing " +
                   detail::plural(missing_pos.size(), "required positional argument") + ": " +
                   detail::quoted_list(missing_pos));
    if (!missing_kw.empty())
        type_error(fname + "() missing " +
                   detail::plural(missing_kw.size(), "required keyword-only argument") + ": " +
                   detail::quoted_list(missing_kw));
    return Args(sig, std::move(values));
}

// Merges `extra` into a copy of `base` as a call f(**base, **extra) would,
// with the interpreter's text for a key given twice.
inline py::dict merge_keywords(const std::string& fname, py::dict base, py::dict extra) {
    // A fresh dict, so neither input is changed.
    py::dict out;
    for (auto item : base) out[item.first] = item.second;
    for (auto item : extra) {
        if (out.contains(item.first))
            type_error(fname + "() got multiple values for keyword argument '" +
                       std::string(py::str(item.first)) + "'");
        out[item.first] = item.second;
    }
    // The interpreter merges first and checks the keys at the call.
    for (auto item : out)
        if (!PyUnicode_Check(item.first.ptr())) type_error("keywords must be strings");
    return out;
}

// The inspect.Signature of a parameter list, for callers that introspect
// (inspect.signature reads a function's __signature__ attribute).
// With `annotations` (a function's __annotations__), parameters and the return
// carry their declared types.
inline py::object signature(const Sig& sig, py::handle annotations = py::handle()) {
    py::object inspect = py::module_::import("inspect");
    py::object P = inspect.attr("Parameter");
    // A null handle and None both fail this test and give a signature without annotations.
    bool annotated = annotations && PyDict_Check(annotations.ptr());
    py::list params;
    for (const Param& p : sig.params()) {
        const char* kind = p.kind == Kind::Positional      ? "POSITIONAL_OR_KEYWORD"
                           : p.kind == Kind::KeywordOnly   ? "KEYWORD_ONLY"
                           : p.kind == Kind::VarPositional ? "VAR_POSITIONAL"
                                                           : "VAR_KEYWORD";
        py::dict kw;
        // inspect.Parameter tells "no default" by the keyword's absence, so it is set only where a
        // default exists; a default of None is passed on.
        if (!p.required && p.deflt) kw["default"] = p.deflt;
        py::str name(p.name);
        if (annotated && PyDict_Contains(annotations.ptr(), name.ptr()) == 1)
            kw["annotation"] = py::reinterpret_borrow<py::dict>(annotations)[name];
        params.append(P(name, P.attr(kind), **kw));
    }
    py::dict kw;
    if (annotated && PyDict_Contains(annotations.ptr(), py::str("return").ptr()) == 1)
        kw["return_annotation"] = py::reinterpret_borrow<py::dict>(annotations)["return"];
    return inspect.attr("Signature")(params, **kw);
}

// The parameter list of `sig` as interpreter code has it: a positional
// parameter's default counts only in the trailing run of defaults, as in a def.
inline ParamList param_list(const Sig& sig) {
    std::vector<std::string> positional, kwonly;
    std::string star, starstar;
    std::vector<py::object> defaults;
    py::dict kwdefaults;
    for (const Param& p : sig.params()) {
        switch (p.kind) {
            case Kind::Positional:
                positional.push_back(p.name);
                // Defaults align with the last parameters, so a required one drops those collected
                // before it: (a=1, b, c=2) leaves just the 2 for c.
                if (p.required)
                    defaults.clear();
                else
                    defaults.push_back(p.deflt);
                break;
            case Kind::VarPositional: star = "*" + p.name; break;
            case Kind::KeywordOnly:
                kwonly.push_back(p.name);
                if (!p.required) kwdefaults[py::str(p.name)] = p.deflt;
                break;
            case Kind::VarKeyword: starstar = "**" + p.name; break;
        }
    }
    // Without *args a bare "*" has to separate the keyword-only names, or they would read as
    // positional.
    if (star.empty() && !kwonly.empty()) star = "*";
    std::vector<std::string> parts = positional;
    if (!star.empty()) parts.push_back(star);
    parts.insert(parts.end(), kwonly.begin(), kwonly.end());
    if (!starstar.empty()) parts.push_back(starstar);
    std::string source;
    // The source holds names only, such as "a, b, *, k, **kw"; the default values travel beside it
    // as objects.
    for (const auto& part : parts) source += (source.empty() ? "" : ", ") + part;
    // None stands for no defaults, as in a function's __defaults__ and __kwdefaults__.
    py::object defs = py::none(), kwdefs = py::none();
    if (!defaults.empty()) {
        py::tuple t(defaults.size());
        for (size_t i = 0; i < defaults.size(); ++i) t[i] = defaults[i];
        defs = std::move(t);
    }
    if (kwdefaults.size()) kwdefs = std::move(kwdefaults);
    return ParamList{source, defs, kwdefs};
}

using Impl = std::function<py::object(const Args&)>;

// A compiled function with a declared signature. The impl gets the bound
// arguments; nothing is converted on the way.
inline py::object make_function(const std::string& module, const std::string& qualname,
                                const char* doc, Sig sig, Impl impl) {
    // The call wrapper and both factories share this one Sig, which keeps it alive while Args
    // points at it.
    auto shared = std::make_shared<Sig>(std::move(sig));
    py::object fn = make_raw_function(
        module, qualname, doc, [shared, qualname, impl = std::move(impl)](const RawCall& call) {
            return impl(bind_args(*shared, qualname, call));
        });
    // Weak: the factory lives inside the function it describes.
    PyObject* self = fn.ptr();
    // The annotations are looked up when the factory runs, not here, so ones set after the
    // function is made are seen.
    set_signature_factory(fn, [shared, self]() {
        py::handle f(self);
        return signature(*shared, py::getattr(f, "__annotations__", py::none()));
    });
    set_params_factory(fn, [shared]() { return param_list(*shared); });
    return fn;
}

}  // namespace vqkrt
