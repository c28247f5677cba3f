// The compiled function type shared by every module.
//
// An instance wraps a C++ callable behind the vectorcall protocol and behaves
// like an interpreter function: class access returns the function itself,
// instance access a bound method, and it carries __name__, __qualname__,
// __module__, __doc__ and a __dict__ (so functools.wraps works on it).
// It also carries __code__, __defaults__ and __kwdefaults__ matching its
// parameter list, built once on first request and owned by the function:
// the Qt binding reads them from a bound method given to connect() (how many
// signal arguments to pass; it keeps a borrowed pointer to the code object),
// so a bound compiled method connects like an interpreter method, with its
// instance as the receiver.
// Every module creates its own copy of the type under one name, the name the
// record base's detector compares.
#pragma once

#include <pybind11/detail/exception_translation.h>
#include <pybind11/pybind11.h>
#include <structmember.h>

#include "shutdown.hpp"

#include <functional>
#include <string>
#include <utility>

namespace vqkrt {

namespace py = pybind11;

inline constexpr const char* kFunctionTypeName = "compiled_function";

// Positional arguments, their count and the keyword names of one call, as
// vectorcall hands them over.
struct RawCall {
    PyObject* const* args;
    Py_ssize_t nargs;
    PyObject* kwnames;  // tuple or nullptr
};

using RawImpl = std::function<py::object(const RawCall&)>;

// The new reference a C API call returned, or its pending error thrown.
inline py::object checked(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// fn called with the arguments of `c` as they came.
inline py::object forward_call(py::handle fn, const RawCall& c) {
    return checked(PyObject_Vectorcall(fn.ptr(), c.args, static_cast<size_t>(c.nargs), c.kwnames));
}

// A parameter list as interpreter code reads it: the text between the
// parentheses of a def (names only, no defaults), __defaults__ (a tuple or
// None) and __kwdefaults__ (a dict or None).
struct ParamList {
    std::string source;
    py::object defaults;
    py::object kwdefaults;
};

namespace detail {

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* weakrefs;
    RawImpl* impl;
    // Builds the inspect.Signature on first request of __signature__ (or null).
    std::function<py::object()>* signature;
    // Describes the parameter list (null: *args, **kwargs); code, defaults
    // and kwdefaults are built from it on first request and kept.
    std::function<ParamList()>* params;
    PyObject* code;
    PyObject* defaults;
    PyObject* kwdefaults;
};

inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    NativeFrame frame;
    if (!frame.entered()) return nullptr;
    try {
        RawCall call{args, PyVectorcall_NARGS(nargsf), kwnames};
        py::object result = (*f->impl)(call);
        return result.release().ptr();
    } catch (const forced_unwind&) {
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

inline PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    Py_VISIT(f->code);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    return 0;
}

inline int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->code);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    return 0;
}

inline void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    delete f->impl;
    f->impl = nullptr;
    delete f->signature;
    f->signature = nullptr;
    delete f->params;
    f->params = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

inline PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<%s %U at %p>", kFunctionTypeName, f->qualname, self);
}

template <PyObject* FunctionObject::*Slot, bool Text>
PyObject* get_slot(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<FunctionObject*>(self)->*Slot;
    if (!v) v = Py_None;
    Py_INCREF(v);
    return v;
}

template <PyObject* FunctionObject::*Slot, bool Text>
int set_slot(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "cannot delete this attribute");
        return -1;
    }
    if (Text && !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "attribute value must be a string");
        return -1;
    }
    auto& slot = reinterpret_cast<FunctionObject*>(self)->*Slot;
    Py_INCREF(value);
    Py_XSETREF(slot, value);
    return 0;
}

inline PyObject* get_dict(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->dict) {
        f->dict = PyDict_New();
        if (!f->dict) return nullptr;
    }
    Py_INCREF(f->dict);
    return f->dict;
}

inline int set_dict(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__dict__ must be set to a dictionary");
        return -1;
    }
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_INCREF(value);
    Py_XSETREF(f->dict, value);
    return 0;
}

// __signature__: one set on the function (kept in its __dict__), else the one
// its factory builds, kept there for later requests.
inline PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->dict) {
        PyObject* v = PyDict_GetItemString(f->dict, "__signature__");
        if (v) {
            Py_INCREF(v);
            return v;
        }
    }
    if (!f->signature) {
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return nullptr;
    }
    try {
        py::object sig = (*f->signature)();
        PyObject* dict = get_dict(self, nullptr);
        if (!dict) return nullptr;
        int rc = PyDict_SetItemString(dict, "__signature__", sig.ptr());
        Py_DECREF(dict);
        if (rc < 0) return nullptr;
        return sig.release().ptr();
    } catch (const forced_unwind&) {
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

inline int set_signature(PyObject* self, PyObject* value, void*) {
    PyObject* dict = get_dict(self, nullptr);
    if (!dict) return -1;
    int rc = value ? PyDict_SetItemString(dict, "__signature__", value)
                   : PyDict_DelItemString(dict, "__signature__");
    Py_DECREF(dict);
    return rc;
}

// Builds __code__, __defaults__ and __kwdefaults__ once: the code object is
// that of `def <params>: pass`, renamed to the function's names.
inline bool ensure_params(FunctionObject* f) {
    if (f->code) return true;
    try {
        ParamList p =
            f->params ? (*f->params)() : ParamList{"*args, **kwargs", py::none(), py::none()};
        py::object builtins = py::module_::import("builtins");
        py::object module_code =
            builtins.attr("compile")(py::str("def f(" + p.source + "): pass"),
                                     py::str(py::handle(f->module)), py::str("exec"));
        py::object code;
        for (py::handle c : module_code.attr("co_consts"))
            if (PyCode_Check(c.ptr())) code = py::reinterpret_borrow<py::object>(c);
        py::dict names;
        names["co_name"] = py::handle(f->name);
        names["co_qualname"] = py::handle(f->qualname);
        code = code.attr("replace")(**names);
        f->code = code.release().ptr();
        f->defaults = p.defaults.release().ptr();
        f->kwdefaults = p.kwdefaults.release().ptr();
        return true;
    } catch (const forced_unwind&) {
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return false;
    }
}

template <PyObject* FunctionObject::*Slot>
PyObject* get_param_slot(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!ensure_params(f)) return nullptr;
    Py_INCREF(f->*Slot);
    return f->*Slot;
}

inline PyTypeObject* create_function_type() {
    static PyGetSetDef getset[] = {
        {"__name__", get_slot<&FunctionObject::name, true>, set_slot<&FunctionObject::name, true>,
         nullptr, nullptr},
        {"__qualname__", get_slot<&FunctionObject::qualname, true>,
         set_slot<&FunctionObject::qualname, true>, nullptr, nullptr},
        {"__module__", get_slot<&FunctionObject::module, false>,
         set_slot<&FunctionObject::module, false>, nullptr, nullptr},
        {"__doc__", get_slot<&FunctionObject::doc, false>, set_slot<&FunctionObject::doc, false>,
         nullptr, nullptr},
        {"__dict__", get_dict, set_dict, nullptr, nullptr},
        {"__signature__", get_signature, set_signature, nullptr, nullptr},
        {"__code__", get_param_slot<&FunctionObject::code>, nullptr, nullptr, nullptr},
        {"__defaults__", get_param_slot<&FunctionObject::defaults>, nullptr, nullptr, nullptr},
        {"__kwdefaults__", get_param_slot<&FunctionObject::kwdefaults>, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY,
         nullptr},
        {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
        {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                  {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
                                  {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
                                  {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
                                  {Py_tp_getset, getset},
                                  {Py_tp_members, members},
                                  {0, nullptr}};
    static std::string type_name = std::string("vqk.") + kFunctionTypeName;
    static PyType_Spec spec = {type_name.c_str(), sizeof(FunctionObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                   Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
                               slots};
    PyObject* tp = PyType_FromSpec(&spec);
    if (!tp) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(tp);
}

// One type object per module (this header is compiled into each module with
// hidden symbols); created on first use and kept for the process's life.
inline PyTypeObject*& function_type_slot() {
    static PyTypeObject* tp = nullptr;
    return tp;
}

}  // namespace detail

inline PyTypeObject* function_type() {
    auto& tp = detail::function_type_slot();
    if (!tp) {
        detail::attach_stop_state();
        tp = detail::create_function_type();
    }
    return tp;
}

// Wraps `impl` as a compiled function.
inline py::object make_raw_function(const std::string& module, const std::string& qualname,
                                    const char* doc, RawImpl impl) {
    PyTypeObject* tp = function_type();
    auto* f = PyObject_GC_New(detail::FunctionObject, tp);
    if (!f) throw py::error_already_set();
    f->vectorcall = detail::function_vectorcall;
    auto dot = qualname.rfind('.');
    std::string name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    f->name = PyUnicode_FromString(name.c_str());
    f->qualname = PyUnicode_FromString(qualname.c_str());
    f->module = PyUnicode_FromString(module.c_str());
    if (doc) {
        f->doc = PyUnicode_FromString(doc);
    } else {
        Py_INCREF(Py_None);
        f->doc = Py_None;
    }
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->impl = new RawImpl(std::move(impl));
    f->signature = nullptr;
    f->params = nullptr;
    f->code = nullptr;
    f->defaults = nullptr;
    f->kwdefaults = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

// Gives `fn` (a compiled function) a signature built on first request.
inline void set_signature_factory(py::handle fn, std::function<py::object()> factory) {
    auto* f = reinterpret_cast<detail::FunctionObject*>(fn.ptr());
    delete f->signature;
    f->signature = new std::function<py::object()>(std::move(factory));
}

// Gives `fn` (a compiled function) the parameter list its __code__,
// __defaults__ and __kwdefaults__ describe.
inline void set_params_factory(py::handle fn, std::function<ParamList()> factory) {
    auto* f = reinterpret_cast<detail::FunctionObject*>(fn.ptr());
    delete f->params;
    f->params = new std::function<ParamList()>(std::move(factory));
}

}  // namespace vqkrt
