// Creates classes through their metaclass (types.new_class), as a class
// statement would: pydantic models, Qt classes, ABCs.
#pragma once

#include "args.hpp"

#include <pybind11/eval.h>

#include <string>
#include <utility>
#include <vector>

namespace vqkrt {

inline std::string module_name(py::handle m) { return py::str(m.attr("__name__")); }

// Evaluates an annotation expression (for example "dict[str, Any] | None")
// in `scope`, a mapping of the names it uses, plus the builtins. The globals
// are a fresh dict: eval would otherwise add "__builtins__" to the dict it gets.
inline py::object annotation(const char* expr, py::dict scope) {
    py::dict globals;
    globals["__builtins__"] = py::module_::import("builtins");
    return py::eval(expr, globals, scope);
}

// What the annotation texts of a module's classes and functions become: each
// evaluated when it is given, over the module's names, `extra` ones and the
// builtins, as a def statement evaluates its annotations (a quoted text,
// "'Type[DE]'", gives the string inside the quotes), or, with `texts`, kept as
// the text (postponed evaluation).
struct AnnotationScope {
    py::module_ module;
    py::dict extra;
    bool texts = false;

    py::object operator()(const std::string& text) const {
        if (texts) return py::str(text);
        py::dict names = module.attr("__dict__");
        if (extra.size()) {
            names = py::dict(names.attr("copy")());
            names.attr("update")(extra);
        }
        return annotation(text.c_str(), names);
    }
    // The __annotations__ of a function with `sig`: the annotated parameters
    // in their order, then "return".
    py::dict of(const Sig& sig) const {
        py::dict ann;
        for (const Param& p : sig.params())
            if (!p.type.empty()) ann[py::str(p.name)] = (*this)(p.type);
        if (!sig.return_type().empty()) ann["return"] = (*this)(sig.return_type());
        return ann;
    }
};

// The compiled function `qualname` of module `scope.module`, its annotations
// (if `sig` declares any) made as `scope` makes them.
inline py::object annotated_function(const AnnotationScope& scope, const std::string& qualname,
                                     const char* doc, Sig sig, Impl impl) {
    py::object ann = sig.annotated() ? scope.of(sig) : py::object();
    py::object fn =
        make_function(module_name(scope.module), qualname, doc, std::move(sig), std::move(impl));
    if (ann) fn.attr("__annotations__") = ann;
    return fn;
}

// classmethod(fn)
inline py::object as_classmethod(py::handle fn) { return checked(PyClassMethod_New(fn.ptr())); }

// super(cls, obj).<name>: what super() gives a method of class `cls`.
inline py::object super_attr(py::handle cls, py::handle obj, const char* name) {
    return py::module_::import("builtins").attr("super")(cls, obj).attr(name);
}

class ClassBuilder {
public:
    ClassBuilder(py::module_ m, std::string name, py::tuple bases = py::tuple(),
                 py::dict keywords = py::dict())
        : module_(m),
          name_(name),
          qualname_(std::move(name)),
          bases_(std::move(bases)),
          keywords_(std::move(keywords)),
          scope_{std::move(m), py::dict()} {}

    // For a class nested in another: its qualified name ("Outer.Inner").
    ClassBuilder& qualname(std::string q) {
        qualname_ = std::move(q);
        return *this;
    }
    // Binds the built class as a module attribute (default) or not.
    ClassBuilder& bind(bool yes) {
        bind_ = yes;
        return *this;
    }
    // Annotation texts (of fields and of the methods' Sigs) are stored as
    // texts, unevaluated, from here on.
    ClassBuilder& annotation_texts() {
        scope_.texts = true;
        return *this;
    }
    // Names the annotation texts use besides the module's own.
    ClassBuilder& annotation_names(py::dict names) {
        scope_.extra = std::move(names);
        return *this;
    }
    const std::string& qualified() const { return qualname_; }
    std::string module() const { return module_name(module_); }

    ClassBuilder& doc(const char* text) {
        doc_ = py::str(text);
        return *this;
    }
    // A field: annotation and default.
    ClassBuilder& field(const char* name, py::object ann, py::object deflt) {
        annotations_.emplace_back(name, std::move(ann));
        entries_.emplace_back(name, std::move(deflt));
        return *this;
    }
    // A required field: annotation only.
    ClassBuilder& field(const char* name, py::object ann) {
        annotations_.emplace_back(name, std::move(ann));
        return *this;
    }
    // The same with the annotation as its source text.
    ClassBuilder& field(const char* name, const char* type, py::object deflt) {
        return field(name, scope_(type), std::move(deflt));
    }
    ClassBuilder& field(const char* name, const char* type) { return field(name, scope_(type)); }
    // Any namespace entry: class variables, signals, descriptors.
    ClassBuilder& attr(const char* name, py::object value) {
        entries_.emplace_back(name, std::move(value));
        return *this;
    }

    // The compiled function `qualname.name` with the annotations its Sig
    // declares, for placing under any wrapper.
    py::object function(const char* name, const char* doc, Sig sig, Impl impl) const {
        return annotated_function(scope_, qualname_ + "." + name, doc, std::move(sig),
                                  std::move(impl));
    }
    ClassBuilder& method(const char* name, const char* doc, Sig sig, Impl impl) {
        return attr(name, function(name, doc, std::move(sig), std::move(impl)));
    }
    ClassBuilder& classmethod(const char* name, const char* doc, Sig sig, Impl impl) {
        return attr(name, as_classmethod(function(name, doc, std::move(sig), std::move(impl))));
    }
    ClassBuilder& staticmethod(const char* name, const char* doc, Sig sig, Impl impl) {
        return attr(name, checked(PyStaticMethod_New(
                              function(name, doc, std::move(sig), std::move(impl)).ptr())));
    }
    // A read-only property whose getter is the compiled function of `sig`
    // (the instance, and the result's annotation if it declares one).
    ClassBuilder& property(const char* name, const char* doc, Sig sig, Impl getter) {
        py::object fget = function(name, doc, std::move(sig), std::move(getter));
        return attr(name, py::module_::import("builtins").attr("property")(fget));
    }
    // A read-only property whose getter takes the instance.
    ClassBuilder& property(const char* name, const char* doc,
                           std::function<py::object(py::handle)> getter) {
        return property(name, doc, Sig().arg("self"),
                        [getter](const Args& a) { return getter(a[0]); });
    }
    // A property with a setter taking (self, value).
    ClassBuilder& property(const char* name, const char* doc,
                           std::function<py::object(py::handle)> getter,
                           std::function<void(py::handle, py::handle)> setter) {
        py::object fget = function(name, doc, Sig().arg("self"),
                                   [getter](const Args& a) { return getter(a[0]); });
        py::object fset =
            function(name, nullptr, Sig().arg("self").arg("value"), [setter](const Args& a) {
                setter(a[0], a[1]);
                return py::object(py::none());
            });
        return attr(name, py::module_::import("builtins").attr("property")(fget, fset));
    }

    py::object build() {
        py::dict ns_entries;
        py::object types = py::module_::import("types");
        std::string modname = module();
        auto annotations = annotations_;
        auto entries = entries_;
        py::object doc = doc_;
        std::string qualname = qualname_;
        py::cpp_function exec_body([=](py::dict ns) {
            ns["__module__"] = py::str(modname);
            ns["__qualname__"] = py::str(qualname);
            if (doc) ns["__doc__"] = doc;
            if (!annotations.empty()) {
                py::dict ann;
                for (const auto& a : annotations) ann[py::str(a.first)] = a.second;
                ns["__annotations__"] = ann;
            }
            for (const auto& e : entries) ns[py::str(e.first)] = e.second;
        });
        py::object cls = types.attr("new_class")(py::str(name_), bases_, keywords_, exec_body);
        if (bind_) module_.attr(name_.c_str()) = cls;
        return cls;
    }

private:
    py::module_ module_;
    std::string name_;
    std::string qualname_;
    py::tuple bases_;
    py::dict keywords_;
    py::object doc_;
    bool bind_ = true;
    AnnotationScope scope_;
    std::vector<std::pair<std::string, py::object>> annotations_;
    std::vector<std::pair<std::string, py::object>> entries_;
};

// A module-level compiled function with the annotations its Sig declares,
// bound as a module attribute.
inline py::object def(py::module_& m, const char* name, const char* doc, Sig sig, Impl impl) {
    py::object f = annotated_function(AnnotationScope{m, py::dict()}, name, doc, std::move(sig),
                                      std::move(impl));
    m.attr(name) = f;
    return f;
}

}  // namespace vqkrt
