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

// super(cls, obj).<name>: what super() gives a method of class `cls`.
inline py::object super_attr(py::handle cls, py::handle obj, const char* name) {
    return py::module_::import("builtins").attr("super")(cls, obj).attr(name);
}

class ClassBuilder {
public:
    ClassBuilder(py::module_ m, std::string name, py::tuple bases = py::tuple(),
                 py::dict keywords = py::dict())
        : module_(std::move(m)),
          name_(name),
          qualname_(std::move(name)),
          bases_(std::move(bases)),
          keywords_(std::move(keywords)) {}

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
    // Any namespace entry: class variables, signals, descriptors.
    ClassBuilder& attr(const char* name, py::object value) {
        entries_.emplace_back(name, std::move(value));
        return *this;
    }

    // The compiled function `qualname.name`, for placing under any wrapper.
    py::object function(const char* name, const char* doc, Sig sig, Impl impl) const {
        return make_function(module(), qualname_ + "." + name, doc, std::move(sig),
                             std::move(impl));
    }
    ClassBuilder& method(const char* name, const char* doc, Sig sig, Impl impl) {
        return attr(name, function(name, doc, std::move(sig), std::move(impl)));
    }
    ClassBuilder& classmethod(const char* name, const char* doc, Sig sig, Impl impl) {
        return attr(name, py::reinterpret_steal<py::object>(PyClassMethod_New(
                              function(name, doc, std::move(sig), std::move(impl)).ptr())));
    }
    ClassBuilder& staticmethod(const char* name, const char* doc, Sig sig, Impl impl) {
        return attr(name, py::reinterpret_steal<py::object>(PyStaticMethod_New(
                              function(name, doc, std::move(sig), std::move(impl)).ptr())));
    }
    // A read-only property whose getter takes the instance.
    ClassBuilder& property(const char* name, const char* doc,
                           std::function<py::object(py::handle)> getter) {
        py::object fget = function(name, doc, Sig().arg("self"),
                                   [getter](const Args& a) { return getter(a[0]); });
        return attr(name, py::module_::import("builtins").attr("property")(fget));
    }
    // A property with a setter taking (self, value).
    ClassBuilder& property(const char* name, const char* doc,
                           std::function<py::object(py::handle)> getter,
                           std::function<void(py::handle, py::handle)> setter) {
        py::object fget = function(name, doc, Sig().arg("self"),
                                   [getter](const Args& a) { return getter(a[0]); });
        py::object fset = function(name, nullptr, Sig().arg("self").arg("value"),
                                   [setter](const Args& a) {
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
    std::vector<std::pair<std::string, py::object>> annotations_;
    std::vector<std::pair<std::string, py::object>> entries_;
};

// A module-level compiled function, bound as a module attribute.
inline py::object def(py::module_& m, const char* name, const char* doc, Sig sig, Impl impl) {
    py::object f = make_function(module_name(m), name, doc, std::move(sig), std::move(impl));
    m.attr(name) = f;
    return f;
}

}  // namespace vqkrt
